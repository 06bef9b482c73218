// The CRC-32 of a whole file, as the result file carries it for the packed result.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::sendoff {

inline constexpr int kCrcOk = 0;
inline constexpr int kCrcCannotOpen = 2;
inline constexpr int kCrcNoBuffer = 8;
// A read failed part-way: the CRC of what was read would be wrong, so none is given.
inline constexpr int kCrcReadFault = 30;

inline constexpr size_t kCrcBufferSize = 32766;

// Opens `dosPath` (one retry after 10,000 ms), reads it in chunks of 32,766 bytes and
// stores the CRC-32 in `crc`. Returns one of the codes above; `crc` is written only
// on success.
int ComputeFileCrc(std::string_view dosPath, uint32_t* crc);

}  // namespace corvane::sendoff
