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

// A program (a host path) with `args`, the environment settings `env` ("NAME=value")
// and the working directory `cwd` (empty: this one's); its output goes through
// out.txt and err.txt in `scratch`, its input is empty.
inline CommandOutcome RunProgramWith(const std::string& program, const std::vector<std::string>& env,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& scratch, const std::string& cwd = "") {
    const std::string out = (scratch / "out.txt").string(), err = (scratch / "err.txt").string();
    auto quote = [](const std::string& word) {
        std::string quoted;  // a quote inside a word ends the quoting, is escaped, and starts it again
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return "'" + quoted + "'";
    };
    std::string cmd = cwd.empty() ? "" : "cd " + quote(cwd) + " && ";
    for (const auto& e : env) {
        const size_t eq = e.find('=');
        cmd += e.substr(0, eq + 1) + quote(e.substr(eq + 1)) + " ";
    }
    cmd += "exec " + quote(program);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote(out) + " 2>" + quote(err) + " </dev/null";
    CommandOutcome r;
    long pid = host::Spawn("/bin/sh", {"-c", cmd});
    EXPECT_GT(pid, 0);
    if (pid <= 0 || !host::WaitProcess(pid, 60000, &r.code)) return r;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

// One of the built programs with `args` under the host profile `profile`.
inline CommandOutcome RunProgram(const std::string& profile, const std::string& program,
                                 const std::vector<std::string>& args, const std::filesystem::path& scratch) {
    return RunProgramWith(std::string(CORVANE_BIN) + "/" + program, {"CORVANE_HOST=" + profile}, args, scratch);
}

// cvadmin with `args` under the host profile `profile`.
inline CommandOutcome RunCvadmin(const std::string& profile, const std::vector<std::string>& args,
                                 const std::filesystem::path& scratch) {
    return RunProgram(profile, "cvadmin", args, scratch);
}

}  // namespace corvane::testsupport
