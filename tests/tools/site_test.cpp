// cvadmin's site commands, run as a site administrator would: the real program on a
// temporary site, its output and the files it leaves read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/dosdate.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/env.h"
#include "host/msgbox.h"
#include "host/process.h"
#include "tests/support/cvadmin.h"
#include "host/profile.h"
#include "shell/cmdline.h"
#include "shell/settings.h"
#include "tmshare/clientstate.h"
#include "tmshare/library.h"
#include "tmshare/objman.h"
#include "tmshare/tminv.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::Slurp;
using Outcome = testsupport::CommandOutcome;

// Fixture that runs cvadmin on a temporary site. It also calls the library directly, through the
// global states it resets, to read back what cvadmin wrote.
class SiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // `create_directory` returns false if the name already exists, so the loop draws again
        // until it gets a directory of its own.
        do {
            dir_ = fs::temp_directory_path() / ("cvsite-" + std::to_string(rd()));
        } while (!fs::create_directory(dir_));
        fs::create_directories(dir_ / "c");
        ::setenv("TZ", "UTC", 1);
        // The profile maps drive C to `dir_/c`, so DOS paths such as `C:\SITE\` resolve inside the
        // temporary tree. TZ, set to UTC just above, makes fixed times print alike on every host,
        // e.g. `fixedTime` 957182400 as 2000-05-01.
        profile_ = dir_ / "host.ini";
        std::ofstream(profile_) << "[System]\nVersion=95\nComputerName=PC042\n[Drives]\nC=fixed,"
                                << (dir_ / "c").string() << "\n";
        std::string error;
        // Loading the profile into the process lets the in-test library calls resolve DOS paths
        // the same way cvadmin does.
        ASSERT_TRUE(host::Env::Load(profile_.string(), &error)) << error;
        // Every global state starts empty, so no test sees the handles, flags or library directory
        // of one before it.
        Objman() = ObjmanState{};
        Diag() = DiagState{};
        Client() = ClientState{};
        Tminv() = TminvState{};
    }
    // Closes any pools still open, last first, before the states that track them are reset. It
    // then clears the UI setting and the loaded profile, and removes the tree without throwing.
    void TearDown() override {
        while (!Objman().handles.empty()) hDCCloseObjectPool(Objman().handles.back().get(), 100);
        Objman() = ObjmanState{};
        Client() = ClientState{};
        Diag() = DiagState{};
        Tminv() = TminvState{};
        ::unsetenv("CORVANE_UI");
        host::ResetMessageBoxBackend();
        std::string ignored;
        host::Env::Load("", &ignored);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs cvadmin with the test's host profile.
    Outcome Cvadmin(const std::vector<std::string>& args) {
        return testsupport::RunCvadmin(profile_.string(), args, dir_);
    }
    // Host path of a file under the fixture's drive C, so `C("SITE")` matches the DOS path
    // `C:\SITE`.
    fs::path C(const std::string& rel) const { return dir_ / "c" / rel; }
    // The library reads in these tests, such as `ReadLibraryIdentity`, `ReadOptionsFile` and
    // `OpenInventoryFile`, go to the directory set here.
    void UseLibrary(const std::string& dosDir) { Client().LibraryDirectory = dosDir; }

    // One file record as the walk writes it, dated 1998-05-06 12:30:10.
    static std::vector<uint8_t> Rec(std::string_view name, bool dir, uint32_t size, uint32_t longAt, uint16_t longLen) {
        // Bytes not set below stay zero.
        std::vector<uint8_t> r(filerec::kSize, 0);
        PutU16(r.data() + filerec::kDate, PackDosDate(1998, 5, 6));
        PutU16(r.data() + filerec::kTime, PackDosTime(12, 30, 10));
        PutU32(r.data() + filerec::kSizeOrFirstChild, size);
        CopyText(std::span<uint8_t>(r.data() + filerec::kShortName, filerec::kShortNameSize), name);
        // `longAt` is the offset of the long name in the batch's names block and `longLen` its
        // length. `kNoLongName` marks a record without one.
        PutU32(r.data() + filerec::kLongNameOffset, longAt);
        PutU16(r.data() + filerec::kLongNameLength, longLen);
        PutU16(r.data() + filerec::kEntryFlags, dir ? kEntryDirectory : 0);
        return r;
    }
    static std::span<const uint8_t> Names(std::string_view names) {
        // The span views the string's bytes without copying, so the string must outlive it.
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(names.data()), names.size());
    }

    // A result file for machine 1042 in C:\SITE\, with a small tree.
    fs::path MakeResultFile() {
        // A fixed clock makes every scan stamp 2000-05-01.
        Diag().fixedTime = 957182400;  // 2000-05-01 12:00 UTC
        UseLibrary("C:\\SITE\\");
        fs::create_directories(C("SITE"));
        std::array<uint8_t, 603> machine{};
        // The machine number 1042 in the first two bytes of the record gives the file name
        // `F1042.Y2K`.
        PutI16(machine.data(), 1042);
        ObjectPool pool = OpenInventoryFile(machine, kInventoryWrite, {});
        EXPECT_NE(pool, nullptr);
        auto rec = Rec;
        std::vector<uint8_t> batch1 = rec("PROGRA~1", true, 0, 0, 13);
        auto f1 = rec("COMMAND.COM", false, 54619, kNoLongName, 11);
        batch1.insert(batch1.end(), f1.begin(), f1.end());
        // "Program Files" is 13 bytes, matching the directory's `longLen`. The block holds 14
        // bytes, including the terminating 0.
        std::string names1("Program Files\0", 14);
        // The batch goes into set 1, and the final argument, 2, is the number of records it holds:
        // the directory and `COMMAND.COM`.
        EXPECT_EQ(AddInventoryEntries(pool, batch1, "C:\\",
                                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(names1.data()), 14),
                                      1, 2),
                  1);
        auto f2 = rec("NOTEPA~1.EXE", false, 1234, 0, 18);
        // The quotes in this long name test escaping in JSON and plain printing in text.
        std::string names2("Notepad \"Plus\".exe\0", 19);
        // The file is added under the directory added just before, by its short path.
        EXPECT_EQ(AddInventoryEntries(pool, f2, "C:\\PROGRA~1",
                                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(names2.data()), 19),
                                      1, 1),
                  1);
        EXPECT_EQ(hDCCloseObjectPool(pool, 0), 1);
        return C("SITE/F1042.Y2K");
    }

    fs::path dir_, profile_;
};

TEST_F(SiteTest, InitCreatesALibraryOptionsAndSettingsFiles) {
    // `init` on a directory that does not exist yet creates it with the four site files.
    Outcome r = Cvadmin({"init", C("SITE").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* f : {"VIDUDU.LIB", "VIDUDU.OPT", "VIDUDU.INI", "VAV.INI"})
        EXPECT_TRUE(fs::exists(C("SITE") / f)) << f;

    UseLibrary("C:\\SITE\\");
    std::array<uint8_t, 16> id1{};
    ASSERT_EQ(ReadLibraryIdentity(id1), 1);
    // The site identity is filled in, not left as 16 zero bytes. A later check shows a second site
    // gets a different one.
    EXPECT_NE(id1, (std::array<uint8_t, 16>{}));

    std::array<uint8_t, 430> record{};
    OptionsFileRead read;
    ASSERT_EQ(ReadOptionsFile(record, &read), 1);
    struct Field {
        size_t offset;
        uint32_t value;
    };
    // The default options record: scanning and high impact on, every limit off, rescan value 1
    // with unit 1, and the BIOS test on.
    const Field fields[] = {{opt::kLoaded, 1},      {opt::kScanEnabled, 1},    {opt::kHighImpact, 1},
                            {opt::kDirLimitOn, 0},  {opt::kSecondsLimitOn, 0}, {opt::kFilesLimitOn, 0},
                            {opt::kPercentLimitOn, 0}, {opt::kRescanValue, 1}, {opt::kRescanUnit, 1},
                            {opt::kNeverRecognise, 0}, {opt::kBiosTest, 1}};
    for (const Field& f : fields) EXPECT_EQ(GetU16(record.data() + f.offset), f.value) << f.offset;
    EXPECT_EQ(GetU32(record.data() + opt::kSystemFilesMask), 0x7FFu);
    EXPECT_EQ(read.extensionText, "EXE COM DLL");
    // The blank-separated words are stored as the site gives them, and the client turns them into
    // a comma-separated wildcard list.
    EXPECT_EQ(shell::ConvertExtensionText(read.extensionText), "*.EXE,*.COM,*.DLL");

    // VAV.INI names VIDUDU.INI, which names the library.
    std::string ini = host::GetProfileString("Tallymark", "VIDUDU.INI", "", "C:\\SITE\\VAV.INI");
    EXPECT_EQ(ini, "C:\\SITE\\VIDUDU.INI");
    EXPECT_EQ(host::GetProfileString("Tallymark", "Library", "", ini), "C:\\SITE\\");

    // A second site has an identity of its own; a site is never initialised twice.
    ASSERT_EQ(Cvadmin({"init", C("OTHER").string()}).code, 0);
    UseLibrary("C:\\OTHER\\");
    std::array<uint8_t, 16> id2{};
    ASSERT_EQ(ReadLibraryIdentity(id2), 1);
    EXPECT_NE(id1, id2);
    std::string lib = Slurp(C("SITE/VIDUDU.LIB")), opts = Slurp(C("SITE/VIDUDU.OPT"));
    // A second `init` on a site is refused with exit 1, and the library and options files stay
    // byte for byte as they were.
    r = Cvadmin({"init", C("SITE").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("already holds a site library"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(C("SITE/VIDUDU.LIB")), lib);
    EXPECT_EQ(Slurp(C("SITE/VIDUDU.OPT")), opts);
}

TEST_F(SiteTest, InitNamesTheLibraryAsClientsSeeItAndNeverLeavesAHalfSite) {
    // The library named as the clients see it.
    ASSERT_EQ(Cvadmin({"init", C("SITE").string(), "--library", "S:"}).code, 0);
    EXPECT_EQ(host::GetProfileString("Tallymark", "Library", "", "C:\\SITE\\VIDUDU.INI"), "S:\\");
    EXPECT_EQ(host::GetProfileString("Tallymark", "VIDUDU.INI", "", "C:\\SITE\\VAV.INI"), "S:\\VIDUDU.INI");
    // Only regular files remain after `init`, so any working directory it used is gone.
    for (const auto& e : fs::directory_iterator(C("SITE")))
        EXPECT_TRUE(e.is_regular_file()) << e.path();  // no scratch directory left

    // An options file alone is the site's work: kept unless --force.
    fs::create_directories(C("OLD"));
    std::ofstream(C("OLD/VIDUDU.OPT")) << "the site's own options";
    // A lone options file counts as the site's own work: without `--force`, `init` exits 1 and
    // creates no library either.
    Outcome r = Cvadmin({"init", C("OLD").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("already holds VIDUDU.OPT; nothing changed (--force replaces it)"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(C("OLD/VIDUDU.OPT")), "the site's own options");
    EXPECT_FALSE(fs::exists(C("OLD/VIDUDU.LIB")));
    r = Cvadmin({"init", C("OLD").string(), "--force"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(Slurp(C("OLD/VIDUDU.OPT")), "the site's own options");
    EXPECT_TRUE(fs::exists(C("OLD/VIDUDU.LIB")));

    // A file that cannot be moved into place: nothing of the site stays.
    fs::create_directories(C("HALF/VAV.INI"));
    r = Cvadmin({"init", C("HALF").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("nothing changed"), std::string::npos) << r.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(C("HALF"))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"VAV.INI"});

    // A value without a drive or a leading backslash is refused as a usage error (exit 2) before
    // any file is written.
    r = Cvadmin({"init", C("OTHER").string(), "--library", "SITE"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--library takes the site as the clients see it"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(C("OTHER/VIDUDU.LIB")));
}

TEST_F(SiteTest, InitWritesVavIniBesideTheClientWhenAsked) {
    // `--vav` puts `VAV.INI` in another directory, still naming the site's `VIDUDU.INI` by its DOS
    // path.
    ASSERT_EQ(Cvadmin({"init", C("SITE").string(), "--vav", C("PROG").string()}).code, 0);
    EXPECT_EQ(host::GetProfileString("Tallymark", "VIDUDU.INI", "", "C:\\PROG\\VAV.INI"), "C:\\SITE\\VIDUDU.INI");
}

TEST_F(SiteTest, OptionsAreShownAndChangedByName) {
    ASSERT_EQ(Cvadmin({"init", C("SITE").string()}).code, 0);
    // Fields are set by name, and several `--set` options apply in one run. Words such as
    // "months", "low" and "on" are accepted where the record stores numbers.
    Outcome r = Cvadmin({"options", C("SITE").string(), "--set", "directoryLimitOn=1", "--set", "directoryLimit=500",
                     "--set", "percentLimit=100", "--set", "rescanUnit=months", "--set", "afterHighImpact=low",
                     "--set", "neverRecognise=on", "--set", "systemFiles=0x11", "--set", "extensions=EXE COM"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The printout shows the record after the change. `neverRecognise` prints as 1, and the
    // system-file mask prints as eight hex digits.
    for (const char* line : {"directoryLimitOn = 1\n", "directoryLimit = 500\n", "percentLimit = 100\n",
                             "rescanUnit = months\n", "afterHighImpact = low\n", "neverRecognise = 1\n",
                             "systemFiles = 0x00000011\n", "extensions = EXE COM\n", "biosTest = 1\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

    UseLibrary("C:\\SITE\\");
    std::array<uint8_t, 430> record{};
    OptionsFileRead read;
    ASSERT_EQ(ReadOptionsFile(record, &read), 1);
    // The words map to stored numbers: months is 2 and low is 0. Scanning, which was not set,
    // keeps its default of 1.
    const std::pair<size_t, uint16_t> stored[] = {{opt::kDirLimitOn, 1}, {opt::kDirLimit, 500}, {opt::kPercentLimit, 100},
                                                  {opt::kRescanUnit, 2}, {opt::kAfterHighImpact, 0},
                                                  {opt::kNeverRecognise, 1}, {opt::kScanEnabled, 1}};
    for (const auto& [offset, value] : stored) EXPECT_EQ(GetU16(record.data() + offset), value) << offset;
    EXPECT_EQ(GetU32(record.data() + opt::kSystemFilesMask), 0x11u);
    EXPECT_EQ(read.extensionText, "EXE COM");

    // An empty extension text is stored with length 0.
    ASSERT_EQ(Cvadmin({"options", C("SITE").string(), "--set", "extensions="}).code, 0);
    ASSERT_EQ(ReadOptionsFile(record, &read), 1);
    EXPECT_EQ(GetI16(record.data() + opt::kExtensionLength), 0);
    EXPECT_EQ(read.extensionText, "");
    // The empty text still counts as read, not as missing.
    EXPECT_EQ(read.textRead, 1);
}

TEST_F(SiteTest, OptionsAsJson) {
    ASSERT_EQ(Cvadmin({"init", C("SITE").string()}).code, 0);
    // The JSON form is compact, with no spaces after colons or commas, and is written after the
    // changes are applied.
    Outcome r = Cvadmin({"options", C("SITE").string(), "--json", "--set", "rescanUnit=months", "--set", "fileLimit=300"});
    ASSERT_EQ(r.code, 0) << r.err;
    // `systemFiles` 2047 is the default mask 0x7FF in decimal.
    for (const char* part : {"{\"scanning\":1,", "\"fileLimit\":300,", "\"rescanUnit\":\"months\",",
                             "\"systemFiles\":2047,", "\"extensions\":\"EXE COM DLL\"}\n"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

// Help on standard output with exit 0; a wrong command line says what is wrong,
// with the usage, on standard error and exit 2.
TEST_F(SiteTest, HelpAndCommandLineErrors) {
    // A real result file and an initialised `SITE2` let the inventory, options and machines cases
    // fail on their arguments rather than on a missing file.
    fs::path file = MakeResultFile();
    ASSERT_EQ(Cvadmin({"init", C("SITE2").string()}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        // The other stream must be empty, as checked at the end of each case.
        std::vector<std::string> says;  // on standard output for 0, else standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, {"usage: cvadmin COMMAND", "cvadmin init DIR [--library DOSDIR] [--vav DIR] [--force]",
                         "cvadmin options DIR [--set FIELD=VALUE ...] [--json]", "cvadmin machines DIR [--json]"}},
        {{"-h"}, 0, {"usage: cvadmin COMMAND", "cvadmin exeinfo FILE..."}},
        {{"help"}, 0, {"usage: cvadmin COMMAND", "cvadmin requests RESULTFILE"}},
        {{"help", "options"}, 0, {"usage: cvadmin options", "  percentLimit      percent of the disk per run\n",
                                  "  extensions        the files clients record: words separated by blanks"}},
        {{"options", "--help"}, 0, {"usage: cvadmin options", "  --json "}},
        {{"inventory", "-h"}, 0, {"usage: cvadmin inventory FILE [--set 1|2] [--json] [--requests] [--bios] [--sysfiles] [--extract ID OUT]",
                                  "  --extract ID OUT", "  --requests "}},
        {{"init", "help"}, 0, {"usage: cvadmin init"}},
        {{"machines", C("SITE2").string(), "--help"}, 0, {"usage: cvadmin machines"}},
        {{"requests", "-h"}, 0, {"usage: cvadmin requests"}},
        {{"exeinfo", "--help"}, 0, {"usage: cvadmin exeinfo"}},
        {{"pool", "--help"}, 0, {"usage: cvadmin pool"}},
        {{}, 2, {"usage: cvadmin COMMAND"}},
        {{"bogus"}, 2, {"cvadmin: unknown command 'bogus'", "usage: cvadmin COMMAND"}},
        {{"options"}, 2, {"cvadmin: options: a site directory is needed", "usage: cvadmin options DIR"}},
        {{"options", C("SITE2").string(), "--colour"}, 2, {"unknown option '--colour'"}},
        {{"options", C("SITE2").string(), "--set"}, 2, {"--set takes FIELD=VALUE"}},
        {{"init"}, 2, {"a site directory is needed", "usage: cvadmin init"}},
        {{"init", C("SITE3").string(), "--library"}, 2, {"--library takes a directory"}},
        {{"init", C("SITE3").string(), "--fast"}, 2, {"unknown option '--fast'"}},
        {{"inventory"}, 2, {"a result file is needed", "usage: cvadmin inventory"}},
        {{"inventory", file.string(), "--set", "3"}, 2, {"--set takes 1 or 2"}},
        {{"inventory", file.string(), "--extract", "71"}, 2, {"--extract takes 2 arguments"}},
        {{"machines"}, 2, {"a site directory is needed"}},
        {{"machines", C("SITE2").string(), "--json", "--check"}, 2, {"--json or --check, not both"}},
        {{"exeinfo"}, 2, {"a program file is needed"}},
        {{"pool"}, 2, {"check or dump is needed"}},
        {{"pool", "check"}, 2, {"pool check takes one FILE"}},
        {{"site"}, 2, {"site: a site directory is needed", "usage: cvadmin site SITE"}},
        {{"site", C("SITE2").string(), "extra"}, 2, {"site: unexpected argument 'extra'"}},
        {{"site", C("SITE2").string(), "--colour"}, 2, {"site: unknown option '--colour'", "usage: cvadmin site"}},
        {{"site", C("SITE2").string(), "--db"}, 2, {"site: --db takes a value"}},
        {{"software"}, 2, {"software: a site directory is needed", "usage: cvadmin software SITE"}},
        {{"software", C("SITE2").string(), "--name"}, 2, {"software: --name takes a value"}},
        {{"software", C("SITE2").string(), "--csv", "--json"}, 2, {"software: --csv or --json, not both"}},
        {{"software", C("SITE2").string(), "exe"}, 2, {"software: unexpected argument 'exe'"}},
        {{"sql"}, 2, {"sql: a site directory is needed", "usage: cvadmin sql SITE"}},
        {{"sql", C("SITE2").string()}, 2, {"sql: one statement is needed"}},
        {{"sql", C("SITE2").string(), "SELECT", "1"}, 2, {"sql: one statement is needed, quoted as one argument"}},
        {{"sql", C("SITE2").string(), "--tsv", "SELECT 1"}, 2, {"sql: unknown option '--tsv'"}},
        {{"report"}, 2, {"report: a site directory is needed", "usage: cvadmin report SITE"}},
        {{"report", C("SITE2").string()}, 2, {"report: --html DIR is needed"}},
        {{"report", C("SITE2").string(), "--html"}, 2, {"report: --html takes a value"}},
        {{"report", C("SITE2").string(), "--html", C("OUT").string(), "--csv"}, 2,
         {"report: the report is HTML pages; --csv and --json are not its options"}},
        {{"machines", C("SITE2").string(), "--db"}, 2, {"machines: --db takes a value"}},
        {{"machines", C("SITE2").string(), "--colour"}, 2, {"machines: unknown option '--colour'"}},
    };
    for (const Case& c : cases) {
        Outcome r = Cvadmin(c.args);
        // Labels a failure by the first and last argument, or by "(none)" for an empty command
        // line.
        const std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : "");
        EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
        for (const std::string& text : c.says)
            EXPECT_NE((c.code == 0 ? r.out : r.err).find(text), std::string::npos) << what << ": " << text << "\n"
                                                                                  << r.out << r.err;
        EXPECT_EQ(c.code == 0 ? r.err : r.out, "") << what;
    }
    // No rejected command line may create a directory it names.
    EXPECT_FALSE(fs::exists(C("SITE3")));
    EXPECT_FALSE(fs::exists(C("OUT")));
}

// Every command of cvadmin's own list answers its help words with its usage on
// standard output and exit 0, and a missing argument or an unknown option with a
// message and its usage on standard error and exit 2.
TEST_F(SiteTest, EveryCommandAnswersHelpAndUsageErrorsAlike) {
    // Commands are taken from cvadmin's own help list, so a command added to that list is tested
    // without changing this test.
    ASSERT_EQ(Cvadmin({"init", C("SITE").string()}).code, 0);
    const Outcome list = Cvadmin({"--help"});
    ASSERT_EQ(list.code, 0);
    std::vector<std::string> commands;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  cvadmin ", 0) == 0) commands.push_back(line.substr(10, line.find(' ', 10) - 10));
    // The known commands must all appear, so a list that loses one, or a change in its layout,
    // fails here rather than testing fewer commands.
    for (const char* known : {"init", "options", "machines", "inventory", "requests", "exeinfo", "pool", "site",
                              "software", "sql", "report"})
        EXPECT_NE(std::find(commands.begin(), commands.end(), known), commands.end()) << known << "\n" << list.out;
    for (const std::string& cmd : commands) {
        const std::string usage = "usage: cvadmin " + cmd;
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {cmd, "--help"}, {cmd, "-h"}, {cmd, "help"}, {"help", cmd}, {cmd, C("SITE").string(), "--help"}}) {
            const Outcome r = Cvadmin(args);
            EXPECT_EQ(r.code, 0) << args[0] << " " << args.back() << "\n" << r.err;
            EXPECT_EQ(r.out.rfind(usage, 0), 0u) << args[0] << " " << args.back() << "\n" << r.out;
            EXPECT_EQ(r.err, "") << args[0] << " " << args.back();
        }
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {cmd}, {cmd, C("SITE").string(), "--no-such-option"}, {cmd, "--no-such-option", C("SITE").string()}}) {
            const Outcome r = Cvadmin(args);
            const std::string what = cmd + " " + std::to_string(args.size()) + " words";
            EXPECT_EQ(r.code, 2) << what << "\n" << r.err;
            EXPECT_EQ(r.err.rfind("cvadmin: ", 0), 0u) << what << "\n" << r.err;
            EXPECT_NE(r.err.find(usage), std::string::npos) << what << "\n" << r.err;
            // `pool` takes a subcommand before its file, so its message need not name the unknown
            // option.
            if (args.size() > 1 && cmd != "pool") {
                EXPECT_NE(r.err.find("'--no-such-option'"), std::string::npos) << what << "\n" << r.err;
            }
            EXPECT_EQ(r.out, "") << what;
        }
    }
}

// A new site, before any client registered, has no machines.
TEST_F(SiteTest, MachinesOnANewSite) {
    ASSERT_EQ(Cvadmin({"init", C("SITE").string()}).code, 0);
    struct Case {
        std::vector<std::string> extra;
        std::string says;
    };
    // A new site lists 0 machines in text, as an empty JSON array, and passes `--check`, all with
    // exit 0.
    const Case cases[] = {{{}, "0 machines"}, {{"--json"}, "\"machines\": []"}, {{"--check"}, "0 machines"}};
    for (const Case& c : cases) {
        std::vector<std::string> args{"machines", C("SITE").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Outcome r = Cvadmin(args);
        EXPECT_EQ(r.code, 0) << c.says << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // A directory that is no site still says so.
    fs::create_directories(C("EMPTY"));
    // Unlike a new site, a directory that was never initialised fails with exit 1.
    Outcome r = Cvadmin({"machines", C("EMPTY").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
}

TEST_F(SiteTest, BadOptionValuesChangeNothing) {
    ASSERT_EQ(Cvadmin({"init", C("SITE").string()}).code, 0);
    // The options file is compared byte for byte after each rejected change.
    std::string before = Slurp(C("SITE/VIDUDU.OPT"));
    struct Case {
        std::string set, message;
    };
    // The ranges and rules tested: percent up to 100, a directory limit of 65535 at most, at most
    // 127 extension characters, and words of 1 to 3 characters with no dots, wildcards, commas or
    // trailing blank.
    const Case cases[] = {
        {"percentLimit=101", "percentLimit takes"},
        {"directoryLimit=65536", "directoryLimit takes"},
        {"rescanUnit=years", "rescanUnit takes"},
        {"biosTest=2", "biosTest takes"},
        {"colour=blue", "unknown options field 'colour'"},
        {"directoryLimit", "FIELD=VALUE"},
        {"extensions=" + std::string(128, 'E'), "at most 127"},
        // Words the client can never match: it compares a file's extension exactly.
        {"extensions=EXE.BAK", "'EXE.BAK' never matches a file; words separated by blanks, each 1 to 3"},
        {"extensions=*.EXE;*.DLL", "'*.EXE;*.DLL' never matches"},
        {"extensions=EXE MDBX", "'MDBX' never matches"},
        {"extensions=EXE,COM", "'EXE,COM' never matches"},
        {"extensions=E?E", "'E?E' never matches"},
        {"extensions=EXE ", "a blank at the end"},
    };
    for (const Case& c : cases) {
        // A good change beside the bad one is not applied either.
        Outcome r = Cvadmin({"options", C("SITE").string(), "--set", "highImpact=0", "--set", c.set});
        EXPECT_EQ(r.code, 1) << c.set;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.set << ": " << r.err;
        EXPECT_EQ(Slurp(C("SITE/VIDUDU.OPT")), before) << c.set;
    }
}

// The site's options as the client takes them, with the command line on top.
TEST_F(SiteTest, ClientTakesTheSiteOptionsAndCommandLineOverrides) {
    ::setenv("CORVANE_UI", "silent", 1);
    // Resetting the backend after setting `CORVANE_UI` makes the client code below pick up the
    // silent mode.
    host::ResetMessageBoxBackend();
    ASSERT_EQ(Cvadmin({"init", C("SITE").string()}).code, 0);
    ASSERT_EQ(Cvadmin({"options", C("SITE").string(), "--set", "directoryLimitOn=1", "--set", "directoryLimit=500"}).code, 0);
    UseLibrary("C:\\SITE\\");
    ScanSettings settings;
    // The client reads the site's options, and the limit set above turns on the `LimitDirs` flag.
    ASSERT_EQ(shell::ReadClientOptions(settings), 1);
    EXPECT_EQ(settings.MaxDirectories, 500);
    EXPECT_TRUE(Client().RunFlags & LimitDirs);
    EXPECT_EQ(Client().ExtensionList, "*.EXE,*.COM,*.DLL");
    // A `-d` on the command line replaces the site's directory limit: 500 becomes 200.
    ASSERT_EQ(shell::ParseCommandLine(" -d 200", settings), 1);
    EXPECT_EQ(settings.MaxDirectories, 200);

    // Scanning switched off: the client ends, whatever limits the command line gives.
    ASSERT_EQ(Cvadmin({"options", C("SITE").string(), "--set", "scanning=off"}).code, 0);
    // The flags and settings are cleared so that `ScanDisabled` can only come from this second
    // read.
    Client().RunFlags = 0;
    settings = ScanSettings{};
    ASSERT_EQ(shell::ReadClientOptions(settings), 1);
    // Its return is not checked. The limits given do not matter once scanning is off.
    shell::ParseCommandLine(" -d 200 -f 10", settings);
    EXPECT_TRUE(Client().RunFlags & ScanDisabled);
}

TEST_F(SiteTest, InventoryPrintsTheTreeAndFiles) {
    fs::path file = MakeResultFile();
    Outcome r = Cvadmin({"inventory", file.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The header flags, both counters of set 1 and the scan state are checked before the tree.
    // Directories are printed with index, date and subdirectory count, and files with their full
    // path built from their parents.
    for (const char* line :
         {"Format version: 0x0310\n", "Header flags: 0x0041 (records added, progress saved)\n", "Active set: 1\n",
          "Long names stored: 2\n", "  set 1  directories    28  2000-05-01 0x0011 (added, under way)\n",
          "  set 1  files           2  2000-05-01 0x0011 (added, under way)\n",
          "Scan: a new scan was begun on 2000-05-01 in set 1 and holds 3 entries so far\n",
          "Set 1: 28 directories, 2 files\n", "  [3] C:\\  unknown unknown  subdirectories 1\n",
          "  [27] C:\\PROGRA~1  1998-05-06 12:30:10  subdirectories 0  long name \"Program Files\"\n",
          "  C:\\COMMAND.COM  54619 bytes  1998-05-06 12:30:10\n",
          "  C:\\PROGRA~1\\NOTEPA~1.EXE  1234 bytes  1998-05-06 12:30:10  long name \"Notepad \"Plus\".exe\"\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // The JSON document, read by a script.
    r = Cvadmin({"inventory", file.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::ofstream(dir_ / "doc.json") << r.out;
    // Python's json module parses the output, so invalid JSON or a wrongly escaped quote fails the
    // run.
    std::string script =
        "import json,sys; d=json.load(open(sys.argv[1])); f=d['files'][1]; "
        "print(d['header']['activeSet'], d['set'], d['directoryCount'], d['fileCount'], "
        "d['scanEntries'][1]['files']['flagNames'], f['path'], f['longName'], f['size'], f['date'], f['time'], "
        "d['directories'][1]['path'], d['directories'][1]['longName'], d['files'][0]['longName'])";
    std::ofstream(dir_ / "read.py") << script;
    int code = -1;
    // Python's output and errors both go to `py.txt`, which is shown if the script exits non-zero.
    long pid = host::Spawn("/bin/sh", {"-c", "python3 '" + (dir_ / "read.py").string() + "' '" +
                                                 (dir_ / "doc.json").string() + "' > '" +
                                                 (dir_ / "py.txt").string() + "' 2>&1"});
    // Waits up to 60000 ms for the script.
    ASSERT_TRUE(host::WaitProcess(pid, 60000, &code));
    ASSERT_EQ(code, 0) << Slurp(dir_ / "py.txt");
    // `COMMAND.COM` was stored with `kNoLongName`, so its `longName` is JSON null, which Python
    // prints as None.
    EXPECT_EQ(Slurp(dir_ / "py.txt"),
              "1 1 28 2 ['added', 'under way'] C:\\PROGRA~1\\NOTEPA~1.EXE Notepad \"Plus\".exe 1234 1998-05-06 "
              "12:30:10 C:\\PROGRA~1 Program Files None\n");
}

TEST_F(SiteTest, InventoryShowsEitherSet) {
    fs::path file = MakeResultFile();
    // Before any scan is complete, asking for set 2 is an error with exactly this message.
    EXPECT_EQ(Cvadmin({"inventory", file.string(), "--set", "2"}).err,
              "cvadmin: " + file.string() + ": set 2 has not been started\n");
    // Complete set 1 and open again: set 2 starts, set 1 stays readable.
    std::array<uint8_t, 603> machine{};
    PutI16(machine.data(), 1042);
    ObjectPool pool = OpenInventoryFile(machine, kInventoryWrite, {});
    ASSERT_NE(pool, nullptr);
    uint8_t flags[2];
    PutU16(flags, kStampAdded | kStampComplete);
    // Marks the scan entry of set 1 as added and complete by writing its flags word in the
    // counters object.
    ASSERT_EQ(hDCWriteObject(pool, kCountersId, flags, uint32_t(ScanEntryOffset(1) + stamp::kFlags), 2), 2);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    // Opening for writing again with set 1 complete begins set 2. Closing at once leaves set 2
    // with 0 entries.
    pool = OpenInventoryFile(machine, kInventoryWrite, {});
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);

    // By default the last complete scan is shown, with one line on the new one.
    const std::string state = "a new scan was begun on 2000-05-01 in set 2 and holds 0 entries so far; shown is the "
                              "last complete scan in set 1, 28 directories, 2 files";
    Outcome r = Cvadmin({"inventory", file.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& line : {std::string("Active set: 2\n"), "Scan: " + state + "\n",
                                     std::string("Set 1: 28 directories, 2 files\n"),
                                     std::string("  set 1  directories    28  2000-05-01 0x0009 (added, complete)\n"),
                                     std::string("C:\\PROGRA~1\\NOTEPA~1.EXE  1234 bytes")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    r = Cvadmin({"inventory", file.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& part : {"\"scan\":\"" + state + "\",\"set\":1,", std::string("\"fileCount\":2,")})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    // --set still chooses.
    r = Cvadmin({"inventory", file.string(), "--set", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Set 2: 27 directories, 0 files\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Scan: a new scan was begun on 2000-05-01 in set 2 and holds 0 entries so far\n"),
              std::string::npos)
        << r.out;

    // Set 2 complete as well: the state names it alone.
    pool = OpenInventoryFile(machine, kInventoryWrite, {});
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(hDCWriteObject(pool, kCountersId, flags, uint32_t(ScanEntryOffset(2) + stamp::kFlags), 2), 2);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    r = Cvadmin({"inventory", file.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Scan: complete in set 2, 27 directories, 0 files\n"), std::string::npos) << r.out;
}

// Stored names reach a JSON reader as the text they are: UTF-8 kept, any other
// name taken as Windows-1252.
TEST_F(SiteTest, InventoryJsonCarriesNamesAsUtf8) {
    fs::path file = MakeResultFile();
    std::array<uint8_t, 603> machine{};
    PutI16(machine.data(), 1042);
    ObjectPool pool = OpenInventoryFile(machine, kInventoryWrite, {});
    ASSERT_NE(pool, nullptr);
    struct Case {
        std::string shortName, stored, utf8;
    };
    const Case cases[] = {
        {"UNICOD~1", "\xC3\x9Cn\xC3\xAF" "code Dir", "\xC3\x9Cn\xC3\xAF" "code Dir"},
        {"CAFE~1", "Caf\xE9 \x80 \x9F", "Caf\xC3\xA9 \xE2\x82\xAC \xC5\xB8"},
        {"BROKEN~1", "half \xC3 sequence", "half \xC3\x83 sequence"},
    };
    for (const Case& c : cases) {
        const std::string names = c.stored + std::string(1, '\0');
        // Each name goes in its own batch, so its long name starts at offset 0 of that batch's
        // names block.
        ASSERT_EQ(AddInventoryEntries(pool, Rec(c.shortName, true, 0, 0, uint16_t(c.stored.size())), "C:\\",
                                      Names(names), 1, 1),
                  1);
    }
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    Outcome r = Cvadmin({"inventory", file.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const Case& c : cases)
        EXPECT_NE(r.out.find("\"shortName\":\"" + c.shortName + "\",\"longName\":\"" + c.utf8 + "\""), std::string::npos)
            << c.shortName << "\n" << r.out;
    // The text shows the names as stored.
    r = Cvadmin({"inventory", file.string()});
    // Only JSON converts. The text output prints the stored bytes.
    for (const Case& c : cases) EXPECT_NE(r.out.find("long name \"" + c.stored + "\""), std::string::npos) << c.shortName;
}

// The deepest files' lines are whole: path, size, date, time and long name.
TEST_F(SiteTest, InventoryLinesAreNeverCut) {
    fs::path file = MakeResultFile();
    std::array<uint8_t, 603> machine{};
    PutI16(machine.data(), 1042);
    ObjectPool pool = OpenInventoryFile(machine, kInventoryWrite, {});
    ASSERT_NE(pool, nullptr);
    std::string path = "C:\\PROGRA~1";
    // Thirty directories, DEPTH100 to DEPTH129, each nested in the one before. Every level adds 9
    // characters, so the path grows from 11 to 281 characters.
    for (int depth = 0; depth < 30; ++depth) {
        const std::string dir = "DEPTH" + std::to_string(100 + depth);
        ASSERT_EQ(AddInventoryEntries(pool, Rec(dir, true, 0, kNoLongName, 0), path, {}, 1, 1), 1) << path;
        path += "\\" + dir;
    }
    const std::string longName = "A Program Whose Name Is Long.exe";
    const std::string names = longName + std::string(1, '\0');
    ASSERT_EQ(AddInventoryEntries(pool, Rec("APROGR~1.EXE", false, 987654, 0, uint16_t(longName.size())), path,
                                  Names(names), 1, 1),
              1);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    // A path over 256 characters checks that no fixed-size buffer of that length cuts the deepest
    // lines.
    ASSERT_GT(path.size(), 256u);

    Outcome r = Cvadmin({"inventory", file.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string line =
        "  " + path + "\\APROGR~1.EXE  987654 bytes  1998-05-06 12:30:10  long name \"" + longName + "\"\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    // The deepest directory's line must be whole too, ending in its subdirectory count of 0.
    EXPECT_NE(r.out.find("] " + path + "  1998-05-06 12:30:10  subdirectories 0\n"), std::string::npos) << r.out;
}

TEST_F(SiteTest, MissingForeignAndDamagedFilesAreRefused) {
    fs::path file = MakeResultFile();
    ASSERT_EQ(Cvadmin({"init", C("LIB").string()}).code, 0);
    // A result file whose file record points past the directory array.
    fs::path damaged = C("SITE/F9.Y2K");
    fs::copy_file(file, damaged);
    {
        // The copy is opened through its DOS path as a plain pool, not as an inventory file.
        ObjectPool pool = hDCOpenObjectPool("C:\\SITE\\F9.Y2K", kPoolReadWrite, 0);
        ASSERT_NE(pool, nullptr);
        uint8_t parent[4];
        PutU32(parent, 9999);
        // Writes 9999 as the parent index of file record 0 in set 1, past the end of the directory
        // array.
        ASSERT_EQ(hDCWriteObject(pool, kSet1FileArrayId, parent, filerec::kParentIndex, 4), 4);
        ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
    }
    std::ofstream(C("notes.txt")) << "not a pool file at all, just some words of text\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case fails with exit 1, a message starting "cvadmin: " and nothing on standard output:
    // a missing file, text, a pool of another kind, a directory, damaged records, or a site
    // without options.
    const Case cases[] = {
        {{"inventory", C("none.Y2K").string()}, "no such file"},
        {{"inventory", C("notes.txt").string()}, "not a Corvane result file"},
        {{"inventory", C("LIB/VIDUDU.OPT").string()}, "not a Corvane result file"},
        {{"inventory", C("LIB").string()}, "is a directory"},
        {{"inventory", damaged.string()}, "damaged result file: file record 0 points outside the directory array"},
        {{"options", C("nosuch").string()}, "no such directory"},
        {{"options", C("SITE").string()}, "holds no options file"},
        {{"options", C("").string()}, "holds no options file"},
        {{"init", C("notes.txt").string()}, "not a directory"},
    };
    for (const Case& c : cases) {
        Outcome r = Cvadmin(c.args);
        EXPECT_EQ(r.code, 1) << c.args[1];
        EXPECT_EQ(r.err.rfind("cvadmin: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args[1];
    }
    // A pool file that is not an options file.
    fs::copy_file(C("LIB/VIDUDU.LIB"), C("SITE/VIDUDU.OPT"));
    Outcome r = Cvadmin({"options", C("SITE").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not a Corvane options file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace corvane
