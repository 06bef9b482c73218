// One-thread message loop with one hidden window, window timers and the system's
// session and close messages, which on Linux come from signals:
//   SIGINT           WM_CLOSE
//   SIGTERM, SIGHUP  WM_QUERYENDSESSION, then WM_ENDSESSION with wParam 1
#pragma once

#include <cstdint>
#include <functional>

namespace corvane::host {

enum : uint32_t {
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_CLOSE = 0x0010,
    WM_QUERYENDSESSION = 0x0011,
    WM_QUIT = 0x0012,
    WM_ENDSESSION = 0x0016,
    WM_TIMER = 0x0113,
    WM_USER = 0x0400,
};

// Holds SIGINT, SIGTERM and SIGHUP from now on: one that arrives before a message loop
// runs waits for it and becomes its message, instead of ending the program midway
// through its start.
void HoldSessionSignals();

class MessageLoop;
using WindowProc =
    std::function<intptr_t(MessageLoop& loop, uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

class MessageLoop {
public:
    MessageLoop();
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // Creates the (hidden) window: `proc` receives WM_CREATE at once.
    void CreateWindow(WindowProc proc);
    void DestroyWindow();  // sends WM_DESTROY; the window receives nothing after it

    // Window timers: WM_TIMER with wParam = id every `ms` milliseconds.
    void SetTimer(uintptr_t id, unsigned ms);
    void KillTimer(uintptr_t id);

    void PostMessage(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
    intptr_t SendMessage(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
    void PostQuitMessage(int exitCode);

    // What a window does with a message it leaves alone: WM_CLOSE destroys the window
    // and ends the loop (code 0), WM_QUERYENDSESSION agrees (1), the rest answer 0.
    intptr_t DefWindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam);

    // Runs until WM_QUIT; returns its exit code. While running, SIGINT, SIGTERM and
    // SIGHUP are turned into the messages above. After WM_ENDSESSION the session is
    // over: the loop ends (code 0 unless the window already quit with another one),
    // and further signals that arrive with it (a logout sends SIGHUP and SIGTERM
    // together) are dropped, so the session ends once.
    // A loop left with no window and no timer ends (code 0) instead of waiting forever.
    int Run();

    // For a program that ends after its loop: from the end of Run on, SIGINT, SIGTERM
    // and SIGHUP are ignored for the rest of the process, so a late one cannot cut
    // the clean-up short. Without it the signals are the process's own again.
    void IgnoreSignalsAfterRun();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace corvane::host
