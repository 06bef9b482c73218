// ReadVersionInfo with imports over 2,000 PE files against reading every one of them
// whole (cat to /dev/null), both measured in this run. Goal: ratio below 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/file.h"
#include "tests/verinfo/fixtures.h"
#include "verinfo/verinfo.h"

using namespace corvane;

// Runs fn once and returns its wall time in seconds on the steady clock.
static double Seconds(auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main() {
    // Without MinGW no PE file can be built, so the run prints why and exits 0.
    if (!fixtures::HaveMingw()) {
        std::printf("%s\n", fixtures::kNoMingw);
        return 0;
    }
    fixtures::TempDir dir;
    std::string log;
    // One 32-bit and one 64-bit image, built with different RcVersion arguments.
    if (!fixtures::BuildPe(dir.Path(), "a32.exe", {32, fixtures::RcVersion(false), false}, &log) ||
        !fixtures::BuildPe(dir.Path(), "a64.exe", {64, fixtures::RcVersion(true), false}, &log)) {
        std::fprintf(stderr, "bench_verinfo: %s\n", log.c_str());
        return 1;
    }
    const auto a32 = fixtures::ReadFile(dir.File("a32.exe")), a64 = fixtures::ReadFile(dir.File("a64.exe"));
    const std::string files = dir.File("files");
    std::system(("mkdir -p '" + files + "'").c_str());
    std::vector<std::string> paths;
    uint64_t total = 0;
    for (int i = 0; i < 2000; ++i) {
        // Programs of assorted sizes: the image followed by data the reader never needs.
        auto bytes = i % 2 ? a64 : a32;
        // Pads with (i % 50) pages of the byte i truncated to 8 bits, so i = 53 adds 3 * 4096 =
        // 12,288 bytes of 0x35.
        bytes.resize(bytes.size() + size_t(i % 50) * 4096, uint8_t(i));
        paths.push_back(files + "/p" + std::to_string(i) + ".exe");
        fixtures::WriteFile(paths.back(), bytes);
        total += bytes.size();
    }
    // The shell expands the glob, so a single cat process reads all 2,000 files.
    const std::string cmd = "cat '" + files + "'/*.exe > /dev/null";
    std::system(cmd.c_str());  // warm the page cache

    double best = 1e9, ref = 1e9;
    int ok = 0;
    // Each side keeps its best time over three rounds.
    for (int round = 0; round < 3; ++round) {
        ref = std::min(ref, Seconds([&] { std::system(cmd.c_str()); }));
        // Reset every round, so the printed count is that of the last round.
        ok = 0;
        best = std::min(best, Seconds([&] {
                            for (const std::string& p : paths) {
                                host::File f;
                                // A file that fails to open is skipped and not counted.
                                if (!f.OpenHost(p, host::Access::Read, host::Share::ReadWrite)) continue;
                                FileExeSource src(f);
                                std::array<uint8_t, kFixedFileInfoSize> fixed{};
                                std::vector<uint8_t> block, imports;
                                uint16_t blen = 0, ilen = 0;
                                // Adds one for each file on which ReadVersionInfoFrom returns
                                // true.
                                ok += ReadVersionInfoFrom(src, fixed, &block, &blen, &imports, &ilen);
                            }
                        }));
    }
    std::printf("files: %zu, %.1f MB, read with imports: %d\n", paths.size(), total / 1048576.0, ok);
    std::printf("ReadVersionInfo: %.3f s\n", best);
    std::printf("cat > /dev/null: %.3f s\n", ref);
    std::printf("ratio ReadVersionInfo / cat: %.2f (goal < 1)\n", best / ref);
    return 0;
}
