// The PC BIOS as the client reads it: the ROM area at physical 0xF0000..0xFFFFF
// (with the release date text at 0xFFFF5) and the keyboard type.
//
// The area comes from the physical-memory device when it can be read
// ([Bios] Device=, default /dev/mem; "none" leaves it out), else from a ROM image
// the host profile names ([Bios] Image=/path/rom.bin, 65,536 bytes for 0xF0000
// onward), else there is none. The keyboard type comes from the profile's
// KeyboardType ([Machine], then [System]); without one it is 4, the enhanced
// 101/102-key keyboard.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::host {

constexpr uint32_t kBiosAreaStart = 0xF0000;
constexpr uint32_t kBiosAreaSize = 0x10000;
constexpr uint32_t kBiosDateAddress = 0xFFFF5;
constexpr uint32_t kBiosDateLength = 8;

// Copies `out.size()` bytes from physical address `address`. False (and `out` left
// as it was) when the range leaves the BIOS area or the area cannot be read.
bool ReadBiosArea(uint32_t address, std::span<uint8_t> out);
// True when ReadBiosArea can give the area at all.
bool BiosAreaReadable();

// The platform's keyboard-type query: type 0 gives the keyboard's type, 1 its
// subtype (0 without a profile value), 2 the number of function keys (12).
int KeyboardType(int which);

}  // namespace corvane::host
