// cvadmin options DIR [--set FIELD=VALUE ...] [--json]: prints the site's options
// record by field name and changes fields.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/text.h"
#include "host/dosnames.h"
#include "host/file.h"
#include "tmshare/library.h"
#include "tools/commands.h"
#include "tools/json.h"

namespace corvane::tools {
namespace {

// The order of these kinds indexes kExpect in ParseValue, so a new kind needs a matching entry
// there.
enum class Kind { Switch, Number, Percent, Unit, After, Mask };

// offset locates the value in the options object. Mask fields are 32-bit, and every other kind is
// 16-bit (see GetField and PutField).
struct Field {
    const char* name;
    size_t offset;
    Kind kind;
    const char* help;
};

// Table order is the order of printing. --set matches names without regard to case.
constexpr Field kFields[] = {
    {"scanning", opt::kScanEnabled, Kind::Switch, "clients scan at all (off: a client ends at once)"},
    {"highImpact", opt::kHighImpact, Kind::Switch, "scan at full speed until a limit below is reached"},
    {"directoryLimitOn", opt::kDirLimitOn, Kind::Switch, "stop a run's scan after directoryLimit directories"},
    {"directoryLimit", opt::kDirLimit, Kind::Number, "directories per run"},
    {"fileLimitOn", opt::kFilesLimitOn, Kind::Switch, "stop a run's scan after fileLimit files"},
    {"fileLimit", opt::kFilesLimit, Kind::Number, "files per run"},
    {"percentLimitOn", opt::kPercentLimitOn, Kind::Switch, "stop a run's scan after percentLimit of the disk"},
    {"percentLimit", opt::kPercentLimit, Kind::Percent, "percent of the disk per run"},
    {"secondsLimitOn", opt::kSecondsLimitOn, Kind::Switch, "stop a run's scan after secondsLimit seconds"},
    {"secondsLimit", opt::kSecondsLimit, Kind::Number, "seconds per run"},
    {"afterHighImpact", opt::kAfterHighImpact, Kind::After,
     "what a client does when a limit stops it: low (go on slowly), stop (resume next run), idle"},
    {"rescanInterval", opt::kRescanValue, Kind::Number, "a complete scan is made again after this many rescanUnits"},
    {"rescanUnit", opt::kRescanUnit, Kind::Unit, "days, weeks or months"},
    {"neverRecognise", opt::kNeverRecognise, Kind::Switch, "clients never recognise a machine by its identity"},
    {"biosTest", opt::kBiosTest, Kind::Switch, "clients test the real-time clock's year-2000 rollover"},
    {"systemFiles", opt::kSystemFilesMask, Kind::Mask, "which configuration files clients copy, one bit each"},
};
constexpr char kExtensionsField[] = "extensions";

// The client matches a file by its extension alone, compared exactly with each word;
// a word it can never match is refused with the rule.
constexpr char kExtensionRule[] =
    "words separated by blanks, each 1 to 3 characters that a DOS file extension can hold "
    "(no dot, wildcard, comma, semicolon or other character DOS names refuse), e.g. EXE COM DLL";

// Refuses empty words, words longer than three bytes, control characters, blanks and the listed
// punctuation. Bytes of 0x80 and above pass. For example, "EXE" passes, "E.X" fails and "HTML" is
// too long.
bool ClientCanMatch(std::string_view word) {
    if (word.empty() || word.size() > 3) return false;
    for (unsigned char c : word)
        if (c < 0x21 || std::string_view(".*?,;\"/\\[]:|<>+=").find(char(c)) != std::string_view::npos) return false;
    return true;
}

// Empty when the text is one the client can use, else what is wrong with it.
std::string ExtensionProblem(const std::string& text) {
    // Empty text is accepted. Runs of blanks between words and leading blanks are skipped by the
    // loop.
    if (text.empty()) return {};
    // The loop alone would accept "EXE " because it skips trailing blanks, so a blank at the end
    // is refused here. This also catches text made only of blanks.
    if (text.back() == ' ') return "extensions: a blank at the end makes an extension no file has; " + std::string(kExtensionRule);
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && text[i] == ' ') ++i;
        const size_t end = std::min(text.find(' ', i), text.size());
        const std::string word = text.substr(i, end - i);
        if (!ClientCanMatch(word)) return "extensions: '" + word + "' never matches a file; " + std::string(kExtensionRule);
        i = end;
    }
    return {};
}

const char* const kUnits[] = {"days", "weeks", "months"};
const char* const kAfter[] = {"low", "stop", "idle"};

// Base 0 lets "0x10" read as 16 and "010" as 8. The whole text must be used, so "12a" fails. A
// leading '-' is refused, because stoull would accept it and wrap the value. Overflow throws and
// yields false.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty()) return false;
    size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 0);
    } catch (...) {
        return false;
    }
    if (used != text.size() || text[0] == '-' || v > max) return false;
    *value = v;
    return true;
}

// Parses a field value; false with a message when it is not one the field takes.
bool ParseValue(const Field& f, const std::string& text, uint32_t* value, std::string* error) {
    uint64_t v = 0;
    // A case that rejects the text breaks out to the error message below, and a case that accepts
    // it returns true.
    switch (f.kind) {
        case Kind::Switch:
            if (text == "on" || text == "yes") v = 1;
            else if (text == "off" || text == "no") v = 0;
            else if (!ParseNumber(text, 1, &v)) break;
            *value = uint32_t(v);
            return true;
        case Kind::Number:
            if (!ParseNumber(text, 0xFFFF, &v)) break;
            *value = uint32_t(v);
            return true;
        case Kind::Percent:
            if (!ParseNumber(text, 100, &v)) break;
            *value = uint32_t(v);
            return true;
        case Kind::Unit:
            // A matched name stores i+10 so that index 0 can be told apart from the initial 0. For
            // example, "Weeks" gives 11, which is stored as 1. Otherwise a number from 0 to 2 is
            // taken.
            for (uint32_t i = 0; i < 3; ++i)
                if (EqualNoCase(text, kUnits[i])) v = i + 10;
            if (v >= 10) {
                *value = uint32_t(v - 10);
                return true;
            }
            if (!ParseNumber(text, 2, &v)) break;
            *value = uint32_t(v);
            return true;
        case Kind::After:
            for (uint32_t i = 0; i < 3; ++i)
                if (EqualNoCase(text, kAfter[i])) v = i + 10;
            if (v >= 10) {
                *value = uint32_t(v - 10);
                return true;
            }
            // Besides the three names, After takes any 16-bit number. Shown prints values above 2
            // as idle.
            if (!ParseNumber(text, 0xFFFF, &v)) break;
            *value = uint32_t(v);
            return true;
        case Kind::Mask:
            if (!ParseNumber(text, 0xFFFFFFFFull, &v)) break;
            *value = uint32_t(v);
            return true;
    }
    static const char* const kExpect[] = {"0 or 1 (on/off)", "a number from 0 to 65535",
                                          "a number from 0 to 100", "days, weeks or months (0 to 2)",
                                          "low, stop, idle or a number", "a 32-bit number (0x... for hex)"};
    *error = std::string(f.name) + " takes " + kExpect[int(f.kind)] + ", not '" + text + "'";
    return false;
}

uint32_t GetField(std::span<const uint8_t> rec, const Field& f) {
    return f.kind == Kind::Mask ? GetU32(rec, f.offset) : GetU16(rec, f.offset);
}

// Non-mask values are cut to 16 bits. ParseValue has already limited them to 0xFFFF.
void PutField(std::span<uint8_t> rec, const Field& f, uint32_t v) {
    if (f.kind == Kind::Mask)
        PutU32(rec, f.offset, v);
    else
        PutU16(rec, f.offset, uint16_t(v));
}

// Unit values of 3 or more appear as bare numbers. After shows 0 to 2 by name, and any larger
// value, such as 7, as "7 (idle)". Masks are shown as eight hex digits.
std::string Shown(const Field& f, uint32_t v) {
    char buf[64];
    switch (f.kind) {
        case Kind::Unit:
            return v < 3 ? kUnits[v] : std::to_string(v);
        case Kind::After:
            return v < 2 ? kAfter[v] : (v == 2 ? "idle" : std::to_string(v) + " (idle)");
        case Kind::Mask:
            std::snprintf(buf, sizeof buf, "0x%08X", unsigned(v));
            return buf;
        default:
            return std::to_string(v);
    }
}

// Closes the pool on every return once it is open, including failure returns.
struct PoolCloser {
    ObjectPool pool;
    ~PoolCloser() {
        if (pool) hDCCloseObjectPool(pool, 0);
    }
};

int OptionsCommand(const std::vector<std::string>& args) {
    std::string dir;
    std::vector<std::string> sets;
    bool json = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--set") {
            if (i + 1 >= args.size()) return UsageFail("--set takes FIELD=VALUE");
            sets.push_back(args[++i]);
        } else if (args[i] == "--json") {
            json = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return UsageFail("options: unknown option '" + args[i] + "'");
        } else if (dir.empty()) {
            dir = args[i];
        } else {
            return UsageFail("options: one site directory at a time");
        }
    }
    if (dir.empty()) return UsageFail("options: a site directory is needed");

    // Every change is checked before the file is touched.
    struct Change {
        const Field* field;
        uint32_t value;
    };
    std::vector<Change> changes;
    bool newText = false;
    std::string text;
    for (const std::string& s : sets) {
        size_t eq = s.find('=');
        // A malformed --set fails with exit code 1, not the usage code 2.
        if (eq == std::string::npos) return Fail("--set takes FIELD=VALUE, not '" + s + "'");
        std::string name = s.substr(0, eq), value = s.substr(eq + 1);
        // Extensions live outside the fixed record and are handled separately. When several --set
        // extensions are given, the last one is kept.
        if (EqualNoCase(name, kExtensionsField)) {
            if (value.size() > kMaxExtensionText)
                return Fail("extensions: at most " + std::to_string(kMaxExtensionText) + " characters");
            if (std::string problem = ExtensionProblem(value); !problem.empty()) return Fail(problem);
            newText = true;
            text = value;
            continue;
        }
        const Field* field = nullptr;
        for (const Field& f : kFields)
            if (EqualNoCase(name, f.name)) field = &f;
        if (!field) return Fail("unknown options field '" + name + "'");
        uint32_t v = 0;
        std::string error;
        if (!ParseValue(*field, value, &v, &error)) return Fail(error);
        changes.push_back({field, v});
    }

    std::string dos = host::ToDosPath(dir);
    if (dos.empty() || !host::IsDirectory(dos)) return Fail(dir + ": no such directory");
    if (dos.back() != '\\') dos += '\\';
    std::string path = dos + kOptionsFileName;
    if (!host::Exists(path)) return Fail(dir + ": holds no options file (" + kOptionsFileName + ")");
    // The pool is opened read-write only when a --set was given. A display-only run opens it
    // read-only.
    PoolCloser pool{sets.empty() ? hDCOpenObjectPool(path, kPoolRead, 1)
                                 : hDCOpenObjectPool(path, kPoolReadWrite, 0)};
    if (!pool.pool) return Fail(path + ": cannot be opened (unreadable, in use, or not a pool file)");
    std::vector<uint8_t> object;
    // Only Damaged is refused here. Any other short or odd result is caught by the size check
    // below.
    if (ReadWholeObject(pool.pool, kClientOptionsId, &object) == ObjectState::Damaged)
        return Fail(path + ": object " + std::to_string(kClientOptionsId) +
                    " is damaged: its length reaches past the end of the file");
    // Too short a fixed part, or a zero loaded word, means this is not an options object.
    if (object.size() < kClientOptionsFixedSize || GetU16(object, opt::kLoaded) == 0)
        return Fail(path + ": not a Corvane options file");
    std::string oldText;
    ExtensionTextOf(object, &oldText);

    if (!changes.empty() || newText) {
        // Field changes go into the in-memory copy first, so a rebuild of the extension text
        // carries them too.
        for (const Change& c : changes) PutField(object, *c.field, c.value);
        bool ok = true;
        if (newText) {
            std::vector<uint8_t> rebuilt;
            // A new extension text can change the object's length. The object is therefore
            // rebuilt, resized and written whole, whereas field-only changes overwrite just the
            // fixed part in place.
            ok = MakeOptionsObject(object, text, &rebuilt) &&
                 hDCReAllocObject(pool.pool, kClientOptionsId, uint32_t(rebuilt.size())) &&
                 hDCWriteObject(pool.pool, kClientOptionsId, rebuilt.data(), 0, uint32_t(rebuilt.size())) ==
                     int32_t(rebuilt.size());
            object = rebuilt;
            oldText = text;
        } else {
            ok = hDCWriteObject(pool.pool, kClientOptionsId, object.data(), 0, kClientOptionsFixedSize) ==
                 int32_t(kClientOptionsFixedSize);
        }
        if (!ok) return Fail(path + ": cannot be written");
    }

    std::string out;
    // Unit and After values are written as their display strings. The other fields are written as
    // decimal numbers, including masks, which the text form shows in hex.
    if (json) {
        out = "{";
        for (const Field& f : kFields) {
            const uint32_t v = GetField(object, f);
            out += JsonString(f.name) + ":" +
                   (f.kind == Kind::Unit || f.kind == Kind::After ? JsonString(Shown(f, v)) : std::to_string(v)) + ",";
        }
        out += JsonString(kExtensionsField) + ":" + JsonString(oldText) + "}\n";
    } else {
        for (const Field& f : kFields) out += std::string(f.name) + " = " + Shown(f, GetField(object, f)) + "\n";
        out += std::string(kExtensionsField) + " = " + oldText + "\n";
    }
    // The values are printed only after any write has succeeded, so they show what the file now
    // holds.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// The fields, one a line, with what each means.
std::string OptionsDetails() {
    std::string out = "  --set FIELD=VALUE  change a field (any number of times; nothing changes when one is wrong)\n"
                      "  --json             one JSON object\nFields:\n";
    char line[160];
    for (const Field& f : kFields) {
        // Names are padded to 17 columns so that the help texts line up.
        std::snprintf(line, sizeof line, "  %-17s ", f.name);
        out += line + std::string(f.help) + "\n";
    }
    std::snprintf(line, sizeof line, "  %-17s ", kExtensionsField);
    return out + line + "the files clients record: " + kExtensionRule + "\n";
}

// OptionsDetails is the text that PrintCommandHelp adds after the usage line.
const CommandRegistrar kOptions("options", OptionsCommand,
                                "options DIR [--set FIELD=VALUE ...] [--json]  show or change the site's options",
                                OptionsDetails);

}  // namespace
}  // namespace corvane::tools
