#include "host/bios.h"

#include <string>

#include "common/text.h"
#include "host/env.h"
#include "host/file.h"
#include "host/probes.h"

namespace corvane::host {
namespace {

// Reads `out.size()` bytes at `offset` of a host file; all or nothing.
bool ReadExactly(const std::string& hostPath, uint64_t offset, std::span<uint8_t> out) {
    File f;
    if (!f.OpenDeviceHost(hostPath)) return false;
    return f.ReadAt(offset, out) == static_cast<long long>(out.size());
}

std::string DevicePath() {
    const Env& env = Env::Current();
    if (!env.HasValue("Bios", "Device")) return "/dev/mem";
    std::string v = env.Value("Bios", "Device");
    return EqualNoCase(v, "none") ? std::string() : v;
}

// Reads from the first source that gives the whole range: the physical-memory
// device at the physical address, else the image at the offset from 0xF0000.
bool ReadRange(uint32_t address, std::span<uint8_t> out) {
    if (const std::string dev = DevicePath(); !dev.empty() && ReadExactly(dev, address, out))
        return true;
    const std::string image = Env::Current().Value("Bios", "Image");
    return !image.empty() && ReadExactly(image, address - kBiosAreaStart, out);
}

}  // namespace

bool ReadBiosArea(uint32_t address, std::span<uint8_t> out) {
    if (address < kBiosAreaStart || address > kBiosAreaStart + kBiosAreaSize ||
        out.size() > kBiosAreaStart + kBiosAreaSize - address)
        return false;
    if (out.empty()) return BiosAreaReadable();
    return ReadRange(address, out);
}

bool BiosAreaReadable() {
    uint8_t probe[1];
    return ReadRange(kBiosAreaStart, probe);
}

int KeyboardType(int which) {
    std::string v;
    switch (which) {
    case 0:
        return MachineValue("KeyboardType", &v) ? int(ParseLeadingInt(v, 4)) : 4;
    case 1:
        return MachineValue("KeyboardSubtype", &v) ? int(ParseLeadingInt(v, 0)) : 0;
    case 2:
        return 12;
    default:
        return 0;
    }
}

}  // namespace corvane::host
