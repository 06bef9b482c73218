// Whole runs of the client's walk on trees that strain the result file and the
// resume: sets that reach the file's capacity, and trees that change between runs.
#include "tests/shell/run_site.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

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
        EXPECT_TRUE(next.files.empty());
        EXPECT_EQ(next.completedDate, inv.completedDate);
    }
}

}  // namespace
}  // namespace corvane::testing
