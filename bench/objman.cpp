// Pool operations per second on pools of 10 to 6,000 objects, against plain
// positioned writes of the same size; and compaction of a 200 MB pool with 30 %
// dead space against `cp` of the same file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/env.h"
#include "host/file.h"
#include "tmshare/objman.h"
#include "tmshare/poolcheck.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs `f` once and returns its wall time in seconds, so each phase below is timed as one batch of
// calls.
template <typename F>
double Time(F&& f) {
    auto t = std::chrono::steady_clock::now();
    f();
    return Seconds(t);
}

// For each pool size, times five batches of n calls on a fresh pool and then n positioned writes
// on a plain file, printed as calls per second; `dos` and `host` name one file, seen through drive
// C: and on the host.
void Operations(const std::string& dos, const fs::path& host) {
    std::printf("%-6s %12s %12s %12s %12s %12s %14s\n", "objs", "alloc/s", "write/s", "read/s", "resize/s",
                "free/s", "rawwrite/s");
    // `back` only receives the reads; it is never compared with `data`.
    std::vector<uint8_t> data(64, 0x5A), back(64);
    for (int n : {10, 100, 1000, 6000}) {
        ObjectPool pool = nullptr;
        if (!hDCNewObjectPool(dos, &pool)) {
            std::printf("cannot create the pool\n");
            return;
        }
        const double alloc = Time([&] {
            for (int i = 0; i < n; ++i) hDCAllocObject(pool, 64, ObjectId(i));
        });
        const double write = Time([&] {
            for (int i = 0; i < n; ++i) hDCWriteObject(pool, ObjectId(i), data.data(), 0, 64);
        });
        const double read = Time([&] {
            for (int i = 0; i < n; ++i) hDCReadObject(pool, ObjectId(i), back.data(), 0, 64);
        });
        const double resize = Time([&] {
            for (int i = 0; i < n; ++i) hDCReAllocObject(pool, ObjectId(i), 80);
        });
        const double free = Time([&] {
            for (int i = n - 1; i >= 0; --i) hDCFreeObject(pool, ObjectId(i));
        });
        hDCCloseObjectPool(pool, 100);
        // The reference: the same number of 64-byte positioned writes on a plain file.
        host::File f;
        f.OpenHost(host.string() + ".raw", host::Access::ReadWrite, host::Share::None, host::Disposition::CreateAlways);
        const double raw = Time([&] {
            // The writes land back to back: for n = 1000 the last one is at offset 63,936.
            for (int i = 0; i < n; ++i) f.WriteAt(uint64_t(i) * 64, data);
        });
        f.Close();
        fs::remove(host.string() + ".raw");
        // A zero duration gives 0 instead of a division by zero; 1000 calls in 0.004 s give
        // 250,000.
        auto rate = [n](double s) { return s > 0 ? n / s : 0.0; };
        std::printf("%-6d %12.0f %12.0f %12.0f %12.0f %12.0f %14.0f\n", n, rate(alloc), rate(write), rate(read),
                    rate(resize), rate(free), rate(raw));
        std::printf("       ratio of raw writes to pool writes: %.2f, to allocations: %.2f\n",
                    rate(raw) / std::max(rate(write), 1.0), rate(raw) / std::max(rate(alloc), 1.0));
    }
}

// Fills 6000 equal objects, frees a random 30 % of them and closes the pool, then compares the
// best of two `cp` copies of the file with one read-write open and close of the pool, and checks
// the pool afterwards.
void Compaction(const std::string& dos, const fs::path& host) {
    const uint64_t target = 200ull << 20;
    const int count = 6000;
    // 209,715,200 / 6000 rounds down to 34,952 bytes per object.
    const uint32_t objSize = uint32_t(target / count);
    ObjectPool pool = nullptr;
    if (!hDCNewObjectPool(dos, &pool)) return;
    std::vector<uint8_t> data(objSize);
    // The fixed seed drives both the data and the shuffle, so the contents and the freed set
    // repeat between runs.
    std::mt19937 rng(3);
    for (auto& c : data) c = uint8_t(rng());
    for (int i = 0; i < count; ++i) {
        hDCAllocObject(pool, objSize, ObjectId(i));
        hDCWriteObject(pool, ObjectId(i), data.data(), 0, objSize);
    }
    // 30 % dead space, spread over the whole file.
    std::vector<int> ids(count);
    for (int i = 0; i < count; ++i) ids[i] = i;
    std::shuffle(ids.begin(), ids.end(), rng);
    // 6000 * 3 / 10 = 1800 objects, the first ones of the shuffled order, so the holes are
    // scattered across the file.
    for (int i = 0; i < count * 3 / 10; ++i) hDCFreeObject(pool, ObjectId(ids[i]));
    hDCCloseObjectPool(pool, 100);
    const uint64_t before = fs::file_size(host);
    const std::string copy = host.string() + ".copy";
    const std::string cmd = "cp '" + host.string() + "' '" + copy + "'";
    // Starting at 1e9 lets the first run set the minimum; removing the copy first makes `cp` write
    // a new file each time.
    double cp = 1e9;
    for (int i = 0; i < 2; ++i) {
        fs::remove(copy);
        cp = std::min(cp, Time([&] {
                          if (std::system(cmd.c_str()) != 0) std::printf("cp failed\n");
                      }));
    }
    fs::remove(copy);
    // The timed step is one read-write open and a close with argument 0; `after` shows the size it
    // left.
    const double compact = Time([&] {
        ObjectPool w = hDCOpenObjectPool(dos, kPoolReadWrite, 0);
        hDCCloseObjectPool(w, 0);
    });
    const uint64_t after = fs::file_size(host);
    PoolImage image;
    std::string error;
    // The check runs only if the image was read, and passes only when CheckPoolImage reports
    // nothing.
    const bool ok = ReadPoolImageHost(host.string(), &image, &error) && CheckPoolImage(image).empty();
    std::printf("\ncompaction of %.1f MB (30 %% dead) to %.1f MB: %.3f s; cp of the same file: %.3f s\n",
                double(before) / 1e6, double(after) / 1e6, compact, cp);
    std::printf("ratio compaction / cp: %.2f (goal within 2.00)%s\n", compact / cp, ok ? "" : "  POOL BROKEN");
    fs::remove(host);
}

}  // namespace

int main() {
    // The profile maps drive C: onto this randomly named directory, so "C:\OPS.POL" and
    // dir/OPS.POL are the same file.
    fs::path dir = fs::temp_directory_path() / ("cvbench-pool-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const fs::path profile = dir / "host.ini";
    std::ofstream(profile) << "[Drives]\nC=fixed," << dir.string() << "\n";
    std::string error;
    if (!host::Env::Load(profile.string(), &error)) {
        std::printf("host profile: %s\n", error.c_str());
        return 1;
    }
    Operations("C:\\OPS.POL", dir / "OPS.POL");
    Compaction("C:\\BIG.POL", dir / "BIG.POL");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
