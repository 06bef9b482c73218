// Per-file version and strings data: the two request writers and the CRC-32.
#include "tmshare/verdata.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/text.h"
#include "objman_fixture.h"
#include "tests/verinfo/fixtures.h"
#include "verinfo/verinfo.h"

namespace corvane::pooltest {
namespace {

using fixtures::Bytes;

Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(UpdateCrc32, KnownValuesAndPieces) {
    struct Case {
        std::string text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes b = AsBytes(c.text);
        // UpdateCrc32 is used as a running state: it is seeded with 0xFFFFFFFF and the final value
        // is inverted. That is why the empty string, which leaves the seed unchanged, gives 0.
        EXPECT_EQ(~UpdateCrc32(b, 0xFFFFFFFFu), c.crc);
        // Fed in two pieces at every split point, the state carries over.
        for (size_t cut = 0; cut <= b.size(); ++cut) {
            // The cut runs from 0 through size inclusive, so an empty first piece and an empty
            // second piece are both tried. For "a" the cuts are 0 and 1, and each must give the
            // same CRC as feeding the whole string.
            uint32_t s = UpdateCrc32(std::span<const uint8_t>(b.data(), cut), 0xFFFFFFFFu);
            s = UpdateCrc32(std::span<const uint8_t>(b.data() + cut, b.size() - cut), s);
            EXPECT_EQ(~s, c.crc) << "split at " << cut;
        }
    }
}

// RequestFilePath keeps the directory part of the DOS path and replaces only its last component
// with the long name. An empty long name leaves the path as it is, and a path with no backslash is
// replaced whole.
TEST(RequestFilePath, LongNameReplacesTheLastComponent) {
    struct Case {
        const char* path;
        const char* longName;
        const char* full;
    };
    const Case cases[] = {
        {"C:\\PROGRA~1\\WORD\\WINWORD.EXE", "", "C:\\PROGRA~1\\WORD\\WINWORD.EXE"},
        {"C:\\PROGRA~1\\LONGPR~1.EXE", "Long Program.exe", "C:\\PROGRA~1\\Long Program.exe"},
        {"C:\\SHORT.EXE", "Longer name.exe", "C:\\Longer name.exe"},
        {"SHORT.EXE", "Longer name.exe", "Longer name.exe"},
    };
    for (const Case& c : cases) EXPECT_EQ(RequestFilePath(c.path, c.longName), c.full) << c.path;
}

// Each test gets a freshly created pool and a cleared VerdataState. The state is cleared again on
// teardown so that a setting such as memoryLimit made in one test does not reach the next.
class VerdataTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        Verdata() = VerdataState{};
        // hDCNewObjectPool reports success with 1, and the pool handle it writes must also be
        // non-null.
        ASSERT_EQ(hDCNewObjectPool(Dos("F7.Y2K"), &pool_), 1);
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override {
        // pool_ can be null here if SetUp failed or a test's reopen of the pool returned null.
        if (pool_) hDCCloseObjectPool(pool_, 0);
        Verdata() = VerdataState{};
        PoolTest::TearDown();
    }
    // A request record naming `dosPath` (and a long name).
    template <size_t N>
    static std::array<uint8_t, N> Request(const std::string& dosPath, const std::string& longName,
                                          size_t longSize) {
        // The record starts zero-filled, so every byte the text does not reach stays zero. The DOS
        // path goes in the first 256 bytes and the long name follows it, limited to longSize
        // bytes.
        std::array<uint8_t, N> r{};
        CopyText(std::span<uint8_t>(r.data(), 256), dosPath);
        CopyText(std::span<uint8_t>(r.data() + 256, longSize), longName);
        return r;
    }
    // Version and strings requests share this layout and differ only in total size and long-name
    // width.
    static std::array<uint8_t, verrec::kSize> VersionRequest(const std::string& p, const std::string& l = "") {
        return Request<verrec::kSize>(p, l, verrec::kLongNameSize);
    }
    static std::array<uint8_t, strrec::kSize> StringsRequest(const std::string& p, const std::string& l = "") {
        return Request<strrec::kSize>(p, l, strrec::kLongNameSize);
    }
    void Place(const std::string& name, const Bytes& bytes) { WriteBytes(Host(name), bytes); }

    ObjectPool pool_ = nullptr;
};

// ---- StoreVersionData ------------------------------------------------------------

TEST_F(VerdataTest, VersionAndImportsGoIntoOneObjectFrom100) {
    fixtures::FixedFields ff;
    // Distinct high and low version words let the record's two version fields be matched exactly.
    ff.fileMS = 0x00030001;
    ff.fileLS = 0x00020010;
    Bytes ne = fixtures::BuildNe({.version = fixtures::VersionResource(false, ff)});
    Place("DRIVER.EXE", ne);
    // A long name given with the record: the file is found under it.
    Place("Long Named.exe", ne);

    // There are two requests for the same NE image: one by its DOS name, and one by a short name
    // that resolves only through the long name. Each request stores its own object, so the ids are
    // 100 and then 101.
    for (auto [path, longName] : {std::pair<std::string, std::string>{"C:\\DRIVER.EXE", ""},
                                  {"C:\\LONGNA~1.EXE", "Long Named.exe"}}) {
        SCOPED_TRACE(path);
        auto rec = VersionRequest(path, longName);
        // This snapshot of the leading bytes, which hold the path and long name, shows that the
        // writer fills only the result fields after them.
        const Bytes before(rec.begin(), rec.begin() + 277);
        ASSERT_EQ(StoreVersionData(pool_, rec), 1);
        EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 277), before) << "path and long name kept";

        auto want = fixtures::FindStringBlock(ne, false);
        // These are the imported module names as stored: each name ends in a NUL and the list ends
        // with one more NUL, 17 bytes in all.
        const std::string imports("KERNEL\0USER\0GDI\0\0", 17);
        EXPECT_EQ(rec[verrec::kFlags], kVerHasBlock | kVerHasImports);
        EXPECT_EQ(GetU32(rec.data() + verrec::kFileVersionMS), ff.fileMS);
        EXPECT_EQ(GetU32(rec.data() + verrec::kFileVersionLS), ff.fileLS);
        // The version record's CRC covers at most the first 1024 bytes of the file.
        EXPECT_EQ(GetU32(rec.data() + verrec::kCrc),
                  Crc32(std::span<const uint8_t>(ne.data(), std::min<size_t>(ne.size(), 1024))));
        // The object holds the string block at offset 0 and the import list right after it, so the
        // imports offset equals the block length.
        EXPECT_EQ(GetU32(rec.data() + verrec::kBlockOffset), 0u);
        EXPECT_EQ(GetU16(rec.data() + verrec::kBlockLength), want.length);
        EXPECT_EQ(GetU32(rec.data() + verrec::kImportsOffset), want.length);
        EXPECT_EQ(GetU16(rec.data() + verrec::kImportsLength), imports.size());

        const ObjectId id = ObjectId(GetU16(rec.data() + verrec::kDataId));
        EXPECT_EQ(id, path == "C:\\DRIVER.EXE" ? 100 : 101);
        Bytes obj = ReadObject(pool_, id);
        // The expected object is the string block cut from the file at keyPos, followed by the
        // import list.
        Bytes expected = fixtures::Slice(ne, want.keyPos, want.length);
        fixtures::Append(expected, AsBytes(imports));
        EXPECT_EQ(obj, expected);
    }
}

// When the version or import step fails, StoreVersionData returns 0 but still writes the CRC.
// TINY.COM shows that the CRC is taken over the whole file when it is shorter than 1024 bytes.
TEST_F(VerdataTest, ReaderFailureStoresOnlyTheCrc) {
    Bytes le = fixtures::BuildLe(0x2000, {{0x900, fixtures::VersionResource(false)}});
    Bytes text = AsBytes(std::string(3000, 'x'));
    Bytes tiny = AsBytes("MZ");
    Place("VMM.VXD", le);
    Place("README.TXT", text);
    Place("TINY.COM", tiny);
    struct Case {
        const char* path;
        const Bytes* file;
    };
    const Case cases[] = {
        {"C:\\VMM.VXD", &le},  // version found, but LE has no import step
        {"C:\\README.TXT", &text},
        {"C:\\TINY.COM", &tiny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto rec = VersionRequest(c.path);
        EXPECT_EQ(StoreVersionData(pool_, rec), 0);
        const size_t n = std::min<size_t>(c.file->size(), 1024);
        EXPECT_EQ(GetU32(rec.data() + verrec::kCrc), Crc32(std::span<const uint8_t>(c.file->data(), n)));
        auto blank = VersionRequest(c.path);
        // Copying the CRC into a fresh request makes the two records equal only if no other byte
        // was written.
        PutU32(blank.data() + verrec::kCrc, GetU32(rec.data() + verrec::kCrc));
        EXPECT_EQ(rec, blank) << "nothing but the CRC filled";
        // 100 is the first id the pool hands out, so a negative size shows that no object was
        // created in any case.
        EXPECT_LT(hDCGetObjectSize(pool_, 100), 0) << "no data object made";
    }
    // A file that cannot be found leaves the record entirely unchanged, CRC included.
    auto missing = VersionRequest("C:\\NOSUCH.EXE");
    const auto untouched = missing;
    EXPECT_EQ(StoreVersionData(pool_, missing), 0);
    EXPECT_EQ(missing, untouched);
}

TEST_F(VerdataTest, PeFilesFromTheCrossToolchain) {
    // Real PE images are built with the MinGW cross toolchain; the test is skipped where that
    // toolchain is absent.
    if (!fixtures::HaveMingw()) GTEST_SKIP() << fixtures::kNoMingw;
    std::string log;
    ASSERT_TRUE(fixtures::BuildPe(Host("").string(), "APP.EXE", {32, fixtures::RcVersion(false), false}, &log)) << log;
    ASSERT_TRUE(fixtures::BuildPe(Host("").string(), "MOVED.EXE", {64, fixtures::RcVersion(true), true}, &log)) << log;

    auto rec = VersionRequest("C:\\APP.EXE");
    ASSERT_EQ(StoreVersionData(pool_, rec), 1);
    EXPECT_EQ(rec[verrec::kFlags], 0x03);
    EXPECT_EQ(GetU16(rec.data() + verrec::kDataId), 100);
    EXPECT_EQ(GetU32(rec.data() + verrec::kFileVersionMS), 0x00010002u);
    EXPECT_EQ(GetU32(rec.data() + verrec::kFileVersionLS), 0x00030004u);
    Bytes obj = ReadObject(pool_, 100);
    const uint16_t blen = GetU16(rec.data() + verrec::kBlockLength);
    const uint16_t ilen = GetU16(rec.data() + verrec::kImportsLength);
    ASSERT_EQ(obj.size(), size_t(blen) + ilen);
    // The stored block starts with the UTF-16 key "StringFileInfo": 14 characters, which is 28
    // bytes.
    EXPECT_EQ(Bytes(obj.begin(), obj.begin() + 28), fixtures::Wide("StringFileInfo", false));
    // The stored import list is checked against the DLL names objdump reports for the same file.
    EXPECT_EQ(SplitImportList(std::span<const uint8_t>(obj.data() + blen, ilen)),
              fixtures::ObjdumpDllNames(Host("APP.EXE").string()));

    // Version present but imports outside .idata: nothing beyond the CRC.
    auto moved = VersionRequest("C:\\MOVED.EXE");
    // The version resource alone is not enough: with the import step failing there is no id, no
    // version, no flags and no object, only a non-zero CRC.
    EXPECT_EQ(StoreVersionData(pool_, moved), 0);
    EXPECT_EQ(GetU16(moved.data() + verrec::kDataId), 0);
    EXPECT_EQ(GetU32(moved.data() + verrec::kFileVersionMS), 0u);
    EXPECT_EQ(moved[verrec::kFlags], 0);
    EXPECT_NE(GetU32(moved.data() + verrec::kCrc), 0u);
    EXPECT_LT(hDCGetObjectSize(pool_, 101), 0);
}

// ---- StoreFileStrings ------------------------------------------------------------

// Text runs of 8 or more letters, digits, punctuation or spaces, each closed by a
// byte of another kind; a run open at the end of the file is not kept.
Bytes ExpectedRuns(const Bytes& file) {
    Bytes out, run;
    for (uint8_t c : file) {
        if (c >= 0x20 && c < 0x7F) {
            run.push_back(c);
            continue;
        }
        // The run is cleared whether it is kept or not. A run still open when the loop ends is
        // dropped, because nothing after the loop appends it.
        if (run.size() >= 8) {
            fixtures::Append(out, run);
            out.push_back(0);
        }
        run.clear();
    }
    return out;
}

// Each case rewrites FILE.DAT and stores into a new object, so the ids climb from 100. The strings
// CRC covers the whole file.
TEST_F(VerdataTest, StringsKeepRunsOfEightOrMore) {
    struct Case {
        const char* what;
        std::string file;
        std::string runs;
    };
    // In the fourth case "caf" is closed by 0xE9 after only 3 bytes and is dropped. " au lait,
    // s'il vous pla" is kept. "t" is closed by 0xEE at length 1 and dropped. "column1" is closed
    // by the tab at length 7 and dropped. "column2 value" is closed by the newline and kept.
    const Case cases[] = {
        {"only 7-character runs", std::string("abcdefg\x01hijklmn\x01" "1234567\n", 24), ""},
        {"runs closed by NUL and control bytes",
         std::string("Hello, World!\0short\0ExactlyE\x01", 29), std::string("Hello, World!\0ExactlyE\0", 23)},
        {"run open at the end of the file", std::string("12345678\0trailing text", 22),
         std::string("12345678\0", 9)},
        {"8-bit and tab bytes break runs", "caf\xE9 au lait, s'il vous pla\xEEt\ncolumn1\tcolumn2 value\n",
         std::string(" au lait, s'il vous pla\0column2 value\0", 38)},
        {"empty file", "", ""},
    };
    ObjectId next = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Place("FILE.DAT", AsBytes(c.file));
        auto rec = StringsRequest("C:\\FILE.DAT");
        ASSERT_EQ(StoreFileStrings(pool_, rec), 1);
        EXPECT_EQ(GetI16(rec.data() + strrec::kDataId), next);
        // The object exists even when no run is kept; the empty-file and 7-character cases give
        // size 0, not a negative size.
        EXPECT_EQ(hDCGetObjectSize(pool_, next), int32_t(c.runs.size()));
        EXPECT_EQ(ReadObject(pool_, next), AsBytes(c.runs));
        EXPECT_EQ(GetU32(rec.data() + strrec::kCrc), Crc32(AsBytes(c.file)));
        ++next;
    }
}

// Whatever buffer the machine can spare, runs across buffer ends are kept whole and
// the object grows as needed.
TEST_F(VerdataTest, StringsIndependentOfTheBufferObtained) {
    Bytes file;
    // A fixed seed makes the 60000-byte file identical on every run.
    uint32_t x = 12345;
    for (int i = 0; i < 60000; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte r chooses the kind of byte: values below 8 give a NUL, 8 to 11 give 0xC4,
        // and the rest give a printable byte from 0x20 to 0x7E.
        uint8_t r = uint8_t(x >> 24);
        // Mostly text with occasional breaks: long runs and short ones.
        file.push_back(r < 8 ? 0 : r < 12 ? 0xC4 : uint8_t(0x20 + (x >> 8) % 95));
    }
    Place("MIXED.BIN", file);
    const Bytes want = ExpectedRuns(file);
    // This makes sure the data really holds many long runs, so runs that cross buffer ends
    // actually occur.
    ASSERT_GT(want.size(), 40000u);
    ObjectId next = 100;
        // Limits that leave 80 bytes (655,360 halved), 2,560, and the file's size.
    for (size_t limit : {size_t(0), size_t(100), size_t(4096), size_t(60000)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        // memoryLimit changes the working buffer StoreFileStrings gets, but the stored runs must
        // be the same for every limit.
        Verdata().memoryLimit = limit;
        auto rec = StringsRequest("C:\\MIXED.BIN");
        ASSERT_EQ(StoreFileStrings(pool_, rec), 1);
        EXPECT_EQ(GetI16(rec.data() + strrec::kDataId), next);
        EXPECT_EQ(ReadObject(pool_, next), want);
        // The strings CRC spans all 60000 bytes, not only the first 1024 as in the version record.
        EXPECT_EQ(GetU32(rec.data() + strrec::kCrc), Crc32(file));
        ++next;
    }
    // A file of one endless run keeps nothing.
    Place("ALLTEXT.TXT", Bytes(5000, 'A'));
    // 5000 'A' bytes with no closing byte form one run open at the end of the file. The object is
    // made but stays empty, and the limit of 100 makes the run span many buffers.
    Verdata().memoryLimit = 100;
    auto rec = StringsRequest("C:\\ALLTEXT.TXT");
    ASSERT_EQ(StoreFileStrings(pool_, rec), 1);
    EXPECT_EQ(hDCGetObjectSize(pool_, GetI16(rec.data() + strrec::kDataId)), 0);
}

TEST_F(VerdataTest, StringsFailures) {
    auto missing = StringsRequest("C:\\NOSUCH.DAT");
    const auto untouched = missing;
    // A missing file gives 0 and leaves every byte of the record as it was.
    EXPECT_EQ(StoreFileStrings(pool_, missing), 0);
    EXPECT_EQ(missing, untouched);

    // A pool opened read-only cannot take the object: no id, but the CRC is stored.
    Place("NOTES.TXT", AsBytes("Some readable notes here\n"));
    // The same pool is reopened read-only so that creating the strings object fails after the file
    // has been read.
    ASSERT_EQ(hDCCloseObjectPool(pool_, 0), 1);
    pool_ = hDCOpenObjectPool(Dos("F7.Y2K"), kPoolRead, 1 /* others may read */);
    ASSERT_NE(pool_, nullptr);
    auto rec = StringsRequest("C:\\NOTES.TXT");
    EXPECT_EQ(StoreFileStrings(pool_, rec), 0);
    EXPECT_EQ(GetI16(rec.data() + strrec::kDataId), 0);
    EXPECT_EQ(GetU32(rec.data() + strrec::kCrc), Crc32(AsBytes("Some readable notes here\n")));
}

}  // namespace
}  // namespace corvane::pooltest
