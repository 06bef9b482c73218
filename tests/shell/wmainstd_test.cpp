// Start-up: the Windows family, every way out, and the built client as a process.
#include "shell/wmainstd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/process.h"
#include "tests/shell/shell_fixture.h"

namespace corvane::shell {
namespace {

using testing::ReadWholeFile;
using testing::ShellSite;
using testing::WriteWholeFile;
using testing::fs::path;

TEST(SystemFlagsFromVersion, Families) {
    struct Case {
        uint32_t word;
        uint32_t flags;
    } cases[] = {
        {0x00000004u, WinNT}, {0x00000A03u, WinNT}, {0x80000004u, Win95}, {0x80005F03u, Win95},
        {0x80006303u, Win95}, {0x80005E03u, Win3x}, {0x80000A03u, Win3x}, {0x80006403u, 0},
        {0x80000005u, 0},     {0x8000FF03u, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemFlagsFromVersion(c.word), c.flags) << std::hex << c.word;
}

// Keeps the instance lock of the test's processes inside the test's directory.
class LockDir {
  public:
    explicit LockDir(const path& dir) {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) old_ = old, hadOld_ = true;
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    ~LockDir() {
        if (hadOld_)
            ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

  private:
    std::string old_;
    bool hadOld_ = false;
};

constexpr const char* kStandAloneVav =
    "[Tallymark]\nStandAlone=C:\\SCAN\n[Tallymark Advanced Options]\nErrorReporting=1\n"
    "AssertLevel=3\nErrorLog=C:\\SCAN\\tm.log\n";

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
        ShellSite site(c.version);
        LockDir lock(site.root());
        WriteWholeFile(site.C("WINDOWS/VAV.INI"), kStandAloneVav);
        EXPECT_EQ(WinMainStd(""), 0);
        std::string log = ReadWholeFile(site.C("SCAN/tm.log"));
        EXPECT_NE(log.find("START LOGGING\r\n\r\nPC042,"), std::string::npos) << log;
        EXPECT_NE(log.find(",Dev=1,Level=3,..\\Wmainstd,line "), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("count 1\r\n") + c.record + "\r\n\r\n"), std::string::npos)
            << log;
        EXPECT_EQ(site.Boxes(), "");
        // Everything held was released.
        EXPECT_TRUE(Client().SavedCommandLine.empty());
        EXPECT_FALSE(Client().hasExtensionList);
        EXPECT_EQ(Shell().instanceLock, nullptr);
    }
}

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
        if (c.vav) WriteWholeFile(site.C("WINDOWS/VAV.INI"), c.vav);
        EXPECT_EQ(WinMainStd(c.args), 0);
        EXPECT_EQ(site.Boxes(),
                  c.boxText ? ShellSite::Box("Corvane 2000", c.boxIcon, "OK", c.boxText) : "");
        EXPECT_TRUE(testing::fs::is_empty(site.C("SCAN")));
    }
}

TEST(WinMainStd, SecondInstanceEndsAtOnceButStillAnswersVersion) {
    ShellSite site;
    LockDir lock(site.root());
    WriteWholeFile(site.C("WINDOWS/VAV.INI"), kStandAloneVav);
    host::InstanceLock running("cvscan32");
    ASSERT_TRUE(running.Held());
    EXPECT_EQ(WinMainStd("-n"), 0);
    EXPECT_FALSE(testing::fs::exists(site.C("SCAN/tm.log")));  // ended before reporting began
    EXPECT_EQ(site.Boxes(), "");
    EXPECT_EQ(WinMainStd("-v"), 0);
    EXPECT_EQ(site.Boxes(),
              ShellSite::Box("Corvane 2000", "Information", "OK", "Version 3.6.1.300"));
}

// The built client, run as a user would run it: a copy of the program in a directory
// of its own with VAV.INI beside it, a host profile, and the box recorder.
class ClientProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        site_ = std::make_unique<ShellSite>();
        lock_ = std::make_unique<LockDir>(site_->root());
        program_ = site_->C("PROG/cvscan32");
        testing::fs::create_directories(program_.parent_path());
        testing::fs::copy_file(path(CORVANE_BIN) / "cvscan32", program_);
        ::setenv("CORVANE_HOST", site_->profile().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANE_HOST");
        lock_.reset();
        site_.reset();
    }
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
        if (!host::WaitProcess(pid, 30000, &code)) {
            std::system(("kill -KILL " + std::to_string(pid)).c_str());
            host::WaitProcess(pid, -1, nullptr);
            return -1;
        }
        return code;
    }

    std::unique_ptr<ShellSite> site_;
    std::unique_ptr<LockDir> lock_;
    path program_;
};

TEST_F(ClientProcess, VersionBox) {
    EXPECT_EQ(Run({"-v"}), 0);
    EXPECT_EQ(site_->Boxes(),
              ShellSite::Box("Corvane 2000", "Information", "OK", "Version 3.6.1.300"));
}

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

TEST_F(ClientProcess, CommandLineErrorShowsItsBoxAndWritesNothing) {
    WriteWholeFile(site_->C("PROG/VAV.INI"), "[Tallymark]\nStandAlone=C:\\SCAN\n");
    EXPECT_EQ(Run({"-p", "101"}), 0);
    EXPECT_EQ(site_->Boxes(),
              ShellSite::Box("Corvane 2000", "Stop", "OK",
                             "The value 101 is an invalid value for command line option -P."));
    EXPECT_TRUE(testing::fs::is_empty(site_->C("SCAN")));
}

TEST_F(ClientProcess, ArgumentWithABlankIsQuoted) {
    testing::fs::create_directories(site_->root() / "srvvol" / "with blank");
    WriteWholeFile(site_->C("PROG/VAV.INI"), "[Tallymark]\nStandAlone=C:\\SCAN\n");
    EXPECT_EQ(Run({"-c", "-a", "\\\\SRV\\VOL\\with blank"}), 0);
    std::string boxes = site_->Boxes();
    EXPECT_TRUE(boxes.starts_with("Caption: Corvane 2000\nIcon: Question\nButtons: YesNo\n"))
        << boxes;
}

TEST_F(ClientProcess, SecondInstanceExitsAtOnceWhileTheFirstRuns) {
    WriteWholeFile(site_->C("PROG/VAV.INI"), kStandAloneVav);
    // A login-script start waits a minute before its first tick: it stays in its loop.
    long first = Start({"-l"});
    ASSERT_GT(first, 0);
    path log = site_->C("SCAN/tm.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadWholeFile(log).find("started on Windows 95") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The start record comes just before the loop; give it a moment to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string logWhileFirstRuns = ReadWholeFile(log);
    ASSERT_NE(logWhileFirstRuns.find("started on Windows 95"), std::string::npos);

    EXPECT_EQ(Run({"-n"}), 0);
    EXPECT_EQ(ReadWholeFile(log), logWhileFirstRuns);  // the second one wrote nothing
    EXPECT_EQ(site_->Boxes(), "");
    EXPECT_EQ(Run({"-v"}), 0);
    EXPECT_EQ(site_->Boxes(),
              ShellSite::Box("Corvane 2000", "Information", "OK", "Version 3.6.1.300"));

    int code = -1;
    EXPECT_FALSE(host::WaitProcess(first, 0, &code));  // still running
    // A close (SIGINT) ends the first one cleanly.
    std::system(("kill -INT " + std::to_string(first)).c_str());
    ASSERT_TRUE(host::WaitProcess(first, 30000, &code));
    EXPECT_EQ(code, 0);
}

TEST(ClientProgram, BadHostProfileIsRefused) {
    testing::TempDir dir;
    path profile = dir.path() / "bad.ini";
    path err = dir.path() / "err.txt";
    WriteWholeFile(profile, "[Drives]\nC=fixed," + (dir.path() / "missing").string() + "\n");
    std::string command = "CORVANE_HOST='" + profile.string() + "' '" +
                          (path(CORVANE_BIN) / "cvscan32").string() + "' -v 2>'" + err.string() +
                          "'";
    int status = std::system(command.c_str());
    EXPECT_EQ((status >> 8) & 0xFF, 1);
    std::string message = ReadWholeFile(err);
    EXPECT_NE(message.find("no such directory"), std::string::npos) << message;
}

}  // namespace
}  // namespace corvane::shell
