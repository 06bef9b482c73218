// Error reporting and the log (source module INITTERM).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Process-wide diagnostics state. Tests reset it with `Diag() = DiagState{}`.
struct DiagState {
    int errorReporting = 0;    // 0 off, 1 log file, 2 message box, 3 debugger output
    int assertLevel = 1;
    int errorLockLibrary = 0;  // lock-check level of the pool layer
    int errorDumpBuffer = 1;
    std::string logPath;       // DOS path of the log (mode 1), at most 255 bytes
    uint32_t reportCount = 0;
    uint32_t reentry = 0;
    // Machine name used in records: the computerName field of the machine record
    // when one has been filled, else this, filled on first use.
    std::string machineName;
    // Fixed time for records, Unix seconds; 0 = the clock. Tests pin the time with it.
    int64_t fixedTime = 0;
};

DiagState& Diag();

// The calling convention of every reporter: only when reporting is on, advance the
// count and report. `source` is the module's own name ("..\\Winmain").
#define CV_REPORT(source, message, level)                                   \
    do {                                                                    \
        if (::corvane::Diag().errorReporting) {                             \
            ++::corvane::Diag().reportCount;                                \
            ::corvane::ReportError((source), __LINE__, (message), (level), 1, 0); \
        }                                                                   \
    } while (0)

// -1 (or an empty log path) takes the value from the settings files.
int InitErrorReporting(int errorReporting, const char* logPath, int errorLockLibrary,
                       int assertLevel, int errorDumpBuffer);
int ReportError(std::string_view source, int line, const char* message, int level,
                uint32_t device, int unused);
int WriteErrorText(std::string_view text);

// Finds VAV.INI beside the program or on the search path (128-byte buffer rule).
int FindHdcIni(std::string* fullPath);

}  // namespace corvane
