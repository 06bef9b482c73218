// A machine for the scanner's tests: a temporary directory whose subdirectories are
// the host directories of the drives, a host profile mapping them, a library drive
// L: for the result file, and a reader that takes a result file apart.
#pragma once

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/env.h"
#include "scan/filesrch.h"
#include "tmshare/clientstate.h"
#include "tmshare/objman.h"
#include "tmshare/tminv.h"

namespace corvane::scantest {

namespace fs = std::filesystem;

// The machine number goes into MachineInfo and also names the result file through
// InventoryFileName.
constexpr int16_t kMachine = 1001;

using TempDir = testsupport::TempDir;

// This writes size bytes of 'z', creating parent directories and truncating any old file. An mtime
// of 0 keeps the time set by the write; any other value is taken as Unix seconds and converted
// through sys_seconds to file_clock.
inline void WriteFile(const fs::path& p, size_t size, int64_t mtime = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(size, 'z');
    if (mtime) {
        auto sys = std::chrono::sys_seconds(std::chrono::seconds(mtime));
        fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
    }
}

// A file that cannot be opened reads as an empty string.
inline std::string ReadWhole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One record of the result file, with the long path of its directory.
struct StoredRecord {
    std::string path;  // C:\DIR\NAME with long names where stored, else short names
    std::string shortName;
    std::string longName;  // empty when none is stored
    uint32_t size = 0;
    uint16_t date = 0, time = 0;
    // This is read as stored and never checked against longName.
    uint16_t longNameLength = 0;
    // Ordering by path lets the tests sort both vectors and compare them whatever order the file
    // stores records in.
    bool operator<(const StoredRecord& o) const { return path < o.path; }
};

struct StoredScan {
    // This becomes true only when the whole read succeeds; on an early return the object sizes
    // stay at -1 and every list stays empty.
    bool ok = false;
    uint16_t headerFlags = 0;
    uint16_t completedDate = 0;
    uint16_t stampFlags = 0;
    std::vector<StoredRecord> directories;  // below the drive nodes
    std::vector<StoredRecord> files;
    std::vector<std::string> sharePaths;
    int32_t stackObjectSize = -1, rootsObjectSize = -1;
    std::string rootsText;
};

// Reads the active set of a result file through the pool layer.
inline StoredScan ReadScan(const std::string& dosFile) {
    StoredScan s;
    ObjectPool pool = hDCOpenObjectPool(dosFile, kPoolRead, 1);
    // A file that cannot be opened, or a header shorter than kScanHeaderSize, leaves ok false.
    if (!pool) return s;
    uint8_t header[kScanHeaderSize];
    if (hDCReadObject(pool, kScanHeaderId, header, 0, kScanHeaderSize) != int32_t(kScanHeaderSize)) {
        hDCCloseObjectPool(pool, 0);
        return s;
    }
    s.headerFlags = GetU16(header + scanhdr::kHeaderFlags);
    s.completedDate = GetU16(header + scanhdr::kCompletedDate);
    // The active set number in the header picks, through InventorySetObjects, the counters-entry
    // offset and the object ids of the directory array, file array and long names to read.
    int set = GetU16(header + scanhdr::kActiveSet);
    InventorySet objs = InventorySetObjects(set);
    uint8_t entry[scanentry::kSize];
    hDCReadObject(pool, kCountersId, entry, uint32_t(objs.entryOffset), scanentry::kSize);
    s.stampFlags = GetU16(entry + scanentry::kDirStamp + stamp::kFlags);
    // The directory and file counts come from the two stamps in the set's counters entry and size
    // the arrays read below.
    uint32_t dirCount = GetU16(entry + scanentry::kDirStamp + stamp::kCount);
    uint32_t fileCount = GetU16(entry + scanentry::kFileStamp + stamp::kCount);
    std::vector<uint8_t> dirs(dirCount * filerec::kSize), files(fileCount * filerec::kSize);
    int32_t nameSize = hDCGetObjectSize(pool, objs.longNames);
    // The buffer is one byte longer than the object and zero-filled, so a name ending at the
    // object's end is still terminated. The check off < names.size() keeps each lookup inside it.
    std::vector<uint8_t> names(size_t(std::max(nameSize, 0)) + 1, 0);
    hDCReadObject(pool, objs.dirArray, dirs.data(), 0, uint32_t(dirs.size()));
    hDCReadObject(pool, objs.fileArray, files.data(), 0, uint32_t(files.size()));
    if (nameSize > 0) hDCReadObject(pool, objs.longNames, names.data(), 0, uint32_t(nameSize));
    auto decode = [&](const uint8_t* rec) {
        StoredRecord r;
        r.shortName = std::string(FieldText(std::span<const uint8_t>(rec + filerec::kShortName, 13)));
        uint32_t off = GetU32(rec + filerec::kLongNameOffset);
        if (off != kNoLongName && off < names.size())
            r.longName = reinterpret_cast<const char*>(names.data() + off);
        // For directories this field holds the first child rather than a size, so the directory
        // loop zeroes it.
        r.size = GetU32(rec + filerec::kSizeOrFirstChild);
        r.date = GetU16(rec + filerec::kDate);
        r.time = GetU16(rec + filerec::kTime);
        r.longNameLength = GetU16(rec + filerec::kLongNameLength);
        return r;
    };
    // Paths are built in index order, so a parent must have a lower index; otherwise the path
    // starts with "?".
    std::vector<std::string> paths(dirCount);
    for (uint32_t i = 0; i < dirCount; ++i) {
        const uint8_t* rec = dirs.data() + i * filerec::kSize;
        StoredRecord r = decode(rec);
        std::string name = r.longName.empty() ? r.shortName : r.longName;
        uint32_t parent = GetU32(rec + filerec::kParentIndex);
        // Node 0 gets an empty path and nodes below kTreeNodes are named by themselves. Deeper
        // nodes join their parent's path and their name with a backslash: a parent path P and name
        // N give "P\N".
        if (i == 0) paths[i] = "";
        else if (i < kTreeNodes) paths[i] = name;
        else paths[i] = (parent < i ? paths[parent] : std::string("?")) + "\\" + name;
        // Only directories below the drive nodes are reported.
        if (i >= kTreeNodes) {
            r.path = paths[i];
            r.size = 0;
            s.directories.push_back(r);
        }
    }
    for (uint32_t i = 0; i < fileCount; ++i) {
        const uint8_t* rec = files.data() + i * filerec::kSize;
        StoredRecord r = decode(rec);
        uint32_t parent = GetU32(rec + filerec::kParentIndex);
        std::string dir = parent < dirCount ? paths[parent] : "?";
        r.path = dir + "\\" + (r.longName.empty() ? r.shortName : r.longName);
        s.files.push_back(r);
    }
    int32_t shareSize = hDCGetObjectSize(pool, kShareMapId);
    if (shareSize > 0) {
        std::vector<uint8_t> t(static_cast<size_t>(shareSize));
        hDCReadObject(pool, kShareMapId, t.data(), 0, uint32_t(shareSize));
        // Each fixed-size entry keeps its path in the first 256 bytes. The EXPECT makes the
        // calling test fail if an entry's number differs from its position.
        for (size_t off = 0; off + sharemap::kEntrySize <= t.size(); off += sharemap::kEntrySize) {
            s.sharePaths.emplace_back(FieldText(std::span<const uint8_t>(t.data() + off, 256)));
            EXPECT_EQ(GetU16(t.data() + off + sharemap::kNumber), off / sharemap::kEntrySize);
        }
    }
    s.stackObjectSize = hDCGetObjectSize(pool, kWalkStackId);
    s.rootsObjectSize = hDCGetObjectSize(pool, kWalkRootsId);
    if (s.rootsObjectSize > 0) {
        // The extra zero byte ends the text even when the object lacks its own terminator.
        std::vector<char> t(size_t(s.rootsObjectSize) + 1, 0);
        hDCReadObject(pool, kWalkRootsId, t.data(), 0, uint32_t(s.rootsObjectSize));
        s.rootsText = t.data();
    }
    hDCCloseObjectPool(pool, 0);
    s.ok = true;
    return s;
}

// A machine with drives mapped onto subdirectories of a temporary directory.
class ScanMachine : public ::testing::Test {
protected:
    // `drives`: profile lines such as "C=fixed" (the host directory is made here).
    void MakeMachine(const std::vector<std::string>& drives, const std::string& extra = "") {
        // Each drive line becomes "X=kind,hostdir". L: is always added as a network drive with a
        // UNC name, and extra is appended last so it can add whole sections.
        std::string profile = "[System]\nVersion=95\nComputerName=PC042\n[Drives]\n";
        for (const std::string& d : drives) {
            char letter = d[0];
            // The lower-cased letter names the host directory, the same mapping Drive uses.
            fs::path dir = tmp_.path() / std::string(1, char(std::tolower(letter)));
            fs::create_directories(dir);
            profile += d + "," + dir.string() + "\n";
        }
        fs::create_directories(tmp_.path() / "lib");
        profile += "L=network," + (tmp_.path() / "lib").string() + ",\\\\SRV\\LIB\n";
        profile += extra;
        std::ofstream(tmp_.path() / "host.ini") << profile;
        std::string error;
        ASSERT_TRUE(host::Env::Load((tmp_.path() / "host.ini").string(), &error)) << error;
        ResetClient();
    }

    // Any open pool is closed before its handle is lost in the reset. The client then gets library
    // L:\, machine kMachine, an extension list and the HighImpact run flag.
    void ResetClient() {
        ClientState& c = Client();
        if (c.ResultsPool) CloseInventoryFile(c.ResultsPool, 0);
        c = ClientState{};
        c.LibraryDirectory = "L:\\";
        PutI16(c.MachineInfo.data(), kMachine);
        c.ExtensionList = "*.exe,*.com,*.dll";
        c.hasExtensionList = true;
        c.RunFlags = HighImpact;
        Walk() = WalkState{};
        Tminv() = TminvState{};
    }

    fs::path Drive(char letter) const { return tmp_.path() / std::string(1, char(std::tolower(letter))); }
    std::string ResultFile() const { return "L:\\" + InventoryFileName(kMachine); }

    void TearDown() override {
        // Tests that loop over cases tear down between them; the final tear-down
        // then finds no library, and a walk's end would write the machine store
        // into the current directory.
        if (!Client().LibraryDirectory.empty()) EndWalk();
        // After the walk is ended the pool, client, walk, inventory and diagnostic state are
        // reset, and loading an empty profile clears the host mapping.
        ClientState& c = Client();
        if (c.ResultsPool) CloseInventoryFile(c.ResultsPool, 0);
        c = ClientState{};
        Walk() = WalkState{};
        Tminv() = TminvState{};
        Diag() = DiagState{};
        host::Env::Load("", nullptr);
    }

    TempDir tmp_;
};

}  // namespace corvane::scantest
