// The main window's procedure (source module Winmain): every piece of the run after
// start-up happens here, one bounded piece per timer tick.
#pragma once

#include <cstdint>
#include <vector>

#include "host/msgloop.h"

namespace corvane::shell {

// The client's private quit message: wParam 0, lParam the exit code.
constexpr uint32_t WM_CLIENT_QUIT = 0x2001;
constexpr uintptr_t kScanTimer = 1;
constexpr unsigned kTickMs = 10;
// Room for one batch of directory and file records handed to the result file.
constexpr size_t kPendingRecords = 100;
constexpr size_t kFileRecordSize = 37;

// State of the window procedure, owned by start-up for the whole run.
struct WindowState {
    bool exists = false;                     // the main window has been created
    bool firstTick = false;                  // set at creation, cleared by the first tick
    bool busy = false;                       // a later tick is working
    std::vector<uint8_t> pendingFileBuffer;  // kPendingRecords records, or empty
};

// Receives every message of the main window.
intptr_t ClientWindowProc(WindowState& state, host::MessageLoop& loop, uint32_t msg,
                          uintptr_t wParam, intptr_t lParam);

// Ends the run: the client's quit message, which frees the record buffer and quits.
void PostClientQuit(host::MessageLoop& loop, int exitCode);

}  // namespace corvane::shell
