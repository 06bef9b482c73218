#include "host/msgloop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <map>

#include "host/env.h"

namespace corvane::host {
namespace {

using Clock = std::chrono::steady_clock;

struct Message {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
};

struct Timer {
    Clock::duration period;
    Clock::time_point due;
};

// A timer period as this host runs it: [Time] Speed times shorter, at least 1 µs.
Clock::duration ScaledPeriod(unsigned ms) {
    double speed = Env::Current().TimeSpeed();
    if (!(speed > 0)) speed = 1.0;
    auto us = static_cast<int64_t>(std::llround(double(ms) * 1000.0 / speed));
    return std::chrono::microseconds(us < 1 ? 1 : us);
}

}  // namespace

struct MessageLoop::Impl {
    WindowProc proc;
    bool windowAlive = false;
    std::deque<Message> queue;
    std::map<uintptr_t, Timer> timers;
    bool quitPending = false;
    int quitCode = 0;
    bool sessionEnded = false;
    bool ignoreSignalsAfterRun = false;
};

void HoldSessionSignals() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

MessageLoop::MessageLoop() : impl_(new Impl) {}

MessageLoop::~MessageLoop() {
    delete impl_;
}

void MessageLoop::CreateWindow(WindowProc proc) {
    impl_->proc = std::move(proc);
    impl_->windowAlive = true;
    SendMessage(WM_CREATE);
}

void MessageLoop::DestroyWindow() {
    if (!impl_->windowAlive) return;
    SendMessage(WM_DESTROY);
    impl_->windowAlive = false;
    impl_->timers.clear();
}

void MessageLoop::SetTimer(uintptr_t id, unsigned ms) {
    const auto period = ScaledPeriod(ms);
    impl_->timers[id] = Timer{period, Clock::now() + period};
}

void MessageLoop::KillTimer(uintptr_t id) {
    impl_->timers.erase(id);
}

void MessageLoop::PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    impl_->queue.push_back({msg, wParam, lParam});
}

intptr_t MessageLoop::SendMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (!impl_->windowAlive) return 0;
    if (!impl_->proc) return DefWindowProc(msg, wParam, lParam);
    // A copy: the procedure may replace itself or destroy the window while it runs.
    WindowProc proc = impl_->proc;
    return proc(*this, msg, wParam, lParam);
}

void MessageLoop::IgnoreSignalsAfterRun() {
    impl_->ignoreSignalsAfterRun = true;
}

void MessageLoop::PostQuitMessage(int exitCode) {
    impl_->quitPending = true;
    impl_->quitCode = exitCode;
}

intptr_t MessageLoop::DefWindowProc(uint32_t msg, uintptr_t, intptr_t) {
    switch (msg) {
        case WM_CLOSE:
            DestroyWindow();
            if (!impl_->quitPending) PostQuitMessage(0);
            return 0;
        case WM_QUERYENDSESSION:
            return 1;
        default:
            return 0;
    }
}

int MessageLoop::Run() {
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &mask, &old);
    const int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

    auto handleSignals = [&] {
        if (sfd < 0) return;
        struct signalfd_siginfo info;
        while (::read(sfd, &info, sizeof info) == ssize_t(sizeof info)) {
            if (impl_->sessionEnded) continue;  // the session ends once
            if (info.ssi_signo == SIGINT) {
                if (impl_->windowAlive)
                    PostMessage(WM_CLOSE);
                else if (!impl_->quitPending)
                    PostQuitMessage(0);
            } else {
                // The session ends whatever the window answers: there is no refusing it here.
                impl_->sessionEnded = true;
                SendMessage(WM_QUERYENDSESSION, 0, 0);
                SendMessage(WM_ENDSESSION, 1, 0);
                if (!impl_->quitPending) PostQuitMessage(0);
            }
        }
    };

    // Looks for signals, waiting at most `timeout` (none: until one comes).
    auto poll = [&](const struct timespec* timeout) {
        struct pollfd pfd {
            sfd, POLLIN, 0
        };
        const int n = ::ppoll(sfd >= 0 ? &pfd : nullptr, sfd >= 0 ? 1 : 0, timeout, nullptr);
        if (n > 0 && (pfd.revents & POLLIN)) handleSignals();
    };

    // Signals are looked for once before each message or timer is handled: a wait
    // that just ended has done so already, so a timer that wakes the loop costs one
    // call into the system, not three.
    int code = 0;
    bool looked = false;
    while (true) {
        // Timers come only when nothing else waits, the most overdue first; a late
        // timer fires once and starts its next period from now.
        const bool queued = !impl_->queue.empty();
        auto now = Clock::now();
        auto due = impl_->timers.end();
        for (auto it = impl_->timers.begin(); it != impl_->timers.end(); ++it)
            if (due == impl_->timers.end() || it->second.due < due->second.due) due = it;
        const bool timerDue = due != impl_->timers.end() && due->second.due <= now;
        if ((queued || timerDue) && !looked && sfd >= 0) {
            const struct timespec zero {};
            poll(&zero);
            looked = true;
            continue;
        }
        if (queued) {
            looked = false;
            Message m = impl_->queue.front();
            impl_->queue.pop_front();
            if (m.msg == WM_QUIT) {
                code = int(m.wParam);
                break;
            }
            SendMessage(m.msg, m.wParam, m.lParam);
            continue;
        }
        if (impl_->quitPending) {
            impl_->quitPending = false;
            code = impl_->quitCode;
            break;
        }
        if (timerDue) {
            looked = false;
            const uintptr_t id = due->first;
            due->second.due = now + due->second.period;
            SendMessage(WM_TIMER, id, 0);
            continue;
        }
        struct timespec ts {};
        struct timespec* timeout = nullptr;
        if (due != impl_->timers.end()) {
            auto wait =
                std::chrono::duration_cast<std::chrono::nanoseconds>(due->second.due - now).count();
            ts.tv_sec = time_t(wait / 1000000000);
            ts.tv_nsec = long(wait % 1000000000);
            timeout = &ts;
        } else if (sfd < 0 || !impl_->windowAlive) {
            // Nothing can ever arrive: end rather than hang.
            code = 0;
            break;
        }
        poll(timeout);
        looked = true;
    }
    if (sfd >= 0) ::close(sfd);
    if (impl_->ignoreSignalsAfterRun) {
        // Ignored before they are unblocked: one still pending is discarded.
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_IGN);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return code;
}

}  // namespace corvane::host
