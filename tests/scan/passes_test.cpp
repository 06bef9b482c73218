// The recording passes: version list and strings list of the machine's result file.
#include "scan/passes.h"

#include <time.h>

#include <array>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/text.h"
#include "tests/tmshare/objman_fixture.h"
#include "tests/verinfo/fixtures.h"
#include "tmshare/clientstate.h"
#include "tmshare/tminv.h"
#include "tmshare/verdata.h"

namespace corvane::pooltest {
namespace {

using fixtures::Bytes;

// Each test starts from a newly created result file C:\LIB\F7.Y2K for machine 7. The shared
// client, inventory, version and pass state are all reset, the time zone is pinned to UTC and the
// diagnostic clock is fixed, so stored dates and object ids come out the same on every run.
class PassesTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        fs::create_directory(dir_ / "c" / "LIB");
        Client() = ClientState{};
        Client().LibraryDirectory = "C:\\LIB\\";
        // OpenResults passes MachineInfo to OpenInventoryFile, so the number 7 written here is
        // what finds the file created at the end of SetUp.
        PutI16(Client().MachineInfo.data(), 7);
        Tminv() = TminvState{};
        Verdata() = VerdataState{};
        // This also clears memoryLimit and the chunkWritten hook that an earlier test may have
        // set.
        Passes() = PassState{};
        Diag().fixedTime = 951825600;  // 2000-02-29
        ASSERT_EQ(CreateInventoryFile("C:\\LIB\\F7.Y2K"), 1);
    }
    void TearDown() override {
        // A test may leave the pool open (VersionPassKeepsAnOpenPoolOpen does). It is closed
        // before the state holding its handle is replaced.
        if (Client().ResultsPool) CloseInventoryFile(Client().ResultsPool, 0);
        Passes() = PassState{};
        Verdata() = VerdataState{};
        Tminv() = TminvState{};
        Client() = ClientState{};
        PoolTest::TearDown();
    }

    // The handle goes into Client().ResultsPool, where the passes look for it. A pass that finds a
    // handle there keeps using it and leaves it open.
    ObjectPool OpenResults() {
        Client().ResultsPool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
        return Client().ResultsPool;
    }
    // Nulling the handle makes the next pass open and close its own pool, and stops TearDown from
    // closing it a second time.
    void CloseResults() {
        CloseInventoryFile(Client().ResultsPool, 0);
        Client().ResultsPool = nullptr;
    }
    // The path fills the first 256 bytes and the long name starts at 256, in a 21-byte field for
    // version records and 33 bytes otherwise. Every other byte is zero, so a record the pass never
    // touched still equals a fresh Record, as the GONE.EXE check relies on.
    static Bytes Record(size_t size, const std::string& path, const std::string& longName = "") {
        Bytes r(size, 0);
        CopyText(std::span<uint8_t>(r.data(), 256), path);
        CopyText(std::span<uint8_t>(r.data() + 256, size == verrec::kSize ? 21 : 33), longName);
        return r;
    }
    // Places requests in a list as the site's tools do.
    void Request(ObjectId list, const std::vector<Bytes>& records) {
        // All records are appended in one call, with the record size chosen by list id. The pool
        // is closed afterwards so that the pass under test opens it itself.
        ObjectPool pool = OpenResults();
        ASSERT_NE(pool, nullptr);
        Bytes all;
        for (const Bytes& r : records) fixtures::Append(all, r);
        size_t size = list == kVersionListId ? verrec::kSize : strrec::kSize;
        ASSERT_EQ(AppendRequestRecords(pool, list, size, all), 1);
        CloseResults();
    }
    Bytes ListObject(ObjectId list) {
        ObjectPool pool = OpenResults();
        // This reads the whole object through a fresh handle and yields an empty buffer if the
        // file cannot be opened.
        Bytes b = pool ? ReadObject(pool, list) : Bytes{};
        CloseResults();
        return b;
    }
    Bytes Object(ObjectId id) {
        ObjectPool pool = OpenResults();
        Bytes b = pool ? ReadObject(pool, id) : Bytes{};
        CloseResults();
        return b;
    }
};

// With no requests both passes succeed, set no MachineRecordChanged flag, close the pool they
// opened and leave the list unmarked.
TEST_F(PassesTest, EmptyListsAreNothingToDo) {
    EXPECT_EQ(VersionPass(), 1);
    EXPECT_EQ(CapturePass(), 1);
    EXPECT_EQ(Client().RunFlags & MachineRecordChanged, 0u);
    EXPECT_EQ(Client().ResultsPool, nullptr) << "a pool opened by the pass is closed again";
    Bytes v = ListObject(kVersionListId);
    EXPECT_EQ(GetU16(v.data() + stamp::kFlags) & kListDone, 0);
}

// Three kinds of entry are covered: an NE executable with a version resource, a plain file, and a
// path that does not exist on the host.
TEST_F(PassesTest, VersionPassFillsEveryRecordAndMarksTheListDone) {
    fixtures::FixedFields ff;
    ff.fileMS = 0x00040003;
    Bytes ne = fixtures::BuildNe({.version = fixtures::VersionResource(false, ff)});
    WriteBytes(Host("APP.EXE"), ne);
    WriteBytes(Host("README.TXT"), Bytes(100, 'r'));
    Request(kVersionListId, {Record(verrec::kSize, "C:\\APP.EXE"), Record(verrec::kSize, "C:\\README.TXT"),
                             Record(verrec::kSize, "C:\\GONE.EXE")});

    EXPECT_EQ(VersionPass(), 1);
    EXPECT_NE(Client().RunFlags & MachineRecordChanged, 0u);
    EXPECT_EQ(Client().ResultsPool, nullptr);

    Bytes list = ListObject(kVersionListId);
    ASSERT_EQ(list.size(), stamp::kSize + 3 * verrec::kSize);
    EXPECT_EQ(GetU16(list.data() + stamp::kCount), 3);
    EXPECT_NE(GetU16(list.data() + stamp::kFlags) & kListDone, 0);
    const uint8_t* app = list.data() + stamp::kSize;
    const uint8_t* text = app + verrec::kSize;
    const uint8_t* gone = text + verrec::kSize;
    EXPECT_EQ(GetU32(app + verrec::kFileVersionMS), ff.fileMS);
    EXPECT_EQ(app[verrec::kFlags], kVerHasBlock | kVerHasImports);
    // Data objects in this fresh file are numbered from 100; the capture test gets 100 and then
    // 101.
    EXPECT_EQ(GetU16(app + verrec::kDataId), 100);
    // The data object holds the version block followed by the imports, so its size is the sum of
    // the two lengths recorded in the entry.
    EXPECT_EQ(Object(100).size(),
              size_t(GetU16(app + verrec::kBlockLength)) + GetU16(app + verrec::kImportsLength));
    EXPECT_EQ(GetU32(text + verrec::kCrc), Crc32(Bytes(100, 'r')));
    EXPECT_EQ(GetU16(text + verrec::kDataId), 0);
    // A missing file leaves its record byte for byte as it was requested.
    EXPECT_EQ(Bytes(gone, gone + verrec::kSize), Record(verrec::kSize, "C:\\GONE.EXE"));

    // Done lists are left alone by later runs.
    Client().RunFlags = 0;
    // New content would give a different CRC, so an unchanged list proves the done list was
    // skipped.
    WriteBytes(Host("README.TXT"), Bytes(100, 's'));
    EXPECT_EQ(VersionPass(), 1);
    EXPECT_EQ(ListObject(kVersionListId), list);
    EXPECT_EQ(Client().RunFlags & MachineRecordChanged, 0u);
}

// With a 40,960-byte work block, 5,000 entries go 132 at a time, each chunk written
// back before the next is read.
TEST_F(PassesTest, VersionPassWorksInChunksOfTheBlockObtained) {
    // A.DAT holds 2000 bytes, but crcA covers only 1024 of them, so the test expects the stored
    // CRC to span at most the first 1024 bytes of a file.
    WriteBytes(Host("A.DAT"), Bytes(2000, 'a'));
    WriteBytes(Host("B.DAT"), Bytes(10, 'b'));
    const uint32_t crcA = Crc32(Bytes(1024, 'a')), crcB = Crc32(Bytes(10, 'b'));
    std::vector<Bytes> records;
    // Indices divisible by 3 name B.DAT: entry 0 is B and entries 1 and 2 are A.
    for (int i = 0; i < 5000; ++i) records.push_back(Record(verrec::kSize, i % 3 ? "C:\\A.DAT" : "C:\\B.DAT"));
    Request(kVersionListId, records);

    // A 40,960-byte block holds 132 entries, and 5000 = 37 × 132 + 116, so there are 37 full
    // chunks and a last chunk of 116 starting at 4884.
    Passes().memoryLimit = 40960;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
    // The hook runs after each chunk is written back, with the index of the chunk's first entry
    // and its entry count.
    Passes().chunkWritten = [&](uint32_t first, uint32_t entries) {
        chunks.emplace_back(first, entries);
        // The pass's own pool handle sees what is on disk: this chunk is written
        // back, the next one not yet touched.
        ObjectPool pool = Client().ResultsPool;
        std::array<uint8_t, 8> crcs{};
        // For the first chunk, last is 131; its CRC is read from stamp::kSize + 131 ×
        // verrec::kSize + verrec::kCrc.
        const uint32_t last = first + entries - 1;
        ASSERT_EQ(hDCReadObject(pool, kVersionListId, crcs.data(),
                                uint32_t(stamp::kSize + last * verrec::kSize + verrec::kCrc), 4), 4);
        EXPECT_EQ(GetU32(crcs.data()), last % 3 ? crcA : crcB) << "entry " << last;
        // The entry just past the chunk must still hold Record's zero CRC.
        if (last + 1 < 5000) {
            ASSERT_EQ(hDCReadObject(pool, kVersionListId, crcs.data(),
                                    uint32_t(stamp::kSize + (last + 1) * verrec::kSize + verrec::kCrc), 4), 4);
            EXPECT_EQ(GetU32(crcs.data()), 0u) << "entry " << last + 1 << " already done";
        }
    };
    EXPECT_EQ(VersionPass(), 1);
    ASSERT_EQ(chunks.size(), 38u);
    for (size_t i = 0; i < 37; ++i) EXPECT_EQ(chunks[i], std::make_pair(uint32_t(132 * i), 132u));
    EXPECT_EQ(chunks.back(), std::make_pair(4884u, 116u));

    Bytes list = ListObject(kVersionListId);
    for (uint32_t i = 0; i < 5000; ++i)
        ASSERT_EQ(GetU32(list.data() + stamp::kSize + i * verrec::kSize + verrec::kCrc), i % 3 ? crcA : crcB)
            << "entry " << i;
}

// A handle the test opened before the pass is still the same handle afterwards, and the pass's
// result can be read through it.
TEST_F(PassesTest, VersionPassKeepsAnOpenPoolOpen) {
    WriteBytes(Host("B.DAT"), Bytes(10, 'b'));
    Request(kVersionListId, {Record(verrec::kSize, "C:\\B.DAT")});
    ObjectPool pool = OpenResults();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(VersionPass(), 1);
    EXPECT_EQ(Client().ResultsPool, pool);
    Bytes list = ReadObject(pool, kVersionListId);
    EXPECT_EQ(GetU32(list.data() + stamp::kSize + verrec::kCrc), Crc32(Bytes(10, 'b')));
}

// Each case requests two real records, then overwrites the first two bytes of the list with a
// claimed count, and expects the pass to fail without changing anything.
TEST_F(PassesTest, Failures) {
    struct Case {
        const char* what;
        ObjectId list;
        uint16_t claimed;  // count written into the stamp over one real record
        size_t memoryLimit;
    };
    const Case cases[] = {
        {"version stamp counts records that are not there", kVersionListId, 3, 0},
        {"strings stamp counts records that are not there", kStringsListId, 3, 0},
        {"no work block for one version entry", kVersionListId, 1, 300},
        {"strings list larger than memory", kStringsListId, 2, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing and re-creating the file keeps lists and objects from an earlier case out of
        // this one.
        fs::remove(Host("LIB/F7.Y2K"));
        ASSERT_EQ(CreateInventoryFile("C:\\LIB\\F7.Y2K"), 1) << "a fresh file";
        WriteBytes(Host("B.DAT"), Bytes(10, 'b'));
        const size_t size = c.list == kVersionListId ? verrec::kSize : strrec::kSize;
        Request(c.list, {Record(size, "C:\\B.DAT"), Record(size, "C:\\B.DAT")});
        ObjectPool pool = OpenResults();
        std::array<uint8_t, 2> n{};
        PutU16(n.data(), c.claimed);
        ASSERT_EQ(hDCWriteObject(pool, c.list, n.data(), 0, 2), 2);
        // For claimed counts above 2 the object is cut to the stamp plus one record, so the count
        // exceeds what is stored. Counts of 1 and 2 keep both records and fail only through the
        // small memoryLimit.
        if (c.claimed > 2) {
            ASSERT_EQ(hDCReAllocObject(pool, c.list, uint32_t(stamp::kSize + size)), 1);
        }
        CloseResults();
        Client().RunFlags = 0;
        Passes().memoryLimit = c.memoryLimit;
        EXPECT_EQ(c.list == kVersionListId ? VersionPass() : CapturePass(), 0);
        // The limit is reset before the next case, and before TearDown once the loop ends.
        Passes().memoryLimit = 0;
        EXPECT_EQ(Client().RunFlags & MachineRecordChanged, 0u);
        EXPECT_EQ(Client().ResultsPool, nullptr);
        Bytes list = ListObject(c.list);
        EXPECT_EQ(GetU16(list.data() + stamp::kFlags) & kListDone, 0) << "not marked done";
    }
}

// NOTES.TXT is stored with its final newline replaced by a NUL, and GONE.TXT gets id 0 and CRC 0.
// The third record names a short path absent from the host, and the test expects it to be resolved
// through its long name field to "Long Name.dat".
TEST_F(PassesTest, CapturePassStoresTextOfEveryListedFile) {
    WriteBytes(Host("NOTES.TXT"), fixtures::Bytes{'r', 'e', 'a', 'd', 'a', 'b', 'l', 'e', ' ', 't', 'x', 't', '\n'});
    WriteBytes(Host("Long Name.dat"), Bytes{'s', 'h', 'o', 'r', 't', '\n'});
    Request(kStringsListId, {Record(strrec::kSize, "C:\\NOTES.TXT"), Record(strrec::kSize, "C:\\GONE.TXT"),
                             Record(strrec::kSize, "C:\\LONGNA~1.DAT", "Long Name.dat")});
    EXPECT_EQ(CapturePass(), 1);
    EXPECT_NE(Client().RunFlags & MachineRecordChanged, 0u);
    Bytes list = ListObject(kStringsListId);
    EXPECT_NE(GetU16(list.data() + stamp::kFlags) & kListDone, 0);
    const uint8_t* notes = list.data() + stamp::kSize;
    const uint8_t* gone = notes + strrec::kSize;
    const uint8_t* longName = gone + strrec::kSize;
    EXPECT_EQ(GetI16(notes + strrec::kDataId), 100);
    // The object has the file's 13-byte length, with the newline turned into a terminating zero.
    EXPECT_EQ(Object(100), (Bytes{'r', 'e', 'a', 'd', 'a', 'b', 'l', 'e', ' ', 't', 'x', 't', 0}));
    EXPECT_EQ(GetI16(gone + strrec::kDataId), 0);
    EXPECT_EQ(GetU32(gone + strrec::kCrc), 0u);
    EXPECT_EQ(GetI16(longName + strrec::kDataId), 101);
    // This CRC covers the raw file, trailing newline included, unlike the text stored for
    // NOTES.TXT.
    EXPECT_EQ(GetU32(longName + strrec::kCrc), Crc32(Bytes{'s', 'h', 'o', 'r', 't', '\n'}));

    Client().RunFlags = 0;
    EXPECT_EQ(CapturePass(), 1);
    EXPECT_EQ(ListObject(kStringsListId), list) << "a done list is not processed again";
    EXPECT_EQ(Client().RunFlags & MachineRecordChanged, 0u);
}

}  // namespace
}  // namespace corvane::pooltest
