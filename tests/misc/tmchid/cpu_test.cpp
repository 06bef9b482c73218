// Processor family, coprocessor, clock measurement and snapping, against a processor
// probe that plays old and foreign processors and scripted clocks.
#include "misc/tmchid/cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/probes.h"

namespace corvane {
namespace {

// Stands in for the processor probe that host::SetCpuProbe installs. Its public fields script what
// each query answers, and windows, priorities and bitScanLoops count what the code under test
// asked for.
class FakeCpu : public host::CpuProbe {
public:
    // Flag register behaviour.
    bool hasCpuid = true;
    bool alignmentToggles = true;
    // FlagRegisterTestsWithoutCpuid sets these per case. The 8086 case reads 0xF000 both ways, the
    // 80286 case reads 0 both ways, and the 80386 case reads 0x7000 after setting.
    uint32_t highBitsAfterClear = 0;       // what bits 12..15 read back as after clearing
    uint32_t highBitsAfterSet = 0xF000;    // ... after setting
    bool divisionKeepsZero = false;
    // CPUID.
    std::string vendor = "GenuineIntel";
    uint32_t family = 6;
    // 0x10 is the value MeasurementPaths uses for the time-stamp counter path; 0 sends the
    // measurement to the loop method.
    uint32_t features = 0x10;
    // Coprocessor.
    uint16_t fpuStatus = 0;
    uint16_t fpuControl = 0x037F;
    bool signedInfinity = true;
    // Clock: the performance counter advances `step` counts per read; each window's
    // time stamps are scripted so that the window reads the next MHz of `readings`.
    uint64_t frequency = host::kPerformanceFrequency;
    bool hasCounter = true;
    uint64_t step = 1000;
    std::vector<uint32_t> readings;
    // Overrides readings so that CounterMethodRounding can test rounding with exact cycle counts.
    uint32_t cyclesPerWindow = 0;  // when set, every window counts these cycles
    bool recorded = false;
    uint32_t recordedMhz = 0;

    // What happened.
    int windows = 0;
    std::vector<int> priorities;
    int bitScanLoops = 0;

    bool CanToggleFlags(uint32_t mask) override {
        if (mask == 0x200000) return hasCpuid;
        if (mask == 0x40000) return alignmentToggles;
        return false;
    }
    uint32_t FlagsAfterClearing(uint32_t) override { return highBitsAfterClear; }
    uint32_t FlagsAfterSetting(uint32_t) override { return highBitsAfterSet; }
    bool DivisionKeepsZeroFlag() override { return divisionKeepsZero; }
    // Leaf 0 spreads the vendor string over registers 1, 3 and 2 in that order, and leaf 1 puts
    // the family in bits 8..11. Every other leaf reads all zero.
    void Cpuid(uint32_t leaf, uint32_t regs[4]) override {
        regs[0] = regs[1] = regs[2] = regs[3] = 0;
        if (leaf == 0) {
            std::memcpy(&regs[1], vendor.data(), 4);
            std::memcpy(&regs[3], vendor.data() + 4, 4);
            std::memcpy(&regs[2], vendor.data() + 8, 4);
        } else if (leaf == 1) {
            // With family 6 this gives 0x603, so the low 3 has to be masked off for the family to
            // read 6.
            regs[0] = (family & 0xF) << 8 | 0x3;  // stepping bits must not leak in
            regs[3] = features;
        }
    }
    // Reads come in pairs, one pair per measuring window. With readings {200, ...}, window 1 reads
    // 1,000,000 and then 1,000,000 + 200 × 838 = 1,167,600, which over 838 µs is 200 MHz. Once
    // readings run out the last one repeats, and with none each window counts 0 cycles.
    uint32_t TimeStamp() override {
        // First read of a window: its start; second read: start + cycles of the reading.
        if (stampRead_ % 2 == 0) {
            ++windows;
            stampStart_ += 1000000;
            ++stampRead_;
            return stampStart_;
        }
        ++stampRead_;
        if (cyclesPerWindow) return stampStart_ + cyclesPerWindow;
        size_t i = size_t(windows - 1);
        uint32_t mhz = i < readings.size() ? readings[i] : (readings.empty() ? 0 : readings.back());
        // 1000 counts at 1,193,182 Hz are 838 microseconds by the system's arithmetic.
        return stampStart_ + mhz * 838;
    }
    bool PerformanceFrequency(uint64_t* f) override {
        *f = frequency;
        return hasCounter;
    }
    // Each read advances by step, so every interval between two reads is a whole number of steps.
    uint64_t PerformanceCounter() override { return counter_ += step; }
    // The priority read back is 0, which is why the recorded priorities alternate between 15 and
    // 0.
    bool GetThreadPriority(int* p) override {
        *p = 0;
        return true;
    }
    bool SetThreadPriority(int p) override {
        priorities.push_back(p);
        return true;
    }
    int TimeCriticalPriority() override { return 15; }
    void BitScanLoop(uint32_t) override { ++bitScanLoops; }
    uint16_t FpuStatusAfterInit() override { return fpuStatus; }
    uint16_t FpuControlAfterInit() override { return fpuControl; }
    bool FpuSignedInfinity() override { return signedInfinity; }
    bool RecordedMhz(uint32_t* mhz) override {
        *mhz = recordedMhz;
        return recorded;
    }

private:
    uint64_t counter_ = 0;
    uint32_t stampStart_ = 0;
    int stampRead_ = 0;
};

// Processor() keeps results between calls, so it is cleared before and after each test.
// SetCpuProbe(nullptr) in TearDown takes the fake out before it is destroyed.
class CpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        Processor() = ProcessorState{};
        host::SetCpuProbe(&cpu);
    }
    void TearDown() override {
        host::SetCpuProbe(nullptr);
        Processor() = ProcessorState{};
    }
    FakeCpu cpu;
};

// A vendor string other than the expected one sets the 0x8000 mark on the family. Family 5 reads
// 0x8005, and a string one byte off with family 15 reads 0x800F.
TEST_F(CpuTest, FamilyFromCpuidAndVendor) {
    struct Case {
        const char* vendor;
        uint32_t family;
        uint16_t expected;
    } cases[] = {
        {"GenuineIntel", 6, 6},
        {"GenuineIntel", 5, 5},
        {"AuthenticAMD", 5, 0x8005},
        {"GenuineIntes", 15, 0x800F},  // one byte off is foreign
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor);
        // Each case resets the state, because the mark would otherwise carry over, as the next
        // test shows.
        Processor() = ProcessorState{};
        cpu.vendor = c.vendor;
        cpu.family = c.family;
        EXPECT_EQ(GetCpuType(), c.expected);
    }
}

// After a foreign vendor has set the mark, switching the fake back still reports 0x8006. On the
// CPUID path the mark stays in Processor() until the state is reset.
TEST_F(CpuTest, NonIntelMarkIsNeverClearedOnTheCpuidPath) {
    cpu.vendor = "CyrixInstead";
    EXPECT_EQ(GetCpuType(), 0x8006);
    cpu.vendor = "GenuineIntel";
    EXPECT_EQ(GetCpuType(), 0x8006);
}

TEST_F(CpuTest, FlagRegisterTestsWithoutCpuid) {
    struct Case {
        const char* name;
        uint32_t afterClear, afterSet;
        bool alignment, divisionKeepsZero;
        uint16_t expected;
    } cases[] = {
        {"8086", 0xF000, 0xF000, false, false, 0},
        {"80286", 0x0000, 0x0000, false, false, 2},
        {"80386", 0x0000, 0x7000, false, false, 3},
        {"80486", 0x0000, 0x7000, true, false, 4},
        {"foreign 486", 0x0000, 0x7000, true, true, 0x8004},
    };
    // Without the CPUID flag the family comes from the flag-register tests, and GetCpuFeatures
    // reports 0 in every case.
    cpu.hasCpuid = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.highBitsAfterClear = c.afterClear;
        cpu.highBitsAfterSet = c.afterSet;
        cpu.alignmentToggles = c.alignment;
        cpu.divisionKeepsZero = c.divisionKeepsZero;
        EXPECT_EQ(GetCpuType(), c.expected);
        EXPECT_EQ(GetCpuFeatures(), 0u);
    }
}

// Unlike the CPUID path, a later call here clears the mark. The same state first reads 0x8004,
// then 4 once the division test no longer keeps the zero flag.
TEST_F(CpuTest, DivisionTestClearsAnEarlierMarkWithoutCpuid) {
    cpu.hasCpuid = false;
    cpu.alignmentToggles = true;
    cpu.divisionKeepsZero = true;
    EXPECT_EQ(GetCpuType(), 0x8004);
    cpu.divisionKeepsZero = false;
    EXPECT_EQ(GetCpuType(), 4);
}

// A status byte left nonzero, or a control word other than 0x037F after init, means no coprocessor
// (0). Otherwise the family comes back, except that family 3 without signed infinity reads 2;
// family 4 without it still reads 4.
TEST_F(CpuTest, Coprocessor) {
    struct Case {
        const char* name;
        uint16_t status, control;
        bool signedInfinity;
        uint16_t family, expected;
    } cases[] = {
        {"none: status byte not cleared", 0x00FF, 0x037F, true, 5, 0},
        {"none: control word not initialised", 0x0000, 0xFFFF, true, 5, 0},
        {"integrated unit", 0x0000, 0x037F, true, 6, 6},
        {"integrated on a 486", 0x0000, 0x037F, false, 4, 4},
        {"80387", 0x0000, 0x037F, true, 3, 3},
        {"80287 beside a 386", 0x0000, 0x037F, false, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.fpuStatus = c.status;
        cpu.fpuControl = c.control;
        cpu.signedInfinity = c.signedInfinity;
        EXPECT_EQ(GetFpuType(c.family), c.expected);
    }
}

// Family 5 lifts 97 to 100 and 83 to 90 and drops 205 to 200, but keeps 206 and 240; 0 on family 5
// becomes 60. Families 7 and 15 snap 240 to 266 where family 6 keeps 240, and 0x8005 snaps like 5.
TEST(SnapCpuSpeed, Ratings) {
    struct Case {
        uint16_t family, mhz, expected;
    } cases[] = {
        {5, 97, 100}, {5, 83, 90}, {5, 70, 66}, {5, 72, 75}, {5, 240, 240}, {5, 0, 60},
        {5, 205, 200}, {5, 206, 206},
        {6, 199, 200}, {6, 133, 133}, {6, 167, 167}, {6, 240, 240}, {6, 306, 306},
        {4, 31, 33}, {4, 29, 25}, {4, 104, 100}, {4, 105, 105},
        {0, 5, 4}, {0, 6, 6}, {0, 10, 10}, {2, 10, 8}, {2, 11, 12}, {3, 42, 40}, {3, 43, 43},
        {7, 240, 266}, {15, 240, 266}, {1, 0, 16}, {0x8005, 97, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " at " << c.mhz);
        EXPECT_EQ(SnapCpuSpeed(c.family, c.mhz), c.expected);
    }
}

// Three readings settle when they sit within one of a shared value, as 200/201/199 and 201/200/199
// do, and three zeros settle too. 201/201/199 and 200/205/199 do not.
TEST(MeasurementStopRule, Readings) {
    struct Case {
        uint32_t r1, r2, r3;
        bool settled;
    } cases[] = {
        {200, 201, 199, true}, {200, 205, 199, false}, {200, 200, 200, true},
        {201, 200, 199, true}, {201, 201, 199, false}, {0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r1 << "," << c.r2 << "," << c.r3);
        EXPECT_EQ(ReadingsSettled(c.r1, c.r2, c.r3), c.settled);
    }
}

// The result uses totals over every window, not just the last three. In the second case
// 200+205+199+199+199 = 1002 over 5 windows is 200.4, read as 200. The third case never settles
// and stops at 20 windows, where 10 × 100 + 10 × 300 over 20 gives 200.
TEST_F(CpuTest, CounterMethodStopsWhenThreeReadingsAgree) {
    struct Case {
        std::vector<uint32_t> readings;
        int windows;
        uint32_t mhz;
    } cases[] = {
        {{200, 201, 199}, 3, 200},
        {{200, 205, 199, 199, 199}, 5, 200},
        {{100, 300, 100, 300, 100, 300, 100, 300, 100, 300, 100, 300, 100, 300, 100, 300, 100, 300, 100, 300,
          100, 300},
         20, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windows);
        cpu.readings = c.readings;
        cpu.windows = 0;
        cpu.priorities.clear();
        FreqInfo f = MeasureByCounter();
        EXPECT_EQ(cpu.windows, c.windows);
        EXPECT_EQ(f.normMhz, c.mhz);
        EXPECT_EQ(f.microseconds, uint32_t(838 * c.windows));
        // Raised to time-critical for every window and put back after it.
        ASSERT_EQ(cpu.priorities.size(), size_t(2 * c.windows));
        // Each window sets priority 15 (TimeCriticalPriority) before it and the read-back 0 after
        // it.
        for (size_t i = 0; i < cpu.priorities.size(); ++i)
            EXPECT_EQ(cpu.priorities[i], i % 2 == 0 ? 15 : 0);
    }
}

// For example, 168187 cycles per window gives 504,561 cycles in 2,514 µs. raw truncates that to
// 200, while norm rounds it to 201.
TEST_F(CpuTest, CounterMethodRounding) {
    // Three windows of 838 us: the totals decide. The hundredths can lift the tenths
    // over the rounding edge (200.56 MHz reads 201, 200.5596 reads 200).
    struct Case {
        uint32_t cyclesPerWindow;
        uint32_t raw, norm;
    } cases[] = {
        {168187, 200, 201},  // 200.70
        {167935, 200, 200},  // 200.40
        {168070, 200, 201},  // 200.561
        {168069, 200, 200},  // 200.5596
        {201 * 838, 201, 201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cyclesPerWindow);
        cpu.cyclesPerWindow = c.cyclesPerWindow;
        cpu.windows = 0;
        FreqInfo f = MeasureByCounter();
        EXPECT_EQ(cpu.windows, 3);
        EXPECT_EQ(f.cycles, 3 * c.cyclesPerWindow);
        EXPECT_EQ(f.microseconds, 3u * 838);
        EXPECT_EQ(f.rawMhz, c.raw);
        EXPECT_EQ(f.normMhz, c.norm);
    }
}

// A foreign vendor or a missing counter frequency gives 0 without measuring a single window.
// Features 0 switches to the loop method, which runs 10 bit-scan loops and no windows; its result
// is not checked here.
TEST_F(CpuTest, MeasurementPaths) {
    struct Case {
        const char* name;
        const char* vendor;
        bool hasCpuid;
        uint32_t features;
        bool counter;
        uint32_t expectedMhz;
        int expectedWindows;
        int expectedLoops;
    } cases[] = {
        {"time-stamp counter", "GenuineIntel", true, 0x10, true, 300, 3, 0},
        {"foreign processor is not measured", "AuthenticAMD", true, 0x10, true, 0, 0, 0},
        {"no counter frequency", "GenuineIntel", true, 0x10, false, 0, 0, 0},
        {"loop method without a time-stamp counter", "GenuineIntel", true, 0x00, true, 0, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Processor() = ProcessorState{};
        cpu.vendor = c.vendor;
        cpu.hasCpuid = c.hasCpuid;
        cpu.features = c.features;
        cpu.hasCounter = c.counter;
        cpu.readings = {300, 300, 300};
        cpu.windows = 0;
        cpu.bitScanLoops = 0;
        FreqInfo f = MeasureCpuSpeed();
        EXPECT_EQ(cpu.windows, c.expectedWindows);
        EXPECT_EQ(cpu.bitScanLoops, c.expectedLoops);
        if (c.expectedLoops == 0) {
            EXPECT_EQ(f.normMhz, c.expectedMhz);
        }
    }
}

TEST_F(CpuTest, LoopMethodArithmetic) {
    // Each loop takes `step` counts: 100 counts are 838 us; 4000 passes of 38 cycles
    // are 152,000 cycles: 181.4 MHz, rounded 181.
    cpu.step = 100;
    // normMhz adds 41, half of the 83 µs, before dividing, so it rounds to the nearest MHz while
    // rawMhz truncates.
    FreqInfo f = MeasureByLoop(4000 * 38);
    EXPECT_EQ(cpu.bitScanLoops, 10);
    EXPECT_EQ(f.cycles, 152000u);
    EXPECT_EQ(f.microseconds, 83u);  // 100 * 100000 / 119318
    EXPECT_EQ(f.rawMhz, 152000u / 83);
    EXPECT_EQ(f.normMhz, (152000u + 41) / 83);
    // A loop inside one counter step leaves no time and gives 0, not a crash.
    cpu.step = 1;
    f = MeasureByLoop(4000 * 38);
    // With no time measured the result is 0 rather than a division by zero.
    EXPECT_EQ(f.microseconds, 0u);
    EXPECT_EQ(f.normMhz, 0u);
}

// Family 0 has a count of 0, and every family from 6 up, as far as 0xFFFF, uses 38.
TEST(LoopCycles, TableAndFamiliesPastIt) {
    struct Case {
        uint16_t family;
        uint32_t cycles;
    } cases[] = {{0, 0}, {3, 115}, {4, 47}, {5, 43}, {6, 38}, {11, 38}, {12, 38}, {15, 38}, {0xFFFF, 38}};
    for (const Case& c : cases) EXPECT_EQ(LoopCyclesOf(c.family), c.cycles) << c.family;
}

// A recorded clock comes back as is with no window measured, and 199 then snaps to 200 for family
// 6. Without one, the three 300 MHz windows are measured.
TEST_F(CpuTest, RecordedClockSkipsTheMeasurement) {
    cpu.recorded = true;
    cpu.recordedMhz = 199;
    cpu.readings = {300, 300, 300};
    EXPECT_EQ(GetCpuSpeed(0), 199u);
    EXPECT_EQ(cpu.windows, 0);
    EXPECT_EQ(SnapCpuSpeed(6, uint16_t(GetCpuSpeed(0))), 200);

    cpu.recorded = false;
    EXPECT_EQ(GetCpuSpeed(0), 300u);
    EXPECT_EQ(cpu.windows, 3);
}

// A foreign vendor is not measured, as MeasurementPaths shows. With the mark masked off, family 5
// snaps the result to 60, as a speed of 0 does in SnapCpuSpeed's table.
TEST_F(CpuTest, ForeignProcessorOn95SnapsFromZero) {
    cpu.vendor = "AuthenticAMD";
    cpu.family = 5;
    uint16_t type = uint16_t(GetCpuType() & ~kNonIntelBit);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(SnapCpuSpeed(type, uint16_t(GetCpuSpeed(0))), 60);
}

// The machine's own processor: whatever it is, the probe must answer consistently.
TEST(MachineCpu, OwnProcessorAnswers) {
    host::SetCpuProbe(nullptr);
    Processor() = ProcessorState{};
#if defined(__x86_64__)
    EXPECT_EQ(CpuIdSupported(), 1);
    uint16_t type = GetCpuType();
    EXPECT_GE(type & 0x7FFF, 4);
    EXPECT_EQ(GetFpuType(uint16_t(type & 0x7FFF)), type & 0x7FFF);
    EXPECT_NE(GetCpuFeatures() & kFeatureTimeStamp, 0u);
    if (!(type & kNonIntelBit)) {
        FreqInfo f = MeasureByCounter();
        EXPECT_GT(f.normMhz, 100u);
        EXPECT_LT(f.normMhz, 10000u);
    }
#else
    GTEST_SKIP() << "x86-64 only";
#endif
    // Cleared again so that this machine's cached results do not reach later tests.
    Processor() = ProcessorState{};
}

}  // namespace
}  // namespace corvane
