// Sweeps of whole programs over failures at the system-call table: a clean run counts
// the calls of each kind (CORVANE_FAULT=count:FILE), then each chosen N-th call of each
// kind fails with each error that call can meet, one run per failure, and the caller
// judges what the run left behind. The table of injection points and their outcomes is
// printed, so a run of the suite shows what was tried.
//
// The normal suite tries a spread of N for each kind; CORVANE_SWEEP=deep tries every N.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/faults.h"

namespace corvane::testsupport {

struct CallCountsOfRun {
    std::array<uint64_t, host::kCallKinds> calls{};
    bool delivered = false;  // the armed failure came
    bool written = false;    // the run ended normally and left its counts
};

inline CallCountsOfRun ReadCallCounts(const std::filesystem::path& file) {
    CallCountsOfRun c;
    std::ifstream in(file);
    std::string word;
    uint64_t n = 0;
    while (in >> word) {
        if (word == "delivered") {
            c.delivered = true;
            continue;
        }
        if (!(in >> n)) break;
        if (auto kind = host::CallKindNamed(word)) {
            c.calls[size_t(*kind)] = n;
            c.written = true;
        }
    }
    return c;
}

// The value of CORVANE_FAULT that fails `fault` and leaves the counts in `countFile`.
inline std::string FaultSetting(const host::Fault& fault, const std::filesystem::path& countFile) {
    return host::FaultText(fault) + ",count:" + countFile.string();
}

inline std::string CountSetting(const std::filesystem::path& countFile) {
    return "count:" + countFile.string();
}

// The errors a call of each kind meets in the field.
inline std::vector<int> ErrorsFor(host::CallKind kind) {
    using host::CallKind;
    switch (kind) {
        case CallKind::Open: return {EACCES, EIO, ENOSPC, EINTR};
        case CallKind::Read: return {EIO, EINTR, host::kShortTransfer};
        case CallKind::Write:
        case CallKind::PWrite: return {ENOSPC, EIO, EINTR, host::kShortTransfer};
        case CallKind::Truncate: return {EIO, EINTR};
        case CallKind::Fsync: return {EIO, ENOSPC, EINTR};
        case CallKind::Rename:
        case CallKind::Link: return {EACCES, EIO, ENOSPC};
        case CallKind::Unlink: return {EACCES, EIO};
        case CallKind::List: return {EIO, EACCES};
    }
    return {};
}

// An interrupted call and a short transfer are retried where they happen.
inline bool IsTransient(int error) {
    return error == EINTR || error == host::kShortTransfer;
}

inline bool DeepSweep() {
    const char* v = std::getenv("CORVANE_SWEEP");
    return v && std::string(v) == "deep";
}

// Which N of `count` calls to fail: all of them in a deep sweep; otherwise the first
// and last few and an even spread between, at most `spread` in all.
inline std::vector<uint64_t> PointsFor(uint64_t count, size_t spread) {
    std::set<uint64_t> n;
    if (DeepSweep() || count <= spread) {
        for (uint64_t i = 1; i <= count; ++i) n.insert(i);
    } else {
        for (uint64_t i = 1; i <= 2; ++i) n.insert(i);
        for (uint64_t i = count - 1; i <= count; ++i) n.insert(i);
        const size_t inner = spread > 4 ? spread - 4 : 0;
        for (size_t k = 1; k <= inner; ++k) n.insert(1 + (count - 1) * k / (inner + 1));
    }
    return {n.begin(), n.end()};
}

// What one failed run led to. An empty `fault` text marks a finding: something that
// must hold did not.
struct PointOutcome {
    host::Fault fault;
    std::string outcome;
    std::vector<std::string> findings;
};

// One program's sweep: `run` performs the failed run and everything after it for one
// point and returns its outcome (fills `findings` with what does not hold).
class FaultSweep {
public:
    FaultSweep(std::string name, size_t spread) : name_(std::move(name)), spread_(spread) {}

    void Run(const CallCountsOfRun& clean,
             const std::function<PointOutcome(const host::Fault&)>& run) {
        ASSERT_TRUE(clean.written) << name_ << ": the clean run left no counts";
        for (size_t k = 0; k < host::kCallKinds; ++k) {
            const auto kind = host::CallKind(k);
            for (int error : ErrorsFor(kind))
                for (uint64_t n : PointsFor(clean.calls[k], spread_)) {
                    PointOutcome p = run(host::Fault{kind, n, error});
                    p.fault = host::Fault{kind, n, error};
                    for (const std::string& f : p.findings)
                        ADD_FAILURE() << name_ << " " << host::FaultText(p.fault) << ": " << f;
                    outcomes_.push_back(std::move(p));
                }
        }
        Print(clean);
    }

private:
    // One line per kind and error: the points tried and how often each outcome came.
    void Print(const CallCountsOfRun& clean) const {
        std::map<std::pair<size_t, int>, std::map<std::string, int>> table;
        std::map<std::pair<size_t, int>, int> tried;
        for (const PointOutcome& p : outcomes_) {
            auto key = std::pair{size_t(p.fault.kind), p.fault.error};
            ++table[key][p.findings.empty() ? p.outcome : "FAULT: " + p.outcome];
            ++tried[key];
        }
        std::printf("fault sweep of %s\n%-9s %6s %-7s %6s  %s\n", name_.c_str(), "kind", "calls",
                    "error", "tried", "outcomes");
        for (const auto& [key, outcomes] : table) {
            std::string text;
            for (const auto& [o, count] : outcomes)
                text += (text.empty() ? "" : ", ") + o + " " + std::to_string(count);
            std::printf("%-9s %6llu %-7s %6d  %s\n",
                        std::string(host::CallKindName(host::CallKind(key.first))).c_str(),
                        (unsigned long long)clean.calls[key.first], host::ErrorName(key.second).c_str(),
                        tried.at(key), text.c_str());
        }
        std::fflush(stdout);
    }

    std::string name_;
    size_t spread_;
    std::vector<PointOutcome> outcomes_;
};

// A sanitizer's report in what a program wrote to its error output.
inline bool SanitizerReported(const std::string& err) {
    return err.find("AddressSanitizer") != std::string::npos ||
           err.find("LeakSanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos;
}

}  // namespace corvane::testsupport
