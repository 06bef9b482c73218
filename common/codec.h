// Little-endian, packed field access for the stored record formats.
// Every record is a byte array; fields are read and written at named offsets.
// Accessors that take a span check the bounds and never touch bytes outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane {

inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline int16_t GetI16(const uint8_t* p) { return int16_t(GetU16(p)); }
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t GetI32(const uint8_t* p) { return int32_t(GetU32(p)); }

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutI16(uint8_t* p, int16_t v) { PutU16(p, uint16_t(v)); }
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, uint32_t(v)); }

// Bounds-checked forms: a field that does not lie wholly inside the span reads as 0
// and is not written.
inline uint16_t GetU16(std::span<const uint8_t> b, size_t off) {
    return off + 2 <= b.size() ? GetU16(b.data() + off) : 0;
}
inline int16_t GetI16(std::span<const uint8_t> b, size_t off) { return int16_t(GetU16(b, off)); }
inline uint32_t GetU32(std::span<const uint8_t> b, size_t off) {
    return off + 4 <= b.size() ? GetU32(b.data() + off) : 0;
}
inline int32_t GetI32(std::span<const uint8_t> b, size_t off) { return int32_t(GetU32(b, off)); }
inline bool PutU16(std::span<uint8_t> b, size_t off, uint16_t v) {
    if (off + 2 > b.size()) return false;
    PutU16(b.data() + off, v);
    return true;
}
inline bool PutI16(std::span<uint8_t> b, size_t off, int16_t v) { return PutU16(b, off, uint16_t(v)); }
inline bool PutU32(std::span<uint8_t> b, size_t off, uint32_t v) {
    if (off + 4 > b.size()) return false;
    PutU32(b.data() + off, v);
    return true;
}
inline bool PutI32(std::span<uint8_t> b, size_t off, int32_t v) { return PutU32(b, off, uint32_t(v)); }

}  // namespace corvane
