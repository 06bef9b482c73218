// Starting the scanner "RSCAN16.EXE" that comes with the transmitter and waiting
// for it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::sendoff {

inline constexpr std::string_view kScannerName = "RSCAN16.EXE";
inline constexpr long kScannerWaitMs = 1200000;  // 20 minutes

// "c:\crv2000r\RSCAN16.EXE"
std::string ScannerProgramPath();
// "c:\crv2000r\RSCAN16.EXE -n:<machineId> -b -q"
std::string ScannerCommandLine(std::string_view machineId);

// Starts the scanner with its command line, hidden (no terminal: its standard
// streams go to the null device) and in its own process group (the new console
// it would have had), with `ownDir` as its current directory, and waits for it up
// to 20 minutes; its exit code is not examined. Returns 0 when it ended in time,
// else 1 after the step error ("CreateProcess" when it could not be started, or
// when the machine ID is not fit for a command line; "WaitForSingleObject" when
// the wait ran out, the scanner then left running).
int RunRemoteScanner(std::string_view ownDir, std::string_view machineId, std::string_view email,
                     std::string_view phone);

}  // namespace corvane::sendoff
