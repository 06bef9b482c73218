/*
 * Checks the host's process layer: Spawn with a working directory, its own process group and null
 * standard streams, WaitProcess and WaitForExit with and without a timeout, named instance locks,
 * and clocks scaled by the profile's [Time] Speed. A child ended by a signal reports 128 plus the
 * signal number. The HostEnvironment fixture gives each test a temporary directory and puts back
 * the working directory and a detected environment afterwards, so a profile loaded here does not
 * reach later tests.
 */
#include "host/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "host/file.h"
#include "tests/host/fixture.h"

namespace corvane::host {
namespace {

using testing::ReadText;

class ProcessTest : public testing::HostEnvironment {};

TEST_F(ProcessTest, SpawnAndWait) {
    const std::string out = tmp_ / "out.txt";
    struct Case {
        const char* script;
        SpawnOptions options;
        int exitCode;
        std::string written;
    };
    // SpawnOptions is given as working directory, own process group, null streams. Field 5 of
    // /proc/PID/stat is the process group, so the two group cases check whether the shell leads
    // its own.
    const Case cases[] = {
        {"exit 3", {}, 3, ""},
        {"pwd > \"$0\"", {tmp_.path(), false, false}, 0, tmp_.path() + "\n"},
        {"echo $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) > "
         "\"$0\"",
         {"", false, true},
         0,
         "/dev/null /dev/null /dev/null\n"},
        {"[ $(cut -d' ' -f5 /proc/$$/stat) = $$ ] && echo own > \"$0\"",
         {"", true, false},
         0,
         "own\n"},
        {"[ $(cut -d' ' -f5 /proc/$$/stat) = $$ ] || echo inherited > \"$0\"",
         {"", false, false},
         0,
         "inherited\n"},
        {"kill -9 $$", {}, 128 + 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::filesystem::remove(out);
        // /bin/sh -c takes the argument after the script as $0, which is how each script gets the
        // path of out.txt.
        long pid = Spawn("/bin/sh", {"-c", c.script, out}, c.options);
        ASSERT_GT(pid, 0);
        int code = -5;
        // -1 waits without a time limit; code starts at -5 so an untouched value shows.
        ASSERT_TRUE(WaitProcess(pid, -1, &code));
        EXPECT_EQ(code, c.exitCode);
        if (!c.written.empty()) {
            EXPECT_EQ(ReadText(out), c.written);
        }
    }
    // A missing program and a missing working directory both fail in Spawn itself with -1, not as
    // a child's exit code.
    EXPECT_EQ(Spawn(tmp_ / "no-such-program", {}), -1);
    EXPECT_EQ(Spawn("/bin/sh", {"-c", "exit 0"}, {tmp_ / "no-such-dir", false, false}), -1);
}

TEST_F(ProcessTest, AFileSizeLimitFailsThisProgramsWriteAndStillEndsAChildsAsBefore) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 4096;
    // Called before the limit is lowered, so this process's own oversized write fails instead of
    // SIGXFSZ ending the test. The spawned shell is still ended by that signal and reports 128 +
    // SIGXFSZ.
    FailWritesPastFileSizeLimit();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    File f;
    const bool opened = f.OpenHost(tmp_ / "big", Access::ReadWrite, Share::None, Disposition::CreateAlways);
    // 8192 bytes is twice the 4096-byte limit.
    const bool wrote = opened && f.WriteAt(0, std::vector<uint8_t>(8192, 1));
    f.Close();
    int code = -5;
    long pid = Spawn("/bin/sh", {"-c", "head -c 8192 /dev/zero > \"$0\"", tmp_ / "child"});
    const bool waited = pid > 0 && WaitProcess(pid, -1, &code);
    // Restored before any EXPECT, so later writes of this process, the test's own output among
    // them, are no longer capped at 4096 bytes.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(wrote);  // and this process is still here to say so
    EXPECT_TRUE(waited);
    EXPECT_EQ(code, 128 + SIGXFSZ);
}

TEST_F(ProcessTest, WaitTimesOutAndTheProcessKeepsRunning) {
    long pid = Spawn("/bin/sleep", {"30"});
    ASSERT_GT(pid, 0);
    int code = 0;
    // Both waits give up after 20 ms. kill with signal 0 then checks that the sleeper still
    // exists.
    EXPECT_FALSE(WaitProcess(pid, 20, &code));
    EXPECT_FALSE(WaitForExit(pid, 20));
    EXPECT_EQ(::kill(pid_t(pid), 0), 0);
    ::kill(pid_t(pid), SIGTERM);
    EXPECT_TRUE(WaitProcess(pid, -1, &code));
    EXPECT_EQ(code, 128 + SIGTERM);

    long other = Spawn("/bin/sh", {"-c", "exit 0"});
    ASSERT_GT(other, 0);
    EXPECT_TRUE(WaitForExit(other, -1));
    EXPECT_EQ(CurrentProcessId(), long(::getpid()));
}

// XDG_RUNTIME_DIR points at the temporary directory so the locks are made there. A second lock of
// a held name fails even within one process, other names are independent, and Release frees the
// name for the next holder.
TEST_F(ProcessTest, InstanceLockPerNameAndReleasedWithTheProcess) {
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
    {
        InstanceLock first("cvscan32");
        ASSERT_TRUE(first.Held());
        InstanceLock second("cvscan32");
        EXPECT_FALSE(second.Held());
        InstanceLock other("sendoff");
        EXPECT_TRUE(other.Held());
        first.Release();
        InstanceLock third("cvscan32");
        EXPECT_TRUE(third.Held());
    }
    // A process that held the lock and was killed leaves nothing that blocks.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The pipe keeps the parent waiting until the child reports its lock, so the blocked check
    // runs while the child holds it.
    pid_t child = ::fork();
    if (child == 0) {
        InstanceLock lock("cvscan32");
        char c = lock.Held() ? '1' : '0';
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    {
        InstanceLock blocked("cvscan32");
        EXPECT_FALSE(blocked.Held());
    }
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    InstanceLock after("cvscan32");
    EXPECT_TRUE(after.Held());
    ::close(ready[0]);
    ::close(ready[1]);
    ::unsetenv("XDG_RUNTIME_DIR");
}

// With Speed=50 client time runs fifty times faster, so Sleep(10000) takes about 200 ms of real
// time. TickCount must advance by at least the 10,000 ms asked and by no more than fifty times the
// real time plus 2 ms of slack. The unsigned subtraction stays right across a wrap of the tick
// count.
TEST_F(ProcessTest, TimeRunsFasterWithTheProfileSpeed) {
    testing::LoadProfile(tmp_, "[Time]\nSpeed=50\n");
    const auto real0 = std::chrono::steady_clock::now();
    const uint32_t tick0 = TickCount();
    Sleep(10000);  // a ten-second wait of the client
    const uint32_t tick1 = TickCount();
    const double realMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - real0).count();
    EXPECT_GE(tick1 - tick0, 10000u);
    EXPECT_LE(double(tick1 - tick0), realMs * 50 + 2);
    EXPECT_GT(UnixTimeNow(), int64_t(946684800));  // after 1 January 2000
}

}  // namespace
}  // namespace corvane::host
