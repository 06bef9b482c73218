/*
 * Tests of the host environment. Env is loaded from an INI profile, from the file named by
 * CORVANE_HOST, or from a mount table in /proc/self/mountinfo format. It then answers with the
 * Windows version, directories and names, drive letters, shares and raw profile values. Every load
 * replaces the process-wide Env::Current, so each case reloads before it reads. The mount-table
 * tests check letters given in table order from C, one per disk tree, and network mounts
 * registered as shares under their UNC names. In every test here the unscanned rest of the host
 * sits under Z.
 */
#include "host/env.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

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
    // VersionWord has its top bit set for 95 and 3x and clear for NT. SystemDir defaults to
    // SYSTEM, or SYSTEM32 for NT, under WindowsDir, and a trailing backslash on WindowsDir is
    // dropped. Version is case-insensitive, a ; comment after it is ignored, and no Version line
    // means 95.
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
    // C is listed twice and its root has a trailing slash, which is removed. d is written in lower
    // case with spaces around = and the comma. The serial value is read as hex.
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
    // A relative host directory counts as missing. The serial must be hex, the only versions are
    // 95, NT and 3x, and Speed must be positive.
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
    // The failure is also kept for LoadError, not only returned.
    EXPECT_NE(Env::LoadError().find("unknown drive class"), std::string::npos);
    ::setenv("CORVANE_HOST", (tmp_ / "missing.ini").c_str(), 1);
    EXPECT_FALSE(Env::LoadFromEnvironment(&error));
    EXPECT_NE(error.find("missing.ini"), std::string::npos);
    ::unsetenv("CORVANE_HOST");
    // With the variable unset the load succeeds, clears the kept error and still gives a drive C.
    EXPECT_TRUE(Env::LoadFromEnvironment(&error));
    EXPECT_EQ(Env::LoadError(), "");
    EXPECT_NE(Env::Current().Drive('C'), nullptr);
}

TEST_F(EnvTest, OtherConcernsReadTheirOwnKeys) {
    // A key before the first section belongs to no section, so an empty section name does not find
    // it. Section and key names ignore case, values are trimmed, and a ; comment is dropped. A
    // missing key returns the default given.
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
    // Lines use the mountinfo layout: mount ID, parent ID, device, root within the file system,
    // mount point, options, then after - the type and the source. The entries are an overlay root,
    // pseudo file systems, ext4, cifs, nfs4, iso9660 at a point with an escaped space (\040), a
    // file bind mount, a missing mount point, and tmpfs mounted over data.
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
    // D stays the ext4 mount even though tmpfs is mounted on the same point later.
    EXPECT_EQ(env.Drive('D')->hostRoot, t + "/data");
    EXPECT_EQ(env.Drive('D')->kind, DriveKind::Fixed);
    ASSERT_NE(env.Drive('E'), nullptr);
    EXPECT_EQ(env.Drive('E')->kind, DriveKind::Network);
    // cifs //fileserv/apps becomes the upper-cased UNC name. nfs4 store:/export/home below becomes
    // \\STORE\EXPORT\HOME, with each path component turned into a UNC component.
    EXPECT_EQ(env.Drive('E')->networkName, "\\\\FILESERV\\APPS");
    ASSERT_NE(env.Drive('F'), nullptr);
    EXPECT_EQ(env.Drive('F')->networkName, "\\\\STORE\\EXPORT\\HOME");
    ASSERT_NE(env.Drive('G'), nullptr);
    EXPECT_EQ(env.Drive('G')->kind, DriveKind::CdRom);
    // The \040 escape is turned back into a space.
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

// Each tree of a disk file system gets one letter: bind mounts and second mounts of a
// device already shown whole get none, a whole file system mounted after a part of it
// takes the letter, and every local disk file system counts, known type or not.
TEST_F(EnvTest, EveryDiskTreeGetsOneLetter) {
    const std::string t = tmp_.path();
    for (const char* d : {"bind", "disk1", "disk1again", "disk1sub", "part", "whole", "tank", "bc",
                          "nilfs", "snap", "home"})
        std::filesystem::create_directories(tmp_ / d);
    // Device 8:1 is the root and is bound again from /srv/share. 8:2 is mounted whole twice and
    // then as a subtree. 8:3 is mounted as a subtree first and whole afterwards. Other types
    // follow, including a btrfs mount with root /@home.
    const std::string table =
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:1 /srv/share " + t + "/bind rw - ext4 /dev/sda1 rw\n"
        "3 1 8:2 / " + t + "/disk1 rw - xfs /dev/sdb1 rw\n"
        "4 1 8:2 / " + t + "/disk1again rw - xfs /dev/sdb1 rw\n"
        "5 1 8:2 /sub " + t + "/disk1sub rw - xfs /dev/sdb1 rw\n"
        "6 1 8:3 /inner " + t + "/part rw - ext4 /dev/sdc1 rw\n"
        "7 1 8:3 / " + t + "/whole rw - ext4 /dev/sdc1 rw\n"
        "8 1 0:60 / " + t + "/tank rw - zfs tank/data rw\n"
        "9 1 0:61 / " + t + "/bc rw - bcachefs /dev/sdd rw\n"
        "10 1 8:5 / " + t + "/nilfs rw - nilfs2 /dev/sde1 rw\n"
        "11 1 7:0 / " + t + "/snap ro - squashfs /dev/loop0 ro\n"
        "12 1 8:6 /@home " + t + "/home rw - btrfs /dev/sdf1 rw\n";
    Env::LoadFromMountTable(table);
    const Env& env = Env::Current();
    std::map<std::string, char> letters;
    for (const DriveMap& d : env.Drives())
        if (d.scanned) letters[d.hostRoot] = d.letter;
    const std::map<std::string, char> want = {
        {"/", 'C'},           {t + "/disk1", 'D'}, {t + "/whole", 'E'}, {t + "/tank", 'F'},
        {t + "/bc", 'G'},     {t + "/nilfs", 'H'}, {t + "/home", 'I'},
    };
    // Only the first whole mount of 8:2 counts. The whole 8:3 mount takes E although it comes
    // after its part. squashfs gets no letter, while the btrfs /@home mount gets I.
    EXPECT_EQ(letters, want);
    for (const DriveMap& d : env.Drives()) {
        if (d.scanned) {
            EXPECT_EQ(d.kind, DriveKind::Fixed) << d.hostRoot;
        }
    }
}

// The same on this machine's own mount table, in a mount namespace of the test's own:
// a bind mount of a directory of a mounted disk and a second mount of one file
// system. The child reports by its exit code; 77 means the kernel refused the
// namespace, 78 that no file system image could be made and mounted.
TEST_F(EnvTest, BindAndSecondMountsOfTheRealMountTableGetNoLetter) {
    const std::string t = tmp_.path();
    for (const char* d : {"src", "bind", "a", "b"}) std::filesystem::create_directories(tmp_ / d);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Makes a new mount namespace with private propagation, so the bind and loop mounts below
        // stay out of the parent's view.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        if (::mount((t + "/src").c_str(), (t + "/bind").c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
        const std::string image = t + "/fs.img";
        // Builds an 8 MB ext4 image and loop-mounts it at both a and b, giving two mounts of one
        // file system.
        const std::string make = "truncate -s 8M '" + image + "' && mkfs.ext4 -q '" + image +
                                 "' && mount -o loop '" + image + "' '" + t + "/a' && mount -o loop '" +
                                 image + "' '" + t + "/b' 2>/dev/null";
        if (std::system(make.c_str()) != 0) ::_exit(78);
        std::ifstream in("/proc/self/mountinfo");
        std::stringstream table;
        table << in.rdbuf();
        // After fork, this load replaces Env::Current only in the child's copy of memory.
        Env::LoadFromMountTable(table.str());
        int a = 0, b = 0, bind = 0;
        for (const DriveMap& d : Env::Current().Drives()) {
            a += d.hostRoot == t + "/a";
            b += d.hostRoot == t + "/b";
            bind += d.hostRoot == t + "/bind";
        }
        ::umount2((t + "/b").c_str(), MNT_DETACH);
        ::umount2((t + "/a").c_str(), MNT_DETACH);
        // 0: one letter for the image's two mounts, none for the bind mount.
        ::_exit((a == 1 && b == 0 && bind == 0) ? 0 : 10 + a + 2 * b + 4 * bind);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the kernel refuses a mount namespace here";
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "no ext4 image could be made and loop-mounted here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + first mount + 2 x second mount + 4 x bind mount";
}

TEST_F(EnvTest, HostPathsPickTheLongestRoot) {
    std::filesystem::create_directories(tmp_ / "c/sub");
    // D's root lies inside C's. The drive whose root is the longest whole-component prefix of the
    // path wins, so c/subway goes to C. Paths outside both roots, and / itself, go to Z.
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
