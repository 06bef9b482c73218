// Error reporting and the log (source module INITTERM).
#include "diag/initterm.h"

#include <cstdio>
#include <string>

#include "common/dosdate.h"
#include "common/text.h"
#include "host/env.h"
#include "host/file.h"
#include "host/msgbox.h"
#include "host/process.h"
#include "host/profile.h"

namespace corvane {

namespace {

constexpr std::string_view kVersionText = "3.6.1.300";
constexpr std::string_view kSection = "Tallymark";
constexpr std::string_view kAdvancedSection = "Tallymark Advanced Options";
constexpr std::string_view kUnknownName = "_Unknown";
constexpr std::string_view kInternalError = "Internal Error";
constexpr std::string_view kDefaultLogName = "tm.log";
// Log paths are held to this buffer: one longer than 255 bytes is cut, or dropped when built.
constexpr size_t kPathBuffer = 256;
constexpr size_t kComputerNameSize = 68;

struct Stamp {
    int month, day, year2, hour12, minute;
    const char* half;
};

Stamp StampOf(int64_t when) {
    CivilTime t = LocalCivilTime(when);
    // Midnight and noon give h = 0 and show as 12: 00:30 is 12:30AM, and 12:30 is 12:30PM.
    int h = t.hour % 12;
    return Stamp{t.month,         t.day,    t.year % 100,
                 h == 0 ? 12 : h, t.minute, t.hour < 12 ? "AM" : "PM"};
}

// The date and time part shared by both record kinds: ",1/02/00,1:05PM".
std::string StampText(int64_t when) {
    Stamp s = StampOf(when);
    char buf[64];
    std::snprintf(buf, sizeof buf, ",%d/%02d/%02d,%d:%02d%s", s.month, s.day, s.year2, s.hour12,
                  s.minute, s.half);
    return buf;
}

int64_t Now() {
    // A nonzero fixedTime replaces the clock for every record.
    int64_t fixed = Diag().fixedTime;
    return fixed ? fixed : host::UnixTimeNow();
}

std::string SystemComputerName() {
    std::string name = host::Env::Current().ComputerName();
    if (name.empty()) return std::string(kUnknownName);
    // Cut to 67 bytes so the name fits the 68-byte field with its NUL.
    if (name.size() > kComputerNameSize - 1) name.resize(kComputerNameSize - 1);
    return name;
}

// The machine name of a record; fills an empty name first.
std::string MachineName() {
    DiagState& d = Diag();
    // A bound field of at least two bytes is the source. The looked-up name is stored into it, so
    // later records reuse that text.
    if (d.computerName.size() >= 2) {
        if (d.computerName[0] == 0) CopyText(d.computerName, SystemComputerName());
        return std::string(FieldText(std::span<const uint8_t>(d.computerName)));
    }
    if (d.machineName.empty()) d.machineName = SystemComputerName();
    return d.machineName;
}

// An integer setting: VIDUDU.INI first (when known), then VAV.INI with the default.
int ReadSetting(std::string_view key, int fallback, const std::string& vidudu,
                const std::string& vav) {
    // -1 stands for "not set" in VIDUDU.INI, so a key whose stored value is -1 also falls through
    // to VAV.INI.
    long value = -1;
    if (!vidudu.empty()) value = host::GetProfileInt(kAdvancedSection, key, -1, vidudu);
    if (value == -1) value = host::GetProfileInt(kAdvancedSection, key, fallback, vav);
    return int(value);
}

}  // namespace

DiagState& Diag() {
    static DiagState state;
    return state;
}

std::string FormatReportRecord(std::string_view machine, int64_t when, uint32_t device, int level,
                               std::string_view source, int line, const char* message,
                               uint32_t count) {
    std::string head(machine);
    head += StampText(when);
    char tail[64];
    std::snprintf(tail, sizeof tail, ",Dev=%lu,Level=%d,", static_cast<unsigned long>(device),
                  level);
    head += tail;
    head += source;
    std::snprintf(tail, sizeof tail, ",line %d,count %lu", line, static_cast<unsigned long>(count));
    head += tail;

    std::string_view text = message ? std::string_view(message) : std::string_view();
    // A record has to fit its buffer with its terminator: the message is cut first,
    // then the first line, so the line ends always stay in place.
    constexpr size_t kRoom = kRecordBufferSize - 1;
    // fixed is the head plus its CR LF and the closing empty line. The message needs 2 more bytes
    // for its own CR LF.
    size_t fixed = head.size() + 2 /*CR LF*/ + 2 /*empty line*/;
    if (!text.empty()) {
        // When no message byte would fit beside its CR LF, the message is dropped.
        if (fixed + 2 >= kRoom) {
            text = {};
        } else if (fixed + text.size() + 2 > kRoom) {
            text = text.substr(0, kRoom - fixed - 2);
        }
    }
    // Without a message the record is the head plus 4 bytes, so a head past 507 bytes is cut to
    // keep the total at 511.
    if (head.size() + 4 > kRoom) head.resize(kRoom - 4);

    std::string record = head + "\r\n";
    if (!text.empty()) {
        record += text;
        record += "\r\n";
    }
    record += "\r\n";
    return record;
}

std::string FormatHeaderRecord(std::string_view machine, int64_t when, uint32_t count) {
    std::string record(machine);
    record += StampText(when);
    record += ",version ";
    record += kVersionText;
    char tail[96];
    std::snprintf(tail, sizeof tail, ",INITTERM,line 0,count %lu\r\nSTART LOGGING\r\n\r\n",
                  static_cast<unsigned long>(count));
    constexpr size_t kRoom = kRecordBufferSize - 1;
    std::string_view t(tail);
    // The tail is kept whole; the machine, stamp and version part is cut from its end instead.
    if (record.size() + t.size() > kRoom) record.resize(kRoom - t.size());
    record += t;
    return record;
}

int InitErrorReporting(int errorReporting, const char* logPath, int errorLockLibrary,
                       int assertLevel, int errorDumpBuffer) {
    DiagState& d = Diag();
    std::string givenLog = logPath ? std::string(logPath) : std::string();
    if (givenLog.size() > kPathBuffer - 1) givenLog.resize(kPathBuffer - 1);

    std::string vav, vidudu;
    bool needSettings = errorReporting == -1 || (errorReporting == 1 && givenLog.empty()) ||
                        errorLockLibrary == -1 || assertLevel == -1 || errorDumpBuffer == -1;
    // Here the mode itself, or the log of mode 1, depends on VAV.INI. Without the file, reporting
    // is switched off and the other DiagState fields are left as they were.
    if (errorReporting == -1 || (errorReporting == 1 && givenLog.empty())) {
        if (!FindHdcIni(&vav)) {
            d.errorReporting = 0;
            return 0;
        }
        // Written as a file or as the directory holding it, like the library
        // settings take it, so both forms find the same VIDUDU.INI.
        vidudu = CompleteViduduIniPath(
            host::GetProfileString(kSection, "vidudu.ini", "", vav, kPathBuffer), kPathBuffer);
    } else if (needSettings) {
        // A failed search here does not turn reporting off, unlike the branch above.
        if (FindHdcIni(&vav))
            vidudu = CompleteViduduIniPath(
                host::GetProfileString(kSection, "vidudu.ini", "", vav, kPathBuffer), kPathBuffer);
    }

    auto setting = [&](int given, std::string_view key, int fallback) {
        // An explicit argument wins; -1 asks for the setting, which is read only when a VAV.INI
        // path is held.
        if (given != -1) return given;
        if (vav.empty()) return fallback;
        return ReadSetting(key, fallback, vidudu, vav);
    };
    int mode = setting(errorReporting, "ErrorReporting", 0);
    int lockLevel = setting(errorLockLibrary, "ErrorLockLibrary", 0);
    int level = setting(assertLevel, "AssertLevel", 1);
    int dump = setting(errorDumpBuffer, "ErrorDumpBuffer", 1);

    // The log path is taken in this order: the argument, ErrorLog in VIDUDU.INI, ErrorLog in
    // VAV.INI, then tm.log in a default directory.
    std::string log = givenLog;
    if (log.empty() && !vav.empty()) {
        if (!vidudu.empty())
            log = host::GetProfileString(kAdvancedSection, "ErrorLog", "", vidudu, kPathBuffer);
        if (log.empty())
            log = host::GetProfileString(kAdvancedSection, "ErrorLog", "", vav, kPathBuffer);
    }
    if (log.empty()) {
        std::string dir;
        if (!vidudu.empty()) {
            size_t slash = vidudu.rfind('\\');
            // For "C:\APP\VIDUDU.INI" the directory is "C:\APP\", which gives "C:\APP\tm.log". A
            // Windows directory such as "C:\WINDOWS" gets its backslash at the next step.
            dir = slash == std::string::npos ? std::string() : vidudu.substr(0, slash + 1);
        } else {
            dir = host::Env::Current().WindowsDir();
        }
        if (!dir.empty() && dir.back() != '\\') dir.push_back('\\');
        log = dir + std::string(kDefaultLogName);
        if (log.size() > kPathBuffer - 1) log.clear();  // a cut path would name another file
    }

    // These values are stored before the mode is checked, so they stay set even when reporting
    // ends up off.
    d.assertLevel = level;
    // The lock and dump levels are capped at the assert level: with AssertLevel 1 and
    // ErrorDumpBuffer 3, the stored dump level is 1.
    d.errorLockLibrary = lockLevel < level ? lockLevel : level;
    d.errorDumpBuffer = dump < level ? dump : level;
    d.logPath = log;

    switch (mode) {
        case 1:
            // Mode 1 creates the log up front only when it does not exist yet; a failed create is
            // not reported.
            if (!d.logPath.empty() && !host::Exists(d.logPath)) {
                host::File f;
                f.Open(d.logPath, host::Access::ReadWrite, host::Share::None,
                       host::Disposition::CreateNew);
            }
            break;
        case 2:
        case 3:
            break;
        // Mode 0 and any unknown mode turn reporting off and return 0.
        default:
            d.errorReporting = 0;
            return 0;
    }
    d.errorReporting = mode;

    // The header carries the current count without advancing it, and it is written only at assert
    // level 3 or higher.
    std::string header = FormatHeaderRecord(MachineName(), Now(), d.reportCount);
    if (d.assertLevel >= 3) WriteErrorText(header);
    return 1;
}

int ReportError(std::string_view source, int line, const char* message, int level, uint32_t device,
                int /*unused*/) {
    DiagState& d = Diag();
    // A report started while another one is being formed (a timer tick inside the
    // message box of mode 2) is dropped; the gap in the count shows it.
    if (d.reentry++ == 0 && level <= d.assertLevel) {
        std::string record = FormatReportRecord(MachineName(), Now(), device, level, source, line,
                                                message, d.reportCount);
        WriteErrorText(record);
    }
    --d.reentry;
    // CV_REPORT advances the count before the call; this method returns 1 whether or not anything
    // was written.
    return 1;
}

int WriteErrorText(std::string_view text) {
    DiagState& d = Diag();
    // A default string_view has no data and is refused with 0; an empty text that is not null goes
    // on to the mode.
    if (text.data() == nullptr) return 0;
    switch (d.errorReporting) {
        case 1:
            if (!d.logPath.empty()) {
                host::File f;
                // No sharing: a second writer at the same moment loses its record.
                if (f.Open(d.logPath, host::Access::ReadWrite, host::Share::None,
                           host::Disposition::OpenAlways)) {
                    // The record is appended at the file's current size. When the open or the size
                    // query fails, the record is lost, but 1 is still returned.
                    uint64_t size = 0;
                    if (f.Size(&size))
                        f.WriteAt(size,
                                  std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(text.data()), text.size()));
                }
            }
            return 1;
        case 2:
            // Empty texts, and texts that start with CR LF, get no message box.
            if (!text.empty() && !text.starts_with("\r\n"))
                host::MessageBox(text, kInternalError, host::Buttons::Ok, host::Icon::Exclamation);
            return 1;
        case 3:
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
            return 1;
        default:
            return 0;
    }
}

}  // namespace corvane
