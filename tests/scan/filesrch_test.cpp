/*
 * Tests pattern normalisation and matching, the DOS-name check, and complete walks over real host
 * directory trees. The walk tests build a tree and give each entry its own modification time. They
 * then drive BeginWalk, WalkStep, EndWalk and MarkScanComplete the way the state machine does. The
 * stored result file is compared with a model that ExpectTree builds by walking the same host
 * tree. Stop-and-resume tests save progress partway, reset the client, finish the walk, and
 * require every entry exactly once. Walk() holds shared walk state, so pattern tests reset it to
 * WalkState{} before and after each use.
 */
#include "scan/filesrch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common/dosdate.h"
#include "host/dosnames.h"
#include "scan_fixture.h"

namespace corvane::scantest {
namespace {

// ---------------------------------------------------------------- patterns

TEST(Patterns, NormalizePattern) {
    struct Case {
        const char* in;
        const char* out;  // null: rejected
        bool matchAll;
    };
    const Case cases[] = {
        {".", "????????.???", true},
        {"*.*", "????????.???", true},
        {"*", "????????.???", true},
        {"*.exe", "????????.exe", false},
        {"abc", "abc.???", false},
        {"a*b.c", "a???????.c", false},
        {"abcdefgh.ex", "abcdefgh.ex", false},
        {"?.ex?", "?.ex?", false},
        {"*.", "????????.", false},
        {"toolongname.exe", nullptr, false},
        {"abcdefghi.e", nullptr, false},
        {"x.abcd", nullptr, false},
        {"a.b.c", nullptr, false},
    };
    for (const Case& c : cases) {
        // matchAll lives in the shared walk state and is only ever set, so it is cleared before
        // each case.
        Walk() = WalkState{};
        const char* got = NormalizePattern(c.in);
        if (!c.out) {
            EXPECT_EQ(got, nullptr) << c.in;
        } else {
            ASSERT_NE(got, nullptr) << c.in;
            EXPECT_STREQ(got, c.out) << c.in;
        }
        // matchAll is checked for rejected patterns too: a rejection must not set it.
        EXPECT_EQ(Walk().matchAll, c.matchAll) << c.in;
    }
    Walk() = WalkState{};
}

TEST(Patterns, MatchPatternComparesOnlyTheExtension) {
    struct Case {
        const char* list;
        const char* name;
        int match;
    };
    // Only the text after the last dot is compared, ignoring case. A '?' left in the extension
    // matches only a literal '?', so "*.ex?" accepts "A.EX?" but not "A.EXE". "*." needs a
    // trailing dot.
    const Case cases[] = {
        {"*.exe,*.com,*.dll", "SETUP.EXE", 1},
        {"*.exe,*.com,*.dll", "setup.exe", 1},
        {"*.exe,*.com,*.dll", "Command.Com", 1},
        {"*.exe,*.com,*.dll", "my lib.Dll", 1},
        {"*.exe,*.com,*.dll", "README", 0},
        {"*.exe,*.com,*.dll", "SETUP.EXE.BAK", 0},
        {"*.exe,*.com,*.dll", "EXE.TXT", 0},
        {"*.exe,*.com,*.dll", "x.ex", 0},
        {"*.ex?", "A.EX?", 1},
        {"*.ex?", "a.ex?", 1},
        {"*.ex?", "A.EXE", 0},
        {"setup.exe", "OTHER.EXE", 1},  // the name part of a pattern has no effect
        {"*.", "TRAILING.", 1},
        {"*.", "NODOT", 0},
    };
    for (const Case& c : cases) {
        Walk() = WalkState{};
        StringList list;
        ASSERT_EQ(StringListInit(list), 1);
        ASSERT_EQ(ParseRootList(0, c.list, list), 1);
        EXPECT_EQ(MatchPattern(c.name, list), c.match) << c.list << " / " << c.name;
        StringListFree(list);
    }
    Walk() = WalkState{};
}

TEST(Patterns, ParseRootListBuildsPatternsAndDropsWhatItCannotUse) {
    Walk() = WalkState{};
    StringList list;
    ASSERT_EQ(StringListInit(list), 1);
    std::string tooLong = "*." + std::string(300, 'e');
    // Empty items, "c:", a name over 8 characters and an extension of 300 characters are dropped,
    // and the usable extensions are stored upper-cased.
    ASSERT_EQ(ParseRootList(0, ",c:,*.exe,,toolongname.exe," + tooLong + ",*.Dll,", list), 1);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.At(0), "????????.EXE");
    EXPECT_EQ(list.At(1), "????????.DLL");
    EXPECT_FALSE(Walk().matchAll);
    // Empty text still succeeds and leaves the list as it was.
    EXPECT_EQ(ParseRootList(0, "", list), 1);
    EXPECT_EQ(list.Count(), 2u);
    StringListFree(list);
    Walk() = WalkState{};
}

TEST(Names, IsDosName) {
    struct Case {
        std::string name;
        bool ok;
    };
    // Blanks, a leading dot and well-formed multi-byte UTF-8 are allowed. Path and wildcard
    // characters, control characters, invalid or overlong UTF-8, ".", ".." and the empty name are
    // refused.
    const Case cases[] = {
        {"SETUP.EXE", true},
        {"Program Files", true},
        {"caf\xc3\xa9.exe", true},
        {"bad\\name.exe", false},
        {"a:b", false},
        {"what?.exe", false},
        {"star*", false},
        {"tab\there", false},
        {"latin\xe9.exe", false},      // not valid text
        {"\xc3\x28.exe", false},       // broken sequence
        {"\xe0\x80\xaf", false},       // overlong
        {".", false},
        {"..", false},
        {"", false},
        {".hidden", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDosName(c.name), c.ok) << c.name;
}

// ---------------------------------------------------------------- real walks

// What a walk of `hostRoot` (drive `letter`) must leave in the result file.
struct Expected {
    // Records the walk must store: every directory, and every file whose extension is a program's.
    std::vector<StoredRecord> dirs, files;
};

// Looks at the text after the last dot, so "SETUP.EXE.BAK" is not a program but a directory named
// "TOOLS.EXE" is.
bool ProgramFile(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = Upper(name.substr(dot + 1));
    return ext == "EXE" || ext == "COM" || ext == "DLL";
}

void ExpectTree(const fs::path& hostDir, const std::string& dosDir, const std::string& shownDir,
                const std::map<std::string, int64_t>& times, Expected* out, const std::string& shortDir = "") {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(hostDir)) names.push_back(e.path().filename().string());
    for (const std::string& n : names) {
        fs::path p = hostDir / n;
        // Links are neither recorded nor followed, and neither are entries that are neither files
        // nor directories.
        if (fs::is_symlink(p)) continue;
        bool isDir = fs::is_directory(p);
        if (!isDir && !fs::is_regular_file(p)) continue;
        std::string shortName = host::ShortName(hostDir.string(), n);
        // A host name that is not a valid DOS name is expected under its host short name instead.
        std::string name = IsDosName(n) ? n : shortName;
        std::string dosPath = dosDir + "\\" + name;
        // Past the limit the walk goes by the short path; past it too, not at all.
        const std::string shortPath = (shortDir.empty() ? dosDir : shortDir) + "\\" + shortName;
        if (dosPath.size() > kMaxWalkPath) dosPath = shortPath;
        if (dosPath.size() > kMaxWalkPath) continue;
        StoredRecord r;
        // The long name is stored only when it differs from the short name in more than case. The
        // shown path then uses the long name. longNameLength is set in either case.
        bool longStored = !EqualNoCase(name, shortName);
        r.path = shownDir + "\\" + (longStored ? name : shortName);
        r.shortName = shortName;
        r.longName = longStored ? name : "";
        r.longNameLength = uint16_t(name.size());
        auto t = times.find(p.string());
        // Entries with no stamped time are expected at the local time of second 0.
        CivilTime ct = LocalCivilTime(t == times.end() ? 0 : t->second);
        r.date = PackDosDate(ct.year, ct.month, ct.day);
        r.time = PackDosTime(ct.hour, ct.minute, ct.second);
        if (isDir) {
            out->dirs.push_back(r);
            // A directory whose name looks like a program is also expected among the files, with
            // the default size.
            if (ProgramFile(name)) out->files.push_back(r);
            // The short path is passed down, so a deeper entry can fall back to a chain made only
            // of short names.
            ExpectTree(p, dosPath, r.path, times, out, shortPath);
        } else if (ProgramFile(name)) {
            r.size = uint32_t(fs::file_size(p));
            out->files.push_back(r);
        }
    }
}

// Gives every file and directory below `root` its own modification time.
std::map<std::string, int64_t> StampTimes(const fs::path& root) {
    // Paths are sorted so that the same tree always gets the same times.
    std::vector<fs::path> all;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (!fs::is_symlink(e.path())) all.push_back(e.path());
    std::sort(all.begin(), all.end());
    std::map<std::string, int64_t> times;
    int64_t t = 946684800 + 3 * 86400 + 7;  // early January 2000
    for (const fs::path& p : all) {
        // Each step adds one day and 61 seconds, so neighbouring entries differ in date, minute
        // and second.
        t += 86461;
        fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(t))));
        times[p.string()] = t;
    }
    return times;
}

void CompareRecords(const std::vector<StoredRecord>& want, const std::vector<StoredRecord>& got,
                    const char* what, bool compareSize) {
    // Both sides are sorted so order does not matter, and paths are compared first, so a missing
    // or doubled entry fails before any field check.
    std::vector<StoredRecord> w = want, g = got;
    std::sort(w.begin(), w.end());
    std::sort(g.begin(), g.end());
    std::vector<std::string> wp, gp;
    for (auto& r : w) wp.push_back(r.path);
    for (auto& r : g) gp.push_back(r.path);
    ASSERT_EQ(wp, gp) << what << ": the same entries, each once";
    for (size_t i = 0; i < w.size(); ++i) {
        SCOPED_TRACE(std::string(what) + " " + w[i].path);
        EXPECT_EQ(g[i].shortName, w[i].shortName);
        EXPECT_EQ(g[i].longName, w[i].longName);
        EXPECT_EQ(g[i].longNameLength, w[i].longNameLength);
        EXPECT_EQ(g[i].date, w[i].date);
        EXPECT_EQ(g[i].time, w[i].time);
        // Directories are compared without size.
        if (compareSize) {
            EXPECT_EQ(g[i].size, w[i].size);
        }
    }
}

class Walking : public ScanMachine {
protected:
    // Runs a whole walk the way the state machine does, ending with completion.
    void RunToCompletion() {
        ASSERT_EQ(BeginWalk(), 1);
        while (WalkStep()) {
        }
        // A failed result write would make the later comparison meaningless.
        ASSERT_FALSE(Client().RunFlags & ResultWriteFailed);
        // WalkStarted is cleared before EndWalk, as the state machine does at completion.
        Client().RunFlags &= ~WalkStarted;
        EndWalk();
        EXPECT_EQ(MarkScanComplete(), 1);
        CloseResults();
    }
    void CloseResults() {
        if (Client().ResultsPool) CloseInventoryFile(Client().ResultsPool, 10);
        Client().ResultsPool = nullptr;
    }
    // Walks `steps` steps, then reaches a limit and saves as the state machine does.
    // Answers false when the walk finished before it could be stopped.
    bool RunUntilStopped(int steps) {
        EXPECT_EQ(BeginWalk(), 1);
        for (int i = 0; i < steps; ++i)
            if (!WalkStep()) return Finish();
        return StopHere();
    }
    bool StopHere() {
        Client().RunFlags |= LimitReached;
        while (!(Client().RunFlags & WalkStopped))
            if (!WalkStep()) return Finish();
        EXPECT_EQ(SaveWalkProgress(), 1);
        Client().RunFlags &= ~WalkStarted;
        EndWalk();
        CloseResults();
        return true;
    }
    // Ends this machine and removes everything it had on disk.
    void Wipe() {
        // Deletes everything under the temp root, including drives and library, so each case
        // builds a new machine.
        TearDown();
        for (auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
    }
    // Used when the walk ran out before it could be stopped. It completes the scan and answers
    // false so the caller can fail the case.
    bool Finish() {
        Client().RunFlags &= ~WalkStarted;
        EndWalk();
        MarkScanComplete();
        CloseResults();
        return false;
    }
    Expected ExpectAll(const std::map<std::string, int64_t>& times, const std::string& letters = "C") {
        Expected e;
        for (char l : letters) ExpectTree(Drive(l), std::string(1, l) + ":", std::string(1, l) + ":", times, &e);
        return e;
    }
    // After completion the saved stack and roots objects are deleted (size -1), the complete stamp
    // is set and the begun and progress-saved flags are cleared.
    void CheckStored(const Expected& e) {
        StoredScan s = ReadScan(ResultFile());
        ASSERT_TRUE(s.ok);
        CompareRecords(e.dirs, s.directories, "directories", false);
        CompareRecords(e.files, s.files, "files", true);
        EXPECT_TRUE(s.stampFlags & kStampComplete);
        EXPECT_FALSE(s.stampFlags & kStampUnderWay);
        EXPECT_EQ(s.stackObjectSize, -1) << "object 60 is gone after completion";
        EXPECT_EQ(s.rootsObjectSize, -1);
        EXPECT_FALSE(s.headerFlags & (kHdrScanBegun | kHdrProgressSaved));
    }
};

// The tree of the real-run tests: nested directories, matching and other files,
// long names, names that differ only in case, blanks and non-ASCII characters, empty
// directories, a directory of 100 programs, a deep path and a directory whose name
// looks like a program.
void BuildTree(const fs::path& c) {
    WriteFile(c / "COMMAND.COM", 1234);
    WriteFile(c / "README", 10);
    WriteFile(c / "autoexec.bat", 20);
    WriteFile(c / "WINDOWS" / "WIN.COM", 300);
    WriteFile(c / "WINDOWS" / "SYSTEM" / "kernel32.dll", 4000);
    WriteFile(c / "WINDOWS" / "SYSTEM" / "notes.txt", 5);
    WriteFile(c / "Program Files" / "Big Application" / "Application Launcher.exe", 77777);
    WriteFile(c / "Program Files" / "Big Application" / "helper library.dll", 512);
    WriteFile(c / "Program Files" / "Caf\xc3\xa9 Tools" / "na\xc3\xafve.exe", 99);
    // Three names that differ only in case, so the walk must keep host entries that share a DOS
    // name apart.
    WriteFile(c / "CASE" / "Setup.exe", 1);
    WriteFile(c / "CASE" / "SETUP.EXE", 2);
    WriteFile(c / "CASE" / "setup.Exe", 3);
    WriteFile(c / "CASE" / "SETUP.EXE.BAK", 4);
    WriteFile(c / "CASE" / "EXE.TXT", 5);
    // A directory named like a program, with a program inside it.
    WriteFile(c / "TOOLS.EXE" / "inside.com", 6);
    fs::create_directories(c / "EMPTY1");
    fs::create_directories(c / "EMPTY2" / "EMPTY3");
    // More than 100 matching files in one directory, passing the pending-record limit tested
    // below.
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "prog%03d.exe", i);
        WriteFile(c / "MANY" / name, size_t(i));
    }
    WriteFile(c / "MANY" / "zz.txt", 1);
    fs::path deep = c;
    // Twelve levels deep, to test nesting.
    for (int i = 0; i < 12; ++i) deep /= "level" + std::to_string(i);
    WriteFile(deep / "deep.exe", 42);
    // Over 3 MB, so the size needs more than 16 bits.
    WriteFile(c / "big" / "large.exe", 3 * 1024 * 1024 + 17);
}

TEST_F(Walking, RecordsEveryDirectoryAndEveryMatchingFileOnce) {
    MakeMachine({"C=fixed", "E=cdrom"});
    BuildTree(Drive('C'));
    // A CD-ROM drive is not scanned, so the files below must all start with C:\.
    WriteFile(Drive('E') / "cdrom.exe", 1);  // a CD-ROM is not scanned
    auto times = StampTimes(Drive('C'));
    RunToCompletion();
    Expected e = ExpectAll(times);
    // Spot checks of the model itself, so that a wrong model cannot pass unnoticed.
    auto has = [&](const std::vector<StoredRecord>& v, const std::string& p) {
        return std::any_of(v.begin(), v.end(), [&](const StoredRecord& r) { return r.path == p; });
    };
    EXPECT_TRUE(has(e.files, "C:\\TOOLS.EXE"));
    EXPECT_TRUE(has(e.dirs, "C:\\TOOLS.EXE"));
    EXPECT_TRUE(has(e.dirs, "C:\\EMPTY2\\EMPTY3"));
    EXPECT_FALSE(has(e.files, "C:\\README"));
    EXPECT_EQ(std::count_if(e.files.begin(), e.files.end(),
                            [](const StoredRecord& r) { return r.path.starts_with("C:\\MANY\\"); }),
              100);
    CheckStored(e);
    StoredScan s = ReadScan(ResultFile());
    for (const StoredRecord& r : s.files) {
        if (r.path == "C:\\TOOLS.EXE") {
            EXPECT_EQ(r.size, 0u) << "a directory recorded as a file has no size";
        }
        EXPECT_TRUE(r.path.starts_with("C:\\")) << r.path;
    }
}

TEST_F(Walking, FlushesAtTheHundredthRecordBeforeTheDirectoryEnds) {
    MakeMachine({"C=fixed"});
    for (int i = 0; i < 103; ++i) WriteFile(Drive('C') / "MANY" / ("f" + std::to_string(1000 + i) + ".exe"), 1);
    WriteFile(Drive('C') / "MANY" / "zz.txt", 1);
    ASSERT_EQ(BeginWalk(), 1);
    // Reads the stored file count from the active counter set that the header names. It returns -1
    // when no results pool is open.
    auto storedFiles = [&]() -> int {
        uint8_t header[kScanHeaderSize], entry[scanentry::kSize];
        ObjectPool pool = Client().ResultsPool;
        if (!pool) return -1;
        hDCReadObject(pool, kScanHeaderId, header, 0, kScanHeaderSize);
        hDCReadObject(pool, kCountersId, entry, uint32_t(ScanEntryOffset(GetU16(header + scanhdr::kActiveSet))),
                      scanentry::kSize);
        return GetU16(entry + scanentry::kFileStamp + stamp::kCount);
    };
    int filesSeen = 0;
    bool sawFlush = false;
    while (WalkStep()) {
        if (Walk().currentDirectory == "C:\\MANY" && Walk().lastEntry.isFile &&
            Walk().lastEntry.name.ends_with(".exe")) {
            ++filesSeen;
            // Matched files stay pending up to the 100th record, which is stored at once while
            // C:\MANY is still being listed.
            if (filesSeen < 100) {
                EXPECT_EQ(Walk().pendingCount, uint32_t(filesSeen));
            }
            if (filesSeen == 100) {
                EXPECT_EQ(Walk().pendingCount, 0u);
                EXPECT_EQ(storedFiles(), 100) << "stored while the directory is still open";
                sawFlush = true;
            }
        }
    }
    EXPECT_TRUE(sawFlush);
    EXPECT_EQ(Walk().pendingCount, 3u) << "the rest waits for the end of the walk";
    Client().RunFlags &= ~WalkStarted;
    EndWalk();
    EXPECT_EQ(storedFiles(), 103);
    MarkScanComplete();
}

TEST_F(Walking, LimitLetsTheDirectoryFinishAndPushesTheNextBack) {
    MakeMachine({"C=fixed"});
    // Three directories of five programs, so the point where the walk stops inside one is exact.
    for (const char* d : {"A", "B", "C"})
        for (int i = 0; i < 5; ++i) WriteFile(Drive('C') / d / ("p" + std::to_string(i) + ".exe"), 1);
    ASSERT_EQ(BeginWalk(), 1);
    // Into C:\, then into the directory popped first (C, the last one found).
    while (Walk().currentDirectory != "C:\\C") ASSERT_EQ(WalkStep(), 1);
    Client().RunFlags |= LimitReached;
    int steps = 0;
    while (!(Client().RunFlags & WalkStopped)) {
        ASSERT_EQ(WalkStep(), 1);
        ++steps;
    }
    // After the limit the walk still finishes the current directory, then takes one more step to
    // stop.
    EXPECT_EQ(steps, 5) << "the four entries left in C:\\C, then the stop";
    EXPECT_EQ(Walk().currentDirectory, "C:\\C");
    // The two unvisited directories stay on the stack, in the order they were pushed, for the
    // saved progress.
    ASSERT_EQ(Walk().Stack.Count(), 2u);
    DirItem top;
    DirStackRewind(Walk().Stack);
    std::vector<std::string> rest;
    while (DirStackNext(Walk().Stack, &top)) rest.push_back(top.path);
    EXPECT_EQ(rest, (std::vector<std::string>{"C:\\A", "C:\\B"}));
    EXPECT_EQ(top.tag, kSubdirTag);
    // Once stopped, further steps return 1 without changing the stack.
    EXPECT_EQ(WalkStep(), 1) << "stays stopped";
    EXPECT_EQ(Walk().Stack.Count(), 2u);
}

TEST_F(Walking, StoppedAndResumedWalksRecordEverythingOnce) {
    struct Case {
        int steps;
        bool sessionEnd;  // saved in the middle of a directory instead of at a limit
    };
    // Up to about 137 steps the walk is still on C: (its last directory is C:\MANY).
    const Case cases[] = {{0, false}, {1, false}, {7, false}, {40, false}, {110, false},
                          {130, false}, {3, true}, {25, true}, {90, true}, {128, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("stop after " + std::to_string(c.steps) + (c.sessionEnd ? " (session end)" : ""));
        Wipe();
        MakeMachine({"C=fixed", "D=fixed"});
        BuildTree(Drive('C'));
        WriteFile(Drive('D') / "GAMES" / "doom.exe", 5);
        WriteFile(Drive('D') / "GAMES" / "doom.wad", 5);
        auto times = StampTimes(tmp_.path());
        bool stopped;
        if (c.sessionEnd) {
            ASSERT_EQ(BeginWalk(), 1);
            stopped = true;
            for (int i = 0; i < c.steps && stopped; ++i) stopped = WalkStep() != 0;
            ASSERT_TRUE(stopped);
            // The session-end save needs an unfinished directory, so the case checks it has one.
            ASSERT_FALSE(Walk().currentPath.empty()) << "the test wants a directory left in the middle";
            EXPECT_EQ(SaveWalkProgress(), 1);
            EndWalk();
            CloseResults();
        } else {
            stopped = RunUntilStopped(c.steps);
        }
        ASSERT_TRUE(stopped);
        StoredScan saved = ReadScan(ResultFile());
        EXPECT_GT(saved.stackObjectSize, 0);
        EXPECT_TRUE(saved.headerFlags & kHdrProgressSaved);
        EXPECT_TRUE(saved.stampFlags & kStampUnderWay);
        // The roots object keeps the drives not yet started.
        EXPECT_EQ(saved.rootsText, "D:\\") << "the second drive is not begun yet";

        ResetClient();
        RunToCompletion();
        CheckStored(ExpectAll(times, "CD"));
    }
}

// When the last root is taken, the roots object is deleted, and resuming must rely on the saved
// stack alone.
TEST_F(Walking, SavingOnTheLastRootDeletesTheRootsObjectAndResumesFromTheStackAlone) {
    MakeMachine({"C=fixed", "D=fixed"});
    WriteFile(Drive('C') / "one.exe", 1);
    for (const char* d : {"X", "Y", "Z"}) WriteFile(Drive('D') / d / "two.exe", 2);
    auto times = StampTimes(tmp_.path());
    ASSERT_EQ(BeginWalk(), 1);
    while (Walk().currentDirectory != "D:\\Z") ASSERT_EQ(WalkStep(), 1);
    ASSERT_TRUE(StopHere());
    StoredScan saved = ReadScan(ResultFile());
    EXPECT_EQ(saved.rootsObjectSize, -1);
    EXPECT_GT(saved.stackObjectSize, 0);
    ResetClient();
    RunToCompletion();
    CheckStored(ExpectAll(times, "CD"));
}

TEST_F(Walking, WithoutSavedStackTheWalkStartsAfresh) {
    MakeMachine({"C=fixed"});
    WriteFile(Drive('C') / "A" / "a.exe", 1);
    auto times = StampTimes(Drive('C'));
    // A begun set without object 60: the resume fails and the drives are walked.
    RunToCompletion();
    CheckStored(ExpectAll(times));
}

// 90 names of about 200 bytes, so the saved stack exceeds 8192 bytes and must still be read back
// whole.
TEST_F(Walking, StackLargerThanEightKilobytesIsSavedAndReadBackWhole) {
    MakeMachine({"C=fixed"});
    // 90 sibling directories with long names: the stack holds about 18 KB once the
    // root is enumerated.
    for (int i = 0; i < 90; ++i) {
        std::string name = "directory with a rather long name number " + std::to_string(i) +
                           std::string(150, 'x');
        WriteFile(Drive('C') / name / "p.exe", size_t(i));
    }
    auto times = StampTimes(Drive('C'));
    ASSERT_EQ(BeginWalk(), 1);
    while (Walk().Stack.Count() < 90) ASSERT_EQ(WalkStep(), 1);
    ASSERT_TRUE(StopHere());
    StoredScan saved = ReadScan(ResultFile());
    EXPECT_GT(saved.stackObjectSize, 8192);
    ResetClient();
    RunToCompletion();
    CheckStored(ExpectAll(times));
}

TEST_F(Walking, HostNamesTheWalkCannotUseAsTheyAre) {
    MakeMachine({"C=fixed"});
    fs::path c = Drive('C');
    // A backslash, a colon, a star and a lone Latin-1 byte are legal host names that are not valid
    // DOS names.
    WriteFile(c / "back\\slash.exe", 1);
    WriteFile(c / "co:lon" / "in.exe", 2);
    WriteFile(c / "star*.exe", 3);
    WriteFile(c / "latin\xe9.exe", 4);
    WriteFile(c / "ok.exe", 5);
    // Paths past the walk's 259 characters are left out whole.
    fs::path deep = c;
    while (deep.string().size() - c.string().size() < 230) deep /= std::string(40, 'd');
    WriteFile(deep / "fits.exe", 6);
    WriteFile(deep / (std::string(60, 'n') + ".exe"), 7);
    // "below" sits under a directory that pushes its path past the limit, so it must be missing.
    WriteFile(deep / std::string(60, 'm') / "below.exe", 8);
    // Links are not followed, and are not recorded.
    WriteFile(tmp_.path() / "outside" / "elsewhere.exe", 9);
    fs::create_directory_symlink(tmp_.path() / "outside", c / "link to outside");
    fs::create_directory_symlink(c, c / "loop");
    fs::create_symlink(c / "ok.exe", c / "linked.exe");
    auto times = StampTimes(c);
    RunToCompletion();
    Expected e = ExpectAll(times);
    StoredScan s = ReadScan(ResultFile());
    for (const StoredRecord& r : s.files) {
        EXPECT_EQ(r.path.find("elsewhere"), std::string::npos) << r.path;
        EXPECT_EQ(r.path.find("linked"), std::string::npos) << r.path;
        EXPECT_EQ(r.path.find("below"), std::string::npos) << r.path;
    }
    for (const auto* list : {&s.files, &s.directories}) {
        for (const StoredRecord& r : *list) {
            EXPECT_TRUE(r.longName.empty() || IsDosName(r.longName)) << r.path;
            // No wildcard or colon may appear past the drive's "X:" in a stored path.
            EXPECT_EQ(r.path.find_first_of(":*?", 2), std::string::npos) << r.path;
        }
    }
    bool sawFits = false;
    for (const StoredRecord& r : s.files) sawFits |= EndsWithNoCase(r.path, "\\fits.exe");
    EXPECT_TRUE(sawFits);
    // Every one of the five top-level programs, the bad names under their aliases.
    EXPECT_EQ(std::count_if(s.files.begin(), s.files.end(),
                            [](const StoredRecord& r) { return r.path.find('\\', 3) == std::string::npos; }),
              4) << "back\\slash, star*, latin and ok; the link is not recorded";
    EXPECT_EQ(e.files.size(), s.files.size());
    CheckStored(e);
}

TEST_F(Walking, NoPatternMeansNothingIsWalked) {
    MakeMachine({"C=fixed"});
    WriteFile(Drive('C') / "a.exe", 1);
    // With no extensions the walk is set up but never started, so no directory is even counted.
    Client().hasExtensionList = false;
    Client().ExtensionList.clear();
    ASSERT_EQ(BeginWalk(), 1);
    EXPECT_FALSE(Client().RunFlags & WalkStarted);
    EXPECT_EQ(WalkStep(), 0);
    EXPECT_EQ(Walk().directoryCounter, 0);
}

TEST_F(Walking, MatchAllRecordsEveryFile) {
    // Any item that matches everything switches to recording every file, even when other patterns
    // are listed.
    for (const char* list : {".", "*.*", "*.exe,."}) {
        SCOPED_TRACE(list);
        MakeMachine({"C=fixed"});
        WriteFile(Drive('C') / "README", 1);
        WriteFile(Drive('C') / "a.txt", 2);
        WriteFile(Drive('C') / "D" / "b.exe", 3);
        Client().ExtensionList = list;
        RunToCompletion();
        StoredScan s = ReadScan(ResultFile());
        std::set<std::string> files;
        for (auto& r : s.files) files.insert(r.path);
        // The file names are stored by their upper-case short names, and the directory D is listed
        // among the files too.
        EXPECT_EQ(files, (std::set<std::string>{"C:\\README", "C:\\A.TXT", "C:\\D", "C:\\D\\B.EXE"}));
        TearDown();
        fs::remove(tmp_.path() / "lib" / InventoryFileName(kMachine));
    }
}

TEST_F(Walking, DirectoryCounterCountsEveryDirectoryTried) {
    MakeMachine({"C=fixed"});
    WriteFile(Drive('C') / "A" / "x.exe", 1);
    fs::create_directories(Drive('C') / "B" / "C");
    ASSERT_EQ(BeginWalk(), 1);
    int steps = 0;
    while (WalkStep()) ++steps;
    // Every directory tried is counted, including the root and the empty B\C.
    EXPECT_EQ(Walk().directoryCounter, 4) << "C:\\, A, B and B\\C";
    // Each WalkStep handles one directory entry, and the step that finds nothing left returns 0.
    EXPECT_EQ(steps, 4) << "A, x.exe, B and C: one entry per call";
}

TEST_F(Walking, FailedWriteEndsTheWalkAndIsFlagged) {
    MakeMachine({"C=fixed"});
    for (int i = 0; i < 3; ++i) WriteFile(Drive('C') / ("D" + std::to_string(i)) / "a.exe", 1);
    ASSERT_EQ(BeginWalk(), 1);
    ASSERT_EQ(WalkStep(), 1);
    // The library disappears: the records of C:\ cannot be stored.
    fs::remove_all(tmp_.path() / "lib");
    int result = 1;
    // The limit of ten steps keeps a walk that ignores the failure from looping forever.
    for (int i = 0; i < 10 && result; ++i) result = WalkStep();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Client().RunFlags & ResultWriteFailed);
}


// A time outside 1980-01-01 00:00:00 to 2107-12-31 23:59:58 is replaced by the nearest end, date
// and time together, never one field alone.
TEST_F(Walking, DatesOutsideTheDosRangeAreClampedWhole) {
    auto local = [](int y, int mo, int d, int h, int mi, int se) {
        struct tm t {};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = se;
        // -1 lets mktime decide whether summer time applies, so the local times match
        // LocalCivilTime.
        t.tm_isdst = -1;
        return int64_t(std::mktime(&t));
    };
    struct Case {
        const char* name;
        int64_t mtime;
        uint16_t date, time;
    } cases[] = {
        {"EPOCH.EXE", 0, PackDosDate(1980, 1, 1), PackDosTime(0, 0, 0)},
        {"LATE79.EXE", local(1979, 12, 31, 23, 59, 0), PackDosDate(1980, 1, 1), PackDosTime(0, 0, 0)},
        {"FIRST.EXE", local(1980, 1, 1, 0, 0, 2), PackDosDate(1980, 1, 1), PackDosTime(0, 0, 2)},
        {"LAST.EXE", local(2107, 12, 31, 23, 59, 58), PackDosDate(2107, 12, 31), PackDosTime(23, 59, 58)},
        {"FAR.EXE", local(2200, 6, 1, 12, 0, 0), PackDosDate(2107, 12, 31), PackDosTime(23, 59, 58)},
    };
    MakeMachine({"C=fixed"});
    // WriteFile treats 0 as "leave the time", so EPOCH.EXE gets 1 here and is reset to the epoch
    // below.
    for (const Case& c : cases) WriteFile(Drive('C') / c.name, 1, c.mtime ? c.mtime : 1);
    // WriteFile takes 0 for "leave it": the epoch is set here.
    fs::last_write_time(Drive('C') / "EPOCH.EXE", std::chrono::file_clock::from_sys(std::chrono::sys_seconds{}));
    RunToCompletion();
    StoredScan s = ReadScan(ResultFile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = std::find_if(s.files.begin(), s.files.end(),
                               [&](const StoredRecord& r) { return r.path == std::string("C:\\") + c.name; });
        ASSERT_NE(it, s.files.end());
        EXPECT_EQ(it->date, c.date);
        EXPECT_EQ(it->time, c.time);
    }
}

}  // namespace
}  // namespace corvane::scantest
