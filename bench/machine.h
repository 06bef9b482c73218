// The machine the walk benchmarks run on: drive C: is a generated tree, the site
// library a directory beside it, the client state fresh.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/codec.h"
#include "host/env.h"
#include "scan/filesrch.h"
#include "tmshare/clientstate.h"
#include "tmshare/tminv.h"

namespace corvane::bench {

inline double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Drive C: on `tree`, the library in `work`/lib; `fresh` starts a new result file.
// The client state is that of a high-impact run about to begin or resume its walk.
inline void LoadWalkMachine(const std::filesystem::path& tree, const std::filesystem::path& work, bool fresh) {
    if (fresh) std::filesystem::remove_all(work);
    std::filesystem::create_directories(work / "lib");
    std::ofstream(work / "host.ini") << "[System]\nVersion=95\n[Drives]\nC=fixed," << tree.string()
                                      << "\nL=network," << (work / "lib").string() << ",\\\\SRV\\LIB\n";
    std::string error;
    if (!host::Env::Load((work / "host.ini").string(), &error)) {
        std::fprintf(stderr, "profile: %s\n", error.c_str());
        std::exit(1);
    }
    ClientState& c = Client();
    c = ClientState{};
    c.LibraryDirectory = "L:\\";
    PutI16(c.MachineInfo.data(), 1001);
    c.ExtensionList = "*.exe,*.com,*.dll";
    c.hasExtensionList = true;
    c.RunFlags = HighImpact;
    Walk() = WalkState{};
    Tminv() = TminvState{};
}

// Ends a walk the way the client does: `finished` marks the scan complete, else the
// position is saved for the next run. The result file is closed.
inline void EndBenchWalk(bool finished) {
    ClientState& c = Client();
    if (!finished) SaveWalkProgress();
    c.RunFlags &= ~WalkStarted;
    EndWalk();
    if (finished) MarkScanComplete();
    if (c.ResultsPool) CloseInventoryFile(c.ResultsPool, 10);
    c.ResultsPool = nullptr;
    if (c.RunFlags & ResultWriteFailed) std::fprintf(stderr, "warning: a result write failed\n");
    Walk() = WalkState{};
}

}  // namespace corvane::bench
