/*
 * Computes the CRC-32 through zlib, feeding the input in pieces no longer than zlib's uInt length,
 * so spans past UINT_MAX bytes are still covered.
 */
#include "common/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace corvane {

uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> data) {
    uLong c = crc;
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {  // zlib takes a uInt length
        uInt n = uInt(std::min<size_t>(left, UINT_MAX));
        c = crc32(c, p, n);
        p += n;
        left -= n;
    }
    return uint32_t(c);
}

}  // namespace corvane
