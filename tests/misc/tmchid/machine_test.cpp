// Machine identification against host profiles that pin every probe.
#include "misc/tmchid/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "misc/tmchid/cpu.h"
#include "tests/tmshare/machine_site.h"

namespace corvane {
namespace {

using testing_site::MachineSite;

// A Pentium-class processor whose clock is whatever the profile records.
class PinnedCpu : public host::CpuProbe {
public:
    // The processor family is a field so a test can change it; Cpuid reports it back on every leaf
    // other than zero.
    uint32_t family = 6;
    // Only the single mask 0x200000 counts as toggleable; any other flag bit the identifier tries
    // is reported as fixed.
    bool CanToggleFlags(uint32_t mask) override { return mask == 0x200000; }
    uint32_t FlagsAfterClearing(uint32_t) override { return 0; }
    uint32_t FlagsAfterSetting(uint32_t) override { return 0x7000; }
    bool DivisionKeepsZeroFlag() override { return false; }
    // Each call clears all four registers first, so bits not set below read as zero.
    void Cpuid(uint32_t leaf, uint32_t regs[4]) override {
        regs[0] = regs[1] = regs[2] = regs[3] = 0;
        if (leaf == 0) {
            // The vendor text is split over regs[1], regs[3], regs[2] in that order, so reading
            // those registers back in that order gives the twelve characters.
            std::memcpy(&regs[1], "Genu", 4);
            std::memcpy(&regs[3], "ineI", 4);
            std::memcpy(&regs[2], "ntel", 4);
        } else {
            // The family sits in bits 8 to 11; with family 6 this is 0x600, which the whole-record
            // test expects to read back as CPU and FPU type 6.
            regs[0] = family << 8;
            regs[3] = 0x10;
        }
    }
    uint32_t TimeStamp() override { return 0; }
    bool PerformanceFrequency(uint64_t*) override { return false; }
    uint64_t PerformanceCounter() override { return 0; }
    bool GetThreadPriority(int*) override { return false; }
    bool SetThreadPriority(int) override { return false; }
    int TimeCriticalPriority() override { return 0; }
    void BitScanLoop(uint32_t) override {}
    uint16_t FpuStatusAfterInit() override { return 0; }
    uint16_t FpuControlAfterInit() override { return 0x037F; }
    bool FpuSignedInfinity() override { return true; }
    // The clock comes from the profile's CpuMhz value, so each test sets the speed through its
    // profile; std::stoul throws if the value is not a number.
    bool RecordedMhz(uint32_t* mhz) override {
        std::string v;
        if (!host::MachineValue("CpuMhz", &v)) return false;
        *mhz = uint32_t(std::stoul(v));
        return true;
    }
};

// Reads the NUL-terminated text starting at offset, so the field must hold its terminator inside
// the record; the name tests check this.
std::string Text(const MachineRecord& m, size_t offset) {
    return reinterpret_cast<const char*>(m.data() + offset);
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe is a member of the fixture, so it is installed per test and the processor
        // state is reset so no earlier test's results carry over.
        host::SetCpuProbe(&cpu);
        Processor() = ProcessorState{};
    }
    void TearDown() override {
        // Unhooked here because cpu is destroyed with the fixture; a probe left installed would
        // point at freed memory.
        host::SetCpuProbe(nullptr);
        Processor() = ProcessorState{};
    }
    MachineRecord Identify() {
        MachineRecord m;
        // Pre-filled with 0xCC so any byte IdentifyMachine fails to write shows up as non-zero,
        // e.g. in the reserved-range check.
        m.fill(0xCC);
        EXPECT_EQ(IdentifyMachine(&m), 1);
        return m;
    }
    void Dir(const std::string& rel) { std::filesystem::create_directories(site.Host(rel)); }
    PinnedCpu cpu;
    MachineSite site;
};

TEST_F(MachineTest, NullRecordTouchesNothing) {
    site.UseProfile("Version=95\nComputerName=PC1\n");
    // Shared identity state is seeded with marker values, so the test can show that a null record
    // returns 0 before touching either value.
    MachineId().RemoteNameList = {'x', 0};
    MachineId().FixedDiskUsedKB = 7;
    EXPECT_EQ(IdentifyMachine(nullptr), 0);
    EXPECT_EQ(MachineId().RemoteNameList, (std::vector<uint8_t>{'x', 0}));
    EXPECT_EQ(MachineId().FixedDiskUsedKB, 7u);
}

TEST_F(MachineTest, WholeRecordOnNt) {
    Dir("d");
    Dir("e");
    Dir("g");
    site.UseProfile(
        "Version=NT\nComputerName=PC042\nUserName=alice\n",
        "D=fixed," + site.Host("d") + ",serial=00C0FFEE\n"
        "E=network," + site.Host("e") + ",\\\\SRV\\APPS\n"
        "F=network," + site.Host("e") + ",\\\\SRV\\APPS\n"
        "G=network," + site.Host("g") + "\n"
        "H=cdrom," + site.Host("d") + "\n",
        "[Machine]\nWorkgroup=FINANCE\nNicAddress=00:A0:C9:12:34:56\nMemoryBytes=66689843\nCpuMhz=199\n"
        "[DriveInfo]\nC=total=4294967296,free=1073741824\nD=total=2147483648,free=0\n");
    Client().RunFlags = WinNT;
    MachineRecord m = Identify();

    // A freshly identified record carries machine number zero.
    EXPECT_EQ(GetI16(m.data() + mi::kMachineNumber), 0);
    EXPECT_EQ(Text(m, mi::kComputerName), "PC042");
    EXPECT_EQ(Text(m, mi::kDomain), "FINANCE");
    // The user name is stored in upper case: alice becomes ALICE, and finding it sets UserFound in
    // the run flags.
    EXPECT_EQ(Text(m, mi::kUserName), "ALICE");
    EXPECT_TRUE(Client().RunFlags & UserFound);
    const uint8_t nic[6] = {0x00, 0xA0, 0xC9, 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(m.data() + mi::kNicAddress, nic, 6), 0);
    // No sms.ini exists on any drive here, so the ID field is empty.
    EXPECT_EQ(Text(m, mi::kSmsId), "");
    EXPECT_EQ(GetU16(m.data() + mi::kCpuType), 6);
    EXPECT_EQ(GetU16(m.data() + mi::kFpuType), 6);
    // The profile records 199 MHz, yet the record is expected to hold 200.
    EXPECT_EQ(GetU16(m.data() + mi::kCpuMhz), 200);
    // MemoryBytes 66689843 is about 63.6 MiB, which is recorded as 64 MiB (67108864); see
    // MemoryRounding.
    EXPECT_EQ(GetU32(m.data() + mi::kPhysicalMemory), 67108864u);
    // The fields the shell owns and the reserved bytes are zero.
    for (size_t i = mi::kReserved; i < kMachineInfoSize; ++i) EXPECT_EQ(m[i], 0) << i;

    // Slots are indexed by drive letter from A = 0, so C is 2, E is 4 and L is 11.
    auto slot = [&](int d, size_t field) { return GetU32(m.data() + de::Offset(d) + field); };
    auto usage = [&](int d) { return GetU16(m.data() + de::Offset(d) + de::kUsage); };
    // C: 4 GiB, a quarter free; D: 2 GiB full.
    EXPECT_EQ(slot(2, de::kKindOrSerial), 0x1234ABCDu);
    EXPECT_EQ(slot(2, de::kSizeMantissa), 4194304u);
    // The low byte is the percent used (3 of 4 GiB = 75) and the high byte a shift: 4194304 << 10
    // is 4 GiB.
    EXPECT_EQ(usage(2), 75 + 10 * 256);
    EXPECT_EQ(slot(3, de::kKindOrSerial), 0x00C0FFEEu);
    EXPECT_EQ(slot(3, de::kSizeMantissa), 2147483648u);
    EXPECT_EQ(usage(3), 100);
    // C uses 3 GiB = 3145728 KB and the full D uses 2 GiB = 2097152 KB; the total is their sum.
    EXPECT_EQ(MachineId().FixedDiskUsedKB, 3145728u + 2097152u);
    // E: and F: on one share share one path; G: has no network name: its root.
    std::vector<uint8_t>& list = MachineId().RemoteNameList;
    // Each name is stored once with a NUL: "\\SRV\APPS\" takes 11 bytes plus NUL, so "G:\" starts
    // at 12 and the L: share at 16.
    std::string expected = std::string("\\\\SRV\\APPS\\") + '\0' + "G:\\" + '\0' + "\\\\SERVER\\LIB\\" + '\0';
    EXPECT_EQ(std::string(list.begin(), list.end()), expected);
    EXPECT_EQ(slot(4, de::kKindOrSerial), 4u);
    EXPECT_EQ(slot(4, de::kRemoteName), 0u);
    EXPECT_EQ(slot(5, de::kRemoteName), 0u);
    EXPECT_EQ(slot(6, de::kRemoteName), 12u);
    EXPECT_EQ(slot(11, de::kRemoteName), 16u);
    // Network drives carry no size, and their usage is all ones.
    EXPECT_EQ(usage(4), 0xFFFF);
    EXPECT_EQ(slot(4, de::kSizeMantissa), 0u);
    // CD-ROM, missing drives: class only.
    EXPECT_EQ(slot(7, de::kKindOrSerial), 5u);
    EXPECT_EQ(usage(7), 0);
    // A missing drive such as A: is expected with kind 1 and no remote name.
    EXPECT_EQ(slot(0, de::kKindOrSerial), 1u);
    EXPECT_EQ(slot(0, de::kRemoteName), 0u);
}

// Recorded memory is always an even number of MiB: 64.9 MiB goes down to 64 and 65.2 up to 66;
// 4093 MiB goes to 4094, anything below 1 MiB to 0, and 8 GiB is capped at 4094 MiB.
TEST(MemoryRounding, EvenMegabytes) {
    struct Case {
        uint64_t bytes;
        uint32_t recorded;
    } cases[] = {
        {uint64_t(63.6 * 1048576), 64u << 20},
        {uint64_t(64.9 * 1048576), 64u << 20},
        {uint64_t(65.2 * 1048576), 66u << 20},
        {0, 0},
        {1048575, 0},
        {uint64_t(4093) << 20, 4094u << 20},
        {uint64_t(8) << 30, 4094u << 20},  // beyond the 32-bit field
    };
    for (const Case& c : cases) EXPECT_EQ(RoundMemory(c.bytes), c.recorded) << c.bytes;
}

// Usage is used divided by total/100, in integer arithmetic, in the low byte. So 1099 clusters
// with none free give 1099 / 10 = 109, and fewer than 100 clusters or bytes give 0. Sizes beyond
// 32 bits keep a shift in the high byte: 200000 clusters of 32 KB is 6400000 << 10 bytes. Used
// kilobytes stop at 4294967295.
TEST(FixedDriveSpace, SizeAndUse) {
    struct Case {
        const char* name;
        bool extended;
        host::DiskSpace space;
        uint32_t mantissa;
        uint16_t usage;
        uint32_t usedKB;
    } cases[] = {
        {"4 GiB", true, {4294967296ull, 1073741824ull, 0, 0, 0, 0}, 4194304, 75 + 2560, 3145728},
        {"2 GiB", true, {2147483648ull, 2147483648ull, 0, 0, 0, 0}, 2147483648u, 0, 0},
        {"just under 4 GiB", true, {4294967295ull, 0, 0, 0, 0, 0}, 4294967295u, 100, 4194303},
        {"4 TiB", true, {4398046511104ull, 0, 0, 0, 0, 0}, 4194304, 100 + 20 * 256, 4294967295u},
        {"extended, below 100 bytes", true, {99, 0, 0, 0, 0, 0}, 99, 0, 0},
        {"extended, free above total", true, {1000, 5000, 0, 0, 0, 0}, 1000, 0, 0},
        {"1000 clusters, 250 free", false, {0, 0, 8, 512, 250, 1000}, 4096000, 75, 3000},
        {"1099 clusters, none free", false, {0, 0, 8, 512, 0, 1099}, 4501504, 109, 4396},
        {"fewer than 100 clusters", false, {0, 0, 8, 512, 10, 99}, 405504, 0, 356},
        {"classic, beyond 4 GiB", false, {0, 0, 64, 512, 0, 200000}, 6400000, 100 + 2560, 6400000},
        {"classic, no clusters", false, {0, 0, 0, 0, 0, 0}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, de::kSize> slot{};
        // used starts at zero, so whether the call adds or assigns, the expected value is this one
        // drive's kilobytes.
        uint32_t used = 0;
        FillFixedDriveSpace(slot, c.space, c.extended, &used);
        EXPECT_EQ(GetU32(slot.data() + de::kSizeMantissa), c.mantissa);
        EXPECT_EQ(GetU16(slot.data() + de::kUsage), c.usage);
        EXPECT_EQ(used, c.usedKB);
        // The space fill never writes the kind or serial word.
        EXPECT_EQ(GetU32(slot.data() + de::kKindOrSerial), 0u);
    }
}

TEST_F(MachineTest, ClassicQueryOn95) {
    site.UseProfile("Version=95\nComputerName=PC1\n", "",
                    "[DriveInfo]\nC=clusters=1000,freeclusters=250\n");
    MachineRecord m = Identify();
    // Without extended totals the size comes from clusters: 1000 clusters × 8 sectors × 512 bytes
    // = 4096000 bytes, with 750 used = 75 percent and 3000 KB.
    EXPECT_EQ(GetU16(m.data() + de::Offset(2) + de::kUsage), 75);
    EXPECT_EQ(GetU32(m.data() + de::Offset(2) + de::kSizeMantissa), 4096000u);
    EXPECT_EQ(MachineId().FixedDiskUsedKB, 3000u);
    // The total is summed over runs, never reset.
    Identify();
    EXPECT_EQ(MachineId().FixedDiskUsedKB, 6000u);
}

TEST_F(MachineTest, SmsSearchOrder) {
    Dir("d");
    Dir("e");
    struct Case {
        const char* name;
        const char* c;  // sms.ini contents per drive, or null for none
        const char* d;
        const char* e;
        const char* expected;
    } cases[] = {
        {"first drive with a value", nullptr, "[SMS]\nSMS Unique ID=GHI00001\n", "[SMS]\nSMS Unique ID=XYZ\n", "GHI00001"},
        {"empty value goes on", "[SMS]\nSMS Unique ID=\n", nullptr, "[SMS]\nSMS Unique ID=XYZ\n", "XYZ"},
        {"other section ignored", "[Other]\nSMS Unique ID=NO\n", nullptr, nullptr, ""},
        {"cut at 19 characters", "[SMS]\nSMS Unique ID=ABCDEFGHIJKLMNOPQRSTUVWXYZ\n", nullptr, nullptr,
         "ABCDEFGHIJKLMNOPQRS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first removes every drive's sms.ini, so files from earlier cases cannot leak
        // into later ones.
        for (auto [dir, text] : {std::pair{"c", c.c}, {"d", c.d}, {"e", c.e}}) {
            std::filesystem::remove(site.Host(std::string(dir) + "/sms.ini"));
            if (text) std::ofstream(site.Host(std::string(dir) + "/sms.ini")) << text;
        }
        site.UseProfile("Version=95\nComputerName=PC1\n",
                        "D=fixed," + site.Host("d") + "\nE=fixed," + site.Host("e") + "\n");
        MachineRecord m = Identify();
        EXPECT_EQ(Text(m, mi::kSmsId), c.expected);
        // The last byte of the field is always zero; the 26-letter ID keeps only its first 19
        // characters.
        EXPECT_EQ(m[mi::kSmsId + mi::kSmsIdSize - 1], 0);
    }
}

TEST_F(MachineTest, NamesDomainAndUser) {
    std::string longName(100, 'n');
    // The file has a workgroup both under [global] and under [homes]; the NT case expects
    // SAMBAGRP, so only the [global] entry counts.
    std::ofstream(site.Host("smb.conf")) << "# test\n[global]\n   workgroup = SAMBAGRP\n[homes]\nworkgroup = NO\n";
    struct Case {
        const char* name;
        std::string system;
        std::string machine;
        bool nt;
        std::string computer, domain, user;
        bool userFound;
    } cases[] = {
        {"95 with workgroup", "ComputerName=PC1\nUserName=bob\n", "Workgroup=SALES\n", false, "PC1", "SALES", "BOB", true},
        {"95 without one", "ComputerName=PC1\nUserName=bob\n", "SmbConf=" + site.Host("smb.conf") + "\n", false, "PC1", "", "BOB", true},
        {"NT from Samba", "ComputerName=PC1\nUserName=bob\n", "SmbConf=" + site.Host("smb.conf") + "\n", true, "PC1", "SAMBAGRP", "BOB", true},
        {"NT, profile wins", "ComputerName=PC1\nUserName=bob\n", "Workgroup=W\nSmbConf=" + site.Host("smb.conf") + "\n", true, "PC1", "W", "BOB", true},
        {"NT, Samba without configuration", "ComputerName=PC1\nUserName=bob\n", "SmbConf=" + site.Host("none.conf") + "\n", true, "PC1", "", "BOB", true},
        {"unknown names", "ComputerName=\nUserName=\n", "", false, "_Unknown", "", "_Unknown", false},
        {"long texts are cut", "ComputerName=" + longName + "\nUserName=" + longName + "\n", "Workgroup=" + longName + "\n",
         false, std::string(67, 'n'), std::string(43, 'n'), std::string(67, 'N'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Samba file is read only on NT and only when the profile gives no Workgroup; on 95
        // the domain stays empty.
        site.UseProfile(std::string("Version=") + (c.nt ? "NT" : "95") + "\n" + c.system, "", "[Machine]\n" + c.machine);
        // Unknown names become "_Unknown", are not upper-cased, and leave UserFound clear; long
        // texts are cut to 67 characters for names and 43 for the domain.
        Client().RunFlags = c.nt ? uint32_t(WinNT) : uint32_t(Win95);
        MachineRecord m = Identify();
        EXPECT_EQ(Text(m, mi::kComputerName), c.computer);
        EXPECT_EQ(Text(m, mi::kDomain), c.domain);
        EXPECT_EQ(Text(m, mi::kUserName), c.user);
        EXPECT_EQ((Client().RunFlags & UserFound) != 0, c.userFound);
        EXPECT_EQ(m[mi::kDomain + mi::kDomainSize - 1], 0);
        EXPECT_EQ(m[mi::kComputerName + mi::kNameSize - 1], 0);
        EXPECT_EQ(m[mi::kUserName + mi::kNameSize - 1], 0);
    }
}

TEST_F(MachineTest, AdapterAddressFallBacks) {
    struct Case {
        const char* machine;
        std::array<uint8_t, 6> nic;
    } cases[] = {
        {"NicAddress=02-00-4C-4F-4F-50\n", {0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}},
        {"NicAddress=none\nUuid=00112233445566778899AABBCCDDEEFF\n", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"NicAddress=none\nUuid=fail\n", {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        site.UseProfile("Version=95\nComputerName=PC1\n", "", std::string("[Machine]\n") + c.machine);
        MachineRecord m = Identify();
        EXPECT_EQ(std::memcmp(m.data() + mi::kNicAddress, c.nic.data(), 6), 0);
    }
}

TEST_F(MachineTest, RemoteNames) {
    Dir("e");
    site.UseProfile("Version=95\nComputerName=PC1\n", "E=network," + site.Host("e") + ",\\\\SRV\\VOL\n");
    struct Case {
        std::string path, expected;
    } cases[] = {
        {"E:\\", "\\\\SRV\\VOL\\"},
        {"e:\\DIR\\FILE.TXT", "\\\\SRV\\VOL\\DIR\\FILE.TXT"},
        {"C:\\DIR", "C:\\DIR"},              // a local drive
        {"\\\\A\\B\\C", "\\\\A\\B\\C"},      // already a network path
        {"E:\\" + std::string(250, 'x'), "E:\\" + std::string(250, 'x')},  // would reach 256
    };
    for (const Case& c : cases) {
        char out[260];
        EXPECT_EQ(GetRemoteName(out, c.path), 1);
        EXPECT_EQ(std::string(out), c.expected) << c.path;
    }
}

TEST_F(MachineTest, TraceReports) {
    site.UseProfile("Version=95\nComputerName=PC1\n");
    Diag().errorReporting = 1;
    Diag().assertLevel = 4;
    // L: maps to the site's lib directory, so the log is read back from lib/TM.LOG.
    Diag().logPath = "L:\\TM.LOG";
    Identify();
    std::ifstream log(site.Host("lib/TM.LOG"));
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    size_t at = 0;
    for (const char* step : {"Started IdentifyMachine", "Got Name", "Got Domain", "Got NIC", "Got sms", "Got CPU",
                             "Got memory", "Got Drive Info"}) {
        // Each step must stand on its own CRLF-delimited line. Starting the next search one past
        // the last match forces the steps to appear in this order.
        size_t found = text.find(std::string("\r\n") + step + "\r\n", at);
        ASSERT_NE(found, std::string::npos) << step << " in\n" << text;
        at = found + 1;
    }
    // Eight steps were logged, giving eight reports.
    EXPECT_EQ(Diag().reportCount, 8u);
    EXPECT_NE(text.find("Level=4,..\\..\\..\\misc\\tmchid\\MACHINE,line "), std::string::npos) << text;
    // Without tracing nothing is counted.
    Diag().assertLevel = 1;
    Diag().errorReporting = 0;
    Identify();
    // With tracing off the count stays at eight, so this run added none.
    EXPECT_EQ(Diag().reportCount, 8u);
}

}  // namespace
}  // namespace corvane
