// Start-up of the client (source module Wmainstd): the Windows family, the
// informational requests, the single instance, error reporting, settings, the
// command line, the hidden window and its message loop, and the clean-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/process.h"
#include "shell/winmain.h"

namespace corvane::shell {

// Start-up's own process-wide state. Tests reset it with `Shell() = ShellState{}`.
struct ShellState {
    std::unique_ptr<host::InstanceLock> instanceLock;  // "cvscan32", held until the loop ends
    std::string commandLine;                           // blank + argument text, while parsing
    bool hasCommandLine = false;
    WindowState window;
};

ShellState& Shell();

// The RunFlags system bits of a packed Windows version word.
uint32_t SystemFlagsFromVersion(uint32_t versionWord);

// The client's entry: `argumentText` is the text behind the program name. Returns
// the exit code (0 on every path).
int WinMainStd(std::string_view argumentText);

// Releases everything start-up and the run still hold.
void CleanUpClient();

}  // namespace corvane::shell
