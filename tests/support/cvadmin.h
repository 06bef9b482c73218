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

// cvadmin with `args` under the host profile `profile`; its output goes through
// out.txt and err.txt in `scratch`.
inline CommandOutcome RunCvadmin(const std::string& profile, const std::vector<std::string>& args,
                                 const std::filesystem::path& scratch) {
    const std::string out = (scratch / "out.txt").string(), err = (scratch / "err.txt").string();
    std::string cmd = "CORVANE_HOST='" + profile + "' exec '" + std::string(CORVANE_BIN) + "/cvadmin'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + out + "' 2>'" + err + "'";
    CommandOutcome r;
    long pid = host::Spawn("/bin/sh", {"-c", cmd});
    EXPECT_GT(pid, 0);
    if (pid <= 0 || !host::WaitProcess(pid, 60000, &r.code)) return r;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

}  // namespace corvane::testsupport
