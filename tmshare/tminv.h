// The inventory result file (source module Tminv): one object pool per machine,
// "F<number>.Y2K" in the library directory, holding the directory tree and the
// program files found, kept in two alternating scan sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmshare/objman.h"

namespace corvane {

constexpr char kTminvSource[] = "..\\..\\..\\tmshare\\Tminv";
constexpr char kFileCannotBeCreated[] = "The file %s cannot be created.";
constexpr char kFileSetAside[] = "The file %s cannot be used; it is kept as %s and made anew.";

// Object ids of the result file.
constexpr ObjectId kScanHeaderId = 4100;
constexpr ObjectId kCountersId = 59;          // InventoryCounters and the four ScanEntry slots
constexpr ObjectId kFixedDirArrayId = 5000;
constexpr ObjectId kFixedFileArrayId = 5001;
constexpr ObjectId kFixedNameOffsetId = 5002;  // next long-name offset of the fixed area
constexpr ObjectId kSet1DirArrayId = 50;
constexpr ObjectId kSet2DirArrayId = 51;
constexpr ObjectId kSet1FileArrayId = 52;
constexpr ObjectId kSet2FileArrayId = 53;
constexpr ObjectId kSetNameOffsetsId = 54;     // next long-name offset of set 1 and of set 2
constexpr ObjectId kSet1LongNamesId = 56;
constexpr ObjectId kSet2LongNamesId = 57;
constexpr ObjectId kFixedLongNamesId = 58;
constexpr ObjectId kWalkStackId = 60;
constexpr ObjectId kWalkRootsId = 61;
constexpr ObjectId kShareMapId = 62;
constexpr ObjectId kVersionListId = 63;
constexpr ObjectId kStringsListId = 64;
constexpr ObjectId kBiosTextId = 65;
constexpr ObjectId kFirstFileDataId = 100;

// Sizes of the objects when created, and of a set when it is started again.
constexpr uint32_t kScanHeaderSize = 12;
constexpr uint32_t kCountersObjectSize = 54;
constexpr uint32_t kFixedDirArraySize = 999;
constexpr uint32_t kFixedFileArraySize = 37;
constexpr uint32_t kSpareObjectSize = 8;
constexpr uint32_t kNewDirArraySize = 4699;
constexpr uint32_t kRestartDirArraySize = 4736;
constexpr uint32_t kFileArraySize = 18500;
constexpr uint32_t kLongNameAreaSize = 3000;
constexpr uint32_t kFixedLongNameAreaSize = 1;
constexpr uint32_t kVersionListSize = 314;
constexpr uint32_t kStringsListSize = 306;

// ScanHeader (object 4100).
namespace scanhdr {
constexpr size_t kFormatVersion = 0;  // u16
constexpr size_t kHeaderFlags = 2;    // u16
constexpr size_t kCompletedDate = 4;  // u16
constexpr size_t kActiveSet = 10;     // u16
}  // namespace scanhdr
constexpr uint16_t kInventoryFormatVersion = 0x0310;
enum : uint16_t {
    kHdrRecordsAdded = 0x01,
    kHdrScanBegun = 0x20,       // begun, neither saved nor completed
    kHdrProgressSaved = 0x40,   // walk progress kept in objects 60 and 61
    kHdrShareScans = 0x80,      // share scans, mapped by object 62
    kHdrScanEverBegun = 0x100,
    kHdrInitialFlags = 0x0041,
};

// ScanStamp (6 bytes) and ScanEntry (a directory stamp and a file stamp).
namespace stamp {
constexpr size_t kCount = 0;  // u16
constexpr size_t kDate = 2;   // u16
constexpr size_t kFlags = 4;  // u16
constexpr size_t kSize = 6;
}  // namespace stamp
enum : uint16_t {
    kStampAdded = 0x01,
    kStampCleared = 0x02,
    // The set is complete but not whole: a count reached what the file can hold
    // (65,535 directories or files), and the walk recorded nothing after that. Set
    // beside kStampComplete in both stamps of the set; a set started anew is clear.
    kStampTruncated = 0x04,
    kStampComplete = 0x08,
    kStampUnderWay = 0x10,
};
namespace scanentry {
constexpr size_t kDirStamp = 0;
constexpr size_t kFileStamp = 6;
constexpr size_t kSize = 12;
}  // namespace scanentry

// Object 59: InventoryCounters, then the ScanEntry slots.
namespace counters {
constexpr size_t kLongNameCount = 0;  // u16
constexpr size_t kSize = 6;
constexpr size_t kFixedEntry = 6;
constexpr size_t kUnusedEntry = 18;
}  // namespace counters
constexpr size_t ScanEntryOffset(int set) { return 18 + 12 * size_t(set); }

// FileRecord, 37 bytes, the record of the directory and file arrays.
namespace filerec {
constexpr size_t kDate = 0;              // u16
constexpr size_t kTime = 2;              // u16
constexpr size_t kSizeOrFirstChild = 4;  // u32
constexpr size_t kSpare = 8;             // u16
constexpr size_t kParentIndex = 10;      // u32
constexpr size_t kShortName = 14;        // char[13]
constexpr size_t kShortNameSize = 13;
constexpr size_t kLongNameOffset = 27;   // u32
constexpr size_t kLongNameLength = 31;   // u16
constexpr size_t kEntryFlags = 33;       // u16
constexpr size_t kChildCount = 35;       // u16
constexpr size_t kSize = 37;
}  // namespace filerec
constexpr uint32_t kNoLongName = 0xFFFFFFFFu;
constexpr uint16_t kUnknownDateTime = 0xFFFF;
constexpr uint16_t kEntryDirectory = 0x0001;
constexpr char kRootNodeName[] = "inv_head";
constexpr uint32_t kTreeNodes = 27;  // root and the drive nodes A: to Z:

// Share mapping table (object 62).
namespace sharemap {
constexpr size_t kPath = 0;  // char[256]
constexpr size_t kPathSize = 256;
constexpr size_t kNumber = 256;  // u16
constexpr size_t kEntrySize = 258;
constexpr uint32_t kMaxSize = 26 * kEntrySize;  // one mapping per drive node
}  // namespace sharemap

// Open modes of OpenInventoryFile.
enum : int { kInventoryWrite = 1, kInventoryRead = 2 };

// The objects of one scan set, as AddInventoryEntries selects them.
struct InventorySet {
    ObjectId dirArray, fileArray, longNames;
    size_t entryOffset;  // of its ScanEntry in object 59
};
// Set 1 or 2, or the fixed arrays for any other value.
InventorySet InventorySetObjects(int set);

// "F<number>.Y2K" for a machine number taken as a signed 16-bit value.
std::string InventoryFileName(int16_t machineNumber);

int CreateInventoryFile(std::string_view dosPath);
// `machine` is the 603-byte MachineInfo; `header` (12 bytes) may be empty.
ObjectPool OpenInventoryFile(std::span<const uint8_t> machine, int mode, std::span<uint8_t> header);
// Why AddInventoryEntries refused a batch that the set cannot take.
enum InventoryFull : int {
    kSetNotFull = 0,
    kSetFullDirectories = 1,  // the directory count would pass 65,535
    kSetFullFiles = 2,        // the file count would pass 65,535
    kSetFullNames = 3,        // the long-name area would pass 4 GB
};
// Files `count` FileRecords of one directory under its node of the tree. `records`
// holds at least count * 37 bytes; `longNames` is the walk's long-name block (empty
// for none). `grew`, when given, is set to 1 when an object had to grow. `full`,
// when given, says why a batch was refused for the set's capacity (nothing of it
// is written then); any other failure leaves it kSetNotFull.
int AddInventoryEntries(ObjectPool pool, std::span<const uint8_t> records, std::string_view path,
                        std::span<const uint8_t> longNames, int setSelector, int count,
                        int* grew = nullptr, InventoryFull* full = nullptr);
uint16_t TodayDosDate();
// Closes a result pool and forgets what AddInventoryEntries kept of it.
int CloseInventoryFile(ObjectPool pool, uint16_t compactPercent);

// The run's shared result pool (ClientState::ResultsPool) for one step: the open
// one, or else the machine's result file opened for writing and shared from then
// on. Only a pool opened here is closed again, with `compactPercent`, on Release()
// or when the object ends; Keep() leaves it open for the steps that follow.
class SharedResultsPool {
public:
    explicit SharedResultsPool(uint16_t compactPercent = 0);
    ~SharedResultsPool() { Release(); }
    SharedResultsPool(const SharedResultsPool&) = delete;
    SharedResultsPool& operator=(const SharedResultsPool&) = delete;

    // The pool, or nullptr when none was open and the file could not be opened.
    ObjectPool Get() const { return pool_; }
    bool OpenedHere() const { return openedHere_; }
    // Closes a pool opened here now and clears the shared one.
    void Release();
    // A pool opened here stays open and shared after this object ends.
    void Keep() { openedHere_ = false; }

private:
    ObjectPool pool_ = nullptr;
    uint16_t compactPercent_ = 0;
    bool openedHere_ = false;
};

// What AddInventoryEntries keeps between calls while the same pool stays open: the
// directory array of the set it writes, so that a batch does not read the whole
// array again. Tests reset it with `Tminv() = TminvState{}`.
struct TminvState {
    ObjectPool pool = nullptr;
    ObjectId dirArrayId = -1;
    bool valid = false;
    std::vector<uint8_t> dirArray;  // directory count * 37 bytes

    // Work buffers larger than this many bytes cannot be had (0: no limit). The tree
    // search then falls back to windows of the array, as on a machine short of memory.
    size_t memoryLimit = 0;
    bool cacheEnabled = true;
    uint64_t arrayLoads = 0;  // whole-array reads, for tests of the cache
    // Where the next long names of the set written last go: derived from its records
    // once per open, then moved on by each batch. Valid while the set's area and
    // counts are those it was kept for.
    ObjectPool namesPool = nullptr;
    ObjectId namesArea = -1;
    uint32_t namesDirs = 0, namesFiles = 0;
    uint32_t namesEnd = 0;
};
TminvState& Tminv();
// Drops the kept directory array (any pool).
void ForgetInventoryCache();

}  // namespace corvane
