// Whole inventory runs: the built cvscan32 against a site made by cvadmin init and a
// host profile, read back with cvadmin.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dosdate.h"
#include "host/env.h"
#include "tests/shell/run_site.h"
#include "tests/verinfo/fixtures.h"
#include "tmshare/objman.h"

namespace corvane::testing {
namespace {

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

// The record's "scanned" bit tells of past runs: runs without a scan due keep it.
TEST(InventoryRun, ScannedBitOutlivesRunsWithoutAScan) {
    RunSite site;
    site.MakeTree(1);
    ASSERT_EQ(site.Admin({"options", site.Site(), "--set", "rescanInterval=1", "--set", "rescanUnit=weeks"}).code, 0);
    std::vector<unsigned> bits;
    for (int run = 0; run < 4; ++run) {
        ASSERT_EQ(site.Run({}), 0);
        bits.push_back(site.RecordFlags() & 0x02u);
    }
    EXPECT_EQ(bits, (std::vector<unsigned>{2, 2, 2, 2}));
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

// A path with a blank reaches the client quoted; one rooted on the current drive
// is a local directory, not a share, and must not put the client in server mode.
TEST(InventoryRun, ServerModeRefusesAPathOnTheCurrentDrive) {
    RunSite site;
    fs::create_directories(site.C("MY APPS/SUB/DEEP"));
    WriteWholeFile(site.C("MY APPS/SUB/DEEP/X.EXE"), "x");
    ASSERT_EQ(site.Run({"-a", "\\MY APPS\\SUB\\DEEP"}), 0);
    EXPECT_NE(ReadWholeFile(site.root() / "boxes.txt").find("Please enter a valid network server and volume."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(site.C("SITE/F1000.Y2K")));
    EXPECT_EQ(site.FirstMachine(), -1);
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

// A drive's walk never enters another mount, not even one of its own file system: a
// bind mount of the drive inside itself and one of a directory beside it are
// recorded as directories and not walked. The client runs in a mount namespace of
// its own; exit code 77 means the kernel refused it.
TEST(InventoryRun, BindMountsInsideADriveAreNotWalkedAgain) {
    RunSite site;
    site.MakeTree(3);
    fs::create_directories(site.C("LOOP/BACK"));
    fs::create_directories(site.C("ALIAS"));
    const std::string c = site.C("").string();
    StartOptions inNamespace;
    inNamespace.inChild = [c] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 77;
        if (::mount(c.c_str(), (c + "/LOOP/BACK").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((c + "/TREE").c_str(), (c + "/ALIAS").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        return 0;
    };
    int code = RunSite::Wait(site.Start({}, "", inNamespace));
    if (code == 77) GTEST_SKIP() << "the kernel refuses a mount namespace here";
    ASSERT_EQ(code, 0);
    Inventory inv = site.Read();
    EXPECT_TRUE(inv.complete);
    ExpectTree(inv, 3);
    EXPECT_EQ(inv.directories.count("C:\\LOOP\\BACK"), 1u);
    EXPECT_EQ(inv.directories.count("C:\\ALIAS"), 1u);
    for (const auto* paths : {&inv.directories, &inv.files})
        for (const std::string& p : *paths)
            EXPECT_TRUE(p.rfind("C:\\LOOP\\BACK\\", 0) != 0 && p.rfind("C:\\ALIAS\\", 0) != 0) << p;
}

// A share named twice (as itself, by the drive letter mapped to it, or by a
// directory inside it) is walked once; a share whose name begins with another's is
// filed under its own mapping; an NFS export with a nested path is a share that -a
// reaches by its name and by its drive letter.
TEST(InventoryRun, SharesNamedTwiceOrNestedAreWalkedOnceUnderTheirOwnMapping) {
    struct Case {
        std::vector<std::vector<std::string>> runs;  // the -a arguments of each run
        std::vector<std::string> files;               // what the last run records
    } cases[] = {
        {{{"-a", "\\\\SRV\\VOL", "-a", "\\\\SRV\\VOL"}}, {"A:\\APPS\\TOOL.EXE", "A:\\APPS\\OLD\\OLD.DLL"}},
        {{{"-a", "\\\\SRV\\VOL", "-a", "E:"}}, {"A:\\APPS\\TOOL.EXE", "A:\\APPS\\OLD\\OLD.DLL"}},
        {{{"-a", "\\\\SRV\\VOL", "-a", "\\\\SRV\\VOL\\APPS"}}, {"A:\\APPS\\TOOL.EXE", "A:\\APPS\\OLD\\OLD.DLL"}},
        {{{"-a", "\\\\SRV\\VOL\\APPS", "-a", "\\\\srv\\vol"}}, {"A:\\APPS\\TOOL.EXE", "A:\\APPS\\OLD\\OLD.DLL"}},
        {{{"-a", "\\\\SRV\\VOL"}, {"-a", "\\\\SRV\\VOLUME"}}, {"B:\\WIDE.EXE"}},
        {{{"-a", "\\\\STORE\\EXPORT\\HOME"}}, {"A:\\ALICE\\MAIL.EXE"}},
        {{{"-a", "F:"}}, {"A:\\ALICE\\MAIL.EXE"}},
    };
    for (const Case& c : cases) {
        std::string what = c.runs.back().back();
        RunSite site;
        WriteWholeFile(site.root() / "volume/WIDE.EXE", "wide");
        WriteWholeFile(site.root() / "home/ALICE/MAIL.EXE", "mail");
        site.AddToProfile("Shares", "\\\\SRV\\VOLUME=" + (site.root() / "volume").string());
        site.AddToProfile("Drives", "F=network," + (site.root() / "home").string() + ",\\\\STORE\\EXPORT\\HOME");
        for (const auto& args : c.runs) ASSERT_EQ(site.Run(args), 0) << what;
        EXPECT_EQ(site.Boxes(), "") << what;
        Inventory inv = site.Read();
        EXPECT_TRUE(inv.complete) << what;
        EXPECT_EQ(inv.files, std::multiset<std::string>(c.files.begin(), c.files.end())) << what;
        for (const std::string& d : inv.directories) EXPECT_EQ(inv.directories.count(d), 1u) << what << ": " << d;
    }
}

// VAV.INI neither beside the program nor in the current directory: the client finds
// it on the DOS PATH that the host profile gives, never on the host's own PATH.
TEST(InventoryRun, SettingsAreFoundOnTheProfilesDosPath) {
    struct Case {
        const char* dosPath;
        bool scans;
    } cases[] = {{"C:\\NONE;C:\\SITE", true}, {"C:\\NONE", false}};
    for (const Case& c : cases) {
        RunSite site("95", std::string("[System]\nPath=") + c.dosPath + "\n");
        fs::path bin = site.root() / "bin";
        fs::create_directories(bin);
        fs::copy_file(std::string(CORVANE_BIN) + "/cvscan32", bin / "cvscan32");
        StartOptions elsewhere;
        elsewhere.workDir = site.C("WINDOWS").string();
        const char* saved = std::getenv("PATH");
        std::string savedPath = saved ? saved : "";
        ::setenv("PATH", (site.Site() + ":" + savedPath).c_str(), 1);
        int code = RunSite::Wait(site.Start({}, (bin / "cvscan32").string(), elsewhere));
        ::setenv("PATH", savedPath.c_str(), 1);
        EXPECT_EQ(code, 0) << c.dosPath;
        EXPECT_EQ(fs::exists(site.C("SITE/F1000.Y2K")), c.scans) << c.dosPath;
    }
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

// The version pass of a real run over program files whose string-information block
// runs past the end of the file: the record keeps the file version, and the data
// object holds what the file has of the block (zeros for the rest) and the imports.
TEST(InventoryRun, VersionPassStoresAStringBlockCutByTheEndOfTheFile) {
    RunSite site;
    fixtures::FixedFields ff;
    ff.fileMS = 0x00040003;
    ff.fileLS = 0x00020001;
    struct Case {
        const char* name;
        bool wide;
        fixtures::Bytes whole;
        fixtures::Bytes imports;  // the import list as stored: names, NULs, one more NUL
    };
    auto list = [](std::initializer_list<std::string> names) {
        fixtures::Bytes b;
        for (const std::string& n : names) fixtures::AppendText(b, n);
        b.push_back(0);
        return b;
    };
    const Case cases[] = {
        {"CUTNE.EXE", false, fixtures::BuildNe({.version = fixtures::VersionResource(false, ff)}),
         list({"KERNEL", "USER", "GDI"})},
        {"CUTPE.EXE", true, fixtures::BuildPeWithVersion(fixtures::VersionResource(true, ff)), list({"KERNEL32.dll"})},
    };
    fs::create_directories(site.C("APPS"));
    for (const Case& c : cases) {
        const fixtures::Bytes cut = fixtures::CutInsideStringBlock(c.whole, c.wide);
        fixtures::WriteFile((site.C("APPS") / c.name).string(), cut);
    }
    ASSERT_EQ(site.Run({}), 0);  // registers the machine and makes its result file
    const std::string result = (site.root() / "c/SITE/F1000.Y2K").string();
    Output asked = site.Admin({"requests", result, "--version", "C:\\APPS\\CUTNE.EXE", "--version",
                               "C:\\APPS\\CUTPE.EXE"});
    ASSERT_EQ(asked.code, 0) << asked.out;
    ASSERT_EQ(site.Run({}), 0);

    Output done = site.Admin({"inventory", result, "--requests", "--json"});
    ASSERT_EQ(done.code, 0) << done.out;
    std::string error;
    ASSERT_TRUE(host::Env::Load((site.root() / "host.ini").string(), &error)) << error;
    Objman() = ObjmanState{};
    ObjectPool pool = hDCOpenObjectPool("C:\\SITE\\F1000.Y2K", kPoolRead, 1);
    ASSERT_NE(pool, nullptr);
    int object = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = fixtures::FindStringBlock(c.whole, c.wide);
        const fixtures::Bytes cut = fixtures::CutInsideStringBlock(c.whole, c.wide);
        const std::string record =
            std::string("\"longName\":\"\",\"fileVersionHigh\":") + std::to_string(ff.fileMS) +
            ",\"fileVersionLow\":" + std::to_string(ff.fileLS);
        EXPECT_NE(done.out.find(record), std::string::npos) << done.out;
        EXPECT_NE(done.out.find("\"stringInfoLength\":" + std::to_string(want.length) + ",\"importsOffset\":" +
                                std::to_string(want.length) + ",\"importsLength\":" +
                                std::to_string(c.imports.size()) + ",\"flags\":3"),
                  std::string::npos)
            << done.out;
        fixtures::Bytes stored(size_t(want.length) + c.imports.size(), 0xEE);
        ASSERT_EQ(hDCReadObject(pool, ObjectId(object), stored.data(), 0, uint32_t(stored.size())),
                  int32_t(stored.size()));
        fixtures::Bytes expected = fixtures::Slice(cut, want.keyPos, want.length);
        fixtures::Append(expected, c.imports);
        EXPECT_EQ(stored, expected);
        ++object;
    }
    hDCCloseObjectPool(pool, 0);
    Objman() = ObjmanState{};
    host::Env::Load("", &error);
}

}  // namespace
}  // namespace corvane::testing
