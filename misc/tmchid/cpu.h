// Processor family, numeric coprocessor and clock rate, also on processors that
// predate CPUID. Everything goes through the host's processor probe, so tests can
// play any processor.
#pragma once

#include <cstdint>

namespace corvane {

// Process-wide processor state. Tests reset it with `Processor() = ProcessorState{}`.
struct ProcessorState {
    // 1 once the processor is known not to be a genuine Intel part.
    int NonIntelCpu = 0;
};
ProcessorState& Processor();

constexpr uint16_t kNonIntelBit = 0x8000;
constexpr uint32_t kFeatureTimeStamp = 0x10;  // CPUID leaf 1, EDX bit 4

// Total cycles, total microseconds, raw MHz, normalised MHz.
struct FreqInfo {
    uint32_t cycles = 0;
    uint32_t microseconds = 0;
    uint32_t rawMhz = 0;
    uint32_t normMhz = 0;
};

int CpuIdSupported();
uint16_t GetCpuType();
uint32_t GetCpuFeatures();
uint16_t GetFpuType(uint16_t family);
// The clock in MHz, 0 when unknown. `manualCycles` 0 selects the automatic method;
// another value times the bit-scan loop as a loop of that many cycles.
uint32_t GetCpuSpeed(uint32_t manualCycles);
FreqInfo MeasureCpuSpeed();
uint16_t SnapCpuSpeed(uint16_t family, uint16_t mhz);

// The parts of the measurement, for the tests and the benchmark.
FreqInfo MeasureByCounter();
FreqInfo MeasureByLoop(uint32_t cycles);
// Cycles of one pass of the timed loop for a family; families past the table take
// its last entry.
uint32_t LoopCyclesOf(uint16_t family);
// The last three readings agree within 1 MHz of their mean.
bool ReadingsSettled(uint32_t r1, uint32_t r2, uint32_t r3);

}  // namespace corvane
