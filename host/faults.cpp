/*
 * Injects failures into file-system calls by putting counting wrappers in place of the shared
 * system-call table entries returned by Sys(). Install saves the entries it replaces in the Armed
 * state, and every wrapper counts its call by kind and then either passes it on to those saved
 * entries or fails it. ArmFault or StartCounting installs the wrappers, and DisarmFaults puts the
 * saved table back while the counts stay readable. ArmFromEnvironment turns a CORVANE_FAULT value
 * into one of these calls and can register an exit handler that writes the counts to a file. The
 * name tables let a fault be parsed from text and written back as "kind:N:error".
 */
#include "host/faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "host/syscalls.h"

namespace corvane::host {
namespace {

// Indexed by size_t(CallKind), so the names must stay in the same order as the enum.
constexpr std::array<std::string_view, kCallKinds> kKindNames = {
    "open", "read", "write", "pwrite", "truncate", "fsync", "rename", "link", "unlink", "list"};

struct NamedError {
    std::string_view name;
    int value;
};
// ErrorName and ErrorNamed translate only the errors listed here, and the short transfer also has
// a name.
constexpr NamedError kErrors[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EINTR", EINTR},
    {"EPERM", EPERM},   {"EROFS", EROFS},   {"EDQUOT", EDQUOT}, {"ENOMEM", ENOMEM},
    {"short", kShortTransfer},
};

// The armed state. Counters are atomic: a run may make calls from more than one thread.
struct Armed {
    // Counts start at zero. Each slot counts the calls of one kind since the last Install.
    std::array<std::atomic<uint64_t>, kCallKinds> counts{};
    std::atomic<int> kind{-1};  // the kind aimed at, -1 = count only
    std::atomic<uint64_t> nth{0};
    std::atomic<int> error{0};
    std::atomic<bool> delivered{false};
    SysCalls below{};  // the calls the wrappers pass on to
    std::string countFile;
};

// A function-local static, so it is built on first use even when a call arrives before main.
Armed& State() {
    static Armed armed;
    return armed;
}

// Counts the call; true when it is the one to fail.
bool Turn(CallKind kind) {
    Armed& a = State();
    // n is the 1-based number of this call of its kind. fetch_add gives each call its own n, so at
    // most one call can match nth. For "open:2:EACCES", the first open gets n=1 and passes, and
    // the second gets n=2 and fails.
    const uint64_t n = a.counts[size_t(kind)].fetch_add(1, std::memory_order_relaxed) + 1;
    return a.kind.load(std::memory_order_relaxed) == int(kind) &&
           a.nth.load(std::memory_order_relaxed) == n;
}

// An error the failing call returns with, after noting it delivered; 0 when the
// armed error is a short transfer.
int Deliver() {
    Armed& a = State();
    a.delivered = true;
    return a.error == kShortTransfer ? 0 : a.error.load();
}

// A transfer of `size` bytes as the turn wants it: the size to pass on, or -1 with
// errno set for a failure. A transfer too small to cut goes whole and waits for none.
ssize_t TransferTurn(CallKind kind, size_t* size) {
    // A short transfer leaves errno alone and only shrinks *size. For example, a read of 10 bytes
    // goes on as a read of 5.
    if (!Turn(kind)) return 0;
    Armed& a = State();
    if (a.error == kShortTransfer) {
        if (*size < 2) return 0;
        Deliver();
        *size /= 2;
        return 0;
    }
    errno = Deliver();
    return -1;
}

// Calls whose failure is -1 with errno.
template <CallKind K>
bool FailNow() {
    if (!Turn(K)) return false;
    // A short transfer aimed at a kind that moves no bytes is never delivered, so FaultDelivered
    // stays false.
    if (State().error == kShortTransfer) return false;
    errno = Deliver();
    return true;
}

int Open(const char* path, int flags, mode_t mode) {
    return FailNow<CallKind::Open>() ? -1 : State().below.open(path, flags, mode);
}
int OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
    return FailNow<CallKind::Open>() ? -1 : State().below.openAt(dirFd, name, flags, mode);
}
// Read and PRead share the Read counter. Write and PWrite are counted under separate kinds.
ssize_t Read(int fd, void* buffer, size_t size) {
    if (TransferTurn(CallKind::Read, &size) < 0) return -1;
    return State().below.read(fd, buffer, size);
}
ssize_t PRead(int fd, void* buffer, size_t size, off_t offset) {
    if (TransferTurn(CallKind::Read, &size) < 0) return -1;
    return State().below.pread(fd, buffer, size, offset);
}
ssize_t Write(int fd, const void* data, size_t size) {
    if (TransferTurn(CallKind::Write, &size) < 0) return -1;
    return State().below.write(fd, data, size);
}
ssize_t PWrite(int fd, const void* data, size_t size, off_t offset) {
    if (TransferTurn(CallKind::PWrite, &size) < 0) return -1;
    return State().below.pwrite(fd, data, size, offset);
}
int Truncate(int fd, off_t size) {
    return FailNow<CallKind::Truncate>() ? -1 : State().below.ftruncate(fd, size);
}
int Fsync(int fd) {
    return FailNow<CallKind::Fsync>() ? -1 : State().below.fsync(fd);
}
int Rename(const char* from, const char* to, unsigned flags) {
    return FailNow<CallKind::Rename>() ? -1 : State().below.rename(from, to, flags);
}
int Link(const char* from, const char* to) {
    return FailNow<CallKind::Link>() ? -1 : State().below.link(from, to);
}
int Unlink(const char* path) {
    return FailNow<CallKind::Unlink>() ? -1 : State().below.unlink(path);
}
DIR* OpenDir(const char* path) {
    return FailNow<CallKind::List>() ? nullptr : State().below.opendir(path);
}
DIR* FdOpenDir(int fd) {
    return FailNow<CallKind::List>() ? nullptr : State().below.fdopendir(fd);
}
struct dirent* ReadDir(DIR* dir) {
    return FailNow<CallKind::List>() ? nullptr : State().below.readdir(dir);
}

void Install(int kind, uint64_t nth, int error) {
    Armed& a = State();
    if (Sys().open != Open) a.below = Sys();  // not yet installed
    // Every install restarts the counts, so nth counts from the moment the fault is armed.
    for (auto& c : a.counts) c = 0;
    a.kind = kind;
    a.nth = nth;
    a.error = error;
    a.delivered = false;
    SysCalls& s = Sys();
    s.open = Open;
    s.openAt = OpenAt;
    s.read = Read;
    s.pread = PRead;
    s.write = Write;
    s.pwrite = PWrite;
    s.ftruncate = Truncate;
    s.fsync = Fsync;
    s.rename = Rename;
    s.link = Link;
    s.unlink = Unlink;
    s.opendir = OpenDir;
    s.fdopendir = FdOpenDir;
    s.readdir = ReadDir;
}

// The counts file a counting run leaves behind: one "kind count" line per kind, and
// "delivered" when the armed failure came.
void WriteCountFile() {
    Armed& a = State();
    if (a.countFile.empty()) return;
    // Restores the saved table first, so that calls other exit code makes through Sys() are
    // neither counted nor failed. This file's own open and write below bypass the table.
    DisarmFaults();
    std::string text;
    const auto counts = CallCounts();
    for (size_t k = 0; k < kCallKinds; ++k)
        text += std::string(kKindNames[k]) + " " + std::to_string(counts[k]) + "\n";
    if (a.delivered) text += "delivered\n";
    const int fd = ::open(a.countFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
}

}  // namespace

std::string_view CallKindName(CallKind kind) {
    return kKindNames[size_t(kind)];
}

std::optional<CallKind> CallKindNamed(std::string_view name) {
    for (size_t k = 0; k < kCallKinds; ++k)
        if (kKindNames[k] == name) return CallKind(k);
    return std::nullopt;
}

// An error without a name comes back as its decimal number, which ErrorNamed does not accept.
std::string ErrorName(int error) {
    for (const NamedError& e : kErrors)
        if (e.value == error) return std::string(e.name);
    return std::to_string(error);
}

std::optional<int> ErrorNamed(std::string_view name) {
    for (const NamedError& e : kErrors)
        if (e.name == name) return e.value;
    return std::nullopt;
}

// For "pwrite:3:ENOSPC", first is 6 and second is 8, giving kind "pwrite", digits "3" and error
// "ENOSPC". Everything after the second colon must be a whole error name, so "read:1:EIO:x" is
// rejected.
std::optional<Fault> ParseFault(std::string_view text) {
    const size_t first = text.find(':');
    const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto kind = CallKindNamed(text.substr(0, first));
    auto error = ErrorNamed(text.substr(second + 1));
    const std::string_view digits = text.substr(first + 1, second - first - 1);
    // At most 18 digits keeps nth below 10^18, so the loop below cannot overflow uint64_t.
    if (!kind || !error || digits.empty() || digits.size() > 18) return std::nullopt;
    uint64_t nth = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        nth = nth * 10 + uint64_t(c - '0');
    }
    // Calls are numbered from 1, so a 0 would name no call.
    if (nth == 0) return std::nullopt;
    return Fault{*kind, nth, *error};
}

std::string FaultText(const Fault& fault) {
    return std::string(CallKindName(fault.kind)) + ":" + std::to_string(fault.nth) + ":" +
           ErrorName(fault.error);
}

void StartCounting() {
    Install(-1, 0, 0);
}

void ArmFault(const Fault& fault) {
    Install(int(fault.kind), fault.nth, fault.error);
}

// Disarming twice is harmless: the saved table goes back only while the wrappers are in place, and
// kind -1 makes Turn match no call.
void DisarmFaults() {
    Armed& a = State();
    if (Sys().open == Open) Sys() = a.below;
    a.kind = -1;
}

// Each count is read on its own, so while calls are still running the array may mix moments.
std::array<uint64_t, kCallKinds> CallCounts() {
    std::array<uint64_t, kCallKinds> out{};
    for (size_t k = 0; k < kCallKinds; ++k) out[k] = State().counts[k].load();
    return out;
}

bool FaultDelivered() {
    return State().delivered;
}

// The variable is removed before parsing, so the programs a run starts never see it, even when the
// value is bad.
void ArmFromEnvironment() {
    const char* value = std::getenv("CORVANE_FAULT");
    if (!value) return;
    const std::string spec = value;
    ::unsetenv("CORVANE_FAULT");
    // Items are separated by commas: at most one failure and at most one count file.
    std::optional<Fault> fault;
    std::string countFile;
    size_t pos = 0;
    // Using <= lets an empty item after a trailing comma be looked at too. An item that is neither
    // "count:" nor a valid fault is skipped. When an item appears more than once, the later one
    // wins.
    while (pos <= spec.size()) {
        size_t comma = spec.find(',', pos);
        if (comma == std::string::npos) comma = spec.size();
        const std::string_view item = std::string_view(spec).substr(pos, comma - pos);
        if (item.starts_with("count:"))
            countFile = std::string(item.substr(6));
        else if (auto f = ParseFault(item))
            fault = f;
        pos = comma + 1;
    }
    // An armed fault counts as well, so a fault plus a count file needs no separate StartCounting.
    if (fault)
        ArmFault(*fault);
    else if (!countFile.empty())
        StartCounting();
    // Assigned even when empty, so a second call without "count:" clears the file name from an
    // earlier call.
    State().countFile = countFile;
    if (!countFile.empty()) {
        // The static ensures the handler is registered only once, however many times this runs.
        static const bool registered = std::atexit(WriteCountFile) == 0;
        (void)registered;
    }
}

}  // namespace corvane::host
