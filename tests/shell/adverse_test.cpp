// Whole inventory runs under conditions a site meets now and then: a file-size limit,
// a memory limit, damaged result files, special files where data files are expected,
// and a client killed in the middle of its writes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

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
StartOptions MemoryLimited() {
    StartOptions o;
#if !defined(__SANITIZE_ADDRESS__)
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
    // Below the store's first records, and below a new result file.
    for (rlim_t limit : {rlim_t(4096), rlim_t(20000)}) {
        RunSite site("95", "[Time]\nSpeed=50\n");
        site.MakeTree(2);
        LogEverything(site);
        StartOptions limited;
        limited.fileSizeLimit = limit;
        const int code = RunSite::Wait(site.Start({}, "", limited));
        EXPECT_GE(code, 0) << limit;
        EXPECT_LT(code, 128) << limit << ": ended by a signal";
        // Nothing the failed writes left stands in the way of the next run.
        EXPECT_EQ(site.Run({}), 0) << limit;
        Inventory inv = site.Read(site.FirstMachine());
        EXPECT_TRUE(inv.complete) << limit;
        ExpectTree(inv, 2);
    }
}

}  // namespace
}  // namespace corvane::testing
