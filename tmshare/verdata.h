// Per-file version and strings data of the result file (source module Tminv): the
// writers that fulfil one record of the version list (object 63) or of the strings
// list (object 64), each storing what it found as a new object from id 100 upwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tmshare/objman.h"

namespace corvane {

// Version record, 308 bytes. The outside writer fills path and long name.
namespace verrec {
constexpr size_t kPath = 0;  // char[256], directory and short name
constexpr size_t kPathSize = 256;
constexpr size_t kLongName = 256;  // char[21], or empty
constexpr size_t kLongNameSize = 21;
constexpr size_t kFileVersionMS = 277;  // u32
constexpr size_t kFileVersionLS = 281;  // u32
constexpr size_t kCrc = 285;            // u32, CRC-32 of the first 1,024 bytes
constexpr size_t kDataId = 289;         // u16, or 0xFFFF
constexpr size_t kBlockOffset = 291;    // u32, always 0
constexpr size_t kBlockLength = 295;    // u16
constexpr size_t kImportsOffset = 297;  // u32, the block's length
constexpr size_t kImportsLength = 301;  // u16
constexpr size_t kFlags = 307;          // u8
constexpr size_t kSize = 308;
}  // namespace verrec
enum : uint8_t { kVerHasBlock = 0x01, kVerHasImports = 0x02 };
constexpr uint16_t kNoDataObject = 0xFFFF;
constexpr size_t kCrcPrefixBytes = 1024;

// Strings record, 300 bytes.
namespace strrec {
constexpr size_t kPath = 0;  // char[256]
constexpr size_t kPathSize = 256;
constexpr size_t kLongName = 256;  // NUL-terminated, ends before kCrc
constexpr size_t kLongNameSize = 33;
constexpr size_t kCrc = 289;     // u32, CRC-32 of the whole file
constexpr size_t kDataId = 293;  // i16, 0 when none
constexpr size_t kSize = 300;
}  // namespace strrec

// Asks the pool for the next free id from 100 upwards.
constexpr ObjectId kNextFileDataId = -100;
// Text runs shorter than this are not kept.
constexpr size_t kMinTextRun = 8;
// Largest strings work buffer; smaller ones are tried down to kMinStringsBuffer.
constexpr size_t kStringsBuffer = 655360;
constexpr size_t kMinStringsBuffer = 64;

// What the writers keep for tests: buffers above `memoryLimit` bytes (0: no limit)
// count as not obtainable, as on a machine short of memory.
struct VerdataState {
    size_t memoryLimit = 0;
};
VerdataState& Verdata();

// The file a request record names: its path, with the long name (when present) in
// place of the last component.
std::string RequestFilePath(std::string_view path, std::string_view longName);

int StoreVersionData(ObjectPool pool, std::span<uint8_t, verrec::kSize> record);
int StoreFileStrings(ObjectPool pool, std::span<uint8_t, strrec::kSize> record);

// Appends whole records to a request list (object 63 or 64) as the site's tools
// place them: behind the records already there, the count in the stamp raised, the
// stamp dated today, marked added and its done flag cleared so that the next run fulfils them.
// 1 or 0 (nothing is changed when the list cannot take them).
int AppendRequestRecords(ObjectPool pool, ObjectId list, size_t recordSize,
                         std::span<const uint8_t> records);

// Running CRC-32: start with 0xFFFFFFFF and complement the final state.
uint32_t UpdateCrc32(std::span<const uint8_t> bytes, uint32_t state);

}  // namespace corvane
