#include "host/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "host/env.h"
#include "host/syscalls.h"

namespace corvane::host {
namespace {

double Speed() {
    double s = Env::Current().TimeSpeed();
    return s > 0 ? s : 1.0;
}

// A wait of `ms` as this host runs it: [Time] Speed times shorter.
std::chrono::microseconds Scaled(uint64_t ms) {
    return std::chrono::microseconds(
        static_cast<int64_t>(std::llround(double(ms) * 1000.0 / Speed())));
}

void PauseBriefly(std::chrono::microseconds remaining) {
    std::this_thread::sleep_for(std::min(remaining, std::chrono::microseconds(2000)));
}

std::string LockPath(std::string_view name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime && *runtime == '/' && Sys().stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(runtime) + "/" + std::string(name) + ".lock";
    return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid()) + ".lock";
}

}  // namespace

long Spawn(const std::string& hostProgram, const std::vector<std::string>& args,
           const SpawnOptions& options) {
    // Everything the child needs is prepared before the fork.
    std::vector<std::string> argvStore;
    argvStore.push_back(hostProgram);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    int report[2];  // the child writes errno here when exec fails
    if (Sys().pipe(report) != 0) return -1;
    pid_t pid = Sys().fork();
    if (pid < 0) {
        Sys().close(report[0]);
        Sys().close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Between the fork and the exec the child calls the system directly: nothing
        // there is a step of the program's own that could fail on command.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the message loop blocks some
        ::signal(SIGXFSZ, SIG_DFL);                   // an ignored signal stays ignored across exec
        int err = 0;
        if (options.newSession && ::setsid() < 0) err = errno;
        if (!err && options.newProcessGroup && !options.newSession && ::setpgid(0, 0) != 0) err = errno;
        if (!err && !options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0)
            err = errno;
        if (!err && options.hidden) {
            int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
                if (devnull > 2) ::close(devnull);
            }
        }
        if (!err) {
            Sys().execv(hostProgram.c_str(), argv.data());
            err = errno;
        }
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    Sys().close(report[1]);
    int err = 0;
    ssize_t n;
    do n = Sys().read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    Sys().close(report[0]);
    if (n > 0) {
        int status;
        while (Sys().waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return long(pid);
}

bool WaitProcess(long pid, long timeoutMs, int* exitCode) {
    const auto deadline =
        std::chrono::steady_clock::now() + Scaled(timeoutMs < 0 ? 0 : uint64_t(timeoutMs));
    while (true) {
        int status = 0;
        pid_t r = Sys().waitpid(pid_t(pid), &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid_t(pid)) {
            if (exitCode)
                *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Not our child: wait for it to vanish; its code is not ours to read.
            if (!WaitForExit(pid, timeoutMs)) return false;
            if (exitCode) *exitCode = -1;
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        PauseBriefly(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    }
}

namespace {

// Whether the process has ended: gone, or a zombie that its parent has not reaped
// yet (such a process still answers kill(pid, 0)).
bool HasEnded(pid_t pid) {
    if (Sys().kill(pid, 0) != 0 && errno == ESRCH) return true;
    int status;
    if (Sys().waitpid(pid, &status, WNOHANG) == pid) return true;  // a child of ours
    std::optional<std::string> stat = ReadWholeHostFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return errno == ENOENT;
    const size_t close = stat->rfind(')');  // the name may hold anything
    return close != std::string::npos && close + 2 < stat->size() &&
           ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

}  // namespace

bool WaitForExit(long pid, long timeoutMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + Scaled(timeoutMs < 0 ? 0 : uint64_t(timeoutMs));
    // A descriptor of the process becomes readable when it ends, zombie or not.
    int fd = Sys().pidfdOpen(pid_t(pid));
    if (fd < 0 && errno == ESRCH) return true;
    if (fd >= 0) {
        for (;;) {
            int waitMs = -1;
            if (timeoutMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                waitMs = int(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT32_MAX)));
            }
            struct pollfd p = {fd, POLLIN, 0};
            int r = Sys().poll(&p, 1, waitMs);
            if (r < 0 && errno == EINTR) continue;
            Sys().close(fd);
            if (r > 0) {
                int status;
                Sys().waitpid(pid_t(pid), &status, WNOHANG);  // reaps it when it is ours
                return true;
            }
            if (r == 0) return false;
            break;  // the descriptor failed: look at the process instead
        }
    }
    while (true) {
        if (HasEnded(pid_t(pid))) return true;
        auto now = std::chrono::steady_clock::now();
        if (timeoutMs >= 0 && now >= deadline) return false;
        PauseBriefly(timeoutMs < 0
                         ? std::chrono::microseconds(2000)
                         : std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    }
}

void FailWritesPastFileSizeLimit() {
    ::signal(SIGXFSZ, SIG_IGN);
}

long CurrentProcessId() {
    return long(::getpid());
}

InstanceLock::InstanceLock(std::string_view name) {
    const std::string path = LockPath(name);
    int fd;
    do fd = Sys().open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Without a lock file nothing can tell a second instance: this one runs
        // unguarded rather than end without a word as if another were running.
        unguarded_ = true;
        return;
    }
    // flock belongs to the open file: the system drops it when the process dies.
    int r;
    do r = Sys().flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        unguarded_ = errno != EWOULDBLOCK;  // a file system without locks tells nothing
        Sys().close(fd);
        return;
    }
    fd_ = fd;
}

InstanceLock::~InstanceLock() {
    Release();
}

void InstanceLock::Release() {
    if (fd_ >= 0) Sys().close(fd_);
    fd_ = -1;
    unguarded_ = false;
}

uint32_t TickCount() {
    static const auto start =
        std::chrono::steady_clock::now();  // an arbitrary origin, as the system's
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() *
        Speed();
    return uint32_t(uint64_t(ms));
}

void Sleep(uint32_t ms) {
    std::this_thread::sleep_for(Scaled(ms));
}

int64_t UnixTimeNow() {
    return int64_t(::time(nullptr));
}

}  // namespace corvane::host
