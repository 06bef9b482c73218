// The ends of a run as a user's machine produces them: session-end signals at any
// moment, runs cut short by SIGINT or SIGKILL, limits with low impact after them, a
// disk that refuses the last records. After each, the next run must leave every
// directory and program file recorded exactly once.
#include "tests/shell/run_site.h"

namespace corvane::testing {
namespace {

// Sends `signals` to `pid`, `gap` apart.
void SendSignals(pid_t pid, const std::vector<int>& signals, std::chrono::microseconds gap) {
    for (int sig : signals) {
        ::kill(pid, sig);
        std::this_thread::sleep_for(gap);
    }
}

// Every directory and file of the inventory once; `what` names the case.
void ExpectNothingTwice(const Inventory& inv, const std::string& what) {
    std::set<std::string> twice;
    for (const auto* paths : {&inv.directories, &inv.files})
        for (const auto& p : *paths)
            if (paths->count(p) > 1) twice.insert(p);
    EXPECT_TRUE(twice.empty()) << what << ": " << twice.size() << " recorded twice, first "
                               << (twice.empty() ? "" : *twice.begin());
}

TEST(RunEnds, SessionEndSignalsAtAnyMomentLoseNothingAndEndTheRunOnce) {
    const std::vector<int> pair = {SIGHUP, SIGTERM};
    const std::vector<int> burst = {SIGTERM, SIGHUP, SIGTERM, SIGHUP, SIGTERM, SIGHUP};
    struct Case {
        const char* moment;
        std::vector<std::string> options;  // cvadmin options --set
        std::vector<std::string> args;
        std::chrono::milliseconds delay;
        const std::vector<int>* signals;
        std::chrono::microseconds gap;
    } cases[] = {
        {"during registration", {}, {}, 20ms, &pair, 0us},
        {"during registration", {}, {}, 20ms, &burst, 1000us},
        {"inside a high-impact slice", {}, {}, 450ms, &pair, 0us},
        {"inside a high-impact slice", {}, {}, 450ms, &burst, 500us},
        {"idling after a limit", {"afterHighImpact=idle"}, {"-f", "40"}, 1500ms, &pair, 0us},
        {"idling after a limit", {"afterHighImpact=idle"}, {"-f", "40"}, 1500ms, &burst, 2000us},
        {"between low-impact ticks", {}, {"-w"}, 1500ms, &pair, 0us},
        {"between low-impact ticks", {}, {"-w"}, 1500ms, &burst, 3000us},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.moment) + (c.signals == &pair ? ", a pair" : ", a burst");
        RunSite site;
        site.MakeTree(250);
        if (!c.options.empty()) {
            std::vector<std::string> set = {"options", site.Site()};
            for (const auto& o : c.options) set.insert(set.end(), {"--set", o});
            ASSERT_EQ(site.Admin(set).code, 0) << what;
        }
        pid_t pid = site.Start(c.args);
        std::this_thread::sleep_for(c.delay);
        SendSignals(pid, *c.signals, c.gap);
        EXPECT_EQ(RunSite::Wait(pid, 60s), 0) << what;
        ASSERT_EQ(site.Run({}), 0) << what;
        Inventory inv = site.Read();
        EXPECT_TRUE(inv.complete) << what;
        ExpectTree(inv, 250);
        ExpectNothingTwice(inv, what);
    }
}

// A run cut short leaves its scan begun; the next run discards it (or resumes it from
// a saved position), whether or not it can read the options record.
TEST(RunEnds, AScanCutShortIsNeverWalkedIntoTwice) {
    struct Case {
        bool standAlone;
        bool savedBefore;  // an earlier run saved a position that the cut run resumed
        int signal;
        bool optionsAfter;  // the options record can be read by the next run
    } cases[] = {
        {false, false, SIGINT, false},
        {false, false, SIGKILL, false},
        {true, false, SIGINT, false},
        {true, false, SIGKILL, false},
        {false, true, SIGKILL, true},
        {false, true, SIGKILL, false},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.standAlone ? "StandAlone" : "Library") +
                           (c.savedBefore ? ", resumed" : "") + ", signal " + std::to_string(c.signal) +
                           (c.optionsAfter ? "" : ", no options");
        RunSite site;
        site.MakeTree(80);
        if (c.standAlone) site.MakeStandAlone();
        if (c.savedBefore) {
            ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "afterHighImpact=stop"}).code, 0);
            ASSERT_EQ(site.Run({"-f", "30"}), 0) << what;
            ASSERT_EQ(site.Read().headerFlags & 0x40u, 0x40u) << what;
        }
        pid_t pid = site.Start({"-w"});  // one entry per tick: the walk is under way
        std::this_thread::sleep_for(3s);
        ::kill(pid, c.signal);
        RunSite::Wait(pid, 30s);
        Inventory cut = site.Read();
        ASSERT_EQ(cut.headerFlags & 0x20u, 0x20u) << what;  // begun, not saved since
        ASSERT_FALSE(cut.files.empty()) << what;
        if (!c.optionsAfter) fs::remove(site.C("SITE/VIDUDU.OPT"));
        // Without options a Library run falls back to low impact: a limit it never
        // reaches keeps it at high impact.
        std::vector<std::string> args;
        if (!c.standAlone && !c.optionsAfter) args = {"-d", "60000"};
        Inventory inv;
        for (int run = 0; run < 20 && !inv.complete; ++run) {
            ASSERT_EQ(site.Run(args), 0) << what;
            inv = site.Read();
        }
        EXPECT_TRUE(inv.complete) << what;
        ExpectTree(inv, 80);
        EXPECT_EQ(inv.directories.count("C:\\TREE"), 1u) << what;
        ExpectNothingTwice(inv, what);
    }
}

// "Low impact to the end" after the high-impact phase holds in StandAlone mode too,
// where the options record is read only once the run is under way.
TEST(RunEnds, StandAloneLimitGoesOnAtLowImpactToTheEnd) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-d", "2"},
                                                 std::vector<std::string>{"-f", "1"}}) {
        RunSite site("95", "[Time]\nSpeed=20\n");
        site.MakeTree(3);
        site.MakeStandAlone();
        ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "afterHighImpact=low"}).code, 0);
        EXPECT_EQ(RunSite::Wait(site.Start(args), 30s), 0) << args[0];
        Inventory inv = site.Read();
        EXPECT_TRUE(inv.complete) << args[0];
        ExpectTree(inv, 3);
    }
}

// A directory of programs with long names, walked last: its records reach the
// result file only with the walk's final flush.
void MakeLongNames(const RunSite& site) {
    for (int i = 0; i < 90; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%02d_", i);
        WriteWholeFile(site.C("AAA") / (name + std::string(200, 'n') + ".EXE"), "x");
    }
}

TEST(RunEnds, ALastFlushThatFailsLeavesTheScanIncomplete) {
    // How large the files grow without those records, measured on the same machine.
    uintmax_t without = 0;
    {
        RunSite site;
        site.MakeTree(2);
        fs::create_directories(site.C("AAA"));
        ASSERT_EQ(site.Run({}), 0);
        without = std::max(fs::file_size(site.C("SITE/F1000.Y2K")), fs::file_size(site.C("SITE/VIDUDU.MCH")));
    }
    RunSite site;
    site.MakeTree(2);
    MakeLongNames(site);
    // Half of what the long-named records need: the last flush cannot be written.
    StartOptions limited;
    limited.fileSizeLimit = rlim_t(without + 90 * 240 / 2);
    ASSERT_EQ(RunSite::Wait(site.Start({}, "", limited)), 0);
    Inventory failed = site.Read();
    EXPECT_FALSE(failed.complete);
    EXPECT_EQ(failed.headerFlags & 0x20u, 0x20u);  // begun: the next run begins afresh
    ASSERT_EQ(site.Run({}), 0);
    Inventory inv = site.Read();
    EXPECT_TRUE(inv.complete);
    ExpectTree(inv, 2);
    size_t programs = 0;
    for (const auto& f : inv.files) programs += f.rfind("C:\\AAA\\P", 0) == 0;
    EXPECT_EQ(programs, 90u);
    ExpectNothingTwice(inv, "after the failed flush");
}

}  // namespace
}  // namespace corvane::testing
