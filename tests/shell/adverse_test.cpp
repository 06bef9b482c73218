// Whole inventory runs under conditions a site meets now and then: a file-size limit,
// a memory limit, damaged result files, special files where data files are expected,
// and a client killed in the middle of its writes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "tests/shell/run_site.h"

namespace corvane::testing {
namespace {

// The log of a site whose reporting records every level in C:\SITE\tm.log.
void LogEverything(const RunSite& site) {
    WriteWholeFile(site.C("SITE/VIDUDU.INI"),
                   ReadWholeFile(site.C("SITE/VIDUDU.INI")) +
                       "[Tallymark Advanced Options]\r\nErrorReporting=1\r\nAssertLevel=4\r\n");
}

std::string Log(const RunSite& site) {
    return fs::exists(site.C("SITE/tm.log")) ? ReadWholeFile(site.C("SITE/tm.log")) : "";
}

// A memory limit far below what one damaged length would make the client allocate.
// The sanitizers reserve more address space than any such limit allows; their own
// allocation ceiling stands in for it there.
// gcc says AddressSanitizer with __SANITIZE_ADDRESS__, clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_TEST_ASAN 1
#endif
#endif
StartOptions MemoryLimited() {
    StartOptions o;
#if !defined(CORVANE_TEST_ASAN)
    o.addressSpaceLimit = rlim_t(512) << 20;
#else
    ::setenv("ASAN_OPTIONS", "max_allocation_size_mb=256:abort_on_error=1", 1);
#endif
    return o;
}

// Runs the client within a time limit: the harness kills a client that hangs.
int RunWithin(const RunSite& site, const StartOptions& options = {}) {
    return RunSite::Wait(site.Start({}, "", options), 60s);
}

// One line per request: "<list> done=<0|1> crc=<n> object=<id or None>".
std::vector<std::string> Requests(const RunSite& site, int machine) {
    Output j = site.Admin({"inventory", site.C("SITE/F" + std::to_string(machine) + ".Y2K").string(),
                           "--requests", "--json"});
    EXPECT_EQ(j.code, 0) << j.out;
    WriteWholeFile(site.root() / "req.json", j.out);
    WriteWholeFile(site.root() / "req.py",
                   "import json,sys\n"
                   "r=json.load(open(sys.argv[1]))['requests']\n"
                   "for k in ('version','strings'):\n"
                   "  for x in r[k]['records']: print(k, 'done=%d' % r[k]['done'], 'crc=%d' % x['crc32'], "
                   "'object=%s' % x['object'])\n");
    Output o = Capture("python3 " + Quote((site.root() / "req.py").string()) + " " +
                       Quote((site.root() / "req.json").string()));
    std::vector<std::string> lines;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The file offset of the table slot of object `id` in a pool file, or -1.
long SlotOf(const fs::path& pool, int id) {
    std::ifstream f(pool, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
        return v;
    };
    if (bytes.size() < 14) return -1;
    const uint32_t table = u(8, 4), slots = u(12, 2);
    for (uint32_t i = 0; i < slots && table + 10 * (i + 1) <= bytes.size(); ++i)
        if (int(u(table + 10 * i + 8, 2)) == id) return long(table + 10 * i);
    return -1;
}

// Reads or writes a little-endian u32 at `at` of a file.
uint32_t GetU32At(const fs::path& file, long at) {
    std::ifstream f(file, std::ios::binary);
    unsigned char b[4] = {};
    f.seekg(at);
    f.read(reinterpret_cast<char*>(b), 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
bool PutU32At(const fs::path& file, long at, uint32_t v) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    f.seekp(at);
    return bool(f.write(reinterpret_cast<const char*>(b), 4));
}

// Writes `length` into the table slot of object `id`, as damage would.
bool DamageLength(const fs::path& pool, int id, uint32_t length) {
    const long slot = SlotOf(pool, id);
    return slot >= 0 && PutU32At(pool, slot, length);
}

TEST(AdverseRun, ADamagedObjectLengthIsNeverAnAllocation) {
    struct Case {
        const char* what;
        int object;
        std::vector<std::string> setup;    // cvadmin options before the first run
        std::vector<std::string> firstRun;  // the run that leaves the object behind
        std::vector<std::string> nextRun;
        const char* section;  // the cvadmin inventory section that reads it, or none
        bool scans;           // the next run then scans the whole tree
    };
    const Case cases[] = {
        {"saved walk", 60, {"--set", "afterHighImpact=stop"}, {"-f", "1"}, {}, nullptr, true},
        {"long names of the set under way", 56, {"--set", "afterHighImpact=stop"}, {"-f", "1"}, {}, "", false},
        {"version requests", 63, {}, {}, {"-n"}, "--requests", true},
        {"strings requests", 64, {}, {}, {"-n"}, "--requests", true},
        {"captured configuration", 70, {"--set", "systemFiles=0x001"}, {}, {"-n"}, "--sysfiles", true},
        {"share table", 62, {}, {"-a", "\\\\SRV\\VOL"}, {"-a", "\\\\SRV\\VOL"}, "", false},
    };
    for (const Case& c : cases) {
        for (uint32_t length : {0x7FFFFFF0u, 0xFFFFFFF0u}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(length));
            RunSite site("95", "[Time]\nSpeed=50\n");
            site.MakeTree(2);
            WriteWholeFile(site.C("WINDOWS/SYSTEM.INI"), "[boot]\r\nshell=progman.exe\r\n");
            LogEverything(site);
            if (!c.setup.empty()) {
                std::vector<std::string> args{"options", site.Site()};
                args.insert(args.end(), c.setup.begin(), c.setup.end());
                ASSERT_EQ(site.Admin(args).code, 0);
            }
            ASSERT_EQ(RunSite::Wait(site.Start(c.firstRun), 60s), 0);
            const fs::path result = site.C("SITE/F" + std::to_string(site.FirstMachine()) + ".Y2K");
            ASSERT_TRUE(DamageLength(result, c.object, length));

            if (c.section) {
                std::vector<std::string> args{"inventory", result.string()};
                if (*c.section) args.push_back(c.section);
                Output o = site.Admin(args);
                EXPECT_EQ(o.code, 1) << o.out;
                EXPECT_NE(o.out.find("object " + std::to_string(c.object) + " is damaged"), std::string::npos)
                    << o.out;
            }
            EXPECT_EQ(RunSite::Wait(site.Start(c.nextRun, "", MemoryLimited()), 60s), 0);
            EXPECT_NE(Log(site).find("Object " + std::to_string(c.object) + " of "), std::string::npos);
            EXPECT_NE(Log(site).find("is damaged"), std::string::npos);
            if (c.scans) {
                Inventory inv = site.Read(site.FirstMachine());
                EXPECT_TRUE(inv.complete);
                ExpectTree(inv, 2);
            }
        }
    }
}

TEST(AdverseRun, ACopyLeftIncompleteStartsOverWhenItsFileChangedSizeUnderTheSameTime) {
    RunSite site("95", "[Time]\nSpeed=50\n");
    ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "systemFiles=0x002"}).code, 0);
    const fs::path win = site.C("WINDOWS/WIN.INI");
    WriteWholeFile(win, std::string(70000, 'a'));  // three chunks
    ASSERT_EQ(RunWithin(site), 0);
    const fs::path result = site.C("SITE/F" + std::to_string(site.FirstMachine()) + ".Y2K");
    // Where the index entry lies: every close of the file may move it.
    auto entry = [&] { return long(GetU32At(result, SlotOf(result, 70) + 4)); };
    ASSERT_EQ(GetU32At(result, entry()) & 0xFFFFu, 0x0004u);  // Windows 95, complete
    // The file grows, then shrinks, under the same time, each time after a run that
    // stopped between two chunks left the copy marked incomplete.
    for (size_t size : {size_t(90000), size_t(40000)}) {
        const auto time = fs::last_write_time(win);
        WriteWholeFile(win, std::string(size, char('a' + size % 7)));
        fs::last_write_time(win, time);
        ASSERT_TRUE(PutU32At(result, entry(), (GetU32At(result, entry()) & 0xFFFF0000u) | 0x0005u));
        ASSERT_EQ(RunWithin(site), 0) << size;
        const fs::path out = site.root() / "copy.ini";
        Output o = site.Admin({"inventory", result.string(), "--extract", "71", out.string()});
        ASSERT_EQ(o.code, 0) << o.out;
        const std::string copy = ReadWholeFile(out);
        EXPECT_EQ(copy.size(), size);
        EXPECT_TRUE(copy == ReadWholeFile(win)) << size;
        EXPECT_EQ(GetU32At(result, entry()) & 0x0001u, 0u) << size;  // complete
    }
}

TEST(AdverseRun, SpecialFilesAreRefusedNotReadForEver) {
    RunSite site("95", "[Time]\nSpeed=50\n");
    // The device directory as a drive of its own, never scanned.
    std::string profile = ReadWholeFile(site.root() / "host.ini");
    profile.insert(profile.find("[Shares]"), "R=removable,/dev\n");
    WriteWholeFile(site.root() / "host.ini", profile);
    LogEverything(site);
    ASSERT_EQ(RunWithin(site), 0);
    const int machine = site.FirstMachine();
    const std::string result = site.C("SITE/F" + std::to_string(machine) + ".Y2K").string();
    fs::create_directories(site.C("DATA"));
    ASSERT_EQ(::mkfifo(site.C("DATA/PIPE.EXE").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(site.C("WINDOWS/SYSTEM.INI").c_str(), 0644), 0);
    for (const char* path : {"C:\\DATA\\PIPE.EXE", "R:\\ZERO"})
        ASSERT_EQ(site.Admin({"requests", result, "--version", path, "--strings", path}).code, 0) << path;
    ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "systemFiles=0x001"}).code, 0);

    EXPECT_EQ(RunWithin(site, MemoryLimited()), 0);
    const std::vector<std::string> requests = Requests(site, machine);
    ASSERT_EQ(requests.size(), 4u);
    for (const std::string& r : requests) {
        EXPECT_NE(r.find("done=1"), std::string::npos) << r;
        EXPECT_NE(r.find("crc=0 object=None"), std::string::npos) << r;  // nothing stored
    }
    const std::string log = Log(site);
    for (const char* path : {"C:\\DATA\\PIPE.EXE", "R:\\ZERO"})
        EXPECT_NE(log.find(std::string(path) + " is not a regular file"), std::string::npos) << path;

    // The tool answers at once too, and says why.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pool", "check", site.C("DATA/PIPE.EXE").string()},
          std::vector<std::string>{"inventory", site.C("DATA/PIPE.EXE").string()},
          std::vector<std::string>{"pool", "check", "/dev/zero"}}) {
        Output o = Capture("timeout -s KILL 30 " + Quote(std::string(CORVANE_BIN) + "/cvadmin") + " " + Quote(args[0]) +
                           " " + Quote(args[1]) + (args.size() > 2 ? " " + Quote(args[2]) : "") + " 2>&1");
        EXPECT_EQ(o.code, 1) << args[1] << ": " << o.out;
        EXPECT_NE(o.out.find("not a regular file"), std::string::npos) << args[1] << ": " << o.out;
    }
}

TEST(AdverseRun, AFileSizeLimitFailsWritesTheRunEndsByItselfAndTheNextCompletes) {
    // Below the store's first records, below a new result file, and within one.
    for (rlim_t limit : {rlim_t(4096), rlim_t(20000), rlim_t(36000)}) {
        RunSite site("95", "[Time]\nSpeed=50\n");
        site.MakeTree(2);
        LogEverything(site);
        StartOptions limited;
        limited.fileSizeLimit = limit;
        const int code = RunSite::Wait(site.Start({}, "", limited));
        EXPECT_GE(code, 0) << limit;
        EXPECT_LT(code, 128) << limit << ": ended by a signal";
        // Nothing the failed writes left stands in the way of the next scan.
        EXPECT_EQ(site.Run({"-n"}), 0) << limit;
        Inventory inv = site.Read(site.FirstMachine());
        EXPECT_TRUE(inv.complete) << limit;
        ExpectTree(inv, 2);
    }
}

TEST(AdverseRun, AnUnusableResultFileIsKeptAsideAndMadeAnew) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"empty", [](const fs::path& f) { WriteWholeFile(f, ""); }},
        {"shorter than a pool header", [](const fs::path& f) { WriteWholeFile(f, ReadWholeFile(f).substr(0, 9)); }},
        {"not a pool", [](const fs::path& f) { WriteWholeFile(f, std::string(30000, 'x')); }},
        {"an active set of 3", [](const fs::path& f) {
             const long header = long(GetU32At(f, SlotOf(f, 4100) + 4));
             PutU32At(f, header + 8, (GetU32At(f, header + 8) & 0xFFFFu) | 3u << 16);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunSite site("95", "[Time]\nSpeed=50\n");
        site.MakeTree(2);
        LogEverything(site);
        ASSERT_EQ(RunWithin(site), 0);
        const int machine = site.FirstMachine();
        const fs::path result = site.C("SITE/F" + std::to_string(machine) + ".Y2K");
        c.spoil(result);
        const std::string spoilt = ReadWholeFile(result);
        ASSERT_EQ(RunWithin(site, {}), 0);
        Inventory inv = site.Read(machine);
        EXPECT_TRUE(inv.complete);
        ExpectTree(inv, 2);
        const fs::path bad = site.C("SITE/F" + std::to_string(machine) + ".BAD");
        EXPECT_TRUE(fs::exists(bad) && ReadWholeFile(bad) == spoilt);
        EXPECT_NE(Log(site).find("F" + std::to_string(machine) + ".Y2K cannot be used"), std::string::npos);
    }
}

// Every directory and program of the active set that has a long name, as
// "<short name>=<long name>", read back by the site's tool.
std::multiset<std::string> LongNames(const RunSite& site, int machine) {
    const std::string file = site.C("SITE/F" + std::to_string(machine) + ".Y2K").string();
    Output j = site.Admin({"inventory", file, "--json"});
    EXPECT_EQ(j.code, 0) << j.out;
    const std::string key = "\"activeSet\":";
    if (size_t at = j.out.find(key); at != std::string::npos)
        j = site.Admin({"inventory", file, "--json", "--set", std::string(1, j.out[at + key.size()])});
    EXPECT_EQ(j.code, 0) << j.out;
    WriteWholeFile(site.root() / "names.json", j.out);
    WriteWholeFile(site.root() / "names.py",
                   "import json,sys\n"
                   "d=json.load(open(sys.argv[1]))\n"
                   "for x in d['directories']+d['files']:\n"
                   "  if x['longName']: print(x['shortName']+'='+x['longName'])\n");
    Output o = Capture("python3 " + Quote((site.root() / "names.py").string()) + " " +
                       Quote((site.root() / "names.json").string()));
    EXPECT_EQ(o.code, 0) << o.out;
    std::multiset<std::string> names;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) names.insert(line);
    return names;
}

// Another writer keeps no next long-name offset: it leaves object 54 zero. Runs that
// each add a few entries to the same set still keep every long name apart.
TEST(AdverseRun, LongNamesAddedAfterAnotherWriterLeftTheirOffsetZeroKeepTheirOwnPlace) {
    RunSite site("95", "[Time]\nSpeed=50\n");
    ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "afterHighImpact=stop"}).code, 0);
    std::multiset<std::string> want;
    for (const char* dir : {"Alpha Programs", "Bravo Programs", "Charlie Programs", "Delta Programs"}) {
        WriteWholeFile(site.C("TREE") / dir / "First Program.EXE", "first");
        WriteWholeFile(site.C("TREE") / dir / "Second Program.DLL", "second");
        for (const char* name : {dir, "First Program.EXE", "Second Program.DLL"}) want.insert(name);
    }
    // A file limit of 1 stops each run after a directory or two; the set stays under
    // way and the next run adds to it.
    int machine = 0;
    for (int runs = 1;; ++runs) {
        ASSERT_LT(runs, 30) << "the scan never completed";
        ASSERT_EQ(RunSite::Wait(site.Start({"-f", "1"}), 60s), 0);
        machine = site.FirstMachine();
        if (site.Read(machine).complete) break;
        const fs::path result = site.C("SITE/F" + std::to_string(machine) + ".Y2K");
        const long offsets = long(GetU32At(result, SlotOf(result, 54) + 4));
        ASSERT_TRUE(PutU32At(result, offsets, 0) && PutU32At(result, offsets + 4, 0));
    }
    std::multiset<std::string> longNames;
    for (const std::string& pair : LongNames(site, machine)) longNames.insert(pair.substr(pair.find('=') + 1));
    EXPECT_EQ(longNames, want);
}

// A header whose active set is 0 names no set: the next run starts set 1 as it would
// after a completed scan, and scans.
TEST(AdverseRun, AResultFileWithActiveSetZeroIsHealedByTheNextRun) {
    RunSite site("95", "[Time]\nSpeed=50\n");
    site.MakeTree(2);
    ASSERT_EQ(RunWithin(site), 0);
    const int machine = site.FirstMachine();
    const fs::path result = site.C("SITE/F" + std::to_string(machine) + ".Y2K");
    const long header = long(GetU32At(result, SlotOf(result, 4100) + 4));
    ASSERT_TRUE(PutU32At(result, header + 8, GetU32At(result, header + 8) & 0xFFFFu));
    Output damaged = site.Admin({"inventory", result.string()});
    EXPECT_EQ(damaged.code, 1) << damaged.out;
    EXPECT_NE(damaged.out.find("active set 0"), std::string::npos) << damaged.out;

    ASSERT_EQ(RunSite::Wait(site.Start({"-n"}), 60s), 0);
    Inventory inv = site.Read(machine);
    EXPECT_EQ(inv.activeSet, 1);
    EXPECT_TRUE(inv.complete);
    ExpectTree(inv, 2);
    EXPECT_FALSE(fs::exists(site.C("SITE/F" + std::to_string(machine) + ".BAD")));
    // And the run after it goes on from there as from any completed scan.
    ASSERT_EQ(RunSite::Wait(site.Start({"-n"}), 60s), 0);
    inv = site.Read(machine);
    EXPECT_EQ(inv.activeSet, 2);
    EXPECT_TRUE(inv.complete);
    ExpectTree(inv, 2);
}

TEST(AdverseRun, AStoreTemporaryIsRemovedOnceNoRegistrationCanStillOwnIt) {
    RunSite site("95", "[Time]\nSpeed=50\n");
    const fs::path stale = site.C("SITE/MCH0ABCD.TMP"), recent = site.C("SITE/MCH0ABCE.TMP");
    WriteWholeFile(stale, "left by a kill");
    WriteWholeFile(recent, "another machine's, being made");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::last_write_time(recent, fs::file_time_type::clock::now() - std::chrono::seconds(30));
    ASSERT_EQ(RunWithin(site), 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_GE(site.FirstMachine(), 1000);
}

// A first run on an empty site killed at its N-th write, for every N: whatever the kill
// left, the next run registers, scans and completes.
TEST(AdverseRun, AFirstRunKilledAtAnyWriteLeavesASiteTheNextRunCompletes) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    int killed = 0;
    for (int n = 1; n < 400; ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n));
        RunSite site("95", "[Time]\nSpeed=100\n");
        site.MakeTree(1);
        StartOptions traced;
        // The leak checker of a sanitizer build cannot work under a tracer.
        const char* asan = std::getenv("ASAN_OPTIONS");
        traced.wrapper = {"strace", "-E", "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0",
                          "-f", "-qq", "-o", "/dev/null", "-e",
                          "inject=write,pwrite64,pwritev,writev:signal=KILL:when=" + std::to_string(n)};
        const int code = RunSite::Wait(site.Start({}, "", traced), 60s);
        if (code == 0) break;  // the run did fewer writes than n
        ASSERT_EQ(code, 128 + SIGKILL);
        ++killed;
        ASSERT_EQ(RunSite::Wait(site.Start({"-n"}), 60s), 0);
        const int machine = site.FirstMachine();
        ASSERT_GE(machine, 1000);
        Inventory inv = site.Read(machine);
        EXPECT_TRUE(inv.complete);
        ExpectTree(inv, 1);
    }
    EXPECT_GT(killed, 10);  // the sweep reached into the run's writes
}

}  // namespace
}  // namespace corvane::testing
