// The directory walk (source module Filesrch): enumerates the trees below the roots
// one directory entry per call, records every directory and every file whose
// extension is a program-file extension in the machine's result file, and saves
// and resumes its position across runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/file.h"
#include "scan/scanlists.h"
#include "tmshare/objman.h"
#include "tmshare/tminv.h"

namespace corvane {

// Longest DOS path the walk handles (a 260-byte buffer with its NUL). An entry
// whose path is longer goes by its short path; one whose short path is longer too
// is left out whole rather than cut into a different one, and counted.
constexpr size_t kMaxWalkPath = 259;
// Longest entry name.
constexpr size_t kMaxEntryName = 255;

constexpr uint16_t kRootTag = 0xFFFF;  // a directory taken from the root list
constexpr uint16_t kSubdirTag = 0;     // a subdirectory found by the walk

// Records collected before they are handed to the result file.
constexpr size_t kPendingCapacity = 100;
constexpr size_t kWalkRecordSize = 37;

// One enumerated directory entry.
struct FileEntry {
    std::string name;       // as enumerated (long name), at most kMaxEntryName bytes
    std::string shortName;  // 8.3 alias, at most 12 characters
    std::string hostName;   // the name on the host (differs when `name` is the alias)
    uint8_t attributes = 0;
    uint16_t time = 0;      // MS-DOS time of the last write (else creation, else access)
    uint16_t date = 0;      // MS-DOS date, the same way; both 0xFFFF when none is known
    uint16_t tag = 0;       // always 0: the tag of a pushed subdirectory
    uint32_t size = 0;      // bytes; 0 for a directory
    bool isDirectory = false;  // a real directory (never a link to one)
    bool isFile = false;       // a regular file (not a socket, fifo or device)
    uint64_t device = 0;       // the host file system it lies on
};

// The walk's whole state between calls. One per process (Walk()); tests reset it
// with `Walk() = WalkState{}` after EndWalk.
struct WalkState {
    StringList PatternList;
    bool matchAll = false;
    StringList RootList;
    uint32_t rootCursor = 0;

    // Directories found but not yet enumerated: DOS paths with their tags. Beside it,
    // in the same order, their short forms (what the result file files records
    // under) and their host directories (so that nothing is looked up twice).
    DirStack Stack;
    DirStack ShortStack;
    DirStack HostStack;

    // The directory being enumerated, a backslash, and the current entry's name.
    std::string currentPath;
    size_t namePos = 0;
    uint16_t currentTag = 0;
    // The directory whose records are pending: DOS path, short form, host path.
    std::string currentDirectory;
    std::string currentShort;
    std::string currentHost;
    uint64_t currentDevice = 0;  // a subdirectory on another file system is not entered
    // Entries of the current directory consumed so far. A walk resumed inside the
    // directory `resumePath` passes over the names up to and including
    // `resumeAfter` (its listing is in byte order), or, resuming a position saved
    // as a count, over `resumeSkip` entries.
    uint32_t entriesTaken = 0;
    std::string resumePath;
    std::string resumeAfter;
    uint32_t resumeSkip = 0;

    unsigned tooLong = 0;  // entries of the current directory no DOS path reaches

    uint16_t directoryCounter = 0;  // every directory the walk tries to open
    host::DirEnum enumeration;
    FileEntry lastEntry;            // its size feeds the percent-of-disk limit

    std::array<uint8_t, kPendingCapacity * kWalkRecordSize> PendingFileBuffer{};
    uint32_t pendingCount = 0;
    std::vector<char> LongNameBlock;  // NUL-terminated long names of the pending records

    // Set when the result file's set could take no more: the walk goes on to the
    // end without recording and counts the records it leaves out.
    InventoryFull truncatedBy = kSetNotFull;
    uint64_t leftOut = 0;

    bool closeAfterFlush = false;
    bool reopenAfterStep = false;    // set after a close that followed a WalkStep flush
    bool reopenAfterRecord = false;  // the same for RecordFile

    std::string normalized;  // NormalizePattern's result

};

WalkState& Walk();

// Operations over Walk() and Client(); 1 = success (or call again), 0 = failure
// (or, for WalkStep, the walk is over).
int BeginWalk();
int StartWalk();
int ResumeWalk();
int WalkStep();
int SaveWalkProgress();
int MarkScanComplete();
int EndWalk();

// Mode 1 adds the items of a comma-separated list as root paths, mode 0 as
// normalised extension patterns.
int ParseRootList(int mode, std::string_view text, StringList& list);
// The 12-character wildcard form (8 name positions, dot, 3 extension positions) of
// one pattern, or null when it is rejected. Sets the match-all flag for "." and
// any pattern that matches every name.
const char* NormalizePattern(std::string_view text);
// 1 when the name's extension equals the extension of a pattern, else 0.
int MatchPattern(std::string_view name, const StringList& list);
// Starts enumerating `path` and fills the first entry after "." and "..".
int OpenDirectory(std::string_view path, FileEntry* entry);
int NextEntry(FileEntry* entry);
// Appends a file record for the entry that `path` names.
int RecordFile(std::string_view path, const FileEntry& entry);

// A host name that a DOS path can hold without being split or corrupted.
bool IsDosName(std::string_view name);

}  // namespace corvane
