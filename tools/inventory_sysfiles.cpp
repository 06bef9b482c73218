// `cvadmin inventory FILE --sysfiles` lists the captured configuration files;
// `--extract ID OUT` writes the copy held in object ID to the host file OUT.
#include <cstdio>
#include <string>
#include <vector>

#include "common/codec.h"
#include "host/file.h"
#include "sysconf/sysread.h"
#include "sysconf/util.h"
#include "tmshare/invread.h"
#include "tools/inventory.h"

namespace corvane::tools {
namespace {

using Captured = CapturedFile;

// Reads the system-file index from the view's pool. If the index cannot be read, it sets error to
// the damaged-object text for the index and returns 0. Otherwise it appends JSON or text to out
// and returns 1. The packed c.time carries the DOS date in its high 16 bits and the DOS time in
// its low 16 bits. For example, 0x12345678 is split into date word 0x1234 and time word 0x5678 in
// both output forms.
int PrintSysfiles(const InventoryView& view, bool json, std::string* out, std::string* error) {
    std::vector<Captured> files;
    bool present = false;
    if (!ReadSystemFileIndex(view.pool, &files, &present)) {
        *error = DamagedObjectText(kSystemFileIndexId);
        return 0;
    }
    if (json) {
        *out += "[";
        // A comma goes before every element except the first, so the result is a valid array. An
        // empty index gives "[]". "complete" is false exactly when the kCopyIncomplete bit is set
        // in flags.
        for (size_t i = 0; i < files.size(); ++i) {
            const Captured& c = files[i];
            *out += std::string(i ? "," : "") + "{\"index\":" + std::to_string(c.file) +
                    ",\"name\":" + JsonString(SystemFileName(c.file)) + ",\"platform\":" + JsonString(SystemFilePlatform(c.flags)) +
                    ",\"flags\":" + std::to_string(c.flags) + ",\"date\":" + JsonString(DosDateText(uint16_t(c.time >> 16))) +
                    ",\"time\":" + JsonString(DosTimeText(uint16_t(c.time))) + ",\"object\":" + std::to_string(c.copy) +
                    ",\"size\":" + std::to_string(c.size) +
                    ",\"complete\":" + ((c.flags & kCopyIncomplete) ? "false" : "true") + "}";
        }
        *out += "]";
        return 1;
    }
    // The JSON branch has already returned, so an absent index shows as "none" only in text. A
    // present index with no entries prints "System files: 0".
    if (!present) {
        *out += "System files: none\n";
        return 1;
    }
    *out += "System files: " + std::to_string(files.size()) + "\n";
    for (const Captured& c : files) {
        // snprintf never writes past the 256 bytes. A longer line is cut to 255 characters.
        char line[256];
        std::snprintf(line, sizeof line, "  %-12s %-11s %s %s %10ld bytes  %-10s object %d\n",
                      SystemFileName(c.file).c_str(), SystemFilePlatform(c.flags).c_str(),
                      DosDateText(uint16_t(c.time >> 16)).c_str(), DosTimeText(uint16_t(c.time)).c_str(),
                      long(c.size), (c.flags & kCopyIncomplete) ? "incomplete" : "complete", int(c.copy));
        *out += line;
    }
    return 1;
}

// Takes exactly two arguments: the object id first, then the host output path. Every failure sets
// error and returns 0.
int Extract(const InventoryView& view, bool json, std::string* out, std::string* error) {
    if (view.args.size() != 2) {
        *error = "--extract takes an object id and an output file";
        return 0;
    }
    char* end = nullptr;
    const long id = std::strtol(view.args[0].c_str(), &end, 10);
    // end must reach the terminating NUL, so text such as "12x" is refused. Ids outside 0..0x7FFF
    // are refused before the index is read.
    if (view.args[0].empty() || *end || id < 0 || id > 0x7FFF) {
        *error = "--extract: '" + view.args[0] + "' is no object id";
        return 0;
    }
    std::vector<Captured> files;
    bool present = false;
    if (!ReadSystemFileIndex(view.pool, &files, &present)) {
        *error = DamagedObjectText(kSystemFileIndexId);
        return 0;
    }
    const Captured* found = nullptr;
    // The loop does not stop at a match, so when several entries share a copy id, the last one is
    // used.
    for (const Captured& c : files)
        if (c.copy == id) found = &c;
    // An entry with a negative size is treated as if no entry matched.
    if (!found || found->size < 0) {
        *error = "object " + view.args[0] + " is no captured system file";
        return 0;
    }
    std::vector<uint8_t> bytes;
    // Only an object read back as Sound is written out. Any other state is reported as damage to
    // that object.
    if (ReadWholeObject(view.pool, found->copy, &bytes) != ObjectState::Sound) {
        *error = DamagedObjectText(found->copy);
        return 0;
    }
    host::File f;
    // CreateAlways replaces any existing file. SetSize makes the host file exactly as long as the
    // bytes read, whatever the file held before.
    if (!f.OpenHost(view.args[1], host::Access::ReadWrite, host::Share::None, host::Disposition::CreateAlways) ||
        !f.WriteAt(0, bytes) || !f.SetSize(bytes.size())) {
        *error = view.args[1] + ": cannot be written";
        return 0;
    }
    // The reported size is the number of bytes actually read from the object, not the size
    // recorded in the index entry.
    if (json) {
        *out += "{\"object\":" + std::to_string(id) + ",\"name\":" + JsonString(SystemFileName(found->file)) +
                ",\"size\":" + std::to_string(bytes.size()) + ",\"path\":" + JsonString(view.args[1]) + "}";
    } else {
        *out += "Extracted object " + std::to_string(id) + " (" + SystemFileName(found->file) + ", " +
                std::to_string(bytes.size()) + " bytes) to " + view.args[1] + "\n";
    }
    return 1;
}

const InventorySectionRegistrar kSysfiles("--sysfiles", "sysfiles", PrintSysfiles,
                                          "the captured configuration files");
// Both sections are registered during static initialisation, before main runs.
const InventorySectionRegistrar kExtract("--extract", "extract", Extract,
                                         "--extract ID OUT: write the copy in object ID to OUT", 2);

}  // namespace
}  // namespace corvane::tools
