// cvadmin machines: the store listed as text and JSON, its indexes checked, and the
// files it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/process.h"
#include "tests/support/cvadmin.h"
#include "tests/tmshare/machine_site.h"

namespace corvane {
namespace {

using testing_site::IdentityOf;
using testing_site::MachineSite;
using testing_site::MakeMachine;

using CommandRun = testsupport::CommandOutcome;

// Fixture for the `cvadmin machines` tests. `SetUp` writes a profile and a library with identity 5
// into a fresh `MachineSite`, and `Cvadmin` runs the real program against that site's `host.ini`.
class MachinesCommand : public ::testing::Test {
protected:
    void SetUp() override {
        site.UseProfile("Version=95\nComputerName=ADMIN\n");
        site.WriteLibrary(IdentityOf(5));
    }
    CommandRun Cvadmin(const std::vector<std::string>& args) {
        // Both the profile and the working location come from the same site, so every command in
        // these tests sees the files the fixture wrote.
        return testsupport::RunCvadmin(site.Host("host.ini"), args, site.Host(""));
    }
    // Registers two machines, numbered 1000 and 1001 in that order, which is why the listing
    // reports the next number as 1002.
    void RegisterTwo() {
        MachineRecord a = MakeMachine("PC042", {0x00, 0xA0, 0xC9, 0x12, 0x34, 0x56}, {0x1234ABCD}, "SMS0001");
        // The low byte of the usage word is the percent used (75) and the high byte is the size
        // exponent (10). With the mantissa 4194304 below, drive C: comes to 4194304 × 2^10 =
        // 4294967296 bytes, which is listed as 4096 MB.
        PutU16(a.data() + de::Offset(2) + de::kUsage, 75 + 10 * 256);
        PutU32(a.data() + de::Offset(2) + de::kSizeMantissa, 4194304);
        // `Offset(n)` picks the drive entry by letter from A, so 2 is C:, 4 is E: and 7 is H:. E:
        // gets the network class, and H: below gets the CD-ROM class.
        PutU32(a.data() + de::Offset(4) + de::kKindOrSerial, kClassNetwork);
        // A remote name offset of 0 points E: at the start of the `RemoteNameList` set on the
        // next-but-five line, so the listing shows the path `\\S\V\`.
        PutU32(a.data() + de::Offset(4) + de::kRemoteName, 0);
        PutU16(a.data() + de::Offset(4) + de::kUsage, kRemoteUsage);
        PutU32(a.data() + de::Offset(7) + de::kKindOrSerial, kClassCdRom);
        // Flags 0x0B are expected to read as clock tested, century rolls over and BIOS text
        // captured. Without 0x04 the verdict is a FAIL about 29 February 2000.
        PutU16(a.data() + mi::kBiosFlags, 0x0B);
        CopyText(std::span<uint8_t>(a).subspan(mi::kBiosDate, 9), "12/31/97");
        PutU32(a.data() + mi::kRecordFlags, kRecordScanned);
        // The list ends in a 0 byte, which ends the one remote name it holds.
        MachineId().RemoteNameList = {'\\', '\\', 'S', '\\', 'V', '\\', 0};
        ASSERT_EQ(RegisterMachine(a), 1);
        // The ID file left by the first registration is deleted so the second record registers as
        // a further machine rather than as the first one again.
        std::filesystem::remove(site.Host("c/CRV2000.ID"));
        // The quote inside the name checks that the JSON output escapes it.
        MachineRecord b = MakeMachine("PC\"7", {0, 0, 0, 0, 0, 7}, {0x77});
        ASSERT_EQ(RegisterMachine(b), 1);
    }
    MachineSite site;
};

TEST_F(MachinesCommand, ListsTheStore) {
    RegisterTwo();
    // The text listing must carry every line below. A drive without a serial or class, like A:, is
    // not among the expectations.
    CommandRun r = Cvadmin({"machines", site.Host("lib")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* want : {"2 machines, next number 1002", "Machine 1000  PC042", "domain      WORKGROUP",
                             "user        ALICE", "address     00-A0-C9-12-34-56", "SMS id      SMS0001",
                             "processor   family 6, coprocessor 0, 200 MHz", "memory      64 MB",
                             "drive C:    fixed, serial 1234-ABCD, 4096 MB, 75% used", "drive E:    network, \\\\S\\V\\",
                             "drive H:    CD-ROM",
                             "year 2000   FAIL (29 February 2000 unknown)",
                             "BIOS flags  0x000B: clock tested, century rolls over, BIOS text captured, date 12/31/97",
                             "record      scanned", "Machine 1001  PC\"7", "year 2000   NOT TESTED", "BIOS flags  0x0000: none"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;

    // The JSON form of the same store. The NIC address uses colons where the text uses hyphens,
    // and the size is given in bytes, not MB.
    CommandRun j = Cvadmin({"machines", site.Host("lib"), "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    for (const char* want : {"\"number\": 1000, \"computerName\": \"PC042\"", "\"nicAddress\": \"00:A0:C9:12:34:56\"",
                             "{\"drive\": \"C:\", \"class\": \"fixed\", \"serial\": \"1234-ABCD\", \"size\": 4294967296, "
                             "\"percentUsed\": 75}",
                             "\"networkPath\": \"\\\\\\\\S\\\\V\\\\\"", "\"biosFlags\": 11", "\"recordFlags\": 2",
                             "\"computerName\": \"PC\\\"7\""})
        EXPECT_NE(j.out.find(want), std::string::npos) << want << "\n" << j.out;
}

// Registers one machine per flag value and checks that the text and the JSON give the same verdict
// for it. The verdict follows the flag bits: 0x0B lacks 0x04, 0x0D and 0x09 lack 0x02, and 0x08
// and 0x00 lack 0x01.
TEST_F(MachinesCommand, YearTwoThousandVerdictBesideTheFlags) {
    struct Case {
        uint16_t flags;
        const char* verdict;
    } cases[] = {
        {0x0F, "PASS"},
        {0x0B, "FAIL (29 February 2000 unknown)"},
        {0x0D, "FAIL (century does not roll)"},
        {0x09, "FAIL (century does not roll)"},
        {0x08, "NOT TESTED"},
        {0x00, "NOT TESTED"},
        {0x18, "NOT TESTABLE (Windows NT family)"},
        {0x1F, "PASS"},  // tested for the NT machine by the 16-bit client
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Each machine registers afresh, as in `RegisterTwo`, so the cases get machines V0 to V7
        // with distinct numbers.
        std::filesystem::remove(site.Host("c/CRV2000.ID"));
        // Distinct MAC addresses and serials per case keep the records apart in the store.
        MachineRecord m = MakeMachine("V" + std::to_string(i), {0, 0, 0, 0, 9, uint8_t(i)}, {0x900u + uint32_t(i)});
        PutU16(m.data() + mi::kBiosFlags, cases[i].flags);
        ASSERT_EQ(RegisterMachine(m), 1);
    }
    CommandRun r = Cvadmin({"machines", site.Host("lib")});
    ASSERT_EQ(r.code, 0) << r.err;
    CommandRun j = Cvadmin({"machines", site.Host("lib"), "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].flags);
        // Each machine's block in the text, from its heading to the next.
        size_t at = r.out.find("  V" + std::to_string(i) + "\n");
        ASSERT_NE(at, std::string::npos) << r.out;
        // The last machine has no following "Machine" heading, so `find` returns npos. `substr`
        // then clamps the length and the block runs to the end of the output.
        std::string block = r.out.substr(at, r.out.find("\nMachine", at) - at);
        EXPECT_NE(block.find("year 2000   " + std::string(cases[i].verdict) + "\n"), std::string::npos) << block;
        char raw[32];
        // Four upper-case hex digits, as the listing prints them: 0x18 becomes "0x0018".
        std::snprintf(raw, sizeof raw, "BIOS flags  0x%04X", unsigned(cases[i].flags));
        EXPECT_NE(block.find(raw), std::string::npos) << block;
        size_t jat = j.out.find("\"computerName\": \"V" + std::to_string(i) + "\"");
        ASSERT_NE(jat, std::string::npos) << j.out;
        // Each machine's JSON object sits on one line, so the entry ends at the next newline.
        std::string entry = j.out.substr(jat, j.out.find('\n', jat) - jat);
        // The trailing comma pins the exact number, so flags 1 cannot match "11".
        EXPECT_NE(entry.find("\"biosFlags\": " + std::to_string(cases[i].flags) + ","), std::string::npos) << entry;
        EXPECT_NE(entry.find("\"y2kVerdict\": \"" + std::string(cases[i].verdict) + "\""), std::string::npos)
            << entry;
    }
}

// Stored bytes that no client writes (a size exponent past any disk, a drive kind
// nobody knows) are shown as what they are, never computed with.
TEST_F(MachinesCommand, DamagedDriveFieldsAreShownNotComputed) {
    // Three serials fill drives C:, D: and E: in turn. Only their size and usage are damaged
    // below.
    MachineRecord m = MakeMachine("ODD", {0, 0, 0, 0, 8, 8}, {0xCAFE0001, 0xCAFE0002, 0xCAFE0003});
    struct Case {
        int drive;
        uint32_t mantissa;
        uint16_t usage;
        const char* text;
        const char* json;
    } cases[] = {
        {2, 0xFFFFFFFF, uint16_t(118 << 8 | 50), "drive C:    fixed, serial CAFE-0001, size unknown, 50% used",
         "\"serial\": \"CAFE-0001\", \"size\": null, \"percentUsed\": 50}"},
        {3, 0x00000001, uint16_t(64 << 8 | 7), "drive D:    fixed, serial CAFE-0002, size unknown, 7% used",
         "\"serial\": \"CAFE-0002\", \"size\": null, \"percentUsed\": 7}"},
        {4, 0x00000003, uint16_t(30 << 8 | 9), "drive E:    fixed, serial CAFE-0003, 3072 MB, 9% used",
         "\"serial\": \"CAFE-0003\", \"size\": 3221225472, \"percentUsed\": 9}"},
    };
    for (const Case& c : cases) {
        PutU32(m.data() + de::Offset(c.drive) + de::kSizeMantissa, c.mantissa);
        PutU16(m.data() + de::Offset(c.drive) + de::kUsage, c.usage);
    }
    ASSERT_EQ(RegisterMachine(m), 1);
    CommandRun r = Cvadmin({"machines", site.Host("lib")});
    ASSERT_EQ(r.code, 0) << r.err;
    CommandRun j = Cvadmin({"machines", site.Host("lib"), "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    for (const Case& c : cases) {
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.text << "\n" << r.out;
        EXPECT_NE(j.out.find(c.json), std::string::npos) << c.json << "\n" << j.out;
    }
}

// A header whose record count disagrees with the records: the listing shows the
// records the store holds and says what the header claims.
TEST_F(MachinesCommand, ListsTheRecordsAStoreHoldsWhateverItsHeaderCounts) {
    RegisterTwo();
    // Header counts above, far above and below the true 2 records all must leave the listing at
    // the two real machines.
    for (uint16_t claimed : {uint16_t(3), uint16_t(60), uint16_t(1)}) {
        SCOPED_TRACE(claimed);
        // The store is opened and closed around each rewrite, so cvadmin reads the changed header
        // from the file.
        ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, nullptr);
        ASSERT_NE(pool, nullptr);
        MachineFileHeader h{};
        // Only the first 12 bytes of the header are read and rewritten, and only the count within
        // them changes.
        ASSERT_EQ(hDCReadObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
        PutU16(h.data() + mfh::kCount, claimed);
        ASSERT_EQ(hDCWriteObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
        hDCCloseObjectPool(pool, 100);
        CommandRun r = Cvadmin({"machines", site.Host("lib")});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("2 machines, next number 1002"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Machine 1001  PC\"7"), std::string::npos) << r.out;
        // A count above 2 must not produce an empty record numbered 0 from past the real records.
        EXPECT_EQ(r.out.find("Machine 0 "), std::string::npos) << r.out;
        // The mismatch is reported on standard error while the exit code stays 0.
        EXPECT_NE(r.err.find("the header counts " + std::to_string(claimed) + " records, the store holds 2"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(MachinesCommand, CheckFindsSpoiledIndexes) {
    RegisterTwo();
    CommandRun clean = Cvadmin({"machines", site.Host("lib"), "--check"});
    // A fresh store passes `--check` with exit 0.
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_NE(clean.out.find("2 machines, indexes clean"), std::string::npos) << clean.out;

    ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, nullptr);
    ASSERT_NE(pool, nullptr);
    // The 144 bytes after the first 6 of the name index are taken as two 72-byte entries. Rotating
    // by 72 swaps them, so the second entry is now out of order.
    uint8_t two[144];
    ASSERT_EQ(hDCReadObject(pool, kNameIndexId, two, 6, 144), 144);
    std::rotate(two, two + 72, two + 144);
    ASSERT_EQ(hDCWriteObject(pool, kNameIndexId, two, 6, 144), 144);
    hDCCloseObjectPool(pool, 100);
    CommandRun bad = Cvadmin({"machines", site.Host("lib"), "--check"});
    // A spoiled index makes `--check` exit 1 and name the entry.
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("index 5006 entry 1 is out of order"), std::string::npos) << bad.err;
}

TEST_F(MachinesCommand, RefusedFiles) {
    struct Case {
        const char* name;
        int setup;  // 0 a directory that holds no site, 1 text file, 2 pool of another kind, 3 bad arguments
        const char* message;
        int code;
    } cases[] = {
        {"missing", 0, "VIDUDU.MCH: no such file", 1},
        {"not a pool", 1, "VIDUDU.MCH: not a machine store", 1},
        {"another pool", 2, "VIDUDU.MCH: not a machine store", 1},
        {"no directory", 3, "usage: cvadmin machines", 2},
    };
    // Case 0 points cvadmin at this empty directory, so no machine store is found there.
    std::filesystem::create_directories(site.Host("lib/EMPTY"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, because `copy_file` fails when the target already exists and
        // an earlier case's file would otherwise linger.
        std::filesystem::remove(site.Host("lib/VIDUDU.MCH"));
        if (c.setup == 1) std::ofstream(site.Host("lib/VIDUDU.MCH")) << "hello";
        // A real pool file of the library's kind, placed under the machine store's name, must be
        // refused as not a machine store.
        if (c.setup == 2) std::filesystem::copy_file(site.Host("lib/VIDUDU.LIB"), site.Host("lib/VIDUDU.MCH"));
        // Case 3 gives no directory at all, a usage error with exit 2. The file cases exit 1.
        CommandRun r = c.setup == 3   ? Cvadmin({"machines"})
                       : c.setup == 0 ? Cvadmin({"machines", site.Host("lib/EMPTY")})
                                      : Cvadmin({"machines", site.Host("lib")});
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refused file prints nothing on standard output.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace corvane
