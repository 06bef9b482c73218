#include "host/env.h"

#include <gtest/gtest.h>

#include "tests/host/fixture.h"

namespace corvane::host {
namespace {

using testing::HostEnvironment;
using testing::WriteText;

class EnvTest : public HostEnvironment {};

TEST_F(EnvTest, ProfileGivesVersionNamesAndDirectories) {
    struct Case {
        const char* system;
        uint32_t version;
        const char* windowsDir;
        const char* systemDir;
    };
    const Case cases[] = {
        {"Version=95", 0x80000004u, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM"},
        {"Version=NT", 0x00000004u, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM32"},
        {"Version=nt\nWindowsDir=D:\\WINNT\\", 0x00000004u, "D:\\WINNT", "D:\\WINNT\\SYSTEM32"},
        {"Version=3x", 0x80000A03u, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM"},
        {"Version=95              ; 95, NT or 3x", 0x80000004u, "C:\\WINDOWS",
         "C:\\WINDOWS\\SYSTEM"},
        {"", 0x80000004u, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM"},
        {"WindowsDir=C:\\WIN\nSystemDir=C:\\WIN\\SYS", 0x80000004u, "C:\\WIN", "C:\\WIN\\SYS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        testing::LoadProfile(
            tmp_, std::string("[System]\n") + c.system + "\nComputerName=PC042\nUserName=alice\n");
        const Env& env = Env::Current();
        EXPECT_EQ(env.VersionWord(), c.version);
        EXPECT_EQ(env.WindowsDir(), c.windowsDir);
        EXPECT_EQ(env.SystemDir(), c.systemDir);
        EXPECT_EQ(env.ComputerName(), "PC042");
        EXPECT_EQ(env.UserName(), "alice");
    }
}

TEST_F(EnvTest, DriveMapFromProfile) {
    std::filesystem::create_directories(tmp_ / "c");
    std::filesystem::create_directories(tmp_ / "d");
    std::filesystem::create_directories(tmp_ / "e");
    testing::LoadProfile(
        tmp_, "[Drives]\nC=fixed," + (tmp_ / "c") + "/,serial=1234ABCD\nd = cdrom , " +
                  (tmp_ / "d") + "\nE=network," + (tmp_ / "e") + ",\\\\SERVER\\VOL\nC=cdrom," +
                  (tmp_ / "d") + "\n[Shares]\n\\\\SERVER\\VOL=" + (tmp_ / "e") + "\n");
    const Env& env = Env::Current();
    const DriveMap* c = env.Drive('c');
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, DriveKind::Fixed);  // the first line of a letter counts
    EXPECT_EQ(c->hostRoot, tmp_ / "c");
    EXPECT_EQ(c->serial, 0x1234ABCDu);
    EXPECT_TRUE(c->scanned);
    ASSERT_NE(env.Drive('D'), nullptr);
    EXPECT_EQ(env.Drive('D')->kind, DriveKind::CdRom);
    ASSERT_NE(env.Drive('E'), nullptr);
    EXPECT_EQ(env.Drive('E')->kind, DriveKind::Network);
    EXPECT_EQ(env.Drive('E')->networkName, "\\\\SERVER\\VOL");
    EXPECT_EQ(env.Drive('F'), nullptr);  // letters not listed have no drive
    ASSERT_EQ(env.Shares().size(), 1u);
    EXPECT_EQ(env.Shares()[0].hostRoot, tmp_ / "e");
    // The rest of the host under the last free letter, never scanned.
    ASSERT_EQ(env.UnmappedLetter(), 'Z');
    const DriveMap* z = env.Drive('Z');
    ASSERT_NE(z, nullptr);
    EXPECT_FALSE(z->scanned);
    EXPECT_EQ(z->kind, DriveKind::None);
}

TEST_F(EnvTest, BadProfilesAreRefusedNamingTheLine) {
    std::filesystem::create_directories(tmp_ / "c");
    struct Case {
        std::string profile;
        const char* reason;
    };
    const Case cases[] = {
        {"[Drives]\nC=fixed," + (tmp_ / "missing"), "no such directory"},
        {"[Drives]\nC=floppy," + (tmp_ / "c"), "unknown drive class"},
        {"[Drives]\nC=fixed,relative/dir", "no such directory"},
        {"[Drives]\nCD=fixed," + (tmp_ / "c"), "not a drive letter"},
        {"[Drives]\nC=fixed", "no host directory"},
        {"[Drives]\nC=fixed," + (tmp_ / "c") + ",serial=XYZ", "bad volume serial"},
        {"[Shares]\n\\\\S\\V=" + (tmp_ / "missing"), "no such directory"},
        {"[System]\nVersion=98", "unknown Windows version"},
        {"[Time]\nSpeed=0", "not a positive number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        WriteText(tmp_ / "bad.ini", c.profile);
        std::string error;
        EXPECT_FALSE(Env::Load(tmp_ / "bad.ini", &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(tmp_ / "bad.ini"), std::string::npos) << error;
        // The line itself is named.
        std::string line = c.profile.substr(c.profile.find('\n') + 1);
        EXPECT_NE(error.find(line.substr(0, line.find('='))), std::string::npos) << error;
    }
}

TEST_F(EnvTest, LoadFromEnvironmentReportsAndKeepsTheError) {
    WriteText(tmp_ / "bad.ini", "[Drives]\nC=tape,/\n");
    ::setenv("CORVANE_HOST", (tmp_ / "bad.ini").c_str(), 1);
    std::string error;
    EXPECT_FALSE(Env::LoadFromEnvironment(&error));
    EXPECT_NE(Env::LoadError().find("unknown drive class"), std::string::npos);
    ::setenv("CORVANE_HOST", (tmp_ / "missing.ini").c_str(), 1);
    EXPECT_FALSE(Env::LoadFromEnvironment(&error));
    EXPECT_NE(error.find("missing.ini"), std::string::npos);
    ::unsetenv("CORVANE_HOST");
    EXPECT_TRUE(Env::LoadFromEnvironment(&error));
    EXPECT_EQ(Env::LoadError(), "");
    EXPECT_NE(Env::Current().Drive('C'), nullptr);
}

TEST_F(EnvTest, OtherConcernsReadTheirOwnKeys) {
    testing::LoadProfile(
        tmp_, "before=1\n[Clock]\nMode = simulated ; real or simulated\n[time]\nspeed=50\n");
    const Env& env = Env::Current();
    EXPECT_EQ(env.Value("CLOCK", "mode"), "simulated");
    EXPECT_TRUE(env.HasValue("clock", "MODE"));
    EXPECT_FALSE(env.HasValue("Clock", "Year"));
    EXPECT_EQ(env.Value("Clock", "Year", "1999"), "1999");
    EXPECT_FALSE(env.HasValue("", "before"));
    EXPECT_DOUBLE_EQ(env.TimeSpeed(), 50.0);
    EXPECT_EQ(env.ProfilePath(), tmp_ / "host.ini");
}

TEST_F(EnvTest, DetectionFromTheMountTable) {
    std::filesystem::create_directories(tmp_ / "data");
    std::filesystem::create_directories(tmp_ / "net");
    std::filesystem::create_directories(tmp_ / "nfs");
    std::filesystem::create_directories(tmp_ / "cd rom");
    testing::WriteText(tmp_ / "afile", "x");
    const std::string t = tmp_.path();
    const std::string table =
        "21 1 0:20 / / rw,relatime - overlay overlay rw,lowerdir=/x\n"
        "22 21 0:21 / /proc rw - proc proc rw\n"
        "23 21 0:22 / /dev rw - tmpfs tmpfs rw\n"
        "24 21 8:1 / " +
        t +
        "/data rw - ext4 /dev/sda1 rw\n"
        "25 21 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
        "26 21 0:40 / " +
        t +
        "/net rw - cifs //fileserv/apps rw\n"
        "27 21 0:41 / " +
        t +
        "/nfs rw shared:5 - nfs4 store:/export/home rw\n"
        "28 21 11:0 / " +
        t +
        "/cd\\040rom ro - iso9660 /dev/sr0 ro\n"
        "29 21 8:2 /hosts " +
        t +
        "/afile rw - ext4 /dev/sda2 rw\n"
        "30 21 8:3 / " +
        t +
        "/gone rw - xfs /dev/sdb1 rw\n"
        "31 21 0:50 / " +
        t + "/data rw - tmpfs tmpfs rw\n";
    Env::LoadFromMountTable(table);
    const Env& env = Env::Current();
    ASSERT_NE(env.Drive('C'), nullptr);
    EXPECT_EQ(env.Drive('C')->hostRoot, "/");
    EXPECT_EQ(env.Drive('C')->kind, DriveKind::Fixed);
    ASSERT_NE(env.Drive('D'), nullptr);
    EXPECT_EQ(env.Drive('D')->hostRoot, t + "/data");
    EXPECT_EQ(env.Drive('D')->kind, DriveKind::Fixed);
    ASSERT_NE(env.Drive('E'), nullptr);
    EXPECT_EQ(env.Drive('E')->kind, DriveKind::Network);
    EXPECT_EQ(env.Drive('E')->networkName, "\\\\FILESERV\\APPS");
    ASSERT_NE(env.Drive('F'), nullptr);
    EXPECT_EQ(env.Drive('F')->networkName, "\\\\STORE\\EXPORT\\HOME");
    ASSERT_NE(env.Drive('G'), nullptr);
    EXPECT_EQ(env.Drive('G')->kind, DriveKind::CdRom);
    EXPECT_EQ(env.Drive('G')->hostRoot, t + "/cd rom");
    // A file bind mount, a missing mount point and pseudo file systems get no letter.
    EXPECT_EQ(env.Drive('H'), nullptr);
    ASSERT_EQ(env.UnmappedLetter(), 'Z');
    // Network mounts answer to their UNC names.
    bool found = false;
    for (const ShareMap& s : env.Shares())
        found |= s.unc == "\\\\FILESERV\\APPS" && s.hostRoot == t + "/net";
    EXPECT_TRUE(found);
}

TEST_F(EnvTest, HostPathsPickTheLongestRoot) {
    std::filesystem::create_directories(tmp_ / "c/sub");
    testing::LoadProfile(
        tmp_, "[Drives]\nC=fixed," + (tmp_ / "c") + "\nD=fixed," + (tmp_ / "c/sub") + "\n");
    const Env& env = Env::Current();
    struct Case {
        std::string host;
        char letter;
    };
    const Case cases[] = {
        {tmp_ / "c", 'C'},
        {tmp_ / "c/x", 'C'},
        {tmp_ / "c/sub", 'D'},
        {tmp_ / "c/sub/y", 'D'},
        {tmp_ / "c/subway", 'C'},
        {tmp_ / "other", 'Z'},
        {"/", 'Z'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const DriveMap* d = env.DriveForHostPath(c.host);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->letter, c.letter);
    }
}

}  // namespace
}  // namespace corvane::host
