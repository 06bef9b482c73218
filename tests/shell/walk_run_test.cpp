// Whole runs of the client's walk on trees that strain the result file and the
// resume: sets that reach the file's capacity, and trees that change between runs.
#include "tests/shell/run_site.h"

#include "host/dosnames.h"
#include "host/env.h"
#include "tmshare/objman.h"
#include "tmshare/tminv.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

namespace corvane::testing {
namespace {

bool ProgramName(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& ch : ext) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return ext == "EXE" || ext == "COM" || ext == "DLL";
}

// Directories and program files below a host directory, as DOS paths under `dos`
// (the test trees use names that are their own short names).
void Model(const fs::path& host, const std::string& dos, std::multiset<std::string>* dirs,
           std::multiset<std::string>* files) {
    for (const auto& e : fs::directory_iterator(host)) {
        if (e.is_symlink()) continue;
        std::string name = e.path().filename().string();
        std::string path = dos + "\\" + name;
        if (e.is_directory()) {
            dirs->insert(path);
            if (ProgramName(name)) files->insert(path);
            Model(e.path(), path, dirs, files);
        } else if (e.is_regular_file() && ProgramName(name)) {
            files->insert(path);
        }
    }
}

// Turns the client's error log on, down to `level`, into C:\SITE\CV.LOG.
void EnableLog(const RunSite& site, int level) {
    WriteWholeFile(site.C("SITE/VIDUDU.INI"),
                   ReadWholeFile(site.C("SITE/VIDUDU.INI")) +
                       "[Tallymark Advanced Options]\nErrorReporting=1\nAssertLevel=" +
                       std::to_string(level) + "\nErrorLog=C:\\SITE\\CV.LOG\n");
}

std::string Log(const RunSite& site) {
    return fs::exists(site.C("SITE/CV.LOG")) ? ReadWholeFile(site.C("SITE/CV.LOG")) : "";
}

// The number in "...; N entries were left out" of the log, or -1.
long LeftOut(const std::string& log) {
    size_t at = log.find(" entries were left out");
    if (at == std::string::npos) return -1;
    size_t start = log.rfind(' ', at - 1);
    return std::stol(log.substr(start + 1, at - start - 1));
}

// `dirs` directories D0, D1, ... below `top`, each with `files` empty programs. Made
// with bare system calls: these trees are large.
void MakeWideTree(const fs::path& top, int dirs, int files) {
    fs::create_directories(top);
    for (int d = 0; d < dirs; ++d) {
        std::string dir = (top / ("D" + std::to_string(d))).string();
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
        for (int f = 0; f < files; ++f) {
            std::string file = dir + "/P" + std::to_string(f) + ".EXE";
            int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << file;
            ::close(fd);
        }
    }
}

// Large trees are made in memory where the machine has a memory file system, so
// that they cost no disk writes; TMPDIR points there while this object lives.
class MemoryTempDir {
public:
    MemoryTempDir() {
        const char* old = std::getenv("TMPDIR");
        if (old) old_ = old, hadOld_ = true;
        if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    }
    ~MemoryTempDir() {
        if (hadOld_)
            ::setenv("TMPDIR", old_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

TEST(WalkRun, SetsPastTheResultFileCapacityCompleteTruncated) {
    struct Case {
        const char* what;
        int dirs;         // directories below C:\TREE
        int filesPerDir;  // programs in each of them
    } cases[] = {
        {"directories", 65600, 0},
        {"files", 600, 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryTempDir memory;
        RunSite site;
        EnableLog(site, 1);
        ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "rescanInterval=1", "--set", "rescanUnit=weeks"}).code,
                  0);
        MakeWideTree(site.C("TREE"), c.dirs, c.filesPerDir);
        std::multiset<std::string> wantDirs, wantFiles;
        Model(site.C(""), "C:", &wantDirs, &wantFiles);

        ASSERT_EQ(site.Run({}), 0);
        Inventory inv = site.Read();
        inv.directories.erase("C:\\");  // the drive node
        fs::remove_all(site.C("TREE"));  // the rest of the test reads only the result file
        EXPECT_TRUE(inv.complete);
        EXPECT_TRUE(inv.truncated);
        EXPECT_EQ(inv.headerFlags & 0x60u, 0u);  // neither begun nor saved
        EXPECT_EQ(inv.completedDate, Today());
        // What is stored is stored once and is real; the log counts the rest.
        std::vector<std::string> strayDirs, strayFiles;
        std::set_difference(inv.directories.begin(), inv.directories.end(), wantDirs.begin(), wantDirs.end(),
                            std::back_inserter(strayDirs));
        std::set_difference(inv.files.begin(), inv.files.end(), wantFiles.begin(), wantFiles.end(),
                            std::back_inserter(strayFiles));
        EXPECT_EQ(strayDirs, std::vector<std::string>{});
        EXPECT_EQ(strayFiles, std::vector<std::string>{});
        EXPECT_LE(inv.directories.size() + 27, 65535u);
        EXPECT_LE(inv.files.size(), 65535u);
        std::string log = Log(site);
        EXPECT_NE(log.find(std::string("limit of 65535 ") + c.what), std::string::npos) << log;
        EXPECT_NE(log.find("Level=1"), std::string::npos) << log;
        EXPECT_EQ(LeftOut(log), long(wantDirs.size() + wantFiles.size() - inv.directories.size() - inv.files.size()))
            << log;
        Output text = site.Admin({"inventory", (site.C("SITE") / "F1000.Y2K").string()});
        EXPECT_NE(text.out.find("truncated"), std::string::npos) << text.out.substr(0, 2000);

        // The next scan waits for the rescan interval, as after any complete scan.
        ASSERT_EQ(site.Run({}), 0);
        Inventory next = site.Read();
        EXPECT_EQ(next.headerFlags & 0x20u, 0u);
        EXPECT_EQ(next.completedDate, inv.completedDate);
        EXPECT_EQ(Log(site), log) << "no second scan reached the limit";
    }
}


// ---------------------------------------------------------------- trees that change

// How a name shows in the result file: an 8.3 name by its short (upper-case) form,
// any other by its long name. The trees below use no other kind.
std::string Shown(const std::string& name) {
    size_t dot = name.find('.');
    bool shortName = name.find(' ') == std::string::npos && name.size() <= 12 &&
                     (dot == std::string::npos ? name.size() <= 8 : dot <= 8 && name.size() - dot - 1 <= 3);
    if (!shortName) return name;
    std::string up = name;
    for (char& ch : up) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return up;
}

// Every directory and program below drive C: as the result file shows it.
std::multiset<std::string> Entries(const fs::path& c) {
    std::multiset<std::string> all;
    std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& host, const std::string& dos) {
        for (const auto& e : fs::directory_iterator(host)) {
            if (e.is_symlink()) continue;
            std::string name = e.path().filename().string();
            std::string path = dos + "\\" + Shown(name);
            if (e.is_directory()) {
                all.insert("dir " + path);
                if (ProgramName(name)) all.insert("file " + path);
                walk(e.path(), path);
            } else if (e.is_regular_file() && ProgramName(name)) {
                all.insert("file " + path);
            }
        }
    };
    walk(c, "C:");
    return all;
}

// Every directory and program of the site's result file by its long path: each
// directory's name followed up its parents in the tree, each file under the
// directory it is filed under.
std::multiset<std::string> Stored(const RunSite& site) {
    fs::path file = site.C("SITE/F1000.Y2K");
    Output j = site.Admin({"inventory", file.string(), "--json"});
    EXPECT_EQ(j.code, 0) << j.out;
    WriteWholeFile(site.root() / "long.json", j.out);
    const char* script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "dirs={x['index']:x for x in d['directories']}\n"
        "def name(x): return x['longName'] or x['shortName']\n"
        "def path(i):\n"
        "  x=dirs[i]\n"
        "  return name(x) if i<27 else path(x['parent'])+'\\\\'+name(x)\n"
        "long={}\n"
        "for i,x in dirs.items():\n"
        "  long[x['path']]=path(i)\n"
        "  if i>=27: print('dir '+path(i))\n"
        "for f in d['files']: print('file '+long.get(f['directory'],'?'+f['directory'])+'\\\\'+name(f))\n";
    WriteWholeFile(site.root() / "long.py", script);
    Output o = Capture("python3 " + Quote((site.root() / "long.py").string()) + " " +
                       Quote((site.root() / "long.json").string()));
    EXPECT_EQ(o.code, 0) << o.out;
    std::multiset<std::string> all;
    std::istringstream in(o.out);
    std::string line;
    while (std::getline(in, line)) all.insert(line);
    return all;
}

void Touch(const fs::path& p) { WriteWholeFile(p, "x"); }

// A walk stopped and resumed while the tree changes between the runs. Entries that
// exist in every run are recorded exactly once, under their own directory; entries
// that come or go are recorded at most once; nothing else is recorded.
TEST(WalkRun, ResumedWalksRecordEachEntryOnceWhileTheTreeChanges) {
    struct Case {
        const char* name;
        bool sessionEnd;  // stopped mid-directory by a session end, else by a file limit
        std::function<void(RunSite&)> build;
        std::function<void(RunSite&, int run)> change;  // after run `run` (1, 2, ...)
    };
    auto wide = [](RunSite& s) {
        for (int d = 0; d < 4; ++d)
            for (int k = 0; k < 40; ++k) {
                char name[32];
                std::snprintf(name, sizeof name, "TREE/D%d/S%02d/", d, k);
                Touch(s.C(std::string(name) + "P.EXE"));
                Touch(s.C(std::string(name) + "Q.DLL"));
            }
    };
    // The first name (in byte order) of every directory below `top`.
    auto firstNames = [](const fs::path& top) {
        std::vector<fs::path> firsts;
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_directory() || it->is_symlink()) continue;
            std::vector<fs::path> names;
            for (const auto& e : fs::directory_iterator(it->path())) names.push_back(e.path());
            if (!names.empty()) firsts.push_back(*std::min_element(names.begin(), names.end()));
        }
        return firsts;
    };
    auto aliases = [](RunSite& s) {
        for (const char* d : {"backup 2023", "backup 2024"})
            for (int k = 0; k < 6; ++k) {
                std::string dir = std::string("TREE/") + d + "/data/SUB" + std::to_string(k) + "/";
                Touch(s.C(dir + "X.EXE"));
                Touch(s.C(std::string("TREE/") + d + "/data/Y" + std::to_string(k) + ".EXE"));
            }
    };
    // Pending directories swapped for links to a directory beside the drive.
    auto linked = [](RunSite& s) {
        Touch(s.root() / "outside/SECRET.EXE");
        for (int k = 0; k < 4; ++k) {
            std::string dir = "TREE/APPS/SUB" + std::to_string(k) + "/";
            for (int j = 0; j < 4; ++j) Touch(s.C(dir + "IN" + std::to_string(j) + "/A.EXE"));
            Touch(s.C(dir + "B.EXE"));
        }
    };
    const Case cases[] = {
        {"names added before the resume point", true, wide,
         [](RunSite& s, int) {
             for (auto it = fs::recursive_directory_iterator(s.C("TREE")); it != fs::recursive_directory_iterator();
                  ++it)
                 if (it->is_directory() && it->path().filename() != "0NEWDIR") {
                     Touch(it->path() / "0NEW.EXE");
                     fs::create_directories(it->path() / "0NEWDIR");
                 }
         }},
        {"names removed before the resume point", true, wide,
         [&](RunSite& s, int) {
             for (const fs::path& p : firstNames(s.C("TREE"))) fs::remove_all(p);
         }},
        {"aliases shifted by a sibling made and removed", false, aliases,
         [](RunSite& s, int run) {
             if (run % 2)
                 fs::create_directories(s.C("TREE/backup 2022"));
             else
                 fs::remove_all(s.C("TREE/backup 2022"));
         }},
        {"directories swapped for links and back", false, linked,
         [](RunSite& s, int run) {
             for (int k = 0; k < 4; ++k) {
                 fs::path sub = s.C("TREE/APPS/SUB" + std::to_string(k)), kept = s.root() / ("kept" + std::to_string(k));
                 // Linked after the second run, when the directories were found
                 // and are pending, and put back after the next.
                 if (run % 2 == 0) {
                     fs::rename(sub, kept);
                     fs::create_directory_symlink(s.root() / "outside", sub);
                 } else if (fs::is_symlink(sub)) {
                     fs::remove(sub);
                     fs::rename(kept, sub);
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSite site;
        ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "afterHighImpact=stop"}).code, 0);
        c.build(site);
        std::multiset<std::string> always = Entries(site.C("")), sometimes;
        int runs = 0;
        Inventory inv;
        do {
            ++runs;
            if (c.sessionEnd && runs == 1) {
                pid_t pid = site.Start({"-w"});
                std::this_thread::sleep_for(3s);  // past registration, inside the walk
                ::kill(pid, SIGTERM);
                ASSERT_EQ(RunSite::Wait(pid, 30s), 0);
            } else {
                ASSERT_EQ(site.Run({"-f", c.sessionEnd ? "1000" : "3"}), 0);
            }
            inv = site.Read();
            if (runs == 1) {
                ASSERT_FALSE(inv.complete) << "the first run must stop before the end";
                ASSERT_EQ(inv.headerFlags & 0x40u, 0x40u);
            }
            if (inv.complete) break;
            c.change(site, runs);
            // Entries present now but not in every run so far move to `sometimes`.
            std::multiset<std::string> now = Entries(site.C(""));
            for (auto it = always.begin(); it != always.end();) {
                if (!now.count(*it)) {
                    sometimes.insert(*it);
                    it = always.erase(it);
                } else {
                    ++it;
                }
            }
            for (const auto& e : now)
                if (!always.count(e)) sometimes.insert(e);
        } while (runs < 80);
        ASSERT_TRUE(inv.complete);
        std::multiset<std::string> stored = Stored(site);
        for (const auto& e : always) EXPECT_EQ(stored.count(e), 1u) << e;
        for (const auto& e : stored) {
            if (always.count(e)) continue;
            EXPECT_TRUE(sometimes.count(e)) << "not in the tree: " << e;
            EXPECT_LE(stored.count(e), 1u) << e;
        }
    }
}


// Entries whose long path passes the DOS limit of 259 characters are recorded by
// their short path, under their own directory and with their long names; where the
// short path is too long as well, each directory names its left-out entries once
// in the log.
TEST(WalkRun, PathsPastTheDosLimitGoByTheirShortPathsOrAreNamedInTheLog) {
    RunSite site;
    EnableLog(site, 4);
    // Long names: the long paths pass 259 characters from the fifth level on, the
    // short ones stay far below.
    fs::path dir = site.C("LONG");
    for (int level = 0; level < 8; ++level) {
        dir /= "Directory at level " + std::to_string(level) + " with a name of many characters, sixty";
        Touch(dir / "Program with a long name.exe");
        Touch(dir / "SHORT.EXE");
        Touch(dir / "notes about the program.txt");
    }
    // Names that are their own short names: C:\DEEP and 28 levels of \SUBDIR01
    // make a path of 259 characters.
    std::string deep = "C:\\DEEP";
    dir = site.C("DEEP");
    std::vector<std::pair<std::string, unsigned>> leftOut;  // directory, entries
    for (int level = 1; level <= 28; ++level) {
        dir /= "SUBDIR01";
        deep += "\\SUBDIR01";
        Touch(dir / "X.EXE");
    }
    ASSERT_EQ(deep.size(), 259u);
    Touch(dir / "A.EXE");  // X.EXE, A.EXE, B.DLL and a directory
    Touch(dir / "B.DLL");
    Touch(dir / "S/INSIDE.EXE");
    leftOut.emplace_back(deep, 4);
    Touch(dir.parent_path() / "LONGER12.EXE");  // 263 characters; its sibling X.EXE 256
    leftOut.emplace_back(deep.substr(0, deep.size() - 9), 1);

    std::multiset<std::string> want;
    for (const std::string& e : Entries(site.C(""))) {
        const std::string path = e.substr(e.find(' ') + 1);
        if (!path.starts_with("C:\\DEEP\\") || path.size() <= 259) want.insert(e);
    }
    ASSERT_EQ(site.Run({}), 0);
    ASSERT_TRUE(site.Read().complete);
    EXPECT_EQ(Stored(site), want);
    const std::string log = Log(site);
    size_t named = 0;
    for (size_t at = log.find("even by the short path"); at != std::string::npos;
         at = log.find("even by the short path", at + 1))
        ++named;
    EXPECT_EQ(named, leftOut.size()) << log;
    for (const auto& [path, count] : leftOut) {
        const std::string line = path + ": " + std::to_string(count) +
                                 (count == 1 ? " entry's path is" : " entries' paths are") +
                                 " longer than 259 characters even by the short path; left out.";
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// Directories found by a low-impact walk and swapped for links to a directory
// beside the drive before the walk reaches them, within the run or while the
// position is saved between runs: each is recorded as the directory it was when
// found, nothing is read through the link, and the rest of the tree is recorded
// once.
TEST(WalkRun, PendingDirectoriesSwappedForLinksAreNotFollowed) {
    struct Case {
        const char* name;
        bool betweenRuns;  // the first run ends by a session end before the swap
    } cases[] = {{"within one run", false}, {"between runs", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSite site;
        Touch(site.root() / "outside/SECRET.EXE");
        Touch(site.root() / "outside/DEEP/HIDDEN.EXE");
        for (int k = 0; k < 4; ++k) {
            Touch(site.C("TREE/APPS/SUB" + std::to_string(k) + "/B.EXE"));
            Touch(site.C("TREE/APPS/SUB" + std::to_string(k) + "/IN/A.EXE"));
        }
        // Walked before the SUB directories (the last one pushed is the first
        // popped), one entry per low-impact tick: seconds in which they are pending.
        for (int k = 0; k < 800; ++k) Touch(site.C("TREE/APPS/ZBIG/F" + std::to_string(k) + ".TXT"));
        std::multiset<std::string> want = Entries(site.C(""));

        pid_t pid = site.Start({"-w"});
        std::this_thread::sleep_for(3s);  // past registration, inside ZBIG
        if (c.betweenRuns) {
            ::kill(pid, SIGTERM);
            ASSERT_EQ(RunSite::Wait(pid, 30s), 0);
            ASSERT_FALSE(site.Read().complete);
        }
        for (int k = 0; k < 4; ++k) {
            fs::path sub = site.C("TREE/APPS/SUB" + std::to_string(k));
            fs::rename(sub, site.root() / ("kept" + std::to_string(k)));
            fs::create_directory_symlink(site.root() / "outside", sub);
        }
        ASSERT_EQ(c.betweenRuns ? site.Run({}) : RunSite::Wait(pid), 0);
        ASSERT_TRUE(site.Read().complete);
        std::multiset<std::string> stored = Stored(site);
        // The swap came after APPS was listed and before any SUB directory was
        // walked: else the case shows nothing.
        for (int k = 0; k < 4; ++k) {
            const std::string sub = "C:\\TREE\\APPS\\SUB" + std::to_string(k);
            ASSERT_EQ(stored.count("dir " + sub), 1u) << sub;
            want.erase(want.find("file " + sub + "\\B.EXE"));
            want.erase(want.find("dir " + sub + "\\IN"));
            want.erase(want.find("file " + sub + "\\IN\\A.EXE"));
        }
        EXPECT_EQ(stored, want);
    }
}


// A saved position naming roots or directories off the drives this run scans (here
// a host directory beside the drive, reached through the letter that stands for the
// rest of the host) is not followed there.
TEST(WalkRun, SavedPositionsOffTheScannedDrivesAreLeftOut) {
    RunSite site;
    EnableLog(site, 1);
    ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "afterHighImpact=stop"}).code, 0);
    site.MakeTree(3);
    Touch(site.root() / "outside/SECRET.EXE");
    Touch(site.root() / "outside/DEEP/HIDDEN.EXE");
    ASSERT_EQ(site.Run({"-f", "2"}), 0);
    ASSERT_FALSE(site.Read().complete);

    std::string error;
    ASSERT_TRUE(host::Env::Load((site.root() / "host.ini").string(), &error)) << error;
    std::string outside = host::ToDosPath((site.root() / "outside").string());
    ASSERT_EQ(outside.substr(0, 3), "Z:\\");
    ObjectPool pool = hDCOpenObjectPool("C:\\SITE\\F1000.Y2K", kPoolReadWrite, 0);
    ASSERT_NE(pool, nullptr);
    // A stack of one directory of the drive and one beside it, and a root beside it.
    std::vector<uint8_t> stack;
    for (const std::string& p : {std::string("C:\\TREE"), outside + "\\DEEP"}) {
        stack.push_back(0);
        stack.push_back(0);
        stack.insert(stack.end(), p.begin(), p.end());
        stack.push_back(0);
    }
    stack.insert(stack.end(), 4, 0);
    std::string roots = outside + "\\";
    for (auto [id, bytes] : {std::pair{kWalkStackId, stack},
                             std::pair{kWalkRootsId, std::vector<uint8_t>(roots.begin(), roots.end() + 1)}}) {
        if (hDCGetObjectSize(pool, id) < 0) {
            ASSERT_EQ(hDCAllocObject(pool, uint32_t(bytes.size()), id), id);
        }
        ASSERT_EQ(hDCReAllocObject(pool, id, uint32_t(bytes.size())), 1);
        ASSERT_EQ(hDCWriteObject(pool, id, bytes.data(), 0, uint32_t(bytes.size())), int32_t(bytes.size()));
    }
    hDCCloseObjectPool(pool, 0);
    host::Env::Load("", &error);

    int runs = 0;
    while (!site.Read().complete && runs++ < 40) ASSERT_EQ(site.Run({"-f", "2"}), 0);
    Inventory inv = site.Read();
    ASSERT_TRUE(inv.complete);
    for (const auto& f : inv.files) EXPECT_EQ(f.rfind("C:\\", 0), 0u) << f;
    for (const auto& d : inv.directories) EXPECT_EQ(d.rfind("C:\\", 0), 0u) << d;
    ExpectTree(inv, 3);
    std::string log = Log(site);
    // Roots are taken upper-cased, as every root list is.
    std::string upperRoot = outside + "\\";
    for (char& ch : upperRoot) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& left : {outside + "\\DEEP", upperRoot})
        EXPECT_NE(log.find("The saved directory " + left + " is not on a drive or share this scan covers"),
                  std::string::npos)
            << log;
}

}  // namespace
}  // namespace corvane::testing
