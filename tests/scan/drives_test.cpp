/*
 * Tests drive classification, root-list text, the percent budget, byte counting and share mapping
 * against a simulated machine built by ScanMachine. The Drives fixture saves the working directory
 * and puts it back, because one test moves into a drive's directory. The Shares fixture's Prepare
 * can first write a table of already mapped shares into the inventory file and flag the header. It
 * then begins a walk whose only root is one server share, which each test passes to MapShares.
 */
#include "scan/drives.h"

#include <gtest/gtest.h>

#include "host/dosnames.h"
#include "scan_fixture.h"

namespace corvane::scantest {
namespace {

class Drives : public ScanMachine {
protected:
    // Saved before any test runs, since WithoutFixedDriveTheCurrentDrivesRootIsScanned changes the
    // process's current directory.
    void SetUp() override { savedCwd_ = fs::current_path(); }
    void TearDown() override {
        // Restored before the base teardown so that later tests resolve relative paths from the
        // original directory.
        fs::current_path(savedCwd_);
        ScanMachine::TearDown();
    }
    fs::path savedCwd_;
};

TEST_F(Drives, ClassesFromTheDriveMap) {
    // G is a network drive backed by the temp directory and named by a UNC share; A to F are local
    // drive types.
    MakeMachine({"A=removable", "C=fixed", "D=fixed", "E=cdrom", "F=ramdisk"},
                "G=network," + (fs::temp_directory_path()).string() + ",\\\\SRV\\G\n");
    struct Case {
        char letter;
        int cls;
    };
    // A ramdisk counts as removable, and unmapped letters such as B and Q are no drive. L is
    // absent from the map and is still expected to be network.
    const Case cases[] = {{'A', kDriveRemovable}, {'B', kDriveNone},    {'C', kDriveFixed},
                          {'D', kDriveFixed},     {'E', kDriveCdRom},   {'F', kDriveRemovable},
                          {'G', kDriveNetwork},   {'L', kDriveNetwork}, {'Q', kDriveNone}};
    for (const Case& c : cases) EXPECT_EQ(DriveClass(c.letter - 'A'), c.cls) << c.letter;
    // Indexes outside 0..25 are rejected as no drive rather than read past the table.
    EXPECT_EQ(DriveClass(-1), kDriveNone);
    EXPECT_EQ(DriveClass(26), kDriveNone);
    char unmapped = host::Env::Current().UnmappedLetter();
    ASSERT_NE(unmapped, 0);
    EXPECT_EQ(DriveClass(unmapped - 'A'), kDriveNone) << "the letter for the rest of the host is no disk";
}

// Only fixed drives become roots, sorted by letter whatever the map's order, joined by commas with
// each written as "X:\".
TEST_F(Drives, RootsAreTheFixedDrivesInLetterOrder) {
    MakeMachine({"E=cdrom", "D=fixed", "C=fixed", "F=ramdisk", "A=removable"});
    EXPECT_EQ(BuildRootText(Client()), "C:\\,D:\\");
}

// With no fixed drive, the drive holding the current directory is used, so F:\work yields "F:\".
TEST_F(Drives, WithoutFixedDriveTheCurrentDrivesRootIsScanned) {
    MakeMachine({"F=removable", "E=cdrom"});
    fs::create_directories(Drive('F') / "work");
    fs::current_path(Drive('F') / "work");
    EXPECT_EQ(BuildRootText(Client()), "F:\\");
    // Outside every drive the current directory has only the never-scanned letter.
    fs::current_path(tmp_.path());
    EXPECT_EQ(BuildRootText(Client()), "");
}

TEST_F(Drives, ServerModeRootsAreTheSharesWithATrailingBackslash) {
    MakeMachine({"C=fixed"});
    // In server mode the server list replaces the drives, and a backslash is added only where the
    // share lacks one.
    Client().RunFlags |= ServerMode;
    Client().ServerList = {"\\\\SRV\\VOL", "\\\\SRV\\B\\"};
    EXPECT_EQ(BuildRootText(Client()), "\\\\SRV\\VOL\\,\\\\SRV\\B\\");
    // An item that does not fit the 255-byte text is left out whole, never cut.
    Client().ServerList = {"\\\\SRV\\VOL", "\\\\SRV\\" + std::string(260, 'x')};
    EXPECT_EQ(BuildRootText(Client()), "\\\\SRV\\VOL\\");
}

// The cases show the used size divided by 100 before the percent is applied. For example 1234567 /
// 100 = 12345 and 12345 * 10 = 123450, so 99 KB at 50% gives 0. 4294967295 KB at 100% gives
// 4294967200 without overflowing 32 bits.
TEST(PercentBudget, Arithmetic) {
    struct Case {
        uint32_t usedKB;
        uint16_t percent;
        uint32_t budget;
    };
    const Case cases[] = {
        {1234567, 10, 123450}, {99, 50, 0},     {0, 100, 0},
        {100, 1, 1},           {199, 100, 100}, {4294967295u, 100, 4294967200u},
    };
    for (const Case& c : cases) EXPECT_EQ(PercentBudget(c.usedKB, c.percent), c.budget) << c.usedKB;
}

// Each size adds its whole kilobytes at once and its remainder to the byte count. 2053 gives 2 KB
// and 5 bytes. The byte count is folded only once it passes 32768: 33 * 1023 = 33759 moves 32 KB
// and leaves 991.
TEST(PercentBudget, ScannedSizeFoldsTheRemainderPast32768Bytes) {
    struct Case {
        std::vector<uint32_t> sizes;
        uint32_t kilobytes;
        uint16_t remainder;
    };
    const Case cases[] = {
        {{2053}, 2, 5},
        {std::vector<uint32_t>(32, 1023), 0, 32736},  // 32,736 bytes: not past 32,768 yet
        {std::vector<uint32_t>(33, 1023), 32, 991},   // 33,759: 32 KB move over
        {{0xFFFFFFFFu}, 4194303, 1023},
    };
    for (const Case& c : cases) {
        ScannedSize s;
        for (uint32_t size : c.sizes) AddScannedBytes(s, size);
        EXPECT_EQ(s.kilobytes, c.kilobytes);
        EXPECT_EQ(s.remainder, c.remainder);
    }
}

// ---------------------------------------------------------------- MapShares

class Shares : public ScanMachine {
protected:
    // The machine's share section maps \\SRV\VOL onto drive C's host directory, so the share can
    // be walked.
    void Prepare(const std::vector<std::string>& existing, const std::string& share) {
        MakeMachine({"C=fixed"}, "[Shares]\n\\\\SRV\\VOL=" + Drive('C').string() + "\n");
        PutU32(Client().MachineInfo.data() + 599, 1);  // a record made for a server
        if (!existing.empty()) {
            ObjectPool pool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
            ASSERT_NE(pool, nullptr);
            // Each entry is kEntrySize bytes: the share path text in its first kPathSize bytes and
            // its number, here the list index, at kNumber.
            std::vector<uint8_t> table(existing.size() * sharemap::kEntrySize, 0);
            for (size_t i = 0; i < existing.size(); ++i) {
                CopyText(std::span<uint8_t>(table.data() + i * sharemap::kEntrySize, sharemap::kPathSize),
                         existing[i]);
                PutU16(table.data() + i * sharemap::kEntrySize + sharemap::kNumber, uint16_t(i));
            }
            // The share-map object must be allocated before it can be written, and the write must
            // report every byte.
            ASSERT_GE(hDCAllocObject(pool, uint32_t(table.size()), kShareMapId), 0);
            ASSERT_EQ(hDCWriteObject(pool, kShareMapId, table.data(), 0, uint32_t(table.size())),
                      int32_t(table.size()));
            // Sets kHdrShareScans so the stored scan says share scans exist, keeping the other
            // header flags.
            uint8_t header[kScanHeaderSize];
            hDCReadObject(pool, kScanHeaderId, header, 0, kScanHeaderSize);
            PutU16(header + scanhdr::kHeaderFlags, GetU16(header + scanhdr::kHeaderFlags) | kHdrShareScans);
            hDCWriteObject(pool, kScanHeaderId, header, 0, kScanHeaderSize);
            CloseInventoryFile(pool, 0);
        }
        Client().RunFlags |= ServerMode;
        Client().ServerList = {share};
        // Each case relies on the share being the walk's single root.
        ASSERT_EQ(BeginWalk(), 1);
        ASSERT_EQ(Walk().RootList.Count(), 1u);
    }
};

// Builds n distinct shares \\SRV\S0 to \\SRV\S(n-1), used to fill the table up to its limit.
std::vector<std::string> Numbered(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("\\\\SRV\\S" + std::to_string(i));
    return v;
}

TEST_F(Shares, MapsNewSharesAndRecognisesMappedOnes) {
    struct Case {
        const char* what;
        std::vector<std::string> existing;
        std::string share;
        std::vector<std::string> table;  // afterwards
    };
    std::vector<std::string> full25 = Numbered(25), with26 = Numbered(25);
    with26.push_back("\\\\SRV\\VOL");
    // Matching ignores case and a trailing backslash, and a directory below a mapped share reuses
    // its entry. A volume that only starts with a mapped name is a new share.
    const Case cases[] = {
        {"first share", {}, "\\\\SRV\\VOL\\", {"\\\\SRV\\VOL"}},
        {"same, other case", {"\\\\SRV\\VOL"}, "\\\\srv\\vol", {"\\\\SRV\\VOL"}},
        {"same, trailing backslash", {"\\\\SRV\\VOL"}, "\\\\SRV\\VOL\\", {"\\\\SRV\\VOL"}},
        {"a directory of a mapped share", {"\\\\SRV\\VOL"}, "\\\\SRV\\VOL\\DIR", {"\\\\SRV\\VOL"}},
        // A longer volume name is another share: filing it under \\SRV\VOL would
        // misplace all of its directories.
        {"longer volume name", {"\\\\SRV\\VOL"}, "\\\\SRV\\VOLUME", {"\\\\SRV\\VOL", "\\\\SRV\\VOLUME"}},
        {"26th share gets number 25", full25, "\\\\SRV\\VOL", with26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.existing, c.share);
        EXPECT_EQ(MapShares(), 1);
        EXPECT_TRUE(Client().ServerList.empty()) << "released";
        EXPECT_EQ(Walk().RootList.Count(), 1u);
        EXPECT_EQ(Client().ResultsPool, nullptr) << "a pool opened here is closed again";
        StoredScan s = ReadScan(ResultFile());
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.sharePaths, c.table);
        EXPECT_TRUE(s.headerFlags & kHdrShareScans);
        // Each case ends its machine and deletes the inventory file, so the next Prepare starts
        // from an empty library.
        TearDown();
        fs::remove(tmp_.path() / "lib" / InventoryFileName(kMachine));
    }
}

// Twenty-six shares fill the table, so a new share has no number left and is refused.
TEST_F(Shares, TwentySeventhShareIsRefusedWithItsMessage) {
    Prepare(Numbered(26), "\\\\SRV\\NEW");
    Diag().errorReporting = 1;
    Diag().logPath = "L:\\TM.LOG";
    Diag().assertLevel = 1;
    // With the share dropped, the root list is empty and MapShares returns 0.
    EXPECT_EQ(MapShares(), 0) << "its only root is gone";
    EXPECT_EQ(Walk().RootList.Count(), 0u);
    EXPECT_TRUE(Client().ServerList.empty());
    EXPECT_EQ(Diag().reportCount, 1u);
    std::string log = ReadWhole(tmp_.path() / "lib" / "TM.LOG");
    EXPECT_NE(log.find("Share \\\\SRV\\NEW could not be scanned since there is no more available mappings."),
              std::string::npos)
        << log;
    StoredScan s = ReadScan(ResultFile());
    EXPECT_EQ(s.sharePaths, Numbered(26)) << "the table is unchanged";
    // The walk then has nothing to do.
    EXPECT_EQ(WalkStep(), 0);
}

}  // namespace
}  // namespace corvane::scantest
