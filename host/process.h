// Processes, the single-instance lock, and time as the client and transmitter use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

struct SpawnOptions {
    std::string workingDir;     // host directory, empty = inherit
    bool newProcessGroup = false;  // its own process group (a "new console")
    bool hidden = false;           // no terminal: standard streams from/to /dev/null
    bool newSession = false;       // its own session, apart from the caller's terminal
};

// Starts `hostProgram` with `args` (argv[1..]). Returns the pid, or -1.
long Spawn(const std::string& hostProgram, const std::vector<std::string>& args,
           const SpawnOptions& options = {});
// Waits up to `timeoutMs` (negative: forever). Returns true when the process ended
// and sets `exitCode`; false on time-out (the process keeps running).
bool WaitProcess(long pid, long timeoutMs, int* exitCode);
// Waits for any process (not necessarily a child) to end. A process that ended and
// was not yet reaped by its parent has ended.
bool WaitForExit(long pid, long timeoutMs);
long CurrentProcessId();
// A write past the process's file-size limit fails (as a full disk does) instead of
// ending the process; each program calls this before its first write. Programs it
// starts get the default back.
void FailWritesPastFileSizeLimit();

// Single-instance lock per user, held while the object lives and released by the
// system when the process dies.
class InstanceLock {
public:
    explicit InstanceLock(std::string_view name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // False: another process holds it. True also when no lock file can be made.
    bool Held() const { return fd_ >= 0 || unguarded_; }
    void Release();

private:
    int fd_ = -1;
    bool unguarded_ = false;
};

// Time. Waits and tick counts pass through here so that tests can run them faster:
// the host profile's [Time] Speed=N makes every wait N times shorter.
uint32_t TickCount();      // milliseconds since an arbitrary start, wraps like GetTickCount
void Sleep(uint32_t ms);
int64_t UnixTimeNow();     // seconds

}  // namespace corvane::host
