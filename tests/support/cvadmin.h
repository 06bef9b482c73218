// Runs the built cvadmin as a separate process and captures what it prints.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/process.h"

namespace corvane::testsupport {

inline std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CommandOutcome {
    int code = -1;
    std::string out, err;
};

// One of the built programs with `args` under the host profile `profile`; its
// output goes through out.txt and err.txt in `scratch`.
inline CommandOutcome RunProgram(const std::string& profile, const std::string& program,
                                 const std::vector<std::string>& args, const std::filesystem::path& scratch) {
    const std::string out = (scratch / "out.txt").string(), err = (scratch / "err.txt").string();
    std::string cmd = "CORVANE_HOST='" + profile + "' exec '" + std::string(CORVANE_BIN) + "/" + program + "'";
    for (const auto& a : args) {
        std::string quoted;  // a quote inside a word ends the quoting, is escaped, and starts it again
        for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += " '" + quoted + "'";
    }
    cmd += " >'" + out + "' 2>'" + err + "'";
    CommandOutcome r;
    long pid = host::Spawn("/bin/sh", {"-c", cmd});
    EXPECT_GT(pid, 0);
    if (pid <= 0 || !host::WaitProcess(pid, 60000, &r.code)) return r;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

// cvadmin with `args` under the host profile `profile`.
inline CommandOutcome RunCvadmin(const std::string& profile, const std::vector<std::string>& args,
                                 const std::filesystem::path& scratch) {
    return RunProgram(profile, "cvadmin", args, scratch);
}

}  // namespace corvane::testsupport
