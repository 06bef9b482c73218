// Readers of the machine store for the site's tools: every record with the shared
// network path table, and the drive table of a record decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tmshare/tmmch.h"

namespace corvane {

struct MachineStoreImage {
    MachineFileHeader header{};
    std::vector<MachineRecord> records;
    std::vector<uint8_t> remoteNames;  // object 5009
    // Set when the header's count and the records the store holds disagree; the
    // records held are read.
    std::string countNote;
};

// Reads the records the header counts and the network path table of an open store
// into `image` (header included). Empty, or what could not be read.
std::string ReadMachineStore(ObjectPool pool, const MachineFileHeader& header, MachineStoreImage* image);

// One drive of a record's drive table that is present.
struct MachineDrive {
    char letter = 'A';
    std::string kind;       // "fixed", "removable", "network", "CD-ROM"
    std::string serial;     // fixed drives whose serial was read, "XXXX-XXXX"
    uint64_t size = 0;      // bytes, fixed drives
    bool sizeKnown = false; // false: the stored exponent gives no size that fits
    int percent = -1;       // used, fixed drives; -1 otherwise
    std::string path;       // network drives
};
std::vector<MachineDrive> MachineDrives(const MachineRecord& record, std::span<const uint8_t> remoteNames);

}  // namespace corvane
