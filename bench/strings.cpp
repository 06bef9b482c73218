// StoreFileStrings on a 100 MB file against `strings -n 8` on the same file, both
// measured in this run. Goal: ratio at or below 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/env.h"
#include "tests/verinfo/fixtures.h"
#include "tmshare/objman.h"
#include "tmshare/verdata.h"

using namespace corvane;

// Runs fn once and returns its wall time in seconds on the steady clock.
static double Seconds(auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main() {
    fixtures::TempDir dir;
    const std::string c = dir.File("c");
    // The directory that the profile maps to drive C:, so BIG.BIN is reached below both as a host
    // path and as C:\BIG.BIN.
    std::system(("mkdir -p '" + c + "'").c_str());
    const std::string profile = dir.File("host.ini");
    fixtures::WriteText(profile, "[System]\nVersion=95\n[Drives]\nC=fixed," + c + "\n");
    std::string error;
    if (!host::Env::Load(profile, &error)) {
        std::fprintf(stderr, "bench_strings: %s\n", error.c_str());
        return 1;
    }
    // 100 MB of program-like bytes: binary stretches with text runs of 2 to 60 characters.
    const size_t size = 100u << 20;
    {
        std::vector<uint8_t> buf(size);
        uint32_t x = 2000;
        // A linear congruential generator seeded with 2000, so every run writes the same bytes; (x
        // >> 16) % 59 is 0 to 58, which makes run lengths of 2 to 60, and bit 8 picks text or
        // binary.
        for (size_t i = 0; i < size;) {
            x = x * 1103515245u + 12345u;
            size_t len = 2 + (x >> 16) % 59;
            bool text = (x >> 8) & 1;
            for (size_t k = 0; k < len && i < size; ++k, ++i) {
                x = x * 1103515245u + 12345u;
                // Text bytes lie in 0x20 to 0x7E, the printable ASCII range; binary bytes take the
                // top byte of the state.
                buf[i] = text ? uint8_t(0x20 + (x >> 16) % 95) : uint8_t(x >> 24);
            }
        }
        fixtures::WriteFile(c + "/BIG.BIN", buf);
    }
    const std::string cmd = "strings -n 8 '" + c + "/BIG.BIN' > /dev/null";
    std::system(cmd.c_str());  // warm the page cache

    double best = 1e9, ref = 1e9;
    int32_t objectSize = 0;
    // Each side keeps its best time over three rounds.
    for (int round = 0; round < 3; ++round) {
        ref = std::min(ref, Seconds([&] { std::system(cmd.c_str()); }));
        // Removing the pool file means no round starts with the previous round's file.
        std::remove((c + "/R.Y2K").c_str());
        ObjectPool pool = nullptr;
        if (!hDCNewObjectPool("C:\\R.Y2K", &pool) || !pool) return 1;
        // A zeroed record with the DOS path of the file written at its start.
        std::vector<uint8_t> rec(strrec::kSize, 0);
        std::string path = "C:\\BIG.BIN";
        std::copy(path.begin(), path.end(), rec.begin());
        best = std::min(best, Seconds([&] {
                            StoreFileStrings(pool, std::span<uint8_t, strrec::kSize>(rec.data(), strrec::kSize));
                        }));
        // The object size is looked up through the id that the record holds at kDataId after
        // StoreFileStrings.
        objectSize = hDCGetObjectSize(pool, GetI16(rec.data() + strrec::kDataId));
        hDCCloseObjectPool(pool, 0);
    }
    std::printf("file: %zu bytes, strings object: %d bytes\n", size, int(objectSize));
    std::printf("StoreFileStrings: %.3f s (%.0f MB/s)\n", best, size / 1048576.0 / best);
    std::printf("strings -n 8:     %.3f s (%.0f MB/s)\n", ref, size / 1048576.0 / ref);
    std::printf("ratio StoreFileStrings / strings: %.2f (goal <= 1)\n", best / ref);
    return 0;
}
