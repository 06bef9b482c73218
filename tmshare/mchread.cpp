/*
 * Turns an open machine store into data the site's tools can show. ReadMachineStore fills an image
 * with the header, each record the store holds and the shared network path table, and reports any
 * failure as text. MachineDrives then decodes one record's drive table, looking up network paths
 * in that image's path table, so the store is read before drives are decoded.
 */
#include "tmshare/mchread.h"

#include <cstdio>
#include <cstring>

#include "common/codec.h"

namespace corvane {
namespace {

// Any class value not listed here, including unknown ones, reads as "none".
const char* ClassName(uint32_t c) {
    switch (c) {
        case kClassRemovable: return "removable";
        case kClassFixed: return "fixed";
        case kClassNetwork: return "network";
        case kClassCdRom: return "CD-ROM";
        default: return "none";
    }
}

// A fixed drive's size: the mantissa shifted by the stored exponent, when the result
// fits in 64 bits; a damaged exponent gives no size.
bool DriveSize(uint32_t mantissa, unsigned exponent, uint64_t* bytes) {
    // With an exponent of 32 or less a 32-bit mantissa always fits; above 32 the mantissa's top
    // bits must be zero. Mantissa 3, exponent 30 gives 3,221,225,472 bytes.
    if (exponent >= 64 || (exponent > 32 && (uint64_t(mantissa) >> (64 - exponent)) != 0)) return false;
    *bytes = uint64_t(mantissa) << exponent;
    return true;
}

}  // namespace

std::string ReadMachineStore(ObjectPool pool, const MachineFileHeader& header, MachineStoreImage* image) {
    image->header = header;
    const uint32_t claimed = GetU16(header.data() + mfh::kCount);
    const uint32_t count = MachineRecordsHeld(pool, header);
    image->countNote.clear();
    // The count found in the store wins; the mismatch is only noted.
    if (count != claimed)
        image->countNote = "the header counts " + std::to_string(claimed) + " records, the store holds " +
                           std::to_string(count);
    image->records.assign(count, MachineRecord{});
    for (uint32_t i = 0; i < count; ++i) {
        // On a short read the image keeps the records read so far, and the rest stay zeroed.
        if (hDCReadObject(pool, kMachineRecordsId, image->records[i].data(), uint32_t(i) * kMachineInfoSize,
                          kMachineInfoSize) != int32_t(kMachineInfoSize))
            return "record " + std::to_string(i) + " cannot be read";
    }
    image->remoteNames.clear();
    const int32_t size = hDCGetObjectSize(pool, kRemoteNamesId);
    // A missing or empty table leaves remoteNames empty and is not an error.
    if (size > 0) {
        image->remoteNames.resize(size_t(size));
        if (hDCReadObject(pool, kRemoteNamesId, image->remoteNames.data(), 0, uint32_t(size)) != size)
            return "the network path table cannot be read";
    }
    return {};
}

std::vector<MachineDrive> MachineDrives(const MachineRecord& m, std::span<const uint8_t> names) {
    std::vector<MachineDrive> drives;
    for (int i = 0; i < int(mi::kDriveCount); ++i) {
        const uint8_t* s = m.data() + de::Offset(i);
        const uint32_t kind = GetU32(s + de::kKindOrSerial);
        const uint16_t usage = GetU16(s + de::kUsage);
        const uint32_t remote = GetU32(s + de::kRemoteName);
        if (kind == kClassNone || kind == 0) continue;
        MachineDrive d;
        d.letter = char('A' + i);
        if (kind == kClassFixed || kind >= kFirstSerial) {
            d.kind = "fixed";
            if (kind >= kFirstSerial) {
                char b[16];
                // High and low halves in hex: 0x1A2B3C4D prints as "1A2B-3C4D".
                std::snprintf(b, sizeof b, "%04X-%04X", kind >> 16, kind & 0xFFFF);
                d.serial = b;
            }
            // The usage word's high byte is the size exponent and its low byte the percent used:
            // 0x1E2A gives exponent 30 and 42%.
            d.sizeKnown = DriveSize(GetU32(s + de::kSizeMantissa), usage >> 8, &d.size);
            d.percent = usage & 0xFF;
        } else {
            d.kind = ClassName(kind);
            if (kind == kClassNetwork && remote != kNoRemoteName && usage != kRemoteUsage && remote < names.size()) {
                const char* p = reinterpret_cast<const char*>(names.data() + remote);
                // strnlen stops at the table's end when a name has no NUL.
                d.path = std::string(p, strnlen(p, names.size() - remote));
            }
        }
        drives.push_back(d);
    }
    return drives;
}

}  // namespace corvane
