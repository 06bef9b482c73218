// What the walk scans: drive classes, the roots to begin from, the share mapping
// table of the result file, and the percent-of-disk budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tmshare/clientstate.h"

namespace corvane {

// Drive classes, shared by everything that asks what a drive letter is.
enum : int {
    kDriveNone = 1,
    kDriveRemovable = 2,  // also a RAM disk
    kDriveFixed = 3,      // the only class that is scanned
    kDriveNetwork = 4,
    kDriveCdRom = 5,
};

// Class of drive `index` (0 = A: ... 25 = Z:); 1 for an index out of range or a
// letter the host does not map.
int DriveClass(int index);

// The root text the walk begins from, items joined by commas, at most
// kRootTextSize - 1 bytes (an item that does not fit whole is left out):
// in ServerMode each share of the ServerList with a trailing backslash; else the
// root of every fixed drive in letter order; with neither, the current drive's root.
constexpr size_t kRootTextSize = 255;
std::string BuildRootText(const ClientState& client);

constexpr size_t kMaxShareMappings = 26;

// Registers the ServerList's shares in the share mapping table of the result file
// and drops from the walk's roots a share that no mapping is left for. 1 or 0.
// Always releases the ServerList.
int MapShares();

// Percent-of-disk budget in kilobytes: (used / 100) * percent.
uint32_t PercentBudget(uint32_t usedKB, uint16_t percent);

// The scanned-size counter the budget is compared with: whole kilobytes of each
// examined entry go to the total, the rest to a byte remainder that is folded into
// the total whenever it passes 32,768 bytes.
struct ScannedSize {
    uint32_t kilobytes = 0;
    uint16_t remainder = 0;
};
void AddScannedBytes(ScannedSize& scanned, uint32_t size);

}  // namespace corvane
