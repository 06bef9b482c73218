/*
 * Builds a generated site on disk: a machine store of generated records and, for most machines, a
 * result file holding one scan. Each scan has a directory tree, fulfilled version and text-run
 * requests, a BIOS text and captured system files. SiteScope first points the client's library
 * directory at the site, and WriteScan sets the client's machine and results pool around each
 * scan. GenerateSite writes every record before any scan; with variety, a machine's position picks
 * its BIOS flags, scan outcome and completion age. RescanMachine and RemoveMachine change one
 * machine of an existing site.
 */
#include "site/sitegen.h"

#include <array>
#include <cstdio>
#include <random>

#include "common/codec.h"
#include "common/crc32.h"
#include "common/dosdate.h"
#include "common/text.h"
#include "host/file.h"
#include "host/process.h"
#include "scan/filesrch.h"
#include "site/ingest.h"
#include "sysconf/util.h"
#include "tmshare/clientstate.h"
#include "tmshare/invread.h"
#include "tmshare/mchread.h"
#include "tmshare/tminv.h"
#include "tmshare/tmmch.h"
#include "tmshare/verdata.h"

namespace corvane::site {
namespace {

// Passed as the second argument to OpenMachineFile whenever the store is opened for writing;
// FindRecord's read passes 1 instead.
constexpr uint32_t kShareNone = 0;
constexpr int kBatch = 100;  // records per call, as the walk hands them over

// Formats into a 128-byte buffer, so snprintf cuts longer output short; every format used here
// stays well under that size.
std::string Printf(const char* fmt, auto... args) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Long names that test every reader of names: quotes and SQL-looking text, UTF-8
// beyond Latin-1, and bytes that are not UTF-8 at all (a Windows code page).
const char* const kHostileNames[] = {
    "it's \"quoted\"; DROP TABLE files;--.exe",
    "\xC3\x9Cn\xC3\xAF\x63ode Tool.exe",  // 'c' written as \x63: a plain c would extend the escape before it
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.exe",
    "caf\xE9 r\xE9sum\xE9.exe",
    "tab\there, back\\slash %_wild.exe",
};

// One of these is drawn for each version record and written as its ProductName and as part of its
// FileDescription.
const char* const kProducts[] = {"Ledger Desk", "Harbor Mail", "Quill Writer", "Atlas Charts", "Tern Terminal"};

// A machine of the generated site: what its record and result file hold.
struct Plan {
    // Per-machine generator; GenerateSite seeds it from the run's seed and the machine's position,
    // so the same seed rebuilds the same tree, sizes and version data.
    std::mt19937 rng;
    int files = 0;
    // When set, files 0 to 4 take the hostile long names in place of their usual ones.
    bool hostile = false;
    int position = 0;          // in the run
    int completedDaysAgo = 0;  // the completion date this many days back
};

// Packs the day into bits 0-4, the month into bits 5-8 and the year minus 1980 from bit 9:
// 1998-06-01 gives 1 + 6*32 + 18*512 = 9409.
uint16_t DosDate(int year, int month, int day) { return uint16_t(day | (month << 5) | ((year - 1980) << 9)); }
// Seconds are stored halved, so an odd second is lost: 12:00:00 gives 12 << 11 = 24576.
uint16_t DosTime(int h, int m, int s) { return uint16_t((h << 11) | (m << 5) | (s / 2)); }

// One FileRecord as the walk fills it, its long name (when it differs) in `names`.
void AppendRecord(std::vector<uint8_t>& recs, std::vector<uint8_t>& names, const std::string& shortName,
                  const std::string& longName, bool dir, uint32_t size, uint16_t date, uint16_t time) {
    std::array<uint8_t, filerec::kSize> rec{};
    PutU16(rec.data() + filerec::kDate, date);
    PutU16(rec.data() + filerec::kTime, time);
    PutU32(rec.data() + filerec::kSizeOrFirstChild, dir ? 0 : size);
    PutU16(rec.data() + filerec::kSpare, 0xFFFF);
    CopyText(std::span<uint8_t>(rec).subspan(filerec::kShortName, filerec::kShortNameSize), shortName);
    // The long name is stored only when it is non-empty and differs from the short name other than
    // in case. It goes NUL-terminated at the end of `names`, and its offset there goes into the
    // record: with 10 bytes already in `names`, "Program Files" lands at offset 10 and `names`
    // grows to 24.
    PutU32(rec.data() + filerec::kLongNameOffset, kNoLongName);
    PutU16(rec.data() + filerec::kLongNameLength, uint16_t(longName.size()));
    if (!longName.empty() && !EqualNoCase(longName, shortName)) {
        PutU32(rec.data() + filerec::kLongNameOffset, uint32_t(names.size()));
        names.insert(names.end(), longName.begin(), longName.end());
        names.push_back(0);
    }
    PutU16(rec.data() + filerec::kEntryFlags, dir ? kEntryDirectory : 0);
    recs.insert(recs.end(), rec.begin(), rec.end());
}

// The record count comes from the byte length; an empty batch makes no call and counts as success.
bool Add(ObjectPool pool, const std::vector<uint8_t>& recs, const std::vector<uint8_t>& names, const std::string& dir) {
    const int count = int(recs.size() / filerec::kSize);
    return count == 0 || AddInventoryEntries(pool, recs, dir, names, 1, count);
}

// The string-information block of a version resource in the 32-bit layout, as the
// version reader hands it out: from the StringFileInfo key, as long as that child.
std::vector<uint8_t> StringInfoBlock(const std::vector<std::pair<std::string, std::string>>& strings) {
    // Each byte becomes a 16-bit little-endian unit with a zero high byte, followed by a two-byte
    // terminator, so "ab" yields 6 bytes.
    auto wide = [](std::vector<uint8_t>& b, const std::string& s) {
        for (char c : s) {
            b.push_back(uint8_t(c));
            b.push_back(0);
        }
        b.push_back(0);
        b.push_back(0);
    };
    auto pad = [](std::vector<uint8_t>& b) {
        while (b.size() % 4) b.push_back(0);
    };
    // Lays out one node: a 6-byte header of total length, value length and type 1, then the key,
    // padding, the value, and each child padded. The lengths are patched in once the whole node is
    // built.
    auto node = [&](const std::string& key, const std::vector<uint8_t>& value, uint16_t valueLength,
                    const std::vector<std::vector<uint8_t>>& children) {
        std::vector<uint8_t> b(6, 0);
        wide(b, key);
        pad(b);
        b.insert(b.end(), value.begin(), value.end());
        for (const auto& c : children) {
            pad(b);
            b.insert(b.end(), c.begin(), c.end());
        }
        PutU16(b.data(), uint16_t(b.size()));
        PutU16(b.data() + 2, valueLength);
        PutU16(b.data() + 4, 1);
        return b;
    };
    std::vector<std::vector<uint8_t>> strs;
    for (const auto& [k, v] : strings) {
        std::vector<uint8_t> value;
        wide(value, v);
        // A string's value length counts characters including the terminator: "1.2" gives 4.
        strs.push_back(node(k, value, uint16_t(v.size() + 1), {}));
    }
    std::vector<uint8_t> child = node("StringFileInfo", {}, 0, {node("040904B0", {}, 0, strs)});
    // From the key on, and the 6 bytes behind the child.
    std::vector<uint8_t> block(child.begin() + 6, child.end());
    block.insert(block.end(), 6, 0);
    return block;
}

// Allocates a data object of exactly the byte count under kNextFileDataId and writes the bytes
// into it; returns -1 when either step fails. An empty vector gets an object but no write.
int32_t NewObject(ObjectPool pool, const std::vector<uint8_t>& bytes) {
    const int32_t id = hDCAllocObject(pool, uint32_t(bytes.size()), kNextFileDataId);
    if (id < 0) return -1;
    if (!bytes.empty() && hDCWriteObject(pool, ObjectId(id), bytes.data(), 0, uint32_t(bytes.size())) != int32_t(bytes.size()))
        return -1;
    return id;
}

// The request lists with records the client has fulfilled: version data for a few
// program files, the text runs of one.
bool WriteRequests(ObjectPool pool, const std::vector<std::pair<std::string, std::string>>& programs, Plan& p) {
    // Each program gets one version record whose data object holds the string block followed by
    // the import names. The record points at the block from offset 0 and at the imports right
    // after it.
    std::vector<uint8_t> versions;
    for (size_t i = 0; i < programs.size(); ++i) {
        std::array<uint8_t, verrec::kSize> rec{};
        CopyText(std::span<uint8_t>(rec).subspan(verrec::kPath, verrec::kPathSize), programs[i].first);
        CopyText(std::span<uint8_t>(rec).subspan(verrec::kLongName, verrec::kLongNameSize), programs[i].second);
        const char* product = kProducts[p.rng() % std::size(kProducts)];
        const uint32_t major = 1 + p.rng() % 4, minor = p.rng() % 3;
        const std::string version = Printf("%u.%u", major, minor);
        std::vector<uint8_t> data = StringInfoBlock({{"CompanyName", "Corvane Test Works"},
                                                     {"FileDescription", std::string(product) + " program"},
                                                     {"FileVersion", version + ".0.0"},
                                                     {"ProductName", product},
                                                     {"ProductVersion", version}});
        const size_t blockLength = data.size();
        // Two names, each NUL-terminated, plus a final NUL: 13 + 11 + 1 = 25 bytes.
        const std::string imports("KERNEL32.DLL\0USER32.DLL\0\0", 25);
        data.insert(data.end(), imports.begin(), imports.end());
        const int32_t id = NewObject(pool, data);
        if (id < 0) return false;
        PutU32(rec.data() + verrec::kFileVersionMS, (major << 16) | minor);
        PutU32(rec.data() + verrec::kFileVersionLS, 0);
        PutU32(rec.data() + verrec::kCrc, p.rng());
        PutU16(rec.data() + verrec::kDataId, uint16_t(id));
        PutU32(rec.data() + verrec::kBlockOffset, 0);
        PutU16(rec.data() + verrec::kBlockLength, uint16_t(blockLength));
        PutU32(rec.data() + verrec::kImportsOffset, uint32_t(blockLength));
        PutU16(rec.data() + verrec::kImportsLength, uint16_t(imports.size()));
        rec[verrec::kFlags] = kVerHasBlock | kVerHasImports;
        versions.insert(versions.end(), rec.begin(), rec.end());
    }
    if (!AppendRequestRecords(pool, kVersionListId, verrec::kSize, versions)) return false;
    if (!programs.empty()) {
        std::array<uint8_t, strrec::kSize> rec{};
        CopyText(std::span<uint8_t>(rec).subspan(strrec::kPath, strrec::kPathSize), programs[0].first);
        const std::string runs("Copyright Corvane Test Works\0Press any key to continue\0", 54);
        const int32_t id = NewObject(pool, std::vector<uint8_t>(runs.begin(), runs.end()));
        if (id < 0) return false;
        PutU32(rec.data() + strrec::kCrc, p.rng());
        PutI16(rec.data() + strrec::kDataId, int16_t(id));
        if (!AppendRequestRecords(pool, kStringsListId, strrec::kSize, rec)) return false;
    }
    // The lists are fulfilled: their done flag is set, as the client's passes leave them.
    for (ObjectId list : {kVersionListId, kStringsListId}) {
        // Reads the list's stamp, ORs kStampCleared into its flags without touching the other
        // bits, and writes the stamp back; a short read or write fails the scan.
        std::array<uint8_t, stamp::kSize> st{};
        if (hDCReadObject(pool, list, st.data(), 0, stamp::kSize) != int32_t(stamp::kSize)) return false;
        PutU16(st.data() + stamp::kFlags, uint16_t(GetU16(st.data() + stamp::kFlags) | kStampCleared));
        if (hDCWriteObject(pool, list, st.data(), 0, stamp::kSize) != int32_t(stamp::kSize)) return false;
    }
    return true;
}

// The tree of one scan: C:\WINDOWS, C:\WINDOWS\SYSTEM and applications under
// C:\PROGRA~1, the files spread over them in batches of the walk's size.
bool WriteTree(ObjectPool pool, Plan& p, std::vector<std::pair<std::string, std::string>>* programs) {
    // One application directory per 40 files, and at least one: 1000 files make 25, 10 files make
    // 1.
    const int apps = std::max(1, p.files / 40);
    std::vector<uint8_t> recs, names;
    const uint16_t date = DosDate(1995 + int(p.rng() % 5), 1 + int(p.rng() % 12), 1 + int(p.rng() % 28));
    AppendRecord(recs, names, "WINDOWS", "", true, 0, date, DosTime(9, 0, 0));
    AppendRecord(recs, names, "PROGRA~1", "Program Files", true, 0, date, DosTime(9, 0, 0));
    // Directories are added parent first: the root's two entries, then SYSTEM under WINDOWS, then
    // the applications in batches of kBatch.
    if (!Add(pool, recs, names, "C:\\")) return false;
    recs.clear();
    names.clear();
    AppendRecord(recs, names, "SYSTEM", "", true, 0, date, DosTime(9, 1, 0));
    if (!Add(pool, recs, names, "C:\\WINDOWS")) return false;
    for (int first = 0; first < apps; first += kBatch) {
        recs.clear();
        names.clear();
        for (int a = first; a < std::min(apps, first + kBatch); ++a)
            AppendRecord(recs, names, Printf("APP%05d", a), Printf("Application %d", a), true, 0, date,
                         DosTime(10, a % 60, 0));
        if (!Add(pool, recs, names, "C:\\PROGRA~1")) return false;
    }
    // Files: one in eight in C:\WINDOWS\SYSTEM, the rest over the applications.
    std::vector<std::vector<int>> perDir(size_t(apps) + 1);
    // Slot 0 is C:\WINDOWS\SYSTEM and slot d is application d - 1. With 25 applications, file 8
    // goes to SYSTEM and file 9 to slot 10, APP00009.
    for (int f = 0; f < p.files; ++f) perDir[f % 8 == 0 ? 0 : 1 + size_t(f) % size_t(apps)].push_back(f);
    static const char* const kExt[] = {"EXE", "DLL", "COM"};
    for (size_t d = 0; d < perDir.size(); ++d) {
        const std::string dir = d == 0 ? "C:\\WINDOWS\\SYSTEM" : Printf("C:\\PROGRA~1\\APP%05d", int(d - 1));
        for (size_t at = 0; at < perDir[d].size(); at += kBatch) {
            recs.clear();
            names.clear();
            for (size_t k = at; k < std::min(perDir[d].size(), at + kBatch); ++k) {
                const int f = perDir[d][k];
                const std::string shortName = Printf("F%07d.%s", f, kExt[f % 3]);
                // Only every fourth file has a long name of its own; the hostile names also cover
                // files 1 to 3, which otherwise have none.
                std::string longName = f % 4 == 0 ? Printf("Program file %d.%s", f, kExt[f % 3]) : "";
                if (p.hostile && f < int(std::size(kHostileNames))) longName = kHostileNames[f];
                AppendRecord(recs, names, shortName, longName, false, 1000 + p.rng() % 5000000,
                             DosDate(1990 + int(p.rng() % 10), 1 + int(p.rng() % 12), 1 + int(p.rng() % 28)),
                             DosTime(int(p.rng() % 24), int(p.rng() % 60), int(p.rng() % 60)));
                // The first three files whose number is a multiple of 3, taken in directory order
                // with SYSTEM first, become the programs given version data; with 1000 files they
                // are 0, 24 and 48.
                if (programs->size() < 3 && f % 3 == 0)
                    programs->emplace_back(dir + "\\" + shortName, longName.substr(0, verrec::kLongNameSize - 1));
            }
            if (!Add(pool, recs, names, dir)) return false;
        }
    }
    return true;
}

// Fills a zeroed machine record from its own generator, seeded by seed * 7919 + position, so a
// record depends only on the seed and position, never on the scans. Memory comes out at 8 to 63
// MiB. The machine number is left for GenerateSite to set.
MachineRecord NewRecord(int position, uint32_t seed, bool variety) {
    MachineRecord m{};
    std::mt19937 rng(seed * 7919u + uint32_t(position));
    auto text = [&](size_t off, size_t size, const std::string& s) {
        CopyText(std::span<uint8_t>(m).subspan(off, size), s);
    };
    text(mi::kComputerName, mi::kNameSize, Printf("PC%05d", position));
    text(mi::kDomain, mi::kDomainSize, position % 2 ? "SALES" : "ACCOUNTS");
    text(mi::kUserName, mi::kNameSize, Printf("user%d", position));
    text(mi::kSmsId, mi::kSmsIdSize, Printf("SMS%08X", unsigned(rng())));
    for (size_t i = 0; i < mi::kNicSize; ++i) m[mi::kNicAddress + i] = uint8_t(i == 0 ? 0x02 : rng());
    PutU16(m.data() + mi::kCpuType, uint16_t(3 + rng() % 3));
    PutU16(m.data() + mi::kFpuType, 1);
    PutU16(m.data() + mi::kCpuMhz, uint16_t(33 + rng() % 200));
    PutU32(m.data() + mi::kPhysicalMemory, (8u + rng() % 56) << 20);
    // C: fixed with its serial, D: a CD-ROM.
    const uint32_t serial = 0x10000000u | rng();
    PutU32(m.data() + de::Offset(2) + de::kKindOrSerial, serial);
    PutU32(m.data() + de::Offset(2) + de::kRemoteName, kNoRemoteName);
    PutU32(m.data() + de::Offset(2) + de::kSizeMantissa, 500 + rng() % 1500);
    PutU16(m.data() + de::Offset(2) + de::kUsage, uint16_t((20 << 8) | (rng() % 100)));
    PutU32(m.data() + de::Offset(3) + de::kKindOrSerial, kClassCdRom);
    PutU32(m.data() + de::Offset(3) + de::kRemoteName, kNoRemoteName);
    // BIOS results in turn: pass, century fails, leap day unknown, not tested, NT.
    static const uint16_t kBios[] = {0x0F, 0x09, 0x0B, 0x08, 0x18};
    // With variety, the BIOS flags cycle through the five entries by position; without it, every
    // machine gets the first entry.
    PutU16(m.data() + mi::kBiosFlags, variety ? kBios[position % 5] : kBios[0]);
    text(mi::kBiosDate, mi::kBiosDateSize, Printf("%02u/%02u/%02u", 1 + rng() % 12, 1 + rng() % 28, 90 + rng() % 9));
    return m;
}

// Points the client's library directory at the site's DOS path and sets the Win95 run flag. `ok`
// is false when the site directory has no DOS path; the client is set regardless, so every caller
// checks `ok` before any other work.
struct SiteScope {
    explicit SiteScope(const std::string& siteDir) : ok(!SiteLibraryDirectory(siteDir).empty()) {
        Client().LibraryDirectory = SiteLibraryDirectory(siteDir);
        Client().RunFlags |= Win95;
    }
    bool ok;
};

// Writes one scan of the machine into its result file: a new set, filled, and
// completed unless the scan is to stay under way.
bool WriteScan(const MachineRecord& m, Plan& p, bool complete, std::string* error, bool truncated = false) {
    // The client's machine is set first; the pool then becomes the client's results pool for the
    // whole scan and is cleared again before the file is closed.
    Client().MachineInfo = m;
    std::array<uint8_t, kScanHeaderSize> header{};
    ObjectPool pool = OpenInventoryFile(m, kInventoryWrite, header);
    const std::string name = InventoryFileName(GetI16(m.data() + mi::kMachineNumber));
    if (!pool) {
        *error = name + ": cannot be opened for writing";
        return false;
    }
    Client().ResultsPool = pool;
    std::vector<std::pair<std::string, std::string>> programs;
    bool ok = WriteTree(pool, p, &programs) && WriteRequests(pool, programs, p);
    if (ok) {
        std::string bios = "\x10" "Generic BIOS 4.51PG\x10(C) Example Firmware 1996\x10";
        std::vector<uint8_t> bytes(bios.begin(), bios.end());
        // The BIOS text object is allocated at its fixed id when it does not exist yet, then
        // resized to the text's length and written whole.
        ok = (hDCGetObjectSize(pool, kBiosTextId) >= 0 || hDCAllocObject(pool, 1, kBiosTextId) == kBiosTextId) &&
             hDCReAllocObject(pool, kBiosTextId, uint32_t(bytes.size())) &&
             hDCWriteObject(pool, kBiosTextId, bytes.data(), 0, uint32_t(bytes.size())) == int32_t(bytes.size());
    }
    // WIN.INI on every machine; CONFIG.SYS with markup-like text and an AUTOEXEC.BAT
    // that is not text at all on some, as damaged or odd copies come in.
    std::vector<std::pair<int, std::string>> captured = {{1, "[windows]\r\nload=\r\nrun=\r\n"}};
    // The position picks the entries: position 0 stores 1 and 7, position 1 stores 1 and 4,
    // position 9 stores all three. Each is stamped 1998-06-01 12:00:00, with the date in the high
    // 16 bits and the time in the low.
    if (p.position % 3 == 0)
        captured.emplace_back(7, "DEVICE=C:\\DOS\\HIMEM.SYS\r\nREM <b>\"bold\"</b> & 'quoted' caf\xE9\r\nFILES=40\r\n");
    if (p.position % 4 == 1) captured.emplace_back(4, std::string("MZ\x90\0\x03\0\0\0\x04\0\0\0\xFF\xFF\0\0", 16));
    for (const auto& [index, text] : captured) {
        if (!ok) break;
        ok = StoreSystemFileChunk(index, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                  uint32_t(text.size()), (uint32_t(DosDate(1998, 6, 1)) << 16) | DosTime(12, 0, 0), 0) != 0;
    }
    // Completion must report 1; a scan left under way skips this step and the backdating below.
    if (ok && complete) ok = MarkScanComplete() == 1;
    if (ok && complete && p.completedDaysAgo > 0) {
        // A machine whose last scan lies back in time: its completion is dated then.
        std::array<uint8_t, kScanHeaderSize> now{};
        ok = hDCReadObject(pool, kScanHeaderId, now.data(), 0, kScanHeaderSize) == int32_t(kScanHeaderSize);
        uint16_t date = 0, time = 0;
        // The header's completed date is replaced with the local date that many days back; the
        // computed time is not written.
        PackDosDateTime(LocalCivilTime(host::UnixTimeNow() - int64_t(p.completedDaysAgo) * 86400), &date, &time);
        PutU16(now.data() + scanhdr::kCompletedDate, date);
        ok = ok && hDCWriteObject(pool, kScanHeaderId, now.data(), 0, kScanHeaderSize) == int32_t(kScanHeaderSize);
    }
    if (ok && truncated) {
        // A set that reached the file's capacity is complete and marked truncated.
        std::array<uint8_t, kCountersObjectSize> counts{};
        // The active set number comes from the header read when the file was opened.
        // ScanEntryOffset gives that set's entry in the counters object, and both its directory
        // and file stamps get kStampTruncated.
        const size_t at = ScanEntryOffset(GetU16(header.data() + scanhdr::kActiveSet));
        ok = hDCReadObject(pool, kCountersId, counts.data(), 0, kCountersObjectSize) == int32_t(kCountersObjectSize);
        for (size_t st : {scanentry::kDirStamp, scanentry::kFileStamp})
            PutU16(counts.data() + at + st + stamp::kFlags, uint16_t(GetU16(counts.data() + at + st + stamp::kFlags) | kStampTruncated));
        ok = ok && hDCWriteObject(pool, kCountersId, counts.data(), 0, kCountersObjectSize) == int32_t(kCountersObjectSize);
    }
    Client().ResultsPool = nullptr;
    // The pool is closed even after a failure, and a failed close fails the scan; the error
    // message names only the file.
    if (!CloseInventoryFile(pool, 0)) ok = false;
    if (!ok) *error = name + ": the scan could not be written";
    return ok;
}

}  // namespace

// The tests run in order, so the first match wins: position 38 (38 % 11 = 5, 38 % 7 = 3) is Never,
// 31 (31 % 7 = 3, 31 % 11 = 9) is UnderWay, and 20 is Truncated. Without variety, every machine is
// Complete.
GeneratedScan GeneratedScanOf(int position, bool variety) {
    if (!variety) return GeneratedScan::Complete;
    if (position % 11 == 5) return GeneratedScan::Never;
    if (position % 7 == 3) return GeneratedScan::UnderWay;
    if (position % 11 == 9) return GeneratedScan::Truncated;
    return GeneratedScan::Complete;
}

// Positions 2, 7, 12 and so on have their completion dated 120 days back; GenerateSite asks only
// with variety.
int GeneratedCompletionAge(int position) { return position % 5 == 2 ? 120 : 0; }

// Writes every machine record into the store and closes it before any scan is written, then writes
// one scan for each machine that scans. The first number the store cannot allocate, or the first
// record it refuses, ends the run with an error; numbers already pushed stay in `numbers`.
bool GenerateSite(const std::string& siteDir, const GeneratorOptions& o, std::vector<int>* numbers, std::string* error) {
    SiteScope scope(siteDir);
    if (!scope.ok) {
        *error = siteDir + ": not reachable as a DOS path";
        return false;
    }
    std::vector<MachineRecord> records;
    {
        MachineFileHeader header{};
        ObjectPool store = OpenMachineFile(kPoolReadWrite, kShareNone, &header);
        if (!store) {
            *error = siteDir + ": the machine store cannot be opened for writing";
            return false;
        }
        for (int i = 0; i < o.machines; ++i) {
            MachineRecord m = NewRecord(i, o.seed, o.variety);
            const int32_t number = AllocateMachineNumber(store, header);
            if (number < 0) break;
            PutI16(m.data() + mi::kMachineNumber, int16_t(number));
            // The scanned flag goes on every machine except those that never scan, which also get
            // no result file.
            if (GeneratedScanOf(i, o.variety) != GeneratedScan::Never)
                PutU32(m.data() + mi::kRecordFlags, kRecordScanned);
            if (!AddMachineRecord(store, m)) break;
            records.push_back(m);
            numbers->push_back(number);
        }
        hDCCloseObjectPool(store, 0);
        if (int(records.size()) != o.machines) {
            *error = siteDir + ": the machine store refused machine " + std::to_string(records.size() + 1);
            return false;
        }
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const GeneratedScan scan = GeneratedScanOf(int(i), o.variety);
        if (scan == GeneratedScan::Never) continue;
        Plan p{std::mt19937(o.seed * 104729u + uint32_t(i)), o.files, o.hostileNames, int(i),
               o.variety ? GeneratedCompletionAge(int(i)) : 0};
        if (!WriteScan(records[i], p, scan != GeneratedScan::UnderWay, error, scan == GeneratedScan::Truncated))
            return false;
    }
    return true;
}

namespace {

// Reads the whole store into `store` and closes it before searching, so a caller can rewrite the
// store from the image. The record is found by its machine number with a linear search.
bool FindRecord(const std::string& siteDir, int number, MachineStoreImage* store, MachineRecord* found,
                std::string* error) {
    MachineFileHeader header{};
    ObjectPool pool = OpenMachineFile(kPoolRead, 1, &header);
    if (!pool) {
        *error = siteDir + ": the machine store cannot be read";
        return false;
    }
    std::string problem = ReadMachineStore(pool, header, store);
    hDCCloseObjectPool(pool, 100);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    for (const MachineRecord& m : store->records)
        if (GetI16(m.data() + mi::kMachineNumber) == number) {
            *found = m;
            return true;
        }
    *error = "machine " + std::to_string(number) + " is not in the store";
    return false;
}

}  // namespace

bool RescanMachine(const std::string& siteDir, int number, int files, uint32_t seed, std::string* error) {
    SiteScope scope(siteDir);
    MachineStoreImage store;
    MachineRecord m{};
    if (!scope.ok || !FindRecord(siteDir, number, &store, &m, error)) return false;
    // A rescan always completes, with no hostile names and no backdating, and its generator is
    // seeded with `seed` alone. As position 0, it captures entries 1 and 7.
    Plan p{std::mt19937(seed), files, false, 0, 0};
    return WriteScan(m, p, true, error);
}

// The store is read whole, deleted, then made afresh with every other record re-added in its old
// order; a failed add stops any further adds.
bool RemoveMachine(const std::string& siteDir, int number, std::string* error) {
    SiteScope scope(siteDir);
    MachineStoreImage store;
    MachineRecord gone{};
    if (!scope.ok || !FindRecord(siteDir, number, &store, &gone, error)) return false;
    const std::string path = Client().LibraryFile(kMachineFileName);
    if (!host::DeleteFile(path)) {
        *error = path + ": cannot be replaced";
        return false;
    }
    MachineFileHeader header{};
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, kShareNone, &header);
    bool ok = pool != nullptr;
    for (MachineRecord& m : store.records)
        if (ok && GetI16(m.data() + mi::kMachineNumber) != number) ok = AddMachineRecord(pool, m) == 1;
    if (pool) {
        // The numbers given stay given: the next number is kept.
        MachineFileHeader now{};
        // Only the next-number field is copied from the old header into the new one; the rest of
        // the new header stays as the rebuilt store wrote it.
        if (hDCReadObject(pool, kMachineHeaderId, now.data(), 0, kMachineFileHeaderSize) == int32_t(kMachineFileHeaderSize)) {
            PutU16(now.data() + mfh::kNextNumber, GetU16(store.header.data() + mfh::kNextNumber));
            hDCWriteObject(pool, kMachineHeaderId, now.data(), 0, kMachineFileHeaderSize);
        }
        hDCCloseObjectPool(pool, 0);
    }
    if (!ok) *error = path + ": the store could not be written again";
    return ok;
}

}  // namespace corvane::site
