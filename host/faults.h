// Failures on command at the system-call table: the N-th call of one kind fails with
// a chosen error, or moves only part of its bytes. A whole program is armed from the
// environment when it starts (CORVANE_FAULT=kind:N:error, for example
// "pwrite:3:ENOSPC" or "read:1:short"; CORVANE_FAULT=count:<host file> instead writes
// how many calls of each kind the run made to that file when it ends). The variable is
// taken out of the environment, so the programs a run starts run without it.
// Nothing here costs anything until armed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::host {

// The kinds a failure is aimed at. Read is every read, positioned or not; List is
// every step of a directory listing (opening the listing and each entry it yields).
enum class CallKind { Open, Read, Write, PWrite, Truncate, Fsync, Rename, Link, Unlink, List };
constexpr size_t kCallKinds = 10;

// The error of an injected failure: an errno value, or a short transfer (a read or
// write that moves about half of what was asked, at least one byte).
constexpr int kShortTransfer = -1;

struct Fault {
    CallKind kind = CallKind::Open;
    uint64_t nth = 0;  // 1 = the first call of that kind
    int error = 0;     // errno value or kShortTransfer
};

std::string_view CallKindName(CallKind kind);
std::optional<CallKind> CallKindNamed(std::string_view name);
// "EIO", "ENOSPC", "EACCES", "EINTR", "EPERM", "EROFS", "EDQUOT", "ENOMEM" or "short".
std::string ErrorName(int error);
std::optional<int> ErrorNamed(std::string_view name);
// "kind:N:error".
std::optional<Fault> ParseFault(std::string_view text);
std::string FaultText(const Fault& fault);

// Counts every call by kind from now on (the counts start at zero).
void StartCounting();
// Counts, and fails the fault's call once when its turn comes.
void ArmFault(const Fault& fault);
// Back to the system's own calls; the counts stay readable.
void DisarmFaults();
std::array<uint64_t, kCallKinds> CallCounts();
// True once the armed failure has been delivered.
bool FaultDelivered();

// Reads CORVANE_FAULT; runs by itself before main, and again on demand in tests.
void ArmFromEnvironment();

}  // namespace corvane::host
