/*
 * Copies a site library's machine store and each machine's result file into the site database.
 * IngestSite ensures the schema, reads the machine store whole and closes it, and stores site
 * facts and the catalog. It then loads the fingerprint the database holds for each machine. For
 * each machine with a readable result file, ReadResult copies the file into a ResultImage, and the
 * pool's header checksum is folded into the record checksum. A machine whose fingerprint, size and
 * time match is passed over. Others have all their rows replaced by Writer in their own
 * transaction. A final transaction removes machines gone from the store and logs skipped ones.
 */
#include "site/ingest.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>

#include "common/codec.h"
#include "common/crc32.h"
#include "common/dosdate.h"
#include "common/text.h"
#include "common/utf8.h"
#include "host/dosnames.h"
#include "host/file.h"
#include "host/process.h"
#include "site/catalogfile.h"
#include "site/readiness.h"
#include "site/schema.h"
#include "sysconf/sysread.h"
#include "sysconf/util.h"
#include "tmshare/biosverdict.h"
#include "tmshare/clientstate.h"
#include "tmshare/invread.h"
#include "tmshare/library.h"
#include "tmshare/mchread.h"
#include "tmshare/tminv.h"
#include "tmshare/verdata.h"
#include "verinfo/strinfo.h"
#include "verinfo/verinfo.h"

namespace corvane::site {
namespace {

constexpr size_t kRec = filerec::kSize;
// Folded into a machine's fingerprint when contents are requested; only its bytes matter.
constexpr uint8_t kContentsMark[] = {'c', 'o', 'n', 't', 'e', 'n', 't', 's'};

// Formats into a 64-byte buffer; snprintf truncates anything longer.
std::string Printf(const char* fmt, auto... args) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// "YYYY-MM-DD" and "HH:MM:SS" of MS-DOS values; empty (NULL) when unknown or none.
std::string IsoDate(uint16_t date) {
    // A zero date and the unknown marker both give empty text, which callers bind through OrNull
    // as NULL.
    if (date == 0 || date == kUnknownDateTime) return {};
    CivilTime t = UnpackDosDateTime(date, 0);
    return Printf("%04d-%02d-%02d", t.year, t.month, t.day);
}
std::string IsoTime(uint16_t time) {
    // A zero time is midnight, a real value, so only the unknown marker maps to empty.
    if (time == kUnknownDateTime) return {};
    CivilTime t = UnpackDosDateTime(0, time);
    return Printf("%02d:%02d:%02d", t.hour, t.minute, t.second);
}

// Takes the fixed-width field of `size` bytes at `offset` through FieldText and converts it to
// UTF-8.
std::string Field(std::span<const uint8_t> bytes, size_t offset, size_t size) {
    return ToUtf8(FieldText(bytes.subspan(offset, size)));
}

std::string SetState(uint16_t flags) {
    // Complete wins over under way, and a complete set reads "truncated" when it also carries the
    // truncated flag.
    if (flags & kStampComplete) return flags & kStampTruncated ? "truncated" : "complete";
    if (flags & kStampUnderWay) return "under way";
    return "never";
}

// Everything of one result file, read while it is open and the file closed again
// before anything is written to the database.
struct ResultImage {
    std::array<uint8_t, kScanHeaderSize> header{};
    std::array<uint8_t, kCountersObjectSize> counts{};
    // HeaderChecksum of the file, which becomes part of the machine's fingerprint.
    uint32_t checksum = 0;
    int set = 0;  // the set ingested: the last complete scan, else the active one
    InventorySetImage image;
    RequestList versions, strings;
    std::map<int, std::vector<uint8_t>> dataObjects;  // version and strings data by id
    std::vector<uint8_t> bios;
    // True only when the BIOS text object was read as sound; a missing object leaves it false.
    bool biosPresent = false;
    std::vector<CapturedFile> captured;
    // Captured-file bytes keyed by their copy object id, filled only when options.contents is set.
    std::map<int, std::vector<uint8_t>> contents;
};

// A checksum of the pool's header, its object table, the scan header and the scan
// entries: any write of the client changes at least one of them.
uint32_t HeaderChecksum(ObjectPool pool, const ResultImage& r) {
    uint32_t crc = 0;
    if (const PoolDescriptor* d = PoolDescriptorOf(pool)) {
        crc = Crc32Update(crc, d->header);
        std::vector<PoolSlot> slots = d->hObjTable;
        // Slots are sorted by home so the checksum does not depend on the order of the in-memory
        // object table.
        std::sort(slots.begin(), slots.end(), [](const PoolSlot& a, const PoolSlot& b) { return a.home < b.home; });
        for (const PoolSlot& s : slots) {
            // Each slot is laid out as an object table entry before hashing, so its length,
            // position and id all count.
            uint8_t e[kObjectEntrySize];
            PutU32(e + kEntLength, s.ulLength);
            PutU32(e + kEntObjPos, s.ulObjPos);
            PutI16(e + kEntId, s.ID);
            crc = Crc32Update(crc, e);
        }
    }
    crc = Crc32Update(crc, r.header);
    return Crc32Update(crc, r.counts);
}

// Takes the active set when it is complete. Otherwise it takes the other set (3 - active maps 1 to
// 2 and 2 to 1) if that one is complete. If neither is complete, it keeps the active set.
int ChooseSet(std::span<const uint8_t> counts, int active) {
    // Reads the directory stamp flags of one set's scan entry in the counters object.
    auto flags = [&](int set) { return GetU16(counts.data() + ScanEntryOffset(set) + scanentry::kDirStamp + stamp::kFlags); };
    if (flags(active) & kStampComplete) return active;
    if (flags(3 - active) & kStampComplete) return 3 - active;
    return active;
}

// Reads the open result pool whole. Empty, or why the file cannot be taken.
std::string ReadResult(ObjectPool pool, const IngestOptions& options, ResultImage* r) {
    // The header must read at full size with a format version at least the supported one, and the
    // counters object must read at full size. Otherwise the file is not treated as a result file.
    if (hDCReadObject(pool, kScanHeaderId, r->header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize) ||
        GetU16(r->header, scanhdr::kFormatVersion) < kInventoryFormatVersion ||
        hDCReadObject(pool, kCountersId, r->counts.data(), 0, kCountersObjectSize) != int32_t(kCountersObjectSize))
        return "not a result file: its header cannot be read";
    const int active = GetU16(r->header, scanhdr::kActiveSet);
    // Only sets 1 and 2 exist, and ChooseSet and ScanEntryOffset are given nothing else.
    if (active != 1 && active != 2) return "damaged: active set " + std::to_string(active);
    // Taken from the header and counters just read, so it does not depend on which set ChooseSet
    // picks.
    r->checksum = HeaderChecksum(pool, *r);
    r->set = ChooseSet(r->counts, active);
    bool notStarted = false;
    std::string problem = LoadInventorySet(pool, r->counts, r->set, &r->image, &notStarted);
    if (!problem.empty()) return "damaged: " + problem;
    std::string error;
    if (!ReadRequestList(pool, kVersionListId, verrec::kSize, &r->versions, &error) ||
        !ReadRequestList(pool, kStringsListId, strrec::kSize, &r->strings, &error))
        return "damaged: " + error;
    // Loads each data object once. Ids at or below zero, ids above 0x7FFF and ids already loaded
    // count as success. An object whose size cannot be had is treated as missing, not damaged.
    // Only a damaged read fails the file.
    auto readData = [&](int id) {
        if (id <= 0 || id > 0x7FFF || r->dataObjects.count(id)) return true;
        std::vector<uint8_t> bytes;
        if (hDCGetObjectSize(pool, ObjectId(id)) < 0) return true;  // gone: nothing to show
        if (ReadWholeObject(pool, ObjectId(id), &bytes) == ObjectState::Damaged) return false;
        r->dataObjects[id] = std::move(bytes);
        return true;
    };
    // Only the first `present` records of each request list are used.
    for (size_t i = 0; i < r->versions.present; ++i) {
        const uint8_t* rec = r->versions.records.data() + i * verrec::kSize;
        const uint16_t id = GetU16(rec + verrec::kDataId);
        if (id != kNoDataObject && !readData(id)) return "damaged: version data object " + std::to_string(id);
    }
    for (size_t i = 0; i < r->strings.present; ++i) {
        // Strings ids are read signed, so a negative id falls to readData's range check and is
        // passed over.
        const int16_t id = GetI16(r->strings.records.data() + i * strrec::kSize + strrec::kDataId);
        if (!readData(id)) return "damaged: strings object " + std::to_string(id);
    }
    // Damaged BIOS text fails the whole file, while a missing one only leaves biosPresent false.
    const ObjectState bios = ReadWholeObject(pool, kBiosTextId, &r->bios);
    if (bios == ObjectState::Damaged) return "damaged: " + DamagedObjectText(kBiosTextId);
    r->biosPresent = bios == ObjectState::Sound;
    bool present = false;
    if (!ReadSystemFileIndex(pool, &r->captured, &present)) return "damaged: " + DamagedObjectText(kSystemFileIndexId);
    // Contents are read only on request, only for entries with a copy id and a known size. A copy
    // that does not read as sound is left out without error.
    if (options.contents) {
        for (const CapturedFile& c : r->captured) {
            std::vector<uint8_t> bytes;
            if (c.copy >= 0 && c.size >= 0 && ReadWholeObject(pool, c.copy, &bytes) == ObjectState::Sound) r->contents[c.copy] = std::move(bytes);
        }
    }
    return {};
}

// Views the bytes as text without copying, so the view is valid only while the underlying storage
// lives.
std::string_view AsText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The statements of one run, prepared once.
class Writer {
public:
    // runStarted is stored in every log row and in each machine's ingested_at.
    Writer(Database& db, std::string runStarted) : db_(db), runStarted_(std::move(runStarted)) {}

    // Prepares one DELETE per machine table plus the log insert. It must succeed before Delete,
    // Log or Machine are called, because those use these statements directly.
    bool Prepare() {
        for (const char* t : {"machines", "drives", "scan_sets", "directories", "files", "versions",
                              "version_strings", "file_strings", "config_files"}) {
            auto st = db_.Prepare(std::string("DELETE FROM ") + t + " WHERE machine_number = $1");
            if (!st) return false;
            deletes_.push_back(std::move(st));
        }
        log_ = db_.Prepare(
            "INSERT INTO ingest_log (run_started, machine_number, result_file, action, reason) "
            "VALUES ($1, $2, $3, $4, $5)");
        return log_ != nullptr;
    }

    // Machine number 0, an empty file name and an empty reason are stored as NULL.
    bool Log(int number, std::string_view file, std::string_view action, std::string_view reason) {
        const Value v[] = {Value::Of(runStarted_), number ? Value::Of(int64_t(number)) : Value::None(),
                           Value::OrNull(file), Value::Of(action), Value::OrNull(reason)};
        // Bind restarts the statement, so one prepared insert serves every log row; Step must
        // answer 0 (done).
        return log_->Bind(v) && log_->Step() == 0;
    }

    // Stops at the first failing table, leaving earlier tables already deleted. Every caller runs
    // it inside a transaction it rolls back on failure.
    bool Delete(int number) {
        const Value v[] = {Value::Of(int64_t(number))};
        for (auto& st : deletes_)
            if (!st->Bind(v) || st->Step() != 0) return false;
        return true;
    }

    // Replaces the machine's rows: store fields, and when `r` is given its result file.
    bool Machine(const MachineRecord& m, std::span<const uint8_t> remoteNames, const std::string& file,
                 const ResultImage* r, uint64_t size, int64_t mtime, uint32_t checksum) {
        // The machine number is a signed 16-bit record field. Deleting first turns the inserts
        // below into a full replacement of the machine's rows.
        const int number = GetI16(m.data() + mi::kMachineNumber);
        const int64_t n = number;
        if (!Delete(number)) return false;
        const uint16_t biosFlags = GetU16(m.data() + mi::kBiosFlags);
        std::string biosText;
        // BIOS text runs are joined with newlines, but only when a result was read and
        // BiosTextCaptured accepts the text; otherwise bios_text is NULL.
        if (r && BiosTextCaptured(r->bios))
            for (const std::string& run : BiosTextRuns(r->bios)) biosText += (biosText.empty() ? "" : "\n") + ToUtf8(run);
        std::string nic;
        // Writes the NIC bytes as uppercase hex pairs separated by colons, e.g. bytes 0x00 0x1A
        // 0x2B give "00:1A:2B".
        for (size_t i = 0; i < mi::kNicSize; ++i)
            nic += Printf(i ? ":%02X" : "%02X", unsigned(m[mi::kNicAddress + i]));
        // These defaults describe a machine with no result file: state "never", no completed date,
        // and a NULL scan_set.
        std::string state = "never", completed;
        int64_t scanSet = 0;
        if (r) {
            const int active = GetU16(r->header, scanhdr::kActiveSet);
            // scan_state describes the active set, while scan_set names the set actually ingested,
            // which ChooseSet may have switched.
            state = SetState(GetU16(r->counts.data() + ScanEntryOffset(active) + scanentry::kDirStamp + stamp::kFlags));
            completed = IsoDate(GetU16(r->header, scanhdr::kCompletedDate));
            scanSet = r->set;
        }
        const std::string computer = Field(m, mi::kComputerName, mi::kNameSize), domain = Field(m, mi::kDomain, mi::kDomainSize),
                          user = Field(m, mi::kUserName, mi::kNameSize), sms = Field(m, mi::kSmsId, mi::kSmsIdSize),
                          biosDate = Field(m, mi::kBiosDate, mi::kBiosDateSize);
        const uint32_t recordFlags = GetU32(m.data() + mi::kRecordFlags);
        {
            // Each writer lives in its own block, so it is destroyed after Finish and before the
            // next table's writer is created.
            auto w = db_.Writer("machines", {"machine_number", "computer_name", "domain", "user_name", "nic_address",
                                            "sms_id", "cpu_type", "fpu_type", "cpu_mhz", "physical_memory",
                                            "record_flags", "share_server", "scanned", "bios_flags", "bios_date",
                                            "bios_text", "y2k_verdict", "result_file", "scan_state", "scan_set",
                                            "completed_date", "result_size", "result_mtime", "result_checksum",
                                            "ingested_at"});
            // Values must follow the column order above. The text views point at locals declared
            // earlier in this method, which live past Finish.
            const Value v[] = {Value::Of(n), Value::Of(computer), Value::Of(domain), Value::Of(user), Value::Of(nic),
                               Value::Of(sms), Value::Of(int64_t(GetU16(m.data() + mi::kCpuType))),
                               Value::Of(int64_t(GetU16(m.data() + mi::kFpuType))),
                               Value::Of(int64_t(GetU16(m.data() + mi::kCpuMhz))),
                               Value::Of(int64_t(GetU32(m.data() + mi::kPhysicalMemory))), Value::Of(int64_t(recordFlags)),
                               Value::Of(int64_t(recordFlags & kRecordServer ? 1 : 0)),
                               Value::Of(int64_t(recordFlags & kRecordScanned ? 1 : 0)), Value::Of(int64_t(biosFlags)),
                               Value::OrNull(biosDate), r && BiosTextCaptured(r->bios) ? Value::Of(biosText) : Value::None(),
                               Value::Of(std::string_view(Y2kVerdictText(DecodeY2kVerdict(biosFlags)))), r ? Value::Of(file) : Value::None(),
                               Value::Of(state), r ? Value::Of(scanSet) : Value::None(), Value::OrNull(completed),
                               r ? Value::Of(int64_t(size)) : Value::None(), r ? Value::Of(mtime) : Value::None(),
                               Value::Of(int64_t(checksum)), Value::Of(runStarted_)};
            if (!w || !w->Row(v) || !w->Finish()) return false;
        }
        {
            auto w = db_.Writer("drives", {"machine_number", "letter", "class", "serial", "size", "percent_used", "network_path"});
            if (!w) return false;
            for (const MachineDrive& d : MachineDrives(m, remoteNames)) {
                const std::string letter(1, d.letter), path = ToUtf8(d.path);
                // A negative percent marks a drive without size figures, so size and percent_used
                // both become NULL; size also needs sizeKnown.
                const bool fixed = d.percent >= 0;
                const Value v[] = {Value::Of(n), Value::Of(letter), Value::Of(d.kind), Value::OrNull(d.serial),
                                   fixed && d.sizeKnown ? Value::Of(int64_t(d.size)) : Value::None(),
                                   fixed ? Value::Of(int64_t(d.percent)) : Value::None(), Value::OrNull(path)};
                if (!w->Row(v)) return false;
            }
            if (!w->Finish()) return false;
        }
        // Without a result image, only the machines and drives rows are written.
        return !r || Result(n, *r);
    }

private:
    bool Result(int64_t n, const ResultImage& r) {
        const int active = GetU16(r.header, scanhdr::kActiveSet);
        {
            auto w = db_.Writer("scan_sets", {"machine_number", "set_number", "active", "state", "directory_count",
                                             "file_count", "changed_date", "flags"});
            if (!w) return false;
            // Both sets get a row whatever their state; `active` marks the one the header names.
            for (int set = 1; set <= 2; ++set) {
                const uint8_t* e = r.counts.data() + ScanEntryOffset(set);
                const uint16_t flags = GetU16(e + scanentry::kDirStamp + stamp::kFlags);
                // The state comes from the directory stamp's flags, while changed_date comes from
                // the file stamp's date.
                const std::string state = SetState(flags), changed = IsoDate(GetU16(e + scanentry::kFileStamp + stamp::kDate));
                const Value v[] = {Value::Of(n), Value::Of(int64_t(set)), Value::Of(int64_t(set == active)), Value::Of(state),
                                   Value::Of(int64_t(GetU16(e + scanentry::kDirStamp + stamp::kCount))),
                                   Value::Of(int64_t(GetU16(e + scanentry::kFileStamp + stamp::kCount))),
                                   Value::OrNull(changed), Value::Of(int64_t(flags))};
                if (!w->Row(v)) return false;
            }
            if (!w->Finish()) return false;
        }
        const InventorySetImage& s = r.image;
        // The raw name bytes are kept only when the long name is not valid UTF-8, so name_bytes is
        // NULL for ordinary names.
        auto names = [&](const uint8_t* rec, std::string* shortName, std::string* longName, std::string* raw) {
            *shortName = ToUtf8(RecordShortName(rec));
            const std::string ln = RecordLongName(s, rec);
            *longName = ToUtf8(ln);
            raw->clear();
            if (!IsValidUtf8(ln)) *raw = ln;
        };
        std::string shortName, longName, raw;
        {
            auto w = db_.Writer("directories", {"machine_number", "dir_index", "parent_index", "path", "short_name",
                                               "long_name", "name_bytes", "date", "time"});
            if (!w) return false;
            // Directory rows start at index kTreeNodes. Lower indexes are not written here but
            // still serve as parents of files below.
            for (uint32_t i = kTreeNodes; i < s.dirCount; ++i) {
                const uint8_t* rec = s.dirs.data() + size_t(i) * kRec;
                names(rec, &shortName, &longName, &raw);
                const std::string path = ToUtf8(s.paths[i]), date = IsoDate(GetU16(rec + filerec::kDate)),
                                  time = IsoTime(GetU16(rec + filerec::kTime));
                const Value v[] = {Value::Of(n), Value::Of(int64_t(i)), Value::Of(int64_t(GetU32(rec + filerec::kParentIndex))),
                                   Value::Of(path), Value::Of(shortName), Value::OrNull(longName),
                                   raw.empty() ? Value::None() : Value::OfBlob(raw), Value::OrNull(date), Value::OrNull(time)};
                if (!w->Row(v)) return false;
            }
            if (!w->Finish()) return false;
        }
        {
            auto w = db_.Writer("files", {"machine_number", "file_index", "dir_index", "directory", "path", "short_name",
                                         "long_name", "name_bytes", "size", "date", "time"});
            if (!w) return false;
            // Directory paths are converted to UTF-8 once here instead of once per file. Index 0
            // is left empty.
            std::vector<std::string> dirTexts(s.dirCount);
            for (uint32_t i = 1; i < s.dirCount; ++i) dirTexts[i] = ToUtf8(s.paths[i]);
            for (uint32_t i = 0; i < s.fileCount; ++i) {
                const uint8_t* rec = s.files.data() + size_t(i) * kRec;
                const uint32_t parent = GetU32(rec + filerec::kParentIndex);
                names(rec, &shortName, &longName, &raw);
                // A parent below kTreeNodes gets a trailing backslash on `directory`, while `path`
                // always joins the parent text and the short name with one backslash.
                const std::string directory = parent < kTreeNodes ? dirTexts[parent] + "\\" : dirTexts[parent];
                const std::string path = dirTexts[parent] + "\\" + shortName;
                const std::string date = IsoDate(GetU16(rec + filerec::kDate)), time = IsoTime(GetU16(rec + filerec::kTime));
                // For a file record, the size-or-first-child field is stored as the file's size.
                const Value v[] = {Value::Of(n), Value::Of(int64_t(i)), Value::Of(int64_t(parent)), Value::Of(directory),
                                   Value::Of(path), Value::Of(shortName), Value::OrNull(longName),
                                   raw.empty() ? Value::None() : Value::OfBlob(raw),
                                   Value::Of(int64_t(GetU32(rec + filerec::kSizeOrFirstChild))), Value::OrNull(date),
                                   Value::OrNull(time)};
                if (!w->Row(v)) return false;
            }
            if (!w->Finish()) return false;
        }
        // Stops at the first failing table, and the caller's rollback undoes the rows already
        // written.
        return Versions(n, r) && Strings(n, r) && Captured(n, r);
    }

    // Null when ReadResult did not keep the object: it was missing, its id was out of range, or no
    // record named it.
    const std::vector<uint8_t>* Data(const ResultImage& r, int id) const {
        auto it = r.dataObjects.find(id);
        return it == r.dataObjects.end() ? nullptr : &it->second;
    }

    bool Versions(int64_t n, const ResultImage& r) {
        // Decoded string tables are kept per request, so version_strings can be written after the
        // versions writer has finished.
        std::vector<std::vector<VersionString>> decoded(r.versions.present);
        {
            auto w = db_.Writer("versions", {"machine_number", "request_index", "path", "long_name", "file_version",
                                            "file_version_high", "file_version_low", "crc32", "company_name",
                                            "product_name", "product_version", "file_description", "imports"});
            if (!w) return false;
            for (size_t i = 0; i < r.versions.present; ++i) {
                const uint8_t* rec = r.versions.records.data() + i * verrec::kSize;
                const uint32_t high = GetU32(rec + verrec::kFileVersionMS), low = GetU32(rec + verrec::kFileVersionLS);
                const uint8_t flags = rec[verrec::kFlags];
                std::string imports;
                if (const auto* data = Data(r, GetU16(rec + verrec::kDataId))) {
                    const std::span<const uint8_t> all(*data);
                    // Block and import ranges are checked against the object size in 64-bit
                    // arithmetic, so a 32-bit offset plus a 16-bit length cannot wrap. Ranges that
                    // are unflagged or out of bounds are left empty.
                    const uint64_t bOff = GetU32(rec + verrec::kBlockOffset), bLen = GetU16(rec + verrec::kBlockLength);
                    const uint64_t iOff = GetU32(rec + verrec::kImportsOffset), iLen = GetU16(rec + verrec::kImportsLength);
                    if ((flags & kVerHasBlock) && bOff + bLen <= all.size()) decoded[i] = DecodeStringInfo(all.subspan(bOff, bLen));
                    // Import names are joined with commas into one text.
                    if ((flags & kVerHasImports) && iOff + iLen <= all.size())
                        for (const std::string& name : SplitImportList(all.subspan(iOff, iLen)))
                            imports += (imports.empty() ? "" : ",") + ToUtf8(name);
                }
                const auto& d = decoded[i];
                // A version whose high and low halves are both 0 is stored as NULL text, while the
                // raw halves are still written.
                const std::string path = Field({rec, verrec::kSize}, verrec::kPath, verrec::kPathSize),
                                  longName = Field({rec, verrec::kSize}, verrec::kLongName, verrec::kLongNameSize),
                                  version = high | low ? DottedVersion(high, low) : std::string(),
                                  company = ToUtf8(VersionStringValue(d, "CompanyName")),
                                  product = ToUtf8(VersionStringValue(d, "ProductName")),
                                  productVersion = ToUtf8(VersionStringValue(d, "ProductVersion")),
                                  description = ToUtf8(VersionStringValue(d, "FileDescription"));
                const Value v[] = {Value::Of(n), Value::Of(int64_t(i)), Value::Of(path), Value::OrNull(longName),
                                   Value::OrNull(version), Value::Of(int64_t(high)), Value::Of(int64_t(low)),
                                   Value::Of(int64_t(GetU32(rec + verrec::kCrc))), Value::OrNull(company),
                                   Value::OrNull(product), Value::OrNull(productVersion), Value::OrNull(description),
                                   Value::OrNull(imports)};
                if (!w->Row(v)) return false;
            }
            if (!w->Finish()) return false;
        }
        // One row per decoded name and value, keyed by the same request_index as the versions row.
        auto w = db_.Writer("version_strings", {"machine_number", "request_index", "string_table", "name", "value"});
        if (!w) return false;
        for (size_t i = 0; i < decoded.size(); ++i) {
            for (const VersionString& vs : decoded[i]) {
                const std::string table = ToUtf8(vs.table), name = ToUtf8(vs.key), value = ToUtf8(vs.value);
                const Value v[] = {Value::Of(n), Value::Of(int64_t(i)), Value::Of(table), Value::Of(name), Value::Of(value)};
                if (!w->Row(v)) return false;
            }
        }
        return w->Finish();
    }

    bool Strings(int64_t n, const ResultImage& r) {
        auto w = db_.Writer("file_strings", {"machine_number", "request_index", "path", "long_name", "crc32", "strings"});
        if (!w) return false;
        for (size_t i = 0; i < r.strings.present; ++i) {
            const uint8_t* rec = r.strings.records.data() + i * strrec::kSize;
            std::string runs;
            bool have = false;
            // A missing data object gives NULL strings, while a present but empty one gives empty
            // text.
            if (const auto* data = Data(r, GetI16(rec + strrec::kDataId))) {
                have = true;
                // The data is a series of NUL-terminated runs. Empty runs are dropped and the rest
                // joined with newlines, e.g. "AB", NUL, NUL, "CD" gives "AB" and "CD" on two
                // lines. A last run without a NUL ends the loop.
                for (std::string_view rest = AsText(*data); !rest.empty();) {
                    const size_t end = rest.find('\0');
                    const std::string_view run = rest.substr(0, end);
                    if (!run.empty()) runs += (runs.empty() ? "" : "\n") + ToUtf8(run);
                    if (end == std::string_view::npos) break;
                    rest.remove_prefix(end + 1);
                }
            }
            const std::string path = Field({rec, strrec::kSize}, strrec::kPath, strrec::kPathSize),
                              longName = Field({rec, strrec::kSize}, strrec::kLongName, strrec::kLongNameSize);
            const Value v[] = {Value::Of(n), Value::Of(int64_t(i)), Value::Of(path), Value::OrNull(longName),
                               Value::Of(int64_t(GetU32(rec + strrec::kCrc))), have ? Value::Of(runs) : Value::None()};
            if (!w->Row(v)) return false;
        }
        return w->Finish();
    }

    bool Captured(int64_t n, const ResultImage& r) {
        auto w = db_.Writer("config_files", {"machine_number", "entry", "name", "platform", "date", "time", "size",
                                            "complete", "object_id", "contents"});
        if (!w) return false;
        for (size_t i = 0; i < r.captured.size(); ++i) {
            const CapturedFile& c = r.captured[i];
            // c.time holds the DOS date in its high 16 bits and the DOS time in its low 16 bits.
            const std::string name = SystemFileName(c.file), platform = SystemFilePlatform(c.flags),
                              date = IsoDate(uint16_t(c.time >> 16)), time = IsoTime(uint16_t(c.time));
            auto it = r.contents.find(c.copy);
            // complete is 1 unless the copy is flagged incomplete. contents is NULL when it was
            // not requested or did not read as sound.
            const Value v[] = {Value::Of(n), Value::Of(int64_t(i)), Value::Of(name), Value::Of(platform),
                               Value::OrNull(date), Value::OrNull(time),
                               c.size >= 0 ? Value::Of(int64_t(c.size)) : Value::None(),
                               Value::Of(int64_t(c.flags & kCopyIncomplete ? 0 : 1)), Value::Of(int64_t(c.copy)),
                               it == r.contents.end() ? Value::None() : Value::OfBlob(AsText(it->second))};
            if (!w->Row(v)) return false;
        }
        return w->Finish();
    }

    Database& db_;
    std::string runStarted_;
    std::vector<std::unique_ptr<Statement>> deletes_;
    std::unique_ptr<Statement> log_;
};

// What the database holds of a machine from the last ingest.
struct Known {
    // Set when result_size was non-NULL, meaning the last ingest stored a result file for the
    // machine.
    bool hasResult = false;
    // NULL columns read as 0.
    int64_t size = 0, mtime = 0, checksum = 0;
};

// Fingerprint of the store record plus each drive path as MachineDrives derives it from
// remoteNames, so a change in either changes it.
uint32_t RecordChecksum(const MachineRecord& m, std::span<const uint8_t> remoteNames) {
    uint32_t crc = Crc32Update(0, m);
    for (const MachineDrive& d : MachineDrives(m, remoteNames))
        crc = Crc32Update(crc, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.path.data()), d.path.size()));
    return crc;
}

// The database's message in `error`, the open transaction rolled back: false.
bool DatabaseFailed(Database& db, bool rollback, std::string* error) {
    *error = db.Error();
    // The error text is copied first, because Rollback runs a further statement on the same
    // database.
    if (rollback) db.Rollback();
    return false;
}

// Two uppercase hex digits per byte.
std::string Hex(std::span<const uint8_t> bytes) {
    std::string s;
    for (uint8_t b : bytes) s += Printf("%02X", unsigned(b));
    return s;
}

// Replaces each listed key with a delete and an insert, all in one transaction. Keys not in the
// list keep their earlier values. When the options file cannot be read, its keys stay as a
// previous run left them.
bool WriteSiteInfo(Database& db, const MachineStoreImage& store, const std::string& runStarted, std::string* error) {
    std::vector<std::pair<std::string, std::string>> info;
    std::array<uint8_t, kLibraryIdentitySize> identity{};
    if (ReadLibraryIdentity(identity)) info.emplace_back("library_identity", Hex(identity));
    std::array<uint8_t, kClientOptionsFixedSize> options{};
    OptionsFileRead read;
    if (ReadOptionsFile(options, &read)) {
        info.emplace_back("extensions", ToUtf8(read.extensionText));
        info.emplace_back("scan_enabled", std::to_string(GetU16(options, opt::kScanEnabled)));
        info.emplace_back("bios_test", std::to_string(GetU16(options, opt::kBiosTest)));
        static const char* kUnits[] = {"days", "weeks", "months"};
        // A unit outside 0 to 2 shows as "units". For example, value 2 with unit 1 gives "2
        // weeks".
        const uint16_t unit = GetU16(options, opt::kRescanUnit);
        info.emplace_back("rescan_interval", std::to_string(GetU16(options, opt::kRescanValue)) + " " +
                                                 (unit < 3 ? kUnits[unit] : "units"));
    }
    info.emplace_back("machine_count", std::to_string(store.records.size()));
    info.emplace_back("next_number", std::to_string(GetU16(store.header.data() + mfh::kNextNumber)));
    info.emplace_back("last_ingest", runStarted);
    auto del = db.Prepare("DELETE FROM site_info WHERE key = $1");
    auto ins = db.Prepare("INSERT INTO site_info (key, value) VALUES ($1, $2)");
    if (!del || !ins || !db.Begin()) return DatabaseFailed(db, false, error);
    for (const auto& [k, v] : info) {
        const Value key[] = {Value::Of(k)}, row[] = {Value::Of(k), Value::Of(v)};
        if (!del->Bind(key) || del->Step() != 0 || !ins->Bind(row) || ins->Step() != 0)
            return DatabaseFailed(db, true, error);
    }
    // A failed commit reports the error without a further rollback.
    return db.Commit() || DatabaseFailed(db, false, error);
}

}  // namespace

std::string SiteLibraryDirectory(const std::string& siteDir) {
    std::string dos = host::ToDosPath(siteDir);
    if (dos.empty()) return {};
    if (dos.back() != '\\') dos += '\\';
    return Upper(dos);
}

bool IngestSite(const std::string& siteDir, Database& db, const IngestOptions& options, IngestSummary* summary,
                std::string* error) {
    *summary = IngestSummary{};
    const std::string library = SiteLibraryDirectory(siteDir);
    if (library.empty() || !host::IsDirectory(library)) {
        *error = siteDir + ": not a site library directory";
        return false;
    }
    // Client().LibraryFile below builds its paths from this directory.
    Client().LibraryDirectory = library;
    if (!EnsureSchema(db, error)) return false;

    // The store is read whole and closed before anything else happens.
    MachineStoreImage store;
    // Without a machine store there are zero machines, and every machine the database knows is
    // then removed.
    if (host::Exists(Client().LibraryFile(kMachineFileName))) {
        MachineFileHeader header{};
        ObjectPool pool = OpenMachineFile(kPoolRead, 1, &header);
        if (!pool) {
            *error = siteDir + "/" + kMachineFileName + ": cannot be read (held by a client, or not a machine store)";
            return false;
        }
        // A store of any other version is rejected without being read.
        std::string problem = GetU16(header.data() + mfh::kVersion) == kMachineFileVersion
                                  ? ReadMachineStore(pool, header, &store)
                                  : std::string("not a machine store");
        // Closed whether or not the read succeeded, before any database work begins.
        hDCCloseObjectPool(pool, 100);
        if (!problem.empty()) {
            *error = siteDir + "/" + kMachineFileName + ": " + problem;
            return false;
        }
    }
    summary->machines = int(store.records.size());

    const int64_t now = host::UnixTimeNow();
    const CivilTime t = LocalCivilTime(now);
    // The run's local start time in "YYYY-MM-DD HH:MM:SS" form labels the site info, every log row
    // and each ingested machine.
    const std::string runStarted = Printf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    if (!WriteSiteInfo(db, store, runStarted, error)) return false;
    {
        Catalog catalog;
        // An unreadable or bad catalog is reported in the summary rather than failing the ingest.
        // The database's current catalog is left and the run goes on.
        if (!ReadSiteCatalog(siteDir, &catalog, &summary->catalogProblem)) {
            summary->catalogProblem += "; the database keeps the catalog it had";
        } else if (!StoreCatalog(db, catalog, error)) {
            return false;
        } else {
            summary->catalogRows = int(catalog.rows.size());
        }
    }

    std::map<int64_t, Known> known;
    {
        QueryResult q;
        // Loads every machine's stored fingerprint. Integer columns arrive as decimal text and are
        // parsed with std::stoll.
        if (!RunQuery(db, "SELECT machine_number, result_size, result_mtime, result_checksum FROM machines", {}, &q))
            return DatabaseFailed(db, false, error);
        for (size_t i = 0; i < q.rows.size(); ++i) {
            Known k;
            const auto& row = q.rows[i];
            // NULL reads as 0, so a machine stored without a result has size and time 0.
            auto number = [&](int c) { return row[c].null ? int64_t(0) : std::stoll(row[c].text); };
            k.hasResult = !row[1].null;
            k.size = number(1);
            k.mtime = number(2);
            k.checksum = number(3);
            known[number(0)] = k;
        }
    }

    // Sizes and times of the library's files, from one listing.
    std::map<std::string, host::DirEntry> listing;
    {
        host::DirEnum dir;
        host::DirEntry e;
        // One listing gives the size and write time of every result file, matched by uppercased
        // short name.
        if (dir.Open(library, false))
            while (dir.Next(&e))
                if (e.isRegular) listing[Upper(e.shortName)] = e;
    }

    Writer writer(db, runStarted);
    if (!writer.Prepare()) return DatabaseFailed(db, false, error);
    std::set<int64_t> seen;
    for (const MachineRecord& m : store.records) {
        const int number = GetI16(m.data() + mi::kMachineNumber);
        // Recorded before any skip, so a machine skipped this run is not later removed as gone
        // from the store.
        seen.insert(number);
        const std::string file = InventoryFileName(int16_t(number));
        const uint32_t recordCrc = RecordChecksum(m, store.remoteNames);
        // Skipped machines keep their existing rows and are logged in the final transaction.
        auto skip = [&](const std::string& reason) {
            summary->skipped.push_back({number, file, reason});
        };
        auto it = listing.find(Upper(file));
        ResultImage image;
        uint64_t size = 0;
        int64_t mtime = 0;
        // Without a result file the fingerprint is the record checksum alone.
        uint32_t checksum = recordCrc;
        bool haveResult = false;
        if (it != listing.end()) {
            size = it->second.size;
            mtime = it->second.writeTime;
            const std::string dos = library + file;
            // A client that holds its result file open for writing allows no reader:
            // the file is left for the next ingest.
            host::File probe;
            // Only a sharing violation is reported as in use; any other open failure reads "cannot
            // be opened".
            if (!probe.Open(dos, host::Access::Read, host::Share::Read)) {
                skip(probe.LastError() == host::FileError::SharingViolation ? "in use by a client writing it"
                                                                              : "cannot be opened");
                continue;
            }
            // The probe is closed before the pool is opened on the same file.
            probe.Close();
            ObjectPool pool = hDCOpenObjectPool(dos, kPoolRead, 1);
            if (!pool) {
                skip("cannot be opened as a result file (in use, or not a pool file)");
                continue;
            }
            std::string problem = ReadResult(pool, options, &image);
            // Closed before any rows are written; the ResultImage already holds everything Writer
            // needs.
            hDCCloseObjectPool(pool, 100);
            if (!problem.empty()) {
                skip(problem);
                continue;
            }
            haveResult = true;
            // The 4 in-memory bytes of the header checksum are folded into the record checksum, so
            // a change to either the store record or the file's headers changes the fingerprint.
            checksum = Crc32Update(recordCrc, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&image.checksum), 4));
            // Rows written without the captured files' contents differ from rows written
            // with them: a run that asks for them takes the machine again.
            if (options.contents) checksum = Crc32Update(checksum, std::span<const uint8_t>(kContentsMark));
        }
        auto k = known.find(number);
        // A machine is unchanged only with a known row, the same presence of a result, the same
        // fingerprint, and for a result file the same size and write time. A result file rewritten
        // with identical headers but a new write time is taken again.
        if (k != known.end() && k->second.hasResult == haveResult && k->second.checksum == int64_t(checksum) &&
            (!haveResult || (k->second.size == int64_t(size) && k->second.mtime == mtime))) {
            ++summary->unchanged;
            continue;
        }
        // Each machine gets its own transaction, so a refused machine is rolled back alone and the
        // loop moves on.
        if (!db.Begin()) return DatabaseFailed(db, false, error);
        if (!writer.Machine(m, store.remoteNames, file, haveResult ? &image : nullptr, size, mtime, checksum) ||
            !writer.Log(number, haveResult ? file : "", "ingested", "") || !db.Commit()) {
            // Copied before Rollback, which runs a further statement.
            const std::string why = db.Error();
            db.Rollback();
            skip("the database refused it: " + why);
            continue;
        }
        ++summary->ingested;
    }

    // Machines that left the store leave the database; skipped ones are logged.
    if (!db.Begin()) return DatabaseFailed(db, false, error);
    // Each known machine not seen in the store loses its rows in every machine table and gets a
    // "removed" log row.
    for (const auto& [number, k] : known) {
        if (seen.count(number)) continue;
        if (!writer.Delete(int(number)) || !writer.Log(int(number), "", "removed", "no longer in the machine store"))
            return DatabaseFailed(db, true, error);
        ++summary->removed;
    }
    // Skips are logged here rather than as they happen, in the same transaction as the removals.
    for (const SkippedMachine& s : summary->skipped)
        if (!writer.Log(s.number, s.file, "skipped", s.reason)) return DatabaseFailed(db, true, error);
    // A failed commit reports the error without a further rollback.
    return db.Commit() || DatabaseFailed(db, false, error);
}

}  // namespace corvane::site
