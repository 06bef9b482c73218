#include "host/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "host/dosnames.h"
#include "host/syscalls.h"

namespace corvane::host {
namespace {

// Share modes rest on open-file-description locks on bytes far beyond any data. Each
// open holds shared locks on the bytes that describe it; such locks conflict between
// any two opens, in one process or in two, and vanish with the open.
constexpr off_t kLockBase = 0x7FFFFFFFFFFFFF00;
enum LockByte : off_t { kHasRead = 1, kHasWrite = 2, kDeniesRead = 3, kDeniesWrite = 4 };

int SetLock(int fd, short type, off_t byte) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + byte;
    fl.l_len = 1;
    return Sys().lockOp(fd, F_OFD_SETLK, &fl);
}

// True when an open other than this one holds a lock on `byte`; -1 when the file
// system cannot tell.
int HeldByOther(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + byte;
    fl.l_len = 1;
    if (Sys().lockOp(fd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type != F_UNLCK ? 1 : 0;
}

struct ShareBytes {
    std::vector<off_t> held;       // what this open announces
    std::vector<off_t> forbidden;  // what no other open may hold
};

ShareBytes BytesFor(Access access, Share share) {
    ShareBytes b;
    b.held.push_back(kHasRead);
    b.forbidden.push_back(kDeniesRead);
    if (access == Access::ReadWrite) {
        b.held.push_back(kHasWrite);
        b.forbidden.push_back(kDeniesWrite);
    }
    if (share == Share::None) {
        b.held.push_back(kDeniesRead);
        b.forbidden.push_back(kHasRead);
    }
    if (share != Share::ReadWrite) {
        b.held.push_back(kDeniesWrite);
        b.forbidden.push_back(kHasWrite);
    }
    return b;
}

enum class ShareResult { Granted, Conflict, Unsupported };

// Announce, then look. Two opens that race both see each other and both step back;
// a real holder keeps its bytes, so a second look without our own bytes tells a
// race (try again shortly) from a sharing violation (fail at once).
ShareResult AcquireShare(int fd, Access access, Share share) {
    const ShareBytes b = BytesFor(access, share);
    std::minstd_rand rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(fd));
    auto release = [&] {
        for (off_t byte : b.held) SetLock(fd, F_UNLCK, byte);
    };
    auto conflict = [&]() -> int {
        for (off_t byte : b.forbidden) {
            int held = HeldByOther(fd, byte);
            if (held != 0) return held;
        }
        return 0;
    };
    for (int attempt = 0; attempt < 50; ++attempt) {
        for (off_t byte : b.held) {
            if (SetLock(fd, F_RDLCK, byte) != 0) {
                const int err = errno;
                release();
                if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP)
                    return ShareResult::Unsupported;
                return ShareResult::Conflict;
            }
        }
        int c = conflict();
        if (c == 0) return ShareResult::Granted;
        release();
        if (c < 0) return ShareResult::Unsupported;
        if (conflict() != 0) return ShareResult::Conflict;
        struct timespec ts {
            0, long(rng() % 2000 + 100) * 1000
        };
        ::nanosleep(&ts, nullptr);
    }
    return ShareResult::Conflict;
}

// An interrupted call is made again: the caller never sees the interruption.
int SetLength(int fd, off_t size) {
    int r;
    do r = Sys().ftruncate(fd, size);
    while (r != 0 && errno == EINTR);
    return r;
}

int ForceToDisk(int fd) {
    int r;
    do r = Sys().fsync(fd);
    while (r != 0 && errno == EINTR);
    return r;
}

FileError ErrorOf(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return FileError::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return FileError::AccessDenied;
        case EEXIST:
            return FileError::Exists;
        case ENAMETOOLONG:
            return FileError::BadPath;
        case ENXIO:  // a socket, or a FIFO without a reader
            return FileError::NotAFile;
        default:
            return FileError::Other;
    }
}

constexpr const char* kDosAttribXattr = "user.DOSATTRIB";

// Hidden and system as Samba keeps them ("0x22" text form); 0 when there is none.
uint32_t XattrAttributes(const std::string& hostPath) {
    char buf[64] = {};
    ssize_t n = Sys().getxattr(hostPath.c_str(), kDosAttribXattr, buf, sizeof buf - 1);
    if (n < 3 || buf[0] != '0' || (buf[1] != 'x' && buf[1] != 'X')) return 0;
    buf[n] = 0;
    return uint32_t(std::strtoul(buf + 2, nullptr, 16)) & (kAttrHidden | kAttrSystem);
}

// What the mode tells: directory or archive, and read-only.
uint32_t AttributesOf(const struct stat& st) {
    uint32_t a = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= kAttrReadOnly;
    return a;
}

uint32_t AttributesOf(const std::string& hostPath, const struct stat& st) {
    return AttributesOf(st) | XattrAttributes(hostPath);
}

std::optional<std::string> Host(std::string_view dosPath) {
    return ToHostPath(dosPath);
}

// True when some open of the file holds it (any open announces read access).
bool OpenElsewhere(const std::string& hostPath) {
    int fd = Sys().open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    bool held = HeldByOther(fd, kHasRead) == 1;
    Sys().close(fd);
    return held;
}

}  // namespace

File::~File() {
    Close();
}

File::File(File&& other) noexcept
    : fd_(other.fd_), error_(other.error_), unsynced_(other.unsynced_), hostPath_(std::move(other.hostPath_)) {
    other.fd_ = -1;
    other.unsynced_ = false;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        error_ = other.error_;
        unsynced_ = other.unsynced_;
        hostPath_ = std::move(other.hostPath_);
        other.fd_ = -1;
        other.unsynced_ = false;
    }
    return *this;
}

bool File::Open(std::string_view dosPath, Access access, Share share, Disposition disposition) {
    Close();
    auto host = Host(dosPath);
    if (!host) {
        error_ = FileError::BadPath;
        return false;
    }
    return OpenHost(*host, access, share, disposition);
}

bool File::OpenHost(const std::string& hostPath, Access access, Share share,
                    Disposition disposition) {
    return OpenChecked(hostPath, access, share, disposition, false);
}

bool File::OpenDeviceHost(const std::string& hostPath) {
    return OpenChecked(hostPath, Access::Read, Share::ReadWrite, Disposition::OpenExisting, true);
}

bool File::OpenChecked(const std::string& hostPath, Access access, Share share,
                       Disposition disposition, bool device) {
    Close();
    hostPath_ = hostPath;
    // Without O_NONBLOCK the open of a FIFO waits for a writer that may never come.
    int flags = O_CLOEXEC | O_NONBLOCK | (access == Access::ReadWrite ? O_RDWR : O_RDONLY);
    switch (disposition) {
        case Disposition::OpenExisting:
            break;
        case Disposition::CreateAlways:
        case Disposition::OpenAlways:
            flags |= O_CREAT;
            break;
        case Disposition::CreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
    }
    int fd;
    do fd = Sys().open(hostPath.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = ErrorOf(errno);
        return false;
    }
    struct stat st {};
    if (Sys().fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        Sys().close(fd);
        error_ = FileError::AccessDenied;
        return false;
    }
    // A FIFO, socket or device would never end, or would block, where a file ends.
    if (!S_ISREG(st.st_mode) && !(device && S_ISCHR(st.st_mode))) {
        Sys().close(fd);
        error_ = FileError::NotAFile;
        return false;
    }
    if (Sys().fcntlInt(fd, F_SETFL, Sys().fcntlInt(fd, F_GETFL, 0) & ~O_NONBLOCK) != 0) {
        error_ = ErrorOf(errno);
        Sys().close(fd);
        return false;
    }
    if (AcquireShare(fd, access, share) == ShareResult::Conflict) {
        Sys().close(fd);
        error_ = FileError::SharingViolation;
        return false;
    }
    // Only now that the share check has passed may an existing file be emptied.
    if (disposition == Disposition::CreateAlways && st.st_size != 0 && SetLength(fd, 0) != 0) {
        error_ = ErrorOf(errno);
        Sys().close(fd);
        return false;
    }
    fd_ = fd;
    error_ = FileError::None;
    // A file this open created or emptied is new to the disk until it is flushed.
    unsynced_ = disposition != Disposition::OpenExisting;
    return true;
}

long long File::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
    if (fd_ < 0 || offset > uint64_t(kLockBase)) return -1;
    size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = Sys().pread(fd_, buffer.data() + done, buffer.size() - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return (long long)done;
}

bool File::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
    if (fd_ < 0 || offset > uint64_t(kLockBase) || data.size() > uint64_t(kLockBase) - offset)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = Sys().pwrite(fd_, data.data() + done, data.size() - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
        unsynced_ = true;
    }
    return true;
}

bool File::Size(uint64_t* size) const {
    struct stat st {};
    if (fd_ < 0 || Sys().fstat(fd_, &st) != 0) return false;
    *size = uint64_t(st.st_size);
    return true;
}

bool File::SetSize(uint64_t size) {
    if (fd_ < 0 || size > uint64_t(kLockBase) || SetLength(fd_, off_t(size)) != 0) return false;
    unsynced_ = true;
    return true;
}

namespace {

// Files written since their last forcing to the disk, by host path.
std::set<std::string>& UnforcedFiles() {
    static std::set<std::string> paths;
    return paths;
}

// The last chance to force what was written: a refusal can only be said on
// standard error now.
void ForceAtExit() {
    std::vector<UnforcedFile> refused;
    if (ForceWrittenFiles(&refused)) return;
    for (const UnforcedFile& f : refused)
        std::fprintf(stderr, "%s: %s: the data written could not be forced to the disk: %s\n",
                     program_invocation_short_name, f.hostPath.c_str(), f.why.c_str());
}

}  // namespace

// A flush hands what this open wrote to the operating system, where it outlives any
// end of this process. Waiting for the disk here would make every close wait, and a
// walk closes its result file after each growth; the files written are forced to the
// disk together when the program ends, or earlier through ForceWrittenFiles.
bool File::Flush() {
    if (fd_ < 0) return false;
    if (!unsynced_) return true;
    auto& paths = UnforcedFiles();
    static const bool registered = std::atexit(ForceAtExit) == 0;
    if (!registered) return ForceToDisk(fd_) == 0;
    paths.insert(hostPath_);
    unsynced_ = false;
    return true;
}

bool ForceWrittenFiles(std::vector<UnforcedFile>* refused) {
    bool ok = true;
    for (const std::string& path : UnforcedFiles()) {
        int fd;
        do fd = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
        while (fd < 0 && errno == EINTR);
        // A file removed or renamed since has nothing left to force under this name;
        // one that cannot be opened again cannot be forced either.
        int error = fd < 0 ? errno : 0;
        if (fd < 0 && (error == ENOENT || error == ENOTDIR)) continue;
        if (fd >= 0 && ForceToDisk(fd) != 0) error = errno;
        if (fd >= 0) Sys().close(fd);
        if (error == 0) continue;
        ok = false;
        if (refused) refused->push_back({path, std::strerror(error)});
    }
    UnforcedFiles().clear();
    return ok;
}

void File::Close() {
    if (fd_ >= 0) Sys().close(fd_);  // the share locks go with the open
    fd_ = -1;
    unsynced_ = false;
}

bool Exists(std::string_view dosPath, std::string* fullPath) {
    auto host = Host(dosPath);
    struct stat st {};
    if (!host || Sys().stat(host->c_str(), &st) != 0) return false;
    if (fullPath) *fullPath = FullDosPath(dosPath);
    return true;
}

bool IsDirectory(std::string_view dosPath) {
    auto host = Host(dosPath);
    struct stat st {};
    return host && Sys().stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(std::string_view dosPath) {
    auto host = Host(dosPath);
    struct stat st {};
    return host && Sys().stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool GetAttributes(std::string_view dosPath, uint32_t* attributes) {
    auto host = Host(dosPath);
    struct stat st {};
    if (!host || Sys().stat(host->c_str(), &st) != 0) return false;
    *attributes = AttributesOf(*host, st);
    return true;
}

bool SetAttributes(std::string_view dosPath, uint32_t attributes) {
    auto host = Host(dosPath);
    struct stat st {};
    if (!host || Sys().stat(host->c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    if (attributes & kAttrReadOnly)
        mode &= mode_t(~(S_IWUSR | S_IWGRP | S_IWOTH));
    else if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        mode |= S_IWUSR;
    if (mode != (st.st_mode & 07777) && Sys().chmod(host->c_str(), mode) != 0) return false;
    const uint32_t extra = attributes & (kAttrHidden | kAttrSystem);
    if (extra == 0) {
        if (Sys().removexattr(host->c_str(), kDosAttribXattr) != 0 && errno != ENODATA &&
            errno != ENOTSUP)
            return false;
        return true;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%x",
                  unsigned(extra | (S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive)));
    return Sys().setxattr(host->c_str(), kDosAttribXattr, text, std::strlen(text)) == 0;
}

bool DeleteFile(std::string_view dosPath) {
    auto host = Host(dosPath);
    struct stat st {};
    if (!host || Sys().lstat(host->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    // As on the system's own file systems: a read-only file or one that is open
    // (none of its opens shares deletion) stays.
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    if (S_ISREG(st.st_mode) && OpenElsewhere(*host)) return false;
    return Sys().unlink(host->c_str()) == 0;
}

namespace {

// The move for file systems whose rename takes no flags (network clients answer
// EINVAL): a hard link is created only when the target does not exist, on every
// file system that has links, and the old name goes once the new one is in place.
// A link answered with an error (even EEXIST) may still have been made, when the
// network client repeated a request whose reply was lost: the link count decides.
bool LinkInPlace(const std::string& from, const std::string& to) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    if (Sys().link(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        struct stat st {};
        if (Sys().stat(from.c_str(), &st) != 0 || st.st_nlink != 2) {
            errno = error;
            return false;
        }
    }
    Sys().unlink(from.c_str());
    return true;
}

}  // namespace

bool MoveFile(std::string_view fromDos, std::string_view toDos) {
    auto from = Host(fromDos);
    auto to = Host(toDos);
    if (!from || !to) return false;
    if (Sys().rename(from->c_str(), to->c_str(), RENAME_NOREPLACE) != 0 &&
        !LinkInPlace(*from, *to))
        return false;
    // What was still to be forced to the disk is now under the new name.
    if (UnforcedFiles().erase(*from)) UnforcedFiles().insert(*to);
    return true;
}

bool ReplaceFile(std::string_view fromDos, std::string_view toDos) {
    auto from = Host(fromDos);
    auto to = Host(toDos);
    if (!from || !to) return false;
    const int fd = Sys().open(from->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    const bool forced = ForceToDisk(fd) == 0;
    Sys().close(fd);
    if (!forced || Sys().rename(from->c_str(), to->c_str(), 0) != 0) return false;
    UnforcedFiles().erase(*from);
    return true;
}

bool CopyFile(std::string_view fromDos, std::string_view toDos, bool failIfExists) {
    auto to = Host(toDos);
    if (!to) return false;
    File in;
    if (!in.Open(fromDos, Access::Read, Share::Read)) return false;
    File out;
    if (!out.OpenHost(*to, Access::ReadWrite, Share::None,
                      failIfExists ? Disposition::CreateNew : Disposition::CreateAlways))
        return false;
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t pos = 0;
    while (true) {
        long long n = in.ReadAt(pos, buf);
        if (n < 0) return false;
        if (n == 0) break;
        if (!out.WriteAt(pos, std::span<const uint8_t>(buf.data(), size_t(n)))) return false;
        pos += uint64_t(n);
    }
    struct stat st {};
    if (Sys().stat(in.HostPath().c_str(), &st) == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        Sys().utimens(to->c_str(), times);
    }
    return true;
}

bool CreateDirectory(std::string_view dosPath) {
    auto host = Host(dosPath);
    return host && Sys().mkdir(host->c_str(), 0777) == 0;
}

bool RemoveDirectory(std::string_view dosPath) {
    auto host = Host(dosPath);
    return host && Sys().rmdir(host->c_str()) == 0;
}

DirEnum::~DirEnum() {
    Close();
}

DirEnum::DirEnum(DirEnum&& other) noexcept {
    *this = std::move(other);
}

DirEnum& DirEnum::operator=(DirEnum&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        hiddenAndSystem_ = other.hiddenAndSystem_;
        device_ = other.device_;
        hostDir_ = std::move(other.hostDir_);
        names_ = std::move(other.names_);
        shortNames_ = std::move(other.shortNames_);
        next_ = std::exchange(other.next_, 0);
        other.Close();
    }
    return *this;
}

bool DirEnum::Open(std::string_view dosDir, bool hiddenAndSystem) {
    auto host = Host(dosDir);
    if (!host) {
        Close();
        return false;
    }
    return OpenHost(*host, hiddenAndSystem);
}

namespace {

// Which file-system tree a looked-up entry lies on. Where the system names the mount,
// the mount is the tree: a bind mount or a second mount of a file system already
// mounted shows the same device but is a mount of its own, so a walk that stays on
// its tree never walks one file system twice. Elsewhere the device must do.
constexpr uint64_t kMountTree = uint64_t(1) << 63;
uint64_t TreeOf(const struct statx& sx) {
    if (sx.stx_mask & STATX_MNT_ID) return kMountTree | sx.stx_mnt_id;
    return uint64_t(makedev(sx.stx_dev_major, sx.stx_dev_minor));  // as stat's st_dev
}

}  // namespace

bool DirEnum::OpenHost(const std::string& hostDir, bool hiddenAndSystem) {
    Close();
    const int fd = Sys().open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    return Adopt(fd, hostDir, hiddenAndSystem);
}

bool DirEnum::OpenBeneath(const std::string& rootHost, std::string_view relative, bool hiddenAndSystem) {
    Close();
    int fd = Sys().open(rootHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat root {};
    if (Sys().fstat(fd, &root) != 0) {
        Sys().close(fd);
        return false;
    }
    std::string hostDir = rootHost;
    size_t pos = 0;
    while (pos < relative.size()) {
        size_t end = relative.find('/', pos);
        if (end == std::string_view::npos) end = relative.size();
        const std::string comp(relative.substr(pos, end - pos));
        pos = end + 1;
        if (comp.empty() || comp == ".") continue;
        const int next =
            comp == ".." ? -1 : Sys().openAt(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        Sys().close(fd);
        fd = next;
        struct stat st {};
        if (fd < 0 || Sys().fstat(fd, &st) != 0 || st.st_dev != root.st_dev) {
            if (fd >= 0) Sys().close(fd);
            return false;
        }
        hostDir += (hostDir.ends_with('/') ? "" : "/") + comp;
    }
    return Adopt(fd, hostDir, hiddenAndSystem);
}

bool DirEnum::Adopt(int fd, const std::string& hostDir, bool hiddenAndSystem) {
    std::vector<std::string> names;
    struct statx sx {};
    if (Sys().statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0 ||
        !ListHostDirectory(fd, &names)) {
        Sys().close(fd);
        return false;
    }
    fd_ = fd;
    device_ = TreeOf(sx);
    hiddenAndSystem_ = hiddenAndSystem;
    hostDir_ = hostDir;
    shortNames_ = ShortNamesOf(names);
    shortNames_.insert(shortNames_.begin(), {".", ".."});
    names_ = std::move(names);
    names_.insert(names_.begin(), {".", ".."});
    return true;
}

bool DirEnum::Next(DirEntry* entry) {
    while (fd_ >= 0 && next_ < names_.size()) {
        const size_t i = next_++;
        struct statx sx {};
        if (Sys().statx(fd_, names_[i].c_str(), AT_SYMLINK_NOFOLLOW,
                        STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx) != 0)
            continue;  // gone since the listing
        DirEntry e;
        e.longName = names_[i];
        e.shortName = shortNames_[i].substr(0, 12);
        const mode_t mode = sx.stx_mode;
        e.isDirectory = S_ISDIR(mode);
        e.isRegular = S_ISREG(mode);
        e.isSymlink = S_ISLNK(mode);
        e.size = e.isRegular ? uint64_t(sx.stx_size) : 0;
        e.writeTime = sx.stx_mtime.tv_sec;
        e.writeTimeKnown = (sx.stx_mask & STATX_MTIME) != 0;
        e.accessTime = sx.stx_atime.tv_sec;
        e.creationTime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : 0;
        e.device = TreeOf(sx);
        e.inode = sx.stx_ino;
        struct stat st {};
        st.st_mode = mode;
        if (e.isSymlink)
            e.attributes = kAttrArchive;
        else if (hiddenAndSystem_)
            e.attributes =
                AttributesOf(hostDir_ + (hostDir_.ends_with('/') ? "" : "/") + names_[i], st);
        else
            e.attributes = AttributesOf(st);
        *entry = std::move(e);
        return true;
    }
    return false;
}

void DirEnum::Close() {
    if (fd_ >= 0) Sys().close(fd_);
    fd_ = -1;
    hostDir_.clear();
    names_.clear();
    shortNames_.clear();
    next_ = 0;
}

}  // namespace corvane::host
