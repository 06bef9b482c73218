// A whole inventory run on a small site and tree with one system call failing at a
// time: registration, configuration capture, the walk and the final save each meet
// failed opens, reads, writes, truncations, forced writes, renames and listings. After
// every failure the site's files stay sound, nothing stored before is lost, the failure
// is reported (or, for an interrupted or short transfer, absorbed without a trace),
// and the next clean run completes the scan as the same machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/shell/run_site.h"
#include "tests/support/faultsweep.h"

namespace corvane::testing {
namespace {

using host::Fault;
using testsupport::PointOutcome;

constexpr int kTreeDirs = 1;

// A site whose client records every error-log level in C:\SITE\tm.log.
struct SweepSite {
    SweepSite() : site("95", "[Time]\nSpeed=50\n") {
        site.MakeTree(kTreeDirs);
        WriteWholeFile(site.C("SITE/VIDUDU.INI"),
                       ReadWholeFile(site.C("SITE/VIDUDU.INI")) +
                           "[Tallymark Advanced Options]\r\nErrorReporting=1\r\nAssertLevel=4\r\n");
    }

    // The client with CORVANE_FAULT set to `setting`; its error output goes to err.txt.
    int RunClient(const std::string& setting) const {
        StartOptions o;
        o.wrapper = {"/bin/sh", "-c",
                     "exec \"$0\" \"$@\" 2>>" + Quote((site.root() / "err.txt").string())};
        ::setenv("CORVANE_FAULT", setting.c_str(), 1);
        const pid_t pid = site.Start({}, "", o);
        ::unsetenv("CORVANE_FAULT");
        return RunSite::Wait(pid);
    }

    int Machines() const {
        const std::string out = site.Admin({"machines", site.Site(), "--json"}).out;
        int n = 0;
        for (size_t at = out.find("\"number\":"); at != std::string::npos;
             at = out.find("\"number\":", at + 1))
            ++n;
        return n;
    }

    // A box, a level-1 record in the error log, or a message on the error output.
    bool Reported() const {
        const std::string log = ReadWholeFile(site.C("SITE/tm.log"));
        return !ReadWholeFile(site.root() / "boxes.txt").empty() ||
               log.find(",Level=1,") != std::string::npos ||
               !ReadWholeFile(site.root() / "err.txt").empty();
    }

    RunSite site;
};

// The result file of machine 1000 read back: a missing or unreadable file reads as an
// unfinished scan.
struct ScanState {
    bool present = false, complete = false, exact = false;
};

ScanState ReadScan(const RunSite& site) {
    ScanState s;
    const fs::path file = site.C("SITE/F1000.Y2K");
    s.present = fs::exists(file);
    if (!s.present || site.Admin({"pool", "check", file.string()}).code != 0) return s;
    const Inventory inv = site.Read(1000);
    s.complete = inv.complete;
    std::multiset<std::string> files;
    for (const auto& f : inv.files)
        if (f.rfind("C:\\TREE\\", 0) == 0) files.insert(f);
    std::multiset<std::string> dirs;
    for (const auto& d : inv.directories)
        if (d.rfind("C:\\TREE\\", 0) == 0) dirs.insert(d);
    // One directory with three below it; its library and one program in each below.
    const size_t wantDirs = size_t(kTreeDirs) * 4, wantFiles = size_t(kTreeDirs) * 4;
    s.exact = dirs.size() == wantDirs && files.size() == wantFiles &&
              std::set<std::string>(files.begin(), files.end()).size() == files.size();
    return s;
}

PointOutcome SweepPoint(const Fault& fault) {
    PointOutcome p;
    SweepSite s;
    const RunSite& site = s.site;
    const std::string optionsBefore = site.Admin({"options", site.Site()}).out;
    const fs::path counts = site.root() / "fault.counts";
    const int code = s.RunClient(testsupport::FaultSetting(fault, counts));
    const bool delivered = testsupport::ReadCallCounts(counts).delivered;
    auto finding = [&](const std::string& what) { p.findings.push_back(what); };

    if (code < 0) finding("the run did not end");
    if (code >= 128) finding("the run ended by signal " + std::to_string(code - 128));
    if (testsupport::SanitizerReported(ReadWholeFile(site.root() / "err.txt")))
        finding("sanitizer report: " + ReadWholeFile(site.root() / "err.txt").substr(0, 600));
    for (const char* pool : {"VIDUDU.LIB", "VIDUDU.OPT", "VIDUDU.MCH", "F1000.Y2K"}) {
        const fs::path file = site.C("SITE") / pool;
        if (!fs::exists(file)) continue;
        Output check = site.Admin({"pool", "check", file.string()});
        if (check.code != 0) finding(std::string(pool) + " fails the pool check: " + check.out);
    }
    if (fs::exists(site.C("SITE/VIDUDU.MCH"))) {
        Output check = site.Admin({"machines", site.Site(), "--check"});
        if (check.code != 0) finding("the machine store fails its check: " + check.out);
    }
    if (site.Admin({"options", site.Site()}).out != optionsBefore)
        finding("the site options changed");

    const ScanState after = ReadScan(site);
    const bool reported = s.Reported();
    if (after.complete && !after.exact) finding("the scan is marked complete without every entry once");
    if (!delivered)
        p.outcome = "not reached";
    else if (after.complete && after.exact && !reported)
        p.outcome = "absorbed";
    else if (reported)
        p.outcome = after.complete ? "reported, scan complete" : "reported";
    else
        p.outcome = "silent";
    if (delivered && testsupport::IsTransient(fault.error) && p.outcome != "absorbed")
        finding("an interrupted or short transfer was not retried: " + p.outcome);
    if (delivered && !testsupport::IsTransient(fault.error) && p.outcome == "silent")
        finding("the failure left the scan unfinished and nobody was told");

    // The next clean run finishes what the failed one left.
    const int again = s.RunClient("");
    if (again != 0) finding("the next clean run ended with " + std::to_string(again));
    if (s.Machines() != 1 || site.FirstMachine() != 1000)
        finding("the next clean run is not the one machine 1000 (" + std::to_string(s.Machines()) +
                " machines, first " + std::to_string(site.FirstMachine()) + ")");
    // A scan the failed run completed stays as it is; the next run may start the next.
    const ScanState next = ReadScan(site);
    if (!(after.complete && after.exact) && !(next.complete && next.exact))
        finding("the next clean run did not complete the scan with every entry once");
    return p;
}

// A clean run that counts its calls.
testsupport::CallCountsOfRun CountedRun(const SweepSite& s) {
    const fs::path counts = s.site.root() / "clean.counts";
    EXPECT_EQ(s.RunClient(testsupport::CountSetting(counts)), 0);
    return testsupport::ReadCallCounts(counts);
}

TEST(FaultSweep, InventoryRun) {
    testsupport::CallCountsOfRun clean;
    {
        SweepSite s;
        clean = CountedRun(s);
        const ScanState scan = ReadScan(s.site);
        ASSERT_TRUE(scan.complete && scan.exact) << "the clean run itself";
        ASSERT_FALSE(s.Reported()) << ReadWholeFile(s.site.root() / "boxes.txt");
    }
    testsupport::FaultSweep("cvscan32", 5).Run(clean, SweepPoint);
}

// The run's data is forced to the disk as the client ends; a disk that refuses it
// is said in a level-1 record of the error log and on standard error. The exit code
// stays 0 for the login scripts.
TEST(FaultSweep, AForcedWriteRefusedAtTheEndIsRecorded) {
    testsupport::CallCountsOfRun clean;
    {
        SweepSite s;
        clean = CountedRun(s);
    }
    const uint64_t fsyncs = clean.calls[size_t(host::CallKind::Fsync)];
    ASSERT_GT(fsyncs, 0u) << "the run forces nothing to the disk";
    for (uint64_t n : {uint64_t(1), fsyncs}) {
        const Fault f{host::CallKind::Fsync, n, EIO};
        SCOPED_TRACE(host::FaultText(f));
        SweepSite s;
        const fs::path counts = s.site.root() / "fault.counts";
        EXPECT_EQ(s.RunClient(testsupport::FaultSetting(f, counts)), 0);
        ASSERT_TRUE(testsupport::ReadCallCounts(counts).delivered);
        const std::string log = ReadWholeFile(s.site.C("SITE/tm.log"));
        const size_t record = log.find("could not be forced to the disk");
        ASSERT_NE(record, std::string::npos) << log;
        // The message line, naming the file as a DOS path, and the record's head line
        // before it.
        const size_t message = log.rfind('\n', record) + 1;
        const size_t head = message >= 2 ? log.rfind('\n', message - 2) + 1 : 0;
        EXPECT_NE(log.substr(head, message - head).find(",Level=1,"), std::string::npos) << log;
        EXPECT_NE(log.substr(message, log.find('\n', record) - message).find(" C:\\"), std::string::npos)
            << log;
        EXPECT_NE(ReadWholeFile(s.site.root() / "err.txt").find("could not be forced to the disk"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane::testing
