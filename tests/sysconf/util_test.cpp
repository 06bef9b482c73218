/*
 * Exercises the capture of system files into the machine's result file on L:. SaveSystemFiles
 * picks files by the bits of SystemFilesMask, searches candidate places for each, and stores a
 * copy object for each one found. The index object holds one fixed-size entry per file and
 * platform: flags, file index, DOS stamp and copy id. The chunk tests call ReadSystemFileChunk and
 * StoreSystemFileChunk themselves, so they must first open Client().ResultsPool with
 * OpenInventoryFile, and close and null it afterwards.
 */
#include "sysconf/util.h"

#include <map>
#include <string>
#include <vector>

#include "sysconf_fixture.h"

namespace corvane {
namespace {

using sysconf_testing::Machine;

// One index entry, decoded from the raw bytes at the sysidx offsets.
struct IndexEntry {
    uint16_t flags, file;
    uint32_t time;
    ObjectId copy;
};

class CaptureTest : public Machine {
protected:
    // Each test starts with a 95 profile that has no extra sections; a test that needs a Path or
    // another version loads its own profile over it.
    void SetUp() override {
        Machine::SetUp();
        UseProfile("");
    }
    // Decodes whole entries only, so trailing bytes shorter than sysidx::kSize are ignored;
    // `exists` reports whether the index object is there at all.
    std::vector<IndexEntry> Index(bool* exists = nullptr) {
        std::vector<uint8_t> bytes = ResultObject(kSystemFileIndexId, exists);
        std::vector<IndexEntry> out;
        for (size_t at = 0; at + sysidx::kSize <= bytes.size(); at += sysidx::kSize) {
            const uint8_t* e = bytes.data() + at;
            out.push_back({GetU16(e + sysidx::kFlags), GetU16(e + sysidx::kFileIndex), GetU32(e + sysidx::kTime),
                           GetI16(e + sysidx::kCopyId)});
        }
        return out;
    }
    std::string Copy(ObjectId id) {
        std::vector<uint8_t> v = ResultObject(id);
        return std::string(v.begin(), v.end());
    }
    // The DOS date/time pair the index keeps for a Unix time.
    static uint32_t DosStamp(int64_t unix) {
        const CivilTime t = LocalCivilTime(unix);
        // Date in the upper 16 bits, time in the lower 16 bits, both from local civil time.
        return uint32_t(PackDosDate(t.year, t.month, t.day)) << 16 | PackDosTime(t.hour, t.minute, t.second);
    }
    void Put(const std::string& rel, const std::string& text, int64_t unix) {
        WriteFile(Host(rel), text);
        SetTime(Host(rel), unix);
    }
    // Each value is seed plus a number from 0 to 60; the i / 251 term breaks the period of 61, so
    // a chunk stored at the wrong offset shows up as a mismatch.
    static std::string Pattern(size_t n, char seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = char(seed + (i * 7 + i / 251) % 61);
        return s;
    }
    static constexpr int64_t kT1 = 946684800 + 86400 * 40;  // early 2000
    // One hour later, so its DOS stamp differs from kT1's.
    static constexpr int64_t kT2 = kT1 + 3600;
};

TEST_F(CaptureTest, FirstRunOn95StoresOneCopyPerFile) {
    Put("c/WINDOWS/SYSTEM.INI", "[boot]\nshell=Explorer.exe\n", kT1);
    Put("c/WINDOWS/WIN.INI", "[windows]\nload=\n", kT1 + 2);
    Put("c/AUTOEXEC.BAT", "@ECHO OFF\n", kT1 + 4);
    Put("c/CONFIG.SYS", "FILES=40\n", kT1 + 6);
    Put("c/WINDOWS/PROTOCOL.INI", "not selected", kT1);
    // Bit n selects file index n: 0x093 sets bits 0, 1, 4 and 7, the four keys of `want` below, so
    // PROTOCOL.INI is left out.
    Client().SystemFilesMask = 0x093;
    EXPECT_EQ(SaveSystemFiles(), 1);
    EXPECT_TRUE(Client().RunFlags & MachineRecordChanged);
    // SaveSystemFiles closes the pool it opened and leaves ResultsPool null.
    EXPECT_EQ(Client().ResultsPool, nullptr);

    const auto index = Index();
    ASSERT_EQ(index.size(), 4u);
    const std::map<uint16_t, std::pair<std::string, int64_t>> want = {
        {0, {"[boot]\nshell=Explorer.exe\n", kT1}},
        {1, {"[windows]\nload=\n", kT1 + 2}},
        {4, {"@ECHO OFF\n", kT1 + 4}},
        {7, {"FILES=40\n", kT1 + 6}}};
    std::vector<ObjectId> copies;
    for (const IndexEntry& e : index) {
        SCOPED_TRACE(e.file);
        ASSERT_TRUE(want.count(e.file));
        EXPECT_EQ(e.flags, kPlatform95);
        EXPECT_EQ(e.time, DosStamp(want.at(e.file).second));
        EXPECT_GT(e.copy, kSystemFileIndexId);
        EXPECT_EQ(Copy(e.copy), want.at(e.file).first);
        copies.push_back(e.copy);
    }
    // After sorting, adjacent_find finds no equal neighbours, so each file has its own copy
    // object.
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(std::adjacent_find(copies.begin(), copies.end()), copies.end());
}

TEST_F(CaptureTest, ASecondRunWithUnchangedFilesChangesNothing) {
    Put("c/WINDOWS/WIN.INI", "[windows]\n", kT1);
    Put("c/CONFIG.SYS", "FILES=40\n", kT1);
    Client().SystemFilesMask = 0x082;
    ASSERT_EQ(SaveSystemFiles(), 1);
    const auto first = Index();
    // Cleared so the second run shows whether it sets the flag again.
    Client().RunFlags &= ~MachineRecordChanged;

    EXPECT_EQ(SaveSystemFiles(), 1);
    EXPECT_FALSE(Client().RunFlags & MachineRecordChanged);
    const auto second = Index();
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(second[i].copy, first[i].copy);
        EXPECT_EQ(second[i].time, first[i].time);
    }

    // Each store answers 2 for the current copy, also for a file older than its copy.
    Client().ResultsPool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
    ASSERT_NE(Client().ResultsPool, nullptr);
    const uint8_t data[] = {'x'};
    EXPECT_EQ(StoreSystemFileChunk(1, data, 1, DosStamp(kT1), 0), 2);
    EXPECT_EQ(StoreSystemFileChunk(1, data, 1, DosStamp(kT1) - 1, 0), 2);
}

TEST_F(CaptureTest, AChangedFileIsCopiedAgain) {
    Put("c/WINDOWS/WIN.INI", "old text", kT1);
    Client().SystemFilesMask = 0x002;
    ASSERT_EQ(SaveSystemFiles(), 1);
    Client().RunFlags &= ~MachineRecordChanged;
    // Both the text and the stamp change, so the stored copy is outdated.
    Put("c/WINDOWS/WIN.INI", "new and longer text", kT2);
    EXPECT_EQ(SaveSystemFiles(), 1);
    EXPECT_TRUE(Client().RunFlags & MachineRecordChanged);
    const auto index = Index();
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].time, DosStamp(kT2));
    EXPECT_EQ(Copy(index[0].copy), "new and longer text");
}

TEST_F(CaptureTest, ALargeFileIsReadInChunksAndStaysIncompleteUntilTheLast) {
    const std::string text = Pattern(70000, 'A');
    Put("c/WINDOWS/WIN.INI", text, kT1);
    Client().ResultsPool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
    ASSERT_NE(Client().ResultsPool, nullptr);

    SystemFileWork work;
    work.chunk.assign(kSystemChunkSize, 0);
    struct Step {
        uint32_t length, remaining;
        size_t offset;
        uint16_t flags;
    };
    // 70000 = 32768 + 32768 + 4464, so remaining goes 37232, 4464, 0; kCopyIncomplete stays set
    // until the chunk with remaining 0 is stored.
    const Step steps[] = {{32768, 37232, 0, kPlatform95 | kCopyIncomplete},
                          {32768, 4464, 32768, kPlatform95 | kCopyIncomplete},
                          {4464, 0, 65536, kPlatform95}};
    uint32_t length = 0, size = 0, time = 0, remaining = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.offset);
        ASSERT_EQ(ReadSystemFileChunk(1, work, &length, &size, &time, &remaining), 1);
        EXPECT_EQ(length, s.length);
        EXPECT_EQ(remaining, s.remaining);
        EXPECT_EQ(size, 70000u);
        EXPECT_EQ(std::string(work.chunk.begin(), work.chunk.begin() + length), text.substr(s.offset, s.length));
        ASSERT_EQ(StoreSystemFileChunk(1, std::span<const uint8_t>(work.chunk.data(), length), size, time, remaining), 1);
        // The index keeps one entry throughout; each chunk only updates it.
        std::vector<uint8_t> raw = ReadObject(Client().ResultsPool, kSystemFileIndexId);
        ASSERT_EQ(raw.size(), sysidx::kSize);
        EXPECT_EQ(GetU16(raw.data() + sysidx::kFlags), s.flags);
    }
    std::vector<uint8_t> raw = ReadObject(Client().ResultsPool, kSystemFileIndexId);
    std::vector<uint8_t> copy = ReadObject(Client().ResultsPool, GetI16(raw.data() + sysidx::kCopyId));
    EXPECT_EQ(std::string(copy.begin(), copy.end()), text);
}

TEST_F(CaptureTest, AnInterruptedCopyIsCompletedByTheNextRun) {
    const std::string text = Pattern(50000, 'a');
    Put("c/WINDOWS/WIN.INI", text, kT1);
    Client().ResultsPool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
    SystemFileWork work;
    work.chunk.assign(kSystemChunkSize, 0);
    uint32_t length = 0, size = 0, time = 0, remaining = 0;
    ASSERT_EQ(ReadSystemFileChunk(1, work, &length, &size, &time, &remaining), 1);
    ASSERT_EQ(StoreSystemFileChunk(1, std::span<const uint8_t>(work.chunk.data(), length), size, time, remaining), 1);
    CloseInventoryFile(Client().ResultsPool, 0);
    Client().ResultsPool = nullptr;
    // Only the first 32768 of 50000 bytes were stored, so the entry is left marked incomplete.
    ASSERT_EQ(Index().at(0).flags, kPlatform95 | kCopyIncomplete);

    Client().SystemFilesMask = 0x002;
    // The next full run copies the file again and clears the incomplete flag.
    EXPECT_EQ(SaveSystemFiles(), 1);
    EXPECT_TRUE(Client().RunFlags & MachineRecordChanged);
    const auto index = Index();
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].flags, kPlatform95);
    EXPECT_EQ(Copy(index[0].copy), text);
}

TEST_F(CaptureTest, TheSameMachineUnderEachSystemKeepsACopyForEach) {
    Put("c/WINDOWS/WIN.INI", "[windows]\n", kT1);
    Put("c/CONFIG.SYS", "FILES=40\n", kT1);
    Client().SystemFilesMask = 0x082;
    ASSERT_EQ(SaveSystemFiles(), 1);
    // Assigning RunFlags switches the platform and also clears MachineRecordChanged, so the check
    // below shows the NT run set it.
    Client().RunFlags = WinNT;
    EXPECT_EQ(SaveSystemFiles(), 1);
    EXPECT_TRUE(Client().RunFlags & MachineRecordChanged);
    Client().RunFlags = Win3x;
    EXPECT_EQ(SaveSystemFiles(), 1);

    const auto index = Index();
    // Two files under three platforms give six entries.
    ASSERT_EQ(index.size(), 6u);
    std::map<uint16_t, int> perPlatform;
    for (const IndexEntry& e : index) ++perPlatform[e.flags];
    EXPECT_EQ(perPlatform[kPlatform95], 2);
    EXPECT_EQ(perPlatform[kPlatformNT], 2);
    EXPECT_EQ(perPlatform[kPlatformWin3x], 2);
    for (const IndexEntry& e : index) EXPECT_EQ(Copy(e.copy), e.file == 1 ? "[windows]\n" : "FILES=40\n");
}

TEST_F(CaptureTest, NetCfgNamedByProtocolIniWins) {
    Put("c/net.cfg", "root copy", kT1);
    Put("c/NWCLIENT/NET.CFG", "client copy", kT1);
    Client().SystemFilesMask = 0x008;
    // Without protocol.ini the root of the first fixed drive has it.
    ASSERT_EQ(SaveSystemFiles(), 1);
    EXPECT_EQ(Copy(Index().at(0).copy), "root copy");

    // PROTOCOL.INI now names the client's NET.CFG as the place to take.
    Put("c/WINDOWS/PROTOCOL.INI", "[net.cfg]\nPATH=C:\\NWCLIENT\\NET.CFG\n", kT1);
    Put("c/NWCLIENT/NET.CFG", "client copy", kT2);  // newer than the stored copy
    EXPECT_EQ(SaveSystemFiles(), 1);
    EXPECT_EQ(Copy(Index().at(0).copy), "client copy");
    const auto candidates = SystemFileCandidates(kNetCfgIndex);
    ASSERT_FALSE(candidates.empty());
    // The path named by PROTOCOL.INI heads the search list.
    EXPECT_EQ(candidates[0], "C:\\NWCLIENT\\NET.CFG");
}

TEST_F(CaptureTest, SearchOrderOfTheCandidates) {
    // Entries are split at ';' and at spaces, and empty ones are skipped, as the expected list
    // shows.
    UseProfile("", "95", "Path=C:\\DOS;C:\\UTIL\\ C:\\TOOLS;;\n");
    // Search order: the drive root, the Windows directory, its system and system32 directories,
    // then the PATH directories in order, with no doubled backslash after C:\UTIL\.
    const std::vector<std::string> want = {
        "C:\\CONFIG.DOS",        "C:\\WINDOWS\\CONFIG.DOS", "C:\\WINDOWS\\system\\CONFIG.DOS",
        "C:\\WINDOWS\\system32\\CONFIG.DOS", "C:\\DOS\\CONFIG.DOS", "C:\\UTIL\\CONFIG.DOS",
        "C:\\TOOLS\\CONFIG.DOS"};
    EXPECT_EQ(SystemFileCandidates(9), want);

    // Found in a PATH directory written with and without the trailing backslash.
    struct Case {
        std::string path, dir;
    };
    const Case cases[] = {{"C:\\UTIL", "c/UTIL"}, {"C:\\UTIL\\", "c/UTIL"}, {"C:\\X;C:\\UTIL", "c/UTIL"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case starts from a fresh temporary tree and reset state.
        TearDown();
        SetUp();
        UseProfile("", "95", "Path=" + c.path + "\n");
        Put(c.dir + "/CONFIG.DOS", "DOS=HIGH\n", kT1);
        // Bit 9 selects the same file index 9 whose candidates are listed above.
        Client().SystemFilesMask = 0x200;
        EXPECT_EQ(SaveSystemFiles(), 1);
        const auto index = Index();
        ASSERT_EQ(index.size(), 1u);
        EXPECT_EQ(Copy(index[0].copy), "DOS=HIGH\n");
    }
}

TEST_F(CaptureTest, EarlierPlacesWinOverLaterOnes) {
    UseProfile("", "95", "Path=C:\\DOS\n");
    Put("c/DOS/SYSTEM.INI", "path copy", kT1);
    Put("c/WINDOWS/SYSTEM/SYSTEM.INI", "system copy", kT1);
    Client().SystemFilesMask = 0x001;
    ASSERT_EQ(SaveSystemFiles(), 1);
    // The Windows system directory comes before the PATH directories in the search list, so its
    // copy wins.
    EXPECT_EQ(Copy(Index().at(0).copy), "system copy");
}

TEST_F(CaptureTest, OverlongPathsAreSkippedAndALongPathIsCut) {
    // A directory whose DOS path is 250 characters: with the file name it passes 255.
    std::string longDir = "C:\\" + std::string(246, 'D');
    std::string farDir = "C:\\FAR";
    // The PATH area takes 257 characters: FAR lies beyond them.
    std::string path = "C:\\NEAR;" + std::string(260, ';') + farDir;
    UseProfile("", "95", "Path=" + longDir + ";" + path + "\n");
    const auto candidates = SystemFileCandidates(1);
    for (const std::string& c : candidates) {
        // Each candidate must stay shorter than kSystemPathSize.
        EXPECT_LT(c.size(), kSystemPathSize) << c;
        EXPECT_EQ(c.find("FAR"), std::string::npos) << c;
    }
    // A PATH entry within the area still gives a candidate.
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), "C:\\NEAR\\WIN.INI"), candidates.end());

    Put("c/FAR/WIN.INI", "beyond the area", kT1);
    Client().SystemFilesMask = 0x002;
    EXPECT_EQ(SaveSystemFiles(), 0);  // nothing found, no index written
    bool exists = true;
    Index(&exists);
    EXPECT_FALSE(exists);
}

TEST_F(CaptureTest, ClearingMaskBitsPrunesEntriesAndCopies) {
    Put("c/WINDOWS/SYSTEM.INI", "sys", kT1);
    Put("c/WINDOWS/WIN.INI", "win", kT1);
    Put("c/CONFIG.SYS", "cfg", kT1);
    // Bits 0, 1 and 7 select SYSTEM.INI, WIN.INI and CONFIG.SYS.
    Client().SystemFilesMask = 0x083;
    ASSERT_EQ(SaveSystemFiles(), 1);
    auto before = Index();
    ASSERT_EQ(before.size(), 3u);
    ObjectId winCopy = -1, sysCopy = -1;
    for (const IndexEntry& e : before) {
        if (e.file == 1) winCopy = e.copy;
        if (e.file == 0) sysCopy = e.copy;
    }

    // Bit 1 is dropped, so the WIN.INI entry and its copy object must go, while the other copies
    // stay.
    Client().SystemFilesMask = 0x081;
    EXPECT_EQ(SaveSystemFiles(), 1);
    const auto after = Index();
    ASSERT_EQ(after.size(), 2u);
    for (const IndexEntry& e : after) EXPECT_NE(e.file, 1);
    bool exists = true;
    ResultObject(winCopy, &exists);
    EXPECT_FALSE(exists);
    ResultObject(sysCopy, &exists);
    EXPECT_TRUE(exists);

    // With an empty mask the run returns 0 and removes the index and every copy.
    Client().SystemFilesMask = 0;
    EXPECT_EQ(SaveSystemFiles(), 0);
    Index(&exists);
    EXPECT_FALSE(exists);
    for (const IndexEntry& e : after) {
        ResultObject(e.copy, &exists);
        EXPECT_FALSE(exists) << e.copy;
    }
}

TEST_F(CaptureTest, AnIndexWithAnOddLengthIsReadInWholeEntries) {
    Put("c/WINDOWS/WIN.INI", "win", kT1);
    Put("c/CONFIG.SYS", "cfg", kT1);
    Client().SystemFilesMask = 0x002;
    ASSERT_EQ(SaveSystemFiles(), 1);
    ASSERT_EQ(Index().size(), 1u);
    {
        // A stray byte behind the entry, as a run stopped mid-way could leave.
        ObjectPool pool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
        ASSERT_NE(pool, nullptr);
        // Growing the index to 11 bytes leaves one whole 10-byte entry plus one byte at offset 10.
        ASSERT_TRUE(hDCReAllocObject(pool, kSystemFileIndexId, 11));
        const uint8_t stray = 0xEE;
        ASSERT_EQ(hDCWriteObject(pool, kSystemFileIndexId, &stray, 10, 1), 1);
        CloseInventoryFile(pool, 0);
    }
    Client().SystemFilesMask = 0x082;
    EXPECT_EQ(SaveSystemFiles(), 1);
    std::vector<uint8_t> raw = ResultObject(kSystemFileIndexId);
    // 20 bytes are two whole entries, so the stray byte has been dropped.
    EXPECT_EQ(raw.size(), 20u);
    const auto index = Index();
    ASSERT_EQ(index.size(), 2u);
    // The existing entry keeps its place and the new file is added after it.
    EXPECT_EQ(index[0].file, 1);
    EXPECT_EQ(index[1].file, 7);
    EXPECT_EQ(Copy(index[1].copy), "cfg");
    EXPECT_EQ(Copy(index[0].copy), "win");
}

TEST_F(CaptureTest, ServerModeDoesNothing) {
    Put("c/WINDOWS/WIN.INI", "win", kT1);
    Client().SystemFilesMask = 0x002;
    Client().RunFlags |= ServerMode;
    EXPECT_EQ(SaveSystemFiles(), 1);
    // In server mode the run returns 1 but creates no result file.
    EXPECT_FALSE(host::Exists("L:\\F1000.Y2K"));
    EXPECT_FALSE(Client().RunFlags & MachineRecordChanged);
}

TEST_F(CaptureTest, MissingFilesAndAnUnopenablePoolLeaveNoTrace) {
    // All eleven bits set but no file exists: the run returns 0 and writes no index.
    Client().SystemFilesMask = 0x7FF;
    EXPECT_EQ(SaveSystemFiles(), 0);
    EXPECT_FALSE(Client().RunFlags & MachineRecordChanged);
    bool exists = true;
    Index(&exists);
    EXPECT_FALSE(exists);

    TearDown();
    SetUp();
    Put("c/WINDOWS/WIN.INI", "win", kT1);
    // A directory at the result file's path makes the pool unopenable, so the run returns 0
    // without setting the flag.
    std::filesystem::create_directories(Host("lib/F1000.Y2K"));
    Client().SystemFilesMask = 0x002;
    EXPECT_EQ(SaveSystemFiles(), 0);
    EXPECT_FALSE(Client().RunFlags & MachineRecordChanged);
}

TEST_F(CaptureTest, ADirectoryOfTheFilesNameIsNoFile) {
    // A directory at the first candidate is skipped, and the copy under WINDOWS is taken.
    std::filesystem::create_directories(Host("c/CONFIG.SYS"));
    Put("c/WINDOWS/CONFIG.SYS", "cfg", kT1);
    Client().SystemFilesMask = 0x080;
    ASSERT_EQ(SaveSystemFiles(), 1);
    EXPECT_EQ(Copy(Index().at(0).copy), "cfg");
    // Both outputs start at 1 so the test shows they are reset to 0 for a non-file.
    uint32_t size = 1, time = 1;
    EXPECT_FALSE(SystemFileExists("C:\\CONFIG.SYS", &size, &time));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(time, 0u);
}

TEST_F(CaptureTest, SmallChunksGiveTheSameCopy) {
    const std::string text = Pattern(5000, '0');
    Put("c/WINDOWS/WIN.INI", text, kT1);
    // An empty file still gets an entry, and its copy is empty.
    Put("c/CONFIG.SYS", "", kT1);
    Sysconf().memoryLimit = 100;  // chunks of 64 bytes
    Client().SystemFilesMask = 0x082;
    ASSERT_EQ(SaveSystemFiles(), 1);
    const auto index = Index();
    ASSERT_EQ(index.size(), 2u);
    for (const IndexEntry& e : index) {
        EXPECT_EQ(e.flags, kPlatform95);
        EXPECT_EQ(Copy(e.copy), e.file == 1 ? text : "");
    }
    Sysconf().memoryLimit = 32;  // no buffer at all
    EXPECT_EQ(SaveSystemFiles(), 0);
}

}  // namespace
}  // namespace corvane
