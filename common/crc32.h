// The standard reflected CRC-32 (polynomial 0xEDB88320), computed by zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane {

// Running form: start with 0 and feed pieces; the result of the last call is the
// finished (complemented) CRC of everything fed so far.
uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> data);

inline uint32_t Crc32(std::span<const uint8_t> data) { return Crc32Update(0, data); }

}  // namespace corvane
