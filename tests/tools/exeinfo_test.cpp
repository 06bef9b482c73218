// cvadmin exeinfo, requests and inventory --requests, run as the site administrator
// would: the real program on fixture files and on a result file that the client's
// recording passes then fulfil in this process.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/crc32.h"
#include "diag/initterm.h"
#include "host/env.h"
#include "host/process.h"
#include "tests/support/cvadmin.h"
#include "scan/passes.h"
#include "tests/verinfo/fixtures.h"
#include "tmshare/clientstate.h"
#include "tmshare/objman.h"
#include "tmshare/tminv.h"
#include "tmshare/verdata.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::Slurp;
using Outcome = testsupport::CommandOutcome;
using fixtures::Bytes;

// Each test gets a fresh temporary tree and a host profile whose drive C is that tree's "c"
// folder, so the DOS paths used in the requests tests ("C:\\WINDOWS\\...", "C:\\SITE\\...") reach
// files the test wrote under C().
class ExeinfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating C("") first gives the profile's drive C a real directory before Env::Load reads
        // the profile.
        fs::create_directories(C(""));
        ::setenv("TZ", "UTC", 1);
        profile_ = dir_.File("host.ini");
        std::ofstream(profile_) << "[System]\nVersion=95\nComputerName=PC042\n[Drives]\nC=fixed," << C("").string()
                                << "\n";
        std::string error;
        // The globals are reset only after the profile loads; a profile that fails to load stops
        // the test here with the loader's message.
        ASSERT_TRUE(host::Env::Load(profile_, &error)) << error;
        // Each shared state is put back to its default so nothing from an earlier test leaks into
        // this one's passes or pools.
        Objman() = ObjmanState{};
        Diag() = DiagState{};
        Client() = ClientState{};
        Tminv() = TminvState{};
        Passes() = PassState{};
    }
    void TearDown() override {
        // A results pool left open by a pass is closed before the client state is reset, which
        // would otherwise drop the only handle to it.
        if (Client().ResultsPool) CloseInventoryFile(Client().ResultsPool, 0);
        Objman() = ObjmanState{};
        Client() = ClientState{};
        Diag() = DiagState{};
        Tminv() = TminvState{};
        std::string ignored;
        // Loading an empty profile detaches the host from this test's tree; its error text is
        // ignored.
        host::Env::Load("", &ignored);
    }

    // Runs the real cvadmin with this test's profile and temporary directory, and returns its exit
    // code and both outputs.
    Outcome Cvadmin(const std::vector<std::string>& args) {
        return testsupport::RunCvadmin(profile_, args, dir_.Path());
    }
    // C("") is the root of drive C itself; C("WINDOWS/NOTES.TXT") is the file that
    // "C:\\WINDOWS\\NOTES.TXT" names.
    fs::path C(const std::string& rel) const { return fs::path(dir_.Path()) / "c" / rel; }

    fixtures::TempDir dir_;
    std::string profile_;
};

TEST_F(ExeinfoTest, ReportsWhatTheReaderFinds) {
    fixtures::FixedFields ff;
    ff.fileMS = 0x00030001;
    ff.fileLS = 0x0000000A;
    ff.productMS = 0x00030001;
    Bytes ne = fixtures::BuildNe({.version = fixtures::VersionResource(false, ff)});
    // The same version resource goes into an LE image of 0x3000 bytes at offset 0x1000.
    Bytes le = fixtures::BuildLe(0x3000, {{0x1000, fixtures::VersionResource(false, ff)}});
    fixtures::WriteFile(C("APP.EXE").string(), ne);
    fixtures::WriteFile(C("VDD.386").string(), le);
    // A 32-bit block: UTF-16 names, a company name beyond ASCII (U+00F6).
    fixtures::WriteFile(C("WIDE.386").string(),
                        fixtures::BuildLe(0x3000, {{0x1000, fixtures::VerBlock(true, "VS_VERSION_INFO", ff.Encode(),
                                                                               {fixtures::StringFileInfoBlock(true, "Fixture W\xF6rks")})}}));
    // The expected length and CRC come from the NE bytes themselves, taken from the block's key
    // position for its whole length, so the test never hard-codes them.
    auto want = fixtures::FindStringBlock(ne, false);
    const uint32_t blockCrc = Crc32(fixtures::Slice(ne, want.keyPos, want.length));
    char crcText[16];
    // "0x%08X" always gives ten characters, which fits the 16-byte buffer with its terminator.
    std::snprintf(crcText, sizeof crcText, "0x%08X", blockCrc);

    // One run over three files checks that every file gets its own report section.
    Outcome text = Cvadmin({"exeinfo", C("APP.EXE").string(), C("VDD.386").string(), C("WIDE.386").string()});
    EXPECT_EQ(text.code, 0) << text.err;
    for (const std::string& s : std::vector<std::string>
         {"format: NE", "version step: 1", "import step: 1", "file version high: 0x00030001",
          "file version: 3.1.0.10", "product version: 3.1.7.8",
          "\n    CompanyName: Fixture Works\n    FileVersion: 1.2.3.4\n  imports: KERNEL USER GDI\n", "format: LE",
          "import step: 0", "WIDE.386\n", "\n    CompanyName: Fixture W\xC3\xB6rks\n    FileVersion: 1.2.3.4\n"})
        EXPECT_NE(text.out.find(s), std::string::npos) << s << "\n" << text.out;
    // The text form must show the block's length in bytes and its CRC in the same hex form built
    // above.
    EXPECT_NE(text.out.find("string information: " + std::to_string(want.length) + " bytes, CRC-32 " + crcText),
              std::string::npos)
        << text.out;

    // The fixture writes the company name as the single byte 0xF6; both output forms must carry it
    // as UTF-8, the two bytes C3 B6.
    Outcome json = Cvadmin({"exeinfo", "--json", C("APP.EXE").string(), C("WIDE.386").string()});
    EXPECT_EQ(json.code, 0) << json.err;
    for (const std::string& s : std::vector<std::string>
         {"\"productVersion\":\"3.1.7.8\"",
          "\"strings\":[{\"table\":\"040904E4\",\"name\":\"CompanyName\",\"value\":\"Fixture Works\"},"
          "{\"table\":\"040904E4\",\"name\":\"FileVersion\",\"value\":\"1.2.3.4\"}]",
          "\"name\":\"CompanyName\",\"value\":\"Fixture W\xC3\xB6rks\"}", "\"format\":\"NE\"", "\"versionResult\":1", "\"importResult\":1", "\"fileVersionHigh\":196609",
          "\"signature\":4277077181", "\"imports\":[\"KERNEL\",\"USER\",\"GDI\"]",
          "\"stringInfo\":{\"length\":" + std::to_string(want.length) + ",\"crc32\":" + std::to_string(blockCrc) + "}"})
        EXPECT_NE(json.out.find(s), std::string::npos) << s << "\n" << json.out;
}

TEST_F(ExeinfoTest, MissingUnreadableAndForeignFiles) {
    // A text file is present but is not a program; a directory is passed as C("").
    fixtures::WriteText(C("README.TXT").string(), "not a program\n");
    fixtures::WriteFile(C("APP.EXE").string(), fixtures::BuildNe({.version = fixtures::VersionResource(false)}));
    struct Case {
        std::vector<std::string> args;
        std::string says;
        int code = 1;  // 2 for a wrong command line
    };
    // Each case checks the exit code and the first thing written to standard error; a bad file
    // among good ones still makes the whole run exit 1.
    const Case cases[] = {
        {{"exeinfo", C("GONE.EXE").string()}, "GONE.EXE: no such file"},
        {{"exeinfo", C("README.TXT").string()}, "README.TXT: not a program file"},
        {{"exeinfo", C("").string()}, "cannot be read"},
        {{"exeinfo", C("APP.EXE").string(), C("GONE.EXE").string()}, "GONE.EXE: no such file"},
        {{"exeinfo"}, "usage", 2},
        {{"exeinfo", "--bogus", C("APP.EXE").string()}, "unknown option", 2},
    };
    for (const Case& c : cases) {
        Outcome r = Cvadmin(c.args);
        EXPECT_EQ(r.code, c.code) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(ExeinfoTest, PeFiles) {
    // Without a MinGW toolchain no PE fixture can be built, so the test is skipped rather than
    // failed.
    if (!fixtures::HaveMingw()) GTEST_SKIP() << fixtures::kNoMingw;
    std::string log;
    ASSERT_TRUE(fixtures::BuildPe(C("").string(), "APP64.EXE", {64, fixtures::RcVersion(false), false}, &log)) << log;
    Outcome r = Cvadmin({"exeinfo", "--json", C("APP64.EXE").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string names;
    // The expected import list is built from objdump's own reading of the file, joined as JSON
    // strings; for the names A and B that is "A","B".
    for (const auto& n : fixtures::ObjdumpDllNames(C("APP64.EXE").string()))
        names += (names.empty() ? "\"" : ",\"") + n + "\"";
    for (const std::string& s : std::vector<std::string> {std::string("\"format\":\"PE\""), std::string("\"fileVersion\":\"1.2.3.4\""),
                                "\"imports\":[" + names + "]"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

// A string-information block that runs past the end of the file: the reader hands
// out what the file holds from the key on, zeros for the rest, and the version.
TEST_F(ExeinfoTest, AStringBlockCutByTheEndOfTheFileKeepsWhatTheFileHolds) {
    fixtures::FixedFields ff;
    ff.fileMS = 0x00030001;
    ff.fileLS = 0x0000000A;
    struct Case {
        const char* name;
        const char* format;
        bool wide;
        Bytes whole;
    };
    // The LE resources sit at 0x2F00 in a 0x3000-byte image, so the string block reaches the end
    // of the image; PE and LE each come in narrow and wide forms.
    const Case cases[] = {
        {"CUTNE.EXE", "NE", false, fixtures::BuildNe({.version = fixtures::VersionResource(false, ff)})},
        {"CUTPE.EXE", "PE", true, fixtures::BuildPeWithVersion(fixtures::VersionResource(true, ff))},
        {"CUTLE.386", "LE", false, fixtures::BuildLe(0x3000, {{0x2F00, fixtures::VersionResource(false, ff)}})},
        {"CUTLEW.386", "LE", true, fixtures::BuildLe(0x3000, {{0x2F00, fixtures::VersionResource(true, ff)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is cut inside the string block, so the version fields before the cut are still
        // whole.
        const Bytes cut = fixtures::CutInsideStringBlock(c.whole, c.wide);
        const auto want = fixtures::FindStringBlock(c.whole, c.wide);
        // If a fixture change moved the block so that it ended before the cut, the case would no
        // longer test a block cut short, so it stops here.
        ASSERT_GT(want.keyPos + want.length, cut.size()) << "the fixture's block must run past the end";
        fixtures::WriteFile(C(c.name).string(), cut);
        // The expected CRC is taken from the cut file at the full block's position and length,
        // while the reported length stays the whole block's length and not what is left of it.
        const Bytes held = fixtures::Slice(cut, want.keyPos, want.length);
        Outcome r = Cvadmin({"exeinfo", "--json", C(c.name).string()});
        EXPECT_EQ(r.code, 0) << r.err;
        for (const std::string& s : std::vector<std::string>{
                 std::string("\"format\":\"") + c.format + "\"", std::string("\"versionResult\":1"),
                 std::string("\"fileVersion\":\"3.1.0.10\""),
                 "\"stringInfo\":{\"length\":" + std::to_string(want.length) +
                     ",\"crc32\":" + std::to_string(Crc32(held)) + "}"})
            EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    }
}

// The site places requests, the client fulfils them, the site reads the results.
TEST_F(ExeinfoTest, RequestsRoundTrip) {
    // A fixed clock keeps the time stamped into the result file the same on every run.
    Diag().fixedTime = 957182400;  // 2000-05-01
    Client().LibraryDirectory = "C:\\SITE\\";
    fs::create_directories(C("SITE"));
    // Machine number 1042, put in the first two bytes of the machine record, names the result file
    // F1042.Y2K in the library directory C:\SITE\.
    PutI16(Client().MachineInfo.data(), 1042);
    // The result file is created empty and closed, as a client would leave it, before any request
    // is placed.
    ObjectPool pool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
    ASSERT_NE(pool, nullptr);
    CloseInventoryFile(pool, 0);
    const std::string result = C("SITE/F1042.Y2K").string();

    fixtures::FixedFields ff;
    ff.fileMS = 0x00040000;
    ff.fileLS = 0x00000950;
    Bytes ne = fixtures::BuildNe({.version = fixtures::VersionResource(false, ff)});
    fs::create_directories(C("WINDOWS"));
    fixtures::WriteFile(C("WINDOWS/Long Program.exe").string(), ne);
    fixtures::WriteText(C("WINDOWS/NOTES.TXT").string(), "first line of text\nsecond line here\n");  // runs of 18 and 16

    // One version request carries a long name, and one strings request is for a plain text file;
    // both lists start at request 1.
    Outcome add = Cvadmin({"requests", result, "--version", "C:\\WINDOWS\\LONGPR~1.EXE", "--long",
                           "Long Program.exe", "--strings", "C:\\WINDOWS\\NOTES.TXT"});
    ASSERT_EQ(add.code, 0) << add.err;
    EXPECT_NE(add.out.find("version request 1: C:\\WINDOWS\\LONGPR~1.EXE"), std::string::npos) << add.out;
    EXPECT_NE(add.out.find("strings request 1: C:\\WINDOWS\\NOTES.TXT"), std::string::npos) << add.out;

    Outcome pending = Cvadmin({"inventory", result, "--requests"});
    ASSERT_EQ(pending.code, 0) << pending.err;
    EXPECT_NE(pending.out.find("version requests: 1, pending"), std::string::npos) << pending.out;
    // Before the passes run, the pending request has no data object.
    EXPECT_NE(pending.out.find("no data object"), std::string::npos) << pending.out;

    // The client's passes run in this process on the same result file; each fulfils one request
    // and flags the machine record as changed.
    EXPECT_EQ(VersionPass(), 1);
    EXPECT_EQ(CapturePass(), 1);
    EXPECT_NE(Client().RunFlags & MachineRecordChanged, 0u);

    auto want = fixtures::FindStringBlock(ne, false);
    Outcome done = Cvadmin({"inventory", result, "--requests", "--json"});
    ASSERT_EQ(done.code, 0) << done.err;
    const std::string notes = "first line of text\nsecond line here\n";
    const uint32_t textCrc = Crc32(Bytes(notes.begin(), notes.end()));
    // The version data object 100 holds the string block and then 17 bytes of imports starting at
    // offset want.length, so its size is want.length + 17; fileVersionHigh 262144 is 0x00040000
    // and fileVersionLow 2384 is 0x950, shown as 4.0.0.2384.
    for (const std::string& s : std::vector<std::string>
         {std::string("\"version\":{\"count\":1,\"present\":1,"),
          std::string("\"flags\":3,\"done\":true,\"records\":[{\"path\":\"C:\\\\WINDOWS\\\\LONGPR~1.EXE\""),
          std::string("\"longName\":\"Long Program.exe\",\"fileVersionHigh\":262144,\"fileVersionLow\":2384"),
          "\"object\":100,\"objectSize\":" + std::to_string(want.length + 17),
          "\"stringInfoLength\":" + std::to_string(want.length) + ",\"importsOffset\":" +
              std::to_string(want.length) + ",\"importsLength\":17,\"flags\":3",
          "\"crc32\":" + std::to_string(textCrc) + ",\"object\":101,\"objectSize\":36",
          std::string("\"strings\":{\"count\":1,\"present\":1,"),
          std::string("\"flags\":3,\"done\":true,\"records\":[{\"path\":\"C:\\\\WINDOWS\\\\NOTES.TXT\""),
          std::string("\"fileVersion\":\"4.0.0.2384\",\"strings\":[{\"table\":\"040904E4\",\"name\":\"CompanyName\","
                      "\"value\":\"Fixture Works\"},{\"table\":\"040904E4\",\"name\":\"FileVersion\",\"value\":\"1.2.3.4\"}],"
                      "\"imports\":[\"KERNEL\",\"USER\",\"GDI\"]")})
        EXPECT_NE(done.out.find(s), std::string::npos) << s << "\n" << done.out;
    Outcome doneText = Cvadmin({"inventory", result, "--requests"});
    ASSERT_EQ(doneText.code, 0) << doneText.err;
    EXPECT_NE(doneText.out.find("\n    CompanyName: Fixture Works\n    FileVersion: 1.2.3.4\n    imports: KERNEL USER GDI\n"),
              std::string::npos)
        << doneText.out;

    // A new round on a fulfilled list asks for the new file alone: the client would
    // fulfil every record of the list again and leave the earlier data behind.
    Outcome more = Cvadmin({"requests", result, "--version", "C:\\WINDOWS\\NOTES.TXT"});
    ASSERT_EQ(more.code, 0) << more.err;
    EXPECT_NE(more.out.find("version list: the 1 fulfilled requests of "),
              std::string::npos)
        << more.out;
    EXPECT_NE(more.out.find("version request 1: C:\\WINDOWS\\NOTES.TXT"), std::string::npos) << more.out;
    Outcome again = Cvadmin({"inventory", result, "--requests"});
    EXPECT_NE(again.out.find("version requests: 1, pending"), std::string::npos) << again.out;
    // The earlier version record is gone from the listing, not just marked done.
    EXPECT_EQ(again.out.find("LONGPR~1.EXE"), std::string::npos) << again.out;
    // The strings list, not asked again, keeps its results.
    EXPECT_NE(again.out.find("strings requests: 1, done"), std::string::npos) << again.out;
    // The pool is opened again by its DOS path through the test's drive mapping, to look at the
    // objects directly rather than through cvadmin.
    ObjectPool check = hDCOpenObjectPool("C:\\SITE\\F1042.Y2K", kPoolRead, 1);
    ASSERT_NE(check, nullptr);
    // A negative size means object 100 no longer exists in the pool.
    EXPECT_LT(hDCGetObjectSize(check, 100), 0);  // the old version data is gone
    EXPECT_EQ(hDCGetObjectSize(check, 101), 36);  // the strings data stays
    hDCCloseObjectPool(check, 100);
    // The client fulfils the new round once.
    EXPECT_EQ(VersionPass(), 1);
    Outcome round = Cvadmin({"inventory", result, "--requests"});
    EXPECT_NE(round.out.find("version requests: 1, done"), std::string::npos) << round.out;
}

TEST_F(ExeinfoTest, RequestsRefusesWhatDoesNotFit) {
    Client().LibraryDirectory = "C:\\SITE\\";
    fs::create_directories(C("SITE"));
    PutI16(Client().MachineInfo.data(), 7);
    ObjectPool pool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
    ASSERT_NE(pool, nullptr);
    CloseInventoryFile(pool, 0);
    const std::string result = C("SITE/F7.Y2K").string();
    fixtures::WriteText(C("OTHER.DAT").string(), "just some bytes, not a pool");
    struct Case {
        std::vector<std::string> args;
        std::string says;
        int code = 1;  // 2 for a wrong command line
    };
    // "C:\\" plus 253 characters makes 256 characters, one more than the limit; long names may
    // have up to 20 characters for version requests and up to 32 for strings requests.
    const Case cases[] = {
        {{"requests", result, "--version", "C:\\" + std::string(253, 'D')}, "must have 1 to 255 characters"},
        {{"requests", result, "--version", "C:\\A.EXE", "--long", std::string(21, 'L')}, "longer than 20"},
        {{"requests", result, "--strings", "C:\\A.TXT", "--long", std::string(33, 'L')}, "longer than 32"},
        {{"requests", C("SITE/F8.Y2K").string(), "--version", "C:\\A.EXE"}, "no such file"},
        {{"requests", C("OTHER.DAT").string(), "--version", "C:\\A.EXE"}, "not a Corvane result file"},
        {{"requests", result}, "usage", 2},
        {{"requests", result, "--long", "X"}, "--long follows", 2},
    };
    for (const Case& c : cases) {
        Outcome r = Cvadmin(c.args);
        EXPECT_EQ(r.code, c.code) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << ": " << r.err;
    }
    // Nothing was added by the refused calls.
    Outcome list = Cvadmin({"inventory", result, "--requests"});
    // Both lists must still be empty, so no refused call wrote even part of a request.
    EXPECT_NE(list.out.find("version requests: 0"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("strings requests: 0"), std::string::npos) << list.out;
    // A path of exactly 255 characters fits.
    Outcome fits = Cvadmin({"requests", result, "--version", "C:\\" + std::string(252, 'D')});
    EXPECT_EQ(fits.code, 0) << fits.err;
}

// A result file whose request list is damaged takes no request: the command says
// which list is damaged and how, fails, and leaves the file as it was.
TEST_F(ExeinfoTest, RequestsOnADamagedResultFileSayWhatIsDamaged) {
    Client().LibraryDirectory = "C:\\SITE\\";
    fs::create_directories(C("SITE"));
    PutI16(Client().MachineInfo.data(), 7);
    const std::string result = C("SITE/F7.Y2K").string();
    // The table slot of object `id`: its length at +0, its position at +4.
    auto slotOf = [](const std::string& bytes, int id) -> size_t {
        const uint32_t table = GetU32(reinterpret_cast<const uint8_t*>(bytes.data()) + 8);
        const uint16_t slots = GetU16(reinterpret_cast<const uint8_t*>(bytes.data()) + 12);
        for (size_t i = 0; i < slots; ++i)
            if (GetI16(reinterpret_cast<const uint8_t*>(bytes.data()) + table + 10 * i + 8) == id) return table + 10 * i;
        return 0;
    };
    auto putU32 = [](std::string& bytes, size_t at, uint32_t v) {
        PutU32(reinterpret_cast<uint8_t*>(bytes.data()) + at, v);
    };
    struct Case {
        const char* what;
        std::function<void(std::string&)> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"version list longer than the file",
         [&](std::string& b) { putU32(b, slotOf(b, kVersionListId), 0x7FFFFFF0u); },
         "object 63 is damaged"},
        {"strings list longer than any object",
         [&](std::string& b) { putU32(b, slotOf(b, kStringsListId), 0xFFFFFFF0u); },
         "object 64 is damaged"},
        {"version list counting more records than it holds",
         [&](std::string& b) {
             // The version list's position is read from its slot, and its record count in the
             // stamp is then raised to 40 while only one record is held.
             const size_t at = GetU32(reinterpret_cast<const uint8_t*>(b.data()) + slotOf(b, kVersionListId) + 4);
             PutU16(reinterpret_cast<uint8_t*>(b.data()) + at + stamp::kCount, 40);
         },
         "request list 63 counts 40 records but holds 1"},
        {"strings list shorter than its stamp", [&](std::string& b) { putU32(b, slotOf(b, kStringsListId), 3); },
         "request list 64 is missing or unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a newly created result file, so one case's damage cannot reach the
        // next.
        fs::remove(result);
        ObjectPool pool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
        ASSERT_NE(pool, nullptr);
        CloseInventoryFile(pool, 0);
        // The damage is made on the file's bytes, and those bytes are kept as the reference for
        // what the file must still hold.
        std::string bytes = Slurp(result);
        c.spoil(bytes);
        fixtures::WriteFile(result, Bytes(bytes.begin(), bytes.end()));
        // Damage to either list refuses requests for both lists, so both options are tried against
        // each kind of damage.
        for (const char* list : {"--version", "--strings"}) {
            Outcome r = Cvadmin({"requests", result, list, "C:\\WINDOWS\\APP.EXE"});
            EXPECT_EQ(r.code, 1) << list << ": " << r.out;
            EXPECT_NE(r.err.find("damaged result file: "), std::string::npos) << list << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << list << ": " << r.err;
            // Nothing placed, nothing moved: only the pool's free-space count in its
            // header may be set right by the open.
            const std::string now = Slurp(result);
            // The size and every byte after the pool header must match what was written, so the
            // open may fix the header's free-space count but nothing else.
            EXPECT_TRUE(now.size() == bytes.size() && now.substr(kPoolHeaderSize) == bytes.substr(kPoolHeaderSize))
                << list << ": the file changed";
        }
    }
}

}  // namespace
}  // namespace corvane
