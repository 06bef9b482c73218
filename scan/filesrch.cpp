#include "scan/filesrch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/codec.h"
#include "common/dosdate.h"
#include "common/text.h"
#include "common/utf8.h"
#include "diag/initterm.h"
#include "host/dosnames.h"
#include "scan/drives.h"
#include "tmshare/clientstate.h"
#include "tmshare/tminv.h"
#include "tmshare/tmmch.h"

namespace corvane {

WalkState& Walk() {
    static WalkState state;
    return state;
}

namespace {

constexpr const char kWalkSource[] = "Filesrch";
constexpr const char kMatchAll[] = "????????.???";
constexpr size_t kWorkBuffer = 255;      // longest list item, with its NUL
constexpr size_t kMaxRootPath = 258;     // longest root path
constexpr uint32_t kStackStep = 256;     // growth step of the directory stacks
// Behind the saved stack's terminator: the old form is a u32 count of the entries
// handled in the top directory; the present form starts with this marker and holds,
// for every saved entry in order, its short path and its host path below its root
// (each NUL-terminated), then the host name of the last entry handled in the top
// directory (empty when the walk was between directories).
constexpr size_t kResumeSkipBytes = 4;
constexpr char kResumeMarker[4] = {'N', 'A', 'M', 'E'};

// ------------------------------------------------------------------ lists

std::string LastComponentExtension(std::string_view s, bool* hasDot) {
    size_t dot = s.rfind('.');
    *hasDot = dot != std::string_view::npos;
    return *hasDot ? std::string(s.substr(dot + 1)) : std::string();
}

// The host directory of a DOS path's root ("C:\\" or "\\\\SERVER\\VOL\\"), and the rest of
// `hostDir` below it; false when `hostDir` does not lie below that root.
std::optional<std::string> RootHostOf(std::string_view dosPath) {
    std::string root(dosPath.substr(0, host::DosRootLength(dosPath)));
    if (root.size() == 2) root += '\\';
    auto h = host::ToHostPath(root);
    if (!h) return std::nullopt;
    while (h->size() > 1 && h->back() == '/') h->pop_back();
    return h;
}

bool SplitHostPath(std::string_view dosPath, const std::string& hostDir, std::string* rootHost,
                   std::string* relative) {
    auto h = RootHostOf(dosPath);
    if (!h) return false;
    const std::string& base = *h;
    if (hostDir == base) {
        relative->clear();
    } else if (base == "/" ? hostDir.starts_with('/') : hostDir.starts_with(base + "/")) {
        *relative = hostDir.substr(base == "/" ? 1 : base.size() + 1);
    } else {
        return false;
    }
    *rootHost = base;
    return true;
}

// True when the DOS path lies on one of this run's roots (a drive or share the
// run scans).
bool OnScannedRoot(std::string_view dosPath, const std::vector<std::string>& roots) {
    std::string path = Upper(dosPath);
    if (path.back() != '\\') path += '\\';
    for (const std::string& r : roots)
        if (path.starts_with(r)) return true;
    return false;
}

// The roots a fresh walk of this run would begin, upper-cased, each with its
// trailing backslash.
std::vector<std::string> ScannedRoots(const ClientState& c) {
    StringList list;
    std::vector<std::string> roots;
    if (!StringListInit(list)) return roots;
    ParseRootList(1, BuildRootText(c), list);
    for (uint32_t i = 0; i < list.Count(); ++i) {
        std::string r = Upper(list.At(i));
        if (r.back() != '\\') r += '\\';
        roots.push_back(r);
    }
    StringListFree(list);
    return roots;
}

// A saved root or directory that is not on a drive this run scans is not walked.
void ReportForeignSaved(std::string_view dosPath) {
    std::string text = "The saved directory " + std::string(dosPath) +
                       " is not on a drive or share this scan covers; it is left out.";
    CV_REPORT(kWalkSource, text.c_str(), 1);
}

// Short form and host directory of a DOS directory path that the walk saved in an
// earlier run; false when it no longer names a host directory.
bool ResolveDirectory(const std::string& dosPath, std::string* shortPath, std::string* hostPath) {
    auto host = host::ToHostPath(dosPath);
    if (!host) return false;
    size_t rootLen = host::DosRootLength(dosPath);
    std::string root = dosPath.substr(0, rootLen);
    std::vector<std::string> dosParts;
    for (size_t i = rootLen; i < dosPath.size();) {
        size_t j = dosPath.find('\\', i);
        if (j == std::string::npos) j = dosPath.size();
        if (j > i) dosParts.push_back(dosPath.substr(i, j - i));
        i = j + 1;
    }
    // The last components of the host path are the host names of the DOS ones.
    std::vector<std::string> hostParts;
    std::string h = *host;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    std::string rest = h;
    for (size_t k = 0; k < dosParts.size(); ++k) {
        size_t slash = rest.rfind('/');
        if (slash == std::string::npos) return false;
        hostParts.insert(hostParts.begin(), rest.substr(slash + 1));
        rest = slash == 0 ? "/" : rest.substr(0, slash);
    }
    std::string shortForm = root;
    std::string dir = rest;
    for (size_t k = 0; k < hostParts.size(); ++k) {
        if (!shortForm.empty() && shortForm.back() != '\\') shortForm += '\\';
        shortForm += host::ShortName(dir, hostParts[k]);
        dir = (dir == "/" ? "" : dir) + "/" + hostParts[k];
    }
    *shortPath = shortForm;
    *hostPath = h;
    return true;
}

void FreeWalkMemory(WalkState& w) {
    StringListFree(w.PatternList);
    StringListFree(w.RootList);
    DirStackFree(w.Stack);
    DirStackFree(w.ShortStack);
    DirStackFree(w.HostStack);
    w.enumeration.Close();
    w.LongNameBlock.clear();
    w.LongNameBlock.shrink_to_fit();
}

int InitStacks(WalkState& w) {
    if (!DirStackInit(w.Stack, -1, kStackStep) || !DirStackInit(w.ShortStack, -1, kStackStep) ||
        !DirStackInit(w.HostStack, -1, kStackStep))
        return 0;
    return 1;
}

void PushDirectory(WalkState& w, std::string_view path, std::string_view shortPath,
                   std::string_view hostPath, uint16_t tag) {
    // The three stacks move together; a push that fails leaves none of them longer.
    if (!DirStackPush(w.Stack, path, tag)) return;
    if (!DirStackPush(w.ShortStack, shortPath, tag)) {
        DirStackPop(w.Stack, nullptr);
        return;
    }
    if (!DirStackPush(w.HostStack, hostPath, tag)) {
        DirStackPop(w.Stack, nullptr);
        DirStackPop(w.ShortStack, nullptr);
    }
}

void ClosePool(uint16_t compactPercent) {
    ClientState& c = Client();
    if (c.ResultsPool) {
        CloseInventoryFile(c.ResultsPool, compactPercent);
        c.ResultsPool = nullptr;
    }
}

ObjectPool OpenResults(int mode) {
    ClientState& c = Client();
    return OpenInventoryFile(c.MachineInfo, mode, {});
}

// ------------------------------------------------------------------ records

void FillEntry(const host::DirEntry& e, FileEntry* out) {
    *out = FileEntry{};
    bool directory = e.isDirectory && !e.isSymlink;
    bool file = e.isRegular && !e.isDirectory;
    std::string name = e.longName;
    if (!IsDosName(name) || name.size() > kMaxEntryName) {
        // A name no DOS path can hold goes by its alias, or is passed over.
        if (IsDosName(e.shortName) && e.shortName.size() <= 12 && !e.shortName.empty())
            name = e.shortName;
        else
            directory = file = false;
    }
    out->name = name;
    out->hostName = e.longName;
    out->shortName = e.shortName.substr(0, filerec::kShortNameSize - 1);
    out->isDirectory = directory;
    out->isFile = file;
    out->attributes = uint8_t(e.attributes & ~uint32_t(host::kAttrDirectory));
    if (directory) out->attributes |= uint8_t(host::kAttrDirectory);
    // A last-write time of 0 is a real time (1970), clamped as any other early one.
    const bool known = e.writeTimeKnown || e.writeTime || e.creationTime || e.accessTime;
    int64_t when = e.writeTimeKnown || e.writeTime ? e.writeTime : e.creationTime ? e.creationTime : e.accessTime;
    if (known) {
        PackDosDateTime(LocalCivilTime(when), &out->date, &out->time);
    } else {
        out->date = out->time = kUnknownDateTime;
    }
    out->tag = 0;
    out->device = e.device;
    out->size = directory ? 0 : uint32_t(std::min<uint64_t>(e.size, 0xFFFFFFFFu));
}

// Appends one record for `entry` (whose long name is `longName`) to the pending
// buffer; the caller counts it.
void AppendRecord(WalkState& w, const FileEntry& entry, std::string_view longName, bool directory) {
    std::span<uint8_t> rec(w.PendingFileBuffer.data() + w.pendingCount * filerec::kSize, filerec::kSize);
    std::fill(rec.begin(), rec.end(), 0);
    PutU16(rec, filerec::kDate, entry.date);
    PutU16(rec, filerec::kTime, entry.time);
    PutU32(rec, filerec::kSizeOrFirstChild, directory ? 0 : entry.size);
    PutU16(rec, filerec::kSpare, 0xFFFF);
    CopyText(rec.subspan(filerec::kShortName, filerec::kShortNameSize), entry.shortName);
    PutU32(rec, filerec::kLongNameOffset, kNoLongName);
    PutU16(rec, filerec::kLongNameLength, uint16_t(longName.size()));
    if (!EqualNoCase(longName, entry.shortName)) {
        PutU32(rec, filerec::kLongNameOffset, uint32_t(w.LongNameBlock.size()));
        w.LongNameBlock.insert(w.LongNameBlock.end(), longName.begin(), longName.end());
        w.LongNameBlock.push_back('\0');
    }
    PutU16(rec, filerec::kEntryFlags, directory ? kEntryDirectory : 0);
}

// Hands the pending records of the current directory to the result file.
int Flush(bool fromRecordFile) {
    WalkState& w = Walk();
    ClientState& c = Client();
    bool& reopen = fromRecordFile ? w.reopenAfterRecord : w.reopenAfterStep;
    if (!c.ResultsPool) {
        c.ResultsPool = OpenResults(kInventoryWrite);
        if (c.ResultsPool && reopen) {
            ClosePool(0);
            c.ResultsPool = OpenResults(kInventoryWrite);
            reopen = false;
        }
        if (!c.ResultsPool) {
            // Records that cannot be stored make the run's result a failure, so that
            // nothing later claims the scan complete.
            c.RunFlags |= ResultWriteFailed;
            return 0;
        }
    }
    int grew = 0;
    InventoryFull full = kSetNotFull;
    std::span<const uint8_t> names(reinterpret_cast<const uint8_t*>(w.LongNameBlock.data()),
                                   w.LongNameBlock.size());
    int ok = AddInventoryEntries(c.ResultsPool,
                                 std::span<const uint8_t>(w.PendingFileBuffer.data(),
                                                          w.pendingCount * filerec::kSize),
                                 w.currentShort, names, 1, int(w.pendingCount), &grew, &full);
    if (grew) w.closeAfterFlush = true;
    if (!ok && full != kSetNotFull) {
        // The set holds all it can: what it holds stays, and the rest is counted.
        w.truncatedBy = full;
        w.leftOut += w.pendingCount;
        ok = 1;
    }
    if (!ok) {
        c.RunFlags |= ResultWriteFailed;
        if (fromRecordFile) ClosePool(0);
        return 0;
    }
    w.LongNameBlock.clear();
    if (w.closeAfterFlush) {
        ClosePool(100);
        w.closeAfterFlush = false;
        reopen = true;
    }
    w.PendingFileBuffer.fill(0);
    w.pendingCount = 0;
    return 1;
}

// Appends one record and counts it, flushing a full buffer; once the set is full
// the record is only counted as left out.
int StoreRecord(const FileEntry& entry, std::string_view longName, bool directory, bool fromRecordFile) {
    WalkState& w = Walk();
    if (w.truncatedBy != kSetNotFull) {
        ++w.leftOut;
        return 1;
    }
    AppendRecord(w, entry, longName, directory);
    if (++w.pendingCount >= kPendingCapacity) return Flush(fromRecordFile);
    return 1;
}

const char* CapacityName(InventoryFull full) {
    switch (full) {
        case kSetFullDirectories: return "65535 directories";
        case kSetFullFiles: return "65535 files";
        default: return "4 GB of long names";
    }
}

// The level-1 record of a set that reached the file's capacity. `whole` is false when
// the walk stopped before it could count everything left out.
void ReportTruncation(const WalkState& w, bool whole) {
    char text[200];
    std::snprintf(text, sizeof text, "The scan reached the result file's limit of %s; %s%llu entries were left out.",
                  CapacityName(w.truncatedBy), whole ? "" : "at least ",
                  static_cast<unsigned long long>(w.leftOut));
    CV_REPORT(kWalkSource, text, 1);
}

// The entries of the directory just handled that no DOS path can reach, one level-4
// record for the directory.
void ReportTooLong(WalkState& w) {
    if (!w.tooLong) return;
    char text[400];
    std::snprintf(text, sizeof text, "%s: %u %s longer than %zu characters even by the short path; left out.",
                  w.currentDirectory.c_str(), w.tooLong, w.tooLong == 1 ? "entry's path is" : "entries' paths are",
                  kMaxWalkPath);
    CV_REPORT(kWalkSource, text, 4);
    w.tooLong = 0;
}

int ReadScanState(ObjectPool pool, std::array<uint8_t, kScanHeaderSize>& header,
                  std::array<uint8_t, scanentry::kSize>& entry, size_t* entryOffset) {
    if (hDCReadObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize))
        return 0;
    *entryOffset = ScanEntryOffset(GetU16(header.data() + scanhdr::kActiveSet));
    return hDCReadObject(pool, kCountersId, entry.data(), uint32_t(*entryOffset), scanentry::kSize) ==
           int32_t(scanentry::kSize);
}

void SetStampFlags(std::array<uint8_t, scanentry::kSize>& entry, uint16_t set, uint16_t clear) {
    for (size_t off : {scanentry::kDirStamp + stamp::kFlags, scanentry::kFileStamp + stamp::kFlags}) {
        uint16_t f = GetU16(entry.data() + off);
        PutU16(entry.data() + off, uint16_t((f | set) & ~clear));
    }
}

// Reads the header into `header` and restamps the active set's scan entry: `set`
// added to and `clear` taken from both its stamps, then written back.
int RestampScanEntry(ObjectPool pool, std::array<uint8_t, kScanHeaderSize>& header, uint16_t set,
                     uint16_t clear) {
    std::array<uint8_t, scanentry::kSize> scanEntry{};
    size_t entryOffset = 0;
    if (!ReadScanState(pool, header, scanEntry, &entryOffset)) return 0;
    SetStampFlags(scanEntry, set, clear);
    return hDCWriteObject(pool, kCountersId, scanEntry.data(), uint32_t(entryOffset), scanentry::kSize) ==
           int32_t(scanentry::kSize);
}

// Creates object `id` at `size` bytes or resizes it, then writes `data`.
void StoreObject(ObjectPool pool, ObjectId id, std::span<const uint8_t> data) {
    DropDamagedObject(pool, id);
    if (hDCGetObjectSize(pool, id) < 0) {
        if (hDCAllocObject(pool, uint32_t(data.size()), id) < 0) return;
    } else if (!hDCReAllocObject(pool, id, uint32_t(data.size()))) {
        return;
    }
    hDCWriteObject(pool, id, data.data(), 0, uint32_t(data.size()));
}

}  // namespace

bool IsDosName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        if (std::strchr("\\/:*?\"<>|", ch)) return false;
    }
    return IsValidUtf8(name);
}

// ------------------------------------------------------------------ patterns

const char* NormalizePattern(std::string_view text) {
    WalkState& w = Walk();
    if (text == ".") {
        w.normalized = kMatchAll;
        w.matchAll = true;
        return w.normalized.c_str();
    }
    std::string in(text);
    if (in.find('.') == std::string::npos) in += ".*";
    size_t dot = in.find('.');
    if (dot > 8 || in.size() - dot - 1 > 3 || in.find('.', dot + 1) != std::string::npos)
        return nullptr;
    std::string out;
    size_t i = 0;
    for (size_t pos = 0; pos < 8 && i < in.size() && in[i] != '.'; ++pos, ++i) {
        if (in[i] == '*') {
            out.append(8 - pos, '?');
            break;
        }
        out += in[i];
    }
    i = dot + 1;
    if (out.empty() || out.back() != '.') out += '.';
    for (size_t pos = 0; pos < 3 && i < in.size(); ++pos, ++i) {
        if (in[i] == '*') {
            out.append(3 - pos, '?');
            break;
        }
        out += in[i];
    }
    w.normalized = out;
    if (out == kMatchAll) w.matchAll = true;
    return w.normalized.c_str();
}

int MatchPattern(std::string_view name, const StringList& list) {
    bool hasDot;
    std::string ext = LastComponentExtension(Upper(name), &hasDot);
    if (!hasDot) return 0;
    for (uint32_t i = 0; i < list.Count(); ++i) {
        bool patternDot;
        if (LastComponentExtension(list.At(i), &patternDot) == ext && patternDot) return 1;
    }
    return 0;
}

int ParseRootList(int mode, std::string_view text, StringList& list) {
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ',') {
            ++i;
            continue;
        }
        size_t end = text.find(',', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(i, end - i);
        i = end;
        if (item.size() >= kWorkBuffer) continue;  // never cut into a different item
        if (item.size() == 2 && item[1] == ':') {
            if (mode == 1) StringListAdd(list, Upper(item) + "\\");
            continue;
        }
        if (mode == 1) {
            std::string full = Upper(host::FullDosPath(item));
            if (item.back() == '\\' && (full.empty() || full.back() != '\\')) full += '\\';
            if (!full.empty() && full.size() <= kMaxRootPath) StringListAdd(list, full);
        } else if (const char* p = NormalizePattern(item)) {
            StringListAdd(list, Upper(p));
        }
    }
    return 1;
}

// ------------------------------------------------------------------ enumeration

int OpenDirectory(std::string_view path, FileEntry* entry) {
    WalkState& w = Walk();
    w.enumeration.Close();
    w.entriesTaken = 0;
    std::string hostDir;
    if (!w.currentHost.empty() && path == w.currentDirectory) {
        hostDir = w.currentHost;
    } else if (auto h = host::ToHostPath(path)) {
        hostDir = *h;
    }
    // Reached from its drive's root without following links and without leaving the
    // root's file system, so that a directory replaced since it was found is skipped.
    // The walk keeps only the directory bit of an entry's attributes.
    std::string rootHost, relative;
    if (hostDir.empty() || !SplitHostPath(path, hostDir, &rootHost, &relative) ||
        !w.enumeration.OpenBeneath(rootHost, relative, false))
        return 0;
    w.currentDevice = w.enumeration.Device();
    host::DirEntry e;
    do {
        if (!w.enumeration.Next(&e)) return 0;
    } while (e.longName == "." || e.longName == "..");
    // A walk resumed inside this directory passes over what it handled before: the
    // names up to the last one handled, or, from an old saved position, a count.
    if (!w.resumePath.empty() && path == w.resumePath) {
        std::string after = std::move(w.resumeAfter);
        uint32_t skip = w.resumeSkip;
        w.resumePath.clear();
        w.resumeAfter.clear();
        w.resumeSkip = 0;
        if (!after.empty()) {
            while (e.longName <= after) {
                if (!w.enumeration.Next(&e)) return 0;
                ++w.entriesTaken;
            }
        } else {
            for (uint32_t k = 0; k < skip; ++k) {
                if (!w.enumeration.Next(&e)) return 0;
                ++w.entriesTaken;
            }
        }
    }
    FillEntry(e, entry);
    ++w.entriesTaken;
    return 1;
}

int NextEntry(FileEntry* entry) {
    WalkState& w = Walk();
    host::DirEntry e;
    if (!w.enumeration.Next(&e)) return 0;
    FillEntry(e, entry);
    ++w.entriesTaken;
    return 1;
}

// ------------------------------------------------------------------ walk

int RecordFile(std::string_view path, const FileEntry& entry) {
    size_t slash = path.rfind('\\');
    std::string_view longName = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return StoreRecord(entry, longName, false, true);
}

// Fresh pattern and root lists, the patterns taken from the extension list.
static bool InitWalkLists(WalkState& w, const ClientState& c) {
    if (!StringListInit(w.PatternList) || !StringListInit(w.RootList)) {
        StringListFree(w.PatternList);
        StringListFree(w.RootList);
        return false;
    }
    if (c.hasExtensionList) ParseRootList(0, c.ExtensionList, w.PatternList);
    return true;
}

int StartWalk() {
    WalkState& w = Walk();
    ClientState& c = Client();
    if (!InitWalkLists(w, c)) return 0;
    ParseRootList(1, BuildRootText(c), w.RootList);
    if (w.PatternList.Count() == 0) {
        StringListFree(w.PatternList);
        StringListFree(w.RootList);
        return 0;
    }
    return 1;
}

int ResumeWalk() {
    WalkState& w = Walk();
    ClientState& c = Client();
    if (!InitWalkLists(w, c)) return 0;
    bool openedHere = false;
    ObjectPool pool = c.ResultsPool;
    if (!pool) {
        pool = OpenResults(kInventoryRead);
        openedHere = pool != nullptr;
    }
    auto fail = [&] {
        StringListFree(w.PatternList);
        StringListFree(w.RootList);
        if (openedHere) CloseInventoryFile(pool, 0);
        return 0;
    };
    if (!pool) return fail();
    // The saved texts are read whole: a cut one would name a different path. Saved
    // progress whose length is damaged is discarded: the walk starts afresh. What
    // lies on no drive or share that this run scans is left out.
    const std::vector<std::string> allowed = ScannedRoots(c);
    std::vector<uint8_t> roots, saved;
    if (ReadWholeObject(pool, kWalkRootsId, &roots) == ObjectState::Damaged) return fail();
    if (!roots.empty()) {
        ParseRootList(1, FieldText(std::span<const uint8_t>(roots)), w.RootList);
        std::vector<std::string> foreign;
        for (uint32_t i = 0; i < w.RootList.Count(); ++i)
            if (!OnScannedRoot(w.RootList.At(i), allowed)) foreign.emplace_back(w.RootList.At(i));
        for (const std::string& r : foreign) {
            ReportForeignSaved(r);
            StringListRemove(w.RootList, r);
        }
    }
    w.rootCursor = 0;
    if (!InitStacks(w)) return fail();
    if (ReadWholeObject(pool, kWalkStackId, &saved) != ObjectState::Sound) return fail();
    const size_t end = saved.size();
    size_t pos = 0;
    struct Saved {
        uint16_t tag;
        std::string path, shortPath, hostPath;
        bool resolved = false;
    };
    std::vector<Saved> entries;
    bool terminated = false;
    // Reads one NUL-terminated text at `pos`; false when the data ends first.
    auto text = [&](std::string* out) {
        const void* nul = pos < end ? std::memchr(saved.data() + pos, 0, end - pos) : nullptr;
        if (!nul) return false;
        size_t n = size_t(static_cast<const uint8_t*>(nul) - (saved.data() + pos));
        out->assign(reinterpret_cast<const char*>(saved.data() + pos), n);
        pos += n + 1;
        return true;
    };
    while (pos + 2 < end) {
        Saved e{GetU16(saved.data() + pos), {}, {}, {}};
        pos += 2;
        if (!text(&e.path)) break;
        if (e.path.empty()) {
            pos += 1;  // the extra 0 byte
            terminated = true;
            break;
        }
        entries.push_back(std::move(e));
    }
    std::string resumeAfter;
    uint32_t resumeSkip = 0;
    if (terminated && end - std::min(pos, end) >= sizeof kResumeMarker &&
        std::memcmp(saved.data() + pos, kResumeMarker, sizeof kResumeMarker) == 0) {
        // Each directory's short path and host path as they were when it was found.
        pos += sizeof kResumeMarker;
        bool whole = true;
        for (Saved& e : entries) {
            std::string relative;
            whole = whole && text(&e.shortPath) && text(&relative);
            if (!whole) break;
            auto root = RootHostOf(e.path);
            if (!root) continue;
            e.hostPath = *root;
            if (!relative.empty()) e.hostPath += (e.hostPath == "/" ? "" : "/") + relative;
            e.resolved = true;
        }
        if (whole) text(&resumeAfter);
    } else if (terminated && pos + kResumeSkipBytes <= end) {
        resumeSkip = GetU32(saved.data() + pos);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        Saved& e = entries[i];
        if (!OnScannedRoot(e.path, allowed)) {
            ReportForeignSaved(e.path);
            continue;
        }
        // A position saved before the short paths were kept: they are rebuilt from
        // today's listings.
        if (!e.resolved && !ResolveDirectory(e.path, &e.shortPath, &e.hostPath)) {
            // Gone since the save: it is pushed anyway and fails to open, as an
            // unreadable directory does.
            e.shortPath = e.path;
            e.hostPath.clear();
        }
        PushDirectory(w, e.path, e.shortPath, e.hostPath, e.tag);
        if (i + 1 == entries.size()) {
            w.resumePath = e.path;
            w.resumeAfter = resumeAfter;
            w.resumeSkip = resumeSkip;
        }
    }
    if (openedHere) CloseInventoryFile(pool, 0);
    return 1;
}

int BeginWalk() {
    WalkState& w = Walk();
    ClientState& c = Client();
    w.resumeSkip = 0;
    w.resumePath.clear();
    w.resumeAfter.clear();
    w.truncatedBy = kSetNotFull;
    w.leftOut = 0;
    int started = 1;
    if (!ResumeWalk()) {
        started = StartWalk();
        if (!InitStacks(w)) return 0;
        w.rootCursor = 0;
    }
    w.currentPath.clear();
    w.currentDirectory.clear();
    w.currentShort.clear();
    w.currentHost.clear();
    if (started) c.RunFlags |= WalkStarted;
    return 1;
}

int WalkStep() {
    WalkState& w = Walk();
    ClientState& c = Client();
    FileEntry& entry = w.lastEntry;
    bool haveEntry = !w.currentPath.empty() && NextEntry(&entry);
    if (!haveEntry) {
        for (;;) {
            ReportTooLong(w);
            DirItem item, shortItem, hostItem;
            if (DirStackPop(w.Stack, &item)) {
                DirStackPop(w.ShortStack, &shortItem);
                DirStackPop(w.HostStack, &hostItem);
            } else {
                if (w.rootCursor >= w.RootList.Count()) {
                    w.currentPath.clear();
                    return 0;
                }
                item.tag = kRootTag;
                item.path = std::string(w.RootList.At(w.rootCursor++));
                shortItem.path = item.path;
                auto h = host::ToHostPath(item.path);
                hostItem.path = h ? *h : std::string();
            }
            w.currentPath = item.path;
            w.currentTag = item.tag;
            // The pending records belong to the directory just finished.
            if (w.pendingCount && !Flush(false)) return 0;
            if (c.RunFlags & LimitReached) {
                c.RunFlags |= WalkStopped;
                PushDirectory(w, item.path, shortItem.path, hostItem.path, item.tag);
                w.currentPath.clear();
                w.enumeration.Close();
                return 1;
            }
            w.currentDirectory = item.path;
            w.currentShort = shortItem.path;
            w.currentHost = hostItem.path;
            ++w.directoryCounter;
            if (hostItem.path.empty() || !OpenDirectory(w.currentPath, &entry)) continue;
            if (w.currentPath.back() != '\\') w.currentPath += '\\';
            w.namePos = w.currentPath.size();
            break;
        }
    }
    w.currentPath.resize(w.namePos);
    if (!entry.isDirectory && !entry.isFile) return 1;  // links to directories, devices, bad names
    // The 8.3 path is made only where it is used: for a directory's stack entry, and
    // for a path too long for DOS, which goes by its short form as DOS itself reaches
    // it; where even that is too long, the entry is counted and named in the log.
    std::string shortPath;
    auto makeShortPath = [&] {
        shortPath = w.currentShort;
        if (shortPath.back() != '\\') shortPath += '\\';
        shortPath += entry.shortName;
    };
    std::string_view path;
    if (w.namePos + entry.name.size() <= kMaxWalkPath) {
        w.currentPath += entry.name;
        path = w.currentPath;
    } else {
        makeShortPath();
        if (shortPath.size() > kMaxWalkPath) {
            ++w.tooLong;
            return 1;
        }
        path = shortPath;
    }
    // The record keeps the entry's long name whichever path reached it.
    const bool matches = w.matchAll || MatchPattern(entry.name, w.PatternList);
    if (entry.isDirectory) {
        // A mount point is recorded as the directory it is on this drive, but the
        // file system mounted there is not walked as part of it.
        if (entry.device == w.currentDevice) {
            const std::string hostPath = (w.currentHost == "/" ? "" : w.currentHost) + "/" + entry.hostName;
            if (shortPath.empty()) makeShortPath();
            PushDirectory(w, path, shortPath, hostPath, entry.tag);
        }
        if (!StoreRecord(entry, entry.name, true, false)) return 0;
    }
    return matches ? StoreRecord(entry, entry.name, false, true) : 1;
}

// ------------------------------------------------------------------ progress

// Marks the active set complete (and truncated when the set ran full) and drops the
// saved position. `whole`: the walk reached its end.
static int CompleteScan(bool whole) {
    const WalkState& w = Walk();
    SharedResultsPool results;
    ObjectPool pool = results.Get();
    if (!pool) return 0;
    std::array<uint8_t, kScanHeaderSize> header{};
    const bool truncated = w.truncatedBy != kSetNotFull;
    if (!RestampScanEntry(pool, header, uint16_t(kStampComplete | (truncated ? kStampTruncated : 0)),
                          kStampUnderWay))
        return 0;
    hDCFreeObject(pool, kWalkStackId);
    hDCFreeObject(pool, kWalkRootsId);
    uint16_t flags = GetU16(header.data() + scanhdr::kHeaderFlags);
    PutU16(header.data() + scanhdr::kHeaderFlags, uint16_t(flags & ~(kHdrScanBegun | kHdrProgressSaved)));
    PutU16(header.data() + scanhdr::kCompletedDate, TodayDosDate());
    if (hDCWriteObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize))
        return 0;
    if (truncated) ReportTruncation(w, whole);
    return 1;
}

int SaveWalkProgress() {
    WalkState& w = Walk();
    ReportTooLong(w);
    // The records in hand go out first: a position saved past records that were
    // never written would lose them.
    if (w.pendingCount && !Flush(false)) return 0;
    // A full set has nothing more to resume: it is complete as it stands.
    if (w.truncatedBy != kSetNotFull) return CompleteScan(false);
    SharedResultsPool results;
    ObjectPool pool = results.Get();
    if (!pool) return 0;
    std::array<uint8_t, kScanHeaderSize> header{};
    if (!RestampScanEntry(pool, header, kStampUnderWay, kStampComplete)) return 0;

    // The stack bottom first, each entry u16 tag, path, NUL; then an empty entry and
    // one more 0 byte. The whole stack is kept, however large. Behind it, each
    // entry's short path and host path below its root, so that a resume files
    // records where they were found and reopens exactly those directories.
    std::vector<uint8_t> buffer, behind(kResumeMarker, kResumeMarker + sizeof kResumeMarker);
    auto put = [](std::vector<uint8_t>& to, std::string_view text) {
        to.insert(to.end(), text.begin(), text.end());
        to.push_back(0);
    };
    auto entry = [&](uint16_t tag, std::string_view path, std::string_view shortPath, const std::string& hostPath) {
        size_t at = buffer.size();
        buffer.resize(at + 2);
        PutU16(buffer.data() + at, tag);
        put(buffer, path);
        std::string rootHost, relative;
        SplitHostPath(path, hostPath, &rootHost, &relative);
        put(behind, shortPath);
        put(behind, relative);
    };
    DirStackRewind(w.Stack);
    DirStackRewind(w.ShortStack);
    DirStackRewind(w.HostStack);
    DirItem item, shortItem, hostItem;
    while (DirStackNext(w.Stack, &item)) {
        DirStackNext(w.ShortStack, &shortItem);
        DirStackNext(w.HostStack, &hostItem);
        entry(item.tag, item.path, shortItem.path, hostItem.path);
    }
    // A directory left in the middle goes on top, with the name of the last entry
    // handled in it, so that the next run goes on after that name.
    bool inside = !w.currentPath.empty() && !w.currentDirectory.empty();
    if (inside) entry(w.currentTag, w.currentDirectory, w.currentShort, w.currentHost);
    buffer.insert(buffer.end(), 4, 0);
    put(behind, inside ? std::string_view(w.lastEntry.hostName) : std::string_view());
    buffer.insert(buffer.end(), behind.begin(), behind.end());
    StoreObject(pool, kWalkStackId, buffer);

    std::string roots;
    for (uint32_t i = w.rootCursor; i < w.RootList.Count(); ++i) {
        if (!roots.empty()) roots += ',';
        roots += w.RootList.At(i);
    }
    if (roots.empty()) {
        hDCFreeObject(pool, kWalkRootsId);
    } else {
        StoreObject(pool, kWalkRootsId,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(roots.c_str()), roots.size() + 1));
    }
    uint16_t flags = GetU16(header.data() + scanhdr::kHeaderFlags);
    PutU16(header.data() + scanhdr::kHeaderFlags, uint16_t((flags & ~kHdrScanBegun) | kHdrProgressSaved));
    if (hDCWriteObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize))
        return 0;
    return 1;
}

int MarkScanComplete() {
    return CompleteScan(true);
}

int EndWalk() {
    WalkState& w = Walk();
    if (w.pendingCount) Flush(false);
    FreeWalkMemory(w);
    MarkMachineScanned();  // the store records that the file scan has run
    return 1;
}

}  // namespace corvane
