/*
 * Reads a result file's scan sets, request lists and BIOS text into checked in-memory forms.
 * LoadInventorySet reads the directory, file and long-name objects of one set. It checks every
 * count, parent and child index and long-name range against the bytes read, then builds each
 * directory's full path. RecordLongName and RecordShortName read names from records of such an
 * image. ReadRequestList keeps only the records the object really holds, and BiosTextRuns splits a
 * BIOS capture at its separators.
 */
#include "tmshare/invread.h"

#include <algorithm>
#include <cstdio>

#include "common/codec.h"
#include "common/text.h"
#include "tmshare/tminv.h"

namespace corvane {
namespace {

constexpr size_t kRec = filerec::kSize;
constexpr uint8_t kBiosSeparator = 0x10;

// Output longer than 159 characters is cut by snprintf, which still terminates the buffer.
std::string Format(const char* fmt, auto... args) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

}  // namespace

std::string DamagedObjectText(int id) {
    return "object " + std::to_string(id) + " is damaged: its length reaches past the end of the file or above what it can hold";
}

std::string RecordLongName(const InventorySetImage& s, const uint8_t* rec) {
    uint32_t at = GetU32(rec + filerec::kLongNameOffset);
    if (at == kNoLongName) return {};
    // The offset is only known to lie inside the names area for images checked by
    // LoadInventorySet.
    return std::string(FieldText(std::span<const uint8_t>(s.names).subspan(at)));
}

std::string RecordShortName(const uint8_t* rec) {
    return std::string(FieldText(std::span<const uint8_t>(rec + filerec::kShortName, filerec::kShortNameSize)));
}

std::string LoadInventorySet(ObjectPool pool, std::span<const uint8_t> counts, int set, InventorySetImage* s,
                             bool* notStarted) {
    // Cleared first, so a caller sees true only for a set that was never started.
    if (notStarted) *notStarted = false;
    InventorySet objs = InventorySetObjects(set);
    // The set's scan entry must lie inside the bytes of the counts object before its stamps are
    // read.
    if (counts.size() < objs.entryOffset + scanentry::kSize) return "the scan entries cannot be read";
    const uint8_t* entry = counts.data() + objs.entryOffset;
    s->dirCount = GetU16(entry + scanentry::kDirStamp + stamp::kCount);
    s->fileCount = GetU16(entry + scanentry::kFileStamp + stamp::kCount);
    // The directory array is read first, so its absence alone means the set never started. A
    // missing file or name array is reported as unreadable instead, and damage to any of them is
    // reported first.
    for (auto [id, bytes] : {std::pair{objs.dirArray, &s->dirs}, std::pair{objs.fileArray, &s->files},
                             std::pair{objs.longNames, &s->names}}) {
        const ObjectState state = ReadWholeObject(pool, id, bytes);
        if (state == ObjectState::Damaged) return DamagedObjectText(id);
        if (state == ObjectState::Missing && id == objs.dirArray) {
            if (notStarted) *notStarted = true;
            return Format("set %d has not been started", set);
        }
        if (state == ObjectState::Missing) return Format("the objects of set %d cannot be read", set);
    }
    // The first kTreeNodes directory records are top-level nodes, so fewer records cannot hold the
    // tree. Each count times the record size must also fit within the bytes read.
    if (s->dirCount < kTreeNodes || size_t(s->dirCount) * kRec > s->dirs.size())
        return Format("directory count %u does not fit the directory array", unsigned(s->dirCount));
    if (size_t(s->fileCount) * kRec > s->files.size())
        return Format("file count %u does not fit the file array", unsigned(s->fileCount));
    auto nameOk = [&](const uint8_t* rec) {
        uint32_t at = GetU32(rec + filerec::kLongNameOffset);
        if (at == kNoLongName) return true;
        uint64_t end = uint64_t(at) + GetU16(rec + filerec::kLongNameLength);
        // The sum is taken in 64 bits so a large offset cannot wrap. Strict less-than requires at
        // least one byte of the area to follow the name.
        return end < s->names.size();
    };
    // Entry 0 is never filled and stays an empty path.
    s->paths.assign(s->dirCount, std::string());
    for (uint32_t i = 1; i < s->dirCount; ++i) {
        const uint8_t* rec = s->dirs.data() + size_t(i) * kRec;
        uint32_t parent = GetU32(rec + filerec::kParentIndex);
        uint32_t first = GetU32(rec + filerec::kSizeOrFirstChild);
        uint32_t children = GetU16(rec + filerec::kChildCount);
        // A directory is always recorded after the one that holds it.
        if ((i < kTreeNodes && parent != 0) || (i >= kTreeNodes && (parent == 0 || parent >= i)))
            return Format("directory record %u points outside the directory array", unsigned(i));
        // Children occupy records first to first+children-1, which must end inside the array. For
        // example, first 5 with 3 children needs dirCount of at least 8.
        if (children > 0 && (first == 0 || uint64_t(first) + children > s->dirCount))
            return Format("directory record %u points outside the directory array", unsigned(i));
        if (!nameOk(rec)) return Format("directory record %u points outside the long-name area", unsigned(i));
        // Every parent index is below i, so paths[parent] is already built when record i is
        // reached.
        s->paths[i] = i < kTreeNodes ? RecordShortName(rec) : s->paths[parent] + "\\" + RecordShortName(rec);
    }
    for (uint32_t i = 0; i < s->fileCount; ++i) {
        const uint8_t* rec = s->files.data() + size_t(i) * kRec;
        uint32_t parent = GetU32(rec + filerec::kParentIndex);
        // A file must hang under a real directory record, never record 0.
        if (parent == 0 || parent >= s->dirCount)
            return Format("file record %u points outside the directory array", unsigned(i));
        if (!nameOk(rec)) return Format("file record %u points outside the long-name area", unsigned(i));
    }
    return {};
}

bool ReadRequestList(ObjectPool pool, ObjectId id, size_t recordSize, RequestList* list, std::string* error) {
    std::vector<uint8_t> all;
    // Only Damaged is rejected here; any other state goes on to the size check below.
    if (ReadWholeObject(pool, id, &all) == ObjectState::Damaged) {
        *error = DamagedObjectText(id);
        return false;
    }
    if (all.size() < stamp::kSize) {
        *error = "request list " + std::to_string(id) + " is missing or unreadable";
        return false;
    }
    list->count = GetU16(all.data() + stamp::kCount);
    list->date = GetU16(all.data() + stamp::kDate);
    list->flags = GetU16(all.data() + stamp::kFlags);
    // Takes the smaller of the stamp count and the whole records after the stamp. For example,
    // count 10 with room for 7 gives 7, and a partial trailing record is dropped.
    list->present = std::min<size_t>(list->count, (all.size() - stamp::kSize) / recordSize);
    list->records.assign(all.begin() + stamp::kSize, all.begin() + long(stamp::kSize + list->present * recordSize));
    return true;
}

std::vector<std::string> BiosTextRuns(std::span<const uint8_t> bytes) {
    std::vector<std::string> runs;
    std::string run;
    // Zero bytes are dropped inside a run rather than splitting it, and repeated separators yield
    // no empty run. For example, 0x10 'A' 0 'B' 0x10 0x10 'C' gives "AB" and "C".
    for (uint8_t b : bytes) {
        if (b == kBiosSeparator) {
            if (!run.empty()) runs.push_back(run);
            run.clear();
        } else if (b != 0) {
            run += char(b);
        }
    }
    if (!run.empty()) runs.push_back(run);
    return runs;
}

// An empty object counts as no capture.
bool BiosTextCaptured(std::span<const uint8_t> bytes) { return !bytes.empty() && bytes[0] == kBiosSeparator; }

}  // namespace corvane
