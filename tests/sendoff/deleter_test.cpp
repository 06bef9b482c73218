#include "sendoff/deleter.h"

#include <csignal>

#include "host/dosnames.h"
#include "sendoff_fixture.h"

namespace corvane::sendoff {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteAll;

class Deleter : public ::testing::Test {
protected:
    void SetUp() override {
        testing::WriteHostProfile(dir_.path(), 0, 0);
        std::string error;
        ASSERT_TRUE(host::Env::Load((dir_.path() / "host.ini").string(), &error)) << error;
        // The old TMPDIR is saved before it is overwritten, so that TearDown can put back exactly
        // what was there, including its absence.
        const char* old = std::getenv("TMPDIR");
        if (old) oldTmp_ = old;
        // The directory is created before TMPDIR names it, so every test finds an existing
        // temporary directory.
        fs::create_directories(tmp());
        setenv("TMPDIR", tmp().c_str(), 1);
    }
    void TearDown() override {
        if (oldTmp_) setenv("TMPDIR", oldTmp_->c_str(), 1);
        else unsetenv("TMPDIR");
        // Undoes the SetUp load with an empty name and no error output.
        host::Env::Load("", nullptr);
    }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    TempDir dir_;
    std::optional<std::string> oldTmp_;
};

// A copy must lie in tmp() and read Del, then hex digits, then .tmp, in either case. "DEL00ff.TMP"
// passes, but "DelXYZ.tmp" (not hex), "Del.tmp" (no digits), "Del12.exe" and the same name outside
// tmp() do not.
TEST_F(Deleter, OnlyItsOwnCopiesInTheTemporaryDirectoryCount) {
    struct Case {
        fs::path path;
        bool copy;
    } cases[] = {
        {tmp() / "Del1A2B.tmp", true},
        {tmp() / "DEL00ff.TMP", true},
        {dir_.path() / "Del1A2B.tmp", false},  // elsewhere
        {tmp() / "Del.tmp", false},
        {tmp() / "DelXYZ.tmp", false},
        {tmp() / "sendoff", false},
        {tmp() / "Del12.exe", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDeleterCopy(c.path.string()), c.copy) << c.path;
}

// Each call must give a path not given before, naming an existing empty file the deleter check
// accepts. A directory that does not exist gives "".
TEST_F(Deleter, TemporaryFilesAreNewAndDistinct) {
    std::string a = CreateTempFile(tmp().string(), kDeleterPrefix);
    std::string b = CreateTempFile(tmp().string(), kDeleterPrefix);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    for (const std::string& p : {a, b}) {
        EXPECT_TRUE(IsDeleterCopy(p)) << p;
        EXPECT_TRUE(fs::is_regular_file(p));
        EXPECT_EQ(fs::file_size(p), 0u);
    }
    EXPECT_EQ(CreateTempFile((dir_.path() / "absent").string(), kDeleterPrefix), "");
}

// The deleter goes on when the process it waits for ends, and not before: the test
// ends that process itself and waits on the deleter, never on a time.
TEST_F(Deleter, WaitsForTheProcessThenDeletesTheProgramAndItsEmptyDirectory) {
    const fs::path programDir = dir_.path() / "c" / "my downloads";
    WriteAll(programDir / "sendoff", "program");
    // A long sleep stands in for the transmitter, so the deleter is certain to be blocked when the
    // first check runs.
    long pid = host::Spawn("/bin/sleep", {"600"});
    ASSERT_GT(pid, 0);
    std::thread deleter([&] { RunDeleter({std::to_string(pid), "C:\\my downloads\\sendoff"}); });
    EXPECT_TRUE(fs::exists(programDir / "sendoff"));  // not while the process lives
    ::kill(pid_t(pid), SIGTERM);
    int code = 0;
    // The test reaps the process itself before joining. join returns only once the deleter has
    // seen the end and done its deleting.
    ASSERT_TRUE(host::WaitProcess(pid, -1, &code));
    deleter.join();
    // The whole directory goes, because the program was the only file in it.
    EXPECT_FALSE(fs::exists(programDir));
}

// A process that ended but that its parent has not reaped yet (the transmitter under
// a caller still reading its output) has ended all the same.
TEST_F(Deleter, AnEndedProcessNotYetReapedCountsAsEnded) {
    const fs::path work = dir_.path() / "c" / "crv2000r";
    WriteAll(work / "sendoff", "program");
    const fs::path pidFile = dir_.path() / "zombie.pid";
    // A parent that starts a child which ends at once, and never reaps it.
    long parent = host::Spawn("/usr/bin/python3",
                              {"-c",
                               "import os, sys, time\n"
                               "child = os.fork()\n"
                               "if child == 0: os._exit(0)\n"
                               "open(sys.argv[1], 'w').write('%d\\n' % child)\n"
                               "time.sleep(600)\n",
                               pidFile.string()});
    ASSERT_GT(parent, 0);
    long zombie = 0;
    // Polls until the pid file ends in a newline, so the number was written whole. Then it polls
    // until /proc reports state 'Z'. The state is read two characters after the last ')', because
    // the command name in parentheses may itself hold ')'. In "41 (python3) Z 40 ...", ')' is at
    // index 11 and 'Z' at 13.
    for (;;) {
        std::string pidText = testing::ReadAll(pidFile);
        if (!pidText.empty() && pidText.back() == '\n') {
            zombie = std::stol(pidText);
            std::string stat = testing::ReadAll("/proc/" + std::to_string(zombie) + "/stat");
            size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The deleter returns and deletes while the zombie still exists, which shows it treats an
    // unreaped child as ended.
    EXPECT_EQ(RunDeleter({std::to_string(zombie), "C:\\crv2000r\\sendoff"}), 0);
    EXPECT_FALSE(fs::exists(work));
    ::kill(pid_t(parent), SIGTERM);
    int code = 0;
    EXPECT_TRUE(host::WaitProcess(parent, -1, &code));
}

TEST_F(Deleter, ADirectoryThatStillHoldsFilesStays) {
    const fs::path work = dir_.path() / "c" / "crv2000r";
    WriteAll(work / "sendoff", "program");
    WriteAll(work / "Sendoff.ZIP", "kept");
    // The process is reaped before RunDeleter starts, so the pid is already gone and the deleter
    // goes straight to its file work.
    long pid = host::Spawn("/bin/true", {});
    ASSERT_GT(pid, 0);
    int code = 0;
    ASSERT_TRUE(host::WaitProcess(pid, -1, &code));
    EXPECT_EQ(RunDeleter({std::to_string(pid), "C:\\crv2000r\\sendoff"}), 0);
    EXPECT_FALSE(fs::exists(work / "sendoff"));
    // Only the named program is removed. The directory stays because Sendoff.ZIP keeps it
    // non-empty.
    EXPECT_EQ(testing::ReadAll(work / "Sendoff.ZIP"), "kept");
}

TEST_F(Deleter, WithoutAProcessIdAndAPathNothingIsDeleted) {
    const fs::path work = dir_.path() / "c" / "crv2000r";
    WriteAll(work / "sendoff", "program");
    const std::string path = "C:\\crv2000r\\sendoff";
    // The cases cover no arguments, a pid alone, and a non-numeric, negative, zero,
    // trailing-garbage or empty pid. Every one still returns 0, but leaves the file in place.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"123"}, {"abc", path}, {"-5", path}, {"0", path}, {"12x", path}, {"", path},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(RunDeleter(args), 0);
        EXPECT_TRUE(fs::exists(work / "sendoff"));
    }
}

}  // namespace
}  // namespace corvane::sendoff
