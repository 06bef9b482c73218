// Machine identification (source module MACHINE): fills the machine identity record
// from the host's probes, with the run-wide list of network paths of remote drives
// and the used space of the fixed drives. The record's layout (MachineRecord, mi::,
// de::) and the run-wide results (MachineId()) live in tmshare/tmmch.h, below this
// layer, because the machine store keeps the record byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "host/probes.h"
#include "tmshare/clientstate.h"
#include "tmshare/tmmch.h"

namespace corvane {

// Fills the record; 0 (and nothing touched) for a null record, else 1.
int IdentifyMachine(MachineRecord* machine);

// The computer name into `buffer` (emptied first); false when the platform has none.
bool QueryComputerName(std::span<char> buffer);
// The network path of `path` when it lies on a mapped drive (X:\DIR -> \\SERVER\VOL\DIR),
// else the path unchanged; always 1.
int GetRemoteName(std::span<char> out, std::string_view path);

// Steps of identification, for the tests.
uint32_t RoundMemory(uint64_t bytes);
// Fills a fixed drive's size and use from the extended (bytes) or the classic
// (clusters) query, and adds its used kilobytes to `usedKB`.
void FillFixedDriveSpace(std::span<uint8_t, de::kSize> slot, const host::DiskSpace& space,
                         bool extended, uint32_t* usedKB);
// Offset of `path` in the list, appending it when it is not there yet.
uint32_t AddRemoteName(std::vector<uint8_t>* list, std::string_view path);

}  // namespace corvane
