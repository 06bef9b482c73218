// Object pools (source module Objman): binary files of numbered variable-length
// objects with an object table at the front.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

using ObjectId = int16_t;

constexpr uint32_t kPoolRead = 0x80000000u;
constexpr uint32_t kPoolReadWrite = 0xC0000000u;

struct PoolHandle;                  // one open of a pool file
using ObjectPool = PoolHandle*;     // null means failure / none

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

}  // namespace corvane
