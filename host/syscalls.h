// The one way out of the host layer to the operating system for files, directories
// and processes: a table of system calls that every module of host/ calls through.
// The default entries are the system's own calls behind a single indirect call; a
// test replaces entries one by one (see host/faults.h for failures on command).
// Only host/ and its tests include this header: it carries the system's types.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

struct flock;
struct pollfd;
struct timespec;

namespace corvane::host {

struct SysCalls {
    // Files.
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openAt)(int dirFd, const char* name, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* data, size_t size);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset);
    int (*ftruncate)(int fd, off_t size);
    int (*fsync)(int fd);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*statx)(int dirFd, const char* name, int flags, unsigned mask, struct statx* sx);
    int (*statvfs)(const char* path, struct statvfs* vfs);
    int (*lockOp)(int fd, int command, struct flock* lock);  // fcntl's record locks
    int (*dupFd)(int fd);                                    // close-on-exec duplicate
    int (*fcntlInt)(int fd, int command, int argument);      // fcntl with an int or none
    int (*flock)(int fd, int operation);
    int (*chmod)(const char* path, mode_t mode);
    int (*utimens)(const char* path, const struct timespec times[2]);
    ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
    int (*setxattr)(const char* path, const char* name, const void* value, size_t size);
    int (*removexattr)(const char* path, const char* name);
    ssize_t (*readlink)(const char* path, char* buffer, size_t size);
    // Names.
    int (*rename)(const char* from, const char* to, unsigned flags);
    int (*link)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*mkdir)(const char* path, mode_t mode);
    int (*rmdir)(const char* path);
    // Directory listings.
    DIR* (*opendir)(const char* path);
    DIR* (*fdopendir)(int fd);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    // Processes.
    pid_t (*fork)();
    int (*execv)(const char* path, char* const argv[]);
    pid_t (*waitpid)(pid_t pid, int* status, int options);
    int (*kill)(pid_t pid, int signal);
    int (*pipe)(int fds[2]);  // close-on-exec pair
    int (*pidfdOpen)(pid_t pid);  // a descriptor readable once the process has ended
    int (*poll)(struct pollfd* fds, unsigned long count, int timeoutMs);
};

// The table in force. Tests may assign entries; RestoreSysCalls puts the system's back.
extern SysCalls sysCalls;
inline SysCalls& Sys() { return sysCalls; }
const SysCalls& DefaultSysCalls();
void RestoreSysCalls();

// A whole small file read through the table (profiles, the mount table, /proc and
// /sys entries); nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeHostFile(const std::string& hostPath);

}  // namespace corvane::host
