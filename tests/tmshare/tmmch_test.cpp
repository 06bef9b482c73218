// The machine store and the identity file: registration, recognition, indexes,
// the BIOS carry-over and the network path table, on real pool files.
#include "tmshare/tmmch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <strings.h>

#include "host/file.h"
#include "tests/tmshare/machine_site.h"

namespace corvane {
namespace {

using testing_site::IdentityOf;
using testing_site::MachineSite;
using testing_site::MakeMachine;
using testing_site::NumberOf;

// Two network addresses that differ only in the last byte, so a test can move a machine to a new
// address while everything else stays the same.
constexpr std::array<uint8_t, 6> kNicA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::array<uint8_t, 6> kNicB = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

// Reads the store's 12-byte header straight from the pool file, without going through
// OpenMachineFile, so tests see what reached the disk. If the pool does not open, the failure is
// recorded and an all-zero header is returned.
MachineFileHeader ReadStoreHeader() {
    MachineFileHeader h{};
    ObjectPool pool = hDCOpenObjectPool("L:\\VIDUDU.MCH", kPoolRead, 1);
    EXPECT_NE(pool, nullptr);
    if (pool) {
        EXPECT_EQ(hDCReadObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
        hDCCloseObjectPool(pool, 100);
    }
    return h;
}

// An independent check of the four indexes: valid, one entry per record, sorted,
// each entry's key equal to its record's field.
std::string CheckIndexes(ObjectPool pool) {
    // Returns an empty string when every index passes. Otherwise it returns the first fault found,
    // prefixed with the index id. The store header's own valid flag is never consulted here.
    MachineFileHeader h{};
    if (hDCReadObject(pool, kMachineHeaderId, h.data(), 0, 12) != 12) return "no header";
    // The record count sits at byte 2 of the store header, and every index must report exactly
    // this many entries.
    uint16_t count = GetU16(h.data() + 2);
    struct Spec {
        ObjectId id;
        size_t field, width;
        int kind;  // 0 number, 1 text, 2 bytes
    } specs[] = {{5002, 0, 2, 0}, {5003, 2, 20, 1}, {5005, 386, 6, 2}, {5006, 436, 68, 1}};
    // Records lie back to back in object 5000, 603 bytes each, so record k starts at byte k*603
    // and all of them come in one read.
    std::vector<uint8_t> records(size_t(count) * 603);
    // With no records the read is skipped, and every index must then report zero entries.
    if (count && hDCReadObject(pool, 5000, records.data(), 0, uint32_t(records.size())) != int32_t(records.size()))
        return "records unreadable";
    for (const Spec& s : specs) {
        std::ostringstream where;
        where << "index " << s.id << ": ";
        uint8_t ih[6];
        // An index object opens with a 6-byte header: a valid word that must be 1, the entry
        // count, and the entry size.
        if (hDCReadObject(pool, s.id, ih, 0, 6) != 6) return where.str() + "no header";
        if (GetU16(ih) != 1) return where.str() + "not valid";
        if (GetU16(ih + 2) != count) return where.str() + "count differs";
        // Each entry is the key copied from its record, followed by that record's 4-byte byte
        // offset. A name entry is therefore 68+4 = 72 bytes.
        size_t size = s.width + 4;
        if (GetU16(ih + 4) != size) return where.str() + "entry size";
        std::vector<uint8_t> e(size_t(count) * size);
        if (count && hDCReadObject(pool, s.id, e.data(), 6, uint32_t(e.size())) != int32_t(e.size()))
            return where.str() + "entries unreadable";
        std::set<uint32_t> offsets;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* cur = e.data() + i * size;
            uint32_t off = GetU32(cur + s.width);
            // An offset must land exactly on a record start inside the store. With 4 records only
            // 0, 603, 1206 and 1809 pass.
            if (off % 603 || off / 603 >= count) return where.str() + "bad offset";
            // Collecting the offsets lets the check after the loop prove that each record is
            // referenced once, rather than one record twice.
            offsets.insert(off);
            // Names match without regard to case (a renaming in case only keeps its entry).
            const uint8_t* field = records.data() + off + s.field;
            bool same = s.kind == 1 ? strncasecmp(reinterpret_cast<const char*>(cur),
                                                  reinterpret_cast<const char*>(field), s.width) == 0
                                    : std::memcmp(cur, field, s.width) == 0;
            if (!same) return where.str() + "wrong record";
            // The first entry has no predecessor to be ordered against.
            if (i == 0) continue;
            const uint8_t* prev = cur - size;
            int c = 0;
            // Numbers compare as signed 16-bit values, giving -1, 0 or 1. Equal neighbours pass,
            // since only c > 0 is a fault.
            if (s.kind == 0) c = GetI16(prev) < GetI16(cur) ? -1 : GetI16(prev) > GetI16(cur);
            if (s.kind == 1)
                c = strncasecmp(reinterpret_cast<const char*>(prev), reinterpret_cast<const char*>(cur), s.width);
            // Address bytes compare unsigned and byte by byte, as memcmp does.
            if (s.kind == 2) c = std::memcmp(prev, cur, s.width);
            if (c > 0) return where.str() + "not sorted";
        }
        // Count entries holding count distinct offsets means every record appears exactly once.
        if (offsets.size() != count) return where.str() + "records missing";
    }
    return "";
}

// Wraps CheckIndexes for tests that do not hold the store open; a store that will not open is
// reported as a fault of its own.
std::string CheckStoreIndexes() {
    ObjectPool pool = hDCOpenObjectPool("L:\\VIDUDU.MCH", kPoolRead, 1);
    if (!pool) return "store does not open";
    std::string r = CheckIndexes(pool);
    hDCCloseObjectPool(pool, 100);
    return r;
}

// Reads the whole slots object of an identity file. Each slot is 36 bytes: the signed number at
// +0, the check word at +2 and 16 identity bytes at +4, so the slots start at 0, 36 and 72.
std::array<uint8_t, kIdentitySlotsSize> ReadSlots(const std::string& dosPath) {
    std::array<uint8_t, kIdentitySlotsSize> slots{};
    ObjectPool pool = hDCOpenObjectPool(dosPath, kPoolRead, 1);
    EXPECT_NE(pool, nullptr) << dosPath;
    if (pool) {
        EXPECT_EQ(hDCReadObject(pool, kIdentitySlotsId, slots.data(), 0, kIdentitySlotsSize),
                  int32_t(kIdentitySlotsSize));
        hDCCloseObjectPool(pool, 100);
    }
    return slots;
}

// Writes an identity file by hand: `slots` numbers with their check words.
void WriteIdentityFile(const std::string& dosPath, std::initializer_list<std::tuple<int16_t, uint16_t, std::array<uint8_t, 16>>> slots) {
    // Builds a new pool file holding only the slots object, and slots not listed stay zero. An
    // ASSERT here marks the test failed and returns from this helper only.
    ObjectPool pool = nullptr;
    ASSERT_TRUE(hDCNewObjectPool(dosPath, &pool));
    ASSERT_EQ(hDCAllocObject(pool, kIdentitySlotsSize, kIdentitySlotsId), kIdentitySlotsId);
    std::array<uint8_t, kIdentitySlotsSize> b{};
    size_t i = 0;
    // The i-th tuple fills slot i, starting at byte i*36.
    for (const auto& [number, check, id] : slots) {
        PutI16(b.data() + i * 36, number);
        PutU16(b.data() + i * 36 + 2, check);
        std::copy(id.begin(), id.end(), b.begin() + i * 36 + 4);
        ++i;
    }
    ASSERT_EQ(hDCWriteObject(pool, kIdentitySlotsId, b.data(), 0, kIdentitySlotsSize), int32_t(kIdentitySlotsSize));
    // The close result is checked so that a file which failed to reach the disk is caught here
    // rather than in a later read.
    ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
}

class TmmchTest : public ::testing::Test {
protected:
    // Every test starts with a profile naming this computer PC1 and a library carrying identity 1,
    // which identity-file slots are matched against.
    void SetUp() override {
        site.UseProfile("Version=95\nComputerName=PC1\n");
        site.WriteLibrary(IdentityOf(1));
    }
    MachineSite site;
};

TEST_F(TmmchTest, FirstMachineGetsThousandAndItsIdentityFile) {
    // With no store yet, the first machine registered takes number 1000, and the header's next
    // number moves on to 1001.
    MachineRecord m = MakeMachine("PC1", kNicA, {0x1234ABCD});
    ASSERT_EQ(RegisterMachine(m), 1);
    EXPECT_EQ(NumberOf(m), 1000);
    MachineFileHeader h = ReadStoreHeader();
    // The new store is stamped version 0x0310, holds one record, and has bit 0 of its flags set,
    // marking its indexes valid.
    EXPECT_EQ(GetU16(h.data() + mfh::kVersion), 0x0310);
    EXPECT_EQ(GetU16(h.data() + mfh::kCount), 1);
    EXPECT_EQ(GetU16(h.data() + mfh::kFlags) & 1, 1);
    EXPECT_EQ(GetU16(h.data() + mfh::kNextNumber), 1001);
    EXPECT_EQ(CheckStoreIndexes(), "");

    auto slots = ReadSlots("C:\\CRV2000.ID");
    EXPECT_EQ(GetI16(slots.data()), 1000);
    // The check word is the number with its two bytes swapped, XORed with 0x12EB. For example 1000
    // is 0x03E8, which swaps to 0xE803.
    EXPECT_EQ(GetU16(slots.data() + 2), uint16_t(0xE803 ^ 0x12EB));
    auto id = IdentityOf(1);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), slots.begin() + 4));
    // Only slot 0 is filled; slots 1 and 2 stay zero.
    EXPECT_EQ(GetI16(slots.data() + 36), 0);
    EXPECT_EQ(GetI16(slots.data() + 72), 0);
    uint32_t attributes = 0;
    ASSERT_TRUE(host::GetAttributes("C:\\CRV2000.ID", &attributes));
    // The identity file is given both the hidden and the system attributes.
    EXPECT_EQ(attributes & (host::kAttrHidden | host::kAttrSystem), host::kAttrHidden | host::kAttrSystem);

    // The stored record is the machine's, byte for byte.
    MachineRecord stored{};
    // A null pool lets the lookup open the store itself; 0 is the byte offset of the first record.
    ASSERT_EQ(FindMachineRecord(nullptr, m, kNumberIndexId, &stored), 0);
    EXPECT_EQ(stored, m);
}

TEST_F(TmmchTest, NumbersAreKeptAndNeverGivenTwice) {
    std::vector<MachineRecord> machines;
    for (int i = 0; i < 5; ++i) {
        // Deleting the identity file before each registration stops the next machine from taking
        // the previous machine's number out of it.
        std::remove(site.Host("c/CRV2000.ID").c_str());  // each a different machine
        // Names, addresses and disk serials all differ, so no record matches and the machines take
        // 1000 to 1004 in turn.
        MachineRecord m = MakeMachine("PC" + std::to_string(i), {0, 0, 0, 0, 1, uint8_t(i)}, {0x5000u + i});
        ASSERT_EQ(RegisterMachine(m), 1);
        EXPECT_EQ(NumberOf(m), 1000 + i);
        machines.push_back(m);
    }
    // A second round without identity files: each is recognised by its address.
    std::remove(site.Host("c/CRV2000.ID").c_str());
    for (int i = 0; i < 5; ++i) {
        MachineRecord again = MakeMachine("PC" + std::to_string(i), {0, 0, 0, 0, 1, uint8_t(i)}, {0x5000u + i});
        ASSERT_EQ(RegisterMachine(again), 1);
        EXPECT_EQ(NumberOf(again), 1000 + i);
        std::remove(site.Host("c/CRV2000.ID").c_str());
    }
    // Recognition added no duplicate records: the count is still five.
    EXPECT_EQ(GetU16(ReadStoreHeader().data() + mfh::kCount), 5);
    EXPECT_EQ(CheckStoreIndexes(), "");
}

TEST_F(TmmchTest, IdentitySlots) {
    auto ours = IdentityOf(1);
    auto other = IdentityOf(9);
    struct Case {
        const char* name;
        int16_t number;
        uint16_t check;
        std::array<uint8_t, 16> identity;
        int16_t expected;      // the number the machine is registered with
        int expectedSlot;      // where the identity file keeps it afterwards
    } cases[] = {
        {"valid slot of this library", 1005, IdentityCheckWord(1005), ours, 1005, 0},
        {"wrong check word is ignored", 1005, uint16_t(IdentityCheckWord(1005) ^ 1), ours, 1000, 1},
        {"another library's slot is kept", 1005, IdentityCheckWord(1005), other, 1000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store, where allocation would give 1000, so a result of
        // 1005 can only have come from the slot.
        std::filesystem::remove(site.Host("lib/VIDUDU.MCH"));
        // Slot 0 holds the case's number, check word and identity; slots 1 and 2 are empty.
        WriteIdentityFile("C:\\CRV2000.ID", {{c.number, c.check, c.identity}});
        // The name changed since the slot was written: the slot alone decides.
        MachineRecord m = MakeMachine("RENAMED", kNicA, {0x1234ABCD});
        ASSERT_EQ(RegisterMachine(m), 1);
        EXPECT_EQ(NumberOf(m), c.expected);
        auto slots = ReadSlots("C:\\CRV2000.ID");
        // An accepted slot is rewritten in place. A rejected slot is left as it is, and the new
        // number goes into the first empty slot, slot 1.
        EXPECT_EQ(GetI16(slots.data() + c.expectedSlot * 36), c.expected);
        EXPECT_EQ(GetU16(slots.data() + c.expectedSlot * 36 + 2), IdentityCheckWord(c.expected));
        if (c.expectedSlot == 1) {
            EXPECT_EQ(GetI16(slots.data()), c.number);  // left alone
        }
        MachineRecord stored{};
        // The registered record carries the current name even when its number was taken from the
        // slot.
        EXPECT_GE(FindMachineRecord(nullptr, m, kNumberIndexId, &stored), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.data() + mi::kComputerName)), "RENAMED");
    }
}

// All three slots belong to another library, so none is reused and none is free. Exactly one is
// overwritten with 1000, and which one is not fixed, so only the counts are checked.
TEST_F(TmmchTest, FullIdentityFileOverwritesOneSlotAtRandom) {
    auto other = IdentityOf(9);
    WriteIdentityFile("C:\\CRV2000.ID", {{2001, IdentityCheckWord(2001), other},
                                          {2002, IdentityCheckWord(2002), other},
                                          {2003, IdentityCheckWord(2003), other}});
    MachineRecord m = MakeMachine("PC1", kNicA, {0x1234ABCD});
    ASSERT_EQ(RegisterMachine(m), 1);
    EXPECT_EQ(NumberOf(m), 1000);
    auto slots = ReadSlots("C:\\CRV2000.ID");
    int ours = 0, kept = 0;
    for (int s = 0; s < 3; ++s) {
        int16_t n = GetI16(slots.data() + s * 36);
        if (n == 1000) ++ours;
        // A kept slot still holds its original number, 2001+s, at its own position.
        if (n == 2001 + s) ++kept;
    }
    EXPECT_EQ(ours, 1);
    EXPECT_EQ(kept, 2);
}

TEST_F(TmmchTest, UnreadableIdentityFileIsDeletedAndReplaced) {
    // A file that is not a pool cannot be read as an identity file. Registration still succeeds
    // and leaves a readable file with the new number in slot 0.
    std::ofstream(site.Host("c/CRV2000.ID")) << "not a pool at all";
    MachineRecord m = MakeMachine("PC1", kNicA, {0x1234ABCD});
    ASSERT_EQ(RegisterMachine(m), 1);
    EXPECT_EQ(NumberOf(m), 1000);
    EXPECT_EQ(GetI16(ReadSlots("C:\\CRV2000.ID").data()), 1000);
}

TEST_F(TmmchTest, Recognition) {
    // The cases show that a machine on the same address is kept whatever its name and disks. On a
    // new address it is kept only when the name matches, in any case, and its disks agree. A
    // neverRecognise value of 1 is written to the options and forbids recognition altogether.
    struct Case {
        const char* name;
        const char* computer;
        std::array<uint8_t, 6> nic;
        std::vector<uint32_t> serials;
        uint16_t neverRecognise;
        bool kept;
    } cases[] = {
        {"same machine", "PC1", kNicA, {0x1111AAAA, 0x2222BBBB}, 0, true},
        {"new address, same name and disks", "PC1", kNicB, {0x1111AAAA, 0x2222BBBB}, 0, true},
        {"same address, new name and disks", "PC9", kNicA, {0x1111AAAA, 0x2222BBBB}, 0, true},
        {"name in another case", "pc1", kNicB, {0x1111AAAA, 0x2222BBBB}, 0, true},
        {"one of two disks left", "PC1", kNicB, {0x1111AAAA}, 0, true},
        {"new address and name", "PC9", kNicB, {0x1111AAAA, 0x2222BBBB}, 0, false},
        {"new address, other disks", "PC1", kNicB, {0x3333CCCC}, 0, false},
        {"same address and name, other disks", "PC1", kNicA, {0x3333CCCC}, 0, true},
        {"options forbid recognition", "PC1", kNicA, {0x1111AAAA, 0x2222BBBB}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the store and the options file makes each case begin from an empty store with
        // default options.
        std::filesystem::remove(site.Host("lib/VIDUDU.MCH"));
        std::filesystem::remove(site.Host("lib/VIDUDU.OPT"));
        MachineRecord first = MakeMachine("PC1", kNicA, {0x1111AAAA, 0x2222BBBB});
        ASSERT_EQ(RegisterMachine(first), 1);
        ASSERT_EQ(NumberOf(first), 1000);
        // Without the identity file, the later machine can only be found through the store's
        // indexes.
        std::filesystem::remove(site.Host("c/CRV2000.ID"));
        if (c.neverRecognise) site.WriteOptions(1);

        // The later machine is made without disks; its serials go into consecutive drive entries
        // starting at drive 2.
        MachineRecord later = MakeMachine(c.computer, c.nic, {});
        int drive = 2;
        for (uint32_t s : c.serials) PutU32(later.data() + de::Offset(drive++) + de::kKindOrSerial, s);
        ASSERT_EQ(RegisterMachine(later), 1);
        EXPECT_EQ(NumberOf(later), c.kept ? 1000 : 1001);
        // A recognised machine updates its record instead of adding one, so the count stays at 1.
        EXPECT_EQ(GetU16(ReadStoreHeader().data() + mfh::kCount), c.kept ? 1 : 2);
        EXPECT_EQ(CheckStoreIndexes(), "");
        // The identity file is written again either way.
        EXPECT_EQ(GetI16(ReadSlots("C:\\CRV2000.ID").data()), NumberOf(later));
        std::filesystem::remove(site.Host("c/CRV2000.ID"));
    }
}

TEST_F(TmmchTest, DiskAgreementRatio) {
    // Found record with 4 serials: 2 matches agree (4/2 = 2), 1 match does not (4/1 = 4).
    struct Case {
        std::vector<uint32_t> now;
        bool kept;
    } cases[] = {{{0x100, 0x200}, true}, {{0x100}, false}, {{0x100, 0x200, 0x300}, true}, {{}, false}};
    // Each round registers four disks, then the same name on a new address, so the disks alone
    // decide. {0x100, 0x200, 0x300} matches three of the four and is kept; no disks means no match
    // and a new number.
    for (const Case& c : cases) {
        std::filesystem::remove(site.Host("lib/VIDUDU.MCH"));
        MachineRecord first = MakeMachine("PC1", kNicA, {0x100, 0x200, 0x300, 0x400});
        ASSERT_EQ(RegisterMachine(first), 1);
        std::filesystem::remove(site.Host("c/CRV2000.ID"));
        MachineRecord later = MakeMachine("PC1", kNicB, {});
        // The later machine's serials are written into consecutive drive entries starting at drive
        // 10.
        int drive = 10;
        for (uint32_t s : c.now) PutU32(later.data() + de::Offset(drive++) + de::kKindOrSerial, s);
        ASSERT_EQ(RegisterMachine(later), 1);
        EXPECT_EQ(NumberOf(later), c.kept ? 1000 : 1001) << c.now.size();
        std::filesystem::remove(site.Host("c/CRV2000.ID"));
    }
}

TEST_F(TmmchTest, ServerRecordsAreFoundByNameAndLeaveTheIdentityFileAlone) {
    // A server record carries only a name and the server flag: no address and no disks.
    MachineRecord server{};
    CopyText(std::span<uint8_t>(server).subspan(mi::kComputerName, mi::kNameSize), "FILESRV");
    PutU32(server.data() + mi::kRecordFlags, kRecordServer);
    ASSERT_EQ(RegisterMachine(server), 1);
    EXPECT_EQ(NumberOf(server), 1000);
    EXPECT_FALSE(host::Exists("C:\\CRV2000.ID"));
    MachineRecord again{};
    // The lower-case name finds the same record, so server names match without regard to case.
    CopyText(std::span<uint8_t>(again).subspan(mi::kComputerName, mi::kNameSize), "filesrv");
    PutU32(again.data() + mi::kRecordFlags, kRecordServer);
    ASSERT_EQ(RegisterMachine(again), 1);
    EXPECT_EQ(NumberOf(again), 1000);
    EXPECT_FALSE(host::Exists("C:\\CRV2000.ID"));
}

TEST_F(TmmchTest, RegistrationFailures) {
    struct Case {
        const char* name;
        int setup;  // 0 read-only store, 1 lock file, 2 library of another version, 3 no library
        bool reported;
    } cases[] = {
        {"read-only store", 0, true},
        {"lock file beside the store", 1, true},
        {"library version 0x0401", 2, false},
        {"no library", 3, false},
    };
    // Each case starts with a fresh library and a registered PC1, then breaks one thing. Reported
    // cases must add one report and write it to the log; the others must fail without reporting.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(site.Host("lib/VIDUDU.MCH"));
        std::filesystem::remove(site.Host("lib/POOLLOCK.RW"));
        std::filesystem::remove(site.Host("lib/TM.LOG"));
        site.WriteLibrary(IdentityOf(1));
        MachineRecord first = MakeMachine("PC1", kNicA, {0x1234ABCD});
        ASSERT_EQ(RegisterMachine(first), 1);
        // Making the store file read-only is enough for it to be reported as unopenable.
        if (c.setup == 0) ::chmod(site.Host("lib/VIDUDU.MCH").c_str(), 0444);
        // An empty POOLLOCK.RW beside the store is enough to block the store from opening.
        if (c.setup == 1) std::ofstream(site.Host("lib/POOLLOCK.RW")) << "";
        if (c.setup == 2) site.WriteLibrary(IdentityOf(1), 0x0401);
        if (c.setup == 3) std::filesystem::remove(site.Host("lib/VIDUDU.LIB"));
        // Reporting is switched on, with a log in the library directory, so that reported messages
        // can be read back below.
        Diag().errorReporting = 1;
        Diag().logPath = "L:\\TM.LOG";
        uint32_t before = Diag().reportCount;
        MachineRecord m = MakeMachine("PC1", kNicA, {0x1234ABCD});
        // Without an identity file the store is the only way to a number.
        std::filesystem::remove(site.Host("c/CRV2000.ID"));
        // Registration reports failure as 0.
        EXPECT_EQ(RegisterMachine(m), 0);
        std::ifstream log(site.Host("lib/TM.LOG"));
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        if (c.reported) {
            EXPECT_EQ(Diag().reportCount, before + 1);
            // The log entry carries the message, a source path under tmshare, and Level=1.
            EXPECT_NE(text.find("The file VIDUDU.MCH cannot be opened."), std::string::npos) << text;
            EXPECT_NE(text.find("..\\..\\..\\tmshare\\Tmmch"), std::string::npos) << text;
            EXPECT_NE(text.find("Level=1"), std::string::npos) << text;
        } else {
            EXPECT_EQ(Diag().reportCount, before);
        }
        // The diagnostic state and the store's file mode are restored so that the next case starts
        // from defaults.
        Diag() = DiagState{};
        ::chmod(site.Host("lib/VIDUDU.MCH").c_str(), 0644);
    }
}

TEST_F(TmmchTest, ClearedIndexFlagIsRebuiltOnTheNextLookup) {
    // Six machines named PC5 down to PC0 get numbers 1000 to 1005, so their name order is the
    // reverse of their record order.
    for (int i = 0; i < 6; ++i) {
        std::filesystem::remove(site.Host("c/CRV2000.ID"));
        MachineRecord m = MakeMachine("PC" + std::to_string(5 - i), {1, 2, 3, 4, 5, uint8_t(9 - i)}, {0x7000u + i});
        ASSERT_EQ(RegisterMachine(m), 1);
    }
    // Clear the store's flag and spoil the name index.
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, nullptr);
    ASSERT_NE(pool, nullptr);
    MachineFileHeader h{};
    ASSERT_EQ(hDCReadObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
    // Clearing the header flags marks all of the store's indexes as untrusted.
    PutU16(h.data() + mfh::kFlags, 0);
    ASSERT_EQ(hDCWriteObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
    // Overwrites every entry of the name index with 0xEE bytes, leaving its 6-byte header intact,
    // so the independent check fails.
    std::vector<uint8_t> junk(size_t(hDCGetObjectSize(pool, kNameIndexId)) - 6, 0xEE);
    ASSERT_EQ(hDCWriteObject(pool, kNameIndexId, junk.data(), 6, uint32_t(junk.size())), int32_t(junk.size()));
    ASSERT_NE(CheckIndexes(pool), "");

    MachineRecord key = MakeMachine("PC3", {}, {});
    MachineRecord found{};
    // With the store flag clear, the lookup rebuilds the indexes first. PC3 was registered third
    // (i = 2), so it is found at 2*603 = 1206 with number 1002.
    int32_t at = FindMachineRecord(pool, key, kNameIndexId, &found);
    EXPECT_EQ(at, 2 * 603);
    EXPECT_EQ(NumberOf(found), 1002);
    EXPECT_EQ(CheckIndexes(pool), "");
    ASSERT_EQ(hDCReadObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
    // The rebuild sets the store's valid bit again.
    EXPECT_EQ(GetU16(h.data() + mfh::kFlags) & 1, 1);

    // An index whose own flag is clear is rebuilt before use as well.
    uint8_t ih[6];
    ASSERT_EQ(hDCReadObject(pool, kNicIndexId, ih, 0, 6), 6);
    // Only the address index's own valid word is cleared; the store flag stays set.
    PutU16(ih, 0);
    ASSERT_EQ(hDCWriteObject(pool, kNicIndexId, ih, 0, 6), 6);
    MachineRecord byNic = MakeMachine("", {1, 2, 3, 4, 5, 9}, {});
    // The address ending in 9 belongs to the first registration (i = 0), whose record is at offset
    // 0.
    EXPECT_EQ(FindMachineRecord(pool, byNic, kNicIndexId, &found), 0);
    EXPECT_EQ(CheckIndexes(pool), "");
    hDCCloseObjectPool(pool, 100);
}

TEST_F(TmmchTest, LookupsReachPastTheFirstIndexWindow) {
    // More names than one 65,535-byte window of the name index holds (910).
    MachineFileHeader h{};
    // Numbers are allocated and records added directly on one open pool, with no identity file and
    // no recognition involved.
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
    ASSERT_NE(pool, nullptr);
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "WS%04d", i);
        // Each address carries i in its last two bytes, so all 1000 addresses differ.
        MachineRecord m = MakeMachine(name, {2, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)}, {0x10000u + i});
        int32_t number = AllocateMachineNumber(pool, h);
        ASSERT_EQ(number, 1000 + i);
        PutI16(m.data() + mi::kMachineNumber, int16_t(number));
        ASSERT_EQ(AddMachineRecord(pool, m), 1);
    }
    EXPECT_EQ(CheckIndexes(pool), "");
    // 909 is the last name inside the first window and 910 the first past it: 910 entries of 72
    // bytes fill 65,520 of the 65,535 bytes.
    for (int i : {0, 500, 909, 910, 950, 999}) {
        char name[16];
        // Lower-case keys also show that the name search ignores case across window boundaries.
        std::snprintf(name, sizeof name, "ws%04d", i);
        MachineRecord key = MakeMachine(name, {}, {});
        MachineRecord found{};
        EXPECT_EQ(FindMachineRecord(pool, key, kNameIndexId, &found), i * 603) << name;
        EXPECT_EQ(NumberOf(found), 1000 + i);
    }
    MachineRecord absent = MakeMachine("WS9999", {}, {});
    // A missing name returns -1, and a null output pointer is accepted when only the offset is
    // wanted.
    EXPECT_EQ(FindMachineRecord(pool, absent, kNameIndexId, nullptr), -1);
    hDCCloseObjectPool(pool, 10);
}

TEST_F(TmmchTest, RebuildMergesRunsThroughScratchObject) {
    MachineFileHeader h{};
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
    ASSERT_NE(pool, nullptr);
    // Names in a scrambled order, some alike, so runs have real work to merge.
    for (int i = 0; i < 37; ++i) {
        char name[16];
        // Letters cycle every 5 records and numbers every 23, because 17 is coprime to 23. The 37
        // names are therefore distinct, yet arrive far from sorted order.
        std::snprintf(name, sizeof name, "%c%02d", "QAZMX"[i % 5], (i * 17) % 23);
        // The last address byte, (i*29) mod 37, visits each of 0 to 36 once because 29 and 37 are
        // coprime. The fourth argument is empty for every third record, giving repeated values.
        MachineRecord m = MakeMachine(name, {3, 0, 0, 0, 0, uint8_t((i * 29) % 37)}, {}, i % 3 ? "SMS" : "");
        // Numbers run downward from 2000, so record order is the reverse of number order.
        PutI16(m.data() + mi::kMachineNumber, int16_t(2000 - i));
        ASSERT_EQ(AddMachineRecord(pool, m), 1);
    }
    std::vector<std::vector<uint8_t>> inMemory;
    for (ObjectId id : kMachineIndexes) {
        // These first rebuilds use the default memory and supply the reference bytes that every
        // limited-memory rebuild must reproduce.
        ASSERT_EQ(RebuildIndex(pool, id), 1);
        std::vector<uint8_t> b(size_t(hDCGetObjectSize(pool, id)));
        hDCReadObject(pool, id, b.data(), 0, uint32_t(b.size()));
        inMemory.push_back(b);
    }
    EXPECT_EQ(CheckIndexes(pool), "");
    for (size_t memory : {size_t(150), size_t(700), size_t(2000)}) {
        SCOPED_TRACE(memory);
        // Small memory limits force the rebuild to sort in runs and merge them through the scratch
        // object; 150 bytes holds only two 72-byte name entries.
        Tmmch().rebuildMemoryBytes = memory;
        for (size_t k = 0; k < kMachineIndexes.size(); ++k) {
            ObjectId id = kMachineIndexes[k];
            ASSERT_EQ(RebuildIndex(pool, id), 1);
            std::vector<uint8_t> b(size_t(hDCGetObjectSize(pool, id)));
            hDCReadObject(pool, id, b.data(), 0, uint32_t(b.size()));
            EXPECT_EQ(b, inMemory[k]) << "index " << id;
            // After a rebuild, the scratch object is left the same size as the index just built.
            EXPECT_EQ(hDCGetObjectSize(pool, kIndexScratchId), hDCGetObjectSize(pool, id));
        }
        EXPECT_EQ(CheckIndexes(pool), "");
    }
    hDCCloseObjectPool(pool, 100);
}

TEST_F(TmmchTest, AllocationSkipsHeldNumbersAndStopsBeforeTheLast) {
    MachineFileHeader h{};
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
    ASSERT_NE(pool, nullptr);
    // Records holding 1001, 1002 and 32766 leave 1000 as the first free number.
    for (int16_t held : {1001, 1002, 32766}) {
        MachineRecord m = MakeMachine("H" + std::to_string(held), {}, {});
        PutI16(m.data() + mi::kMachineNumber, held);
        ASSERT_EQ(AddMachineRecord(pool, m), 1);
    }
    // A new store's next number is 1000, which is free, so it is given out.
    EXPECT_EQ(AllocateMachineNumber(pool, h), 1000);
    MachineRecord m = MakeMachine("N1000", {}, {});
    PutI16(m.data() + mi::kMachineNumber, 1000);
    ASSERT_EQ(AddMachineRecord(pool, m), 1);
    // 1001 and 1002 are held, so allocation skips to 1003 and the header, updated in place in h,
    // records 1004 as the next number.
    EXPECT_EQ(AllocateMachineNumber(pool, h), 1003);
    EXPECT_EQ(GetU16(h.data() + mfh::kNextNumber), 1004);

    // Writing 32765 into the stored header makes the next allocation start there.
    PutU16(h.data() + mfh::kNextNumber, 32765);
    ASSERT_EQ(hDCWriteObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
    EXPECT_EQ(AllocateMachineNumber(pool, h), 32765);
    EXPECT_EQ(AllocateMachineNumber(pool, h), -1);  // 32766 is held, 32767 is never given
    hDCCloseObjectPool(pool, 100);
}

TEST_F(TmmchTest, WriteIdentitySlotRules) {
    auto id = IdentityOf(4);
    struct Case {
        int16_t number;
        int slot;
        int result;
    } cases[] = {{999, 0, 0}, {1000, 3, 0}, {1000, -1, 0}, {1234, 2, 1}, {1235, 0, 1}};
    // Numbers below 1000 and slots outside 0 to 2 are refused with 0. Accepted writes return 1,
    // and the first one creates the identity file, since the fixture makes none.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.number << " in slot " << c.slot);
        EXPECT_EQ(WriteIdentitySlot(nullptr, "C:\\CRV2000.ID", c.number, id, c.slot), c.result);
    }
    auto slots = ReadSlots("C:\\CRV2000.ID");
    EXPECT_EQ(GetI16(slots.data() + 0), 1235);
    // Slot 1 was never written and stays zero.
    EXPECT_EQ(GetI16(slots.data() + 36), 0);
    EXPECT_EQ(GetI16(slots.data() + 72), 1234);
    EXPECT_EQ(GetU16(slots.data() + 74), IdentityCheckWord(1234));
    // Slot 2's identity bytes start at 72 + 4 = 76.
    EXPECT_TRUE(std::equal(id.begin(), id.end(), slots.begin() + 76));
}

TEST_F(TmmchTest, CheckWord) {
    struct Case {
        int16_t number;
        uint16_t check;
    } cases[] = {{1000, 0xE803 ^ 0x12EB}, {1005, 0xED03 ^ 0x12EB}, {0x1234, 0x3412 ^ 0x12EB}};
    // Another worked example: 0x1234 swaps to 0x3412, which is then XORed with 0x12EB.
    for (const Case& c : cases) EXPECT_EQ(IdentityCheckWord(c.number), c.check) << c.number;
}

TEST_F(TmmchTest, BiosResultCarriesOver) {
    struct Case {
        const char* name;
        bool rescan;
        uint16_t stored, fresh;
        const char* storedDate;
        uint16_t expected;
        const char* expectedDate;
    } cases[] = {
        {"tested and dated: all taken", false, 0x1F, 0x00, "01/01/98", 0x1F, "01/01/98"},
        {"tested, no date: result bits", false, 0x13, 0x08, "", 0x1B, ""},
        {"dated, not tested: date", false, 0x08, 0x02, "02/02/97", 0x0A, "02/02/97"},
        {"nothing stored: fresh kept", false, 0x00, 0x05, "", 0x05, ""},
        {"rescan, fresh untested: old results", true, 0x17, 0x00, "03/03/96", 0x17, "03/03/96"},
        {"rescan, fresh dated only: old results", true, 0x1F, 0x08, "03/03/96", 0x1F, ""},
        {"rescan, fresh tested and dated: fresh kept", true, 0x1F, 0x09, "03/03/96", 0x09, ""},
    };
    // Each case stores a record with BIOS flags and a date, then updates it with a fresh record
    // whose flags differ and whose date is empty. The merged flags and date are then read back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(site.Host("lib/VIDUDU.MCH"));
        // The rescan run flag changes which side wins. With it set, fresh flags of 0x09 replace
        // the stored 0x1F and the stored date is dropped.
        Client().RunFlags = c.rescan ? uint32_t(RescanNow) : 0u;
        MachineFileHeader h{};
        ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
        ASSERT_NE(pool, nullptr);
        MachineRecord stored = MakeMachine("PC1", kNicA, {});
        // The number is written at byte 0 of the record, where the number index reads its key.
        PutI16(stored.data(), 1000);
        PutU16(stored.data() + mi::kBiosFlags, c.stored);
        CopyText(std::span<uint8_t>(stored).subspan(mi::kBiosDate, 9), c.storedDate);
        ASSERT_EQ(AddMachineRecord(pool, stored), 1);
        MachineRecord fresh = MakeMachine("PC1", kNicA, {});
        PutI16(fresh.data(), 1000);
        PutU16(fresh.data() + mi::kBiosFlags, c.fresh);
        ASSERT_EQ(UpdateMachineRecord(pool, stored, fresh, -1, h), 1);
        MachineRecord back{};
        ASSERT_EQ(FindMachineRecord(pool, fresh, kNumberIndexId, &back), 0);
        // Worked: a stored 0x13 with a fresh 0x08 reads back as 0x1B, the two ORed together. A
        // stored 0x08 with a fresh 0x02 gives 0x0A.
        EXPECT_EQ(GetU16(back.data() + mi::kBiosFlags), c.expected);
        EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + mi::kBiosDate), c.expectedDate);
        hDCCloseObjectPool(pool, 100);
    }
    // The run flags are shared client state, reset here so that later tests run without a rescan.
    Client().RunFlags = 0;
}

TEST_F(TmmchTest, UnchangedTestedMachineIsNotWritten) {
    MachineFileHeader h{};
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
    ASSERT_NE(pool, nullptr);
    MachineRecord stored = MakeMachine("PC1", kNicA, {0x42424242});
    PutI16(stored.data(), 1000);
    PutU16(stored.data() + mi::kBiosFlags, 0x09);
    ASSERT_EQ(AddMachineRecord(pool, stored), 1);
    // Only the disk use changed (no new network path): nothing is written, so the
    // stored record keeps its old drive slot.
    MachineRecord fresh = stored;
    PutU16(fresh.data() + mi::kBiosFlags, 0);
    // Drive 2's usage changes, but a usage change alone does not count as a change to the record.
    PutU16(fresh.data() + de::Offset(2) + de::kUsage, 77);
    ASSERT_EQ(UpdateMachineRecord(pool, stored, fresh, 0, h), 1);
    MachineRecord back{};
    ASSERT_EQ(FindMachineRecord(pool, fresh, kNumberIndexId, &back), 0);
    // Byte equality shows that the stored record, BIOS flags 0x09 included, was left untouched.
    EXPECT_EQ(back, stored);
    // A changed user is written.
    CopyText(std::span<uint8_t>(fresh).subspan(mi::kUserName, 68), "BOB");
    ASSERT_EQ(UpdateMachineRecord(pool, stored, fresh, 0, h), 1);
    ASSERT_EQ(FindMachineRecord(pool, fresh, kNumberIndexId, &back), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + mi::kUserName), "BOB");
    hDCCloseObjectPool(pool, 100);
}

TEST_F(TmmchTest, RemoteNamesMergeIntoTheSharedTable) {
    MachineFileHeader h{};
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
    ASSERT_NE(pool, nullptr);
    // Marks a drive as a network drive. Its remote-name word is a byte offset into a path list,
    // and its usage holds kRemoteUsage until the merge.
    auto remote = [](MachineRecord& m, int drive, uint32_t offset) {
        PutU32(m.data() + de::Offset(drive) + de::kKindOrSerial, kClassNetwork);
        PutU32(m.data() + de::Offset(drive) + de::kRemoteName, offset);
        PutU16(m.data() + de::Offset(drive) + de::kUsage, kRemoteUsage);
    };
    auto setList = [](std::string_view text) {
        MachineId().RemoteNameList.assign(text.begin(), text.end());
    };
    // Run 1: F: and G: on one share, H: on another.
    setList(std::string_view("\\\\SRV\\APPS\\\0\\\\SRV\\HOME\\\0", 24));
    MachineRecord a = MakeMachine("PC1", kNicA, {});
    remote(a, 5, 0);
    remote(a, 6, 0);
    remote(a, 7, 12);
    // The first merge creates the shared table from this run's list, so the drives' offsets stay
    // as they were.
    EXPECT_EQ(MergeRemoteNames(pool, a), 1);
    // A merge consumes the run's list, leaving it empty.
    EXPECT_TRUE(MachineId().RemoteNameList.empty());
    EXPECT_EQ(GetU32(a.data() + de::Offset(5) + de::kRemoteName), 0u);
    EXPECT_EQ(GetU32(a.data() + de::Offset(6) + de::kRemoteName), 0u);
    EXPECT_EQ(GetU32(a.data() + de::Offset(7) + de::kRemoteName), 12u);
    // After the merge, the usage word holds the path length with its NUL: 11 + 1 = 12.
    EXPECT_EQ(GetU16(a.data() + de::Offset(5) + de::kUsage), 12);
    // Run 2 (another machine): one known path, one new; nothing collected: no merge.
    setList(std::string_view("\\\\SRV\\HOME\\\0\\\\NAS\\X\\\0", 21));
    MachineRecord b = MakeMachine("PC2", kNicB, {});
    remote(b, 5, 12);
    remote(b, 7, 0);
    EXPECT_EQ(MergeRemoteNames(pool, b), 1);
    // The new path is appended after the table's 24 bytes, and the drive's offset is moved from
    // the run's list into the table.
    EXPECT_EQ(GetU32(b.data() + de::Offset(5) + de::kRemoteName), 24u);  // appended
    EXPECT_EQ(GetU16(b.data() + de::Offset(5) + de::kUsage), 9);
    EXPECT_EQ(GetU32(b.data() + de::Offset(7) + de::kRemoteName), 12u);  // already there
    std::vector<uint8_t> table(size_t(hDCGetObjectSize(pool, kRemoteNamesId)));
    // The table is the 24 existing bytes plus the 9 appended.
    ASSERT_EQ(table.size(), 33u);
    hDCReadObject(pool, kRemoteNamesId, table.data(), 0, 33);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.data()) + 24), "\\\\NAS\\X\\");
    // With the list consumed, a second merge finds nothing and returns 0, leaving the table as it
    // is.
    EXPECT_EQ(MergeRemoteNames(pool, b), 0);  // the run's list is gone
    // A server record never merges.
    setList(std::string_view("\\\\Q\\R\\\0", 7));
    MachineRecord s = MakeMachine("SRV", {}, {});
    PutU32(s.data() + mi::kRecordFlags, kRecordServer);
    remote(s, 5, 0);
    // A server record returns 0, and its drive usage still holds kRemoteUsage.
    EXPECT_EQ(MergeRemoteNames(pool, s), 0);
    EXPECT_EQ(GetU16(s.data() + de::Offset(5) + de::kUsage), kRemoteUsage);
    hDCCloseObjectPool(pool, 100);
}

TEST_F(TmmchTest, MarkMachineScannedSetsTheBitInTheStore) {
    // m is a reference to the client's own record, the one MarkMachineScanned works on;
    // registration writes the machine's number into it.
    MachineRecord& m = Client().MachineInfo;
    m = MakeMachine("PC1", kNicA, {0x1234ABCD});
    ASSERT_EQ(RegisterMachine(m), 1);
    // Both the in-memory record and the stored one get the scanned bit.
    ASSERT_EQ(MarkMachineScanned(), 1);
    EXPECT_EQ(GetU32(m.data() + mi::kRecordFlags) & kRecordScanned, kRecordScanned);
    MachineRecord back{};
    ASSERT_EQ(FindMachineRecord(nullptr, m, kNumberIndexId, &back), 0);
    // The stored flags equal the scanned bit alone, since the record was registered with no other
    // flag set.
    EXPECT_EQ(GetU32(back.data() + mi::kRecordFlags), kRecordScanned);
    // A machine without a valid number has no record to mark.
    PutI16(m.data(), -1);
    EXPECT_EQ(MarkMachineScanned(), 0);
}

TEST_F(TmmchTest, OpenMachineFileRules) {
    MachineFileHeader h{};
    // Opening for reading never creates a missing store: null is returned and no file appears.
    EXPECT_EQ(OpenMachineFile(kPoolRead, 1, &h), nullptr);  // missing, read: no store made
    EXPECT_FALSE(host::Exists("L:\\VIDUDU.MCH"));
    // Opening for read and write creates the store, with next number 1000 and flags of 1.
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(GetU16(h.data() + mfh::kNextNumber), 1000);
    EXPECT_EQ(GetU16(h.data() + mfh::kFlags), 1);
    hDCCloseObjectPool(pool, 100);
    // Once the store exists, a read-only open succeeds, and the header pointer may be null.
    pool = OpenMachineFile(kPoolRead, 1, nullptr);
    ASSERT_NE(pool, nullptr);
    hDCCloseObjectPool(pool, 100);
    // No temporary file is left behind by the creation.
    int files = 0;
    // Counts the regular files in the library directory; a leftover temporary file from the
    // creation would push the count above two.
    for (auto& e : std::filesystem::directory_iterator(site.Host("lib"))) files += e.is_regular_file();
    EXPECT_EQ(files, 2);  // VIDUDU.LIB and VIDUDU.MCH
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(TmmchTest, IndexCheckNamesTheFirstFault) {
    // Four machines, PC0 to PC3, with distinct addresses and serials, fill the store, so each
    // index has four entries.
    for (int i = 0; i < 4; ++i) {
        std::filesystem::remove(site.Host("c/CRV2000.ID"));
        MachineRecord m = MakeMachine("PC" + std::to_string(i), {9, 9, 9, 9, 9, uint8_t(i)}, {0x9000u + i});
        ASSERT_EQ(RegisterMachine(m), 1);
    }
    struct Case {
        const char* name;
        ObjectId index;
        int spoil;  // 0 none, 1 swap first two entries, 2 point entry 0 at another record,
                    // 3 count one less, 4 index flag clear, 5 store flag clear, 6 index missing
        const char* fault;
    } cases[] = {
        {"clean", 0, 0, ""},
        {"out of order", kNameIndexId, 1, "index 5006 entry 1 is out of order"},
        {"wrong record", kNicIndexId, 2, "index 5005 entry 0 points at a record with another key"},
        {"entry missing", kNumberIndexId, 3, "index 5002 has 3 entries for 4 records"},
        {"index invalid", kSmsIndexId, 4, "index 5003 is marked invalid"},
        {"store flag", 0, 5, "the store's indexes are marked invalid"},
        {"index gone", kNameIndexId, 6, "index 5006 is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineFileHeader h{};
        ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
        ASSERT_NE(pool, nullptr);
        // The indexes are rebuilt before each case because the previous case left one of them
        // spoiled.
        ASSERT_EQ(RebuildIndexes(pool, h), 1);
        IndexKey k{};
        // Cases with no index keep a zero key, and the entry buffer then goes unused.
        if (c.index) {
            ASSERT_TRUE(IndexKeyOf(c.index, &k));
        }
        // The entry size is the key width plus the 4-byte offset, the same layout CheckIndexes
        // expects.
        size_t size = k.EntrySize();
        std::vector<uint8_t> two(2 * size);
        uint8_t ih[6];
        switch (c.spoil) {
            case 1:
                // Entries start after the 6-byte index header; rotating two entries by one entry
                // swaps them.
                hDCReadObject(pool, c.index, two.data(), 6, uint32_t(two.size()));
                std::rotate(two.begin(), two.begin() + long(size), two.end());
                hDCWriteObject(pool, c.index, two.data(), 6, uint32_t(two.size()));
                break;
            case 2: {
                hDCReadObject(pool, c.index, two.data(), 6, uint32_t(size));
                // Entry 0 is repointed at another record, 603 if it pointed at 0 and 0 otherwise,
                // so its key no longer matches the record it names.
                PutU32(two.data() + k.width, GetU32(two.data() + k.width) == 0 ? 603 : 0);
                hDCWriteObject(pool, c.index, two.data(), 6, uint32_t(size));
                break;
            }
            case 3:
            case 4:
                hDCReadObject(pool, c.index, ih, 0, 6);
                // A count of 3 against the store's 4 records.
                if (c.spoil == 3) PutU16(ih + 2, 3);
                if (c.spoil == 4) PutU16(ih, 0);
                hDCWriteObject(pool, c.index, ih, 0, 6);
                break;
            case 5:
                PutU16(h.data() + mfh::kFlags, 0);
                hDCWriteObject(pool, kMachineHeaderId, h.data(), 0, 12);
                break;
            // Freeing the object removes the index altogether.
            case 6: hDCFreeObject(pool, c.index); break;
        }
        std::string fault;
        // CheckMachineIndexes returns 1 only for a sound store. Otherwise it returns 0 and
        // describes the first fault found in the given string.
        EXPECT_EQ(CheckMachineIndexes(pool, &fault), c.spoil == 0 ? 1 : 0);
        EXPECT_EQ(fault, c.fault);
        // The independent check sees the same spoiled indexes (the store flag is
        // not its concern).
        EXPECT_EQ(CheckIndexes(pool).empty(), c.spoil == 0 || c.spoil == 5);
        hDCCloseObjectPool(pool, 100);
    }
}

}  // namespace
}  // namespace corvane
