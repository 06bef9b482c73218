// Whole inventory runs against a site made by cvadmin init and a host profile: the
// built cvscan32 started in the site directory, its results read back with cvadmin.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/dosdate.h"
#include "tests/shell/site_fixture.h"

namespace corvane::testing {

using namespace std::chrono_literals;

struct Output {
    int code = -1;
    std::string out;
};

// Runs a command line through the shell and captures its standard output.
inline Output Capture(const std::string& command) {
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

inline std::string Quote(const std::string& s) {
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
    bool truncated = false;  // the set reached the result file's capacity
    bool underWay = false;
    int activeSet = 0;
};

// A wrapper (such as a tracer), resource limits, the working directory and a set-up
// step for one start of the client.
struct StartOptions {
    std::vector<std::string> wrapper;  // the command line that runs the client's own
    rlim_t fileSizeLimit = RLIM_INFINITY;      // bytes
    rlim_t addressSpaceLimit = RLIM_INFINITY;  // bytes
    std::string workDir;  // host directory the client starts in (default: the site)
    // Runs in the client's process before it starts; a nonzero result ends it with
    // that exit code instead.
    std::function<int()> inChild;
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
    pid_t Start(const std::vector<std::string>& args, const std::string& program = "",
                const StartOptions& options = {}) const {
        std::vector<std::string> line = options.wrapper;
        line.push_back(program.empty() ? std::string(CORVANE_BIN) + "/cvscan32" : program);
        line.insert(line.end(), args.begin(), args.end());
        pid_t pid = ::fork();
        if (pid == 0) {
            const std::string dir = options.workDir.empty() ? Site() : options.workDir;
            if (::chdir(dir.c_str()) != 0) _exit(120);
            if (options.inChild) {
                const int code = options.inChild();
                if (code) _exit(code);
            }
            for (auto [resource, limit] : {std::pair{RLIMIT_FSIZE, options.fileSizeLimit},
                                           std::pair{RLIMIT_AS, options.addressSpaceLimit}}) {
                const struct rlimit r {limit, limit};
                if (limit != RLIM_INFINITY && ::setrlimit(resource, &r) != 0) _exit(122);
            }
            std::vector<char*> argv;
            for (auto& a : line) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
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
        // cvadmin shows the last complete scan by default; these tests follow the
        // active set, the one the client writes into.
        Output j = Admin({"inventory", file.string(), "--json"});
        EXPECT_EQ(j.code, 0) << j.out;
        const std::string key = "\"activeSet\":";
        if (size_t at = j.out.find(key); at != std::string::npos) {
            std::string active(1, j.out[at + key.size()]);
            j = Admin({"inventory", file.string(), "--json", "--set", active});
            EXPECT_EQ(j.code, 0) << j.out;
        }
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
                inv.truncated = value.find("truncated") != std::string::npos;
                inv.underWay = value.find("under way") != std::string::npos ||
                               value.find("underWay") != std::string::npos;
            } else if (key == "dir") inv.directories.insert(value);
            else if (key == "file") inv.files.insert(value);
        }
        return inv;
    }

    // The number of the first machine in the machine store, or -1.
    int FirstMachine() const {
        Output j = Admin({"machines", Site(), "--json"});
        size_t at = j.out.find("\"number\":");
        return at == std::string::npos ? -1 : std::stoi(j.out.substr(at + 9));
    }

    // The machine store's record flags of the first machine.
    unsigned RecordFlags() const {
        Output j = Admin({"machines", Site(), "--json"});
        size_t at = j.out.find("\"recordFlags\":");
        if (at == std::string::npos) return ~0u;
        return unsigned(std::stoul(j.out.substr(at + 14)));
    }

    // What the message boxes showed so far.
    std::string Boxes() const {
        return fs::exists(root_ / "boxes.txt") ? ReadWholeFile(root_ / "boxes.txt") : "";
    }

    // Adds `line` at the head of the host profile's `section` ("Drives", "Shares").
    void AddToProfile(std::string_view section, std::string_view line) const {
        std::string text = ReadWholeFile(root_ / "host.ini");
        std::string head = "[" + std::string(section) + "]\n";
        size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << section;
        text.insert(at + head.size(), std::string(line) + "\n");
        WriteWholeFile(root_ / "host.ini", text);
    }

    // Makes the site a StandAlone one: VAV.INI names the library directory itself.
    void MakeStandAlone() const {
        WriteWholeFile(C("SITE/VAV.INI"), "[Tallymark]\nStandAlone=C:\\SITE\n");
    }

private:
    TempDir dir_;
    fs::path root_;
};

// The DOS paths a complete scan of MakeTree(n) records under C:\TREE.
inline void ExpectTree(const Inventory& inv, int dirs) {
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

// Today's local date as cvadmin shows it.
inline std::string Today() {
    CivilTime t = LocalCivilTime(int64_t(std::time(nullptr)));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return buf;
}

}  // namespace corvane::testing
