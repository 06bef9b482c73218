// Object pools (source module Objman): binary files of numbered variable-length
// objects with an object table at the front.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/file.h"

namespace corvane {

using ObjectId = int16_t;

constexpr uint32_t kPoolRead = 0x80000000u;
constexpr uint32_t kPoolReadWrite = 0xC0000000u;

// PoolHeader, 14 bytes at offset 0 of every pool file.
constexpr size_t kPoolHeaderSize = 14;
constexpr size_t kHdrReserved = 0;     // u16 uReserved
constexpr size_t kHdrVersion = 2;      // u16 uVersion
constexpr size_t kHdrFreeSpace = 4;    // u32 ulFreeSpace
constexpr size_t kHdrObjTablePos = 8;  // u32 ulObjTablePos
constexpr size_t kHdrNumObj = 12;      // i16 iNumObj

// ObjectEntry, 10 bytes per slot of the object table.
constexpr size_t kObjectEntrySize = 10;
constexpr size_t kEntLength = 0;  // u32 ulLength
constexpr size_t kEntObjPos = 4;  // u32 ulObjPos
constexpr size_t kEntId = 8;      // i16 ID, -1 for a free slot

constexpr ObjectId kFreeSlotId = -1;
constexpr uint16_t kNewPoolSlots = 8;
constexpr uint32_t kNewPoolSize = kPoolHeaderSize + kObjectEntrySize * kNewPoolSlots;  // 94
constexpr size_t kMaxTableBytes = 65535;
constexpr size_t kMaxFullPath = 119;
constexpr uint32_t kMoveBufferSize = 32768;

// One slot of the cached object table. `home` is the slot's index in the table as
// it stands in the file, so that a single slot can be written back in place.
struct PoolSlot {
    uint32_t ulLength = 0;
    uint32_t ulObjPos = 0;
    ObjectId ID = kFreeSlotId;
    uint16_t home = 0;
    bool Free() const { return ID == kFreeSlotId; }
};

// One per distinct pool file open in the process, shared by all its handles.
struct PoolDescriptor {
    int16_t iOpenCount = 0;  // -1 open for writing, n >= 1 open n times for reading
    std::array<char, kMaxFullPath + 1> szFullPath{};
    std::array<uint8_t, kPoolHeaderSize> header{};  // kept in step with the file
    std::vector<PoolSlot> hObjTable;                // cached object table
    bool tableLoaded = false;
    uint16_t uGrowBy = 8;
    uint16_t uSortThreshold = 512;

    uint32_t FreeSpace() const;
    uint32_t ObjTablePos() const;
    int16_t NumObj() const;
    void SetFreeSpace(uint32_t v);
    void SetNumObj(int16_t v);
};

// One open of a pool file: its own file handle and the shared descriptor.
struct PoolHandle {
    host::File file;
    PoolDescriptor* desc = nullptr;
};
using ObjectPool = PoolHandle*;  // null means failure / none

// The pool layer's process-wide state: the reentrancy guard, the descriptor
// registry, the live handles and the current-pool selection. Tests reset it with
// `Objman() = ObjmanState{}` (which closes nothing on disk, only forgets).
struct ObjmanState {
    uint16_t guiSerialize = 0;
    std::vector<std::unique_ptr<PoolDescriptor>> registry;
    std::vector<std::unique_ptr<PoolHandle>> handles;
    PoolHandle* current = nullptr;  // valid only inside one operation
    // Largest buffer MoveBlock tries first (at most 32 KiB).
    uint32_t moveBufferLimit = kMoveBufferSize;
    // Runs inside an operation where the file length is about to change: the point
    // where a window message could be dispatched in the middle of a pool call.
    std::function<void()> midOperationHook;
};

ObjmanState& Objman();

int hDCNewObjectPool(std::string_view dosPath, ObjectPool* pool);
ObjectPool hDCOpenObjectPool(std::string_view dosPath, uint32_t access, uint32_t share);
int hDCCloseObjectPool(ObjectPool pool, uint16_t compactPercent);

int32_t hDCAllocObject(ObjectPool pool, uint32_t length, ObjectId id);
int32_t hDCReadObject(ObjectPool pool, ObjectId id, void* buffer, uint32_t offset, uint32_t count);
int32_t hDCWriteObject(ObjectPool pool, ObjectId id, const void* buffer, uint32_t offset,
                       uint32_t count);
int hDCReAllocObject(ObjectPool pool, ObjectId id, uint32_t newLength);
int hDCFreeObject(ObjectPool pool, ObjectId id);
int32_t hDCGetObjectSize(ObjectPool pool, ObjectId id);

int CheckPoolLock(std::string_view dosPath, int force);

// Builds a new pool under `tempPath` with `fill` and moves it to `path` only when no
// file is there, so a file of that name is always whole: a process killed while it
// builds leaves the temporary file behind, never a half-made pool under `path`. True
// when a pool lies at `path` afterwards: this one, or one another process put there
// first. `compactPercent` is the close of the new pool.
bool PlaceNewPool(std::string_view tempPath, std::string_view path,
                  const std::function<bool(ObjectPool)>& fill, uint16_t compactPercent);

// What a bounded look at an object found. A recorded length that reaches past the end
// of the file, or above the most the object can hold, is damage: never a size to
// allocate or to read.
enum class ObjectState { Missing, Damaged, Sound };
constexpr uint32_t kNoObjectMaximum = 0xFFFFFFFFu;
// The object's length when it is sound. Damage is reported at level 1, naming the
// object and the file.
ObjectState MeasureObject(ObjectPool pool, ObjectId id, uint32_t* length,
                          uint32_t maximum = kNoObjectMaximum);
// Frees an object whose length is damaged, so that it can be made anew. The state
// the object is in afterwards: Missing or Sound.
ObjectState DropDamagedObject(ObjectPool pool, ObjectId id, uint32_t maximum = kNoObjectMaximum);
// Reads a sound object whole; a missing or damaged one leaves `bytes` empty. An
// object that cannot be read whole counts as damaged.
ObjectState ReadWholeObject(ObjectPool pool, ObjectId id, std::vector<uint8_t>* bytes,
                            uint32_t maximum = kNoObjectMaximum);

// The reentrancy guard around every pool call: 1 to proceed, 0 refused.
int EnterPoolCall(int line);
void LeavePoolCall();

// Space management, exposed for the tools and tests.
// Copies `length` bytes inside the file from `from` to `to` (overlap allowed).
int MoveBlock(host::File& file, uint32_t from, uint32_t length, uint32_t to);
// Sets the file length; also where a nested pool call is caught. 1 or 0.
int ChangePoolSize(host::File& file, uint64_t size);
// Mode 0 by ID, mode 1 by ulObjPos; free slots after used ones.
void SortObjectTable(PoolDescriptor& desc, int mode);

// Descriptor of an open handle, or null for a handle that is not open.
const PoolDescriptor* PoolDescriptorOf(ObjectPool pool);

}  // namespace corvane
