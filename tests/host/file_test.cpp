/*
 * Tests the host file layer against DOS-style paths on drives that a loaded profile maps to host
 * directories. Share modes are checked within one process and across processes. For the
 * cross-process checks, ChildOpen forks a child that holds the file open until released and
 * reports one outcome byte. Other tests cover dispositions and the errors they report, positioned
 * I/O, attributes, deleting, moving, copying and replacing, directory enumeration with short
 * names, and opening beneath a root. FileTest maps C: to a scratch directory and writes POOL.DAT
 * before every test.
 */
#include "host/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "host/dosnames.h"
#include "host/syscalls.h"
#include "tests/host/fixture.h"

namespace corvane::host {
namespace {

using testing::ReadText;
using testing::WriteText;

struct OpenMode {
    Access access;
    Share share;
};

// first is held open while second is tried, and secondOpens is the expected result.
struct ShareCase {
    const char* name;
    OpenMode first, second;
    bool secondOpens;
};

// A second open succeeds only when each side's share allows the other's access. For example, a
// writer sharing read lets a reader sharing all open. A reader denying write, though, blocks a
// writer that shares all, and a reader denying all blocks even another reader.
const ShareCase kShareCases[] = {
    {"reader, reader", {Access::Read, Share::Read}, {Access::Read, Share::Read}, true},
    {"reader, writer", {Access::Read, Share::Read}, {Access::ReadWrite, Share::None}, false},
    {"writer, reader", {Access::ReadWrite, Share::None}, {Access::Read, Share::Read}, false},
    {"writer, writer", {Access::ReadWrite, Share::None}, {Access::ReadWrite, Share::None}, false},
    {"writer, reader sharing all",
     {Access::ReadWrite, Share::None},
     {Access::Read, Share::ReadWrite},
     false},
    {"reader sharing all, writer sharing all",
     {Access::Read, Share::ReadWrite},
     {Access::ReadWrite, Share::ReadWrite},
     true},
    {"reader denying write, writer sharing all",
     {Access::Read, Share::Read},
     {Access::ReadWrite, Share::ReadWrite},
     false},
    {"writer sharing all, reader denying write",
     {Access::ReadWrite, Share::ReadWrite},
     {Access::Read, Share::Read},
     false},
    {"reader denying all, reader",
     {Access::Read, Share::None},
     {Access::Read, Share::ReadWrite},
     false},
    {"writer sharing read, reader sharing all",
     {Access::ReadWrite, Share::Read},
     {Access::Read, Share::ReadWrite},
     true},
    {"writer sharing read, reader denying write",
     {Access::ReadWrite, Share::Read},
     {Access::Read, Share::Read},
     false},
};

// A child process that opens the file and keeps it open until released.
class ChildOpen {
public:
    // result carries one outcome byte from the child to the parent. hold keeps the child alive:
    // the child blocks reading it until the parent closes its write end. The constructor waits for
    // the byte, so the child's open has already happened when it returns.
    ChildOpen(const std::string& path, OpenMode mode,
              Disposition disposition = Disposition::OpenExisting) {
        int result[2], hold[2];
        EXPECT_EQ(::pipe(result), 0);
        EXPECT_EQ(::pipe(hold), 0);
        pid_ = ::fork();
        // The child leaves through _exit, so it never runs the test framework's exit handlers. It
        // exits with status 2 if the outcome byte cannot be written.
        if (pid_ == 0) {
            ::close(result[0]);
            ::close(hold[1]);
            File f;
            char ok = f.OpenHost(path, mode.access, mode.share, disposition) ? '1'
                      : f.LastError() == FileError::SharingViolation         ? 'S'
                                                                             : '0';
            if (::write(result[1], &ok, 1) != 1) ::_exit(2);
            char c;
            // read returns 0 once the parent closes its end of hold, or -1 on error, and either
            // ends the wait.
            while (::read(hold[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(result[1]);
        ::close(hold[0]);
        // The parent's write end of hold. Closing it is what releases the child.
        hold_ = hold[1];
        char c = 0;
        EXPECT_EQ(::read(result[0], &c, 1), 1);
        ::close(result[0]);
        outcome_ = c;
    }
    ~ChildOpen() { Release(); }
    char Outcome() const {
        return outcome_;
    }  // '1' opened, 'S' sharing violation, '0' other failure
    // Closing hold_ lets the child exit, and waitpid then reaps it. Both fields are reset to -1,
    // so a second call does nothing, which matters because the destructor calls it again.
    void Release() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        if (pid_ > 0) {
            int status;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // SIGKILL ends the child without letting it close its file, and Release then reaps it.
    void Kill() {
        ::kill(pid_, SIGKILL);
        Release();
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    char outcome_ = 0;
};

class FileTest : public testing::HostEnvironment {
protected:
    // C: maps to tmp_/c, so C:\POOL.DAT is file_ on the host, holding the ten digits 0 to 9.
    void SetUp() override {
        HostEnvironment::SetUp();
        std::filesystem::create_directories(tmp_ / "c");
        testing::LoadProfile(tmp_, "[Drives]\nC=fixed," + (tmp_ / "c") + "\n");
        file_ = tmp_ / "c/POOL.DAT";
        WriteText(file_, "0123456789");
    }
    std::string file_;
};

// After a refusal, closing the first handle must free the file for the same second open.
TEST_F(FileTest, ShareModesWithinOneProcess) {
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(c.name);
        File first, second;
        ASSERT_TRUE(first.OpenHost(file_, c.first.access, c.first.share));
        EXPECT_EQ(second.OpenHost(file_, c.second.access, c.second.share), c.secondOpens);
        if (!c.secondOpens) {
            EXPECT_EQ(second.LastError(), FileError::SharingViolation);
            first.Close();
            EXPECT_TRUE(
                second.OpenHost(file_, c.second.access, c.second.share));  // free once closed
        }
    }
}

// Each order is tried in turn: the child holds the first open while the parent tries the second,
// then the parent holds while the child tries. Every brace block ends its ChildOpen, which
// releases and reaps that child before the next block.
TEST_F(FileTest, ShareModesBetweenProcesses) {
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(c.name);
        {
            ChildOpen child(file_, c.first);
            ASSERT_EQ(child.Outcome(), '1');
            File second;
            EXPECT_EQ(second.OpenHost(file_, c.second.access, c.second.share), c.secondOpens);
            if (!c.secondOpens) {
                EXPECT_EQ(second.LastError(), FileError::SharingViolation);
            }
        }
        {
            File first;
            ASSERT_TRUE(first.OpenHost(file_, c.first.access, c.first.share));
            ChildOpen child(file_, c.second);
            EXPECT_EQ(child.Outcome(), c.secondOpens ? '1' : 'S');
        }
    }
}

// A writer killed while holding the file must not leave its exclusion behind once it is gone.
TEST_F(FileTest, AKilledWriterLeavesNoShareBehind) {
    ChildOpen child(file_, {Access::ReadWrite, Share::None});
    ASSERT_EQ(child.Outcome(), '1');
    File f;
    EXPECT_FALSE(f.OpenHost(file_, Access::Read, Share::Read));
    child.Kill();
    EXPECT_TRUE(f.OpenHost(file_, Access::Read, Share::Read));
}

// The reader and writer spell the name in different case yet meet on one file. The file's content
// must still be intact after the refused CreateAlways, so truncation comes only after the share
// check passes.
TEST_F(FileTest, CreateAlwaysTruncatesOnlyAfterTheShareCheck) {
    File reader;
    ASSERT_TRUE(reader.Open("C:\\pool.dat", Access::Read, Share::Read));
    File writer;
    EXPECT_FALSE(
        writer.Open("C:\\POOL.DAT", Access::ReadWrite, Share::None, Disposition::CreateAlways));
    EXPECT_EQ(writer.LastError(), FileError::SharingViolation);
    EXPECT_EQ(ReadText(file_), "0123456789");
    reader.Close();
    ASSERT_TRUE(
        writer.Open("C:\\POOL.DAT", Access::ReadWrite, Share::None, Disposition::CreateAlways));
    uint64_t size = 99;
    ASSERT_TRUE(writer.Size(&size));
    EXPECT_EQ(size, 0u);
}

TEST_F(FileTest, DispositionsAndErrors) {
    struct Case {
        const char* dos;
        Access access;
        Disposition disposition;
        bool opens;
        FileError error;
    };
    const Case cases[] = {
        {"C:\\missing.dat", Access::Read, Disposition::OpenExisting, false, FileError::NotFound},
        {"C:\\nodir\\x.dat", Access::ReadWrite, Disposition::OpenAlways, false,
         FileError::NotFound},
        {"C:\\pool.dat", Access::ReadWrite, Disposition::CreateNew, false, FileError::Exists},
        {"C:\\new.dat", Access::ReadWrite, Disposition::CreateNew, true, FileError::None},
        {"C:\\other.dat", Access::ReadWrite, Disposition::OpenAlways, true, FileError::None},
        {"C:\\", Access::Read, Disposition::OpenExisting, false, FileError::AccessDenied},
        {"Q:\\x.dat", Access::Read, Disposition::OpenExisting, false, FileError::BadPath},
        // Nothing waits for the far side of a FIFO, a socket or a device.
        {"C:\\pipe", Access::Read, Disposition::OpenExisting, false, FileError::NotAFile},
        {"C:\\pipe", Access::ReadWrite, Disposition::CreateAlways, false, FileError::NotAFile},
        {"C:\\sock", Access::Read, Disposition::OpenExisting, false, FileError::NotAFile},
        {"D:\\zero", Access::Read, Disposition::OpenExisting, false, FileError::NotAFile},
    };
    // A FIFO and a bound socket are made on C:, and D: is mapped to /dev, so D:\zero names a
    // device.
    ASSERT_EQ(::mkfifo((tmp_ / "c/pipe").c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = tmp_ / "c/sock";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    testing::LoadProfile(tmp_, "[Drives]\nC=fixed," + (tmp_ / "c") + "\nD=removable,/dev\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dos);
        File f;
        EXPECT_EQ(f.Open(c.dos, c.access, Share::None, c.disposition), c.opens);
        EXPECT_EQ(f.LastError(), c.error);
    }
    ::close(sock);
    // A device is opened only where one is asked for, and never a FIFO.
    File device;
    // OpenDeviceHost accepts the device but still refuses the FIFO.
    EXPECT_TRUE(device.OpenDeviceHost("/dev/zero"));
    EXPECT_FALSE(device.OpenDeviceHost(tmp_ / "c/pipe"));
    EXPECT_EQ(device.LastError(), FileError::NotAFile);
}

// Writing 3 bytes at offset 12 into the ten-byte file grows it to 15, and offsets 10 and 11 read
// back as zero. A read of 8 bytes at offset 8 returns the 7 bytes at offsets 8 to 14. A read at
// offset 100 returns 0. SetSize(4) leaves "0123". A handle opened for reading refuses WriteAt.
TEST_F(FileTest, PositionedReadWriteAndSize) {
    File f;
    ASSERT_TRUE(f.Open("C:\\POOL.DAT", Access::ReadWrite, Share::None));
    const uint8_t data[] = {'a', 'b', 'c'};
    ASSERT_TRUE(f.WriteAt(12, data));
    uint64_t size = 0;
    ASSERT_TRUE(f.Size(&size));
    EXPECT_EQ(size, 15u);
    uint8_t buf[8] = {};
    EXPECT_EQ(f.ReadAt(8, buf), 7);  // short at the end of the file
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), std::string("89\0\0abc", 7));
    EXPECT_EQ(f.ReadAt(100, buf), 0);
    ASSERT_TRUE(f.SetSize(4));
    ASSERT_TRUE(f.Flush());
    f.Close();
    EXPECT_EQ(ReadText(file_), "0123");
    File reader;
    ASSERT_TRUE(reader.Open("C:\\POOL.DAT", Access::Read, Share::Read));
    EXPECT_FALSE(reader.WriteAt(0, data));
    EXPECT_EQ(reader.ReadAt(0, buf), 4);
}

// Exists matches names without regard to case, and fills full with the caller's spelling. A
// regular file reads as archive and a directory as directory. A read-only file cannot be deleted
// until the flag is cleared, and archive stays set throughout.
TEST_F(FileTest, ExistenceAttributesAndDeletion) {
    WriteText(tmp_ / "c/Dir/Sub.txt", "x");
    std::string full;
    EXPECT_TRUE(Exists("c:\\dir\\sub.TXT", &full));
    EXPECT_EQ(full, "c:\\dir\\sub.TXT");
    EXPECT_FALSE(Exists("C:\\DIR\\NONE.TXT"));
    EXPECT_TRUE(IsDirectory("C:\\DIR"));
    EXPECT_FALSE(IsDirectory("C:\\DIR\\SUB.TXT"));

    uint32_t a = 0;
    ASSERT_TRUE(GetAttributes("C:\\DIR", &a));
    EXPECT_EQ(a, uint32_t(kAttrDirectory));
    ASSERT_TRUE(GetAttributes("C:\\DIR\\SUB.TXT", &a));
    EXPECT_EQ(a, uint32_t(kAttrArchive));
    ASSERT_TRUE(SetAttributes("C:\\DIR\\SUB.TXT", kAttrReadOnly));
    ASSERT_TRUE(GetAttributes("C:\\DIR\\SUB.TXT", &a));
    EXPECT_EQ(a, uint32_t(kAttrArchive | kAttrReadOnly));
    EXPECT_FALSE(DeleteFile("C:\\DIR\\SUB.TXT"));  // read-only stays
    ASSERT_TRUE(SetAttributes("C:\\DIR\\SUB.TXT", 0));
    ASSERT_TRUE(GetAttributes("C:\\DIR\\SUB.TXT", &a));
    EXPECT_EQ(a, uint32_t(kAttrArchive));

    // Hidden and system where Samba keeps them, when the file system takes them.
    if (::setxattr(file_.c_str(), "user.DOSATTRIB", "0x26", 4, 0) == 0) {
        ASSERT_TRUE(GetAttributes("C:\\POOL.DAT", &a));
        EXPECT_EQ(a, uint32_t(kAttrArchive | kAttrHidden | kAttrSystem));
        ASSERT_TRUE(SetAttributes("C:\\POOL.DAT", kAttrHidden));
        ASSERT_TRUE(GetAttributes("C:\\POOL.DAT", &a));
        EXPECT_EQ(a, uint32_t(kAttrArchive | kAttrHidden));
    }

    {
        // An open file cannot be deleted even when its handle shares read and write. Leaving the
        // block closes the handle, after which deletion works.
        File open;
        ASSERT_TRUE(open.Open("C:\\DIR\\SUB.TXT", Access::Read, Share::ReadWrite));
        EXPECT_FALSE(DeleteFile("C:\\DIR\\SUB.TXT"));  // an open file stays
    }
    EXPECT_TRUE(DeleteFile("C:\\DIR\\SUB.TXT"));
    EXPECT_FALSE(Exists("C:\\DIR\\SUB.TXT"));
    // A second delete fails, DeleteFile refuses a directory, and CreateDirectory fails on a name
    // that exists in another case.
    EXPECT_FALSE(DeleteFile("C:\\DIR\\SUB.TXT"));
    EXPECT_FALSE(DeleteFile("C:\\DIR"));
    EXPECT_TRUE(RemoveDirectory("C:\\DIR"));
    EXPECT_TRUE(CreateDirectory("C:\\NEW"));
    EXPECT_FALSE(CreateDirectory("C:\\new"));
}

// MoveFile never replaces a file. CopyFile with true refuses an existing target, while false
// overwrites it. Copying a missing source creates nothing at the target.
TEST_F(FileTest, MoveAndCopy) {
    WriteText(tmp_ / "c/B.DAT", "bbb");
    EXPECT_FALSE(MoveFile("C:\\POOL.DAT", "C:\\B.DAT"));  // never over an existing file
    EXPECT_EQ(ReadText(tmp_ / "c/B.DAT"), "bbb");
    EXPECT_TRUE(MoveFile("C:\\POOL.DAT", "C:\\MOVED.DAT"));
    EXPECT_EQ(ReadText(tmp_ / "c/MOVED.DAT"), "0123456789");
    EXPECT_FALSE(CopyFile("C:\\MOVED.DAT", "C:\\B.DAT", true));
    EXPECT_EQ(ReadText(tmp_ / "c/B.DAT"), "bbb");
    EXPECT_TRUE(CopyFile("C:\\MOVED.DAT", "C:\\B.DAT", false));
    EXPECT_EQ(ReadText(tmp_ / "c/B.DAT"), "0123456789");
    EXPECT_FALSE(CopyFile("C:\\NONE.DAT", "C:\\C.DAT", false));
    EXPECT_FALSE(Exists("C:\\C.DAT"));

    // A replacement takes the place of an existing file, or of none.
    WriteText(tmp_ / "c/NEW.TMP", "new");
    // ReplaceFile moves the source onto the target and the source name is gone. With the source
    // missing it fails and leaves the target as it was.
    EXPECT_TRUE(ReplaceFile("C:\\NEW.TMP", "C:\\B.DAT"));
    EXPECT_EQ(ReadText(tmp_ / "c/B.DAT"), "new");
    EXPECT_FALSE(Exists("C:\\NEW.TMP"));
    EXPECT_FALSE(ReplaceFile("C:\\NEW.TMP", "C:\\B.DAT"));
    EXPECT_EQ(ReadText(tmp_ / "c/B.DAT"), "new");
    EXPECT_TRUE(ReplaceFile("C:\\B.DAT", "C:\\FRESH.DAT"));
    EXPECT_EQ(ReadText(tmp_ / "c/FRESH.DAT"), "new");
}

// Where the file system refuses the rename's no-replace flag (network clients answer
// EINVAL), the move links the file into place, still never over an existing file.
namespace refusedflag {
// When non-zero, Link makes the real link first and then reports this error.
int linkAnswer = 0;  // the error a link reports after doing its work, or 0
// Refuses every rename that carries flags with EINVAL, and passes plain renames to the default
// table.
int Rename(const char* from, const char* to, unsigned flags) {
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return DefaultSysCalls().rename(from, to, 0);
}
int RenameDenied(const char*, const char*, unsigned) {
    errno = EACCES;
    return -1;
}
int Link(const char* from, const char* to) {
    int r = DefaultSysCalls().link(from, to);
    if (r == 0 && linkAnswer) {
        errno = linkAnswer;  // a repeated request whose first reply was lost
        return -1;
    }
    return r;
}
}  // namespace refusedflag

// With a free target, the link fallback is expected to move the file. With an existing target,
// nothing moves. A link that is made but then answered with EEXIST or EIO still counts as a move.
// A rename refused with EACCES gets no fallback.
TEST_F(FileTest, MoveWhereRenameRefusesItsFlag) {
    struct Case {
        const char* name;
        int (*rename)(const char*, const char*, unsigned);
        int linkAnswer;
        bool targetExists;
        bool moved;
    } cases[] = {
        {"free target", refusedflag::Rename, 0, false, true},
        {"target exists", refusedflag::Rename, 0, true, false},
        {"link made, answered EEXIST", refusedflag::Rename, EEXIST, false, true},
        {"link made, answered EIO", refusedflag::Rename, EIO, false, true},
        {"rename denied for another reason", refusedflag::RenameDenied, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh POOL.DAT and no T.DAT.
        std::filesystem::remove(tmp_ / "c/T.DAT");
        WriteText(file_, "0123456789");
        if (c.targetExists) WriteText(tmp_ / "c/T.DAT", "other");
        Sys().rename = c.rename;
        Sys().link = refusedflag::Link;
        refusedflag::linkAnswer = c.linkAnswer;
        const bool moved = MoveFile("C:\\POOL.DAT", "C:\\T.DAT");
        // The table is restored before the checks, so Exists and ReadText run on real calls.
        RestoreSysCalls();
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(Exists("C:\\POOL.DAT"), !c.moved);  // the old name goes with a move only
        // If nothing moved and no target existed, T.DAT is expected to be absent, and ReadText
        // gives empty text.
        EXPECT_EQ(ReadText(tmp_ / "c/T.DAT"), c.moved ? "0123456789" : c.targetExists ? "other" : "");
    }
}

// The symlink, the FIFO and the read-only file each give one entry. The FIFO is neither a
// directory nor a regular file.
TEST_F(FileTest, EnumerationIsStableAndComplete) {
    const std::string dir = tmp_ / "c/Tree";
    WriteText(dir + "/Program Files (x86)/a", "");
    WriteText(dir + "/Program Files/a", "");
    WriteText(dir + "/zeta.exe", "12345");
    WriteText(dir + "/Alpha.txt", "");
    std::filesystem::create_symlink(dir + "/zeta.exe", dir + "/link.exe");
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    ::chmod((dir + "/Alpha.txt").c_str(), 0444);

    struct Expect {
        const char* longName;
        const char* shortName;
        bool isDirectory, isRegular, isSymlink;
        uint32_t attributes;
        uint64_t size;
    };
    // Entries come in byte order of the long name, so "Program Files" sorts before "Program Files
    // (x86)". Its PROGRA~1 short name follows that order even though the (x86) directory was made
    // first. The link reports size 0 and is not counted as a regular file.
    const Expect expected[] = {
        {".", ".", true, false, false, kAttrDirectory, 0},
        {"..", "..", true, false, false, kAttrDirectory, 0},
        {"Alpha.txt", "ALPHA.TXT", false, true, false, kAttrArchive | kAttrReadOnly, 0},
        {"Program Files", "PROGRA~1", true, false, false, kAttrDirectory, 0},
        {"Program Files (x86)", "PROGRA~2", true, false, false, kAttrDirectory, 0},
        {"link.exe", "LINK.EXE", false, false, true, kAttrArchive, 0},
        {"pipe", "PIPE", false, false, false, kAttrArchive, 0},
        {"zeta.exe", "ZETA.EXE", false, true, false, kAttrArchive, 5},
    };
    // Hidden and system are looked up only when asked for, where the file system keeps them.
    const bool marked =
        ::setxattr((dir + "/zeta.exe").c_str(), "user.DOSATTRIB", "0x06", 4, 0) == 0;
    // Round 0 asks for hidden and system and round 1 does not, so only round 0 adds them for
    // zeta.exe where the mark was stored.
    for (int round = 0; round < 2; ++round) {
        const bool hiddenAndSystem = round == 0;
        DirEnum e;
        ASSERT_TRUE(e.Open("C:\\TREE", hiddenAndSystem));
        // Every entry lies on the tree of the directory (its mount, or its device).
        const uint64_t tree = e.Device();
        EXPECT_NE(tree, 0u);
        DirEntry entry;
        for (const Expect& x : expected) {
            SCOPED_TRACE(x.longName);
            ASSERT_TRUE(e.Next(&entry));
            EXPECT_EQ(entry.longName, x.longName);
            EXPECT_EQ(entry.shortName, x.shortName);
            EXPECT_EQ(entry.isDirectory, x.isDirectory);
            EXPECT_EQ(entry.isRegular, x.isRegular);
            EXPECT_EQ(entry.isSymlink, x.isSymlink);
            const bool extra =
                marked && hiddenAndSystem && std::string_view(x.longName) == "zeta.exe";
            EXPECT_EQ(entry.attributes, x.attributes | (extra ? kAttrHidden | kAttrSystem : 0));
            EXPECT_EQ(entry.size, x.size);
            EXPECT_GT(entry.writeTime, 0);
            EXPECT_EQ(entry.device, tree);
        }
        EXPECT_FALSE(e.Next(&entry));
    }
    // A directory that failed to open yields no entries.
    DirEnum missing;
    EXPECT_FALSE(missing.Open("C:\\NOPE"));
    DirEntry entry;
    EXPECT_FALSE(missing.Next(&entry));
}

// OpenBeneath resolves the relative path under root without following any symlink, whether at the
// end or on the way. It refuses "..", accepts repeated and trailing slashes, and opens root itself
// for empty text.
TEST_F(FileTest, OpeningBeneathARootFollowsNoLinkAndStaysOnItsFileSystem) {
    const std::string root = tmp_ / "c";
    WriteText(root + "/A/B/inside.exe", "");
    WriteText(root + "/A/file", "");
    WriteText(tmp_ / "outside/SECRET.EXE", "");
    std::filesystem::create_directory_symlink(tmp_ / "outside", root + "/A/LINK");
    std::filesystem::create_directory_symlink(root + "/A", root + "/ALIAS");
    struct Case {
        const char* relative;
        bool opens;
        const char* firstName;  // of the opened listing, after "." and ".."
    } cases[] = {
        {"", true, "A"},
        {"A/B", true, "inside.exe"},
        {"A//B/", true, "inside.exe"},
        {"A/LINK", false, nullptr},   // a link to a directory elsewhere
        {"ALIAS/B", false, nullptr},  // a link on the way
        {"A/file", false, nullptr},   // not a directory
        {"A/gone", false, nullptr},
        {"A/../A", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        DirEnum e;
        ASSERT_EQ(e.OpenBeneath(root, c.relative, false), c.opens);
        if (!c.opens) continue;
        DirEntry entry;
        // Three Next calls skip "." and "..", so entry then holds the first real name in sorted
        // order.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(e.Next(&entry));
        EXPECT_EQ(entry.longName, c.firstName);
    }
}

}  // namespace
}  // namespace corvane::host
