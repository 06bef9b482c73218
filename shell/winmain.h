// The main window's procedure (source module Winmain): every piece of the run after
// start-up happens here, one bounded piece per timer tick.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/msgloop.h"
#include "scan/drives.h"

namespace corvane::shell {

// The client's private quit message: wParam 0, lParam the exit code.
constexpr uint32_t WM_CLIENT_QUIT = 0x2001;
constexpr uintptr_t kScanTimer = 1;
constexpr unsigned kTickMs = 10;

// What the ticks of one run count against the scan limits.
struct RunState {
    int64_t scanStart = 0;             // seconds; MaxSeconds counts from here
    bool firstHighImpactTick = true;
    ScannedSize scanned;               // bytes of the entries examined at high impact
    uint16_t filesCounter = 0;
    uint32_t percentBudget = 0;        // kilobytes, computed once at the first tick
};

// State of the window procedure, owned by start-up for the whole run. The batch of
// records on its way to the result file is the walk's own (scan/filesrch.h).
struct WindowState {
    bool exists = false;     // the main window has been created
    bool visible = false;    // the client never shows it
    bool firstTick = false;  // set at creation, cleared by the first tick
    bool busy = false;       // a later tick is working
    bool sessionEnded = false;  // the end of the session has been handled
    RunState run;
};

// The words of a command line, split at blanks outside double quotes.
std::vector<std::string> SplitArguments(std::string_view text);

// Receives every message of the main window.
intptr_t ClientWindowProc(WindowState& state, host::MessageLoop& loop, uint32_t msg,
                          uintptr_t wParam, intptr_t lParam);

// Ends the run: the client's quit message, which frees the record buffer and quits.
void PostClientQuit(host::MessageLoop& loop, int exitCode);

}  // namespace corvane::shell
