/*
 * Keeps a shared store of fixed-size machine records in an object pool: a header object with the
 * record count, flags and next machine number, a records object holding the records back to back,
 * and four sorted index objects whose entries are a record field followed by that record's 4-byte
 * offset. Searches repair the count, rebuild indexes that are marked invalid or that do not fit,
 * and check each hit against its record. Writers clear the header's kIndexesValid flag before
 * changing keyed records and set it again once every affected index is whole. RegisterMachine
 * reads a remembered number from an identity file, finds or adds the machine's record, then writes
 * the number back.
 */
#include "tmshare/tmmch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "common/codec.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/file.h"
#include "host/probes.h"
#include "host/process.h"
#include "tmshare/library.h"

namespace corvane {
namespace {

// Source name passed to CV_REPORT by ReportCannotOpen and by RegisterMachine's clone report.
constexpr const char* kSource = "..\\..\\..\\tmshare\\Tmmch";
// printf format taking the store's file name, filled by ReportCannotOpen.
constexpr const char* kFileCannotBeOpened = "The file %s cannot be opened.";  // string 4265
// Two %d values: first the number the identity file gave, then the number this machine ends up
// registered under; reported only after a registration that succeeded.
constexpr const char* kClonedIdentity =
    "The identity file gives machine %d, whose record describes another machine: this machine is "
    "registered as machine %d.";
// A computer name equal to this counts as unknown in KnownName, as an empty one does; the
// comparison is exact, so case matters.
constexpr std::string_view kUnknownName = "_Unknown";  // string 4313
// Share mode 0, passed by every open of the store and of the identity file in this file.
constexpr uint32_t kShareNone = 0;
// Most bytes moved by one read or write when RebuildIndex reads records or InsertIndexEntry shifts
// entries.
constexpr size_t kWindowBytes = 65535;
// A registration waits at most some 40 seconds for the store; a store temporary an
// hour old belongs to none that is still running, even with clocks that disagree.
constexpr int64_t kStaleTemporarySeconds = 3600;

// ---- header and records ----

bool ReadHeader(ObjectPool pool, MachineFileHeader& header) {
    // Succeeds only when the whole header is transferred; a short read counts as a failure.
    return hDCReadObject(pool, kMachineHeaderId, header.data(), 0, kMachineFileHeaderSize) ==
           int32_t(kMachineFileHeaderSize);
}

bool WriteHeader(ObjectPool pool, const MachineFileHeader& header) {
    return hDCWriteObject(pool, kMachineHeaderId, header.data(), 0, kMachineFileHeaderSize) ==
           int32_t(kMachineFileHeaderSize);
}

// The count is 16 bits, so the store holds at most 0xFFFF records; StoredRecordCount and
// AddMachineRecord keep to that limit.
uint16_t RecordCount(const MachineFileHeader& h) { return GetU16(h.data() + mfh::kCount); }
uint16_t HeaderFlags(const MachineFileHeader& h) { return GetU16(h.data() + mfh::kFlags); }
void SetHeaderFlags(MachineFileHeader& h, uint16_t f) { PutU16(h.data() + mfh::kFlags, f); }

// The header of a new store: the count is 0 through value-initialisation, the indexes count as
// valid, and numbering starts at kFirstMachineNumber.
MachineFileHeader CreationHeader() {
    MachineFileHeader h{};
    PutU16(h.data() + mfh::kVersion, kMachineFileVersion);
    PutU16(h.data() + mfh::kFlags, kIndexesValid);
    PutU16(h.data() + mfh::kNextNumber, uint16_t(kFirstMachineNumber));
    return h;
}

int16_t NumberOf(const MachineRecord& m) { return GetI16(m.data() + mi::kMachineNumber); }
uint32_t FlagsOf(const MachineRecord& m) { return GetU32(m.data() + mi::kRecordFlags); }
uint16_t BiosFlagsOf(const MachineRecord& m) { return GetU16(m.data() + mi::kBiosFlags); }

// A view of at most `size` bytes from `offset`; FieldText decides where the text ends inside them.
std::string_view TextOf(const MachineRecord& m, size_t offset, size_t size) {
    return FieldText(std::span<const uint8_t>(m).subspan(offset, size));
}

// Case-insensitive, so "Pc1" and "PC1" match; used for names, domains and SMS ids.
bool SameText(const MachineRecord& a, const MachineRecord& b, size_t offset, size_t size) {
    return EqualNoCase(TextOf(a, offset, size), TextOf(b, offset, size));
}

// Raw byte comparison, used for the adapter address and numeric fields.
bool SameBytes(const MachineRecord& a, const MachineRecord& b, size_t offset, size_t size) {
    return std::memcmp(a.data() + offset, b.data() + offset, size) == 0;
}

// ---- index entries ----

int CompareTextNoCase(const uint8_t* a, const uint8_t* b, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        unsigned char ca = uint8_t(UpperChar(char(a[i])));
        unsigned char cb = uint8_t(UpperChar(char(b[i])));
        if (ca != cb) return ca < cb ? -1 : 1;
        // Both texts end here: whatever follows the terminator is ignored.
        if (ca == 0) return 0;
    }
    return 0;
}

// Entries sort by key, and among equal keys the newer record (the higher offset)
// comes first, as insertion places them.
int CompareEntries(ObjectId index, size_t width, const uint8_t* a, const uint8_t* b) {
    int c = CompareIndexKeys(index, a, b);
    if (c != 0) return c;
    // The offset is stored right after the key. Example: equal keys with offsets 0 and 1024 give
    // -1 for the one at 1024, which therefore sorts first.
    uint32_t oa = GetU32(a + width), ob = GetU32(b + width);
    return oa == ob ? 0 : (oa > ob ? -1 : 1);
}

// An entry is `size` bytes, the key plus a 4-byte offset; swapping an entry with itself is
// skipped.
void SwapEntries(uint8_t* a, uint8_t* b, size_t size) {
    if (a != b) std::swap_ranges(a, a + size, b);
}

// Quicksort of fixed-size entries: the middle entry is moved to the front as the
// pivot, the rest partitioned by less-than; the smaller side recurses, the larger
// one loops, so the depth stays logarithmic.
void SortEntries(ObjectId index, size_t width, uint8_t* base, size_t n) {
    // Each entry holds the key followed by a 4-byte record offset.
    const size_t size = width + 4;
    while (n > 1) {
        SwapEntries(base, base + (n / 2) * size, size);
        size_t last = 0;
        // Partition step: `last` marks the end of the group below the pivot, and entries equal to
        // the pivot stay on the upper side.
        for (size_t i = 1; i < n; ++i)
            if (CompareEntries(index, width, base + i * size, base) < 0)
                SwapEntries(base + (++last) * size, base + i * size, size);
        // The pivot moves to position `last`, with every entry before it below it and none after
        // it below it.
        SwapEntries(base, base + last * size, size);
        size_t lower = last, upper = n - last - 1;
        uint8_t* upperBase = base + (last + 1) * size;
        // Example: n 10 and last 3 give lower 3 and upper 6; the 3 entries recurse, and the loop
        // goes on with the 6.
        if (lower < upper) {
            SortEntries(index, width, base, lower);
            base = upperBase;
            n = upper;
        } else {
            SortEntries(index, width, upperBase, upper);
            n = lower;
        }
    }
}

// A copy of an index object's leading header: the valid word (1 when the entries are complete),
// the entry count and the entry size.
struct IndexHeader {
    uint16_t valid = 0;
    uint16_t count = 0;
    uint16_t entrySize = 0;
};

// Fails when the header cannot be read whole, as when the index object does not exist.
bool ReadIndexHeader(ObjectPool pool, ObjectId index, IndexHeader* h) {
    uint8_t b[idx::kHeaderSize];
    if (hDCReadObject(pool, index, b, 0, idx::kHeaderSize) != int32_t(idx::kHeaderSize)) return false;
    h->valid = GetU16(b + idx::kValid);
    h->count = GetU16(b + idx::kCount);
    h->entrySize = GetU16(b + idx::kEntrySize);
    return true;
}

// RebuildIndex and InsertIndexEntry write valid 0 before touching the entries and 1 after, so a
// change that is cut off leaves an index that ValidIndex rejects.
bool WriteIndexHeader(ObjectPool pool, ObjectId index, uint16_t valid, uint16_t count,
                      uint16_t entrySize) {
    uint8_t b[idx::kHeaderSize];
    PutU16(b + idx::kValid, valid);
    PutU16(b + idx::kCount, count);
    PutU16(b + idx::kEntrySize, entrySize);
    return hDCWriteObject(pool, index, b, 0, idx::kHeaderSize) == int32_t(idx::kHeaderSize);
}

// Entry i lies after the index header; with 6-byte entries, entry 3 starts at kHeaderSize + 18.
bool ReadEntry(ObjectPool pool, ObjectId index, size_t size, uint32_t i, uint8_t* entry) {
    return hDCReadObject(pool, index, entry, uint32_t(idx::kHeaderSize + i * size), uint32_t(size)) ==
           int32_t(size);
}

// Makes an object exactly `size` bytes long, creating it when missing.
bool SizeObject(ObjectPool pool, ObjectId id, uint32_t size) {
    // A negative size means that the object does not exist.
    int32_t now = hDCGetObjectSize(pool, id);
    // hDCAllocObject gives back the id it created on success, and hDCReAllocObject gives 1.
    if (now < 0) return hDCAllocObject(pool, size, id) == id;
    if (uint32_t(now) == size) return true;
    return hDCReAllocObject(pool, id, size) == 1;
}

// First entry whose key is not less than `key`, over the whole index (a binary
// search that reads one entry per step). -1 when an entry cannot be read.
int64_t LowerBound(ObjectPool pool, ObjectId index, size_t size, uint32_t count,
                   const uint8_t* key) {
    // Half-open range [lo, hi); the result lies between 0 and count, and is count when every key
    // is less. Example: keys 10, 20, 20, 30 searched for 20 give 1, the first 20.
    uint32_t lo = 0, hi = count;
    std::vector<uint8_t> entry(size);
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (!ReadEntry(pool, index, size, mid, entry.data())) return -1;
        // Keys only: the offset after the key is ignored, so among equal keys the first in the
        // index is found.
        if (CompareIndexKeys(index, entry.data(), key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// An index can be used only when it is complete and its entries have the size that the current key
// layout gives.
bool ValidIndex(const IndexHeader& h, const IndexKey& key) {
    return h.valid == 1 && h.entrySize == key.EntrySize();
}

// ---- the record count ----

bool IsMachineNumber(int16_t n) { return n >= kFirstMachineNumber && n <= kLastMachineNumber; }

// The number stored in record slot `slot`, or 0 when it cannot be read.
int16_t SlotNumber(ObjectPool pool, uint32_t slot) {
    uint8_t b[2];
    if (hDCReadObject(pool, kMachineRecordsId, b, slot * uint32_t(kMachineInfoSize), 2) != 2) return 0;
    // 0 is below kFirstMachineNumber, so an unreadable slot counts as never written.
    return GetI16(b);
}

// True when the number index holds an entry for `number` that points at `slot`: the
// evidence that a record beyond the header's count was really added.
bool NumberIndexPointsAt(ObjectPool pool, uint32_t slot, int16_t number) {
    IndexHeader h;
    IndexKey k;
    IndexKeyOf(kNumberIndexId, &k);
    // A missing index or one of another layout gives no evidence, so the slot counts as unwritten.
    if (!ReadIndexHeader(pool, kNumberIndexId, &h) || h.entrySize != k.EntrySize()) return false;
    uint8_t key[2];
    PutI16(key, number);
    // Walks every entry holding `number`, because numbers can be held twice, until one points at
    // `slot`; a LowerBound of -1 skips the loop.
    int64_t at = LowerBound(pool, kNumberIndexId, k.EntrySize(), h.count, key);
    // A number-index entry: the 2-byte number and the 4-byte offset.
    uint8_t entry[6];
    for (int64_t i = at; i >= 0 && i < h.count; ++i) {
        if (!ReadEntry(pool, kNumberIndexId, k.EntrySize(), uint32_t(i), entry) || GetI16(entry) != number) break;
        if (GetU32(entry + k.width) == slot * uint32_t(kMachineInfoSize)) return true;
    }
    return false;
}

// The number of records the store really holds, judged from the records object: a
// counted slot without a machine number was never written (the count ran ahead), an
// uncounted slot with one that the number index points at was written and indexed
// (the count fell behind); a lost records object holds none.
uint32_t StoredRecordCount(ObjectPool pool, const MachineFileHeader& header) {
    const int32_t size = hDCGetObjectSize(pool, kMachineRecordsId);
    if (size < 0) return 0;
    // Slots that fit in the records object, capped at 0xFFFF because the count is 16 bits.
    const uint32_t capacity = std::min<uint32_t>(uint32_t(size) / kMachineInfoSize, 0xFFFF);
    uint32_t n = std::min<uint32_t>(RecordCount(header), capacity);
    while (n > 0 && !IsMachineNumber(SlotNumber(pool, n - 1))) --n;
    // A count that ran ahead and was lowered is not also looked past: the trimmed count stands.
    if (n < RecordCount(header)) return n;
    // Extends over slots past the count that hold a number the number index points at. Example:
    // count 5, slots 5 and 6 written and indexed, slot 7 blank: 7.
    while (n < capacity) {
        const int16_t number = SlotNumber(pool, n);
        if (!IsMachineNumber(number) || !NumberIndexPointsAt(pool, n, number)) break;
        ++n;
    }
    return n;
}

// Sets the header's count to what the store holds; a changed count leaves the
// indexes to be rebuilt from the records. False when the header cannot be written.
bool RepairRecordCount(ObjectPool pool, MachineFileHeader& header) {
    const uint32_t n = StoredRecordCount(pool, header);
    // An unchanged count leaves the header and its flags untouched.
    if (n == RecordCount(header)) return true;
    PutU16(header.data() + mfh::kCount, uint16_t(n));
    // With the flag cleared, FindAcceptedRecord rebuilds every index before its next search.
    SetHeaderFlags(header, HeaderFlags(header) & ~kIndexesValid);
    return WriteHeader(pool, header);
}

// Verifies the store: the header's count, and each index valid, one entry per
// record, sorted, its entries pointing at distinct records. `full` reads the records
// too: machine numbers held once (a fault that no rebuild of the indexes mends) and
// each entry's key equal to its record's. 1 when clean; else 0 with one line per
// fault in `faults`, the first few of a kind.
int CheckStore(ObjectPool pool, std::vector<std::string>* faults, bool full) {
    constexpr size_t kShownPerKind = 5;
    size_t total = 0;
    // Every fault is counted, even when `faults` is null, so the result holds without a list.
    auto fault = [&](std::string text) {
        ++total;
        if (faults) faults->push_back(std::move(text));
    };
    MachineFileHeader header{};
    if (!ReadHeader(pool, header)) {
        fault("the store header cannot be read");
        return 0;
    }
    if (!(HeaderFlags(header) & kIndexesValid)) fault("the store's indexes are marked invalid");
    // The indexes are checked against the count the store really holds, not the header's.
    const uint32_t count = StoredRecordCount(pool, header);
    if (count != RecordCount(header))
        fault("the header counts " + std::to_string(RecordCount(header)) + " records, the store holds " +
              std::to_string(count));
    std::vector<uint8_t> records(full ? size_t(count) * kMachineInfoSize : 0);
    if (full && count && hDCReadObject(pool, kMachineRecordsId, records.data(), 0, uint32_t(records.size())) !=
                     int32_t(records.size())) {
        fault("the records cannot be read");
        return 0;
    }
    if (full) {
        std::map<int16_t, size_t> held;
        // Counts the records holding each machine number; std::map lists the numbers in ascending
        // order.
        for (uint32_t r = 0; r < count; ++r) ++held[GetI16(records.data() + size_t(r) * kMachineInfoSize)];
        size_t shown = 0;
        for (const auto& [number, times] : held)
            if (times > 1 && shown++ < kShownPerKind)
                fault("machine number " + std::to_string(number) + " is held by " + std::to_string(times) +
                      " records");
    }
    // A failed structural check (missing, wrong size or count, short) skips the entry checks for
    // that index.
    for (ObjectId index : kMachineIndexes) {
        IndexKey k;
        IndexKeyOf(index, &k);
        const size_t size = k.EntrySize();
        const std::string name = "index " + std::to_string(index);
        IndexHeader h;
        if (!ReadIndexHeader(pool, index, &h)) {
            fault(name + " is missing");
            continue;
        }
        if (h.valid != 1) fault(name + " is marked invalid");
        if (h.entrySize != size) {
            fault(name + " has entries of " + std::to_string(h.entrySize) + " bytes");
            continue;
        }
        if (h.count != count) {
            fault(name + " has " + std::to_string(h.count) + " entries for " + std::to_string(count) + " records");
            continue;
        }
        std::vector<uint8_t> entries(size_t(count) * size);
        if (count && hDCReadObject(pool, index, entries.data(), uint32_t(idx::kHeaderSize),
                                   uint32_t(entries.size())) != int32_t(entries.size())) {
            fault(name + " is shorter than its entries");
            continue;
        }
        // One flag per record, to find two entries pointing at the same record.
        std::vector<bool> seen(count, false);
        size_t shown = 0;
        // Every faulty entry is counted in `shown`, but only the first kShownPerKind are reported;
        // the rest are summed at the end.
        auto entryFault = [&](const std::string& text) {
            if (shown++ < kShownPerKind) fault(text);
        };
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = entries.data() + size_t(i) * size;
            auto at = [&] { return name + " entry " + std::to_string(i); };
            // Compares keys only, so equal keys pass in any offset order.
            if (i > 0 && CompareIndexKeys(index, e - size, e) > 0) entryFault(at() + " is out of order");
            uint32_t offset = GetU32(e + k.width);
            // An offset must start a record slot inside the counted records.
            if (offset % kMachineInfoSize != 0 || offset / kMachineInfoSize >= count) {
                entryFault(at() + " points outside the records (offset " + std::to_string(offset) + ")");
                continue;
            }
            // The entry's key is compared with the same field in the record it points at.
            if (full && CompareIndexKeys(index, e, records.data() + offset + k.field) != 0)
                entryFault(at() + " points at a record with another key");
            if (seen[offset / kMachineInfoSize]) entryFault(at() + " points at a record twice");
            seen[offset / kMachineInfoSize] = true;
        }
        if (shown > kShownPerKind)
            fault(name + ": " + std::to_string(shown - kShownPerKind) + " more faulty entries");
    }
    return total == 0 ? 1 : 0;
}

// ---- identity file ----

std::string IdentityPath(int drive) {
    // Drive 0 is A and 2 is C: IdentityPath(2) is "C:\" followed by the identity file's name.
    std::string path = "?:\\";
    path[0] = char('A' + drive);
    return path + kIdentityFileName;
}

// Creates the store with its header under a name of its own and moves it into place
// only when no other machine has created it meanwhile, so a store that another
// machine filled is never replaced by an empty one.
bool CreateMachineFile(const std::string& path) {
    // "MCH", five hex digits and ".TMP" make 12 characters plus the NUL in 16 bytes; the process
    // id is masked to 20 bits so it never takes more than five digits.
    char name[16];
    std::snprintf(name, sizeof name, "MCH%05lX.TMP", host::CurrentProcessId() & 0xFFFFF);
    // The callback gives the new pool its header object and writes the creation header into it.
    return PlaceNewPool(Client().LibraryFile(name), path, [](ObjectPool pool) {
        MachineFileHeader header = CreationHeader();
        return hDCAllocObject(pool, kMachineFileHeaderSize, kMachineHeaderId) == kMachineHeaderId &&
               WriteHeader(pool, header);
    }, 100);
}

// A store temporary left by a registration killed before its move: removed once it is
// older than any registration could take (and open nowhere).
void RemoveStaleStoreTemporaries() {
    // An empty directory name leaves nothing to scan.
    const std::string dir = Client().LibraryFile("");
    host::DirEnum list;
    if (dir.empty() || !list.Open(dir, false)) return;
    // Files last written before this moment are stale: at time 10000, before is 6400.
    const int64_t before = host::UnixTimeNow() - kStaleTemporarySeconds;
    host::DirEntry e;
    while (list.Next(&e)) {
        const std::string_view n = e.longName;
        // Matches the names that CreateMachineFile makes: 12 characters, "MCH", five hex digits
        // and ".TMP", the letters in either case.
        const bool temporary = e.isRegular && n.size() == 12 && StartsWithNoCase(n, "MCH") &&
                               EqualNoCase(n.substr(8), ".TMP") &&
                               n.substr(3, 5).find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
        // A write time of 0 or below is unknown, so that file is kept.
        if (temporary && e.writeTime > 0 && e.writeTime < before) host::DeleteFile(dir + e.longName);
    }
}

void ReportCannotOpen() {
    // snprintf cuts a longer message at 299 characters.
    char message[300];
    std::snprintf(message, sizeof message, kFileCannotBeOpened, kMachineFileName);
    CV_REPORT(kSource, message, 1);
}

// The disks of the found record agree with the machine's when most of its volume
// serials are still there.
bool DisksAgree(const MachineRecord& found, const MachineRecord& machine) {
    uint32_t serials = 0, matches = 0;
    for (int i = 0; i < int(mi::kDriveCount); ++i) {
        // Each drive slot's serial; values below kFirstSerial are not volume serials and are
        // skipped.
        uint32_t s = GetU32(found.data() + de::Offset(i) + de::kKindOrSerial);
        if (s < kFirstSerial) continue;
        ++serials;
        // A serial counts as matched when any drive slot of the machine holds it.
        for (int j = 0; j < int(mi::kDriveCount); ++j) {
            if (GetU32(machine.data() + de::Offset(j) + de::kKindOrSerial) == s) {
                ++matches;
                break;
            }
        }
    }
    // No serials, or none matched: the disks disagree.
    if (serials == 0 || matches == 0) return false;
    // Integer division: they agree when serials < 3 × matches, more than a third matched. Example:
    // 6 serials with 2 matches give 3, disagree; with 3 matches, 2, agree.
    return serials / matches < 3;
}

// Only the number is taken from the found record; the machine's other fields stay as they were
// read.
void CopyNumber(MachineRecord& machine, const MachineRecord& found) {
    PutI16(machine.data() + mi::kMachineNumber, NumberOf(found));
}

// The address is known when any of its bytes is not 0.
bool KnownAddress(const MachineRecord& m) {
    const uint8_t* a = m.data() + mi::kNicAddress;
    return std::any_of(a, a + mi::kNicSize, [](uint8_t b) { return b != 0; });
}

// Unknown when empty or equal to the placeholder name.
bool KnownName(const MachineRecord& m) {
    std::string_view name = TextOf(m, mi::kComputerName, mi::kNameSize);
    return !name.empty() && name != kUnknownName;
}

// The record that an identity file's number leads to describes another machine: a
// share server, or a workstation whose address and name both differ from this
// machine's, both known on each side (a disk copied to another PC).
bool AnotherMachine(const MachineRecord& stored, const MachineRecord& machine) {
    // A share server's record never belongs to this workstation's identity.
    if (FlagsOf(stored) & kRecordServer) return true;
    // Either side with an unknown address or name keeps the record as this machine's, as does an
    // address or a name that matches.
    return KnownAddress(stored) && KnownAddress(machine) && KnownName(stored) && KnownName(machine) &&
           !SameBytes(stored, machine, mi::kNicAddress, mi::kNicSize) &&
           !SameText(stored, machine, mi::kComputerName, mi::kNameSize);
}

}  // namespace

// A function-local static: one state for the process, made on first call.
MachineIdState& MachineId() {
    static MachineIdState state;
    return state;
}

// One tuning and random state for the process, made on first call.
TmmchState& Tmmch() {
    static TmmchState state;
    return state;
}

// Seeds once from the time, process id and tick count, then advances the stored state by one step
// of a minimal-standard generator per call.
int TmmchRandom() {
    TmmchState& s = Tmmch();
    if (!s.seeded) {
        std::seed_seq seq{uint32_t(host::UnixTimeNow()), uint32_t(host::CurrentProcessId()),
                          host::TickCount()};
        seq.generate(&s.random, &s.random + 1);
        if (s.random == 0) s.random = 1;
        s.seeded = true;
    }
    std::minstd_rand gen(s.random);
    s.random = uint32_t(gen());
    // Bits 8 to 22 of the new state, so 0 to 32767: state 0x00123456 gives 0x1234, 4660.
    return int((s.random >> 8) & 0x7FFF);
}

// Swaps the number's two bytes and XORs a constant: 0x0102 becomes 0x0201, then 0x10EA. Stored
// beside each number in an identity slot, and checked again when RegisterMachine reads the slot.
uint16_t IdentityCheckWord(int16_t number) {
    uint16_t n = uint16_t(number);
    return uint16_t(((n & 0xFF) << 8 | n >> 8) ^ 0x12EB);
}

// Maps each of the four indexes to the record field its entries copy and that field's width; any
// other id gives false, and callers then give up.
bool IndexKeyOf(ObjectId index, IndexKey* key) {
    switch (index) {
        case kNumberIndexId: *key = {mi::kMachineNumber, 2}; return true;
        case kSmsIndexId: *key = {mi::kSmsId, mi::kSmsIdSize}; return true;
        case kNicIndexId: *key = {mi::kNicAddress, mi::kNicSize}; return true;
        case kNameIndexId: *key = {mi::kComputerName, mi::kNameSize}; return true;
        default: return false;
    }
}

// Both pointers address key bytes, at an entry's start or at a record's field. Numbers compare
// signed, SMS ids and names case-insensitively, addresses byte by byte; any other index compares
// equal.
int CompareIndexKeys(ObjectId index, const uint8_t* a, const uint8_t* b) {
    switch (index) {
        case kNumberIndexId: {
            int16_t x = GetI16(a), y = GetI16(b);
            return x == y ? 0 : (x < y ? -1 : 1);
        }
        case kSmsIndexId: return CompareTextNoCase(a, b, mi::kSmsIdSize);
        case kNameIndexId: return CompareTextNoCase(a, b, mi::kNameSize);
        case kNicIndexId: {
            int c = std::memcmp(a, b, mi::kNicSize);
            return c == 0 ? 0 : (c < 0 ? -1 : 1);
        }
        default: return 0;
    }
}

// ---- the store ----

ObjectPool OpenMachineFile(uint32_t access, uint32_t share, MachineFileHeader* header) {
    std::string path = Client().LibraryFile(kMachineFileName);
    if (!host::Exists(path)) {
        if (access != kPoolReadWrite) return nullptr;
        if (!CreateMachineFile(path) && !host::Exists(path)) return nullptr;
    }
    uint32_t attributes = 0;
    // A read-only file is refused to a read-write open.
    if (access == kPoolReadWrite && host::GetAttributes(path, &attributes) &&
        (attributes & host::kAttrReadOnly))
        return nullptr;
    // A nonzero CheckPoolLock result ends the open before any attempt.
    if (CheckPoolLock(path, 1)) return nullptr;
    // Four attempts with waits of 1–2 s, 2–3 s and 3–4 s between them, randomised so that machines
    // starting together do not retry together.
    for (uint32_t attempt = 1; attempt <= 4; ++attempt) {
        ObjectPool pool = hDCOpenObjectPool(path, access, share);
        if (pool) {
            if (!header) return pool;
            // With a header wanted, a store whose header cannot be read is closed and treated as
            // unopened.
            if (ReadHeader(pool, *header)) return pool;
            hDCCloseObjectPool(pool, 100);
            return nullptr;
        }
        if (attempt < 4) host::Sleep(uint32_t(TmmchRandom() % 1000) + 1000 * attempt);
    }
    return nullptr;
}

int32_t FindMachineRecord(ObjectPool pool, const MachineRecord& key, ObjectId index,
                          MachineRecord* record) {
    // Accepts servers and workstations alike.
    return FindAcceptedRecord(pool, key, index, record, RecordKind::Any);
}

int32_t FindAcceptedRecord(ObjectPool pool, const MachineRecord& key, ObjectId index, MachineRecord* record,
                           RecordKind kind) {
    IndexKey k;
    if (!IndexKeyOf(index, &k)) return -1;
    bool opened = false;
    MachineFileHeader header{};
    // With no pool given, the store is opened here and closed before returning.
    if (!pool) {
        pool = OpenMachineFile(kPoolReadWrite, kShareNone, &header);
        if (!pool) return -1;
        opened = true;
    }
    // Any accepts every record; otherwise the record's server flag must match the kind asked for.
    auto accepted = [kind](const MachineRecord& m) {
        const bool server = FlagsOf(m) & kRecordServer;
        return kind == RecordKind::Any || (kind == RecordKind::Server) == server;
    };
    const size_t size = k.EntrySize();
    int32_t result = -1;
    // An entry whose record does not carry the searched key shows a stale index: the
    // indexes are rebuilt from the records and the search runs once more.
    for (int pass = 0; pass < 2; ++pass) {
        // The count is repaired on every pass, so `count` matches the records.
        if (!ReadHeader(pool, header) || !RepairRecordCount(pool, header)) break;
        // Every index is rebuilt on the second pass, and on the first when the header marks them
        // invalid.
        if ((pass > 0 || !(HeaderFlags(header) & kIndexesValid)) && !RebuildIndexes(pool, header)) break;
        const uint32_t count = RecordCount(header);
        IndexHeader h;
        // This index alone is rebuilt when it is incomplete, of another layout or differently
        // counted.
        if (!ReadIndexHeader(pool, index, &h) || !ValidIndex(h, k) || h.count != count) {
            if (!RebuildIndex(pool, index) || !ReadIndexHeader(pool, index, &h)) break;
        }
        // An empty index finds nothing.
        if (h.count == 0 || h.entrySize != size) break;
        int64_t at = LowerBound(pool, index, size, h.count, key.data() + k.field);
        if (at < 0) break;
        bool stale = false;
        std::vector<uint8_t> entry(size);
        MachineRecord found{};
        // Equal keys sort newer record first, so among duplicates the newest accepted record wins;
        // records of the wrong kind are passed over.
        for (uint32_t i = uint32_t(at); i < h.count && result < 0 && !stale; ++i) {
            if (!ReadEntry(pool, index, size, i, entry.data())) {
                stale = true;
                break;
            }
            if (CompareIndexKeys(index, entry.data(), key.data() + k.field) != 0) break;
            const uint32_t offset = GetU32(entry.data() + k.width);
            // Stale when the offset is misaligned, beyond the count, unreadable, or leads to a
            // record with another key.
            stale = offset % kMachineInfoSize != 0 || offset / kMachineInfoSize >= count ||
                    hDCReadObject(pool, kMachineRecordsId, found.data(), offset, kMachineInfoSize) !=
                        int32_t(kMachineInfoSize) ||
                    CompareIndexKeys(index, found.data() + k.field, key.data() + k.field) != 0;
            // A stale entry ends the loop through its condition; a record of the wrong kind only
            // moves on.
            if (stale || !accepted(found)) continue;
            if (record) *record = found;
            result = int32_t(offset);
        }
        // A clean pass ends the search; a stale one is retried once after a full rebuild, and a
        // second stale pass leaves -1.
        if (!stale) break;
    }
    if (opened) hDCCloseObjectPool(pool, 100);
    return result;
}

// Rebuilds one index from the records: entries are built in memory-bounded runs and sorted;
// several runs are merged through the scratch object. The count comes from the header, which the
// caller is expected to have repaired.
int RebuildIndex(ObjectPool pool, ObjectId index) {
    IndexKey k;
    if (!IndexKeyOf(index, &k)) return 0;
    MachineFileHeader header{};
    if (!ReadHeader(pool, header)) return 0;
    const uint32_t n = RecordCount(header);
    const size_t size = k.EntrySize();
    const uint32_t objectSize = uint32_t(idx::kHeaderSize + n * size);
    // Both objects get the full index size, even when a single run leaves the scratch object
    // unused.
    if (!SizeObject(pool, index, objectSize) || !SizeObject(pool, kIndexScratchId, objectSize)) return 0;
    if (!WriteIndexHeader(pool, index, 0, uint16_t(n), uint16_t(size))) return 0;
    // An empty store gives an empty index, marked valid at once.
    if (n == 0) return WriteIndexHeader(pool, index, 1, 0, uint16_t(size)) ? 1 : 0;

    // Runs of `piece` entries are built from the records and sorted in memory; when
    // more than one run is needed they wait in object 5001 and are merged from there.
    const size_t piece = std::max<size_t>(2, Tmmch().rebuildMemoryBytes / size);
    const uint32_t runs = uint32_t((n + piece - 1) / piece);
    // A single run is written straight into the index and needs no merge.
    const ObjectId target = runs == 1 ? index : kIndexScratchId;
    std::vector<uint8_t> entries;
    std::vector<uint8_t> records;
    const uint32_t recordsPerRead = uint32_t(kWindowBytes / kMachineInfoSize);
    for (uint32_t start = 0; start < n; start += uint32_t(piece)) {
        uint32_t count = uint32_t(std::min<size_t>(piece, n - start));
        entries.assign(size_t(count) * size, 0);
        for (uint32_t done = 0; done < count;) {
            uint32_t batch = std::min(recordsPerRead, count - done);
            records.resize(size_t(batch) * kMachineInfoSize);
            // The byte offset of the batch's first record, and the base of the offsets stored in
            // its entries.
            uint32_t at = (start + done) * uint32_t(kMachineInfoSize);
            if (hDCReadObject(pool, kMachineRecordsId, records.data(), at, uint32_t(records.size())) !=
                int32_t(records.size()))
                return 0;
            for (uint32_t r = 0; r < batch; ++r) {
                uint8_t* e = entries.data() + size_t(done + r) * size;
                std::memcpy(e, records.data() + size_t(r) * kMachineInfoSize + k.field, k.width);
                PutU32(e + k.width, at + r * uint32_t(kMachineInfoSize));
            }
            done += batch;
        }
        SortEntries(index, k.width, entries.data(), count);
        // Each run lands at the entry positions it would cover, so run r starts at entry r × piece
        // of its object.
        if (hDCWriteObject(pool, target, entries.data(), uint32_t(idx::kHeaderSize + start * size),
                           uint32_t(entries.size())) != int32_t(entries.size()))
            return 0;
    }

    if (runs > 1) {
        // Merge: one buffered cursor per run, one output buffer.
        const size_t perBuffer =
            std::max<size_t>(1, Tmmch().rebuildMemoryBytes / (size * (runs + 1)));
        struct Run {
            uint32_t next, end;          // entry numbers in the scratch object
            std::vector<uint8_t> buf;
            size_t pos = 0, len = 0;     // entries buffered and consumed
        };
        std::vector<Run> cursors;
        for (uint32_t r = 0; r < runs; ++r) {
            uint32_t begin = uint32_t(r * piece);
            cursors.push_back({begin, uint32_t(std::min<size_t>(n, begin + piece)), {}, 0, 0});
        }
        // Refills a run's buffer only when it is used up and the run has entries left; a finished
        // run stays empty.
        auto fill = [&](Run& run) {
            if (run.pos < run.len || run.next >= run.end) return true;
            uint32_t count = uint32_t(std::min<size_t>(perBuffer, run.end - run.next));
            run.buf.resize(size_t(count) * size);
            if (hDCReadObject(pool, kIndexScratchId, run.buf.data(),
                              uint32_t(idx::kHeaderSize + size_t(run.next) * size),
                              uint32_t(run.buf.size())) != int32_t(run.buf.size()))
                return false;
            run.next += count;
            run.pos = 0;
            run.len = count;
            return true;
        };
        std::vector<uint8_t> out;
        out.reserve(perBuffer * size);
        uint32_t written = 0;
        auto flush = [&] {
            if (out.empty()) return true;
            bool ok = hDCWriteObject(pool, index, out.data(),
                                     uint32_t(idx::kHeaderSize + size_t(written) * size),
                                     uint32_t(out.size())) == int32_t(out.size());
            written += uint32_t(out.size() / size);
            out.clear();
            return ok;
        };
        // Each step takes the smallest head over all runs by key, then newer offset; a tie keeps
        // the earlier run.
        for (;;) {
            Run* best = nullptr;
            for (Run& run : cursors) {
                if (!fill(run)) return 0;
                if (run.pos >= run.len) continue;
                if (!best || CompareEntries(index, k.width, run.buf.data() + run.pos * size,
                                            best->buf.data() + best->pos * size) < 0)
                    best = &run;
            }
            if (!best) break;
            const uint8_t* e = best->buf.data() + best->pos * size;
            out.insert(out.end(), e, e + size);
            ++best->pos;
            if (out.size() >= perBuffer * size && !flush()) return 0;
        }
        // A merge that did not write n entries fails, leaving the index's valid word at 0.
        if (!flush() || written != n) return 0;
    }
    return WriteIndexHeader(pool, index, 1, uint16_t(n), uint16_t(size)) ? 1 : 0;
}

// Rebuilds the four indexes, then reads the header again and sets kIndexesValid; a failed rebuild
// leaves the flag as it was.
int RebuildIndexes(ObjectPool pool, MachineFileHeader& header) {
    for (ObjectId index : kMachineIndexes)
        if (!RebuildIndex(pool, index)) return 0;
    if (!ReadHeader(pool, header)) return 0;
    SetHeaderFlags(header, HeaderFlags(header) | kIndexesValid);
    return WriteHeader(pool, header) ? 1 : 0;
}

// The header's count must already include the new record; an index that is not one entry short of
// it is rebuilt instead, which takes the new record in.
int InsertIndexEntry(ObjectPool pool, ObjectId index, const MachineRecord& record, uint32_t offset) {
    IndexKey k;
    if (!IndexKeyOf(index, &k)) return 0;
    // The record is counted already: an index that does not hold one entry for each
    // of the others is stale, and an entry put into it would stay wrong.
    MachineFileHeader header{};
    IndexHeader h;
    if (!ReadHeader(pool, header)) return 0;
    if (!ReadIndexHeader(pool, index, &h) || !ValidIndex(h, k) || uint32_t(h.count) + 1 != RecordCount(header))
        return RebuildIndex(pool, index);
    // A 16-bit count cannot grow past 0xFFFF.
    if (h.count == 0xFFFF) return 0;
    const size_t size = k.EntrySize();
    std::vector<uint8_t> entry(size);
    std::memcpy(entry.data(), record.data() + k.field, k.width);
    PutU32(entry.data() + k.width, offset);
    // The search compares keys only, so the new entry goes ahead of every equal key: as the newest
    // record it sorts first, as CompareEntries wants.
    int64_t at = LowerBound(pool, index, size, h.count, entry.data());
    if (at < 0) return 0;
    if (!WriteIndexHeader(pool, index, 0, h.count, uint16_t(size))) return 0;
    // The object grows by an eighth of its entries at a time, not by one: growing an
    // object that is not the last of the file moves it to the end, and one move per
    // insertion would leave the whole index behind as dead space every time.
    const uint32_t needed = uint32_t(idx::kHeaderSize + (size_t(h.count) + 1) * size);
    const int32_t capacity = hDCGetObjectSize(pool, index);
    if (capacity < int32_t(needed) &&
        !SizeObject(pool, index, uint32_t(needed + (h.count / 8) * size)))
        return 0;
    // Shift the entries behind the place by one, from the end, a window at a time.
    const size_t windowEntries = kWindowBytes / size;
    std::vector<uint8_t> window;
    uint32_t end = h.count;
    while (end > uint32_t(at)) {
        // Windows run from the end towards `at`, so no write covers entries not yet read. Example:
        // 10922 entries per window, 30000 entries, at 5: [19078, 30000), [8156, 19078), [5, 8156).
        uint32_t begin = uint32_t(std::max<int64_t>(at, int64_t(end) - int64_t(windowEntries)));
        window.resize(size_t(end - begin) * size);
        uint32_t from = uint32_t(idx::kHeaderSize + size_t(begin) * size);
        if (hDCReadObject(pool, index, window.data(), from, uint32_t(window.size())) !=
                int32_t(window.size()) ||
            hDCWriteObject(pool, index, window.data(), uint32_t(from + size), uint32_t(window.size())) !=
                int32_t(window.size()))
            return 0;
        end = begin;
    }
    if (hDCWriteObject(pool, index, entry.data(), uint32_t(idx::kHeaderSize + size_t(at) * size),
                       uint32_t(size)) != int32_t(size))
        return 0;
    return WriteIndexHeader(pool, index, 1, uint16_t(h.count + 1), uint16_t(size)) ? 1 : 0;
}

// Moves a workstation's pending remote paths into the store's table of NUL-terminated paths: each
// remote drive slot gets the path's offset in the table and its length plus one in its usage
// field. 1 only when new paths were stored.
int MergeRemoteNames(ObjectPool pool, MachineRecord& machine) {
    std::vector<uint8_t>& list = MachineId().RemoteNameList;
    if ((FlagsOf(machine) & kRecordServer) || list.empty()) return 0;
    std::vector<uint8_t> table;
    const ObjectState have = ReadWholeObject(pool, kRemoteNamesId, &table);
    // A damaged table is left untouched: the slots keep their list offsets and the list is kept
    // for a later call.
    if (have == ObjectState::Damaged) return 0;
    const size_t oldSize = table.size();
    // Linear and case-sensitive; gives the byte offset of an exact match.
    auto find = [&](std::string_view path) -> int64_t {
        size_t pos = 0;
        while (pos < table.size()) {
            const char* at = reinterpret_cast<const char*>(table.data() + pos);
            size_t len = strnlen(at, table.size() - pos);
            if (std::string_view(at, len) == path) return int64_t(pos);
            pos += len + 1;
        }
        return -1;
    };
    struct Placed {
        int drive;
        uint32_t offset;
        uint16_t length;
    };
    std::vector<Placed> placed;
    for (int i = 0; i < int(mi::kDriveCount); ++i) {
        uint8_t* slot = machine.data() + de::Offset(i);
        uint32_t at = GetU32(slot + de::kRemoteName);
        // Skips drives that are not remote, have no name, or point beyond the list; once merged, a
        // slot's usage holds a length, so a second merge passes over it.
        if (GetU16(slot + de::kUsage) != kRemoteUsage || at == kNoRemoteName || at >= list.size()) continue;
        const char* text = reinterpret_cast<const char*>(list.data() + at);
        std::string_view path(text, strnlen(text, list.size() - at));
        int64_t offset = find(path);
        // A newly appended path is found by later drives of the same call, so drives with one path
        // share an entry.
        if (offset < 0) {
            offset = int64_t(table.size());
            table.insert(table.end(), path.begin(), path.end());
            table.push_back(0);
        }
        placed.push_back({i, uint32_t(offset), uint16_t(path.size() + 1)});
    }
    int wrote = 0;
    bool stored = true;
    // Only the new bytes are written, after the old end of the table.
    if (table.size() > oldSize) {
        bool sized = have == ObjectState::Missing ? hDCAllocObject(pool, uint32_t(table.size()), kRemoteNamesId) == kRemoteNamesId
                              : hDCReAllocObject(pool, kRemoteNamesId, uint32_t(table.size())) == 1;
        uint32_t added = uint32_t(table.size() - oldSize);
        stored = sized && hDCWriteObject(pool, kRemoteNamesId, table.data() + oldSize, uint32_t(oldSize),
                                         added) == int32_t(added);
        wrote = stored ? 1 : 0;
    }
    for (const Placed& p : placed) {
        uint8_t* slot = machine.data() + de::Offset(p.drive);
        // A path that was in the table already keeps its offset even when the new part could not
        // be written.
        if (!stored && p.offset >= oldSize) {
            PutU32(slot + de::kRemoteName, kNoRemoteName);  // its path could not be kept
            continue;
        }
        PutU32(slot + de::kRemoteName, p.offset);
        PutU16(slot + de::kUsage, p.length);
    }
    // The list is freed: each pending list is merged once.
    list.clear();
    list.shrink_to_fit();
    return wrote;
}

// Appends the machine at the slot after the repaired count. The kIndexesValid flag is cleared with
// the same header write, and is set again only when every index took the new entry; 1 means the
// record was stored, whatever the indexes' state.
int AddMachineRecord(ObjectPool pool, MachineRecord& machine) {
    MachineFileHeader header{};
    if (!ReadHeader(pool, header) || !RepairRecordCount(pool, header)) return 0;
    uint32_t count = RecordCount(header);
    int32_t size = hDCGetObjectSize(pool, kMachineRecordsId);
    if (size < 0) {
        // A missing records object means a repaired count of 0, so this record is the first.
        if (hDCAllocObject(pool, kRecordsGrowth, kMachineRecordsId) != kMachineRecordsId) return 0;
        count = 1;
    } else {
        if (count >= 0xFFFF) return 0;
        // The records object grows by kRecordsGrowth bytes whenever the next slot does not fit.
        if (uint64_t(size) < (uint64_t(count) + 1) * kMachineInfoSize &&
            hDCReAllocObject(pool, kMachineRecordsId, uint32_t(size) + kRecordsGrowth) != 1)
            return 0;
        count += 1;
    }
    PutU16(header.data() + mfh::kCount, uint16_t(count));
    // Merged before the write, so the stored record holds table offsets.
    MergeRemoteNames(pool, machine);
    const bool wasValid = HeaderFlags(header) & kIndexesValid;
    SetHeaderFlags(header, HeaderFlags(header) & ~kIndexesValid);
    // Example: 4 records before give count 5 and the record at 4 × kMachineInfoSize.
    const uint32_t offset = (count - 1) * uint32_t(kMachineInfoSize);
    if (hDCWriteObject(pool, kMachineRecordsId, machine.data(), offset, kMachineInfoSize) !=
            int32_t(kMachineInfoSize) ||
        !WriteHeader(pool, header))
        return 0;
    if (!wasValid) {
        // Indexes already invalid are rebuilt from the records, which now hold the new one; its
        // result does not change the return.
        RebuildIndexes(pool, header);
        return 1;
    }
    bool all = true;
    // The call comes first so that every index is tried even after one fails.
    for (ObjectId index : kMachineIndexes) all = InsertIndexEntry(pool, index, machine, offset) && all;
    if (all && ReadHeader(pool, header)) {
        SetHeaderFlags(header, HeaderFlags(header) | kIndexesValid);
        WriteHeader(pool, header);
    }
    return 1;
}

// Merges what the stored record knows into the fresh one and writes it at `offset`, found by
// number when negative. Indexes whose key changed are rebuilt, with the header flag cleared around
// the change; 1 as well when nothing needed writing.
int UpdateMachineRecord(ObjectPool pool, const MachineRecord& stored, MachineRecord& fresh,
                        int32_t offset, MachineFileHeader& header) {
    // The "scanned" bit tells of past runs: a run that does not scan keeps it.
    PutU32(fresh.data() + mi::kRecordFlags, FlagsOf(fresh) | (FlagsOf(stored) & kRecordScanned));
    const bool numberChanged = NumberOf(stored) != NumberOf(fresh);
    const bool nameChanged = !SameText(stored, fresh, mi::kComputerName, mi::kNameSize);
    const bool smsChanged = !SameText(stored, fresh, mi::kSmsId, mi::kSmsIdSize);
    const bool nicChanged = !SameBytes(stored, fresh, mi::kNicAddress, mi::kNicSize);
    // The user name compares case-sensitively, unlike the domain; drive slots are left out here.
    bool equal = !numberChanged && !nameChanged && !smsChanged && !nicChanged &&
                 SameBytes(stored, fresh, mi::kCpuType, 2) && SameBytes(stored, fresh, mi::kFpuType, 2) &&
                 SameBytes(stored, fresh, mi::kCpuMhz, 2) && SameBytes(stored, fresh, mi::kPhysicalMemory, 4) &&
                 SameText(stored, fresh, mi::kDomain, mi::kDomainSize) &&
                 TextOf(stored, mi::kUserName, mi::kNameSize) == TextOf(fresh, mi::kUserName, mi::kNameSize) &&
                 FlagsOf(stored) == FlagsOf(fresh);
    // The drive slots count as a change only when this merge stored new paths.
    if (MergeRemoteNames(pool, fresh) && !SameBytes(stored, fresh, mi::kDrives, mi::kDrivesSize)) equal = false;

    // The BIOS test result stays with the machine from run to run.
    const bool rescan = Client().RunFlags & RescanNow;
    const uint16_t old = BiosFlagsOf(stored);
    uint16_t now = BiosFlagsOf(fresh);
    auto takeDate = [&] {
        std::memcpy(fresh.data() + mi::kBiosDate, stored.data() + mi::kBiosDate, mi::kBiosDateSize);
    };
    // A rescan keeps the old BIOS result only where the new run did not test, and the old date
    // only where the new run found none.
    if (rescan) {
        if (!(now & kBiosTested)) now = uint16_t((now & ~kBiosResultBits) | (old & kBiosResultBits));
        if (!(now & kBiosDateKnown)) {
            now = uint16_t((now & ~kBiosDateKnown) | (old & kBiosDateKnown));
            takeDate();
        }
        PutU16(fresh.data() + mi::kBiosFlags, now);
    } else if ((old & kBiosTested) && (old & kBiosDateKnown)) {
        PutU16(fresh.data() + mi::kBiosFlags, old);
        takeDate();
    } else if (old & kBiosTested) {
        PutU16(fresh.data() + mi::kBiosFlags, uint16_t((now & ~kBiosResultBits) | (old & kBiosResultBits)));
    } else if (old & kBiosDateKnown) {
        PutU16(fresh.data() + mi::kBiosFlags, uint16_t(now | kBiosDateKnown));
        takeDate();
    }

    // Nothing is written when the fields match, no rescan runs, and the stored BIOS data was
    // complete, since the fresh record then carries it unchanged.
    if (equal && !rescan && (old & kBiosTested) && (old & kBiosDateKnown)) return 1;
    if (offset < 0) {
        offset = FindMachineRecord(pool, fresh, kNumberIndexId, nullptr);
        if (offset < 0) return 0;
    }
    const bool keysChanged = numberChanged || nameChanged || nicChanged || smsChanged;
    // Cleared before the record is written, so a failure between leaves indexes marked for
    // rebuild.
    if (keysChanged) {
        // The indexes do not match the records until they are rebuilt.
        if (!ReadHeader(pool, header)) return 0;
        SetHeaderFlags(header, HeaderFlags(header) & ~kIndexesValid);
        if (!WriteHeader(pool, header)) return 0;
    }
    if (hDCWriteObject(pool, kMachineRecordsId, fresh.data(), uint32_t(offset), kMachineInfoSize) !=
        int32_t(kMachineInfoSize))
        return 0;
    if (keysChanged) {
        bool all = true;
        // Each call comes before `&& all`, so every changed index is rebuilt even after one fails.
        if (numberChanged) all = RebuildIndex(pool, kNumberIndexId) && all;
        if (nameChanged) all = RebuildIndex(pool, kNameIndexId) && all;
        if (nicChanged) all = RebuildIndex(pool, kNicIndexId) && all;
        if (smsChanged) all = RebuildIndex(pool, kSmsIndexId) && all;
        if (all && ReadHeader(pool, header)) {
            SetHeaderFlags(header, HeaderFlags(header) | kIndexesValid);
            WriteHeader(pool, header);
        }
    }
    return 1;
}

// Servers are found by name among server records. Workstations are found by address, or by name
// when the address finds nothing, among workstation records; a hit stands when both match, or when
// the disks agree and the found key matches. The number is copied on success.
int32_t FindMachineByIdentity(ObjectPool pool, MachineRecord& machine, MachineRecord* buffer) {
    MachineRecord local{};
    MachineRecord& found = buffer ? *buffer : local;
    if (FlagsOf(machine) & kRecordServer) {
        int32_t at = FindAcceptedRecord(pool, machine, kNameIndexId, &found, RecordKind::Server);
        if (at >= 0) CopyNumber(machine, found);
        return at;
    }
    std::array<uint8_t, kClientOptionsFixedSize> options{};
    ReadClientOptionsRecord(options);
    // A client option of 1 turns recognition off: every workstation is registered as new.
    if (GetU16(options.data() + opt::kNeverRecognise) == 1) return -1;

    // An unknown (all-zero) address is shared by every machine without an adapter:
    // it finds nothing and equals nothing.
    const bool knownAddress = KnownAddress(machine);
    int32_t byAddress =
        knownAddress ? FindAcceptedRecord(pool, machine, kNicIndexId, &found, RecordKind::Workstation) : -1;
    int32_t byName = -1;
    if (byAddress < 0) {
        byName = FindAcceptedRecord(pool, machine, kNameIndexId, &found, RecordKind::Workstation);
        if (byName < 0) return -1;
    }
    // `found` holds the address hit, or the name hit when the address search missed.
    const bool sameAddress = knownAddress && SameBytes(found, machine, mi::kNicAddress, mi::kNicSize);
    const bool sameName = SameText(found, machine, mi::kComputerName, mi::kNameSize);
    int32_t result = -1;
    if (sameAddress && sameName) {
        result = byAddress;
    } else if (DisksAgree(found, machine)) {
        if (sameAddress)
            result = byAddress;
        else if (sameName)
            result = byName;
    }
    if (result >= 0) CopyNumber(machine, found);
    return result;
}

// Starts at the stored next number, at least kFirstMachineNumber, skips numbers the index already
// holds, and stores the number after the one chosen. Example: next 7 with 7 and 8 taken gives 9
// and stores 10.
int32_t AllocateMachineNumber(ObjectPool pool, MachineFileHeader& header) {
    if (!ReadHeader(pool, header)) return -1;
    int32_t number = std::max<int32_t>(GetU16(header.data() + mfh::kNextNumber), kFirstMachineNumber);
    MachineRecord key{};
    for (; number <= kLastMachineNumber; ++number) {
        PutI16(key.data() + mi::kMachineNumber, int16_t(number));
        if (FindMachineRecord(pool, key, kNumberIndexId, nullptr) < 0) break;
    }
    if (number > kLastMachineNumber) return -1;
    // Read again because the searches can rebuild indexes and rewrite the header.
    if (!ReadHeader(pool, header)) return -1;
    PutU16(header.data() + mfh::kNextNumber, uint16_t(number + 1));
    if (!WriteHeader(pool, header)) return -1;
    return number;
}

// Writes one slot of the identity file: number, check word and library identity. With no pool
// given, opens or creates the file at `dosPath`, then marks it hidden and system, or deletes it on
// failure.
int WriteIdentitySlot(ObjectPool pool, std::string_view dosPath, int16_t number,
                      std::span<const uint8_t> identity, int slot) {
    if (number < kFirstMachineNumber || slot < 0 || slot >= kIdentitySlotCount ||
        identity.size() < kLibraryIdentitySize)
        return 0;
    bool opened = false;
    if (!pool) {
        if (host::Exists(dosPath))
            pool = hDCOpenObjectPool(dosPath, kPoolReadWrite, kShareNone);
        else if (!hDCNewObjectPool(dosPath, &pool))
            pool = nullptr;
        if (!pool) return 0;
        opened = true;
    }
    bool ok = true;
    int32_t size = hDCGetObjectSize(pool, kIdentitySlotsId);
    if (size != int32_t(kIdentitySlotsSize)) {
        // The slots object is made exactly kIdentitySlotsSize bytes long.
        ok = SizeObject(pool, kIdentitySlotsId, kIdentitySlotsSize);
        // Slots the file did not hold yet are unused.
        uint32_t from = size < 0 ? 0 : std::min<uint32_t>(uint32_t(size), kIdentitySlotsSize);
        if (ok && from < kIdentitySlotsSize) {
            std::array<uint8_t, kIdentitySlotsSize> zero{};
            ok = hDCWriteObject(pool, kIdentitySlotsId, zero.data(), from, kIdentitySlotsSize - from) ==
                 int32_t(kIdentitySlotsSize - from);
        }
    }
    if (ok) {
        uint8_t bytes[ids::kWritten];
        PutI16(bytes + ids::kNumber, number);
        PutU16(bytes + ids::kCheck, IdentityCheckWord(number));
        std::memcpy(bytes + ids::kIdentity, identity.data(), kLibraryIdentitySize);
        // Writes ids::kWritten bytes at the start of the slot.
        ok = hDCWriteObject(pool, kIdentitySlotsId, bytes, uint32_t(slot * kIdentitySlotSize),
                            ids::kWritten) == int32_t(ids::kWritten);
    }
    if (opened) {
        hDCCloseObjectPool(pool, 100);
        if (ok)
            host::SetAttributes(dosPath, host::kAttrHidden | host::kAttrSystem);
        else
            host::DeleteFile(dosPath);
    }
    return ok ? 1 : 0;
}

// Registers this machine: finds a remembered number in an identity file on a fixed drive, waits a
// spread-out delay, opens the store, looks the machine up, detects copied disks, then updates,
// adds or numbers the record, and finally writes the number to the identity file.
int RegisterMachine(MachineRecord& machine) {
    std::array<uint8_t, kLibraryIdentitySize> identity{};
    if (!ReadLibraryIdentity(identity)) return 0;
    const bool server = FlagsOf(machine) & kRecordServer;
    RemoveStaleStoreTemporaries();

    int firstFixed = -1;
    int16_t known = 0;
    int slot = 0;
    // Only workstations use identity files: the drives A to Z are searched, the first fixed drive
    // is remembered, and the search stops at the first fixed drive holding the file.
    if (!server) {
        int found = -1;
        for (int i = 0; i < 26; ++i) {
            if (host::DriveClassOf(i) != int(kClassFixed)) continue;
            if (firstFixed < 0) firstFixed = i;
            if (host::Exists(IdentityPath(i))) {
                found = i;
                break;
            }
        }
        if (found >= 0) {
            std::string path = IdentityPath(found);
            ObjectPool id = hDCOpenObjectPool(path, kPoolReadWrite, kShareNone);
            std::array<uint8_t, kIdentitySlotsSize> slots{};
            bool ok = id && hDCReadObject(id, kIdentitySlotsId, slots.data(), 0, kIdentitySlotsSize) ==
                                int32_t(kIdentitySlotsSize);
            // An identity file that cannot be read whole is deleted; the machine is then looked up
            // without a number.
            if (!ok) {
                if (id) hDCCloseObjectPool(id, 100);
                host::DeleteFile(path);
            } else {
                bool chosen = false;
                // The first slot that either holds this library's identity with a good check word
                // or is empty (number 0) ends the search; only the first kind yields a number.
                for (int s = 0; s < kIdentitySlotCount && !chosen; ++s) {
                    const uint8_t* p = slots.data() + s * kIdentitySlotSize;
                    int16_t number = GetI16(p + ids::kNumber);
                    if (number >= kFirstMachineNumber && GetU16(p + ids::kCheck) == IdentityCheckWord(number) &&
                        std::memcmp(p + ids::kIdentity, identity.data(), kLibraryIdentitySize) == 0) {
                        known = number;
                        slot = s;
                        chosen = true;
                    } else if (number == 0) {
                        slot = s;
                        chosen = true;
                    }
                }
                // Every slot belongs to other libraries: a random one is overwritten later.
                if (!chosen) slot = TmmchRandom() % kIdentitySlotCount;
                hDCCloseObjectPool(id, 100);
            }
        }
    }

    // Machines started together by a login script should not meet at the store.
    const TmmchState& tuning = Tmmch();
    uint32_t spread = tuning.startDelaySpreadMs;
    // Base delay plus 0 to spread − 1 ms; TmmchRandom stops at 32767, so the spread adds at most
    // that much.
    host::Sleep(tuning.startDelayBaseMs + (spread ? uint32_t(TmmchRandom()) % spread : 0));

    MachineFileHeader header{};
    ObjectPool pool = nullptr;
    // Up to three opens, each with its own four attempts.
    for (int attempt = 0; attempt < 3 && !pool; ++attempt)
        pool = OpenMachineFile(kPoolReadWrite, kShareNone, &header);
    if (!pool) {
        ReportCannotOpen();
        return 0;
    }

    MachineRecord stored{};
    auto lookup = [&]() -> int32_t {
        if (known) {
            PutI16(machine.data() + mi::kMachineNumber, known);
            return FindMachineRecord(pool, machine, kNumberIndexId, &stored);
        }
        return FindMachineByIdentity(pool, machine, &stored);
    };
    // A machine is added only on a miss that the store confirms: indexes that are not
    // whole are rebuilt and asked again first. (A hit is checked against its record
    // by every lookup.)
    auto confirmedLookup = [&]() -> int32_t {
        int32_t at = lookup();
        // A miss is trusted only when a quick check finds the store clean; otherwise the indexes
        // are rebuilt and the lookup runs once more.
        if (at < 0 && !CheckStore(pool, nullptr, false) && ReadHeader(pool, header) &&
            RebuildIndexes(pool, header))
            at = lookup();
        return at;
    };
    int32_t at = confirmedLookup();
    int16_t cloneOf = 0;
    if (known && at >= 0 && AnotherMachine(stored, machine)) {
        // A disk copied from machine `known`: this machine is a new one.
        cloneOf = known;
        known = 0;
        // Cleared so that the identity lookup runs and, failing it, a fresh number is allocated.
        PutI16(machine.data() + mi::kMachineNumber, 0);
        at = confirmedLookup();
    }

    int result = 0;
    bool writeIdentity = false;
    if (at >= 0) {
        result = UpdateMachineRecord(pool, stored, machine, at, header);
        // A hit found without the identity file's number is written to it, so the next run finds
        // the machine by number.
        writeIdentity = !known && !server && firstFixed >= 0;
    } else if (known) {
        // The remembered number has no record: it is added again under that number, and the
        // identity file, which holds it already, is left as it is.
        result = AddMachineRecord(pool, machine);
    } else {
        // A new machine: the number is allocated before the record is added, so the record carries
        // it.
        int32_t number = AllocateMachineNumber(pool, header);
        if (number >= 0) {
            PutI16(machine.data() + mi::kMachineNumber, int16_t(number));
            result = AddMachineRecord(pool, machine);
            writeIdentity = result && !server && firstFixed >= 0;
        }
    }
    if (cloneOf && result) {
        char message[200];
        std::snprintf(message, sizeof message, kClonedIdentity, int(cloneOf), int(NumberOf(machine)));
        CV_REPORT(kSource, message, 1);
    }
    // The store is closed before the identity file is written.
    hDCCloseObjectPool(pool, 10);
    if (writeIdentity)
        WriteIdentitySlot(nullptr, IdentityPath(firstFixed), NumberOf(machine), identity, slot);
    return result;
}

// Count from the records themselves, as StoredRecordCount judges it.
uint32_t MachineRecordsHeld(ObjectPool pool, const MachineFileHeader& header) {
    return StoredRecordCount(pool, header);
}

int CheckMachineIndexes(ObjectPool pool, std::string* fault) {
    std::vector<std::string> faults;
    if (CheckMachineIndexes(pool, &faults)) return 1;
    // Only the first fault is passed back.
    if (fault) *fault = faults.empty() ? std::string() : faults.front();
    return 0;
}

int CheckMachineIndexes(ObjectPool pool, std::vector<std::string>* faults) {
    // Full check: records are read, so duplicate numbers and entries pointing at the wrong record
    // are found as well.
    return CheckStore(pool, faults, true);
}

// Sets the scanned bit in the process's machine record and stores it, found by its number.
int MarkMachineScanned() {
    MachineRecord& machine = Client().MachineInfo;
    MachineRecord before = machine;
    PutU32(machine.data() + mi::kRecordFlags, FlagsOf(machine) | kRecordScanned);
    // With the bit cleared in `before` and set in `machine`, the flags differ, so
    // UpdateMachineRecord writes the record rather than skipping it as unchanged.
    PutU32(before.data() + mi::kRecordFlags, FlagsOf(before) & ~kRecordScanned);
    MachineFileHeader header{};
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, kShareNone, &header);
    if (!pool) return 0;
    int result = UpdateMachineRecord(pool, before, machine, -1, header);
    hDCCloseObjectPool(pool, 10);
    return result;
}

}  // namespace corvane
