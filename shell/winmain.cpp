// The main window's procedure.
#include "shell/winmain.h"

#include <random>

#include "host/process.h"
#include "tmshare/clientstate.h"

namespace corvane::shell {

namespace {

constexpr unsigned kLoginDelayMs = 60000;
constexpr unsigned kLoginSpreadMs = 5000;

void FreePendingBuffer(WindowState& state) {
    state.pendingFileBuffer.clear();
    state.pendingFileBuffer.shrink_to_fit();
}

void OnCreate(WindowState& state, host::MessageLoop& loop) {
    state.exists = true;
    state.pendingFileBuffer.assign(kPendingRecords * kFileRecordSize, 0);
    unsigned first = kTickMs;
    if (Client().RunFlags & LoginScript) {
        // Machines started by the same login script spread their first tick.
        std::minstd_rand random(uint32_t(host::UnixTimeNow()));
        first = kLoginDelayMs + unsigned(random() % kLoginSpreadMs);
    }
    loop.SetTimer(kScanTimer, first);
    state.firstTick = true;
}

// The first tick. Until the inventory steps run here, the run ends at once.
void OnFirstTick(WindowState& state, host::MessageLoop& loop) {
    state.firstTick = false;
    loop.KillTimer(kScanTimer);
    PostClientQuit(loop, 0);
}

// Later ticks: the walk's slices and steps run here once the walk exists.
void OnLaterTick(WindowState& state) {
    if (state.busy) return;
}

void CloseResults(uint16_t compactPercent) {
    ClientState& c = Client();
    if (c.ResultsPool) {
        hDCCloseObjectPool(c.ResultsPool, compactPercent);
        c.ResultsPool = nullptr;
    }
}

}  // namespace

void PostClientQuit(host::MessageLoop& loop, int exitCode) {
    loop.PostMessage(WM_CLIENT_QUIT, 0, exitCode);
}

intptr_t ClientWindowProc(WindowState& state, host::MessageLoop& loop, uint32_t msg,
                          uintptr_t wParam, intptr_t lParam) {
    switch (msg) {
        case host::WM_CREATE:
            OnCreate(state, loop);
            return 0;
        case host::WM_TIMER:
            if (wParam != kScanTimer) return 0;
            if (state.firstTick)
                OnFirstTick(state, loop);
            else
                OnLaterTick(state);
            return 0;
        case host::WM_CLOSE:
            // The window is never shown, so a close ends the run without saving.
            loop.KillTimer(kScanTimer);
            PostClientQuit(loop, 0);
            return 0;
        case host::WM_QUERYENDSESSION:
            loop.KillTimer(kScanTimer);
            return 1;
        case host::WM_ENDSESSION:
            if (wParam == 0) {
                loop.SetTimer(kScanTimer, kTickMs);  // the session goes on
            } else {
                CloseResults(10);
                FreePendingBuffer(state);
                // Here no system ends the process after the session: end the loop.
                loop.PostQuitMessage(0);
            }
            return 0;
        case WM_CLIENT_QUIT:
            FreePendingBuffer(state);
            loop.PostQuitMessage(int(lParam));
            return 0;
        default:
            return 0;
    }
}

}  // namespace corvane::shell
