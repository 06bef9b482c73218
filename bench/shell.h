// The benchmarks' shell commands: a word quoted for /bin/sh, a command run to its
// end, and the host profile the benchmark and the programs it starts share.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/env.h"
#include "host/process.h"

namespace corvane::bench {

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// True when the command ran and exited 0.
inline bool Shell(const std::string& cmd) {
    int code = -1;
    const long pid = host::Spawn("/bin/sh", {"-c", cmd});
    return pid > 0 && host::WaitProcess(pid, -1, &code) && code == 0;
}

// A host profile in `work` whose drive C: is work/c, loaded for this process: the
// environment word ("CORVANE_HOST=... ") that hands it to the programs, or empty
// with the reason printed.
inline std::string UseHostProfile(const std::filesystem::path& work) {
    std::filesystem::create_directories(work / "c");
    std::ofstream(work / "host.ini") << "[System]\nVersion=95\n[Drives]\nC=fixed," << (work / "c").string() << "\n";
    std::string error;
    if (!host::Env::Load((work / "host.ini").string(), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return {};
    }
    return "CORVANE_HOST=" + Quote((work / "host.ini").string()) + " ";
}

}  // namespace corvane::bench
