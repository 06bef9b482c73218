// The machine store VIDUDU.MCH and the machine's identity file CRV2000.ID (source
// module Tmmch). The store keeps one MachineInfo record per machine, four sorted
// indexes over them and a shared table of network paths; registration gives a
// machine its number from 1000 upwards and recognises it again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmshare/clientstate.h"
#include "tmshare/objman.h"

namespace corvane {

// The machine identity record, MachineInfo: 603 bytes, little-endian, packed.
using MachineRecord = std::array<uint8_t, kMachineInfoSize>;

namespace mi {
constexpr size_t kMachineNumber = 0;    // i16
constexpr size_t kSmsId = 2;            // char[20]
constexpr size_t kSmsIdSize = 20;
constexpr size_t kDrives = 22;          // DriveEntry[26]
constexpr size_t kDriveCount = 26;
constexpr size_t kDrivesSize = 364;
constexpr size_t kNicAddress = 386;     // u8[6]
constexpr size_t kNicSize = 6;
constexpr size_t kDomain = 392;         // char[44]
constexpr size_t kDomainSize = 44;
constexpr size_t kComputerName = 436;   // char[68]
constexpr size_t kNameSize = 68;
constexpr size_t kUserName = 504;       // char[68]
constexpr size_t kCpuType = 572;        // u16
constexpr size_t kFpuType = 574;        // u16
constexpr size_t kCpuMhz = 576;         // u16
constexpr size_t kPhysicalMemory = 578; // u32
constexpr size_t kReserved = 582;       // u8[6]
constexpr size_t kBiosFlags = 588;      // u16
constexpr size_t kBiosDate = 590;       // char[9]
constexpr size_t kBiosDateSize = 9;
constexpr size_t kRecordFlags = 599;    // u32
}  // namespace mi

// DriveEntry: 14 bytes per drive letter inside the drive table.
namespace de {
constexpr size_t kSize = 14;
constexpr size_t kKindOrSerial = 0;     // u32
constexpr size_t kRemoteName = 4;       // u32
constexpr size_t kSizeMantissa = 8;     // u32
constexpr size_t kUsage = 12;           // u16
constexpr size_t Offset(int drive) { return mi::kDrives + size_t(drive) * kSize; }
}  // namespace de

// recordFlags bits.
enum : uint32_t {
    kRecordServer = 0x01,   // the record describes a scanned share server
    kRecordScanned = 0x02,  // the file scan has run
};

// biosFlags bits the store carries over from run to run.
enum : uint16_t {
    kBiosTested = 0x01,
    kBiosDateKnown = 0x08,
    kBiosResultBits = 0x17,
};

// Drive classes as recorded in kindOrSerial.
enum : uint32_t { kClassNone = 1, kClassRemovable = 2, kClassFixed = 3, kClassNetwork = 4, kClassCdRom = 5 };

constexpr uint32_t kNoRemoteName = 0xFFFFFFFFu;
constexpr uint16_t kRemoteUsage = 0xFFFF;
// A kindOrSerial of at least this value is a volume serial rather than a class.
constexpr uint32_t kFirstSerial = 16;

// Run-wide results of machine identification, handed to the store. Tests reset
// them with `MachineId() = MachineIdState{}`.
struct MachineIdState {
    // Network paths of the remote drives, each followed by a 0 byte, no duplicates.
    std::vector<uint8_t> RemoteNameList;
    // Used space of the fixed drives in KB, summed by every identification.
    uint32_t FixedDiskUsedKB = 0;
};
MachineIdState& MachineId();

constexpr char kMachineFileName[] = "VIDUDU.MCH";
constexpr char kIdentityFileName[] = "CRV2000.ID";

// Objects of the store.
constexpr ObjectId kMachineHeaderId = 4100;
constexpr ObjectId kMachineRecordsId = 5000;
constexpr ObjectId kIndexScratchId = 5001;
constexpr ObjectId kNumberIndexId = 5002;
constexpr ObjectId kSmsIndexId = 5003;
constexpr ObjectId kNicIndexId = 5005;
constexpr ObjectId kNameIndexId = 5006;
constexpr ObjectId kRemoteNamesId = 5009;
constexpr std::array<ObjectId, 4> kMachineIndexes = {kNumberIndexId, kSmsIndexId, kNicIndexId,
                                                     kNameIndexId};

// MachineFileHeader, object 4100.
constexpr size_t kMachineFileHeaderSize = 12;
using MachineFileHeader = std::array<uint8_t, kMachineFileHeaderSize>;
namespace mfh {
constexpr size_t kVersion = 0;     // u16
constexpr size_t kCount = 2;       // u16 records in object 5000
constexpr size_t kFlags = 4;       // u16
constexpr size_t kNextNumber = 10; // u16
}  // namespace mfh
constexpr uint16_t kMachineFileVersion = 0x0310;
constexpr uint16_t kIndexesValid = 0x0001;
constexpr int16_t kFirstMachineNumber = 1000;
constexpr int16_t kLastMachineNumber = 32766;
constexpr uint32_t kRecordsGrowth = 50 * kMachineInfoSize;  // 30,150 bytes

// Index objects: a 6-byte header, then sorted entries of key and u32 record offset.
namespace idx {
constexpr size_t kValid = 0;      // u16
constexpr size_t kCount = 2;      // u16
constexpr size_t kEntrySize = 4;  // u16
constexpr size_t kHeaderSize = 6;
}  // namespace idx

// The key an index sorts by: its field in the record and its width.
struct IndexKey {
    size_t field = 0;
    size_t width = 0;
    size_t EntrySize() const { return width + 4; }
};
// False for an object id that is not one of the four indexes.
bool IndexKeyOf(ObjectId index, IndexKey* key);
// Order of two keys of an index: numbers signed, names without regard to case,
// addresses bytewise. Negative, 0 or positive.
int CompareIndexKeys(ObjectId index, const uint8_t* a, const uint8_t* b);

// The identity file: object 5002, three 36-byte slots.
constexpr ObjectId kIdentitySlotsId = 5002;
constexpr size_t kIdentitySlotSize = 36;
constexpr int kIdentitySlotCount = 3;
constexpr uint32_t kIdentitySlotsSize = kIdentitySlotSize * kIdentitySlotCount;  // 108
namespace ids {
constexpr size_t kNumber = 0;    // i16, 0 = unused
constexpr size_t kCheck = 2;     // u16
constexpr size_t kIdentity = 4;  // u8[16]
constexpr size_t kWritten = 20;  // bytes of a slot that are written
}  // namespace ids
uint16_t IdentityCheckWord(int16_t number);

// The store's process-wide state: its random generator and the sizes it works with.
// Tests and the benchmark reset or tune it with `Tmmch() = TmmchState{}`.
struct TmmchState {
    bool seeded = false;
    uint32_t random = 0;
    // RegisterMachine's wait before it goes to the store: base + random % spread ms.
    uint32_t startDelayBaseMs = 500;
    uint32_t startDelaySpreadMs = 1000;
    // Entries sorted in memory at once by an index rebuild; more records are sorted
    // in runs and merged through object 5001.
    size_t rebuildMemoryBytes = 640 * 1024;
};
TmmchState& Tmmch();
// The next random value, 0..32767; the generator is seeded with the time and the
// process on first use, so processes started together do not draw alike.
int TmmchRandom();

ObjectPool OpenMachineFile(uint32_t access, uint32_t share, MachineFileHeader* header);
int RegisterMachine(MachineRecord& machine);
int32_t FindMachineRecord(ObjectPool pool, const MachineRecord& key, ObjectId index,
                          MachineRecord* record);
// Which records a lookup takes: any, only scanned share servers (recordFlags 0x01),
// or only workstations.
enum class RecordKind { Any, Server, Workstation };
// FindMachineRecord restricted to records of `kind`: among the entries of equal key
// the first whose record is of that kind. Every record found is compared with the
// key searched; a stale index is rebuilt from the records and searched again.
int32_t FindAcceptedRecord(ObjectPool pool, const MachineRecord& key, ObjectId index, MachineRecord* record,
                           RecordKind kind);
int AddMachineRecord(ObjectPool pool, MachineRecord& machine);
int UpdateMachineRecord(ObjectPool pool, const MachineRecord& stored, MachineRecord& fresh,
                        int32_t offset, MachineFileHeader& header);
int32_t FindMachineByIdentity(ObjectPool pool, MachineRecord& machine, MachineRecord* buffer);
// The new number, or -1.
int32_t AllocateMachineNumber(ObjectPool pool, MachineFileHeader& header);
int WriteIdentitySlot(ObjectPool pool, std::string_view dosPath, int16_t number,
                      std::span<const uint8_t> identity, int slot);
int MergeRemoteNames(ObjectPool pool, MachineRecord& machine);

// Index maintenance.
int InsertIndexEntry(ObjectPool pool, ObjectId index, const MachineRecord& record,
                     uint32_t offset);
int RebuildIndex(ObjectPool pool, ObjectId index);
int RebuildIndexes(ObjectPool pool, MachineFileHeader& header);

// The number of records the store really holds, judged from its records (the
// header's count may run ahead of them or fall behind after damage).
uint32_t MachineRecordsHeld(ObjectPool pool, const MachineFileHeader& header);

// Verifies the store: machine numbers held once, and its four indexes valid, one
// entry per record, sorted, each pointing at a record with its key. 1 when clean;
// else 0 and `faults` receives one line per fault found (the first few of a kind).
int CheckMachineIndexes(ObjectPool pool, std::vector<std::string>* faults);
// The same, naming only the first fault.
int CheckMachineIndexes(ObjectPool pool, std::string* fault);

// Records in the store that the file scan has run on this machine: sets 0x02 in
// recordFlags of Client().MachineInfo and writes the record back. 1 or 0.
int MarkMachineScanned();

}  // namespace corvane
