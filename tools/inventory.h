// `cvadmin inventory FILE [--set 1|2] [--json] [SECTION...]`: prints a result file.
// Further sections (per-file data, request lists, BIOS text ...) live in their own
// modules and register an option of their own here:
//   static const InventorySectionRegistrar kBios("--bios", "bios", PrintBios, "the BIOS text");
// A section is shown after the directory tree when its option is given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmshare/objman.h"
#include "verinfo/strinfo.h"
#include "tools/json.h"

namespace corvane::tools {

// What a section is shown: the result pool (open for reading) and the set on view.
struct InventoryView {
    ObjectPool pool = nullptr;
    std::string file;                 // the file as named on the command line
    std::span<const uint8_t> header;  // ScanHeader, 12 bytes
    int set = 1;
    std::vector<std::string> args;    // the words that followed the section's option
};

// Appends the section to `out`: lines of text, or with `json` one JSON value (an
// object or an array). Returns 1, or 0 with a message in `error`.
using InventorySectionFn = int (*)(const InventoryView& view, bool json, std::string* out,
                                   std::string* error);

struct InventorySectionRegistrar {
    // `option` is the command-line switch ("--bios"), `jsonKey` the member name of the
    // section in the JSON document.
    InventorySectionRegistrar(const char* option, const char* jsonKey, InventorySectionFn fn,
                              const char* help);
    // A section whose option takes `argCount` words after it ("--extract ID OUT").
    InventorySectionRegistrar(const char* option, const char* jsonKey, InventorySectionFn fn,
                              const char* help, int argCount);
};

// "YYYY-MM-DD" of an MS-DOS date; "unknown" for 0xFFFF, "none" for 0.
std::string DosDateText(uint16_t date);
// "HH:MM:SS" of an MS-DOS time; "unknown" for 0xFFFF.
std::string DosTimeText(uint16_t time);

// The name strings of a string-information block as the tools show them: lines
// ("<indent>Name: value") or a JSON array of {"table","name","value"}.
std::string VersionStringsText(const std::vector<VersionString>& strings, const std::string& indent);
std::string VersionStringsJson(const std::vector<VersionString>& strings);

}  // namespace corvane::tools
