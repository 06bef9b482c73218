/*
 * Tests RunBiosTest, IsNecPc98 and ScanBiosText on the simulated machine of the Machine fixture.
 * MakeRom writes a 64 KiB image that the profile maps as the BIOS area. UseMachine builds a
 * profile with a simulated clock whose faults each case chooses. Bios packs the 11-byte copy that
 * the test updates: a 16-bit flag word followed by the date text. Each case then checks the
 * returned value, the flags and date, the count of clock writes, MachineRecordChanged, and the
 * bytes of the kBiosTextId object in the result pool.
 */
#include "sysconf/biostest.h"

#include <array>
#include <string>
#include <vector>

#include "host/clock.h"
#include "sysconf_fixture.h"

namespace corvane {
namespace {

using sysconf_testing::Machine;

struct Placement {
    uint32_t offset;  // from 0xF0000
    std::string bytes;
};

class BiosTest : public Machine {
protected:
    // Writes a 65,536-byte ROM image of zeros with the given bytes placed in it.
    std::string MakeRom(const std::vector<Placement>& placements) {
        std::string rom(0x10000, '\0');
        // Placements are written in order, so a later one overwrites an earlier one where they
        // overlap.
        for (const Placement& p : placements) rom.replace(p.offset, p.bytes.size(), p.bytes);
        WriteFile(Host("rom.bin"), rom);
        return Host("rom.bin");
    }
    // A 95-family machine with a simulated clock (faults as given), fast time and
    // the ROM image as its BIOS area (one of zeros when the test made none).
    void UseMachine(const std::string& clockExtra = "", const std::string& version = "95",
                    const std::string& systemExtra = "") {
        // An image the test already made is kept; only a missing file is replaced by zeros.
        if (!std::filesystem::exists(Host("rom.bin"))) MakeRom({});
        UseProfile("[Bios]\nDevice=none\nImage=" + Host("rom.bin") +
                       "\n[Clock]\nSimulated=yes\n" + clockExtra + "\n[Time]\nSpeed=1000\n",
                   version, systemExtra);
    }
    static std::array<uint8_t, 11> Bios(uint16_t flags, const std::string& date = "") {
        // The flags take bytes 0 and 1 and the date is copied from byte 2. With an eight-character
        // date such as "06/15/98", bytes 2 to 9 are filled and byte 10 stays 0, which ends the
        // string that Date reads.
        std::array<uint8_t, 11> b{};
        PutU16(b.data(), flags);
        std::copy(date.begin(), date.end(), b.begin() + 2);
        return b;
    }
    static uint16_t Flags(const std::array<uint8_t, 11>& b) { return GetU16(b.data()); }
    static std::string Date(const std::array<uint8_t, 11>& b) {
        return std::string(reinterpret_cast<const char*>(b.data() + 2));
    }
    static std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
};

// The byte the scan writes before the first run of text and after each run, as the expected
// objects below show.
const std::string kSep = "\x10";

TEST_F(BiosTest, FirstRunOnA95MachineTestsTheClockAndCapturesTheRom) {
    // ABCDEFG is seven bytes, one short of the eight a run needs, and the 0x80 byte ends the
    // PhoenixBIOS run. So the object holds the other three texts.
    MakeRom({{0x100, "ABCDEFG"},
             {0x200, "Copyright 1998"},
             {0x300, "PhoenixBIOS 4.0\x80"},
             {0xFFF5, "06/15/98"}});
    UseMachine();
    auto bios = Bios(0);
    // With no flags set, a 95-family run does every step and returns 1.
    EXPECT_EQ(RunBiosTest(bios), 1);
    EXPECT_EQ(Flags(bios), kBiosClockTested | kBiosCenturyRolled | kBiosLeapDayKnown | kBiosTextCaptured);
    EXPECT_EQ(Date(bios), "06/15/98");
    // Byte 10 must stay zero so the date remains an eight-character string.
    EXPECT_EQ(bios[10], 0);
    EXPECT_TRUE(Client().RunFlags & MachineRecordChanged);
    // The pool opened by the test is closed again.
    EXPECT_EQ(Client().ResultsPool, nullptr);
    EXPECT_EQ(Text(ResultObject(kBiosTextId)),
              kSep + "Copyright 1998" + kSep + "PhoenixBIOS 4.0" + kSep + "06/15/98" + kSep);
    // Two moments (date and time each) and the restore.
    EXPECT_EQ(host::Clock().writes, 5u);
    // The clock shows today again, not February 2000.
    uint8_t c = 0, y = 0, m = 0, d = 0;
    // The restore must have put back the present date. The BCD century times 100 plus the BCD year
    // gives the four-digit year.
    ASSERT_TRUE(host::ReadClockDate(&c, &y, &m, &d));
    const CivilTime today = LocalCivilTime(host::UnixTimeNow());
    EXPECT_EQ(host::FromBcd(c) * 100 + host::FromBcd(y), today.year);
    EXPECT_EQ(host::FromBcd(m), today.month);
}

TEST_F(BiosTest, ASecondRunWithoutRescanLeavesEverythingAlone) {
    MakeRom({{0x200, "Copyright 1998"}});
    UseMachine();
    auto bios = Bios(kBiosClockTested | kBiosTextCaptured | kBiosLeapDayKnown, "01/01/97");
    const auto before = bios;
    // Without RescanNow, flags that already show the clock tested and the text captured make the
    // run do nothing and return 0. There is no clock write and no result file.
    EXPECT_EQ(RunBiosTest(bios), 0);
    EXPECT_EQ(bios, before);
    EXPECT_FALSE(Client().RunFlags & MachineRecordChanged);
    EXPECT_EQ(host::Clock().writes, 0u);
    EXPECT_FALSE(host::Exists("L:\\F1000.Y2K"));
}

TEST_F(BiosTest, RescanRepeatsCaptureAndClockTest) {
    MakeRom({{0x200, "Copyright 1998"}, {0xFFF5, "06/15/98"}});
    UseMachine();
    auto bios = Bios(0);
    ASSERT_EQ(RunBiosTest(bios), 1);
    ASSERT_EQ(Text(ResultObject(kBiosTextId)), kSep + "Copyright 1998" + kSep + "06/15/98" + kSep);

    // A new ROM (shorter text) and a rescan: the object is rewritten, not appended to.
    MakeRom({{0x400, "AwardBIOS"}, {0xFFF5, "02/02/99"}});
    // Assigning RunFlags outright also clears MachineRecordChanged from the first run. Zeroing
    // writes makes the checks below count only the second run.
    Client().RunFlags = Win95 | RescanNow;
    host::Clock().writes = 0;
    EXPECT_EQ(RunBiosTest(bios), 1);
    EXPECT_EQ(Text(ResultObject(kBiosTextId)), kSep + "AwardBIOS" + kSep + "02/02/99" + kSep);
    EXPECT_EQ(Date(bios), "02/02/99");
    EXPECT_EQ(host::Clock().writes, 5u);
    EXPECT_TRUE(Client().RunFlags & MachineRecordChanged);
}

TEST_F(BiosTest, ClockFaultsGiveTheirFlags) {
    struct Case {
        const char* name;
        std::string clock;
        uint16_t before;
        uint16_t after;
        uint32_t writes;  // sets of the clock plus the restore
    };
    const uint16_t base = kBiosClockTested | kBiosTextCaptured;
    // writes is 5 when the century rolls over and 3 when it stays 19. When the century stays, the
    // earlier leap result is left as it was; a failed leap day clears kBiosLeapDayKnown.
    const Case cases[] = {
        {"sound clock", "", 0, base | kBiosCenturyRolled | kBiosLeapDayKnown, 5},
        {"century stays 19, earlier leap result kept", "CenturyRolls=no", kBiosCenturyRolled | kBiosLeapDayKnown,
         base | kBiosLeapDayKnown, 3},
        {"century stays 19, no leap result", "CenturyRolls=no", 0, base, 3},
        {"no 29 February", "LeapDay=no", kBiosLeapDayKnown, base | kBiosCenturyRolled, 5},
        {"both faults", "CenturyRolls=no\nLeapDay=no", kBiosLeapDayKnown, base | kBiosLeapDayKnown, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp restarts the fixture, so each case starts with its own files and
        // clock counters.
        TearDown();
        SetUp();
        MakeRom({});
        UseMachine(c.clock);
        Client().RunFlags |= RescanNow;
        auto bios = Bios(c.before);
        EXPECT_EQ(RunBiosTest(bios), 1);
        EXPECT_EQ(Flags(bios), c.after);
        EXPECT_EQ(host::Clock().writes, c.writes);
    }
}

TEST_F(BiosTest, WindowsNtMarksTheCaseAndNeverTouchesTheClock) {
    MakeRom({{0x200, "Copyright 1998"}, {0xFFF5, "06/15/98"}});
    UseMachine("", "NT");
    auto bios = Bios(kBiosCenturyRolled, "01/01/97");
    EXPECT_EQ(RunBiosTest(bios), 1);
    // On NT the clock is never set: kBiosClockTested stays clear, kBiosCenturyRolled keeps its
    // earlier value, and the date is not replaced.
    EXPECT_EQ(Flags(bios), kBiosOnNT | kBiosTextCaptured | kBiosCenturyRolled);
    EXPECT_EQ(Date(bios), "01/01/97");
    EXPECT_EQ(host::Clock().writes, 0u);
    EXPECT_TRUE(Client().RunFlags & MachineRecordChanged);
    // The object is created with one byte only, without a scan.
    EXPECT_EQ(ResultObject(kBiosTextId).size(), 1u);

    // An existing object keeps its bytes; a run on the 95 family clears the NT mark.
    Client().RunFlags = WinNT | RescanNow;
    EXPECT_EQ(RunBiosTest(bios), 1);
    EXPECT_EQ(ResultObject(kBiosTextId).size(), 1u);
    Client().RunFlags = Win95 | RescanNow;
    EXPECT_EQ(RunBiosTest(bios), 1);
    EXPECT_FALSE(Flags(bios) & kBiosOnNT);
    // The 95-family run reads the ROM date placed at 0xFFF5 into the copy.
    EXPECT_EQ(Date(bios), "06/15/98");
}

TEST_F(BiosTest, KeyboardTypeSevenRecordsTheMachineTypeBlock) {
    MakeRom({{0x200, "Copyright 1998"}, {0xFFF5, "06/15/98"}});
    UseMachine("", "95", "KeyboardType=7\n");
    // KeyboardType=7 in the system section makes IsNecPc98 answer 1; the next test shows that
    // other values and no value give 0.
    ASSERT_EQ(IsNecPc98(), 1);
    auto bios = Bios(0, "01/01/97");
    EXPECT_EQ(RunBiosTest(bios), 1);
    // Only kBiosTextCaptured is set, because the clock is not tested and the date is kept.
    EXPECT_EQ(Flags(bios), kBiosTextCaptured);
    EXPECT_EQ(Date(bios), "01/01/97");
    EXPECT_EQ(host::Clock().writes, 0u);
    EXPECT_TRUE(Client().RunFlags & MachineRecordChanged);
    std::string expected = kSep + "NEC PC-98" + kSep;
    // The machine-type block is 32 bytes: separator, text, separator, then zeros to the end.
    expected.resize(32, '\0');
    EXPECT_EQ(Text(ResultObject(kBiosTextId)), expected);

    // A longer object from an earlier capture is cut to the block.
    TearDown();
    SetUp();
    // 300 printable bytes make a first object well over 32 bytes.
    MakeRom({{0x200, std::string(300, 'x')}});
    UseMachine();
    auto first = Bios(0);
    ASSERT_EQ(RunBiosTest(first), 1);
    ASSERT_GT(ResultObject(kBiosTextId).size(), 32u);
    // UseMachine switches the same machine to keyboard type 7, and RescanNow forces a second
    // capture.
    UseMachine("", "95", "KeyboardType=7\n");
    Client().RunFlags |= RescanNow;
    EXPECT_EQ(RunBiosTest(first), 1);
    EXPECT_EQ(Text(ResultObject(kBiosTextId)), expected);
}

TEST_F(BiosTest, OtherKeyboardTypesAreNoPc98) {
    for (const char* type : {"", "KeyboardType=4\n", "KeyboardType=1\n", "KeyboardType=8\n"}) {
        SCOPED_TRACE(type);
        UseMachine("", "95", type);
        EXPECT_EQ(IsNecPc98(), 0);
    }
}

TEST_F(BiosTest, TextRunsOfTheRomArea) {
    struct Case {
        const char* name;
        std::vector<Placement> rom;
        std::string expected;
    };
    // Runs of at least eight printable ASCII bytes are kept. At the end of the area, 15 Z from
    // 0xFFF0 fill up to 0xFFFE, and the zero at 0xFFFF does not close that run. 14 Z end at
    // 0xFFFD, and the zero at 0xFFFE closes the run.
    const Case cases[] = {
        {"no run at all", {}, kSep},
        {"seven printable bytes between zeros", {{0x10, "ABCDEFG"}}, kSep},
        {"fourteen printable bytes", {{0x10, "ABCDEFGHIJKLMN"}}, kSep + "ABCDEFGHIJKLMN" + kSep},
        {"exactly eight", {{0x10, "12345678"}}, kSep + "12345678" + kSep},
        {"a byte above 0x7F ends a run", {{0x10, "ABCDEFGH\xC1" "1234567"}}, kSep + "ABCDEFGH" + kSep},
        {"DEL and tab are not printable", {{0x10, "ABCD\x7F" "EFGH\t12345678"}}, kSep + "12345678" + kSep},
        {"runs in order", {{0x10, "first run"}, {0x8000, "second run!"}},
         kSep + "first run" + kSep + "second run!" + kSep},
        {"a run still open at the end of the area is dropped", {{0xFFF0, std::string(15, 'Z')}}, kSep},
        {"a run ending one byte before the area's end is kept",
         {{0xFFF0, std::string(14, 'Z')}}, kSep + std::string(14, 'Z') + kSep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeRom(c.rom);
        UseMachine();
        // Each case opens its own pool, so none may be left open by UseMachine or an earlier case.
        // The scan returns the object's size in bytes.
        ASSERT_EQ(Client().ResultsPool, nullptr);
        Client().ResultsPool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
        ASSERT_NE(Client().ResultsPool, nullptr);
        EXPECT_EQ(ScanBiosText(Client().ResultsPool, kBiosScanStart), uint32_t(c.expected.size()));
        CloseInventoryFile(Client().ResultsPool, 0);
        Client().ResultsPool = nullptr;
        EXPECT_EQ(Text(ResultObject(kBiosTextId)), c.expected);
    }
}

TEST_F(BiosTest, ASmallWorkBufferGivesTheSameObject) {
    // About 30,000 bytes of kept text: more than one buffer of the smaller size.
    std::vector<Placement> rom;
    std::string expected = kSep;
    for (uint32_t i = 0; i < 500; ++i) {
        // 100000 + i keeps every number at six digits, so every run is 38 bytes and fits in the
        // 100 bytes before the next offset.
        std::string run = "Run number " + std::to_string(100000 + i) + " of the ROM text ....";
        rom.push_back({i * 100, run});
        expected += run + kSep;
    }
    MakeRom(rom);
    UseMachine();
    struct Case {
        size_t limit;
        uint32_t result;
        std::string object;
    };
    const Case cases[] = {
        {0, uint32_t(expected.size()), expected},
        {20000, uint32_t(expected.size()), expected},
        {5000, uint32_t(expected.size()), expected},
        {100, kScanBiosTextFailed, "old"},  // no buffer: the object keeps its bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Sysconf().memoryLimit = c.limit;
        ObjectPool pool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
        ASSERT_NE(pool, nullptr);
        // The object is made if it is missing and cut to the three bytes "old". A failed scan then
        // shows the old bytes, and a good one shows them replaced rather than extended.
        if (hDCGetObjectSize(pool, kBiosTextId) < 0) hDCAllocObject(pool, 3, kBiosTextId);
        ASSERT_TRUE(hDCReAllocObject(pool, kBiosTextId, 3));
        ASSERT_EQ(hDCWriteObject(pool, kBiosTextId, "old", 0, 3), 3);
        EXPECT_EQ(ScanBiosText(pool, kBiosScanStart), c.result);
        CloseInventoryFile(pool, 0);
        EXPECT_EQ(Text(ResultObject(kBiosTextId)), c.object);
    }
}

TEST_F(BiosTest, UnreadableBiosAreaKeepsTheDateAndRecordsTheCaptureAsOnNt) {
    // There is no Image line, so the BIOS area cannot be read; the clock test still runs and sets
    // its flags.
    UseProfile("[Bios]\nDevice=none\n[Clock]\nSimulated=yes\n[Time]\nSpeed=1000\n");
    auto bios = Bios(0, "01/01/97");
    EXPECT_EQ(RunBiosTest(bios), 1);
    EXPECT_EQ(Flags(bios), kBiosClockTested | kBiosCenturyRolled | kBiosLeapDayKnown | kBiosTextCaptured);
    EXPECT_EQ(Date(bios), "01/01/97");
    // The object is a single zero byte.
    EXPECT_EQ(ResultObject(kBiosTextId), std::vector<uint8_t>{0});
}

TEST_F(BiosTest, WithoutAClockTheClockTestIsNotRecordedAsRun) {
    MakeRom({{0x200, "Copyright 1998"}});
    struct Case {
        const char* name;
        std::string clock;
    };
    const Case cases[] = {
        {"no clock section", ""},
        {"a device that is no clock", "[Clock]\nDevice=/dev/null\n"},
        {"a device gone after the start", "[Clock]\nDevice=" + Host("rtc") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The link is made before the profile is read and removed after. The third case therefore
        // names a device that existed at the start but is gone when the test runs. The link is
        // made again for each case.
        std::filesystem::create_symlink("/dev/null", Host("rtc"));
        UseProfile("[Bios]\nDevice=none\nImage=" + Host("rom.bin") + "\n" + c.clock);
        std::filesystem::remove(Host("rtc"));
        auto bios = Bios(kBiosCenturyRolled);
        EXPECT_EQ(RunBiosTest(bios), 1);
        // kBiosClockTested stays clear and kBiosCenturyRolled keeps its earlier value; only the
        // capture is recorded.
        EXPECT_EQ(Flags(bios), kBiosTextCaptured | kBiosCenturyRolled);
        EXPECT_TRUE(Client().RunFlags & MachineRecordChanged);
        EXPECT_EQ(host::Clock().writes, 0u);
    }
}

TEST_F(BiosTest, Windows3xCreatesTheObjectWithoutScanning) {
    MakeRom({{0x200, "Copyright 1998"}, {0xFFF5, "06/15/98"}});
    UseMachine("", "3x");
    auto bios = Bios(0, "01/01/97");
    EXPECT_EQ(RunBiosTest(bios), 1);
    // On 3.x every flag is set, but the date is kept and the object holds one byte, so the ROM was
    // not read.
    EXPECT_EQ(Flags(bios), kBiosClockTested | kBiosCenturyRolled | kBiosLeapDayKnown | kBiosTextCaptured);
    EXPECT_EQ(Date(bios), "01/01/97");
    EXPECT_EQ(ResultObject(kBiosTextId).size(), 1u);
}

TEST_F(BiosTest, AResultPoolThatCannotBeOpenedSkipsTheCaptureOnly) {
    MakeRom({{0x200, "Copyright 1998"}});
    UseMachine();
    // The result file's name is taken by a directory: it can be neither opened nor made.
    std::filesystem::create_directories(Host("lib/F1000.Y2K"));
    auto bios = Bios(0);
    EXPECT_EQ(RunBiosTest(bios), 1);
    // The clock test still runs and sets its flags. Only kBiosTextCaptured is missing, and no pool
    // is left open.
    EXPECT_EQ(Flags(bios), kBiosClockTested | kBiosCenturyRolled | kBiosLeapDayKnown);
    EXPECT_EQ(Client().ResultsPool, nullptr);
}

TEST_F(BiosTest, AnOpenResultPoolIsUsedAndLeftOpen) {
    MakeRom({{0x200, "Copyright 1998"}});
    UseMachine();
    ObjectPool pool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
    ASSERT_NE(pool, nullptr);
    Client().ResultsPool = pool;
    auto bios = Bios(0);
    EXPECT_EQ(RunBiosTest(bios), 1);
    // A pool the caller opened is neither replaced nor closed, and the text is written into it.
    EXPECT_EQ(Client().ResultsPool, pool);
    EXPECT_EQ(Text(ReadObject(pool, kBiosTextId)), kSep + "Copyright 1998" + kSep);
}

TEST_F(BiosTest, ATooShortCopyIsRefused) {
    UseMachine();
    // A copy one byte short of the eleven the test uses: 0 is returned and the machine record is
    // not marked changed.
    std::array<uint8_t, 10> shortCopy{};
    EXPECT_EQ(RunBiosTest(shortCopy), 0);
    EXPECT_FALSE(Client().RunFlags & MachineRecordChanged);
}

}  // namespace
}  // namespace corvane
