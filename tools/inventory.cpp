// cvadmin inventory: prints a machine's result file, read-only, as text or JSON.
#include "tools/inventory.h"

#include <array>
#include <cstdio>
#include <map>
#include <vector>

#include "common/codec.h"
#include "common/dosdate.h"
#include "common/text.h"
#include "host/dosnames.h"
#include "host/file.h"
#include "tmshare/invread.h"
#include "tmshare/tminv.h"
#include "tools/commands.h"

namespace corvane::tools {
namespace {

// Byte size of one directory or file record; record i of a set's table starts at i * kRec.
constexpr size_t kRec = filerec::kSize;

// A registered section: the member name its JSON value goes under, the function that renders it,
// its help line, and how many words its option takes from the command line after it.
struct Section {
    std::string jsonKey;
    InventorySectionFn fn;
    std::string help;
    int argCount = 0;
};

// The section registry, keyed by option text. It is a function-local static, so registrars in
// other translation units find the map already built whatever order static initialisation runs in.
// std::map keeps options sorted, and that order is the order of the help lines.
std::map<std::string, Section>& Sections() {
    static std::map<std::string, Section> sections;
    return sections;
}

// A formatted line of any length: deep paths and long names are never cut.
std::string Format(const char* fmt, auto... args) {
    // A first call with a null buffer only measures: snprintf returns the length the text needs,
    // without the terminator. A result of zero or less covers both empty output and an encoding
    // error, and both give an empty string.
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) return {};
    // The extra byte holds the terminator that snprintf always writes, and the resize then drops
    // it. For example, "0x%04X" of 10 gives n = 6, a 7-byte buffer and the final string "0x000A".
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.resize(size_t(n));
    return out;
}

// Four upper-case hex digits, zero padded: 0x1F becomes "0x001F".
std::string Hex4(uint16_t v) { return Format("0x%04X", unsigned(v)); }

// Names of the set header bits, always in this fixed order. Bits without a name here are skipped,
// so a nonzero value can still give an empty list.
std::vector<std::string> HeaderFlagNames(uint16_t flags) {
    std::vector<std::string> names;
    if (flags & kHdrRecordsAdded) names.push_back("records added");
    if (flags & kHdrScanBegun) names.push_back("scan begun");
    if (flags & kHdrProgressSaved) names.push_back("progress saved");
    if (flags & kHdrShareScans) names.push_back("share scans");
    if (flags & kHdrScanEverBegun) names.push_back("scan ever begun");
    return names;
}

// The same naming for the flag word of a scan-entry stamp; unnamed bits are skipped here too.
std::vector<std::string> StampFlagNames(uint16_t flags) {
    std::vector<std::string> names;
    if (flags & kStampAdded) names.push_back("added");
    if (flags & kStampCleared) names.push_back("cleared");
    if (flags & kStampTruncated) names.push_back("truncated");
    if (flags & kStampComplete) names.push_back("complete");
    if (flags & kStampUnderWay) names.push_back("under way");
    return names;
}

// Joins the names with ", " between them; an empty list gives an empty string.
std::string JoinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Builds a JSON array of the names, each escaped by JsonString; an empty list gives "[]".
std::string JsonNames(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + JsonString(names[i]);
    return out + "]";
}

// Both 0 and 0xFFFF become JSON null, although the text view prints "none" and "unknown" for them.
// JSON readers therefore see one marker for every absent date.
std::string JsonDate(uint16_t date) {
    return date == 0 || date == 0xFFFF ? "null" : JsonString(DosDateText(date));
}
// Only 0xFFFF is null here; a time of 0 is printed as a real time.
std::string JsonTime(uint16_t time) { return time == 0xFFFF ? "null" : JsonString(DosTimeText(time)); }

// One share-map entry: its path text and a number that the text view turns into a drive letter.
struct Share {
    std::string path;
    uint16_t number = 0;
};

// From a set's scan entry: the flags and date of the directory stamp, the directory count, and the
// file count.
struct ScanEntryState {
    uint16_t flags = 0, date = 0;
    unsigned dirs = 0, files = 0;
};
// The set must be 1 or 2 for ScanEntryOffset. The file stamp supplies only its count; flags and
// date come from the directory stamp.
ScanEntryState EntryState(std::span<const uint8_t> counts, int set) {
    const uint8_t* p = counts.data() + ScanEntryOffset(set);
    return {GetU16(p + scanentry::kDirStamp + stamp::kFlags), GetU16(p + scanentry::kDirStamp + stamp::kDate),
            GetU16(p + scanentry::kDirStamp + stamp::kCount), GetU16(p + scanentry::kFileStamp + stamp::kCount)};
}

// The set shown when none is asked for: the last complete scan, which the other set
// still holds while a new one fills the active set; the active set when neither is.
int DefaultSet(std::span<const uint8_t> counts, int active) {
    // A complete active set wins. Otherwise 3 - active swaps 1 and 2. For example, if active is 2
    // and under way while set 1 is complete, the result is 1. If neither set is complete, the
    // result stays 2.
    if (EntryState(counts, active).flags & kStampComplete) return active;
    return EntryState(counts, 3 - active).flags & kStampComplete ? 3 - active : active;
}

// One line on where the scan stands: the set shown and what the active set is doing.
// Directory counts are those of the scan entries, the 27 tree nodes included;
// the entries of a scan are the directories it found and its files.
std::string ScanStateText(std::span<const uint8_t> counts, int active, int shown) {
    // The directory count includes the kTreeNodes tree nodes, so they are subtracted, with a floor
    // of 0 when the count is smaller. For example, 40 directories and 100 files give 13 + 100 =
    // 113 entries.
    const ScanEntryState a = EntryState(counts, active);
    const unsigned entries = (a.dirs > kTreeNodes ? a.dirs - kTreeNodes : 0) + a.files;
    std::string out;
    if (a.flags & kStampComplete)
        out = Format("complete in set %d, %u directories, %u files%s", active, a.dirs, a.files,
                     a.flags & kStampTruncated ? "; truncated at the result file's capacity" : "");
    else if (a.flags & kStampUnderWay)
        out = Format("a new scan was begun on %s in set %d and holds %u entries so far", DosDateText(a.date).c_str(),
                     active, entries);
    else
        out = Format("not begun in set %d", active);
    // A second clause is added only when the set shown is not the active one. That happens through
    // --set, or when DefaultSet fell back to the other, complete set.
    if (shown != active) {
        const ScanEntryState o = EntryState(counts, shown);
        out += Format("; shown is %s scan in set %d, %u directories, %u files",
                      o.flags & kStampComplete ? "the last complete" : "the", shown, o.dirs, o.files);
    }
    return out;
}

// Tree-node indices get a trailing backslash added to their stored path; deeper directories are
// shown exactly as stored.
std::string DirDisplay(const InventorySetImage& s, uint32_t i) {
    return i < kTreeNodes ? s.paths[i] + "\\" : s.paths[i];
}

// Parses the arguments, opens the pool, checks the header, loads one set and then renders text or
// JSON. All output is collected in one string and written only at the end, so any failure,
// including a section's, prints nothing but the error.
int InventoryCommand(const std::vector<std::string>& args) {
    std::string file;
    int wantSet = 0;
    bool json = false;
    std::vector<const Section*> extra;
    std::vector<std::vector<std::string>> extraArgs;
    // Options may come in any order. The single word that is not an option is the file, and a
    // section option swallows its argCount words, so those words are never read as a file or an
    // option.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--set") {
            // Only exactly "1" or "2" is accepted, so subtracting '0' yields 1 or 2. A wantSet of
            // 0 means "use DefaultSet".
            if (i + 1 >= args.size() || (args[i + 1] != "1" && args[i + 1] != "2"))
                return UsageFail("--set takes 1 or 2");
            wantSet = args[++i][0] - '0';
        } else if (auto it = Sections().find(a); it != Sections().end()) {
            const size_t n = size_t(it->second.argCount);
            // args.size() - i - 1 counts the words left after the option; it cannot underflow
            // because i < args.size().
            if (args.size() - i - 1 < n) return UsageFail(a + " takes " + std::to_string(n) + " arguments");
            extra.push_back(&it->second);
            // The words are copied per occurrence, so extra and extraArgs stay parallel by index.
            // A section given twice runs twice.
            extraArgs.emplace_back(args.begin() + long(i + 1), args.begin() + long(i + 1 + n));
            i += n;
        } else if (!a.empty() && a[0] == '-') {
            return UsageFail("inventory: unknown option '" + a + "'");
        } else if (file.empty()) {
            file = a;
        } else {
            return UsageFail("inventory: one result file at a time");
        }
    }
    if (file.empty()) return UsageFail("inventory: a result file is needed");

    std::string dos = host::ToDosPath(file);
    if (dos.empty() || !host::Exists(dos)) return Fail(file + ": no such file");
    if (host::IsDirectory(dos)) return Fail(file + ": is a directory, not a result file");
    if (!host::IsRegularFile(dos)) return Fail(file + ": not a regular file");
    ObjectPool pool = hDCOpenObjectPool(dos, kPoolRead, 1);
    if (!pool) return Fail(file + ": cannot be opened (unreadable, in use, or not a pool file)");
    // Closes the pool on every return path from here on, including header failures and section
    // errors.
    struct Closer {
        ObjectPool p;
        ~Closer() { hDCCloseObjectPool(p, 100); }
    } closer{pool};

    std::array<uint8_t, kScanHeaderSize> header{};
    std::array<uint8_t, kCountersObjectSize> counts{};
    // The || chain short-circuits. The header must read in full, its format version must be at
    // least kInventoryFormatVersion, and the counters must read in full. Any of these failing
    // gives the same not-a-result-file message.
    if (hDCReadObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize) ||
        GetU16(header, scanhdr::kFormatVersion) < kInventoryFormatVersion ||
        hDCReadObject(pool, kCountersId, counts.data(), 0, kCountersObjectSize) != int32_t(kCountersObjectSize))
        return Fail(file + ": not a Corvane result file");
    uint16_t flags = GetU16(header, scanhdr::kHeaderFlags);
    int active = GetU16(header, scanhdr::kActiveSet);
    // Any value other than 1 or 2 is treated as damage instead of being defaulted, because
    // DefaultSet and ScanEntryOffset rely on 3 - active.
    if (active != 1 && active != 2) return Fail(file + ": damaged result file: active set " + std::to_string(active));
    const int set = wantSet ? wantSet : DefaultSet(counts, active);

    InventorySetImage s;
    bool notStarted = false;
    // A non-empty return means failure. notStarted separates a set that was never filled from real
    // damage, and only damage is labelled as such.
    std::string problem = LoadInventorySet(pool, counts, set, &s, &notStarted);
    if (!problem.empty()) {
        if (notStarted) return Fail(file + ": " + problem);
        return Fail(file + ": damaged result file: " + problem);
    }

    std::vector<Share> shares;
    // The share map is read only when the header says shares were scanned. A missing map leaves
    // the list empty; only a damaged one fails.
    if (flags & kHdrShareScans) {
        std::vector<uint8_t> table;
        if (ReadWholeObject(pool, kShareMapId, &table, sharemap::kMaxSize) == ObjectState::Damaged)
            return Fail(file + ": damaged result file: " + DamagedObjectText(kShareMapId));
        // Steps over whole entries only, so a trailing partial entry is ignored. For example, a
        // table 2.5 entries long yields two shares.
        for (size_t at = 0; at + sharemap::kEntrySize <= table.size(); at += sharemap::kEntrySize)
            shares.push_back({std::string(FieldText(std::span<const uint8_t>(table).subspan(at, sharemap::kPathSize))),
                              GetU16(table.data() + at + sharemap::kNumber)});
    }

    struct EntryRow {
        std::string name;
        size_t offset;
    };
    // The three scan entries in the counters object, listed in this order by both outputs.
    const EntryRow entries[] = {{"fixed", counters::kFixedEntry},
                                {"set 1", ScanEntryOffset(1)},
                                {"set 2", ScanEntryOffset(2)}};
    // Directories shown: the drives that hold something, then every recorded one.
    std::vector<bool> holdsFiles(s.dirCount, false);
    // Marks every directory that is the parent of at least one file in the set.
    for (uint32_t i = 0; i < s.fileCount; ++i)
        holdsFiles[GetU32(s.files.data() + size_t(i) * kRec + filerec::kParentIndex)] = true;
    std::vector<uint32_t> shownDirs;
    // Starts at 1, so record 0 is never listed. Every index from kTreeNodes up is listed; a tree
    // node is listed only if it holds files or has subdirectories.
    for (uint32_t i = 1; i < s.dirCount; ++i)
        if (i >= kTreeNodes || holdsFiles[i] || GetU16(s.dirs.data() + size_t(i) * kRec + filerec::kChildCount) > 0)
            shownDirs.push_back(i);

    // Template view; each section gets a copy carrying its own argument words.
    InventoryView view{pool, file, header, set, {}};
    std::string out;
    if (!json) {
        out += "File: " + file + "\n";
        out += "Format version: " + Hex4(GetU16(header, scanhdr::kFormatVersion)) + "\n";
        out += "Header flags: " + Hex4(flags) + " (" + JoinNames(HeaderFlagNames(flags)) + ")\n";
        out += "Last completed scan: " + DosDateText(GetU16(header, scanhdr::kCompletedDate)) + "\n";
        out += "Active set: " + std::to_string(active) + "\n";
        out += "Long names stored: " + std::to_string(GetU16(counts, counters::kLongNameCount)) + "\n";
        // The number is taken modulo 26 before becoming a letter, so 3 and 29 both show as 'D'.
        for (const Share& sh : shares)
            out += Format("Share: %s as %c:\n", sh.path.c_str(), char('A' + (sh.number % 26)));
        out += "Scan entries:\n";
        for (const EntryRow& e : entries) {
            const uint8_t* p = counts.data() + e.offset;
            // Two lines per entry, directory stamp then file stamp, giving six lines in all.
            for (size_t st : {scanentry::kDirStamp, scanentry::kFileStamp}) {
                uint16_t f = GetU16(p + st + stamp::kFlags);
                out += Format("  %-6s %-11s %5u  %-10s %s (%s)\n", e.name.c_str(),
                              st == scanentry::kDirStamp ? "directories" : "files",
                              unsigned(GetU16(p + st + stamp::kCount)),
                              DosDateText(GetU16(p + st + stamp::kDate)).c_str(), Hex4(f).c_str(),
                              JoinNames(StampFlagNames(f)).c_str());
            }
        }
        out += "Scan: " + ScanStateText(counts, active, set) + "\n";
        // These counts come from the loaded set, not from the stamps printed above, so the two can
        // differ.
        out += Format("Set %d: %u directories, %u files\n", set, unsigned(s.dirCount), unsigned(s.fileCount));
        out += "Directories:\n";
        for (uint32_t i : shownDirs) {
            const uint8_t* rec = s.dirs.data() + size_t(i) * kRec;
            std::string longName = RecordLongName(s, rec);
            out += Format("  [%u] %s  %s %s  subdirectories %u", unsigned(i), DirDisplay(s, i).c_str(),
                          DosDateText(GetU16(rec + filerec::kDate)).c_str(),
                          DosTimeText(GetU16(rec + filerec::kTime)).c_str(),
                          unsigned(GetU16(rec + filerec::kChildCount)));
            if (!longName.empty()) out += "  long name \"" + longName + "\"";
            out += "\n";
        }
        out += "Files:\n";
        // Every file of the set is listed, unlike directories, which are filtered through
        // shownDirs.
        for (uint32_t i = 0; i < s.fileCount; ++i) {
            const uint8_t* rec = s.files.data() + size_t(i) * kRec;
            uint32_t parent = GetU32(rec + filerec::kParentIndex);
            std::string longName = RecordLongName(s, rec);
            // Uses the parent's stored path plus one backslash. For a parent that is a tree node,
            // this gives the same single separator that DirDisplay would.
            out += Format("  %s\\%s  %u bytes  %s %s", s.paths[parent].c_str(), RecordShortName(rec).c_str(),
                          unsigned(GetU32(rec + filerec::kSizeOrFirstChild)),
                          DosDateText(GetU16(rec + filerec::kDate)).c_str(),
                          DosTimeText(GetU16(rec + filerec::kTime)).c_str());
            if (!longName.empty()) out += "  long name \"" + longName + "\"";
            out += "\n";
        }
        // Sections run in command-line order, after the tree. A failing section discards all
        // output built so far.
        for (size_t k = 0; k < extra.size(); ++k) {
            const Section* sec = extra[k];
            InventoryView v = view;
            v.args = extraArgs[k];
            std::string part, error;
            if (!sec->fn(v, false, &part, &error)) return Fail(file + ": " + error);
            out += part;
        }
    } else {
        // One JSON object built by string concatenation, with its members in a fixed order.
        out += "{\"file\":" + JsonString(file);
        out += ",\"header\":{\"formatVersion\":" + std::to_string(GetU16(header, scanhdr::kFormatVersion)) +
               ",\"flags\":" + std::to_string(flags) + ",\"flagNames\":" + JsonNames(HeaderFlagNames(flags)) +
               ",\"completedDate\":" + JsonDate(GetU16(header, scanhdr::kCompletedDate)) +
               ",\"activeSet\":" + std::to_string(active) +
               ",\"longNameCount\":" + std::to_string(GetU16(counts, counters::kLongNameCount)) + "}";
        out += ",\"shares\":[";
        for (size_t i = 0; i < shares.size(); ++i)
            out += std::string(i ? "," : "") + "{\"path\":" + JsonString(shares[i].path) +
                   ",\"number\":" + std::to_string(shares[i].number) + "}";
        out += "],\"scanEntries\":[";
        for (size_t k = 0; k < std::size(entries); ++k) {
            const uint8_t* p = counts.data() + entries[k].offset;
            out += std::string(k ? "," : "") + "{\"name\":" + JsonString(entries[k].name);
            for (size_t st : {scanentry::kDirStamp, scanentry::kFileStamp}) {
                uint16_t f = GetU16(p + st + stamp::kFlags);
                out += std::string(",\"") + (st == scanentry::kDirStamp ? "directories" : "files") +
                       "\":{\"count\":" + std::to_string(GetU16(p + st + stamp::kCount)) +
                       ",\"date\":" + JsonDate(GetU16(p + st + stamp::kDate)) + ",\"flags\":" + std::to_string(f) +
                       ",\"flagNames\":" + JsonNames(StampFlagNames(f)) + "}";
            }
            out += "}";
        }
        // The same scan-state sentence as in the text view, carried as a JSON string.
        out += "],\"scan\":" + JsonString(ScanStateText(counts, active, set));
        out += ",\"set\":" + std::to_string(set);
        // directoryCount counts every record of the set, while the "directories" array lists only
        // shownDirs.
        out += ",\"directoryCount\":" + std::to_string(s.dirCount) + ",\"fileCount\":" + std::to_string(s.fileCount);
        out += ",\"directories\":[";
        for (size_t k = 0; k < shownDirs.size(); ++k) {
            uint32_t i = shownDirs[k];
            const uint8_t* rec = s.dirs.data() + size_t(i) * kRec;
            std::string longName = RecordLongName(s, rec);
            // Unlike the text view, this also exposes the raw parent and first-child indices, and
            // uses null for an absent long name.
            out += std::string(k ? "," : "") + "{\"index\":" + std::to_string(i) +
                   ",\"path\":" + JsonString(DirDisplay(s, i)) + ",\"shortName\":" + JsonString(RecordShortName(rec)) +
                   ",\"longName\":" + (longName.empty() ? "null" : JsonString(longName)) +
                   ",\"date\":" + JsonDate(GetU16(rec + filerec::kDate)) +
                   ",\"time\":" + JsonTime(GetU16(rec + filerec::kTime)) +
                   ",\"parent\":" + std::to_string(GetU32(rec + filerec::kParentIndex)) +
                   ",\"firstChild\":" + std::to_string(GetU32(rec + filerec::kSizeOrFirstChild)) +
                   ",\"subdirectories\":" + std::to_string(GetU16(rec + filerec::kChildCount)) + "}";
        }
        out += "],\"files\":[";
        for (uint32_t i = 0; i < s.fileCount; ++i) {
            const uint8_t* rec = s.files.data() + size_t(i) * kRec;
            uint32_t parent = GetU32(rec + filerec::kParentIndex);
            std::string longName = RecordLongName(s, rec);
            // "directory" uses the DirDisplay form of the parent, while "path" joins the stored
            // parent path with the short name.
            out += std::string(i ? "," : "") + "{\"directory\":" + JsonString(DirDisplay(s, parent)) +
                   ",\"path\":" + JsonString(s.paths[parent] + "\\" + RecordShortName(rec)) +
                   ",\"shortName\":" + JsonString(RecordShortName(rec)) +
                   ",\"longName\":" + (longName.empty() ? "null" : JsonString(longName)) +
                   ",\"size\":" + std::to_string(GetU32(rec + filerec::kSizeOrFirstChild)) +
                   ",\"date\":" + JsonDate(GetU16(rec + filerec::kDate)) +
                   ",\"time\":" + JsonTime(GetU16(rec + filerec::kTime)) + "}";
        }
        out += "]";
        for (size_t k = 0; k < extra.size(); ++k) {
            const Section* sec = extra[k];
            InventoryView v = view;
            v.args = extraArgs[k];
            std::string part, error;
            if (!sec->fn(v, true, &part, &error)) return Fail(file + ": " + error);
            // Each section's value goes under its registered jsonKey, after the fixed members.
            out += ",\"" + sec->jsonKey + "\":" + part;
        }
        out += "}\n";
    }
    // The only write to stdout, reached only when every step before it succeeded.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// The options of the sections, one a line.
std::string InventoryDetails() {
    // The two fixed options come first, then one line per registered section in sorted option
    // order.
    std::string out = "  --set 1|2  the scan set shown (default: the last complete scan)\n  --json     one JSON document\n";
    for (const auto& [option, sec] : Sections()) {
        std::string words = option;
        // Only an argCount of 2 gets the "ID OUT" placeholder; sections with any other count show
        // the bare option.
        if (sec.argCount == 2) words += " ID OUT";
        out += Format("  %-10s %s\n", words.c_str(), sec.help.c_str());
    }
    return out;
}

// Registers the command under "inventory" with its usage line and the callback that lists section
// options.
const CommandRegistrar kInventory("inventory", InventoryCommand,
                                  "inventory FILE [--set 1|2] [--json] [--requests] [--bios] [--sysfiles] [--extract ID OUT]",
                                  InventoryDetails);

}  // namespace

InventorySectionRegistrar::InventorySectionRegistrar(const char* option, const char* jsonKey,
                                                     InventorySectionFn fn, const char* help) {
    // Re-registering an option replaces the earlier entry; this overload leaves argCount at 0.
    Sections()[option] = Section{jsonKey, fn, help};
}

InventorySectionRegistrar::InventorySectionRegistrar(const char* option, const char* jsonKey,
                                                     InventorySectionFn fn, const char* help,
                                                     int argCount) {
    Sections()[option] = Section{jsonKey, fn, help, argCount};
}

std::string DosDateText(uint16_t date) {
    // 0xFFFF is tested before 0, so each sentinel gets its own word.
    if (date == 0xFFFF) return "unknown";
    if (date == 0) return "none";
    // A time of 0 is passed in, and only the date fields of the result are used.
    CivilTime t = UnpackDosDateTime(date, 0);
    return Format("%04d-%02d-%02d", t.year, t.month, t.day);
}

std::string DosTimeText(uint16_t time) {
    if (time == 0xFFFF) return "unknown";
    // A date of 0 is passed in, and only the hour, minute and second are used.
    CivilTime t = UnpackDosDateTime(0, time);
    return Format("%02d:%02d:%02d", t.hour, t.minute, t.second);
}

}  // namespace corvane::tools
