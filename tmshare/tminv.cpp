#include "tmshare/tminv.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/codec.h"
#include "common/dosdate.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/file.h"
#include "host/process.h"
#include "tmshare/clientstate.h"

namespace corvane {
namespace {

constexpr size_t kRec = filerec::kSize;
constexpr uint32_t kMaxCount = 0xFFFF;         // the stamps count in 16 bits
constexpr uint32_t kRecordHeadroom = 100;      // records of room added when an array grows
constexpr uint32_t kNameHeadroom = 3000;       // bytes of room added to a long-name area

// Room added when an object grows: the fixed headroom, or an eighth of what the
// object must hold once that is more. Every growth is followed by a compaction
// of the whole file, so a fixed step would make the cost of an entry grow with
// the size of the scan; a proportional one keeps the number of growths small.
uint64_t Headroom(uint64_t fixed, uint64_t needed) {
    return std::max(fixed, needed / 8);
}

constexpr size_t kFirstWindow = 32768;         // tree search window when memory is short
constexpr size_t kSmallestWindow = 64;
constexpr uint32_t kShareRead = 1;
constexpr uint32_t kShareNone = 0;
constexpr uint16_t kCompactAlways = 0;

// MachineInfo fields this module reads.
constexpr size_t kMachineNumber = 0;  // i16
constexpr size_t kRecordFlags = 599;  // u32
constexpr uint32_t kRecordShareServer = 0x01;

// Offset of the next long name of a set's area within object 54 (sets 1 and 2) or
// 5002 (the fixed area): a u32 each.
struct NameOffsetSlot {
    ObjectId id;
    uint32_t offset;
};
NameOffsetSlot NameOffsetSlotOf(int selector, int activeSet) {
    if (selector == 1) return {kSetNameOffsetsId, uint32_t(4 * (activeSet - 1))};
    return {kFixedNameOffsetId, 0};
}

bool ReadExact(ObjectPool pool, ObjectId id, void* buffer, uint32_t offset, uint32_t count) {
    return hDCReadObject(pool, id, buffer, offset, count) == int32_t(count);
}

bool WriteExact(ObjectPool pool, ObjectId id, const void* buffer, uint32_t offset, uint32_t count) {
    if (count == 0) return true;
    return hDCWriteObject(pool, id, buffer, offset, count) == int32_t(count);
}

void PutStamp(uint8_t* p, uint16_t count, uint16_t date, uint16_t flags) {
    PutU16(p + stamp::kCount, count);
    PutU16(p + stamp::kDate, date);
    PutU16(p + stamp::kFlags, flags);
}

void PutTreeNode(uint8_t* p, std::string_view name, uint32_t firstChild, uint16_t children) {
    std::memset(p, 0, kRec);
    PutU16(p + filerec::kDate, kUnknownDateTime);
    PutU16(p + filerec::kTime, kUnknownDateTime);
    PutU32(p + filerec::kSizeOrFirstChild, firstChild);
    PutU16(p + filerec::kSpare, 0xFFFF);
    PutU32(p + filerec::kParentIndex, 0);
    CopyText(std::span<uint8_t>(p + filerec::kShortName, filerec::kShortNameSize), name);
    PutU32(p + filerec::kLongNameOffset, kNoLongName);
    PutU16(p + filerec::kLongNameLength, uint16_t(name.size()));
    PutU16(p + filerec::kEntryFlags, kEntryDirectory);
    PutU16(p + filerec::kChildCount, children);
}

// The root "inv_head" and the drive nodes A: to Z:, as every directory array starts.
std::array<uint8_t, kTreeNodes * kRec> TreeNodes() {
    std::array<uint8_t, kTreeNodes * kRec> nodes{};
    PutTreeNode(nodes.data(), kRootNodeName, 1, uint16_t(kTreeNodes - 1));
    for (uint32_t i = 1; i < kTreeNodes; ++i) {
        char name[3] = {char('A' + i - 1), ':', 0};
        PutTreeNode(nodes.data() + i * kRec, name, 0, 0);
    }
    return nodes;
}

// A work buffer that may not be had: refused above the state's memory limit, or when
// the allocation itself fails.
bool TryAllocate(std::vector<uint8_t>* buffer, size_t size) {
    size_t limit = Tminv().memoryLimit;
    if (limit != 0 && size > limit) return false;
    try {
        buffer->assign(size, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::string_view NodeName(const uint8_t* node) {
    return FieldText(std::span<const uint8_t>(node + filerec::kShortName, filerec::kShortNameSize));
}

// Names compare without regard to case over at most 12 characters.
bool SameNodeName(std::string_view component, std::string_view name) {
    return EqualNoCase(component.substr(0, 12), name.substr(0, 12));
}

// Reads directory records either from a whole array in memory or window by window.
class NodeReader {
public:
    NodeReader(const std::vector<uint8_t>* whole) : whole_(whole) {}
    NodeReader(ObjectPool pool, ObjectId id, uint32_t count, std::vector<uint8_t>* window)
        : pool_(pool), id_(id), count_(count), window_(window),
          perWindow_(uint32_t(window->size() / kRec)) {}

    const uint8_t* Get(uint32_t index) {
        if (whole_) return size_t(index + 1) * kRec <= whole_->size() ? whole_->data() + index * kRec : nullptr;
        if (index >= count_) return nullptr;
        if (!loaded_ || index < start_ || index >= start_ + inWindow_) {
            start_ = index - index % perWindow_;
            inWindow_ = std::min(perWindow_, count_ - start_);
            loaded_ = ReadExact(pool_, id_, window_->data(), start_ * uint32_t(kRec), inWindow_ * uint32_t(kRec));
            if (!loaded_) return nullptr;
        }
        return window_->data() + (index - start_) * kRec;
    }

private:
    const std::vector<uint8_t>* whole_ = nullptr;
    ObjectPool pool_ = nullptr;
    ObjectId id_ = 0;
    uint32_t count_ = 0;
    std::vector<uint8_t>* window_ = nullptr;
    uint32_t perWindow_ = 1;
    uint32_t start_ = 0, inWindow_ = 0;
    bool loaded_ = false;
};

std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Finds the node that the tree path names. Every component must be found among the
// children of the node before it; a path that leaves the tree, or a node whose
// children lie outside the array, finds nothing (-1).
int64_t FindTreeNode(NodeReader& nodes, uint32_t dirCount, std::string_view treePath) {
    CV_REPORT(kTminvSource, std::string(treePath).c_str(), 4);
    std::vector<std::string_view> parts = SplitPath(treePath);
    if (parts.empty()) return -1;
    const uint8_t* root = nodes.Get(0);
    if (!root) return -1;
    // The first component is looked for among the root and the drive nodes.
    uint32_t first = 0;
    uint32_t span = uint32_t(GetU16(root + filerec::kChildCount)) + 1;
    int64_t current = -1;
    for (size_t level = 0; level < parts.size(); ++level) {
        if (level > 0) {
            const uint8_t* node = nodes.Get(uint32_t(current));
            if (!node) return -1;
            first = GetU32(node + filerec::kSizeOrFirstChild);
            span = GetU16(node + filerec::kChildCount);
            if (span == 0) return -1;  // no subdirectories recorded: the path leaves the tree
        }
        if (uint64_t(first) + span > dirCount) return -1;
        int64_t match = -1;
        for (uint32_t i = first; i < first + span; ++i) {
            const uint8_t* node = nodes.Get(i);
            if (!node) return -1;
            if (SameNodeName(parts[level], NodeName(node))) {
                match = i;
                CV_REPORT(kTminvSource, std::string(NodeName(node)).c_str(), 4);
                break;
            }
        }
        if (match < 0) return -1;
        current = match;
    }
    return current;
}

// The tree path of a directory: below the root, with a share's prefix replaced by the
// drive node of its mapping number. False when a share path has no mapping.
bool BuildTreePath(ObjectPool pool, uint16_t headerFlags, std::string_view path, std::string* tree) {
    if (headerFlags & kHdrShareScans) {
        std::vector<uint8_t> table;
        if (ReadWholeObject(pool, kShareMapId, &table, sharemap::kMaxSize) != ObjectState::Sound) return false;
        // The mapping the path lies within, at a path boundary as the share map tests
        // it; of nested mappings the outermost, so that one directory is always filed
        // under the same node whichever share of a run reached it.
        std::string_view best;
        uint16_t number = 0;
        for (size_t at = 0; at + sharemap::kEntrySize <= table.size(); at += sharemap::kEntrySize) {
            std::string_view prefix = FieldText(
                std::span<const uint8_t>(table.data() + at + sharemap::kPath, sharemap::kPathSize));
            if (!WithinDosPath(path, prefix) || (!best.empty() && prefix.size() >= best.size())) continue;
            best = prefix;
            number = GetU16(table.data() + at + sharemap::kNumber);
        }
        if (best.empty() || number >= 26) return false;
        const size_t cut = best.back() == '\\' ? best.size() - 1 : best.size();
        *tree = std::string(kRootNodeName) + '\\' + char('A' + number) + ':' + std::string(path.substr(cut));
        return true;
    }
    if (path == kRootNodeName)
        *tree = kRootNodeName;
    else
        *tree = std::string(kRootNodeName) + '\\' + std::string(path);
    return true;
}

// The end of the last long name that records [first, count) of an array point at,
// as far as the array holds them. A name that reaches past the area is damage the
// readers report; it moves nothing.
bool RecordedNamesEnd(ObjectPool pool, ObjectId id, uint32_t first, uint32_t count, uint32_t arraySize,
                      uint32_t areaSize, uint32_t* end) {
    count = std::min(count, uint32_t(arraySize / kRec));
    std::vector<uint8_t> window;
    size_t size = kFirstWindow;
    while (size >= kSmallestWindow && !TryAllocate(&window, size)) size /= 2;
    if (size < kSmallestWindow) return false;
    const uint32_t perWindow = uint32_t(size / kRec);
    for (uint32_t at = first; at < count; at += perWindow) {
        const uint32_t n = std::min(perWindow, count - at);
        if (!ReadExact(pool, id, window.data(), at * uint32_t(kRec), n * uint32_t(kRec))) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* rec = window.data() + size_t(i) * kRec;
            const uint32_t nameAt = GetU32(rec + filerec::kLongNameOffset);
            if (nameAt == kNoLongName) continue;
            const uint64_t nameEnd = uint64_t(nameAt) + GetU16(rec + filerec::kLongNameLength) + 1;
            if (nameEnd <= areaSize) *end = std::max(*end, uint32_t(nameEnd));
        }
    }
    return true;
}

// Where the next long names go in the set's area: past the last name its records
// point at, and past the offset kept in object 54 (or 5002) when that is larger. The
// kept offset alone is not trusted: a writer that keeps none leaves it zero, and the
// next names would go over the first. Files that lack the slot also step over the
// counted names. Derived once per open of the pool; later batches keep it current.
struct SetExtent {
    uint32_t dirCount, fileCount;     // from the set's entry
    uint32_t dirSize, fileSize, areaSize;  // of its three objects
};
bool NextNameOffset(ObjectPool pool, int selector, int activeSet, const InventorySet& set, const SetExtent& x,
                    uint16_t nameCount, uint32_t* used, bool* stale) {
    const uint32_t areaSize = x.areaSize;
    TminvState& st = Tminv();
    *stale = false;
    if (st.namesPool == pool && st.namesArea == set.longNames && st.namesDirs == x.dirCount &&
        st.namesFiles == x.fileCount && st.namesEnd <= areaSize) {
        *used = st.namesEnd;
        return true;
    }
    uint32_t end = 0;
    if (!RecordedNamesEnd(pool, set.dirArray, kTreeNodes, x.dirCount, x.dirSize, areaSize, &end) ||
        !RecordedNamesEnd(pool, set.fileArray, 0, x.fileCount, x.fileSize, areaSize, &end))
        return false;
    NameOffsetSlot slot = NameOffsetSlotOf(selector, activeSet);
    uint8_t raw[4];
    if (hDCGetObjectSize(pool, slot.id) >= int32_t(slot.offset + 4)) {
        if (!ReadExact(pool, slot.id, raw, slot.offset, 4)) return false;
        // An offset past the area is damage, not a place to write.
        if (GetU32(raw) <= areaSize) end = std::max(end, GetU32(raw));
        *stale = GetU32(raw) != end;
    } else if (nameCount > 0) {
        std::vector<uint8_t> area;
        if (!TryAllocate(&area, areaSize)) return false;
        if (!ReadExact(pool, set.longNames, area.data(), 0, areaSize)) return false;
        size_t at = 0;
        uint16_t i = 0;
        for (; i < nameCount; ++i) {
            const void* nul = std::memchr(area.data() + at, 0, area.size() - at);
            if (!nul) break;
            at = size_t(static_cast<const uint8_t*>(nul) - area.data()) + 1;
        }
        if (i == nameCount) end = std::max(end, uint32_t(at));
    }
    *used = end;
    return true;
}

// What NextNameOffset derived, once a batch has been written whole.
void KeepNameOffset(ObjectPool pool, ObjectId area, uint32_t dirCount, uint32_t fileCount, uint32_t end) {
    TminvState& st = Tminv();
    st.namesPool = pool;
    st.namesArea = area;
    st.namesDirs = dirCount;
    st.namesFiles = fileCount;
    st.namesEnd = end;
}

}  // namespace

TminvState& Tminv() {
    static TminvState state;
    return state;
}

void ForgetInventoryCache() {
    TminvState& st = Tminv();
    st.valid = false;
    st.pool = nullptr;
    st.dirArrayId = -1;
    st.dirArray.clear();
    st.dirArray.shrink_to_fit();
    st.namesPool = nullptr;
    st.namesArea = -1;
}

InventorySet InventorySetObjects(int set) {
    if (set == 1) return {kSet1DirArrayId, kSet1FileArrayId, kSet1LongNamesId, ScanEntryOffset(1)};
    if (set == 2) return {kSet2DirArrayId, kSet2FileArrayId, kSet2LongNamesId, ScanEntryOffset(2)};
    return {kFixedDirArrayId, kFixedFileArrayId, kFixedLongNamesId, counters::kFixedEntry};
}

std::string InventoryFileName(int16_t machineNumber) {
    return "F" + std::to_string(int(machineNumber)) + ".Y2K";
}

uint16_t TodayDosDate() {
    int64_t now = Diag().fixedTime ? Diag().fixedTime : host::UnixTimeNow();
    CivilTime t = LocalCivilTime(now);
    return PackDosDate(t.year, t.month, t.day);
}

int CloseInventoryFile(ObjectPool pool, uint16_t compactPercent) {
    if (pool && pool == Tminv().pool) ForgetInventoryCache();
    return hDCCloseObjectPool(pool, compactPercent);
}

SharedResultsPool::SharedResultsPool(uint16_t compactPercent) : compactPercent_(compactPercent) {
    ClientState& c = Client();
    if (!c.ResultsPool) {
        c.ResultsPool = OpenInventoryFile(c.MachineInfo, kInventoryWrite, {});
        openedHere_ = c.ResultsPool != nullptr;
    }
    pool_ = c.ResultsPool;
}

void SharedResultsPool::Release() {
    if (!openedHere_) return;
    openedHere_ = false;
    CloseInventoryFile(pool_, compactPercent_);
    pool_ = nullptr;
    Client().ResultsPool = nullptr;
}

namespace {

// The new pool's objects and their first contents.
bool FillInventoryFile(ObjectPool pool) {
    struct Initial {
        ObjectId id;
        uint32_t size;
    };
    static constexpr Initial kOrder[] = {
        {kScanHeaderId, kScanHeaderSize},       {kCountersId, kCountersObjectSize},
        {kFixedDirArrayId, kFixedDirArraySize}, {kFixedFileArrayId, kFixedFileArraySize},
        {kFixedNameOffsetId, kSpareObjectSize}, {kSet1DirArrayId, kNewDirArraySize},
        {kSet1FileArrayId, kFileArraySize},     {kSetNameOffsetsId, kSpareObjectSize},
        {kVersionListId, kVersionListSize},     {kStringsListId, kStringsListSize},
        {kSet1LongNamesId, kLongNameAreaSize},  {kSet2LongNamesId, kLongNameAreaSize},
        {kFixedLongNamesId, kFixedLongNameAreaSize},
    };
    bool ok = true;
    for (const Initial& o : kOrder) ok = ok && hDCAllocObject(pool, o.size, o.id) == o.id;

    uint16_t date = TodayDosDate();
    std::array<uint8_t, kScanHeaderSize> header{};
    PutU16(header.data() + scanhdr::kFormatVersion, kInventoryFormatVersion);
    PutU16(header.data() + scanhdr::kHeaderFlags, kHdrInitialFlags);
    PutU16(header.data() + scanhdr::kActiveSet, 1);

    std::array<uint8_t, kCountersObjectSize> counts{};
    PutStamp(counts.data() + counters::kFixedEntry + scanentry::kDirStamp, uint16_t(kTreeNodes), date, kStampAdded);
    PutStamp(counts.data() + counters::kFixedEntry + scanentry::kFileStamp, 0, date, kStampAdded);
    PutStamp(counts.data() + counters::kUnusedEntry + scanentry::kDirStamp, 0, date, kStampAdded);
    PutStamp(counts.data() + counters::kUnusedEntry + scanentry::kFileStamp, 0, date, kStampAdded);
    PutStamp(counts.data() + ScanEntryOffset(1) + scanentry::kDirStamp, uint16_t(kTreeNodes), date,
             kStampAdded | kStampUnderWay);
    PutStamp(counts.data() + ScanEntryOffset(1) + scanentry::kFileStamp, 0, date,
             kStampAdded | kStampUnderWay);

    auto nodes = TreeNodes();
    std::array<uint8_t, stamp::kSize> listStamp{};
    PutStamp(listStamp.data(), 0, date, kStampAdded);
    std::array<uint8_t, kSpareObjectSize> zero{};

    ok = ok && WriteExact(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize);
    ok = ok && WriteExact(pool, kCountersId, counts.data(), 0, kCountersObjectSize);
    for (ObjectId id : {kFixedDirArrayId, kSet1DirArrayId}) {
        ok = ok && WriteExact(pool, id, nodes.data(), 0, uint32_t(kRec));
        ok = ok && WriteExact(pool, id, nodes.data() + kRec, uint32_t(kRec), uint32_t(nodes.size() - kRec));
    }
    ok = ok && WriteExact(pool, kVersionListId, listStamp.data(), 0, stamp::kSize);
    ok = ok && WriteExact(pool, kStringsListId, listStamp.data(), 0, stamp::kSize);
    // Every set starts with its long names at offset 0.
    ok = ok && WriteExact(pool, kSetNameOffsetsId, zero.data(), 0, kSpareObjectSize);
    ok = ok && WriteExact(pool, kFixedNameOffsetId, zero.data(), 0, kSpareObjectSize);
    return ok;
}

}  // namespace

// Built beside under the same name with the extension .TMP and moved into place
// whole: a file killed in the making never stands under the result file's name.
int CreateInventoryFile(std::string_view dosPath) {
    const size_t slash = dosPath.rfind('\\');
    const size_t dot = dosPath.rfind('.');
    std::string temp(dosPath.substr(0, dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)
                                           ? dot
                                           : dosPath.size()));
    temp += ".TMP";
    return PlaceNewPool(temp, dosPath, FillInventoryFile, kCompactAlways) ? 1 : 0;
}

ObjectPool OpenInventoryFile(std::span<const uint8_t> machine, int mode, std::span<uint8_t> header) {
    int16_t number = GetI16(machine, kMachineNumber);
    uint32_t recordFlags = GetU32(machine, kRecordFlags);
    std::string path = Client().LibraryFile(InventoryFileName(number));

    auto create = [&]() {
        if (CreateInventoryFile(path)) return true;
        std::vector<char> msg(path.size() + sizeof kFileCannotBeCreated);
        std::snprintf(msg.data(), msg.size(), kFileCannotBeCreated, path.c_str());
        CV_REPORT(kTminvSource, msg.data(), 1);
        return false;
    };
    if (!host::Exists(path) && !create()) return nullptr;

    std::array<uint8_t, kScanHeaderSize> local{};
    std::span<uint8_t> hdr = header.size() >= kScanHeaderSize ? header.first(kScanHeaderSize)
                                                              : std::span<uint8_t>(local);
    bool readOnly = (mode & kInventoryRead) != 0;
    bool unusable = false;  // opened, and no run could ever use it
    auto openChecked = [&]() -> ObjectPool {
        unusable = false;
        ObjectPool pool = readOnly ? hDCOpenObjectPool(path, kPoolRead, kShareRead)
                                   : hDCOpenObjectPool(path, kPoolReadWrite, kShareNone);
        if (!pool) return nullptr;
        if (!ReadExact(pool, kScanHeaderId, hdr.data(), 0, kScanHeaderSize) ||
            GetU16(hdr, scanhdr::kFormatVersion) < kInventoryFormatVersion ||
            GetU16(hdr, scanhdr::kActiveSet) > 2) {
            hDCCloseObjectPool(pool, kCompactAlways);
            unusable = true;
            return nullptr;
        }
        return pool;
    };

    ObjectPool pool = openChecked();
    // A file too short, not a pool, or beyond repair would be refused on every run and
    // the machine never scanned again: it is kept beside as F%i.BAD and made anew.
    if (!pool && unusable && !readOnly) {
        const std::string bad = Client().LibraryFile("F" + std::to_string(int(number)) + ".BAD");
        host::DeleteFile(bad);
        if (host::MoveFile(path, bad)) {
            std::vector<char> msg(path.size() + bad.size() + sizeof kFileSetAside);
            std::snprintf(msg.data(), msg.size(), kFileSetAside, path.c_str(), bad.c_str());
            CV_REPORT(kTminvSource, msg.data(), 1);
            if (create()) pool = openChecked();
        }
    }
    if (!pool) return nullptr;
    // A file that holds share scans is not kept by a run for this workstation.
    if ((GetU16(hdr, scanhdr::kHeaderFlags) & kHdrShareScans) && !(recordFlags & kRecordShareServer)) {
        hDCCloseObjectPool(pool, kCompactAlways);
        host::DeleteFile(path);
        if (!create()) return nullptr;
        pool = openChecked();
        if (!pool) return nullptr;
    }
    ForgetInventoryCache();

    auto fail = [&]() -> ObjectPool {
        hDCCloseObjectPool(pool, kCompactAlways);
        return nullptr;
    };
    // An active set of 0 names no set (its entry slot is the unused one): set 1 is
    // started as after a completed scan, and the file is whole again.
    int active = GetU16(hdr, scanhdr::kActiveSet);
    uint8_t dirStamp[stamp::kSize];
    if (!ReadExact(pool, kCountersId, dirStamp, uint32_t(ScanEntryOffset(active)), stamp::kSize)) return fail();
    if (active != 0 && (GetU16(dirStamp + stamp::kFlags) & kStampUnderWay)) return pool;

    // The last scan is complete: start the other set and leave this one readable.
    int next = active == 1 ? 2 : 1;
    InventorySet set = InventorySetObjects(next);
    for (ObjectId id : {set.dirArray, set.fileArray, set.longNames}) hDCFreeObject(pool, id);
    if (hDCAllocObject(pool, kRestartDirArraySize, set.dirArray) != set.dirArray ||
        hDCAllocObject(pool, kFileArraySize, set.fileArray) != set.fileArray ||
        hDCAllocObject(pool, kLongNameAreaSize, set.longNames) != set.longNames)
        return fail();
    auto nodes = TreeNodes();
    uint16_t today = TodayDosDate();
    std::array<uint8_t, scanentry::kSize> entry{};
    PutStamp(entry.data() + scanentry::kDirStamp, uint16_t(kTreeNodes), today, kStampAdded | kStampUnderWay);
    PutStamp(entry.data() + scanentry::kFileStamp, 0, today, kStampAdded | kStampUnderWay);
    PutU16(hdr, scanhdr::kActiveSet, uint16_t(next));
    if (!WriteExact(pool, set.dirArray, nodes.data() + kRec, uint32_t(kRec), uint32_t(nodes.size() - kRec)) ||
        !WriteExact(pool, set.dirArray, nodes.data(), 0, uint32_t(kRec)) ||
        !WriteExact(pool, kCountersId, entry.data(), uint32_t(set.entryOffset), scanentry::kSize))
        return fail();
    NameOffsetSlot slot = NameOffsetSlotOf(1, next);
    if (hDCGetObjectSize(pool, slot.id) >= int32_t(slot.offset + 4)) {
        uint8_t zero[4] = {0, 0, 0, 0};
        if (!WriteExact(pool, slot.id, zero, slot.offset, 4)) return fail();
    }
    if (!WriteExact(pool, kScanHeaderId, hdr.data(), 0, kScanHeaderSize)) return fail();
    return pool;
}

int AddInventoryEntries(ObjectPool pool, std::span<const uint8_t> records, std::string_view path,
                        std::span<const uint8_t> longNames, int setSelector, int count, int* grew,
                        InventoryFull* full) {
    if (grew) *grew = 0;
    if (full) *full = kSetNotFull;
    if (!pool || count < 0 || records.size() < size_t(count) * kRec || path.empty()) return 0;
    TminvState& st = Tminv();

    // 1. Header, the set's objects, its entry and the counters.
    std::array<uint8_t, kScanHeaderSize> header{};
    if (!ReadExact(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize)) return 0;
    int active = GetU16(header, scanhdr::kActiveSet);
    if (setSelector == 1 && active != 1 && active != 2) return 0;
    InventorySet set = InventorySetObjects(setSelector == 1 ? active : 0);
    uint32_t dirSize = 0, fileSize = 0, nameSize = 0;
    if (MeasureObject(pool, set.dirArray, &dirSize) != ObjectState::Sound ||
        MeasureObject(pool, set.fileArray, &fileSize) != ObjectState::Sound ||
        MeasureObject(pool, set.longNames, &nameSize) != ObjectState::Sound)
        return 0;
    std::array<uint8_t, scanentry::kSize> entry{};
    std::array<uint8_t, counters::kSize> counts{};
    if (!ReadExact(pool, kCountersId, entry.data(), uint32_t(set.entryOffset), scanentry::kSize) ||
        !ReadExact(pool, kCountersId, counts.data(), 0, counters::kSize))
        return 0;
    uint32_t dirCount = GetU16(entry.data() + scanentry::kDirStamp + stamp::kCount);
    uint32_t fileCount = GetU16(entry.data() + scanentry::kFileStamp + stamp::kCount);
    if (dirCount < kTreeNodes || uint64_t(dirCount) * kRec > uint64_t(dirSize)) return 0;

    // 2. Where the long names of this batch go.
    uint32_t used = 0;
    bool staleOffset = false;  // the kept offset is rewritten even when no name is added
    if (!NextNameOffset(pool, setSelector, active, set, {dirCount, fileCount, dirSize, fileSize, nameSize},
                        GetU16(counts.data() + counters::kLongNameCount), &used, &staleOffset))
        return 0;

    // 3. The tree path.
    std::string treePath;
    if (!BuildTreePath(pool, GetU16(header, scanhdr::kHeaderFlags), path, &treePath)) return 0;

    // 4, 5. The directory node: from the array kept since the last batch, the whole
    // array read now, or window by window when it cannot be held at once.
    bool kept = st.cacheEnabled && st.valid && st.pool == pool && st.dirArrayId == set.dirArray &&
                st.dirArray.size() == size_t(dirCount) * kRec;
    std::vector<uint8_t> localArray, window;
    std::vector<uint8_t>* whole = nullptr;
    if (kept) {
        whole = &st.dirArray;
    } else {
        if (st.pool == pool) ForgetInventoryCache();
        if (TryAllocate(&localArray, size_t(dirCount) * kRec)) {
            if (!ReadExact(pool, set.dirArray, localArray.data(), 0, dirCount * uint32_t(kRec))) return 0;
            ++st.arrayLoads;
            whole = &localArray;
        } else {
            size_t size = kFirstWindow;
            while (size >= kSmallestWindow && !TryAllocate(&window, size)) size /= 2;
            if (size < kSmallestWindow) return 0;
        }
    }
    NodeReader nodes = whole ? NodeReader(whole) : NodeReader(pool, set.dirArray, dirCount, &window);
    int64_t found = FindTreeNode(nodes, dirCount, treePath);
    if (found < 0) return 0;
    uint32_t target = uint32_t(found);
    std::array<uint8_t, kRec> targetNode{};
    const uint8_t* t = nodes.Get(target);
    if (!t) return 0;
    std::memcpy(targetNode.data(), t, kRec);

    // 6. The records, directories and files apart, in their given order.
    std::vector<uint8_t> dirRecs, fileRecs;
    dirRecs.reserve(size_t(count) * kRec);
    fileRecs.reserve(size_t(count) * kRec);
    uint64_t bytesToAppend = 0;
    uint32_t namesAdded = 0;
    uint32_t nDirs = 0;
    for (int i = 0; i < count; ++i) {
        std::array<uint8_t, kRec> rec;
        std::memcpy(rec.data(), records.data() + size_t(i) * kRec, kRec);
        PutU16(rec.data() + filerec::kSpare, 0xFFFF);
        PutU32(rec.data() + filerec::kParentIndex, target);
        uint32_t nameAt = GetU32(rec.data() + filerec::kLongNameOffset);
        if (nameAt != kNoLongName) {
            uint32_t length = GetU16(rec.data() + filerec::kLongNameLength);
            // The name and its NUL must lie inside the walk's block.
            if (uint64_t(nameAt) + length + 1 > longNames.size() || longNames[nameAt + length] != 0) return 0;
            PutU32(rec.data() + filerec::kLongNameOffset, nameAt + used);
            ++namesAdded;
            bytesToAppend += length + 1;
        }
        bool isDir = (GetU16(rec.data() + filerec::kEntryFlags) & kEntryDirectory) != 0;
        if (isDir) {
            // A directory just found has no subdirectories yet.
            PutU32(rec.data() + filerec::kSizeOrFirstChild, 0);
            PutU16(rec.data() + filerec::kChildCount, 0);
            if (nDirs == 0 && GetU32(targetNode.data() + filerec::kSizeOrFirstChild) == 0)
                PutU32(targetNode.data() + filerec::kSizeOrFirstChild, dirCount + nDirs);
            ++nDirs;
            dirRecs.insert(dirRecs.end(), rec.begin(), rec.end());
        } else {
            fileRecs.insert(fileRecs.end(), rec.begin(), rec.end());
        }
    }
    uint32_t nFiles = uint32_t(count) - nDirs;
    if (bytesToAppend > longNames.size()) return 0;
    // Every name must lie within the bytes that are appended.
    for (int i = 0; i < count; ++i) {
        const uint8_t* rec = records.data() + size_t(i) * kRec;
        uint32_t nameAt = GetU32(rec + filerec::kLongNameOffset);
        if (nameAt != kNoLongName && uint64_t(nameAt) + GetU16(rec + filerec::kLongNameLength) + 1 > bytesToAppend)
            return 0;
    }

    // 7. Counts, stamps and flags. Counts are 16-bit: a batch that would overflow one
    // is refused rather than wrap and overwrite records already stored, and the
    // caller learns that the set is full.
    uint32_t newDirs = dirCount + nDirs;
    uint32_t newFiles = fileCount + nFiles;
    uint32_t children = GetU16(targetNode.data() + filerec::kChildCount) + nDirs;
    const uint64_t namesNeeded = uint64_t(used) + bytesToAppend;
    InventoryFull capacity = newDirs > kMaxCount || children > kMaxCount ? kSetFullDirectories
                             : newFiles > kMaxCount                      ? kSetFullFiles
                             : namesNeeded + Headroom(kNameHeadroom, namesNeeded) > 0xFFFFFFFFull
                                 ? kSetFullNames
                                 : kSetNotFull;
    if (capacity != kSetNotFull) {
        if (full) *full = capacity;
        return 0;
    }
    PutU16(targetNode.data() + filerec::kChildCount, uint16_t(children));
    uint16_t today = TodayDosDate();
    for (size_t s : {scanentry::kDirStamp, scanentry::kFileStamp}) {
        uint8_t* p = entry.data() + s;
        PutU16(p + stamp::kDate, today);
        PutU16(p + stamp::kFlags, uint16_t((GetU16(p + stamp::kFlags) | kStampAdded) & ~kStampCleared));
    }
    PutU16(entry.data() + scanentry::kDirStamp + stamp::kCount, uint16_t(newDirs));
    PutU16(entry.data() + scanentry::kFileStamp + stamp::kCount, uint16_t(newFiles));
    PutU16(header, scanhdr::kHeaderFlags, uint16_t(GetU16(header, scanhdr::kHeaderFlags) | kHdrRecordsAdded));
    PutU16(counts.data() + counters::kLongNameCount,
           uint16_t(GetU16(counts.data() + counters::kLongNameCount) + namesAdded));

    // 8. Growth with headroom, so that most batches are plain appends.
    bool grown = false;
    if (uint64_t(fileSize) < uint64_t(newFiles) * kRec) {
        if (!hDCReAllocObject(
                pool, set.fileArray,
                uint32_t((newFiles + nFiles + Headroom(kRecordHeadroom, newFiles)) * kRec)))
            return 0;
        grown = true;
    }
    if (uint64_t(dirSize) < uint64_t(newDirs) * kRec) {
        if (!hDCReAllocObject(
                pool, set.dirArray,
                uint32_t((newDirs + nDirs + Headroom(kRecordHeadroom, newDirs)) * kRec)))
            return 0;
        grown = true;
    }
    uint32_t namesEnd = used + uint32_t(bytesToAppend);
    if (uint32_t(nameSize) < namesEnd) {
        if (!hDCReAllocObject(pool, set.longNames,
                              uint32_t(namesNeeded + Headroom(kNameHeadroom, namesNeeded))))
            return 0;
        grown = true;
    }
    if (grown && grew) *grew = 1;

    // 9. Write back. A failure leaves what was written; the kept array is dropped
    // until the writes are known to be whole.
    bool keep = st.cacheEnabled && whole != nullptr;
    st.valid = false;
    bool ok = WriteExact(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) &&
              WriteExact(pool, kCountersId, entry.data(), uint32_t(set.entryOffset), scanentry::kSize) &&
              WriteExact(pool, kCountersId, counts.data(), 0, counters::kSize) &&
              WriteExact(pool, set.fileArray, fileRecs.data(), fileCount * uint32_t(kRec), nFiles * uint32_t(kRec));
    if (ok && nDirs > 0) {
        ok = WriteExact(pool, set.dirArray, targetNode.data(), target * uint32_t(kRec), uint32_t(kRec)) &&
             WriteExact(pool, set.dirArray, dirRecs.data(), dirCount * uint32_t(kRec), nDirs * uint32_t(kRec));
    }
    if (ok) ok = WriteExact(pool, set.longNames, longNames.data(), used, uint32_t(bytesToAppend));
    NameOffsetSlot slot = NameOffsetSlotOf(setSelector, active);
    if (ok && (bytesToAppend > 0 || staleOffset) && hDCGetObjectSize(pool, slot.id) >= int32_t(slot.offset + 4)) {
        uint8_t next[4];
        PutU32(next, namesEnd);
        ok = WriteExact(pool, slot.id, next, slot.offset, 4);
    }
    if (!ok) {
        ForgetInventoryCache();
        return 0;
    }
    KeepNameOffset(pool, set.longNames, newDirs, newFiles, namesEnd);

    if (keep) {
        std::vector<uint8_t> array = kept ? std::move(st.dirArray) : std::move(localArray);
        std::memcpy(array.data() + size_t(target) * kRec, targetNode.data(), kRec);
        try {
            array.insert(array.end(), dirRecs.begin(), dirRecs.end());
        } catch (const std::bad_alloc&) {
            ForgetInventoryCache();
            return 1;
        }
        st.dirArray = std::move(array);
        st.pool = pool;
        st.dirArrayId = set.dirArray;
        st.valid = true;
    }
    return 1;
}

}  // namespace corvane
