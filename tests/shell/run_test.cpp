// Whole inventory runs: the built cvscan32 against a site made by cvadmin init and a
// host profile, read back with cvadmin.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dosdate.h"
#include "tests/shell/site_fixture.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

struct Output {
    int code = -1;
    std::string out;
};

// Runs a command line through the shell and captures its standard output.
Output Capture(const std::string& command) {
    Output r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What a result file holds, as cvadmin reads it back.
struct Inventory {
    std::multiset<std::string> directories;  // DOS paths below the drive nodes
    std::multiset<std::string> files;        // DOS paths
    unsigned headerFlags = 0;
    std::string completedDate;
    bool complete = false;
    bool underWay = false;
    int activeSet = 0;
};

// A machine with drive C: holding a generated tree and the site library C:\SITE.
class RunSite {
public:
    explicit RunSite(std::string_view version = "95", std::string_view extra = "") {
        root_ = dir_.path();
        fs::create_directories(root_ / "c/SITE");
        fs::create_directories(root_ / "c/WINDOWS");
        fs::create_directories(root_ / "srv/APPS/OLD");
        WriteWholeFile(root_ / "srv/APPS/TOOL.EXE", "tool");
        WriteWholeFile(root_ / "srv/APPS/OLD/OLD.DLL", "old");
        std::string r = root_.string();
        WriteWholeFile(root_ / "host.ini",
                       "[System]\nVersion=" + std::string(version) +
                           "\nComputerName=PC042\nUserName=alice\nWindowsDir=C:\\WINDOWS\n"
                           "[Machine]\nNicAddress=00A0C9123456\nCpuMhz=200\nMemoryBytes=67108864\n"
                           + std::string(extra.find("[Clock]") == std::string_view::npos
                                             ? "[Clock]\nSimulated=yes\n" : "") +
                           "[Drives]\nC=fixed," + r + "/c\nE=network," + r + "/srv,\\\\SRV\\VOL\n"
                           "[Shares]\n\\\\SRV\\VOL=" + r + "/srv\n" + std::string(extra));
        ::setenv("CORVANE_HOST", (root_ / "host.ini").c_str(), 1);
        ::setenv("CORVANE_UI", ("record:" + (root_ / "boxes.txt").string()).c_str(), 1);
        // The single-instance lock lives in the runtime directory: each site gets its
        // own, so that runs of other tests do not count as a second instance.
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        EXPECT_EQ(Admin({"init", Site()}).code, 0);
        // Site defaults with the clock test off; tests switch what they need.
        EXPECT_EQ(Admin({"options", Site(), "--set", "biosTest=0", "--set", "systemFiles=0"}).code, 0);
    }
    ~RunSite() {
        ::unsetenv("CORVANE_HOST");
        ::unsetenv("CORVANE_UI");
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    std::string Site() const { return (root_ / "c/SITE").string(); }
    fs::path C(std::string_view rel) const { return root_ / "c" / rel; }
    const fs::path& root() const { return root_; }

    // A tree of `dirs` directories with three subdirectories each; every directory
    // holds a program, a library and a text file (the text file is not recorded).
    void MakeTree(int dirs) {
        for (int d = 0; d < dirs; ++d) {
            char name[16];
            std::snprintf(name, sizeof name, "D%03d", d);
            fs::path top = C("TREE") / name;
            for (int s = 0; s < 3; ++s) {
                fs::path sub = top / ("S" + std::to_string(s));
                fs::create_directories(sub);
                WriteWholeFile(sub / "PROG.EXE", std::string(100 + s, 'x'));
                WriteWholeFile(sub / "README.TXT", "text");
            }
            WriteWholeFile(top / "LIB.DLL", "library");
            WriteWholeFile(top / "NOTE.TXT", "note");
        }
    }

    Output Admin(const std::vector<std::string>& args) const {
        std::string cmd = Quote(std::string(CORVANE_BIN) + "/cvadmin");
        for (const auto& a : args) cmd += " " + Quote(a);
        return Capture(cmd + " 2>&1");
    }

    // Starts the client in the site directory (where it finds VAV.INI).
    pid_t Start(const std::vector<std::string>& args, const std::string& program = "") const {
        std::string prog = program.empty() ? std::string(CORVANE_BIN) + "/cvscan32" : program;
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(Site().c_str()) != 0) _exit(120);
            std::vector<char*> argv{const_cast<char*>(prog.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(prog.c_str(), argv.data());
            _exit(121);
        }
        return pid;
    }

    // Waits for the client; -1 when it has not ended within `limit`.
    static int Wait(pid_t pid, std::chrono::milliseconds limit = 120s) {
        auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }

    int Run(const std::vector<std::string>& args) const { return Wait(Start(args)); }

    Inventory Read(int machine = 1000) const {
        Inventory inv;
        fs::path file = root_ / "c/SITE" / ("F" + std::to_string(machine) + ".Y2K");
        Output j = Admin({"inventory", file.string(), "--json"});
        EXPECT_EQ(j.code, 0) << j.out;
        WriteWholeFile(root_ / "inv.json", j.out);
        // One line per fact, so the test reads them without a JSON library.
        const char* script =
            "import json,sys\n"
            "d=json.load(open(sys.argv[1]))\n"
            "h=d['header']\n"
            "print('flags', h['flags'])\n"
            "print('completed', h['completedDate'])\n"
            "print('set', h['activeSet'])\n"
            "e=[x for x in d['scanEntries'] if x['name'].endswith(str(h['activeSet']))][0]\n"
            "print('entry', ' '.join(e['files']['flagNames'] + e['directories']['flagNames']))\n"
            "for x in d['directories']: print('dir', x['path'])\n"
            "for x in d['files']: print('file', x['path'])\n";
        WriteWholeFile(root_ / "inv.py", script);
        Output o = Capture("python3 " + Quote((root_ / "inv.py").string()) + " " +
                           Quote((root_ / "inv.json").string()));
        EXPECT_EQ(o.code, 0) << j.out.substr(0, 400);
        std::istringstream in(o.out);
        std::string line;
        while (std::getline(in, line)) {
            size_t sp = line.find(' ');
            std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (key == "flags") inv.headerFlags = unsigned(std::stoul(value));
            else if (key == "completed") inv.completedDate = value;
            else if (key == "set") inv.activeSet = std::stoi(value);
            else if (key == "entry") {
                inv.complete = value.find("complete") != std::string::npos;
                inv.underWay = value.find("under way") != std::string::npos ||
                               value.find("underWay") != std::string::npos;
            } else if (key == "dir") inv.directories.insert(value);
            else if (key == "file") inv.files.insert(value);
        }
        return inv;
    }

    // The machine store's record flags of the first machine.
    unsigned RecordFlags() const {
        Output j = Admin({"machines", Site(), "--json"});
        size_t at = j.out.find("\"recordFlags\":");
        if (at == std::string::npos) return ~0u;
        return unsigned(std::stoul(j.out.substr(at + 14)));
    }

private:
    TempDir dir_;
    fs::path root_;
};

// The DOS paths a complete scan of MakeTree(n) records under C:\TREE.
void ExpectTree(const Inventory& inv, int dirs) {
    std::set<std::string> wantFiles, wantDirs;
    for (int d = 0; d < dirs; ++d) {
        char name[16];
        std::snprintf(name, sizeof name, "D%03d", d);
        std::string top = std::string("C:\\TREE\\") + name;
        wantDirs.insert(top);
        wantFiles.insert(top + "\\LIB.DLL");
        for (int s = 0; s < 3; ++s) {
            std::string sub = top + "\\S" + std::to_string(s);
            wantDirs.insert(sub);
            wantFiles.insert(sub + "\\PROG.EXE");
        }
    }
    std::multiset<std::string> files, dirsSeen;
    for (const auto& f : inv.files)
        if (f.rfind("C:\\TREE\\", 0) == 0) files.insert(f);
    for (const auto& d : inv.directories)
        if (d.rfind("C:\\TREE\\", 0) == 0) dirsSeen.insert(d);
    EXPECT_EQ(files, std::multiset<std::string>(wantFiles.begin(), wantFiles.end()));
    EXPECT_EQ(dirsSeen, std::multiset<std::string>(wantDirs.begin(), wantDirs.end()));
}

std::string Today() {
    CivilTime t = LocalCivilTime(int64_t(std::time(nullptr)));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return buf;
}

TEST(InventoryRun, FullHighImpactScanRecordsEverythingOnce) {
    RunSite site;
    site.MakeTree(6);
    ASSERT_EQ(site.Run({}), 0);
    Inventory inv = site.Read();
    ExpectTree(inv, 6);
    EXPECT_TRUE(inv.complete);
    EXPECT_EQ(inv.headerFlags & 0x60u, 0u);  // neither begun-only nor saved
    EXPECT_EQ(inv.completedDate, Today());
    EXPECT_EQ(site.RecordFlags() & 0x02u, 0x02u);
}

TEST(InventoryRun, FileLimitStopsAndTheNextRunsResume) {
    RunSite site;
    site.MakeTree(4);
    ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "afterHighImpact=stop"}).code, 0);
    ASSERT_EQ(site.Run({"-f", "1"}), 0);
    Inventory first = site.Read();
    EXPECT_FALSE(first.complete);
    EXPECT_EQ(first.headerFlags & 0x40u, 0x40u);  // progress saved
    int runs = 1;
    Inventory inv = first;
    while (!inv.complete && runs < 60) {
        ASSERT_EQ(site.Run({"-f", "1"}), 0);
        inv = site.Read();
        ++runs;
    }
    EXPECT_GT(runs, 2);
    ASSERT_TRUE(inv.complete);
    ExpectTree(inv, 4);  // nothing recorded twice, nothing lost across the resumes
}

TEST(InventoryRun, LowImpactModes) {
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"-w"}}, {{"-d", "2", "-w"}}};
    for (const Case& c : cases) {
        RunSite site;
        site.MakeTree(2);
        ASSERT_EQ(site.Run(c.args), 0) << c.args.size();
        Inventory inv = site.Read();
        EXPECT_TRUE(inv.complete) << c.args.size();
        ExpectTree(inv, 2);
    }
}

TEST(InventoryRun, SessionEndSavesProgressAndTheNextRunResumes) {
    RunSite site;
    site.MakeTree(80);  // about 1,200 entries: twelve seconds at one entry per 10 ms tick
    pid_t pid = site.Start({"-w"});
    std::this_thread::sleep_for(4s);  // past registration, well before the end
    ::kill(pid, SIGTERM);
    EXPECT_EQ(RunSite::Wait(pid, 30s), 0);
    Inventory mid = site.Read();
    EXPECT_FALSE(mid.complete);
    EXPECT_EQ(mid.headerFlags & 0x40u, 0x40u);
    ASSERT_EQ(site.Run({}), 0);
    Inventory inv = site.Read();
    EXPECT_TRUE(inv.complete);
    ExpectTree(inv, 80);
}

TEST(InventoryRun, AScanKilledAfterItBeganIsDiscarded) {
    RunSite site;
    site.MakeTree(80);
    pid_t pid = site.Start({"-w"});
    std::this_thread::sleep_for(4s);
    ::kill(pid, SIGKILL);
    RunSite::Wait(pid, 30s);
    Inventory killed = site.Read();
    EXPECT_EQ(killed.headerFlags & 0x20u, 0x20u);  // begun, neither saved nor completed
    EXPECT_FALSE(killed.complete);
    EXPECT_FALSE(killed.files.empty());
    ASSERT_EQ(site.Run({}), 0);
    Inventory inv = site.Read();
    EXPECT_EQ(inv.headerFlags & 0x20u, 0u);
    EXPECT_TRUE(inv.complete);
    ExpectTree(inv, 80);  // begun afresh: nothing of the killed scan is there twice
}

TEST(InventoryRun, RescanFollowsTheInterval) {
    RunSite site;
    site.MakeTree(1);
    ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "rescanInterval=1", "--set", "rescanUnit=weeks"}).code, 0);
    ASSERT_EQ(site.Run({}), 0);
    Inventory first = site.Read();
    ASSERT_TRUE(first.complete);
    ExpectTree(first, 1);
    // Within the interval no scan begins: the set opened after the complete one
    // stays empty and the completion date stays.
    ASSERT_EQ(site.Run({}), 0);
    Inventory second = site.Read();
    EXPECT_FALSE(second.complete);
    EXPECT_TRUE(second.files.empty());
    EXPECT_EQ(second.headerFlags & 0x20u, 0u);
    EXPECT_EQ(second.completedDate, first.completedDate);
    // -n scans at once.
    ASSERT_EQ(site.Run({"-n"}), 0);
    Inventory third = site.Read();
    EXPECT_TRUE(third.complete);
    ExpectTree(third, 1);
    // An interval of 0 days is due as soon as the last scan completed.
    ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "rescanInterval=0", "--set", "rescanUnit=days"}).code, 0);
    ASSERT_EQ(site.Run({}), 0);
    Inventory fourth = site.Read();
    EXPECT_TRUE(fourth.complete);
    EXPECT_NE(fourth.activeSet, third.activeSet);
    ExpectTree(fourth, 1);
}

TEST(InventoryRun, SecondInstanceEndsAtOnceDuringAScan) {
    RunSite site;
    site.MakeTree(40);
    pid_t first = site.Start({"-w"});
    std::this_thread::sleep_for(800ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(site.Run({}), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // the first still runs
    ::kill(first, SIGTERM);
    EXPECT_EQ(RunSite::Wait(first, 30s), 0);
}

TEST(InventoryRun, ServerModeScansTheShareUnderItsMappedLetter) {
    RunSite site;
    ASSERT_EQ(site.Run({"-a", "\\\\SRV\\VOL"}), 0);
    Output m = site.Admin({"machines", site.Site(), "--json"});
    EXPECT_NE(m.out.find("SRV"), std::string::npos) << m.out;
    Inventory inv = site.Read();
    EXPECT_TRUE(inv.complete);
    // The first share of the mapping table stands under the tree's first drive node.
    EXPECT_EQ(inv.files.count("A:\\APPS\\TOOL.EXE"), 1u);
    EXPECT_EQ(inv.files.count("A:\\APPS\\OLD\\OLD.DLL"), 1u);
    EXPECT_EQ(inv.headerFlags & 0x80u, 0x80u);  // share scans
}

TEST(InventoryRun, NtHandsTheClockTestToTheSiblingUnlessFromIt) {
    RunSite site("NT", "[Time]\nSpeed=50\n");
    ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "biosTest=1"}).code, 0);
    // A copy of the client with a stand-in sibling beside it that records its arguments.
    fs::path bin = site.root() / "bin dir";
    fs::create_directories(bin);
    fs::copy_file(std::string(CORVANE_BIN) + "/cvscan32", bin / "cvscan32");
    fs::path args = site.root() / "sibling-args.txt";
    WriteWholeFile(bin / "CVSCAN16.EXE", "#!/bin/sh\necho \"$@\" > '" + args.string() + "'\n");
    fs::permissions(bin / "CVSCAN16.EXE", fs::perms::owner_all);
    ASSERT_EQ(RunSite::Wait(site.Start({"-b"}, (bin / "cvscan32").string())), 0);
    for (int i = 0; i < 200 && !fs::exists(args); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(args));
    EXPECT_EQ(ReadWholeFile(args), "-b -ZZ1000\n");
    EXPECT_FALSE(fs::exists(site.C("SITE/F1000.Y2K")));  // the client itself did not scan
    // Started by the sibling, the client runs the test itself and scans.
    fs::remove(args);
    ASSERT_EQ(RunSite::Wait(site.Start({"-b", "-ZZ1000"}, (bin / "cvscan32").string())), 0);
    EXPECT_FALSE(fs::exists(args));
    EXPECT_TRUE(fs::exists(site.C("SITE/F1000.Y2K")));
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

unsigned BiosFlags(const RunSite& site) {
    Output j = site.Admin({"machines", site.Site(), "--json"});
    size_t at = j.out.find("\"biosFlags\":");
    return at == std::string::npos ? ~0u : unsigned(std::stoul(j.out.substr(at + 12)));
}

TEST(InventoryRun, ClockTestResultsReachTheMachineStore) {
    struct Case {
        const char* clock;
        unsigned want;  // tested, century rolls, leap day known
    } cases[] = {
        {"[Clock]\nSimulated=yes\n", 0x07},
        // Stuck in century 19: the leap day is not tested and keeps its earlier state.
        {"[Clock]\nSimulated=yes\nCenturyRolls=no\n", 0x01},
        {"[Clock]\nSimulated=yes\nLeapDay=no\n", 0x03},
    };
    for (const Case& c : cases) {
        RunSite site("95", std::string("[Time]\nSpeed=1000\n") + c.clock);
        ASSERT_EQ(site.Run({"-b"}), 0) << c.clock;
        EXPECT_EQ(BiosFlags(site) & 0x07u, c.want) << c.clock;
    }
}

}  // namespace
}  // namespace corvane::testing
