#include "host/msgloop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/host/fixture.h"

namespace corvane::host {
namespace {

struct Seen {
    uint32_t msg;
    uintptr_t wParam;
    bool operator==(const Seen&) const = default;
};

TEST(MessageLoop, PostedAndSentMessagesInOrderThenQuit) {
    MessageLoop loop;
    std::vector<Seen> seen;
    loop.CreateWindow([&](MessageLoop& l, uint32_t msg, uintptr_t w, intptr_t lp) -> intptr_t {
        seen.push_back({msg, w});
        if (msg == WM_USER + 2) {
            l.PostQuitMessage(int(lp));
            l.PostMessage(WM_USER + 3);  // still delivered: posted messages come before the quit
        }
        return msg == WM_USER + 9 ? 77 : 0;
    });
    EXPECT_EQ(loop.SendMessage(WM_USER + 9, 5), 77);
    loop.PostMessage(WM_USER + 1, 1);
    loop.PostMessage(WM_USER + 2, 2, 42);
    EXPECT_EQ(loop.Run(), 42);
    const std::vector<Seen> expected = {
        {WM_CREATE, 0}, {WM_USER + 9, 5}, {WM_USER + 1, 1}, {WM_USER + 2, 2}, {WM_USER + 3, 0}};
    EXPECT_EQ(seen, expected);

    // An explicit WM_QUIT carries its code in wParam.
    MessageLoop other;
    other.CreateWindow([](MessageLoop&, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    other.PostMessage(WM_QUIT, 9);
    EXPECT_EQ(other.Run(), 9);
}

TEST(MessageLoop, TimersTickUntilKilled) {
    MessageLoop loop;
    int ticks1 = 0, ticks2 = 0;
    loop.CreateWindow([&](MessageLoop& l, uint32_t msg, uintptr_t id, intptr_t) -> intptr_t {
        if (msg != WM_TIMER) return 0;
        if (id == 1 && ++ticks1 == 5) l.KillTimer(1);
        if (id == 2 && ++ticks2 == 1) l.SetTimer(3, 1);  // a timer set from a tick
        if (id == 3) l.PostQuitMessage(ticks1);
        return 0;
    });
    loop.SetTimer(1, 2);
    loop.SetTimer(2, 40);
    EXPECT_EQ(loop.Run(), 5);  // timer 1 stopped after five ticks
    EXPECT_EQ(ticks2, 1);
}

TEST(MessageLoop, ALateTimerFiresOnceNotAFlood) {
    MessageLoop loop;
    std::vector<std::chrono::steady_clock::time_point> times;
    loop.CreateWindow([&](MessageLoop& l, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
        if (msg != WM_TIMER) return 0;
        times.push_back(std::chrono::steady_clock::now());
        if (times.size() == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a long tick
        if (times.size() == 4) l.PostQuitMessage(0);
        return 0;
    });
    loop.SetTimer(1, 10);
    loop.Run();
    ASSERT_EQ(times.size(), 4u);
    // After the stall the next periods start from its end: ticks stay a period apart.
    for (size_t i = 2; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(9)) << i;
}

TEST(MessageLoop, SignalsBecomeSessionAndCloseMessages) {
    struct Case {
        int signal;
        bool ownClose;  // the window handles WM_CLOSE itself
        std::vector<Seen> expected;
        int code;
    };
    const Case cases[] = {
        {SIGTERM, false, {{WM_QUERYENDSESSION, 0}, {WM_ENDSESSION, 1}}, 0},
        {SIGHUP, false, {{WM_QUERYENDSESSION, 0}, {WM_ENDSESSION, 1}}, 0},
        {SIGINT, false, {{WM_CLOSE, 0}, {WM_DESTROY, 0}}, 0},
        {SIGINT, true, {{WM_CLOSE, 0}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        MessageLoop loop;
        std::vector<Seen> seen;
        loop.CreateWindow([&](MessageLoop& l, uint32_t msg, uintptr_t w, intptr_t lp) -> intptr_t {
            if (msg == WM_TIMER) {
                l.KillTimer(1);
                ::raise(c.signal);  // blocked while the loop runs: it arrives as a message
                return 0;
            }
            if (msg == WM_CREATE) return 0;
            seen.push_back({msg, w});
            if (msg == WM_CLOSE && c.ownClose) {
                l.PostQuitMessage(3);
                return 0;
            }
            return l.DefWindowProc(msg, w, lp);
        });
        loop.SetTimer(1, 1);
        EXPECT_EQ(loop.Run(), c.code);
        EXPECT_EQ(seen, c.expected);
        // The signals are the process's own again once the loop has ended.
        sigset_t current;
        ::sigprocmask(SIG_SETMASK, nullptr, &current);
        EXPECT_FALSE(sigismember(&current, c.signal));
    }
}

// A logout sends SIGHUP and SIGTERM together, a terminal may send more: the window
// hears of the session end once. With IgnoreSignalsAfterRun a signal that comes after
// the loop has ended no longer ends the process. Each case runs in a child process,
// whose exit code says how far it got.
TEST(MessageLoop, ASessionEndsOnceAndLateSignalsDoNotKill) {
    struct Case {
        std::vector<int> during;  // raised together inside one tick
        std::vector<int> after;   // raised once Run has returned
    };
    const Case cases[] = {
        {{SIGHUP, SIGTERM}, {}},
        {{SIGTERM, SIGHUP, SIGTERM, SIGHUP, SIGINT}, {}},
        {{SIGTERM}, {SIGTERM, SIGHUP, SIGINT}},
        {{SIGHUP, SIGTERM}, {SIGTERM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.during) + " then " + ::testing::PrintToString(c.after));
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int ended = 0;
            {
                MessageLoop loop;
                loop.IgnoreSignalsAfterRun();
                loop.CreateWindow([&](MessageLoop& l, uint32_t msg, uintptr_t w, intptr_t lp) -> intptr_t {
                    if (msg == WM_TIMER) {
                        for (int sig : c.during) ::raise(sig);
                        return 0;
                    }
                    if (msg == WM_ENDSESSION && w) ++ended;
                    return l.DefWindowProc(msg, w, lp);
                });
                loop.SetTimer(1, 1);
                if (loop.Run() != 0) ::_exit(20);
            }
            for (int sig : c.after) ::raise(sig);
            ::_exit(ended == 1 ? 0 : 10 + ended);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the number of session ends seen";
    }
}

// A tick that takes longer than the period leaves the loop no time to wait; a
// signal must still be taken before the next tick.
TEST(MessageLoop, SignalsArriveWhenTimersNeverLetTheLoopWait) {
    MessageLoop loop;
    int ticks = 0, endedAt = -1;
    loop.CreateWindow([&](MessageLoop& l, uint32_t msg, uintptr_t w, intptr_t lp) -> intptr_t {
        if (msg == WM_TIMER) {
            ++ticks;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (ticks == 2) ::raise(SIGTERM);
            if (ticks == 50) l.PostQuitMessage(99);
            return 0;
        }
        if (msg == WM_ENDSESSION) endedAt = ticks;
        return l.DefWindowProc(msg, w, lp);
    });
    loop.SetTimer(1, 1);
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(endedAt, 2);
    EXPECT_EQ(ticks, 2);
}

TEST(MessageLoop, NothingReachesADestroyedWindow) {
    MessageLoop loop;
    std::vector<Seen> seen;
    loop.CreateWindow([&](MessageLoop& l, uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
        seen.push_back({msg, w});
        if (msg == WM_USER) {
            l.DestroyWindow();
            l.PostMessage(WM_USER + 1);
        }
        return 0;
    });
    loop.SetTimer(1, 1);
    loop.PostMessage(WM_USER);
    EXPECT_EQ(loop.Run(), 0);  // no window, no timer: the loop ends
    const std::vector<Seen> expected = {{WM_CREATE, 0}, {WM_USER, 0}, {WM_DESTROY, 0}};
    EXPECT_EQ(seen, expected);
}

TEST(MessageLoop, TimersFollowTheProfileSpeed) {
    testing::TempDir tmp;
    testing::LoadProfile(tmp, "[Time]\nSpeed=100\n");
    MessageLoop loop;
    int ticks = 0;
    loop.CreateWindow([&](MessageLoop& l, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
        if (msg == WM_TIMER && ++ticks == 3) l.PostQuitMessage(0);
        if (msg == WM_TIMER && ticks == 1) l.SetTimer(2, 100000);  // a 100 s timer takes 1 s here
        return 0;
    });
    loop.SetTimer(1, 1000);
    const auto start = std::chrono::steady_clock::now();
    loop.Run();
    Env::Load("", nullptr);
    EXPECT_EQ(ticks, 3);
    // Three ticks of a one-second timer took at least 3 x 10 ms of real time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

}  // namespace
}  // namespace corvane::host
