// Error reporting and the log (source module INITTERM).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// Process-wide diagnostics state. Tests reset it with `Diag() = DiagState{}`.
struct DiagState {
    int errorReporting = 0;  // 0 off, 1 log file, 2 message box, 3 debugger output
    int assertLevel = 1;
    int errorLockLibrary = 0;  // lock-check level of the pool layer
    int errorDumpBuffer = 1;
    std::string logPath;  // DOS path of the log (mode 1), at most 255 bytes
    uint32_t reportCount = 0;
    uint32_t reentry = 0;
    // The computerName field of the machine record (68 bytes), bound by start-up.
    // Records carry its text; when it is empty at the moment a record is formed the
    // reporter fills it with the system's computer name, or "_Unknown".
    std::span<uint8_t> computerName;
    // Machine name used while no machine record is bound (tools, tests); filled the
    // same way on first use.
    std::string machineName;
    // Fixed time for records, Unix seconds; 0 = the clock. Tests pin the time with it.
    int64_t fixedTime = 0;
};

DiagState& Diag();

// The calling convention of every reporter: only when reporting is on, advance the
// count and report. `source` is the module's own name ("..\\Winmain").
#define CV_REPORT(source, message, level)                                         \
    do {                                                                          \
        if (::corvane::Diag().errorReporting) {                                   \
            ++::corvane::Diag().reportCount;                                      \
            ::corvane::ReportError((source), __LINE__, (message), (level), 1, 0); \
        }                                                                         \
    } while (0)

// Size of the buffer a record is formed in; a record never exceeds it minus the
// terminator.
constexpr size_t kRecordBufferSize = 512;

// -1 (or a null / empty log path) takes the value from the settings files.
int InitErrorReporting(int errorReporting, const char* logPath, int errorLockLibrary,
                       int assertLevel, int errorDumpBuffer);
int ReportError(std::string_view source, int line, const char* message, int level, uint32_t device,
                int unused);
int WriteErrorText(std::string_view text);

// The record texts, exposed for the reporter and its tests. `when` is Unix seconds.
std::string FormatReportRecord(std::string_view machine, int64_t when, uint32_t device, int level,
                               std::string_view source, int line, const char* message,
                               uint32_t count);
std::string FormatHeaderRecord(std::string_view machine, int64_t when, uint32_t count);

// Finds VAV.INI beside the program or on the search path. The full path has to fit
// the 128-byte buffer the settings readers use; a longer one counts as not found.
int FindHdcIni(std::string* fullPath);

// The VIDUDU.INI named by VAV.INI's "VIDUDU.INI" key may be given as the file or as
// the directory that holds it. Returns the file's path: a value ending in
// "VIDUDU.INI" unchanged; otherwise a final ';' becomes a backslash (or one is
// added) and "VIDUDU.INI" is appended while the result stays below `limit` bytes.
std::string CompleteViduduIniPath(std::string_view value, size_t limit = 256);

// Ends a directory value the way the settings files write them: a final ';' becomes
// a backslash, else a backslash is appended when missing.
std::string TerminateDirectory(std::string_view value);

}  // namespace corvane
