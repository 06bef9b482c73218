/*
 * Identifies the processor family, the coprocessor and the clock through the probe that
 * host::Cpu() returns. GetCpuType uses CPUID when the ID flag can be toggled. Otherwise it tells
 * families 0, 2, 3 and 4 apart by which flag bits stick. Either path may set
 * Processor().NonIntelCpu, which GetCpuType then reports as kNonIntelBit. MeasureCpuSpeed times
 * either the time-stamp counter against the performance counter or a bit-scan loop. SnapCpuSpeed
 * rounds a measured MHz to a rated speed of the family.
 */
#include "misc/tmchid/cpu.h"

#include <array>
#include <cstring>
#include <span>

#include "host/probes.h"

namespace corvane {
namespace {

constexpr uint32_t kIdFlag = 0x200000;          // bit 21: CPUID present when it toggles
constexpr uint32_t kAlignmentFlag = 0x40000;    // bit 18: absent on the 80386
constexpr uint32_t kHighFlagBits = 0xF000;      // bits 12..15

// Cycles of one bsf pass of the timed loop, by family.
constexpr std::array<uint32_t, 12> kLoopCycles = {0, 0, 0, 115, 47, 43, 38, 38, 38, 38, 38, 38};

// A family's rated speeds in ascending order, and how many MHz above a rating a measurement may
// lie and still snap to it.
struct Ratings {
    uint16_t tolerance;
    std::span<const uint16_t> list;
};
constexpr uint16_t kFamily0[] = {4, 6, 8};
constexpr uint16_t kFamily2[] = {8, 12, 16};
constexpr uint16_t kFamily3[] = {16, 20, 25, 33, 40};
constexpr uint16_t kFamily4[] = {25, 33, 50, 66, 75, 100};
constexpr uint16_t kFamily5[] = {60, 66, 75, 90, 100, 120, 133, 150, 166, 185, 200};
constexpr uint16_t kFamily6[] = {133, 150, 167, 185, 200, 220, 240, 266, 300};
constexpr uint16_t kGeneral[] = {16, 20, 25, 33, 40, 50, 60, 66, 75, 90, 100,
                                 120, 133, 150, 166, 185, 200, 220, 266, 300};

// Family 1, families above 6 and any value carrying kNonIntelBit all fall to the general list with
// tolerance 2.
Ratings RatingsOf(uint16_t family) {
    switch (family) {
        case 0: return {1, kFamily0};
        case 2: return {2, kFamily2};
        case 3: return {2, kFamily3};
        case 4: return {4, kFamily4};
        case 5: return {5, kFamily5};
        case 6: return {5, kFamily6};
        default: return {2, kGeneral};
    }
}

// Leaf 0's vendor text against "GenuineIntel"; a difference marks the processor.
void CheckVendor(host::CpuProbe& probe) {
    // Leaf 0 returns the vendor text in EBX, EDX, ECX in that order, hence the copy order below.
    // This function only ever sets NonIntelCpu; it never clears it.
    uint32_t regs[4] = {};
    probe.Cpuid(0, regs);
    char vendor[12];
    std::memcpy(vendor, &regs[1], 4);      // EBX
    std::memcpy(vendor + 4, &regs[3], 4);  // EDX
    std::memcpy(vendor + 8, &regs[2], 4);  // ECX
    if (std::memcmp(vendor, "GenuineIntel", 12) != 0) Processor().NonIntelCpu = 1;
}

// Microseconds of `counts` performance-counter counts at `q` Hz, with the
// system's rounding step.
uint32_t CountsToMicroseconds(uint64_t counts, uint32_t q) {
    // counts × 100000 / (q / 10) is counts × 10^6 / q rounded down. For example, 3580 counts at q
    // = 3579545 give 358000000 / 357954 = 1000 µs.
    uint32_t u = uint32_t(counts * 100000u / (q / 10));
    if (u % q > q / 2) u += 1;
    return u;
}

uint32_t RoundedQuotient(uint32_t n, uint32_t d) {
    if (d == 0) return 0;
    // Rounds to the nearest integer, with an exact half rounding down: 7/2 gives 3 because the
    // remainder 1 is not above 1, while 8/3 gives 3 because the remainder 2 is above 1. A zero
    // divisor gives 0.
    return n / d + ((n % d) > d / 2 ? 1 : 0);
}

}  // namespace

// A function-local static: it is created on first use and shared by every caller in the process.
ProcessorState& Processor() {
    static ProcessorState state;
    return state;
}

int CpuIdSupported() { return host::Cpu().CanToggleFlags(kIdFlag) ? 1 : 0; }

uint16_t GetCpuType() {
    host::CpuProbe& probe = host::Cpu();
    uint16_t family;
    // CPUID leaf 1 gives the family in EAX bits 8 to 11.
    if (CpuIdSupported()) {
        CheckVendor(probe);
        uint32_t regs[4] = {};
        probe.Cpuid(1, regs);
        family = uint16_t((regs[0] >> 8) & 0xF);
    } else {
        // Without CPUID the division probe replaces the vendor test. It assigns the flag both
        // ways, whereas CheckVendor only sets it.
        Processor().NonIntelCpu = probe.DivisionKeepsZeroFlag() ? 1 : 0;
        // Flag bits 12 to 15 that stay set after being cleared give family 0. Bits that cannot be
        // set give 2. An alignment flag that cannot be toggled gives 3. Anything else gives 4.
        if ((probe.FlagsAfterClearing(kHighFlagBits) & kHighFlagBits) == kHighFlagBits)
            family = 0;
        else if ((probe.FlagsAfterSetting(kHighFlagBits) & kHighFlagBits) == 0)
            family = 2;
        else if (!probe.CanToggleFlags(kAlignmentFlag))
            family = 3;
        else
            family = 4;
    }
    // The non-Intel mark is OR-ed into the family, so callers must mask kNonIntelBit off before
    // using the number, as IdentifyMachine does.
    if (Processor().NonIntelCpu == 1) family |= kNonIntelBit;
    return family;
}

uint32_t GetCpuFeatures() {
    if (!CpuIdSupported()) return 0;
    host::CpuProbe& probe = host::Cpu();
    CheckVendor(probe);
    uint32_t regs[4] = {};
    probe.Cpuid(1, regs);
    return regs[3];
}

uint16_t GetFpuType(uint16_t family) {
    host::CpuProbe& probe = host::Cpu();
    // After an FPU init, the low byte of the status word must be 0 and the high byte of the
    // control word must be 3. Any other reading is reported as no coprocessor, 0.
    if ((probe.FpuStatusAfterInit() & 0xFF) != 0) return 0;
    if ((probe.FpuControlAfterInit() >> 8) != 3) return 0;
    // From family 4 on, the coprocessor type is the family number itself.
    if (family >= 4) return family;
    if (probe.FpuSignedInfinity()) return 3;
    // An 8087 cannot sit beside a processor that runs this program; of the two
    // coprocessors without signed infinities only the 80287 can (with an 80386).
    return 2;
}

uint32_t GetCpuSpeed(uint32_t manualCycles) {
    uint32_t mhz = 0;
    // A speed the probe has recorded wins over any measurement. A nonzero manualCycles times the
    // loop as that many cycles instead of letting MeasureCpuSpeed choose.
    if (host::Cpu().RecordedMhz(&mhz)) return mhz;
    if (manualCycles != 0) return MeasureByLoop(manualCycles).normMhz;
    return MeasureCpuSpeed().normMhz;
}

bool ReadingsSettled(uint32_t r1, uint32_t r2, uint32_t r3) {
    int64_t sum = int64_t(r1) + r2 + r3;
    for (uint32_t r : {r1, r2, r3}) {
        // 3r minus the sum is three times r's distance from the mean, so |d| ≤ 3 keeps each
        // reading within 1 of the mean. For 100, 101, 102, d is -3, 0, 3 and they pass. For 100,
        // 100, 103, d is 6 for 103 and they fail.
        int64_t d = 3 * int64_t(r) - sum;
        if (d > 3 || d < -3) return false;
    }
    return true;
}

uint32_t LoopCyclesOf(uint16_t family) {
    return family < kLoopCycles.size() ? kLoopCycles[family] : kLoopCycles.back();
}

FreqInfo MeasureCpuSpeed() {
    uint16_t type = GetCpuType();
    uint32_t features = GetCpuFeatures();
    // A non-Intel processor returns an empty result before any timing. So does an Intel one below
    // family 3 without the time-stamp feature. GetCpuSpeed then reports 0 MHz.
    if (type & kNonIntelBit) return {};
    if (features & kFeatureTimeStamp) return MeasureByCounter();
    // The loop is taken as 4000 passes of the family's cycles per pass. For family 4 that is 4000
    // × 47 = 188000 cycles.
    if (type >= 3) return MeasureByLoop(4000 * LoopCyclesOf(type));
    return {};
}

FreqInfo MeasureByCounter() {
    host::CpuProbe& probe = host::Cpu();
    uint64_t frequency = 0;
    if (!probe.PerformanceFrequency(&frequency)) return {};
    uint32_t q = uint32_t(frequency);
    // A frequency below 10 Hz, after truncation to 32 bits, would make q / 10 zero, and it is used
    // as a divisor below.
    if (q / 10 == 0) return {};

    uint32_t r1 = 0, r2 = 0, r3 = 0;
    uint64_t totalCycles = 0, totalMicros = 0;
    // Each try shifts the last two readings down, so r1, r2 and r3 are always the newest three.
    // The loop stops once three tries agree by ReadingsSettled, or after 20 tries.
    for (int tries = 1;; ++tries) {
        r3 = r2;
        r2 = r1;
        uint64_t t0 = probe.PerformanceCounter();
        int priority = 0;
        bool hasPriority = probe.GetThreadPriority(&priority);
        // The thread is raised to time-critical priority for the timing window and put back
        // afterwards, but only when its old priority could be read.
        if (hasPriority) probe.SetThreadPriority(probe.TimeCriticalPriority());
        // Start right at a counter edge, then sample the time stamp after every poll
        // so the last pair lies at the window's end.
        uint64_t t = t0;
        do {
            t = probe.PerformanceCounter();
        } while (t - t0 < 50);
        uint32_t s0 = probe.TimeStamp();
        t0 = t;
        uint64_t t1 = t0;
        uint32_t s1 = s0;
        do {
            t1 = probe.PerformanceCounter();
            s1 = probe.TimeStamp();
        } while (t1 - t0 < 1000);
        if (hasPriority) probe.SetThreadPriority(priority);

        // totalMicros takes u before the rounding step below; only the per-try reading r1 uses the
        // rounded value.
        uint32_t u = uint32_t((t1 - t0) * 100000u / (q / 10));
        // An unsigned 32-bit difference, so a single wrap of the time stamp between s0 and s1
        // still gives the elapsed cycles.
        uint32_t c = s1 - s0;
        totalCycles += c;
        totalMicros += u;
        if (u % q > q / 2) u += 1;
        r1 = RoundedQuotient(c, u);
        if (tries >= 3 && ReadingsSettled(r1, r2, r3)) break;
        if (tries >= 20) break;
    }
    if (totalMicros == 0) return {};
    // Example with 1,336,000 cycles over 10,000 µs: tenths is 1336 and hundredths 13360, whose
    // last digit 0 is below 6, so tenths stays 1336. m is 133, and the tenths digit 6 reaches 6,
    // so normMhz is 134. With 1,331,000 cycles, normMhz is 133.
    uint64_t tenths = totalCycles * 10 / totalMicros;
    uint64_t hundredths = totalCycles * 100 / totalMicros;
    if (hundredths - 10 * tenths >= 6) tenths += 1;
    uint64_t m = totalCycles / totalMicros;
    uint64_t normalised = tenths - 10 * m >= 6 ? m + 1 : m;
    // The totals are truncated to 32 bits in the result.
    return {uint32_t(totalCycles), uint32_t(totalMicros), uint32_t(m), uint32_t(normalised)};
}

FreqInfo MeasureByLoop(uint32_t cycles) {
    host::CpuProbe& probe = host::Cpu();
    uint64_t frequency = 0;
    if (!probe.PerformanceFrequency(&frequency)) return {};
    uint32_t q = uint32_t(frequency);
    if (q / 10 == 0) return {};
    // Keeps the fewest counts of ten runs, so a run lengthened by interruptions does not count.
    uint64_t best = 0xFFFFFFFFu;
    for (int i = 0; i < 10; ++i) {
        uint64_t a = probe.PerformanceCounter();
        // The loop always runs 4000 passes; `cycles` is taken as the total cycles of those passes.
        probe.BitScanLoop(4000);
        uint64_t b = probe.PerformanceCounter();
        if (b - a < best) best = b - a;
    }
    uint32_t u = CountsToMicroseconds(best, q);
    // A loop that ran inside one counter step leaves no time to divide by.
    if (u == 0) return {cycles, 0, 0, 0};
    // rawMhz truncates and normMhz rounds. For 188000 cycles in 1497 µs, raw is 125; the remainder
    // 875 is above 748, so norm is 126.
    return {cycles, u, cycles / u, RoundedQuotient(cycles, u)};
}

uint16_t SnapCpuSpeed(uint16_t family, uint16_t mhz) {
    Ratings r = RatingsOf(family);
    // Returns the first rating that the speed does not exceed by more than the tolerance. For
    // family 5, 64 MHz gives 60 (64 ≤ 65) and 68 gives 66. Any speed below the first rating also
    // snaps to that rating. A speed above every rating plus its tolerance comes back unchanged.
    for (uint16_t rating : r.list)
        if (uint32_t(mhz) <= uint32_t(rating) + r.tolerance) return rating;
    return mhz;
}

}  // namespace corvane
