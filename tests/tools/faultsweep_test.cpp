// cvadmin's commands that change a site, with one system call failing at a time:
// creating a site, changing its options and adding requests to a result file. A
// command either does what it says or says that it failed and leaves what was stored
// before; the next clean try succeeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/shell/run_site.h"
#include "tests/support/faultsweep.h"

namespace corvane::testing {
namespace {

using host::Fault;
using testsupport::PointOutcome;

// cvadmin with CORVANE_FAULT set to `setting`; standard and error output together.
Output AdminWith(const RunSite& site, const std::string& setting, const std::vector<std::string>& args) {
    std::string cmd = "CORVANE_FAULT=" + Quote(setting) + " " + Quote(std::string(CORVANE_BIN) + "/cvadmin");
    for (const auto& a : args) cmd += " " + Quote(a);
    (void)site;
    return Capture(cmd + " 2>&1");
}

// One command of the sweep: what it changes, and how to tell that its change is there.
struct Command {
    const char* name;
    std::function<void(RunSite&)> prepare;            // the site before the command
    std::function<std::vector<std::string>(const RunSite&)> args;
    std::function<bool(const RunSite&)> done;         // the change is stored
    std::function<std::string(const RunSite&)> kept;  // what was stored before, to compare
};

std::string OptionsText(const RunSite& site) {
    return site.Admin({"options", site.Site()}).out;
}

// What a completed scan stored, in a form to compare.
std::string ScanText(const RunSite& site) {
    const Inventory inv = site.Read(site.FirstMachine());
    std::string text = inv.complete ? "complete\n" : "unfinished\n";
    for (const auto& f : inv.files) text += f + "\n";
    return text;
}

// The result file's bytes.
std::string ResultBytes(const RunSite& site) {
    return ReadWholeFile(site.C("SITE/F1000.Y2K"));
}

const Command kCommands[] = {
    {"init", [](RunSite&) {},
     [](const RunSite& s) { return std::vector<std::string>{"init", (s.root() / "c/NEW").string()}; },
     [](const RunSite& s) {
         return s.Admin({"options", (s.root() / "c/NEW").string()}).code == 0;
     },
     [](const RunSite& s) { return OptionsText(s); }},
    {"options",
     [](RunSite&) {},
     [](const RunSite& s) {
         return std::vector<std::string>{"options", s.Site(), "--set", "rescanInterval=3"};
     },
     [](const RunSite& s) { return OptionsText(s).find("rescanInterval = 3") != std::string::npos; },
     [](const RunSite& s) {
         // Everything but the value being changed.
         std::string t = OptionsText(s);
         const size_t at = t.find("rescanInterval = ");
         return at == std::string::npos ? t : t.erase(at, t.find('\n', at) - at);
     }},
    {"requests",
     [](RunSite& s) {
         s.MakeTree(1);
         EXPECT_EQ(s.Run({}), 0);
         WriteWholeFile(s.root() / "before.Y2K", ResultBytes(s));
     },
     [](const RunSite& s) {
         return std::vector<std::string>{"requests", s.C("SITE/F1000.Y2K").string(), "--version",
                                         "C:\\TREE\\D000\\LIB.DLL"};
     },
     // A request changes the result file.
     [](const RunSite& s) { return ResultBytes(s) != ReadWholeFile(s.root() / "before.Y2K"); },
     [](const RunSite& s) { return ScanText(s); }},
};

PointOutcome SweepPoint(const Command& c, const Fault& fault) {
    PointOutcome p;
    RunSite site("95", "[Time]\nSpeed=50\n");
    c.prepare(site);
    const std::string before = c.kept(site);
    const fs::path counts = site.root() / "fault.counts";
    const Output run = AdminWith(site, testsupport::FaultSetting(fault, counts), c.args(site));
    const bool delivered = testsupport::ReadCallCounts(counts).delivered;
    auto finding = [&](const std::string& what) { p.findings.push_back(what); };

    if (run.code < 0 || run.code >= 128) finding("ended abnormally: " + run.out);
    if (testsupport::SanitizerReported(run.out)) finding("sanitizer report: " + run.out.substr(0, 600));
    for (const fs::path& dir : {site.C("SITE"), site.C("NEW")}) {
        if (!fs::exists(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.size() < 4 || (name.substr(name.size() - 4) != ".LIB" && name.substr(name.size() - 4) != ".OPT" &&
                                    name.substr(name.size() - 4) != ".Y2K" && name.substr(name.size() - 4) != ".MCH"))
                continue;
            Output check = site.Admin({"pool", "check", e.path().string()});
            if (check.code != 0) finding(name + " fails the pool check: " + check.out);
        }
    }
    const bool done = c.done(site);
    if (run.code == 0 && !done) finding("reported success without its change");
    if (c.kept(site) != before) finding("what was stored before changed");
    if (!delivered)
        p.outcome = "not reached";
    else if (run.code == 0 && done)
        p.outcome = "absorbed";
    else if (run.code != 0 && !run.out.empty())
        p.outcome = "reported";
    else
        p.outcome = "silent";
    if (delivered && testsupport::IsTransient(fault.error) && p.outcome != "absorbed")
        finding("an interrupted or short transfer was not retried: " + p.outcome);
    if (p.outcome == "silent") finding("the command failed without a word");

    // The next clean try does what the failed one did not.
    const Output again = site.Admin(c.args(site));
    if (!done && again.code != 0) finding("the next clean try failed: " + again.out);
    if (!c.done(site)) finding("the next clean try did not store the change");
    return p;
}

TEST(FaultSweep, AdminCommands) {
    for (const Command& c : kCommands) {
        SCOPED_TRACE(c.name);
        testsupport::CallCountsOfRun clean;
        {
            RunSite site("95", "[Time]\nSpeed=50\n");
            c.prepare(site);
            const fs::path counts = site.root() / "clean.counts";
            const Output run = AdminWith(site, testsupport::CountSetting(counts), c.args(site));
            ASSERT_EQ(run.code, 0) << run.out;
            ASSERT_TRUE(c.done(site)) << run.out;
            clean = testsupport::ReadCallCounts(counts);
        }
        testsupport::FaultSweep(std::string("cvadmin ") + c.name, 4)
            .Run(clean, [&](const Fault& f) { return SweepPoint(c, f); });
    }
}

// The data a command wrote is forced to the disk as cvadmin ends; a disk that refuses
// it, at the forced write itself or at the reopen that precedes it, is a failed
// command: it says which file and exits 1.
TEST(FaultSweep, AForcedWriteRefusedAtTheEndFailsTheCommand) {
    const Command& options = kCommands[1];
    testsupport::CallCountsOfRun clean;
    {
        RunSite site("95", "[Time]\nSpeed=50\n");
        const fs::path counts = site.root() / "clean.counts";
        ASSERT_EQ(AdminWith(site, testsupport::CountSetting(counts), options.args(site)).code, 0);
        clean = testsupport::ReadCallCounts(counts);
    }
    const uint64_t fsyncs = clean.calls[size_t(host::CallKind::Fsync)];
    const uint64_t opens = clean.calls[size_t(host::CallKind::Open)];
    ASSERT_GT(fsyncs, 0u) << "the command forces nothing to the disk";
    std::vector<Fault> faults;
    for (uint64_t n = 1; n <= fsyncs; ++n)
        for (int error : {EIO, ENOSPC}) faults.push_back({host::CallKind::Fsync, n, error});
    faults.push_back({host::CallKind::Open, opens, EIO});
    for (const Fault& f : faults) {
        SCOPED_TRACE(host::FaultText(f));
        RunSite site("95", "[Time]\nSpeed=50\n");
        const fs::path counts = site.root() / "fault.counts";
        const Output run = AdminWith(site, testsupport::FaultSetting(f, counts), options.args(site));
        ASSERT_TRUE(testsupport::ReadCallCounts(counts).delivered);
        EXPECT_EQ(run.code, 1) << run.out;
        EXPECT_NE(run.out.find("VIDUDU.OPT"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("could not be forced to the disk"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace corvane::testing
