// Object pools: file format, sharing, operations, space management, guard.
#include <algorithm>
#include <map>

#include "tests/tmshare/objman_fixture.h"

namespace corvane::pooltest {
namespace {

// Builds the exact bytes a fresh pool file must hold: a header pointing at a table at offset 14
// with 8 slots of 10 bytes each, so 14 + 8 × 10 = 94 = kNewPoolSize, every slot marked free by id
// -1 and every other byte zero, which leaves the header's free-space count at 0.
std::vector<uint8_t> NewPoolBytes() {
    std::vector<uint8_t> b(kNewPoolSize, 0);
    PutU16(b.data() + kHdrVersion, 1);
    PutU32(b.data() + kHdrObjTablePos, 14);
    PutI16(b.data() + kHdrNumObj, 8);
    // Only the id field of each slot is set; length and position stay zero, so any other value in
    // those fields of the real file fails the comparison at 105.
    for (int i = 0; i < 8; ++i) PutI16(b.data() + 14 + i * 10 + kEntId, -1);
    return b;
}

// ---------------------------------------------------------------------------
// Creating, opening, sharing

TEST_F(PoolTest, NewPoolIsExactly94Bytes) {
    // Each case says whether a handle is asked for and what the file held before, so one loop
    // covers creating from nothing and overwriting junk or an older, larger pool.
    struct Case {
        const char* what;
        bool withHandle;
        std::vector<uint8_t> before;  // existing file content, empty = none
    };
    const Case cases[] = {
        {"new file, no handle", false, {}},
        {"new file, with handle", true, {}},
        {"replaces an existing file", false, std::vector<uint8_t>(500, 0xAB)},
        {"replaces an existing pool with a handle", true, BuildPool(0, 14, 8, {}, 2000)},
    };
    // NEW.POL is not removed between cases, so from the second case on hDCNewObjectPool also
    // replaces the pool the previous case made.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.before.empty()) WriteBytes(Host("NEW.POL"), c.before);
        ObjectPool pool = reinterpret_cast<ObjectPool>(uintptr_t(1));  // must be cleared
        // A non-zero return means success; with a null handle pointer the pool is created and left
        // closed.
        ASSERT_NE(hDCNewObjectPool(Dos("NEW.POL"), c.withHandle ? &pool : nullptr), 0);
        if (c.withHandle) {
            ASSERT_NE(pool, nullptr);
            const PoolDescriptor* d = PoolDescriptorOf(pool);
            ASSERT_NE(d, nullptr);
            // An open count of -1 marks the descriptor as held by one writer, the same value the
            // sharing test expects from a writer that refused a second opener.
            EXPECT_EQ(d->iOpenCount, -1);
            // The stored path is the full DOS form with drive and backslash, the form whose length
            // the next test limits.
            EXPECT_EQ(std::string(d->szFullPath.data()), "C:\\NEW.POL");
            EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
        }
        // Whatever was there before, 500 bytes of 0xAB or a 2,000-byte pool, the file is cut to
        // exactly the 94 fresh bytes, so no old tail survives.
        EXPECT_EQ(ReadBytes(Host("NEW.POL")), NewPoolBytes());
        EXPECT_EQ(Check("NEW.POL"), "");
        // Once the handle is closed, or when none was asked for, no descriptor stays registered.
        EXPECT_TRUE(Objman().registry.empty());
    }
}

TEST_F(PoolTest, FullPathsAbove119CharactersAreRefused) {
    // "C:\" plus a name: 3 + name length characters.
    const std::string fits(116, 'A'), tooLong(117, 'B');
    EXPECT_EQ(hDCNewObjectPool(Dos(fits), nullptr), 1);
    EXPECT_TRUE(fs::exists(Host(fits)));
    ObjectPool pool = nullptr;
    // Refusal returns 0 and leaves the out-handle at null; 119 shows that no file was made either.
    EXPECT_EQ(hDCNewObjectPool(Dos(tooLong), &pool), 0);
    EXPECT_EQ(pool, nullptr);
    EXPECT_FALSE(fs::exists(Host(tooLong)));
    // An existing file with such a path is not opened either.
    WriteBytes(Host(tooLong), NewPoolBytes());
    // The length check also refuses an open, and the pool written by hand at 121 keeps its bytes.
    EXPECT_EQ(hDCOpenObjectPool(Dos(tooLong), kPoolRead, 1), nullptr);
    EXPECT_EQ(ReadBytes(Host(tooLong)), NewPoolBytes());
    // A read-write open of the accepted path still works, so only the path length fails above.
    ObjectPool ok = hDCOpenObjectPool(Dos(fits), kPoolReadWrite, 0);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(hDCCloseObjectPool(ok, 100), 1);
}

TEST_F(PoolTest, OpensInOneProcessShareOrExclude) {
    ASSERT_EQ(hDCNewObjectPool(Dos("S.POL"), nullptr), 1);
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.held << " then " << c.asked);
        // Each case opens the same file twice within this process, first with the held access and
        // then with the asked one, each using the share mode ShareFor returns for its access.
        ObjectPool a = hDCOpenObjectPool(Dos("S.POL"), c.held, ShareFor(c.held));
        ASSERT_NE(a, nullptr);
        ObjectPool b = hDCOpenObjectPool(Dos("S.POL"), c.asked, ShareFor(c.asked));
        EXPECT_EQ(b != nullptr, c.opens);
        // Whether or not the second open succeeds, only one descriptor is registered for the file:
        // a successful second open joins it rather than adding another.
        EXPECT_EQ(Objman().registry.size(), 1u);
        if (b) {
            // Both handles resolve to one shared descriptor, and its count of 2 records two
            // openers.
            EXPECT_EQ(PoolDescriptorOf(a), PoolDescriptorOf(b));
            EXPECT_EQ(PoolDescriptorOf(a)->iOpenCount, 2);
            EXPECT_EQ(hDCCloseObjectPool(a, 0), 1);
            ASSERT_EQ(Objman().registry.size(), 1u);
            // Closing one handle with percent 0 leaves the descriptor registered with its count
            // down to 1.
            EXPECT_EQ(Objman().registry[0]->iOpenCount, 1);
            EXPECT_EQ(hDCGetObjectSize(b, 5), -1);  // the remaining handle still works
            EXPECT_EQ(hDCCloseObjectPool(b, 0), 1);
        } else {
            // When the second open is refused, the first keeps its own count: 1 for a reader, -1
            // for a writer.
            EXPECT_EQ(PoolDescriptorOf(a)->iOpenCount, c.held == kPoolRead ? 1 : -1);
            EXPECT_EQ(hDCCloseObjectPool(a, 100), 1);
        }
        // After the last close both the descriptor registry and the handle table are empty, so the
        // next case starts clean.
        EXPECT_TRUE(Objman().registry.empty());
        EXPECT_TRUE(Objman().handles.empty());
    }
}

TEST_F(PoolTest, OpenFailures) {
    ASSERT_EQ(hDCNewObjectPool(Dos("F.POL"), nullptr), 1);
    struct Case {
        const char* what;
        std::string path;
        uint32_t access;
    };
    // Each case must fail without registering a descriptor and without leaving the reentrancy
    // guard set: a missing file, an access value that is neither kPoolRead nor kPoolReadWrite,
    // zero, and a drive letter that has no host directory behind it.
    const Case cases[] = {
        {"missing file", Dos("NONE.POL"), kPoolRead},
        {"access value neither read nor read-write", Dos("F.POL"), 0x40000000u},
        {"access value zero", Dos("F.POL"), 0},
        {"unmapped drive", "Q:\\F.POL", kPoolRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hDCOpenObjectPool(c.path, c.access, 1), nullptr);
        EXPECT_TRUE(Objman().registry.empty());
        EXPECT_EQ(Objman().guiSerialize, 0);
    }
    // Closing what is not an open handle fails and touches nothing.
    EXPECT_EQ(hDCCloseObjectPool(nullptr, 0), 0);
    ObjectPool p = hDCOpenObjectPool(Dos("F.POL"), kPoolReadWrite, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hDCCloseObjectPool(p, 100), 1);
    // A handle is dead after its close: a second close returns 0, and 180 shows allocation through
    // it fails with -1.
    EXPECT_EQ(hDCCloseObjectPool(p, 100), 0);  // already closed
    EXPECT_EQ(hDCAllocObject(p, 4, 1), -1);
}

TEST_F(PoolTest, NewPoolRefusesAFileThisProcessHoldsOpen) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("H.POL"), &pool), 1);
    ASSERT_TRUE(Put(pool, 7, Pattern(30, 7)));
    // A create of a file this process holds open returns 0; 188 shows that the open pool and its
    // object 7 are not disturbed.
    EXPECT_EQ(hDCNewObjectPool(Dos("H.POL"), nullptr), 0);
    EXPECT_EQ(ReadObject(pool, 7), Pattern(30, 7));
    EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
    // The refused create did not remove the file; it still exists after the first handle is
    // closed.
    EXPECT_TRUE(fs::exists(Host("H.POL")));
}

TEST_F(PoolTest, LockFileIsHonouredAtTheLockCheckLevel) {
    ASSERT_EQ(hDCNewObjectPool(Dos("L.POL"), nullptr), 1);
    struct Case {
        int lockLevel, assertLevel;
        bool lockFile;
        int force;
        // expectLock is what CheckPoolLock must return; with force 0 it also decides whether a
        // read open succeeds.
        int expectLock;
    };
    const Case cases[] = {
        {0, 1, true, 0, 0},  // lock checking off: the file is ignored
        {1, 1, true, 0, 1},  {1, 0, true, 0, 0},  // the smaller of the two levels counts
        {1, 1, false, 0, 0}, {0, 1, true, 1, 1},  // the force flag always looks
        {0, 1, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.lockLevel << "/" << c.assertLevel << " lock "
                                        << c.lockFile << " force " << c.force);
        // Diag() settings are shared by all code under test; errorLockLibrary and assertLevel are
        // the two levels whose smaller one decides whether a lock file is looked for.
        Diag().errorLockLibrary = c.lockLevel;
        Diag().assertLevel = c.assertLevel;
        // POOLLOCK.RW is created or removed in the same host directory as L.POL, which is where
        // the lock is found.
        if (c.lockFile)
            WriteBytes(Host("POOLLOCK.RW"), {});
        else
            fs::remove(Host("POOLLOCK.RW"));
        EXPECT_EQ(CheckPoolLock(Dos("L.POL"), c.force), c.expectLock);
        // The force flag is only an argument of CheckPoolLock; hDCOpenObjectPool has none, so only
        // the force-0 cases are compared with a real open.
        if (c.force == 0) {
            ObjectPool p = hDCOpenObjectPool(Dos("L.POL"), kPoolRead, 1);
            // A reported lock makes a read open fail; without one the open succeeds and must be
            // closed again.
            EXPECT_EQ(p != nullptr, c.expectLock == 0);
            if (p) {
                EXPECT_EQ(hDCCloseObjectPool(p, 100), 1);
            }
        }
    }
    // No backslash, or nothing at all: no lock can be looked for.
    Diag().errorLockLibrary = 1;
    WriteBytes(Host("POOLLOCK.RW"), {});
    // Even with force 1 and a lock file present, a path without a backslash returns 0, and so does
    // an empty path at 229.
    EXPECT_EQ(CheckPoolLock("L.POL", 1), 0);
    EXPECT_EQ(CheckPoolLock("", 1), 0);
}

// ---------------------------------------------------------------------------
// Allocation

TEST_F(PoolTest, AllocatesTheAskedOrNextFreeId) {
    struct Case {
        const char* what;
        std::vector<ObjectId> existing;
        ObjectId ask;
        int32_t expect;
    };
    // A non-negative ask must get exactly that id, or -1 if taken; a negative ask -n searches
    // upward from n for the first unused id, e.g. -100 over 100, 101 and 103 skips two and returns
    // 102, and ids below n never matter.
    const Case cases[] = {
        {"exact id in an empty pool", {}, 4100, 4100},
        {"exact id taken", {4100}, 4100, -1},
        {"id 0", {5}, 0, 0},
        {"id 32767", {}, 32767, 32767},
        {"-100 in an empty pool", {}, -100, 100},
        {"-100 over 100, 101, 103", {100, 101, 103}, -100, 102},
        {"-100 below lower ids", {5, 70, 99}, -100, 100},
        {"-70 over 70..72 and 100", {70, 71, 72, 100}, -70, 73},
        {"-32767 with 32767 taken would run past the usable ids", {32767}, -32767, -1},
        {"-32768 asks for an id no slot may hold", {}, -32768, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh file per case, since the cases need different existing ids.
        const std::string name = "A" + std::to_string(n++) + ".POL";
        ObjectPool pool = nullptr;
        ASSERT_EQ(hDCNewObjectPool(Dos(name), &pool), 1);
        // The existing objects get 3 bytes each, so the asked object's 12 bytes are the length
        // checked at 265.
        for (ObjectId id : c.existing) ASSERT_EQ(hDCAllocObject(pool, 3, id), id);
        EXPECT_EQ(hDCAllocObject(pool, 12, c.ask), c.expect);
        EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
        // Check inspects the closed file's structure and returns an empty string when it finds
        // nothing wrong.
        EXPECT_EQ(Check(name), "");
        if (c.expect >= 0) {
            // SlotOf reads the slot straight from the file, so this proves the allocation reached
            // disk with its length.
            EXPECT_EQ(SlotOf(name, ObjectId(c.expect)).length, 12u);
        }
    }
}

TEST_F(PoolTest, FirstObjectOfANewPoolStartsAt94) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("P.POL"), &pool), 1);
    // In a fresh pool the table fills 14..94, so the first object occupies 94..106 and the file
    // ends at the 106 bytes checked at 279.
    EXPECT_EQ(hDCAllocObject(pool, 12, 4100), 4100);
    // A second allocation of the same exact id fails and adds no bytes, which 279 confirms.
    EXPECT_EQ(hDCAllocObject(pool, 12, 4100), -1);
    EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
    const RawSlot s = SlotOf("P.POL", 4100);
    EXPECT_EQ(s.pos, 94u);
    EXPECT_EQ(s.length, 12u);
    EXPECT_EQ(fs::file_size(Host("P.POL")), 106u);
    EXPECT_EQ(Check("P.POL"), "");
}

TEST_F(PoolTest, NinthAllocationGrowsTheTableAndMovesWhatLayBelowIt) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("G.POL"), &pool), 1);
    // Eight objects of 12 bytes fill all eight slots and lie at 94, 106, ..., 178, ending at 190.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(Put(pool, ObjectId(10 + i), Pattern(12, i)));
    // 8 x 12 bytes from 94 to 190: the objects at 94..174 lie where the table grows.
    ASSERT_TRUE(Put(pool, 50, Pattern(12, 50)));
    const PoolDescriptor* d = PoolDescriptorOf(pool);
    // NumObj counts all slots, used and free, so 16 means exactly one growth of 8.
    EXPECT_EQ(d->NumObj(), 16);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ReadObject(pool, ObjectId(10 + i)), Pattern(12, i)) << i;
    EXPECT_EQ(ReadObject(pool, 50), Pattern(12, 50));
    EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
    EXPECT_EQ(NumObj("G.POL"), 16);
    EXPECT_EQ(Check("G.POL"), "");
    for (int i = 0; i < 8; ++i) {
        const RawSlot s = SlotOf("G.POL", ObjectId(10 + i));
        // No object may stay inside the enlarged table, which now runs up to 174.
        EXPECT_GE(s.pos, 174u) << i;
        // Objects that lay below 174 went past the old end of the file (190).
        if (94 + 12 * i < 174) {
            EXPECT_GE(s.pos, 190u) << i;
        }
    }
}

TEST_F(PoolTest, TableGrowthStopsAt6451Slots) {
    struct Case {
        int16_t usedSlots;
        bool allocates;
        int16_t slotsAfter;
    };
    const Case cases[] = {
        {6440, true, 6448},  // one ordinary growth of 8
        {6448, true, 6451},  // the last growth is cut to reach exactly 6,451
        {6451, false, 6451},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usedSlots);
        std::vector<RawSlot> slots;
        // The full table ends at 14 + 10 × usedSlots, and every slot holds a zero-length object
        // there with ids 0..usedSlots-1, so no slot is free and the file ends right after the
        // table.
        const uint32_t dataAt = 14 + 10u * uint32_t(c.usedSlots);
        for (int i = 0; i < c.usedSlots; ++i) slots.push_back({0, dataAt, int16_t(i)});
        WriteBytes(Host("BIG.POL"), BuildPool(0, 14, c.usedSlots, slots, dataAt));
        ASSERT_EQ(Check("BIG.POL"), "");
        ObjectPool pool = hDCOpenObjectPool(Dos("BIG.POL"), kPoolReadWrite, 0);
        ASSERT_NE(pool, nullptr);
        // Id 30000 matches none of the existing ids, so the allocation needs a new slot and
        // succeeds only if the table can still grow.
        EXPECT_EQ(hDCAllocObject(pool, 4, 30000) == 30000, c.allocates);
        EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
        // From 6448 a growth of 8 would reach 6456, so it stops at 6451; at 6451 no slot is added
        // and the allocation does not return 30000.
        EXPECT_EQ(NumObj("BIG.POL"), c.slotsAfter);
        EXPECT_EQ(Check("BIG.POL"), "");
    }
}

// ---------------------------------------------------------------------------
// Reading and writing

TEST_F(PoolTest, ReadsAreClippedAndWritesAreBounded) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("RW.POL"), &pool), 1);
    const auto twelve = Pattern(12, 1);
    ASSERT_TRUE(Put(pool, 1, twelve));
    // Object 2 has length 0, so no read or write of it has a byte to reach.
    ASSERT_EQ(hDCAllocObject(pool, 0, 2), 2);
    struct ReadCase {
        ObjectId id;
        uint32_t offset, count;
        int32_t expect;
    };
    // A read returns how many bytes it copied, clipped to length minus offset: offset 4 with count
    // 100 on 12 bytes gives 8, offset 11 gives 1; an offset at or past the length, a zero-length
    // object, a missing id and id -1 give -1, while count 0 gives 0.
    const ReadCase reads[] = {
        {1, 0, 100, 12}, {1, 0, 12, 12}, {1, 4, 100, 8}, {1, 11, 5, 1}, {1, 12, 1, -1},
        {1, 100, 1, -1}, {1, 0, 0, 0},   {2, 0, 10, -1}, {3, 0, 10, -1}, {-1, 0, 10, -1},
    };
    for (const ReadCase& r : reads) {
        SCOPED_TRACE(testing::Message() << "read id " << r.id << " at " << r.offset << " count " << r.count);
        // The buffer is prefilled with 0xEE so that a read copying more than it reports is caught
        // at 357.
        std::vector<uint8_t> buf(128, 0xEE);
        EXPECT_EQ(hDCReadObject(pool, r.id, buf.data(), r.offset, r.count), r.expect);
        if (r.expect > 0) {
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r.expect, twelve.begin() + r.offset));
            EXPECT_EQ(buf[size_t(r.expect)], 0xEE);  // nothing beyond what was read
        }
    }
    struct WriteCase {
        ObjectId id;
        uint32_t offset, count;
        int32_t expect;
    };
    // Writes are not clipped: any byte past the object's length makes the whole write fail with
    // -1, e.g. offset 10 plus 4 reaches 14 on a 12-byte object.
    const WriteCase writes[] = {
        {1, 10, 4, -1}, {1, 0, 13, -1}, {1, 0xFFFFFFF0u, 0x20, -1},  // past the end, even with wrap
        {99, 0, 0, 0},                                                // count 0: no lookup at all
        {99, 0, 1, -1},  {2, 0, 1, -1},  {1, 8, 4, 4},
    };
    // Only the first four bytes are non-zero, so the one successful write, 4 bytes at offset 8,
    // turns object 1's bytes 8..11 into 9, 8, 7, 6.
    const uint8_t data[32] = {9, 8, 7, 6};
    auto expected = twelve;
    for (const WriteCase& w : writes) {
        SCOPED_TRACE(testing::Message() << "write id " << w.id << " at " << w.offset << " count " << w.count);
        EXPECT_EQ(hDCWriteObject(pool, w.id, data, w.offset, w.count), w.expect);
        if (w.expect > 0) std::copy(data, data + w.count, expected.begin() + w.offset);
        // After every write, failed or not, object 1 must equal the running expectation, so a
        // failed write that still changed bytes shows here.
        EXPECT_EQ(ReadObject(pool, 1), expected);
    }
    // With no dead space and percent 100 the close leaves the file's bytes exactly as they were
    // while the pool was open.
    const auto before = ReadBytes(Host("RW.POL"));
    EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
    EXPECT_EQ(ReadBytes(Host("RW.POL")), before);
    EXPECT_EQ(Check("RW.POL"), "");
}

TEST_F(PoolTest, ReadOnlyHandlesReadButNeverModify) {
    ObjectPool w = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("RO.POL"), &w), 1);
    ASSERT_TRUE(Put(w, 4, Pattern(20, 4)));
    ASSERT_EQ(hDCCloseObjectPool(w, 100), 1);
    const auto before = ReadBytes(Host("RO.POL"));
    ObjectPool r = hDCOpenObjectPool(Dos("RO.POL"), kPoolRead, 1);
    ASSERT_NE(r, nullptr);
    const uint8_t byte = 1;
    // Every changing call fails through a kPoolRead handle, each with its own failure value: -1
    // from allocating and writing, 0 from resizing and freeing.
    EXPECT_EQ(hDCAllocObject(r, 4, 5), -1);
    EXPECT_EQ(hDCWriteObject(r, 4, &byte, 0, 1), -1);
    EXPECT_EQ(hDCReAllocObject(r, 4, 2), 0);
    EXPECT_EQ(hDCReAllocObject(r, 4, 200), 0);
    EXPECT_EQ(hDCFreeObject(r, 4), 0);
    // The refused calls left object 4 at its 20 bytes with its contents unchanged.
    EXPECT_EQ(hDCGetObjectSize(r, 4), 20);
    EXPECT_EQ(ReadObject(r, 4), Pattern(20, 4));
    EXPECT_EQ(hDCCloseObjectPool(r, 0), 1);  // a reader's close never compacts
    EXPECT_EQ(ReadBytes(Host("RO.POL")), before);
}

// ---------------------------------------------------------------------------
// Resizing and freeing

TEST_F(PoolTest, ResizeInPlaceOrByMoving) {
    struct Case {
        const char* what;
        ObjectId id;  // of three objects 1, 2, 3 of 40 bytes, 3 last in the file
        uint32_t newLength;
        bool staysInPlace;
        uint32_t freeGain;  // added to ulFreeSpace
    };
    // Shrinking keeps the position and adds the cut bytes to ulFreeSpace, e.g. 40 to 35 adds 5;
    // the last object grows in place with no gain; any other object that grows moves to the old
    // end of the file and its whole old 40 bytes become dead.
    const Case cases[] = {
        {"shrink by 5", 2, 35, true, 5},
        {"shrink to 0", 1, 0, true, 40},
        {"same length", 2, 40, true, 0},
        {"grow the last object", 3, 100, true, 0},
        {"grow an object that is not last", 1, 41, false, 40},
        {"grow a middle object a lot", 2, 5000, false, 40},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "Z" + std::to_string(n++) + ".POL";
        ObjectPool pool = nullptr;
        ASSERT_EQ(hDCNewObjectPool(Dos(name), &pool), 1);
        for (ObjectId id = 1; id <= 3; ++id) ASSERT_TRUE(Put(pool, id, Pattern(40, uint32_t(id))));
        // The file size before the resize is where a moved object must land, checked at 449.
        const auto sizeBefore = fs::file_size(Host(name));
        const RawSlot before = SlotOf(name, c.id);
        // FreeSpace is read from the open descriptor, so the gain is checked in memory at 444 and
        // in the header on disk at 451.
        const uint32_t freeBefore = PoolDescriptorOf(pool)->FreeSpace();
        ASSERT_EQ(hDCReAllocObject(pool, c.id, c.newLength), 1);
        EXPECT_EQ(hDCGetObjectSize(pool, c.id), int32_t(c.newLength));
        const auto kept = Pattern(40, uint32_t(c.id));
        auto now = ReadObject(pool, c.id);
        ASSERT_EQ(now.size(), c.newLength);
        const size_t common = std::min<size_t>(40, c.newLength);
        // The first min(40, newLength) bytes survive a resize, whether it moved the object or not.
        EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + common, now.begin()));
        // The two other objects stay intact, also when the resized one moved.
        for (ObjectId other = 1; other <= 3; ++other)
            if (other != c.id) {
                EXPECT_EQ(ReadObject(pool, other), Pattern(40, uint32_t(other)));
            }
        EXPECT_EQ(PoolDescriptorOf(pool)->FreeSpace(), freeBefore + c.freeGain);
        EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
        const RawSlot after = SlotOf(name, c.id);
        EXPECT_EQ(after.pos == before.pos, c.staysInPlace);
        if (!c.staysInPlace) {  // moved to the old end
            EXPECT_EQ(after.pos, sizeBefore);
        }
        EXPECT_EQ(HeaderU32(name, kHdrFreeSpace), freeBefore + c.freeGain);
        EXPECT_EQ(Check(name), "");
    }
}

TEST_F(PoolTest, FreeAndAllocateAgain) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("FR.POL"), &pool), 1);
    // Three 17-byte objects with gaps in their ids leave 4, 6, 7 and 8 among the free ids.
    for (ObjectId id : {3, 5, 9}) ASSERT_TRUE(Put(pool, id, Pattern(17, uint32_t(id))));
    EXPECT_EQ(hDCFreeObject(pool, 5), 1);
    // A second free of the same id and a free of an id never allocated both return 0.
    EXPECT_EQ(hDCFreeObject(pool, 5), 0);
    EXPECT_EQ(hDCFreeObject(pool, 6), 0);
    EXPECT_EQ(hDCGetObjectSize(pool, 5), -1);
    // Freeing adds the object's 17 bytes to the dead-space count.
    EXPECT_EQ(PoolDescriptorOf(pool)->FreeSpace(), 17u);
    // The search starts at 3; 3 is taken, so it returns 4.
    EXPECT_EQ(hDCAllocObject(pool, 4, -3), 4);  // 3 taken, 4 free
    // 5 is free since 460, so a search starting there returns it at once.
    EXPECT_EQ(hDCAllocObject(pool, 8, -5), 5);  // the freed id is free again
    EXPECT_EQ(ReadObject(pool, 3), Pattern(17, 3));
    EXPECT_EQ(ReadObject(pool, 9), Pattern(17, 9));
    EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
    EXPECT_EQ(Check("FR.POL"), "");
    // The table still ends with free slots: ids in order 3, 4, 5, 9, then free.
    auto b = ReadBytes(Host("FR.POL"));
    // The file's table is sorted by id with used slots first, so the new ids 4 and 5 sit between 3
    // and 9 and the four free slots follow.
    const int16_t expectIds[8] = {3, 4, 5, 9, -1, -1, -1, -1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(GetI16(b.data() + 14 + i * 10 + kEntId), expectIds[i]) << i;
}

// ---------------------------------------------------------------------------
// Closing and compaction

// A pool file of exactly 1,000 bytes with 100 dead bytes.
void MakeThousandByteFile(PoolTest& t, ObjectPool* pool, const std::string& dos) {
    ASSERT_EQ(hDCNewObjectPool(dos, pool), 1);
    ASSERT_EQ(hDCAllocObject(*pool, 806, 1), 1);  // 94 + 806 = 900
    ASSERT_EQ(hDCAllocObject(*pool, 100, 2), 2);  // 1,000
    // Freeing the last object does not shorten the file, so its 100 bytes stay on disk as counted
    // dead space and the file stays at 1,000 bytes.
    ASSERT_EQ(hDCFreeObject(*pool, 2), 1);
    ASSERT_EQ(PoolDescriptorOf(*pool)->FreeSpace(), 100u);
    (void)t;
}

TEST_F(PoolTest, WriterCloseCompactsFromThePercentage) {
    struct Case {
        uint16_t percent;
        bool compacts;
    };
    // The dead share is 100 of 1,000 bytes, 10 percent: a close asking for 0, 5 or 10 compacts,
    // while 11, 20 and 100 leave the file as it is.
    const Case cases[] = {{0, true}, {5, true}, {10, true}, {11, false}, {20, false}, {100, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        const std::string name = "K" + std::to_string(n++) + ".POL";
        ObjectPool pool = nullptr;
        MakeThousandByteFile(*this, &pool, Dos(name));
        // Object 1 is filled with a known pattern so that 512 can prove its bytes survive
        // compaction.
        ASSERT_EQ(hDCWriteObject(pool, 1, Pattern(806, 1).data(), 0, 806), 806);
        ASSERT_EQ(fs::file_size(Host(name)), 1000u);
        EXPECT_EQ(hDCCloseObjectPool(pool, c.percent), 1);
        // Compaction drops the 100 dead bytes, leaving 94 + 806 = 900, and zeroes the header's
        // free-space count; without it both stay.
        EXPECT_EQ(fs::file_size(Host(name)), c.compacts ? 900u : 1000u);
        EXPECT_EQ(HeaderU32(name, kHdrFreeSpace), c.compacts ? 0u : 100u);
        EXPECT_EQ(Check(name), "");
        EXPECT_TRUE(Objman().registry.empty());
        // The close leaves the reentrancy guard at 0 in both outcomes.
        EXPECT_EQ(Objman().guiSerialize, 0);
        ObjectPool r = hDCOpenObjectPool(Dos(name), kPoolRead, 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(ReadObject(r, 1), Pattern(806, 1));
        EXPECT_EQ(hDCCloseObjectPool(r, 0), 1);
    }
}

TEST_F(PoolTest, CompactionPacksObjectsAndKeepsEightFreeSlots) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("C.POL"), &pool), 1);
    std::map<ObjectId, std::vector<uint8_t>> want;
    for (int i = 0; i < 20; ++i) {
        const ObjectId id = ObjectId(100 + i);
        // Sizes 50 + 37i run from 50 bytes for i = 0 to 753 for i = 19.
        want[id] = Pattern(size_t(50 + 37 * i), uint32_t(i));
        ASSERT_TRUE(Put(pool, id, want[id]));
    }
    // Twenty objects need two growths of 8 beyond the first 8 slots, 8 to 16 to 24.
    ASSERT_EQ(PoolDescriptorOf(pool)->NumObj(), 24);
    // Free most, grow one by moving, shrink another: dead space everywhere.
    for (int i = 0; i < 20; ++i)
        if (i % 7 != 0) {
            ASSERT_EQ(hDCFreeObject(pool, ObjectId(100 + i)), 1);
            want.erase(ObjectId(100 + i));
        }
    // Object 100 is not last, so growing it to 3000 moves it and leaves its old 50 bytes dead;
    // want[100] keeps only the first 50 bytes, which is why 544 and 552 use 3000.
    ASSERT_EQ(hDCReAllocObject(pool, 100, 3000), 1);
    // Shrinking 107 from 50 + 37 × 7 = 309 to 10 bytes keeps its place and leaves 299 bytes dead.
    ASSERT_EQ(hDCReAllocObject(pool, 107, 10), 1);
    want[107].resize(10);
    // The close with percent 0 compacts here, leaving no dead space, as 539 checks.
    EXPECT_EQ(hDCCloseObjectPool(pool, 0), 1);

    EXPECT_EQ(Check("C.POL"), "");
    EXPECT_EQ(HeaderU32("C.POL", kHdrFreeSpace), 0u);
    // Compaction also shrinks the table: of 24 slots 3 are used and 21 free, and only 8 free ones
    // are kept, giving 11 slots.
    EXPECT_EQ(NumObj("C.POL"), 3 + 8);  // 3 used slots, 21 free cut to 8
    // The file must end exactly at the end of its last object, so no dead tail remains.
    uint64_t end = 0;
    for (auto& [id, bytes] : want) {
        const RawSlot s = SlotOf("C.POL", id);
        const uint64_t len = id == 100 ? 3000 : bytes.size();
        end = std::max<uint64_t>(end, uint64_t(s.pos) + len);
    }
    EXPECT_EQ(fs::file_size(Host("C.POL")), end);
    // Packed layout: 14 header bytes, 11 × 10 = 110 table bytes, then 3000 + 10 + 568 object bytes
    // for ids 100, 107 and 114 (50 + 37 × 14 = 568), 3,702 bytes in all.
    EXPECT_EQ(end, 14 + 110 + 3000 + want[107].size() + want[114].size());
    ObjectPool r = hDCOpenObjectPool(Dos("C.POL"), kPoolRead, 1);
    ASSERT_NE(r, nullptr);
    auto first = ReadObject(r, 100);
    ASSERT_EQ(first.size(), 3000u);
    // Only the first 50 bytes of object 100 are known; the 2,950 added by the resize are not
    // compared.
    EXPECT_TRUE(std::equal(want[100].begin(), want[100].end(), first.begin()));
    EXPECT_EQ(ReadObject(r, 107), want[107]);
    EXPECT_EQ(ReadObject(r, 114), want[114]);
    EXPECT_EQ(hDCCloseObjectPool(r, 0), 1);
}

TEST_F(PoolTest, CompactionMovesLargeObjectsOntoTheirOwnOldPlace) {
    // Objects larger than the dead space before them move by less than their own
    // length; the result must still be exact.
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("O.POL"), &pool), 1);
    ASSERT_TRUE(Put(pool, 1, Pattern(10, 1)));
    ASSERT_TRUE(Put(pool, 2, Pattern(200000, 2)));
    ASSERT_TRUE(Put(pool, 3, Pattern(70000, 3)));
    // Freeing the 10-byte object at 94 leaves 10 dead bytes before objects of 200,000 and 70,000
    // bytes, so compaction shifts each down by 10 while source and target overlap almost entirely.
    ASSERT_EQ(hDCFreeObject(pool, 1), 1);
    EXPECT_EQ(hDCCloseObjectPool(pool, 0), 1);
    EXPECT_EQ(Check("O.POL"), "");
    // The file shrinks by exactly the 10 dead bytes.
    EXPECT_EQ(fs::file_size(Host("O.POL")), 94u + 200000 + 70000);
    ObjectPool r = hDCOpenObjectPool(Dos("O.POL"), kPoolRead, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ReadObject(r, 2), Pattern(200000, 2));
    EXPECT_EQ(ReadObject(r, 3), Pattern(70000, 3));
    EXPECT_EQ(hDCCloseObjectPool(r, 0), 1);
}

// ---------------------------------------------------------------------------
// Block moves and sorting

TEST_F(PoolTest, MoveBlockCopiesExactlyInEveryDirection) {
    struct Case {
        const char* what;
        uint32_t from, length, to, bufferLimit;
    };
    // Each case copies length bytes from from to to inside one 120,000-byte file with
    // moveBufferLimit set to bufferLimit, covering overlaps larger than kMoveBufferSize in both
    // directions, a 7-byte limit with a 7-byte shift, disjoint ranges, no shift and zero length.
    const Case cases[] = {
        {"upward overlap larger than the buffer", 1000, 100000, 5000, kMoveBufferSize},
        {"downward overlap larger than the buffer", 5000, 100000, 1000, kMoveBufferSize},
        {"upward overlap, odd small buffer", 3, 9999, 10, 7},
        {"upward overlap within one buffer", 100, 3000, 200, kMoveBufferSize},
        {"disjoint", 0, 40000, 60000, kMoveBufferSize},
        {"same place", 500, 1000, 500, kMoveBufferSize},
        {"zero length", 10, 0, 20, kMoveBufferSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto original = Pattern(120000, 99);
        WriteBytes(Host("MOVE.BIN"), original);
        host::File f;
        ASSERT_TRUE(f.Open(Dos("MOVE.BIN"), host::Access::ReadWrite, host::Share::None));
        Objman().moveBufferLimit = c.bufferLimit;
        EXPECT_EQ(MoveBlock(f, c.from, c.length, c.to), 1);
        f.Close();
        auto expect = original;
        // The expected file is built from the untouched original, which is the memmove result: the
        // destination gets the source bytes as they were before any were overwritten, whatever the
        // overlap direction.
        std::copy(original.begin() + c.from, original.begin() + c.from + c.length, expect.begin() + c.to);
        EXPECT_EQ(ReadBytes(Host("MOVE.BIN")), expect);
    }
}

TEST_F(PoolTest, MoveBlockStopsAtTheEndOfTheFile) {
    const auto original = Pattern(1000, 5);
    WriteBytes(Host("SHORT.BIN"), original);
    host::File f;
    ASSERT_TRUE(f.Open(Dos("SHORT.BIN"), host::Access::ReadWrite, host::Share::None));
    // Only the 200 bytes that exist from 800 on are copied; the file does not grow.
    EXPECT_EQ(MoveBlock(f, 800, 100000, 100), 1);
    // A start past the 1,000-byte end copies nothing and still returns 1.
    EXPECT_EQ(MoveBlock(f, 5000, 100, 0), 1);
    f.Close();
    auto expect = original;
    std::copy(original.begin() + 800, original.end(), expect.begin() + 100);
    // Bytes 100..299 take the old 800..999; every other byte, and the file size, stay as they
    // were.
    EXPECT_EQ(ReadBytes(Host("SHORT.BIN")), expect);
}

TEST_F(PoolTest, SortOrdersByIdOrPositionWithFreeSlotsLast) {
    std::mt19937 rng(7);
    // Table sizes from empty to 900 used slots, each with 5 free slots appended at the end.
    for (size_t used : {0u, 1u, 2u, 9u, 300u, 511u, 512u, 900u}) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << used << " used slots, mode " << mode);
            PoolDescriptor d;
            std::vector<int16_t> ids(used);
            // Ids are distinct multiples of 3, then shuffled, so mode 0 has exactly one right
            // order.
            for (size_t i = 0; i < used; ++i) ids[i] = int16_t(i * 3);
            std::shuffle(ids.begin(), ids.end(), rng);
            for (size_t i = 0; i < used; ++i)
                d.hObjTable.push_back({uint32_t(rng() % 1000), uint32_t(rng() % 5000000), ids[i], 0});
            for (int i = 0; i < 5; ++i) d.hObjTable.push_back(PoolSlot{});
            auto expect = d.hObjTable;
            // The reference order puts every free slot after every used one and orders used slots
            // by ID in mode 0 or by ulObjPos in mode 1.
            std::stable_sort(expect.begin(), expect.end(), [mode](const PoolSlot& a, const PoolSlot& b) {
                if (a.Free() != b.Free()) return b.Free();
                return mode == 0 ? a.ID < b.ID : a.ulObjPos < b.ulObjPos;
            });
            SortObjectTable(d, mode);
            ASSERT_EQ(d.hObjTable.size(), expect.size());
            for (size_t i = 0; i < expect.size(); ++i) {
                EXPECT_EQ(d.hObjTable[i].ID, expect[i].ID) << i;
                // In mode 1 the ID check fixes which slot landed where and the position check
                // confirms that used slots ascend by position; free slots' positions are not
                // compared.
                if (mode == 1 && !expect[i].Free()) {
                    EXPECT_EQ(d.hObjTable[i].ulObjPos, expect[i].ulObjPos) << i;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The reentrancy guard

TEST_F(PoolTest, NestedCallIsRefusedReportedAndTheNextCallWorks) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("RE.POL"), &pool), 1);
    ASSERT_TRUE(Put(pool, 1, Pattern(30, 1)));
    const auto fileBefore = ReadBytes(Host("RE.POL"));

    // Reporting on, at assert level 3 and with a log path, makes each reported guard trip write to
    // TM.LOG and count in reportCount.
    Diag().errorReporting = 1;
    Diag().assertLevel = 3;
    Diag().logPath = Dos("TM.LOG");
    Diag().machineName = "PC042";
    int32_t nested = 12345;
    int hookRuns = 0;
    // midOperationHook runs once inside the outer call while the guard is held, so the calls made
    // from it arrive as nested calls.
    Objman().midOperationHook = [&] {
        ++hookRuns;
        nested = hDCGetObjectSize(pool, 1);  // a message handler calling in mid-operation
        // After the refused nested call the guard reads 0xFFFF.
        EXPECT_EQ(Objman().guiSerialize, 0xFFFF);
        EXPECT_EQ(hDCReadObject(pool, 1, nullptr, 0, 0), -1);  // refused at once, no report
    };
    // The outer call also returns -1, and afterwards the guard is back at 0, as 678 checks.
    EXPECT_EQ(hDCAllocObject(pool, 20, 2), -1);  // the outer call fails at its length change
    Objman().midOperationHook = nullptr;
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(nested, -1);
    EXPECT_EQ(Objman().guiSerialize, 0);
    // Exactly two reports are counted, and the log must hold both the level-3 entry naming the
    // guard value 2 and the level-1 entry without a value.
    EXPECT_EQ(Diag().reportCount, 2u);
    const auto log = ReadBytes(Host("TM.LOG"));
    const std::string text(log.begin(), log.end());
    // Each report line starts with its level and the fixed source name and line, and the message
    // follows on its own CRLF-terminated line; only these fragments are matched.
    EXPECT_NE(text.find("Level=3,..\\..\\..\\tmshare\\Objman,line "), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nReentrantcy Error guiSerialize = 2\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Level=1,..\\..\\..\\tmshare\\Objman,line "), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nReentrantcy Error\r\n"), std::string::npos) << text;

    // The failed allocation left the pool as it was, and the next call works.
    EXPECT_EQ(hDCGetObjectSize(pool, 2), -1);
    EXPECT_EQ(ReadObject(pool, 1), Pattern(30, 1));
    // The file's bytes equal those from before the failed allocation, so nothing it started
    // reached disk.
    EXPECT_EQ(ReadBytes(Host("RE.POL")), fileBefore);
    // The pool takes an object 2 normally once the guard is clear.
    EXPECT_TRUE(Put(pool, 2, Pattern(20, 2)));
    EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
    EXPECT_EQ(Check("RE.POL"), "");
}

TEST_F(PoolTest, GuardWithReportingOffAndDuringAResize) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("RZ.POL"), &pool), 1);
    ASSERT_TRUE(Put(pool, 1, Pattern(30, 1)));
    ASSERT_TRUE(Put(pool, 2, Pattern(30, 2)));
    int32_t nested = 0;
    // Here the nested call tries to free object 2 while object 1 is being grown by moving.
    Objman().midOperationHook = [&] { nested = hDCFreeObject(pool, 2); };
    // The refused resize leaves object 1 at 30 bytes, and the nested free, which returned 0,
    // leaves object 2 intact.
    EXPECT_EQ(hDCReAllocObject(pool, 1, 300), 0);  // grow by moving: refused part-way
    Objman().midOperationHook = nullptr;
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(Diag().reportCount, 0u);  // reporting off: nothing counted
    EXPECT_EQ(Objman().guiSerialize, 0);
    EXPECT_EQ(hDCGetObjectSize(pool, 1), 30);
    EXPECT_EQ(ReadObject(pool, 2), Pattern(30, 2));
    // The same resize succeeds once no hook runs inside it.
    EXPECT_EQ(hDCReAllocObject(pool, 1, 300), 1);
    EXPECT_EQ(hDCCloseObjectPool(pool, 100), 1);
    EXPECT_EQ(Check("RZ.POL"), "");
    // A guard left tripped refuses even the first call, then clears.
    Objman().guiSerialize = 0xFFFF;
    EXPECT_EQ(hDCOpenObjectPool(Dos("RZ.POL"), kPoolRead, 1), nullptr);
    // LeavePoolCall brings the guard back to 0, after which the same open succeeds.
    LeavePoolCall();
    ObjectPool r = hDCOpenObjectPool(Dos("RZ.POL"), kPoolRead, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(hDCCloseObjectPool(r, 100), 1);
}

// ---------------------------------------------------------------------------
// Damaged pools: never a crash, never a write outside the file's own objects

TEST_F(PoolTest, DamagedPoolsAreSurvived) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool findsObjects;  // lookups of ids 1..9 find something
        bool untouched;     // the table cannot be loaded: the file stays as it was
    };
    // The first seven cases cannot have their table loaded, e.g. 8 slots need 14 + 80 = 94 bytes
    // but the file has 60, and 32767 slots need 327,684 bytes of a 400-byte file; every call fails
    // and close leaves the bytes as written. The later cases load a table with bad entries, such
    // as a slot whose position 0xFFFFFF00 plus length 0xFFFFFFFF overflows, and their calls may
    // change the file.
    std::vector<Case> cases = {
        {"empty file", {}, false, true},
        {"shorter than the header", {0, 0, 1, 0, 0}, false, true},
        {"table past the end", BuildPool(0, 14, 8, {}, 60), false, true},
        {"huge iNumObj", BuildPool(0, 14, 32767, {}, 400), false, true},
        {"negative iNumObj", BuildPool(0, 14, -3, {}, 400), false, true},
        {"table inside the header", BuildPool(0, 0, 4, {}, 400), false, true},
        {"table position far away", BuildPool(0, 0xFFFFFFF0u, 8, {}, 400), false, true},
        {"objects past the end", BuildPool(0, 14, 8, {{50, 90, 1}, {0xFFFFFFFFu, 0xFFFFFF00u, 2}}, 120), true, false},
        {"unsorted table", BuildPool(0, 14, 8, {{10, 94, 9}, {10, 104, 3}, {10, 114, 5}}, 124), true, false},
        {"duplicate ids", BuildPool(0, 14, 8, {{10, 94, 4}, {10, 104, 4}, {10, 114, 4}}, 124), true, false},
        {"object over the header", BuildPool(0, 14, 8, {{20, 0, 1}, {10, 94, 2}}, 104), true, false},
        {"free slots between used ones", BuildPool(0, 14, 8, {{10, 94, 1}, {0, 0, -1}, {10, 104, 2}}, 114), true, false},
        {"full table, negative ids", BuildPool(0, 14, 2, {{5, 34, -7}, {5, 39, -300}}, 44), false, false},
        {"zero slots", BuildPool(0, 14, 0, {}, 14), false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "D" + std::to_string(n++) + ".POL";
        WriteBytes(Host(name), c.bytes);
        // Each damaged file is opened read-write with share 0, so the writer's work at open also
        // runs over the damage.
        ObjectPool pool = hDCOpenObjectPool(Dos(name), kPoolReadWrite, 0);
        ASSERT_NE(pool, nullptr);  // damage is not refused at open
        std::vector<uint8_t> buf(256, 0);
        int found = 0;
        // An id counts as found if either the size query or a one-byte read succeeds, so damage
        // that breaks only one of the two still registers.
        for (ObjectId id : {ObjectId(1), ObjectId(2), ObjectId(3), ObjectId(4), ObjectId(5), ObjectId(9)})
            found += hDCGetObjectSize(pool, id) >= 0 || hDCReadObject(pool, id, buf.data(), 0, 1) >= 0;
        EXPECT_EQ(found > 0, c.findsObjects);
        // Every kind of call runs on each id, including resizes up and down, and their results are
        // ignored; only the checks after close must hold.
        for (ObjectId id : {ObjectId(1), ObjectId(2), ObjectId(3), ObjectId(4), ObjectId(5), ObjectId(9)}) {
            hDCReadObject(pool, id, buf.data(), 0, uint32_t(buf.size()));
            hDCWriteObject(pool, id, buf.data(), 0, 4);
            hDCReAllocObject(pool, id, 64);
            hDCReAllocObject(pool, id, 2);
        }
        // An upward search from 1 and the exact id 6 drive allocation, and with it possible table
        // growth, on the damaged table.
        hDCAllocObject(pool, 16, -1);
        hDCAllocObject(pool, 16, 6);
        for (ObjectId id : {ObjectId(1), ObjectId(4), ObjectId(9)}) hDCFreeObject(pool, id);
        // Percent 0 lets compaction run over whatever the calls left.
        EXPECT_EQ(hDCCloseObjectPool(pool, 0), 1);
        EXPECT_EQ(Objman().guiSerialize, 0);
        EXPECT_TRUE(Objman().registry.empty());
        if (c.untouched) {
            EXPECT_EQ(ReadBytes(Host(name)), c.bytes);
        }
        // Whatever happened, the file did not run away.
        EXPECT_LT(fs::file_size(Host(name)), 100000u);
    }
}

TEST_F(PoolTest, WriterOpenCountsDeadSpaceAnInterruptedWriterLeftUncounted) {
    // A writer's open raises a header count of 0 to the dead bytes past the last object, 150 − 104
    // = 46; a count of 46 stays as it is, and so does 60, which is more than the file holds.
    struct Case {
        const char* what;
        uint32_t headerFree;
        size_t fileSize;
        uint32_t expectFree;  // after a writer's open
    };
    // One object of 10 bytes at 94; 104 bytes hold no dead byte.
    const Case cases[] = {
        {"extension never recorded", 0, 150, 46},
        {"count already right", 46, 150, 46},
        {"count too high is damage and stays", 60, 150, 60},
    };
    // Free slots carry id -1 as in a fresh pool; only slot 0 holds data, bytes 94..104, and the
    // file runs on to 150.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(Host("X.POL"), BuildPool(c.headerFree, 14, 8, {{10, 94, 1}, {0, 0, -1}, {0, 0, -1},
                                                                  {0, 0, -1}, {0, 0, -1}, {0, 0, -1},
                                                                  {0, 0, -1}, {0, 0, -1}},
                                            c.fileSize));
        ObjectPool r = hDCOpenObjectPool(Dos("X.POL"), kPoolRead, 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(hDCCloseObjectPool(r, 0), 1);
        // A read open and close leaves the header count at whatever it was.
        EXPECT_EQ(HeaderU32("X.POL", kHdrFreeSpace), c.headerFree);  // readers change nothing
        ObjectPool w = hDCOpenObjectPool(Dos("X.POL"), kPoolReadWrite, 0);
        ASSERT_NE(w, nullptr);
        // The header on disk already holds the new count while the writer is still open, before
        // its close.
        EXPECT_EQ(HeaderU32("X.POL", kHdrFreeSpace), c.expectFree);
        EXPECT_EQ(hDCCloseObjectPool(w, 100), 1);
    }
}

}  // namespace
}  // namespace corvane::pooltest
