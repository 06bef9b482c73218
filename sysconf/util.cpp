/*
 * Captures selected configuration files into copy objects of the result file. SaveSystemFiles
 * takes a work buffer and, for each file selected in the client's mask, alternates
 * ReadSystemFileChunk and StoreSystemFileChunk, passing size, time and remaining bytes between
 * them until the file is done. It then prunes the entries of files no longer selected. Index
 * entries are matched by file index and platform bit, so one file is kept separately per Windows
 * platform. The incomplete flag marks a copy whose file was not fully read, so a later run either
 * finishes it or starts it over.
 */
#include "sysconf/util.h"

#include <algorithm>
#include <cstdlib>

#include "common/codec.h"
#include "common/dosdate.h"
#include "common/text.h"
#include "host/dosnames.h"
#include "host/env.h"
#include "host/file.h"
#include "host/probes.h"
#include "host/profile.h"
#include "sysconf/biostest.h"
#include "tmshare/clientstate.h"
#include "tmshare/tminv.h"

namespace corvane {
namespace {

// The candidate joined from its parts, or nothing when it would not fit the path
// buffer (a longer path is skipped, never cut into another file's name).
void AddCandidate(std::vector<std::string>* out, std::string path) {
    if (!path.empty() && path.size() < kSystemPathSize) out->push_back(std::move(path));
}

// The index entries (whole or not); none when the index is missing or damaged.
std::vector<uint8_t> ReadIndex(ObjectPool pool) {
    std::vector<uint8_t> bytes;
    ReadWholeObject(pool, kSystemFileIndexId, &bytes, kSystemFileIndexMaximum);
    return bytes;
}

// Builds a 10-byte index entry.
std::array<uint8_t, sysidx::kSize> Entry(uint16_t flags, int fileIndex, uint32_t time, int32_t copy) {
    std::array<uint8_t, sysidx::kSize> e{};
    PutU16(e, sysidx::kFlags, flags);
    PutU16(e, sysidx::kFileIndex, uint16_t(fileIndex));
    PutU32(e, sysidx::kTime, time);
    PutU16(e, sysidx::kCopyId, uint16_t(copy));
    return e;
}

}  // namespace

// NT wins when both NT and Win95 run flags are set; with neither, Windows 3.x is assumed.
uint16_t PlatformBit() {
    const uint32_t f = Client().RunFlags;
    if (f & WinNT) return kPlatformNT;
    if (f & Win95) return kPlatform95;
    return kPlatformWin3x;
}

// A configured System/Path value is used as it is. Otherwise each absolute entry of the host PATH
// is converted to a DOS path and joined with ';'. For "/usr/bin::lib:/opt", the empty and relative
// entries are skipped, and entries with no DOS form are dropped.
std::string DosSearchPath() {
    const host::Env& env = host::Env::Current();
    if (env.HasValue("System", "Path")) return env.Value("System", "Path");
    std::string out;
    const char* path = std::getenv("PATH");
    if (!path) return out;
    std::string_view p = path;
    // `<=` lets a trailing colon produce one final empty entry, which is skipped, instead of
    // reading past the end.
    for (size_t pos = 0; pos <= p.size();) {
        size_t colon = p.find(':', pos);
        if (colon == std::string_view::npos) colon = p.size();
        std::string_view entry = p.substr(pos, colon - pos);
        pos = colon + 1;
        if (entry.empty() || entry.front() != '/') continue;
        std::string dos = host::ToDosPath(entry);
        if (dos.empty()) continue;
        if (!out.empty()) out += ';';
        out += dos;
    }
    return out;
}

// Splits at the last backslash and scans that directory, matching the long or the short name
// case-insensitively and skipping directories. "C:\WIN.INI" scans "C:\", since a bare "C:" would
// be the drive's current directory. The time is packed as DOS date << 16 | DOS time.
bool SystemFileExists(std::string_view dosPath, uint32_t* size, uint32_t* time) {
    *size = 0;
    *time = 0;
    const size_t slash = dosPath.find_last_of('\\');
    if (slash == std::string_view::npos || slash + 1 >= dosPath.size()) return false;
    const std::string_view name = dosPath.substr(slash + 1);
    std::string dir(dosPath.substr(0, slash));
    if (dir.size() == 2 && dir[1] == ':') dir += '\\';  // a drive's root
    host::DirEnum en;
    if (!en.Open(dir)) return false;
    host::DirEntry e;
    while (en.Next(&e)) {
        if (e.isDirectory || !(EqualNoCase(e.longName, name) || EqualNoCase(e.shortName, name))) continue;
        const CivilTime t = LocalCivilTime(e.writeTime);
        *size = uint32_t(e.size);
        *time = uint32_t(PackDosDate(t.year, t.month, t.day)) << 16 |
                PackDosTime(t.hour, t.minute, t.second);
        return true;
    }
    return false;
}

// Candidates, in search order: the path set in net.cfg (for that file only), the root of the first
// drive of class 3, the Windows directory with system and system32, then each PATH directory.
// Duplicates are kept; the first one found existing is used.
std::vector<std::string> SystemFileCandidates(int fileIndex) {
    std::vector<std::string> out;
    if (fileIndex < 0 || size_t(fileIndex) >= kSystemFileNames.size()) return out;
    const std::string name(kSystemFileNames[size_t(fileIndex)]);
    if (fileIndex == kNetCfgIndex) {
        std::array<char, kSystemPathSize> value{};
        if (host::GetProfileString("net.cfg", "PATH", "", value, "protocol.ini") > 0)
            AddCandidate(&out, value.data());
    }
    for (int i = 0; i < 26; ++i) {
        if (host::DriveClassOf(i) != 3) continue;
        AddCandidate(&out, std::string(1, char('A' + i)) + ":\\" + name);
        break;
    }
    const std::string& windows = host::Env::Current().WindowsDir();
    if (!windows.empty()) {
        AddCandidate(&out, windows + "\\" + name);
        AddCandidate(&out, windows + "\\" + "system\\" + name);
        AddCandidate(&out, windows + "\\" + "system32\\" + name);
    }
    // The PATH value is worked on in its 258-byte area: what lies beyond is ignored.
    std::string path = DosSearchPath();
    if (path.size() > kPathAreaSize - 1) path.resize(kPathAreaSize - 1);
    size_t pos = 0;
    // Directories are split on spaces and semicolons, and a backslash is added where missing:
    // "C:\DOS;C:\UTIL\" yields "C:\DOS\name" and "C:\UTIL\name".
    while (pos < path.size()) {
        size_t end = path.find_first_of(" ;", pos);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(pos, end - pos);
        pos = end + 1;
        if (dir.empty()) continue;
        if (dir.back() != '\\') dir += '\\';
        AddCandidate(&out, dir + name);
    }
    return out;
}

// `remaining` == 0 starts a new file: the candidates are searched and `work.path`, size and time
// are set. Later calls read from offset size - remaining. For a 10000-byte file and a 4096-byte
// chunk, the reads are 0/4096, 4096/4096 and 8192/1808, leaving 5904, 1808 and then 0. Returns 0
// when the file is not found, cannot be opened or reads short.
int ReadSystemFileChunk(int fileIndex, SystemFileWork& work, uint32_t* chunkLength,
                        uint32_t* fileSize, uint32_t* fileTime, uint32_t* remaining) {
    const bool newFile = *remaining == 0;
    if (newFile) {
        bool found = false;
        for (const std::string& candidate : SystemFileCandidates(fileIndex)) {
            uint32_t size = 0, time = 0;
            if (!SystemFileExists(candidate, &size, &time)) continue;
            work.path = candidate;
            *fileSize = size;
            *fileTime = time;
            found = true;
            break;
        }
        if (!found) return 0;
    }
    host::File f;
    if (work.chunk.empty() || !f.Open(work.path, host::Access::Read, host::Share::Read)) return 0;
    const uint32_t chunkSize = uint32_t(work.chunk.size());
    uint64_t offset = 0;
    uint32_t length = 0;
    if (newFile) {
        length = std::min(*fileSize, chunkSize);
    } else {
        offset = uint64_t(*fileSize) - *remaining;
        length = std::min(*remaining, chunkSize);
    }
    const long long got = f.ReadAt(offset, std::span<uint8_t>(work.chunk.data(), length));
    // A file that is shorter than it was a moment ago is changing: its capture ends
    // here and starts again when its time is newer than the copy's.
    if (got != static_cast<long long>(length)) return 0;
    *chunkLength = length;
    *remaining = newFile ? *fileSize - length : *remaining - length;
    return 1;
}

// Returns 2 when a complete copy already matches the file's time, otherwise 1. An entry is new or
// rewritten on the first chunk and extended on later ones. A restarted copy's later chunks then
// find the same time with the incomplete flag set, and take the completing path below.
int StoreSystemFileChunk(int fileIndex, std::span<const uint8_t> chunk, uint32_t fileSize,
                         uint32_t fileTime, uint32_t remaining) {
    ObjectPool pool = Client().ResultsPool;
    const uint16_t p = PlatformBit();
    const uint32_t c = uint32_t(chunk.size());
    uint32_t position = 0;
    if (hDCGetObjectSize(pool, kSystemFileIndexId) < 0) {
        hDCAllocObject(pool, 1, kSystemFileIndexId);
    } else {
        std::vector<uint8_t> index = ReadIndex(pool);
        const size_t entries = index.size() / sysidx::kSize;  // odd bytes are no entry
        for (size_t k = 0; k < entries; ++k) {
            std::span<uint8_t> e(index.data() + k * sysidx::kSize, sysidx::kSize);
            const uint16_t flags = GetU16(e, sysidx::kFlags);
            if (GetU16(e, sysidx::kFileIndex) != fileIndex || !(flags & p)) continue;
            const ObjectId copy = ObjectId(GetU16(e, sysidx::kCopyId));
            const uint32_t at = uint32_t(k * sysidx::kSize);
            uint32_t copyLength = 0;
            const bool sameSize = MeasureObject(pool, copy, &copyLength) == ObjectState::Sound &&
                                  copyLength == fileSize;
            if (GetU32(e, sysidx::kTime) < fileTime || ((flags & kCopyIncomplete) && !sameSize)) {
                // Changed since the copy, or a copy left incomplete whose file changed
                // size under the same time: start it over.
                hDCReAllocObject(pool, copy, fileSize);
                hDCWriteObject(pool, copy, chunk.data(), 0, c);
                PutU32(e, sysidx::kTime, fileTime);
                PutU16(e, sysidx::kFlags,
                       remaining ? uint16_t(flags | kCopyIncomplete) : uint16_t(flags & ~kCopyIncomplete));
                hDCWriteObject(pool, kSystemFileIndexId, e.data(), at, sysidx::kSize);
                return 1;
            }
            if (!(flags & kCopyIncomplete)) return 2;
            // The copy is being completed.
            hDCWriteObject(pool, copy, chunk.data(), fileSize - remaining - c, c);
            if (remaining == 0) {
                PutU16(e, sysidx::kFlags, uint16_t(flags & ~kCopyIncomplete));
                hDCWriteObject(pool, kSystemFileIndexId, e.data(), at, sysidx::kSize);
            }
            return 1;
        }
        // A new entry follows the whole entries; an odd tail is overwritten.
        position = uint32_t(entries * sysidx::kSize);
    }
    // With a freshly allocated one-byte index, `position` stays 0, so the first entry overwrites
    // that byte.
    const int32_t copy = hDCAllocObject(pool, fileSize, ObjectId(-kSystemFileIndexId));
    if (copy < 0) return 1;  // no copy, so no entry that would point at nothing
    hDCWriteObject(pool, ObjectId(copy), chunk.data(), 0, c);
    const auto e = Entry(uint16_t(p | (remaining ? kCopyIncomplete : 0)), fileIndex, fileTime, copy);
    hDCReAllocObject(pool, kSystemFileIndexId, position + sysidx::kSize);
    hDCWriteObject(pool, kSystemFileIndexId, e.data(), position, sysidx::kSize);
    return 1;
}

int SaveSystemFiles() {
    ClientState& client = Client();
    // In server mode nothing is captured and success is reported.
    if (client.RunFlags & ServerMode) return 1;

    SystemFileWork work;
    // The largest halving of kSystemChunkSize that fits the memory limit is taken. From 16384 with
    // a limit of 5000, 16384 and 8192 are passed over and 4096 is used, unless it is below
    // kSmallestChunk.
    for (uint32_t size = kSystemChunkSize; size >= kSmallestChunk; size /= 2) {
        const size_t limit = Sysconf().memoryLimit;
        if (limit && size > limit) continue;
        work.chunk.assign(size, 0);
        break;
    }
    if (work.chunk.empty()) return 0;

    SharedResultsPool results;
    ObjectPool pool = results.Get();
    if (!pool) return 0;
    const uint32_t mask = client.SystemFilesMask;
    // An index whose length is damaged is begun anew.
    DropDamagedObject(pool, kSystemFileIndexId, kSystemFileIndexMaximum);

    int captured = 0, unchanged = 0;
    for (int i = 0; i < kSystemFileSlots; ++i) {
        // Bit i of the mask selects file slot i.
        if (!(mask & (1u << i))) continue;
        uint32_t length = 0, size = 0, time = 0, remaining = 0;
        if (!ReadSystemFileChunk(i, work, &length, &size, &time, &remaining)) continue;
        int stored = StoreSystemFileChunk(i, std::span<const uint8_t>(work.chunk.data(), length), size,
                                          time, remaining);
        // Chunks continue only while each store returns 1. A 2 on the first chunk means the file
        // is unchanged and stops the loop.
        while (stored == 1 && remaining > 0) {
            if (!ReadSystemFileChunk(i, work, &length, &size, &time, &remaining)) break;
            stored = StoreSystemFileChunk(i, std::span<const uint8_t>(work.chunk.data(), length), size,
                                          time, remaining);
        }
        // `captured` counts files whose first chunk was read; `unchanged` counts those whose copy
        // was already current. They differ when any copy was written.
        ++captured;
        if (stored == 2) ++unchanged;
    }

    // Pruning: entries of deselected files go, with their copies.
    int result = 0;
    if (hDCGetObjectSize(pool, kSystemFileIndexId) >= 0) {
        const std::vector<uint8_t> index = ReadIndex(pool);
        std::vector<uint8_t> kept;
        for (size_t at = 0; at + sysidx::kSize <= index.size(); at += sysidx::kSize) {
            const uint16_t file = GetU16(index.data() + at + sysidx::kFileIndex);
            // Entries with a file index outside the slots are dropped too, and the copy object
            // each names is freed.
            if (file < kSystemFileSlots && (mask & (1u << file)))
                kept.insert(kept.end(), index.begin() + long(at), index.begin() + long(at + sysidx::kSize));
            else
                hDCFreeObject(pool, GetI16(index.data() + at + sysidx::kCopyId));
        }
        // An empty mask removes the whole index; `result` then stays 0. Only a rewrite that writes
        // every kept byte gives 1.
        if (mask == 0) {
            hDCFreeObject(pool, kSystemFileIndexId);
        } else if (hDCReAllocObject(pool, kSystemFileIndexId, uint32_t(kept.size()))) {
            result = hDCWriteObject(pool, kSystemFileIndexId, kept.data(), 0, uint32_t(kept.size())) ==
                             int32_t(kept.size())
                         ? 1
                         : 0;
        }
    }

    results.Release();
    if (captured != unchanged) client.RunFlags |= MachineRecordChanged;
    return result;
}

}  // namespace corvane
