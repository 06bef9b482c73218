/*
 * Decodes the system file index of a result file into CapturedFile records for the site's tools,
 * looking up the size of each entry's copy object as it goes, and turns an entry's file index and
 * platform bits into the text shown for them.
 */
#include "sysconf/sysread.h"

#include <cstdio>

#include "common/codec.h"
#include "sysconf/util.h"

namespace corvane {

// Only a Damaged state makes this fail; any other state goes on to decode whatever bytes were
// read. Entries are appended to `out` without clearing it first.
bool ReadSystemFileIndex(ObjectPool pool, std::vector<CapturedFile>* out, bool* present) {
    std::vector<uint8_t> bytes;
    const ObjectState state = ReadWholeObject(pool, kSystemFileIndexId, &bytes, kSystemFileIndexMaximum);
    *present = state == ObjectState::Sound;
    if (state == ObjectState::Damaged) return false;
    // A trailing partial entry is skipped: 25 bytes hold two 10-byte entries, and the last 5 bytes
    // are ignored.
    for (size_t at = 0; at + sysidx::kSize <= bytes.size(); at += sysidx::kSize) {
        const uint8_t* e = bytes.data() + at;
        CapturedFile c;
        c.flags = GetU16(e + sysidx::kFlags);
        c.file = GetU16(e + sysidx::kFileIndex);
        c.time = GetU32(e + sysidx::kTime);
        c.copy = GetI16(e + sysidx::kCopyId);
        // A negative copy id gets -1 without asking the pool; otherwise the pool's answer is kept
        // as it is.
        c.size = c.copy >= 0 ? hDCGetObjectSize(pool, c.copy) : -1;
        out->push_back(c);
    }
    return true;
}

std::string SystemFileName(uint16_t index) {
    // An index past the table is still shown: 99 gives "file 99".
    return index < kSystemFileNames.size() ? std::string(kSystemFileNames[index]) : "file " + std::to_string(index);
}

std::string SystemFilePlatform(uint16_t flags) {
    // Only bits 0x0E count. Any combination that matches none of the three platform values is
    // printed as four hex digits.
    switch (flags & 0x0E) {
    case kPlatformWin3x: return "Windows 3.x";
    case kPlatform95: return "Windows 95";
    case kPlatformNT: return "Windows NT";
    default: {
        char b[16];
        std::snprintf(b, sizeof b, "0x%04X", unsigned(flags & 0x0E));
        return b;
    }
    }
}

}  // namespace corvane
