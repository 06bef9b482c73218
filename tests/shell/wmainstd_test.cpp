// Start-up: the Windows family, every way out, and the built client as a process.
#include "shell/wmainstd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/process.h"
#include "shell/about.h"
#include "tests/shell/shell_fixture.h"
#include "tests/support/cvadmin.h"

namespace corvane::shell {
namespace {

using testing::ReadWholeFile;
using testing::ShellSite;
using testing::WriteWholeFile;
using testing::fs::path;

// Each version word is checked against the family flags it must yield; a word expected to give 0
// belongs to none of the families, so the table covers refusals as well as each family.
TEST(SystemFlagsFromVersion, Families) {
    struct Case {
        uint32_t word;
        uint32_t flags;
    } cases[] = {
        {0x00000004u, WinNT}, {0x00000A03u, WinNT}, {0x80000004u, Win95}, {0x80005F03u, Win95},
        {0x80006303u, Win95}, {0x80005E03u, Win3x}, {0x80000A03u, Win3x}, {0x80006403u, 0},
        {0x80000005u, 0},     {0x8000FF03u, 0},
    };
    // The word is printed in hex on failure so the failing case can be found by its literal in the
    // table.
    for (const Case& c : cases)
        EXPECT_EQ(SystemFlagsFromVersion(c.word), c.flags) << std::hex << c.word;
}

// Keeps the instance lock of the test's processes inside the test's directory.
class LockDir {
  public:
    // Sets XDG_RUNTIME_DIR with overwrite on, so a value the test runner already had is replaced
    // for the life of this object.
    explicit LockDir(const path& dir) {
        // The value is copied into old_ at once because a later setenv may reuse the storage
        // getenv returned.
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) old_ = old, hadOld_ = true;
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    // Puts the environment back as it was: a value that existed is restored, and a variable that
    // was absent is removed rather than left naming the test directory.
    ~LockDir() {
        if (hadOld_)
            ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

  private:
    std::string old_;
    // Tells an unset variable apart from one set to an empty string, which old_ alone cannot do.
    bool hadOld_ = false;
};

// Both StandAlone and ErrorLog name C:\SCAN, which the site maps to site.C("SCAN"), so the tests
// read the log as SCAN/tm.log; AssertLevel=3 is what the log's "Level=3" field reflects.
constexpr const char* kStandAloneVav =
    "[Tallymark]\nStandAlone=C:\\SCAN\n[Tallymark Advanced Options]\nErrorReporting=1\n"
    "AssertLevel=3\nErrorLog=C:\\SCAN\\tm.log\n";

// Runs WinMainStd in this process once per family, each with a fresh site and lock directory, then
// checks the start record in the log and that nothing is left held.
TEST(WinMainStd, StartRecordNamesTheFamily) {
    struct Case {
        const char* version;
        const char* record;
    } cases[] = {
        {"95", "32-bit client started on Windows 95"},
        {"NT", "32-bit client started on Windows NT"},
        {"3x", "32-bit client started on Windows 3.x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The version string sets the family the site reports to the client, and the start record
        // must name that family.
        ShellSite site(c.version);
        LockDir lock(site.root());
        WriteWholeFile(site.C("WINDOWS/VAV.INI"), kStandAloneVav);
        EXPECT_EQ(WinMainStd(""), 0);
        std::string log = ReadWholeFile(site.C("SCAN/tm.log"));
        // The log uses CRLF line ends, and a blank line separates START LOGGING from the first
        // record.
        EXPECT_NE(log.find("START LOGGING\r\n\r\nPC042,"), std::string::npos) << log;
        EXPECT_NE(log.find(",Dev=1,Level=3,..\\Wmainstd,line "), std::string::npos) << log;
        // The family record must follow "count 1" and be followed by a blank line, which pins it
        // as the first record.
        EXPECT_NE(log.find(std::string("count 1\r\n") + c.record + "\r\n\r\n"), std::string::npos)
            << log;
        EXPECT_EQ(site.Boxes(), "");
        // Everything held was released.
        EXPECT_TRUE(Client().SavedCommandLine.empty());
        EXPECT_FALSE(Client().hasExtensionList);
        // A null lock lets the next loop iteration, in the same process, take the instance lock
        // again.
        EXPECT_EQ(Shell().instanceLock, nullptr);
    }
}

// Every way of ending before any scan returns 0; a null boxText means no box may appear, and SCAN
// must stay empty in every case, so nothing was logged or written.
TEST(WinMainStd, EarlyExits) {
    struct Case {
        const char* name;
        const char* vav;
        const char* args;
        const char* boxText;  // the one box shown, or null
        const char* boxIcon;
    } cases[] = {
        {"no VAV.INI", nullptr, "-n", nullptr, nullptr},
        {"version without settings", nullptr, "-v", "Version 3.6.1.300", "Information"},
        {"no library", "[Tallymark]\nVIDUDU.INI=C:\\NOWHERE;\n", "-x", nullptr, nullptr},
        {"bad option", "[Tallymark]\nStandAlone=C:\\SCAN\n", "-n -x",
         "The option -X is an invalid command line option.", "Stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellSite site;
        LockDir lock(site.root());
        // A null vav leaves VAV.INI absent; "-v" is still answered with the version box without
        // it.
        if (c.vav) WriteWholeFile(site.C("WINDOWS/VAV.INI"), c.vav);
        EXPECT_EQ(WinMainStd(c.args), 0);
        // The refused option is named in upper case, -X, though it was given as -x.
        EXPECT_EQ(site.Boxes(),
                  c.boxText ? ShellSite::Box("Corvane 2000", c.boxIcon, "OK", c.boxText) : "");
        EXPECT_TRUE(testing::fs::is_empty(site.C("SCAN")));
    }
}

// The test takes the "cvscan32" instance lock itself, so WinMainStd finds another client already
// running.
TEST(WinMainStd, SecondInstanceEndsAtOnceButStillAnswersVersion) {
    ShellSite site;
    LockDir lock(site.root());
    WriteWholeFile(site.C("WINDOWS/VAV.INI"), kStandAloneVav);
    // Declared after lock so it is destroyed first, releasing the instance lock while
    // XDG_RUNTIME_DIR still names the site.
    host::InstanceLock running("cvscan32");
    ASSERT_TRUE(running.Held());
    EXPECT_EQ(WinMainStd("-n"), 0);
    EXPECT_FALSE(testing::fs::exists(site.C("SCAN/tm.log")));  // ended before reporting began
    EXPECT_EQ(site.Boxes(), "");
    // The version request is answered even while another instance holds the lock.
    EXPECT_EQ(WinMainStd("-v"), 0);
    EXPECT_EQ(site.Boxes(),
              ShellSite::Box("Corvane 2000", "Information", "OK", "Version 3.6.1.300"));
}

// The built client, run as a user would run it: a copy of the program in a directory
// of its own with VAV.INI beside it, a host profile, and the box recorder.
class ClientProcess : public ::testing::Test {
  protected:
    // The lock directory is set before any process starts, and the program is copied into PROG so
    // that the PROG/VAV.INI the tests write lies beside it.
    void SetUp() override {
        site_ = std::make_unique<ShellSite>();
        lock_ = std::make_unique<LockDir>(site_->root());
        program_ = site_->C("PROG/cvscan32");
        testing::fs::create_directories(program_.parent_path());
        // Each test runs its own copy from CORVANE_BIN, so its program directory holds only what
        // that test put there.
        testing::fs::copy_file(path(CORVANE_BIN) / "cvscan32", program_);
        ::setenv("CORVANE_HOST", site_->profile().c_str(), 1);
    }
    // Undoes SetUp in reverse: CORVANE_HOST and XDG_RUNTIME_DIR are restored before the site is
    // dropped.
    void TearDown() override {
        ::unsetenv("CORVANE_HOST");
        lock_.reset();
        site_.reset();
    }
    // Starts the client without waiting for it; the working directory is the site root, and the
    // returned id is what Run and the tests wait on or signal.
    long Start(const std::vector<std::string>& args) {
        host::SpawnOptions options;
        options.workingDir = site_->root().string();
        return host::Spawn(program_.string(), args, options);
    }
    // Runs the client to its end; the exit code, or -1 when it did not end in time.
    int Run(const std::vector<std::string>& args) {
        long pid = Start(args);
        EXPECT_GT(pid, 0);
        int code = -1;
        // A client that has not ended within the wait is killed with SIGKILL and waited on again,
        // so it is reaped before the test goes on.
        if (!host::WaitProcess(pid, 30000, &code)) {
            std::system(("kill -KILL " + std::to_string(pid)).c_str());
            host::WaitProcess(pid, -1, nullptr);
            return -1;
        }
        return code;
    }
    // Runs the client to its end with CORVANE_UI set to `ui` and its standard
    // streams in files (standard error is then no terminal).
    testsupport::CommandOutcome RunCaptured(const std::vector<std::string>& args, const std::string& ui) {
        // The captured streams are written under out, which must exist before the run.
        testing::fs::create_directories(site_->root() / "out");
        // The environment is passed here explicitly, CORVANE_HOST included, together with the
        // interface mode for this run.
        return testsupport::RunProgramWith(program_.string(),
                                       {"CORVANE_HOST=" + site_->profile().string(), "CORVANE_UI=" + ui},
                                       args, site_->root() / "out", site_->root().string());
    }

    // Held through pointers so SetUp builds them fresh for each test and TearDown drops them in a
    // fixed order.
    std::unique_ptr<ShellSite> site_;
    std::unique_ptr<LockDir> lock_;
    path program_;
};

// No VAV.INI is written: the version box needs no settings.
TEST_F(ClientProcess, VersionBox) {
    EXPECT_EQ(Run({"-v"}), 0);
    EXPECT_EQ(site_->Boxes(),
              ShellSite::Box("Corvane 2000", "Information", "OK", "Version 3.6.1.300"));
}

// With the stand-alone settings beside the program the client runs to its end, and its start
// record names Windows 95, the family the default site reports.
TEST_F(ClientProcess, RunReachesTheLoopAndEnds) {
    WriteWholeFile(site_->C("PROG/VAV.INI"), kStandAloneVav);
    EXPECT_EQ(Run({"-n", "-d", "5"}), 0);
    std::string log = ReadWholeFile(site_->C("SCAN/tm.log"));
    EXPECT_NE(log.find("32-bit client started on Windows 95\r\n"), std::string::npos) << log;
    EXPECT_EQ(site_->Boxes(), "");
}

TEST_F(ClientProcess, MissingVavIniEndsSilently) {
    EXPECT_EQ(Run({"-n"}), 0);
    EXPECT_EQ(site_->Boxes(), "");
}

// "-p 101" is refused with a Stop box that names the option in upper case, and nothing is written
// under SCAN.
TEST_F(ClientProcess, CommandLineErrorShowsItsBoxAndWritesNothing) {
    WriteWholeFile(site_->C("PROG/VAV.INI"), "[Tallymark]\nStandAlone=C:\\SCAN\n");
    EXPECT_EQ(Run({"-p", "101"}), 0);
    EXPECT_EQ(site_->Boxes(),
              ShellSite::Box("Corvane 2000", "Stop", "OK",
                             "The value 101 is an invalid value for command line option -P."));
    EXPECT_TRUE(testing::fs::is_empty(site_->C("SCAN")));
}

// The directory with the blank must exist under srvvol for the path to be reached; the path is
// handed over as a single argument.
TEST_F(ClientProcess, ArgumentWithABlankIsQuoted) {
    testing::fs::create_directories(site_->root() / "srvvol" / "with blank");
    WriteWholeFile(site_->C("PROG/VAV.INI"), "[Tallymark]\nStandAlone=C:\\SCAN\n");
    EXPECT_EQ(Run({"-c", "-a", "\\\\SRV\\VOL\\with blank"}), 0);
    std::string boxes = site_->Boxes();
    // "-c" asks for confirmation; only the start of that box's record is checked, so its text is
    // free to show the path in any form.
    EXPECT_TRUE(boxes.starts_with("Caption: Corvane 2000\nIcon: Question\nButtons: YesNo\n"))
        << boxes;
}

// A run that ends without working says why on standard error, unless nobody may
// read it there; its exit code stays 0 either way.
TEST_F(ClientProcess, RunThatDoesNothingSaysWhy) {
    struct Case {
        const char* what;
        std::string vav, vidudu;  // beside the program and in C:\LIB (empty: none)
        std::vector<std::string> args;
        std::string why;
    };
    // "C:\" is 3 characters, then 60 A's, a backslash and 50 B's make 114, and the trailing
    // backslash in the message brings it to the 115 reported against a limit of 109.
    const std::string longLibrary = "C:\\" + std::string(60, 'A') + "\\" + std::string(50, 'B');
    const Case cases[] = {
        {"no VAV.INI", "", "", {"-n"}, "No VAV.INI beside the program"},
        {"no VIDUDU.INI named", "[Tallymark]\nErrorReporting=0\n", "", {}, "names no VIDUDU.INI"},
        {"the named VIDUDU.INI is missing", "[Tallymark]\nVIDUDU.INI=C:\\NOWHERE\n", "", {},
         "names C:\\NOWHERE, which does not exist"},
        {"no library named", "[Tallymark]\nVIDUDU.INI=C:\\LIB\n", "[Tallymark]\n", {}, "names no library"},
        {"a library path too long for its files", "[Tallymark]\nVIDUDU.INI=C:\\LIB\n",
         "[Tallymark]\nLibrary=" + longLibrary + "\n", {},
         "The library directory " + longLibrary + "\\ is 115 characters long; with its file names it may "
         "have at most 109."},
        {"an invalid option", "[Tallymark]\nStandAlone=C:\\SCAN\n", "", {"-x"}, "the command line was refused."},
        {"the confirmation declined", "[Tallymark]\nStandAlone=C:\\SCAN\n", "", {"-c"}, "the scan was declined."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are cleared before each case so none carries over into the next.
        testing::fs::remove(site_->C("PROG/VAV.INI"));
        testing::fs::remove(site_->C("LIB/VIDUDU.INI"));
        if (!c.vav.empty()) WriteWholeFile(site_->C("PROG/VAV.INI"), c.vav);
        if (!c.vidudu.empty()) WriteWholeFile(site_->C("LIB/VIDUDU.INI"), c.vidudu);
        // Boxes go to a file and are answered No.
        auto told = RunCaptured(c.args, "record:boxes.txt:no");
        // Ending without doing anything still exits with 0.
        EXPECT_EQ(told.code, 0);
        EXPECT_TRUE(told.err.starts_with("cvscan32: nothing done: ")) << told.err;
        EXPECT_NE(told.err.find(c.why), std::string::npos) << told.err;
        // The reason must be a single line, ending in exactly one newline.
        EXPECT_EQ(std::count(told.err.begin(), told.err.end(), '\n'), 1) << "one line: " << told.err;
        // Skipped for "-c": a silent box answers Yes, so the scan would not be declined and the
        // run would not end with the same reason.
        if (c.args != std::vector<std::string>{"-c"}) {  // a silent box says Yes
            auto silent = RunCaptured(c.args, "silent");
            EXPECT_EQ(silent.code, 0);
            // With a silent interface and standard error in a file, the reason is not written at
            // all.
            EXPECT_EQ(silent.err, "") << "silent and no terminal";
        }
    }
    // No run in any case, told or silent, wrote anything under SCAN.
    EXPECT_TRUE(testing::fs::is_empty(site_->C("SCAN")));
}

// cvadmin creates the site in C:\LIB and then switches scanning off in its options; the VAV.INI it
// wrote there is copied beside the program so the client uses that site.
TEST_F(ClientProcess, ScanningSwitchedOffSaysSo) {
    const std::string lib = site_->C("LIB").string();
    auto made = testsupport::RunCvadmin(site_->profile().string(), {"init", lib}, site_->root());
    ASSERT_EQ(made.code, 0) << made.err;
    auto off = testsupport::RunCvadmin(site_->profile().string(), {"options", lib, "--set", "scanning=0"},
                                       site_->root());
    ASSERT_EQ(off.code, 0) << off.err;
    testing::fs::copy_file(site_->C("LIB/VAV.INI"), site_->C("PROG/VAV.INI"));
    // With the interface on auto and standard error in a file, the reason is still printed, naming
    // the options file.
    auto told = RunCaptured({}, "auto");
    EXPECT_EQ(told.code, 0);
    EXPECT_EQ(told.err, "cvscan32: nothing done: scanning is switched off in the site's options (C:\\LIB\\VIDUDU.OPT).\n");
}

// "--help" writes the usage text and one newline to standard output, exits 0 and shows no box.
TEST_F(ClientProcess, HelpPrintsTheCommandLineSummary) {
    auto help = RunCaptured({"--help"}, "silent");
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, UsageText() + "\n");
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(site_->Boxes(), "") << "no box";
}

// Keeps a first client in its loop, then checks that a second run refuses at once without touching
// the log, while "-v" is still answered.
TEST_F(ClientProcess, SecondInstanceExitsAtOnceWhileTheFirstRuns) {
    WriteWholeFile(site_->C("PROG/VAV.INI"), kStandAloneVav);
    // A login-script start waits a minute before its first tick: it stays in its loop.
    long first = Start({"-l"});
    ASSERT_GT(first, 0);
    path log = site_->C("SCAN/tm.log");
    // Polls the log every 20 ms, for at most 30 seconds, until the start record appears.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadWholeFile(log).find("started on Windows 95") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The start record comes just before the loop; give it a moment to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string logWhileFirstRuns = ReadWholeFile(log);
    // Stops here if the record never appeared, rather than judging the second run against a client
    // that is not running.
    ASSERT_NE(logWhileFirstRuns.find("started on Windows 95"), std::string::npos);

    auto second = RunCaptured({"-n"}, "record:" + (site_->root() / "boxes.txt").string());
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.err, "cvscan32: nothing done: another client is running on this machine.\n");
    // Comparing the whole log rather than searching it shows the second client added nothing.
    EXPECT_EQ(ReadWholeFile(log), logWhileFirstRuns);  // the second one wrote nothing
    EXPECT_EQ(site_->Boxes(), "");
    EXPECT_EQ(Run({"-v"}), 0);
    EXPECT_EQ(site_->Boxes(),
              ShellSite::Box("Corvane 2000", "Information", "OK", "Version 3.6.1.300"));

    int code = -1;
    // A zero wait only polls: false means the first client has not ended.
    EXPECT_FALSE(host::WaitProcess(first, 0, &code));  // still running
    // A close (SIGINT) ends the first one cleanly.
    std::system(("kill -INT " + std::to_string(first)).c_str());
    // The second wait reaps the first client and collects its exit code.
    ASSERT_TRUE(host::WaitProcess(first, 30000, &code));
    EXPECT_EQ(code, 0);
}

// A profile the client cannot use as written is refused with its reason and exit
// code 1, before anything else happens.
TEST(ClientProgram, BadHostProfileIsRefused) {
    // Each case writes a profile with one fault and runs the built program with "-v", expecting
    // exit code 1 and the reason after the profile path.
    testing::TempDir dir;
    const std::string root = dir.path().string();
    testing::fs::create_directories(dir.path() / "c");
    // A profile that is usable on its own: drive C maps to an existing directory; most cases add
    // one bad value to it.
    const std::string good = "[Drives]\nC=fixed," + root + "/c\n";
    struct Case {
        const char* what;
        std::string profile;  // empty: the profile is a directory
        std::string reason;
    };
    // The clock-rate cases bracket the limit, as 65536 is refused here and 65535 is accepted
    // below; the binary profile's bytes start right after good, so the reported offset is
    // good.size(), and the literal is split after "\x7f" so the hex escape does not take in the E,
    // with the length 8 keeping its trailing NUL bytes.
    const Case cases[] = {
        {"a drive on a missing directory", "[Drives]\nC=fixed," + root + "/missing\n",
         "[Drives] C=fixed," + root + "/missing: no such directory"},
        {"an adapter address that is none", good + "[Machine]\nNicAddress=zz:zz\n",
         "[Machine] NicAddress=zz:zz: not an adapter address (12 hex digits, or none)"},
        {"an adapter address one digit short", good + "[System]\nNicAddress=00A0C912345\n",
         "[System] NicAddress=00A0C912345: not an adapter address"},
        {"a clock rate beyond the record", good + "[Machine]\nCpuMhz=99999999999\n",
         "[Machine] CpuMhz=99999999999: not a clock rate in MHz (1 to 65535)"},
        {"a clock rate of 65536", good + "[Machine]\nCpuMhz=65536\n", "CpuMhz=65536: not a clock rate"},
        {"a negative memory size", good + "[Machine]\nMemoryBytes=-1\n",
         "[Machine] MemoryBytes=-1: not a number of bytes"},
        {"a UUID of words", good + "[Machine]\nUuid=some-words\n", "Uuid=some-words: not a UUID"},
        {"a missing BIOS image", good + "[Bios]\nImage=" + root + "/rom.bin\n",
         "[Bios] Image=" + root + "/rom.bin: no such file"},
        {"a BIOS image that is a directory", good + "[Bios]\nImage=" + root + "/c\n",
         "[Bios] Image=" + root + "/c: not a file"},
        {"a missing clock device", good + "[Clock]\nDevice=" + root + "/rtc0\n",
         "[Clock] Device=" + root + "/rtc0: no such file"},
        {"a clock device that is a file", good + "[Clock]\nDevice=" + root + "/c\n",
         "[Clock] Device=" + root + "/c: not a device"},
        {"a profile that is a directory", "", "is a directory, not a host profile"},
        {"a binary profile", good + std::string("\x7f" "ELF\x02\x01\0\0", 8),
         "not a text file (byte 0x7F at offset " + std::to_string(good.size()) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testing::fs::path profile = dir.path() / "host.ini";
        // remove_all clears the previous case's profile whether it was a file or a directory.
        testing::fs::remove_all(profile);
        if (c.profile.empty())
            testing::fs::create_directories(profile);
        else
            WriteWholeFile(profile, c.profile);
        auto run = testsupport::RunProgramWith((path(CORVANE_BIN) / "cvscan32").string(),
                                           {"CORVANE_HOST=" + profile.string(), "CORVANE_UI=silent"},
                                           {"-v"}, dir.path());
        EXPECT_EQ(run.code, 1);
        // The message begins with the program name and then the profile path.
        EXPECT_TRUE(run.err.starts_with("cvscan32: " + profile.string() + ": ")) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
    // The same profile with every value usable is taken.
    WriteWholeFile(dir.path() / "host.ini",
                   good + "[Machine]\nNicAddress=00-A0-C9-12-34-56\nCpuMhz=65535\nMemoryBytes=0\n"
                          "Uuid=fail\n[Bios]\nDevice=none\n[Clock]\nDevice=/dev/null\n");
    // Edge values are accepted: a dashed adapter address, CpuMhz=65535 and MemoryBytes=0, so the
    // refusals above come from the values, not from the sections.
    auto run = testsupport::RunProgramWith((path(CORVANE_BIN) / "cvscan32").string(),
                                       {"CORVANE_HOST=" + (dir.path() / "host.ini").string(), "CORVANE_UI=silent"},
                                       {"-v"}, dir.path());
    EXPECT_EQ(run.code, 0) << run.err;
}

}  // namespace
}  // namespace corvane::shell
