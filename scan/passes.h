// The two recording passes (source module Filesrch): early in every run they fulfil
// the version list (object 63) and the strings list (object 64) that were placed in
// the machine's result file from outside, and mark each list done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace corvane {

// The version pass's work block: tried at this size, halved while it cannot be had,
// never below one entry.
constexpr size_t kVersionWorkBlock = 0xA0000;
// Stamp flag of a list the client has fulfilled.
constexpr uint16_t kListDone = 0x02;

// What the passes keep for tests.
struct PassState {
    // Work blocks above this many bytes cannot be had (0: no limit), as on a machine
    // short of memory.
    size_t memoryLimit = 0;
    // Called after each chunk of the version list has been written back.
    std::function<void(uint32_t firstEntry, uint32_t entries)> chunkWritten;
};
PassState& Passes();

// 1 done or nothing to do; 0 failure. Both use the shared result pool, opening it
// when it is closed and closing it again only then; both set MachineRecordChanged
// when they have fulfilled their list.
int VersionPass();
int CapturePass();

}  // namespace corvane
