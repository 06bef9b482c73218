// The inventory result file: creation, set switching, and filing records in the tree.
#include "tmshare/tminv.h"

#include <time.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/dosdate.h"
#include "common/text.h"
#include "objman_fixture.h"
#include "tmshare/clientstate.h"

namespace corvane::pooltest {
namespace {

// Arrays in the inventory are flat runs of R-byte records, so record i starts at byte i * R.
constexpr size_t R = filerec::kSize;
// SetUp pins the clock here and forces TZ to UTC, so today_ and every stamp date come out as
// 2000-02-29.
constexpr int64_t kPinnedTime = 951825600;  // 2000-02-29 12:00:00 UTC

// Builds one record with a fixed date of 1998-05-06 12:30:10. When longAt is kNoLongName, the
// long-name length field holds the short name's own length and longLen is ignored. Otherwise it
// holds longLen, and longAt is the offset into the batch's name block.
std::vector<uint8_t> Rec(std::string_view name, bool dir, uint32_t size = 0,
                         uint32_t longAt = kNoLongName, uint16_t longLen = 0) {
    std::vector<uint8_t> r(R, 0);
    PutU16(r.data() + filerec::kDate, PackDosDate(1998, 5, 6));
    PutU16(r.data() + filerec::kTime, PackDosTime(12, 30, 10));
    PutU32(r.data() + filerec::kSizeOrFirstChild, size);
    CopyText(std::span<uint8_t>(r.data() + filerec::kShortName, filerec::kShortNameSize), name);
    PutU32(r.data() + filerec::kLongNameOffset, longAt);
    PutU16(r.data() + filerec::kLongNameLength, longAt == kNoLongName ? uint16_t(name.size()) : longLen);
    PutU16(r.data() + filerec::kEntryFlags, dir ? kEntryDirectory : 0);
    return r;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A long-name block as the walk builds it: names with their NULs, one after the other.
std::vector<uint8_t> Names(std::initializer_list<std::string_view> names) {
    // Each name takes its length plus one byte for its NUL. Names({"Program Files", "My
    // Tool.exe"}) therefore puts the second name at offset 14.
    std::vector<uint8_t> out;
    for (auto n : names) {
        out.insert(out.end(), n.begin(), n.end());
        out.push_back(0);
    }
    return out;
}

std::string NameAt(const std::vector<uint8_t>& array, uint32_t index) {
    // Reads record index's short-name field and trims it with FieldText.
    return std::string(FieldText(std::span<const uint8_t>(array.data() + index * R + filerec::kShortName,
                                                           filerec::kShortNameSize)));
}
uint32_t U32At(const std::vector<uint8_t>& array, uint32_t index, size_t field) {
    return GetU32(array.data() + index * R + field);
}
uint16_t U16At(const std::vector<uint8_t>& array, uint32_t index, size_t field) {
    return GetU16(array.data() + index * R + field);
}

// Each test starts with no client or inventory state and a machine record whose first signed
// 16-bit value is 7. The inventory file is therefore F7.Y2K under C:\LIB\, which the tests find at
// dir_/c/LIB.
class TminvTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        fs::create_directory(dir_ / "c" / "LIB");
        Client() = ClientState{};
        Client().LibraryDirectory = "C:\\LIB\\";
        Tminv() = TminvState{};
        Diag().fixedTime = kPinnedTime;
        machine_.fill(0);
        PutI16(machine_.data(), 7);
    }
    void TearDown() override {
        Tminv() = TminvState{};
        Client() = ClientState{};
        PoolTest::TearDown();
    }

    // With no header array an empty span is passed. Given one, OpenInventoryFile fills it with the
    // scan header, which the tests read back for the active set.
    ObjectPool Open(int mode = kInventoryWrite, std::array<uint8_t, 12>* header = nullptr) {
        return OpenInventoryFile(machine_, mode, header ? std::span<uint8_t>(*header) : std::span<uint8_t>());
    }
    fs::path File() const { return dir_ / "c" / "LIB" / "F7.Y2K"; }
    // Returns the 12-byte scan entry of set from the counters object. It holds two 6-byte stamps,
    // at 0 and at 6, each a count, a date and a flags word.
    std::vector<uint8_t> Entry(ObjectPool pool, int set) {
        auto counts = ReadObject(pool, kCountersId);
        return std::vector<uint8_t>(counts.begin() + ScanEntryOffset(set),
                                    counts.begin() + ScanEntryOffset(set) + 12);
    }
    // Marks the active set's scan complete as the walk does when it finishes.
    void MarkComplete(ObjectPool pool, int set) {
        auto e = Entry(pool, set);
        // Both stamps get kStampComplete set and kStampUnderWay cleared. The entry is then written
        // back whole at the set's offset.
        for (size_t s : {size_t(0), size_t(6)})
            PutU16(e.data() + s + stamp::kFlags,
                   uint16_t((GetU16(e.data() + s + stamp::kFlags) | kStampComplete) & ~kStampUnderWay));
        ASSERT_EQ(hDCWriteObject(pool, kCountersId, e.data(), uint32_t(ScanEntryOffset(set)), 12), 12);
    }
    int Add(ObjectPool pool, const std::vector<uint8_t>& recs, std::string_view path,
            const std::vector<uint8_t>& names = {}, int* grew = nullptr) {
        // The record count passed is recs.size() / R, so a batch of n records always hands over
        // all n.
        return AddInventoryEntries(pool, recs, path, names, 1, int(recs.size() / R), grew);
    }

    // Byte 599 of this record holds a 32-bit value that the share tests set to 1 or 0.
    std::array<uint8_t, 603> machine_{};
    const uint16_t today_ = PackDosDate(2000, 2, 29);
};

TEST_F(TminvTest, TodayIsTheLocalDateInDosForm) {
    // DOS dates pack day | month << 5 | (year - 1980) << 9. 2000-02-29 gives 29 | 2 << 5 | 20 <<
    // 9, and the 1999 time below gives year field 19.
    EXPECT_EQ(TodayDosDate(), uint16_t(29 | (2 << 5) | (20 << 9)));
    Diag().fixedTime = 946684799;  // 1999-12-31 23:59:59
    EXPECT_EQ(TodayDosDate(), uint16_t(31 | (12 << 5) | (19 << 9)));
}

TEST_F(TminvTest, NewFileHoldsThirteenObjectsAndTheTreeNodes) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(fs::exists(File()));
    struct Expect {
        ObjectId id;
        int32_t size;
    };
    // The directory array (ID 50) is 4699 bytes and the file array (ID 52) 18500.
    // ArraysGrowWithHeadroom ties these sizes to 127 and 500 records.
    const Expect objects[] = {{4100, 12}, {59, 54},  {5000, 999}, {5001, 37}, {5002, 8},   {50, 4699}, {52, 18500},
                              {54, 8},    {63, 314}, {64, 306},   {56, 3000}, {57, 3000}, {58, 1}};
    for (const auto& o : objects) EXPECT_EQ(hDCGetObjectSize(pool, o.id), o.size) << o.id;
    for (ObjectId absent : {51, 53, 60, 61, 62, 65}) EXPECT_EQ(hDCGetObjectSize(pool, absent), -1) << absent;
    int used = 0;
    // Counting the used slots in the pool descriptor proves that no object beyond these 13 was
    // made.
    for (const PoolSlot& s : PoolDescriptorOf(pool)->hObjTable) used += s.Free() ? 0 : 1;
    EXPECT_EQ(used, 13);

    auto header = ReadObject(pool, kScanHeaderId);
    // 0x0310 is the format word at offset 0. The damaged-file test writes 0x030F there as an old
    // format.
    EXPECT_EQ(GetU16(header.data() + 0), 0x0310);
    EXPECT_EQ(GetU16(header.data() + 2), 0x0041);
    EXPECT_EQ(GetU16(header.data() + 4), 0);
    EXPECT_EQ(GetU16(header.data() + 10), 1);

    auto counts = ReadObject(pool, kCountersId);
    struct StampExpect {
        size_t at;
        uint16_t count, flags;
    };
    // Six stamps follow the 16-bit word at offset 0. Directory stamps start at 27, the root plus
    // the 26 drive nodes; file stamps start at 0. All carry today's date.
    const StampExpect stamps[] = {{6, 27, 0x01}, {12, 0, 0x01}, {18, 0, 0x01}, {24, 0, 0x01},
                                  {30, 27, 0x11}, {36, 0, 0x11}};
    for (const auto& s : stamps) {
        EXPECT_EQ(GetU16(counts.data() + s.at), s.count) << s.at;
        EXPECT_EQ(GetU16(counts.data() + s.at + 2), today_) << s.at;
        EXPECT_EQ(GetU16(counts.data() + s.at + 4), s.flags) << s.at;
    }
    // Offset 0 is the long-name count, which later tests see rise as names are added.
    EXPECT_EQ(GetU16(counts.data() + 0), 0);
    for (size_t i = 42; i < 54; ++i) EXPECT_EQ(counts[i], 0) << i;

    for (ObjectId id : {kSet1DirArrayId, kFixedDirArrayId}) {
        auto dirs = ReadObject(pool, id);
        EXPECT_EQ(NameAt(dirs, 0), "inv_head");
        EXPECT_EQ(U32At(dirs, 0, filerec::kSizeOrFirstChild), 1u);
        EXPECT_EQ(U16At(dirs, 0, filerec::kChildCount), 26);
        EXPECT_EQ(U16At(dirs, 0, filerec::kLongNameLength), 8);
        for (uint32_t i = 0; i < 27; ++i) {
            if (i > 0) {
                EXPECT_EQ(NameAt(dirs, i), std::string(1, char('A' + i - 1)) + ":");
                EXPECT_EQ(U32At(dirs, i, filerec::kSizeOrFirstChild), 0u);
                EXPECT_EQ(U16At(dirs, i, filerec::kChildCount), 0);
                EXPECT_EQ(U16At(dirs, i, filerec::kLongNameLength), 2);
            }
            // Every tree node has 0xFFFF date, time and spare, parent 0, no long name, and flags
            // 1, the same flags value that Rec sets for directories.
            EXPECT_EQ(U16At(dirs, i, filerec::kDate), 0xFFFF);
            EXPECT_EQ(U16At(dirs, i, filerec::kTime), 0xFFFF);
            EXPECT_EQ(U16At(dirs, i, filerec::kSpare), 0xFFFF);
            EXPECT_EQ(U32At(dirs, i, filerec::kParentIndex), 0u);
            EXPECT_EQ(U32At(dirs, i, filerec::kLongNameOffset), kNoLongName);
            EXPECT_EQ(U16At(dirs, i, filerec::kEntryFlags), 1);
        }
    }
    for (ObjectId id : {kVersionListId, kStringsListId}) {
        auto list = ReadObject(pool, id);
        EXPECT_EQ(GetU16(list.data()), 0);
        EXPECT_EQ(GetU16(list.data() + 2), today_);
        EXPECT_EQ(GetU16(list.data() + 4), 1);
    }
    EXPECT_EQ(hDCCloseObjectPool(pool, 0), 1);
    // An empty string from Check means the pool passes cvadmin's checks.
    EXPECT_EQ(Check("LIB/F7.Y2K"), "");
}

TEST_F(TminvTest, FileNameCarriesTheMachineNumberAsSigned16Bits) {
    // The number is printed signed, so 0xFFFF becomes F-1.Y2K, not F65535.Y2K.
    const std::pair<int16_t, const char*> cases[] = {{7, "F7.Y2K"}, {1000, "F1000.Y2K"}, {-1, "F-1.Y2K"}};
    for (const auto& [n, name] : cases) EXPECT_EQ(InventoryFileName(n), name);
}

TEST_F(TminvTest, CreationFailureIsReportedAndGivesNull) {
    // The directory does not exist, so creation fails. With error reporting on, the message goes
    // to C:\tm.log, found at dir_/c/tm.log, and reportCount rises by exactly one.
    Client().LibraryDirectory = "C:\\NOSUCH\\";
    Diag().errorReporting = 1;
    Diag().logPath = "C:\\tm.log";
    uint32_t before = Diag().reportCount;
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(Diag().reportCount, before + 1);
    auto log = ReadBytes(dir_ / "c" / "tm.log");
    std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("The file C:\\NOSUCH\\F7.Y2K cannot be created."), std::string::npos) << text;
}

TEST_F(TminvTest, OpenKeepsSetOneWhileUnderWayAndSwitchesAfterCompletion) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    // A directory and a file with a 9-byte long name are filed, so set 1 holds data before the
    // switch is tested.
    ASSERT_EQ(Add(pool, Join({Rec("WINDOWS", true), Rec("A.EXE", false, 10, 0, 9)}), "C:\\", Names({"a program"})), 1);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);

    std::array<uint8_t, 12> header{};
    pool = Open(kInventoryWrite, &header);
    ASSERT_NE(pool, nullptr);
    // The scan was never marked complete, so reopening stays on set 1 and no set 2 array exists
    // yet.
    EXPECT_EQ(GetU16(header.data() + scanhdr::kActiveSet), 1);
    EXPECT_EQ(hDCGetObjectSize(pool, kSet2DirArrayId), -1);
    MarkComplete(pool, 1);
    const std::vector<ObjectId> set1 = {kSet1DirArrayId, kSet1FileArrayId, kSet1LongNamesId};
    std::vector<std::vector<uint8_t>> before;
    for (ObjectId id : set1) before.push_back(ReadObject(pool, id));
    auto entry1 = Entry(pool, 1);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);

    // Moving the clock a day on shows that the new set's stamps take the open's date.
    Diag().fixedTime = kPinnedTime + 86400;  // the next day
    pool = Open(kInventoryWrite, &header);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(GetU16(header.data() + scanhdr::kActiveSet), 2);
    EXPECT_EQ(GetU16(ReadObject(pool, kScanHeaderId).data() + scanhdr::kActiveSet), 2);
    // Set 2's directory array comes out at 4736 bytes, not the 4699 of a new file's array, while
    // its file and name arrays match the fresh sizes.
    EXPECT_EQ(hDCGetObjectSize(pool, kSet2DirArrayId), 4736);
    EXPECT_EQ(hDCGetObjectSize(pool, kSet2FileArrayId), 18500);
    EXPECT_EQ(hDCGetObjectSize(pool, kSet2LongNamesId), 3000);
    auto dirs2 = ReadObject(pool, kSet2DirArrayId);
    EXPECT_EQ(NameAt(dirs2, 0), "inv_head");
    EXPECT_EQ(NameAt(dirs2, 26), "Z:");
    auto e2 = Entry(pool, 2);
    uint16_t tomorrow = PackDosDate(2000, 3, 1);
    // Set 2 starts with 27 tree directories, tomorrow's date and flags 0x11 in its directory
    // stamp, and 0 files with the same flags.
    EXPECT_EQ(GetU16(e2.data() + 0), 27);
    EXPECT_EQ(GetU16(e2.data() + 2), tomorrow);
    EXPECT_EQ(GetU16(e2.data() + 4), 0x11);
    EXPECT_EQ(GetU16(e2.data() + 6), 0);
    EXPECT_EQ(GetU16(e2.data() + 10), 0x11);
    // Switching sets must leave every set 1 object and set 1's scan entry byte for byte as they
    // were.
    for (size_t i = 0; i < set1.size(); ++i) EXPECT_EQ(ReadObject(pool, set1[i]), before[i]) << set1[i];
    EXPECT_EQ(Entry(pool, 1), entry1);

    // The fresh set's long names start at offset 0, though names are counted already.
    ASSERT_EQ(Add(pool, Rec("B.EXE", false, 5, 0, 7), "C:\\", Names({"b prog1"})), 1);
    auto files2 = ReadObject(pool, kSet2FileArrayId);
    EXPECT_EQ(U32At(files2, 0, filerec::kLongNameOffset), 0u);
    // The long-name count at offset 0 goes from 1 to 2: it counts across both sets while the new
    // set's area restarts at 0.
    EXPECT_EQ(GetU16(ReadObject(pool, kCountersId).data()), 2);
    auto names2 = ReadObject(pool, kSet2LongNamesId);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(names2.data())), "b prog1");

    // Completing set 2 starts set 1 afresh on the next open.
    MarkComplete(pool, 2);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    pool = Open(kInventoryWrite, &header);
    ASSERT_NE(pool, nullptr);
    // After set 2 completes, set 1 is rebuilt fresh: its directory array is again 4736 bytes with
    // 27 directories. Set 2's file array is kept unchanged.
    EXPECT_EQ(GetU16(header.data() + scanhdr::kActiveSet), 1);
    EXPECT_EQ(hDCGetObjectSize(pool, kSet1DirArrayId), 4736);
    EXPECT_EQ(GetU16(Entry(pool, 1).data()), 27);
    EXPECT_EQ(ReadObject(pool, kSet2FileArrayId), files2);
    ASSERT_EQ(Add(pool, Rec("C.EXE", false, 5, 0, 3), "C:\\", Names({"c c"})), 1);
    EXPECT_EQ(U32At(ReadObject(pool, kSet1FileArrayId), 0, filerec::kLongNameOffset), 0u);
}

// A reader can open the file only while a scan is under way. Once set 1 is complete, a reader gets
// null, the file bytes stay the same and no pool handle is left open.
TEST_F(TminvTest, ReadOnlyOpenWorksOnlyWhileTheScanIsUnderWay) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    pool = Open(kInventoryRead);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);

    pool = Open();
    ASSERT_NE(pool, nullptr);
    MarkComplete(pool, 1);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    auto bytes = ReadBytes(File());
    EXPECT_EQ(Open(kInventoryRead), nullptr);
    EXPECT_EQ(ReadBytes(File()), bytes);
    EXPECT_TRUE(Objman().handles.empty());
}

TEST_F(TminvTest, ShareScanFileIsDiscardedOnlyForAWorkstationRun) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    auto header = ReadObject(pool, kScanHeaderId);
    // Sets the share-scans flag on top of 0x41 and stores a 258-byte share map, so both can be
    // seen surviving or going on reopen.
    PutU16(header.data() + scanhdr::kHeaderFlags, 0x41 | kHdrShareScans);
    ASSERT_EQ(hDCWriteObject(pool, kScanHeaderId, header.data(), 0, 12), 12);
    ASSERT_EQ(Put(pool, kShareMapId, std::vector<uint8_t>(258, 0)), true);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);

    PutU32(machine_.data() + 599, 0x01);  // a share server's record keeps it
    pool = Open();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(hDCGetObjectSize(pool, kShareMapId), 258);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);

    // With byte 599 zero the share map is freed and the flag cleared, leaving 0x41 in the header
    // handed back.
    PutU32(machine_.data() + 599, 0);
    std::array<uint8_t, 12> fresh{};
    pool = Open(kInventoryWrite, &fresh);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(hDCGetObjectSize(pool, kShareMapId), -1);
    EXPECT_EQ(GetU16(fresh.data() + scanhdr::kHeaderFlags), 0x41);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
}

TEST_F(TminvTest, DamagedOrForeignFilesAreNotOpenedAndTheWriterReplacesTheUnusable) {
    struct Case {
        const char* what;
        std::function<void()> damage;
        // Unusable files are moved to F7.BAD and replaced; other damage leaves the file alone and
        // the writer too gets null.
        bool unusable;  // no run could ever use it: a writer keeps it aside and starts anew
    };
    // Wraps a change in open and close, so each damage is made through the library on a valid
    // file.
    auto inPool = [this](std::function<void(ObjectPool)> change) {
        return [this, change] {
            ObjectPool pool = Open();
            ASSERT_NE(pool, nullptr);
            change(pool);
            ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
        };
    };
    const Case cases[] = {
        {"old format version", inPool([](ObjectPool p) {
             uint8_t v[2];
             PutU16(v, 0x030F);
             hDCWriteObject(p, kScanHeaderId, v, 0, 2);
         }), true},
        {"active set 3", inPool([](ObjectPool p) {
             uint8_t v[2];
             PutU16(v, 3);
             hDCWriteObject(p, kScanHeaderId, v, scanhdr::kActiveSet, 2);
         }), true},
        {"no header", inPool([](ObjectPool p) { hDCFreeObject(p, kScanHeaderId); }), true},
        {"short counters", inPool([](ObjectPool p) { hDCReAllocObject(p, kCountersId, 20); }), false},
        {"not a pool at all", [this] { WriteBytes(File(), Pattern(5000, 3)); }, true},
        {"empty", [this] { WriteBytes(File(), {}); }, true},
    };
    const fs::path bad = dir_ / "c" / "LIB" / "F7.BAD";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are removed first, so F7.BAD's existence reflects only the current case.
        fs::remove(File());
        fs::remove(bad);
        c.damage();
        const auto damaged = ReadBytes(File());
        EXPECT_EQ(Open(kInventoryRead), nullptr);
        ObjectPool pool = Open();
        // The writer gets a pool only when it replaced the file. A file with a short counters
        // object is refused by both opens and keeps its bytes.
        EXPECT_EQ(pool != nullptr, c.unusable);
        EXPECT_EQ(fs::exists(bad), c.unusable);
        if (c.unusable) {
            // The set-aside copy must equal the damaged bytes, and the new file starts on active
            // set 1.
            EXPECT_EQ(ReadBytes(bad), damaged);
            std::array<uint8_t, 12> header{};
            ASSERT_EQ(hDCReadObject(pool, kScanHeaderId, header.data(), 0, 12), 12);
            EXPECT_EQ(GetU16(header, scanhdr::kActiveSet), 1);  // a new file
            hDCCloseObjectPool(pool, 0);
        } else {
            EXPECT_EQ(ReadBytes(File()), damaged);
        }
        EXPECT_TRUE(Objman().handles.empty());
    }
}

TEST_F(TminvTest, TwoDirectoriesAndThreeFilesUnderTheDriveRoot) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    // Directories and files are mixed in one batch. Directories go, in order, to the directory
    // array at 27 and 28, and files to the file array at 0 to 2, all with parent 3 ("C:").
    auto recs = Join({Rec("A.EXE", false, 100), Rec("WINDOWS", true), Rec("B.COM", false, 200),
                      Rec("DOS", true), Rec("C.DLL", false, 300)});
    int grew = -1;
    ASSERT_EQ(Add(pool, recs, "C:\\", {}, &grew), 1);
    // These records fit the fresh arrays, so grew is set to 0.
    EXPECT_EQ(grew, 0);
    auto dirs = ReadObject(pool, kSet1DirArrayId);
    EXPECT_EQ(U16At(dirs, 3, filerec::kChildCount), 2);
    EXPECT_EQ(U32At(dirs, 3, filerec::kSizeOrFirstChild), 27u);
    EXPECT_EQ(NameAt(dirs, 27), "WINDOWS");
    EXPECT_EQ(NameAt(dirs, 28), "DOS");
    for (uint32_t i : {27u, 28u}) {
        EXPECT_EQ(U32At(dirs, i, filerec::kParentIndex), 3u);
        EXPECT_EQ(U16At(dirs, i, filerec::kSpare), 0xFFFF);
    }
    auto files = ReadObject(pool, kSet1FileArrayId);
    const char* names[] = {"A.EXE", "B.COM", "C.DLL"};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(NameAt(files, i), names[i]);
        EXPECT_EQ(U32At(files, i, filerec::kParentIndex), 3u);
        EXPECT_EQ(U32At(files, i, filerec::kSizeOrFirstChild), 100u * (i + 1));
    }
    auto e = Entry(pool, 1);
    // Set 1's directory count is 27 + 2 = 29 and its file count 3; the flags stay 0x11.
    EXPECT_EQ(GetU16(e.data() + 0), 29);
    EXPECT_EQ(GetU16(e.data() + 6), 3);
    EXPECT_EQ(GetU16(e.data() + 4), 0x11);
    EXPECT_EQ(GetU16(ReadObject(pool, kScanHeaderId).data() + 2), 0x41);

    // Deeper levels, matched without regard to case; the second batch of the same
    // directory continues its children.
    ASSERT_EQ(Add(pool, Join({Rec("SYSTEM", true), Rec("W.EXE", false)}), "c:\\windows"), 1);
    ASSERT_EQ(Add(pool, Rec("FONTS", true), "C:\\WINDOWS"), 1);
    ASSERT_EQ(Add(pool, Rec("K.DLL", false), "C:\\WINDOWS\\SYSTEM"), 1);
    dirs = ReadObject(pool, kSet1DirArrayId);
    EXPECT_EQ(U32At(dirs, 27, filerec::kSizeOrFirstChild), 29u);
    EXPECT_EQ(U16At(dirs, 27, filerec::kChildCount), 2);
    EXPECT_EQ(NameAt(dirs, 30), "FONTS");
    EXPECT_EQ(U32At(dirs, 30, filerec::kParentIndex), 27u);
    files = ReadObject(pool, kSet1FileArrayId);
    EXPECT_EQ(U32At(files, 3, filerec::kParentIndex), 27u);
    EXPECT_EQ(U32At(files, 4, filerec::kParentIndex), 29u);
    EXPECT_EQ(GetU16(Entry(pool, 1).data()), 31);
}

TEST_F(TminvTest, PathsOutsideTheTreeAreRefusedWithoutWriting) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(Add(pool, Rec("WINDOWS", true), "C:\\"), 1);
    auto before = ReadBytes(File());
    ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
    pool = Open();
    // Each path fails on a different rule: an unknown directory, one not filed yet, a name that
    // only begins with WINDOWS, an empty path, and a UNC path with no share map. Each call returns
    // 0, and the file stays byte-identical.
    const char* paths[] = {"C:\\NOSUCH", "C:\\WINDOWS\\SYSTEM", "C:\\WINDOWSX", "", "\\\\SERVER\\VOL\\DIR"};
    for (const char* p : paths) EXPECT_EQ(Add(pool, Rec("X.EXE", false), p), 0) << p;
    ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
    EXPECT_EQ(ReadBytes(File()), before);
}

TEST_F(TminvTest, LongNamesAreAppendedAndEqualNamesAreNot) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    // "Program Files" is long; "readme.exe" equals its short name apart from case and
    // comes without a long name, as the walk hands it over.
    auto names = Names({"Program Files", "My Tool.exe"});
    // PROGRA~1 takes its 13-byte name at 0. README.EXE has no long name. MYTOOL~1.EXE points at 14
    // with 11 bytes.
    auto recs = Join({Rec("PROGRA~1", true, 0, 0, 13), Rec("README.EXE", false, 1), Rec("MYTOOL~1.EXE", false, 2, 14, 11)});
    ASSERT_EQ(Add(pool, recs, "C:\\", names), 1);
    auto area = ReadObject(pool, kSet1LongNamesId);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data())), "Program Files");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data() + 14)), "My Tool.exe");
    auto files = ReadObject(pool, kSet1FileArrayId);
    // README.EXE is file 0 with no long name, and MYTOOL~1.EXE is file 1 with offset 14. Two names
    // were stored, counting the directory's.
    EXPECT_EQ(U32At(files, 0, filerec::kLongNameOffset), kNoLongName);
    EXPECT_EQ(U32At(files, 1, filerec::kLongNameOffset), 14u);
    EXPECT_EQ(GetU16(ReadObject(pool, kCountersId).data()), 2);

    // The next batch's names follow; a batch with no long name adds nothing.
    ASSERT_EQ(Add(pool, Rec("SETUP.EXE", false), "C:\\PROGRA~1"), 1);
    // A path spelled with the long name is refused, so only the short-name form of the same
    // directory is found.
    ASSERT_EQ(Add(pool, Rec("LONGER~1.EXE", false, 0, 0, 10), "c:\\program files", Names({"longer one"})), 0);
    ASSERT_EQ(Add(pool, Rec("LONGER~1.EXE", false, 0, 0, 10), "C:\\PROGRA~1", Names({"longer one"})), 1);
    files = ReadObject(pool, kSet1FileArrayId);
    EXPECT_EQ(U32At(files, 2, filerec::kLongNameOffset), kNoLongName);
    // SETUP.EXE took file 2 without a name. LONGER~1.EXE's name goes at 14 + 11 + 1 = 26, right
    // after "My Tool.exe" and its NUL.
    EXPECT_EQ(U32At(files, 3, filerec::kLongNameOffset), 26u);
    area = ReadObject(pool, kSet1LongNamesId);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data() + 26)), "longer one");
    EXPECT_EQ(GetU16(ReadObject(pool, kCountersId).data()), 3);
}

// The next long-name offset kept in object 54 is checked against the set's records
// when the file is opened again: the larger of the two is where the next name goes.
TEST_F(TminvTest, TheKeptLongNameOffsetIsCheckedAgainstTheRecords) {
    struct Case {
        const char* what;
        std::function<void(ObjectPool)> keep;  // what the kept offset is before the reopen
        uint32_t next;                         // where the next long name then goes
    };
    // Overwrites the first 32-bit value of object 54 with at, standing in for whatever was kept
    // before the reopen.
    auto keepAt = [](uint32_t at) {
        return [at](ObjectPool pool) {
            uint8_t raw[4];
            PutU32(raw, at);
            ASSERT_EQ(hDCWriteObject(pool, kSetNameOffsetsId, raw, 0, 4), 4);
        };
    };
    // After the first Add the names end at 14 ("Program Files" plus NUL). Kept values 0 and 5 lose
    // to 14, 40 wins, a value beyond the area falls back to 14, and a freed object also gives 14.
    const Case cases[] = {
        {"left zero by another writer", keepAt(0), 14},
        {"short of the last name", keepAt(5), 14},
        {"past the last name", keepAt(40), 40},
        {"past the end of the area", keepAt(0xFFFFFF00u), 14},
        {"not kept at all", [](ObjectPool pool) { ASSERT_EQ(hDCFreeObject(pool, kSetNameOffsetsId), 1); }, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(File());
        ObjectPool pool = Open();
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(Add(pool, Rec("PROGRA~1", true, 0, 0, 13), "C:\\", Names({"Program Files"})), 1);
        c.keep(pool);
        ASSERT_EQ(CloseInventoryFile(pool, 0), 1);
        pool = Open();
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(Add(pool, Rec("MYTOOL~1.EXE", false, 0, 0, 11), "C:\\PROGRA~1", Names({"My Tool.exe"})), 1);
        ASSERT_EQ(Add(pool, Rec("OTHER~1.EXE", false, 0, 0, 5), "C:\\PROGRA~1", Names({"Other"})), 1);
        auto area = ReadObject(pool, kSet1LongNamesId);
        auto files = ReadObject(pool, kSet1FileArrayId);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data())), "Program Files");
        EXPECT_EQ(U32At(files, 0, filerec::kLongNameOffset), c.next);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data() + c.next)), "My Tool.exe");
        // The second name follows the first at c.next + 12, since "My Tool.exe" takes 11 bytes
        // plus NUL.
        EXPECT_EQ(U32At(files, 1, filerec::kLongNameOffset), c.next + 12);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data() + c.next + 12)), "Other");
        ASSERT_EQ(CloseInventoryFile(pool, 0), 1);
    }
}

// A header whose active set is 0 is opened for writing as after a completed scan:
// set 1 starts afresh and the header names it. A reader cannot heal it.
TEST_F(TminvTest, AnActiveSetOfZeroStartsSetOne) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(Add(pool, Rec("OLD.EXE", false), "C:\\"), 1);
    std::array<uint8_t, 12> header{};
    ASSERT_EQ(hDCReadObject(pool, kScanHeaderId, header.data(), 0, 12), 12);
    PutU16(header.data() + scanhdr::kActiveSet, 0);
    ASSERT_EQ(hDCWriteObject(pool, kScanHeaderId, header.data(), 0, 12), 12);
    ASSERT_EQ(CloseInventoryFile(pool, 0), 1);

    // A reader refuses a header whose active set is 0.
    EXPECT_EQ(Open(kInventoryRead), nullptr);
    pool = Open(kInventoryWrite, &header);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(GetU16(header.data() + scanhdr::kActiveSet), 1);
    EXPECT_EQ(GetU16(ReadObject(pool, kScanHeaderId).data() + scanhdr::kActiveSet), 1);
    auto entry = Entry(pool, 1);
    // Set 1's entry is rebuilt as for a new set: kTreeNodes directories, 0 files, and flags added
    // and under way.
    EXPECT_EQ(GetU16(entry.data() + stamp::kCount), kTreeNodes);
    EXPECT_EQ(GetU16(entry.data() + 6 + stamp::kCount), 0);
    EXPECT_EQ(GetU16(entry.data() + stamp::kFlags), kStampAdded | kStampUnderWay);
    ASSERT_EQ(Add(pool, Rec("NEW.EXE", false), "C:\\"), 1);
    // NEW.EXE lands at file index 0, so OLD.EXE's record is no longer counted.
    EXPECT_EQ(NameAt(ReadObject(pool, kSet1FileArrayId), 0), "NEW.EXE");
    ASSERT_EQ(CloseInventoryFile(pool, 0), 1);
}

TEST_F(TminvTest, BadLongNameReferencesAreRefused) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    auto names = Names({"abc"});
    struct Case {
        const char* what;
        std::vector<uint8_t> rec;
        std::vector<uint8_t> block;
    };
    // The block "abc" is 4 bytes with its NUL. Offset 10 lies past it, length 9 runs past it, and
    // length 2 ends on 'c' where a NUL is required.
    const Case cases[] = {
        {"no block", Rec("X.EXE", false, 0, 0, 3), {}},
        {"offset past the block", Rec("X.EXE", false, 0, 10, 3), names},
        {"length past the block", Rec("X.EXE", false, 0, 0, 9), names},
        {"no NUL after the name", Rec("X.EXE", false, 0, 0, 2), names},
    };
    for (const Case& c : cases) EXPECT_EQ(Add(pool, c.rec, "C:\\", c.block), 0) << c.what;
    // After the refused batches the file count and the long-name count both remain 0.
    EXPECT_EQ(GetU16(Entry(pool, 1).data() + 6), 0);
    EXPECT_EQ(GetU16(ReadObject(pool, kCountersId).data() + counters::kLongNameCount), 0);
}

TEST_F(TminvTest, ShareDirectoriesAreFiledUnderTheirMappingLetter) {
    PutU32(machine_.data() + 599, 0x01);
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    auto header = ReadObject(pool, kScanHeaderId);
    PutU16(header.data() + scanhdr::kHeaderFlags, uint16_t(GetU16(header.data() + 2) | kHdrShareScans));
    ASSERT_EQ(hDCWriteObject(pool, kScanHeaderId, header.data(), 0, 12), 12);
    // Two share entries, each 258 bytes: \\OTHER\VOL with number 0 and \\SERVER\VOL with number 3.
    // Number n files under tree node n + 1, so 0 is A: (node 1) and 3 is D: (node 4).
    std::vector<uint8_t> table(2 * sharemap::kEntrySize, 0);
    CopyText(std::span<uint8_t>(table.data(), 256), "\\\\OTHER\\VOL");
    PutU16(table.data() + sharemap::kNumber, 0);
    CopyText(std::span<uint8_t>(table.data() + 258, 256), "\\\\SERVER\\VOL");
    PutU16(table.data() + 258 + sharemap::kNumber, 3);
    ASSERT_TRUE(Put(pool, kShareMapId, table));

    // The share name is matched without regard to case, and a trailing backslash is accepted.
    ASSERT_EQ(Add(pool, Rec("DIR", true), "\\\\server\\vol\\"), 1);
    ASSERT_EQ(Add(pool, Rec("IN.EXE", false), "\\\\SERVER\\VOL\\DIR"), 1);
    ASSERT_EQ(Add(pool, Rec("TOP.EXE", false), "\\\\OTHER\\VOL"), 1);
    // \\THIRD\VOL has no entry in the map, so the batch is refused.
    EXPECT_EQ(Add(pool, Rec("NO.EXE", false), "\\\\THIRD\\VOL"), 0);
    auto dirs = ReadObject(pool, kSet1DirArrayId);
    EXPECT_EQ(U32At(dirs, 4, filerec::kSizeOrFirstChild), 27u);  // D:
    EXPECT_EQ(U32At(dirs, 27, filerec::kParentIndex), 4u);
    auto files = ReadObject(pool, kSet1FileArrayId);
    EXPECT_EQ(U32At(files, 0, filerec::kParentIndex), 27u);
    EXPECT_EQ(U32At(files, 1, filerec::kParentIndex), 1u);  // A:
    EXPECT_EQ(GetU16(Entry(pool, 1).data() + 6), 2);
}

TEST_F(TminvTest, ArraysGrowWithHeadroom) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    // 100 directories fill the 127 records of a new directory array.
    for (int i = 0; i < 100; ++i) {
        int grew = -1;
        ASSERT_EQ(Add(pool, Rec("D" + std::to_string(i), true), "C:\\", {}, &grew), 1);
        EXPECT_EQ(grew, 0) << i;
    }
    EXPECT_EQ(hDCGetObjectSize(pool, kSet1DirArrayId), 4699);
    int grew = 0;
    ASSERT_EQ(Add(pool, Join({Rec("E1", true), Rec("E2", true)}), "C:\\", {}, &grew), 1);
    EXPECT_EQ(grew, 1);
    // 129 records are now held. The new size is 129 + 2 + 100 records: what is held, plus the
    // batch's count again, plus 100 of headroom.
    EXPECT_EQ(hDCGetObjectSize(pool, kSet1DirArrayId), int32_t((129 + 2 + 100) * R));
    auto dirs = ReadObject(pool, kSet1DirArrayId);
    EXPECT_EQ(NameAt(dirs, 128), "E2");
    // E2 lands at 128, and C: now has 102 children.
    EXPECT_EQ(U16At(dirs, 3, filerec::kChildCount), 102);

    // 500 file records fit; the 501st grows the file array.
    std::vector<uint8_t> batch;
    for (int i = 0; i < 100; ++i) batch = Join({batch, Rec("F" + std::to_string(i) + ".EXE", false, uint32_t(i))});
    // Five batches of 100 fill exactly the 500 records of the fresh file array.
    for (int k = 0; k < 5; ++k) ASSERT_EQ(Add(pool, batch, "C:\\D7", {}, &grew), 1);
    EXPECT_EQ(grew, 0);
    EXPECT_EQ(hDCGetObjectSize(pool, kSet1FileArrayId), 18500);
    ASSERT_EQ(Add(pool, Join({Rec("G.EXE", false), Rec("H.EXE", false)}), "C:\\D7", {}, &grew), 1);
    EXPECT_EQ(grew, 1);
    // 502 files are now held, so the array becomes (502 + 2 + 100) * R bytes.
    EXPECT_EQ(hDCGetObjectSize(pool, kSet1FileArrayId), int32_t((502 + 2 + 100) * R));
    EXPECT_EQ(NameAt(ReadObject(pool, kSet1FileArrayId), 501), "H.EXE");

    // Long names beyond the 3,000 bytes of the area grow it by the names and 3,000.
    std::string big(2990, 'x');
    // 2990 bytes plus NUL is 2991, which still fits the 3000-byte area.
    ASSERT_EQ(Add(pool, Rec("BIG~1.EXE", false, 0, 0, uint16_t(big.size())), "C:\\", Names({big})), 1);
    EXPECT_EQ(hDCGetObjectSize(pool, kSet1LongNamesId), 3000);
    ASSERT_EQ(Add(pool, Rec("BIG~2.EXE", false, 0, 0, 20), "C:\\", Names({std::string(20, 'y')}), &grew), 1);
    EXPECT_EQ(grew, 1);
    // 2991 + 21 = 3012 exceeds 3000, so the area becomes 3012 + 3000 = 6012 bytes.
    EXPECT_EQ(hDCGetObjectSize(pool, kSet1LongNamesId), int32_t(2991 + 21 + 3000));
    ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
    EXPECT_EQ(Check("LIB/F7.Y2K"), "");
}

// Past the fixed headroom an array grows by an eighth of what it must hold, so a
// large scan grows (and compacts) a few dozen times, not once per hundred entries;
// every record stays where the counts say.
TEST_F(TminvTest, LargeScansGrowByAnEighth) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    std::vector<uint8_t> batch;
    for (int i = 0; i < 100; ++i)
        batch = Join({batch, Rec("F" + std::to_string(i) + ".EXE", false, uint32_t(i))});
    int growths = 0;
    // n is the file count after each batch. Below 800 the room is 100; from 800 on it is n / 8.
    // For example, a growth at n = 4000 gives (4000 + 100 + 500) * R bytes.
    for (uint32_t n = 100; n <= 20000; n += 100) {
        int grew = 0;
        ASSERT_EQ(Add(pool, batch, "C:\\", {}, &grew), 1) << n;
        if (!grew) continue;
        ++growths;
        const uint32_t room = n < 800 ? 100 : n / 8;
        EXPECT_EQ(hDCGetObjectSize(pool, kSet1FileArrayId), int32_t((n + 100 + room) * R)) << n;
        // What the walk does after a growth: close, and compact on the next open.
        ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
        pool = Open();
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
        pool = Open();
        ASSERT_NE(pool, nullptr);
    }
    // Fewer than 40 growths over 200 batches shows the eighth-sized steps at work.
    EXPECT_LT(growths, 40);
    auto files = ReadObject(pool, kSet1FileArrayId);
    ASSERT_GE(files.size(), 20000 * R);
    for (uint32_t i : {0u, 99u, 12345u, 19999u}) {
        // Each batch repeats F0 to F99 with sizes 0 to 99, so record i must carry i % 100.
        EXPECT_EQ(NameAt(files, i), "F" + std::to_string(i % 100) + ".EXE") << i;
        EXPECT_EQ(U32At(files, i, filerec::kSizeOrFirstChild), i % 100) << i;
    }

    // Long names: 100 names of 250 bytes are more than the fixed 3,000 bytes of room.
    std::vector<uint8_t> recs, names;
    const std::string name(250, 'n');
    for (uint32_t i = 0; i < 100; ++i) {
        // Each name takes 250 bytes plus NUL, so record i points at i * 251.
        recs = Join({recs, Rec("N~" + std::to_string(i), false, 0, i * 251, 250)});
        names = Join({names, Names({name})});
    }
    int grew = 0;
    ASSERT_EQ(Add(pool, recs, "C:\\", names, &grew), 1);
    EXPECT_EQ(grew, 1);
    // 100 names of 251 bytes come to 25100, so the area grows to 25100 + 25100 / 8 = 28237 bytes.
    EXPECT_EQ(hDCGetObjectSize(pool, kSet1LongNamesId), int32_t(25100 + 25100 / 8));
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    EXPECT_EQ(Check("LIB/F7.Y2K"), "");
}

TEST_F(TminvTest, CountsThatWouldPassSixteenBitsAreRefusedAndSaySo) {
    struct Case {
        const char* what;
        size_t countAt;  // in the set's entry
        bool directories;
        InventoryFull full;
    } cases[] = {
        {"files", scanentry::kFileStamp, false, kSetFullFiles},
        {"directories", scanentry::kDirStamp, true, kSetFullDirectories},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(File());
        ObjectPool pool = Open();
        ASSERT_NE(pool, nullptr);
        auto e = Entry(pool, 1);
        // Sets the chosen count to 65530. Ten more would pass 65535, while five reach it exactly.
        PutU16(e.data() + c.countAt, 65530);
        ASSERT_EQ(hDCWriteObject(pool, kCountersId, e.data(), uint32_t(ScanEntryOffset(1)), 12), 12);
        if (c.directories) {
            // The array must hold the records the count claims.
            ASSERT_EQ(hDCReAllocObject(pool, kSet1DirArrayId, 65536 * uint32_t(R)), 1);
        }
        std::vector<uint8_t> ten;
        for (int i = 0; i < 10; ++i) ten = Join({ten, Rec(c.directories ? "D" : "F.EXE", c.directories)});
        InventoryFull full = kSetNotFull;
        // The refused batch reports which count is full and leaves the entry unchanged.
        EXPECT_EQ(AddInventoryEntries(pool, ten, "C:\\", {}, 1, 10, nullptr, &full), 0);
        EXPECT_EQ(full, c.full);
        EXPECT_EQ(Entry(pool, 1), e);
        EXPECT_EQ(AddInventoryEntries(pool, std::vector<uint8_t>(ten.begin(), ten.begin() + 5 * R), "C:\\", {}, 1, 5,
                                      nullptr, &full),
                  1);
        EXPECT_EQ(full, kSetNotFull);
        EXPECT_EQ(GetU16(Entry(pool, 1).data() + c.countAt), 65535);
        // A batch refused for any other reason is not a full set.
        EXPECT_EQ(AddInventoryEntries(pool, ten, "C:\\NOWHERE", {}, 1, 1, nullptr, &full), 0);
        EXPECT_EQ(full, kSetNotFull);
        CloseInventoryFile(pool, 0);
    }
}

TEST_F(TminvTest, IndexesOutsideTheArrayAreNotFollowed) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(Add(pool, Rec("WINDOWS", true), "C:\\"), 1);
    struct Case {
        const char* what;
        uint32_t node, firstChild;
        uint16_t children;
        const char* path;
    };
    // Each case corrupts one node: a first child far past the array, 40 children from 27 where
    // only one directory exists, and a root claiming 60000 drives. Each must refuse the batch
    // rather than follow the index.
    const Case cases[] = {
        {"first child past the end", 3, 9999, 1, "C:\\WINDOWS"},
        {"too many children", 3, 27, 40, "C:\\WINDOWS"},
        {"root claims more drives", 0, 1, 60000, "C:\\"},
    };
    for (const Case& c : cases) {
        auto dirs = ReadObject(pool, kSet1DirArrayId);
        auto saved = std::vector<uint8_t>(dirs.begin() + c.node * R, dirs.begin() + (c.node + 1) * R);
        auto bad = saved;
        PutU32(bad.data() + filerec::kSizeOrFirstChild, c.firstChild);
        PutU16(bad.data() + filerec::kChildCount, c.children);
        ASSERT_EQ(hDCWriteObject(pool, kSet1DirArrayId, bad.data(), c.node * R, R), int32_t(R));
        // Resetting the inventory state drops any kept tree, so the corrupted node is read from
        // the file.
        Tminv() = TminvState{};
        EXPECT_EQ(Add(pool, Rec("X.EXE", false), c.path), 0) << c.what;
        ASSERT_EQ(hDCWriteObject(pool, kSet1DirArrayId, saved.data(), c.node * R, R), int32_t(R));
    }
    // A directory count beyond the array's object.
    auto e = Entry(pool, 1);
    // 200 directories are claimed while the array holds 127 records, so the batch is refused.
    PutU16(e.data(), 200);
    ASSERT_EQ(hDCWriteObject(pool, kCountersId, e.data(), uint32_t(ScanEntryOffset(1)), 12), 12);
    EXPECT_EQ(Add(pool, Rec("X.EXE", false), "C:\\"), 0);
}

// The same batches give the same file whether the tree is kept between calls, read
// whole every time, or searched window by window on a machine short of memory.
TEST_F(TminvTest, KeptTreeWholeReadsAndWindowsGiveIdenticalFiles) {
    struct Mode {
        const char* name;
        bool cache;
        size_t memoryLimit;
    };
    // memoryLimit 200 forces a search window by window, whether or not the tree is kept.
    const Mode modes[] = {{"kept", true, 0}, {"whole", false, 0}, {"windows", false, 200}, {"kept, short", true, 200}};
    std::vector<std::vector<uint8_t>> results;
    std::vector<uint64_t> loads;
    for (const Mode& m : modes) {
        fs::remove(File());
        Objman() = ObjmanState{};
        Tminv() = TminvState{};
        Tminv().cacheEnabled = m.cache;
        Tminv().memoryLimit = m.memoryLimit;
        ObjectPool pool = Open();
        ASSERT_NE(pool, nullptr) << m.name;
        // Three levels, ten children each, with long names and growth on the way.
        std::vector<std::string> level = {"C:\\"};
        int batches = 0;
        for (int depth = 0; depth < 3; ++depth) {
            std::vector<std::string> next;
            for (const std::string& dir : level) {
                std::vector<uint8_t> recs;
                std::vector<std::string> longNames;
                uint32_t at = 0;
                for (int k = 0; k < 10; ++k) {
                    std::string n = "S" + std::to_string(k);
                    recs = Join({recs, Rec(n, true)});
                    next.push_back(dir + (dir.back() == '\\' ? "" : "\\") + n);
                    std::string ln = "long file " + std::to_string(k);
                    recs = Join({recs, Rec("F" + std::to_string(k) + ".EXE", false, uint32_t(k), at, uint16_t(ln.size()))});
                    // Each long name takes its length plus NUL, so at tracks where the next name
                    // starts in the block.
                    at += uint32_t(ln.size() + 1);
                    longNames.push_back(ln);
                }
                std::vector<uint8_t> block;
                for (const auto& ln : longNames) block = Join({block, Names({ln})});
                ASSERT_EQ(Add(pool, recs, dir, block), 1) << m.name << " " << dir;
                ++batches;
            }
            level = next;
        }
        ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
        results.push_back(ReadBytes(File()));
        loads.push_back(Tminv().arrayLoads);
        // One root batch, 10 at depth one and 100 at depth two make 111.
        EXPECT_EQ(batches, 111);
    }
    // Every mode must produce the same file bytes as the kept-tree run.
    for (size_t i = 1; i < results.size(); ++i) EXPECT_TRUE(results[i] == results[0]) << modes[i].name;
    EXPECT_EQ(loads[0], 1u);    // kept: read once, then kept up to date
    EXPECT_EQ(loads[1], 111u);  // read whole for every batch
    EXPECT_EQ(loads[2], 0u);    // never whole
    EXPECT_EQ(loads[3], 0u);
}

TEST_F(TminvTest, KeptTreeIsDroppedWhenThePoolIsReopenedOrChanged) {
    ObjectPool pool = Open();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(Add(pool, Rec("ONE", true), "C:\\"), 1);
    ASSERT_EQ(Add(pool, Rec("TWO", true), "C:\\"), 1);
    // arrayLoads counts whole reads of the directory array. Two batches with the tree kept read it
    // once.
    EXPECT_EQ(Tminv().arrayLoads, 1u);

    // Closed behind the writer's back and opened again: the kept tree is not trusted.
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    pool = Open();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(Add(pool, Rec("X.EXE", false), "C:\\TWO"), 1);
    EXPECT_EQ(Tminv().arrayLoads, 2u);

    // Another writer added a directory: the count differs, so the tree is read again.
    ASSERT_EQ(Add(pool, Rec("THREE", true), "C:\\"), 1);
    // THREE is filed through the kept tree, so no reload happens.
    EXPECT_EQ(Tminv().arrayLoads, 2u);
    auto dirs = ReadObject(pool, kSet1DirArrayId);
    // Directly edits the array: C: gets 4 children, EXT is written at 30 with parent 3, and the
    // directory count becomes 31. The kept tree no longer matches the file.
    PutU16(dirs.data() + 3 * R + filerec::kChildCount, 4);
    auto ext = Rec("EXT", true);
    PutU32(ext.data() + filerec::kParentIndex, 3);
    ASSERT_EQ(hDCWriteObject(pool, kSet1DirArrayId, dirs.data() + 3 * R, 3 * R, R), int32_t(R));
    ASSERT_EQ(hDCWriteObject(pool, kSet1DirArrayId, ext.data(), 30 * R, R), int32_t(R));
    auto e = Entry(pool, 1);
    PutU16(e.data(), 31);
    ASSERT_EQ(hDCWriteObject(pool, kCountersId, e.data(), uint32_t(ScanEntryOffset(1)), 12), 12);
    ASSERT_EQ(Add(pool, Rec("Y.EXE", false), "C:\\EXT"), 1);
    // The count mismatch forces a third whole read, after which the kept tree is valid.
    // CloseInventoryFile then drops it.
    EXPECT_EQ(Tminv().arrayLoads, 3u);
    EXPECT_TRUE(Tminv().valid);
    ASSERT_EQ(CloseInventoryFile(pool, 0), 1);
    EXPECT_FALSE(Tminv().valid);
}

}  // namespace
}  // namespace corvane::pooltest
