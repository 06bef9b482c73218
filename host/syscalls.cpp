/*
 * Builds the system-call table that host/ calls through. Small wrappers give the variadic and
 * flag-taking calls fixed signatures, so each fits a plain function-pointer slot. kSystem holds
 * the system's entries in the field order of SysCalls, and sysCalls starts as a copy of it. Tests
 * overwrite entries of sysCalls, and RestoreSysCalls copies kSystem back. Failure injection is
 * armed from the environment during static initialisation. ReadWholeHostFile reads through the
 * table, so replaced entries and injected failures reach it too.
 */
#include "host/syscalls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "host/faults.h"

namespace corvane::host {
namespace {

// Fixed signatures over the system's variadic and flag-taking calls.
int Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenAt(int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); }
int LockOp(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int DupFd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int FcntlInt(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
int Statx(int dirFd, const char* name, int flags, unsigned mask, struct statx* sx) {
    return ::statx(dirFd, name, flags, mask, sx);
}
int Utimens(const char* path, const struct timespec times[2]) {
    return ::utimensat(AT_FDCWD, path, times, 0);
}
ssize_t GetXattr(const char* path, const char* name, void* value, size_t size) {
    return ::lgetxattr(path, name, value, size);
}
int SetXattr(const char* path, const char* name, const void* value, size_t size) {
    return ::setxattr(path, name, value, size, 0);
}
int Rename(const char* from, const char* to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
pid_t Fork() { return ::fork(); }
int Pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }
// Without a pidfd_open system call number the entry fails with errno ENOSYS, so callers see an
// ordinary failed call rather than a missing entry.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}
int Poll(struct pollfd* fds, unsigned long count, int timeoutMs) { return ::poll(fds, nfds_t(count), timeoutMs); }

// The initialisation is positional: each entry must stand in the place of its field in SysCalls.
// Swapping two slots of the same type, such as the several int(int) calls, compiles silently and
// calls the wrong function.
constexpr SysCalls kSystem = {
    Open,     OpenAt,   ::close,  ::read,   ::write,    ::pread,       ::pwrite,    ::ftruncate,
    ::fsync,  ::fstat,  ::stat,   ::lstat,    Statx,         ::statvfs,   LockOp,
    DupFd,    FcntlInt, ::flock,  ::chmod,    Utimens,       GetXattr,    SetXattr,
    ::removexattr,      ::readlink,           Rename,        ::link,      ::unlink,
    ::mkdir,  ::rmdir,  ::opendir, ::fdopendir, ::readdir,   ::closedir,  Fork,
    ::execv,  ::waitpid, ::kill,  Pipe,   PidfdOpen,     Poll,
};

}  // namespace

SysCalls sysCalls = kSystem;

namespace {
// A run is armed for failures before anything of it runs.
[[maybe_unused]] const bool armedFromEnvironment = (ArmFromEnvironment(), true);
}  // namespace

const SysCalls& DefaultSysCalls() { return kSystem; }

void RestoreSysCalls() { sysCalls = kSystem; }

std::optional<std::string> ReadWholeHostFile(const std::string& hostPath) {
    int fd;
    // The open is retried while a signal cuts it short (EINTR). Any other failure yields nothing.
    do fd = Sys().open(hostPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    // Reads in 8 KiB chunks until read returns 0. An interrupted read is retried. Any other error
    // closes the descriptor and yields nothing, so a partial read never comes back as the file.
    for (;;) {
        const ssize_t n = Sys().read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Sys().close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    Sys().close(fd);
    return text;
}

}  // namespace corvane::host
