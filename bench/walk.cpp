// The directory walk at full speed against find over the same trees, warm cache:
// a generated tree of 20,000 files, one of 200,000 files in 20,000 directories, and
// /usr. Every step's records are flushed into a real result file. Prints the times,
// the ratio to find, the cost per entry, and the walk's own memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/machine.h"
#include "bench/memory.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

using corvane::bench::Seconds;

// Top directories, each with 100 subdirectories of `filesPerDir` files.
void Generate(const fs::path& root, int topDirs, int filesPerDir) {
    // A quarter are programs: the result file counts its records in 16 bits.
    static const char* kExt[] = {".exe", ".txt", ".dat", ".hlp"};
    for (int d = 0; d < topDirs; ++d) {
        for (int e = 0; e < 100; ++e) {
            fs::path dir = root / ("dir" + std::to_string(d)) / ("Sub Directory " + std::to_string(e));
            fs::create_directories(dir);
            for (int f = 0; f < filesPerDir; ++f)
                std::ofstream(dir / ("file number " + std::to_string(f) + kExt[f % 4])) << "x";
        }
    }
}

double TimeFind(const fs::path& dir) {
    std::string cmd = "find '" + dir.string() + "' -xdev -printf '%s %T@ %p\\n' > /dev/null 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) == -1) return -1;
    return Seconds(t0);
}

struct WalkFigures {
    double seconds = 0;
    uint64_t steps = 0;
    size_t peakOwnBytes = 0;
};

size_t OwnBytes(const WalkState& w) {
    return w.Stack.BlockSize() + w.ShortStack.BlockSize() + w.HostStack.BlockSize() +
           w.PendingFileBuffer.size() + w.LongNameBlock.capacity() + w.currentPath.capacity() +
           w.currentDirectory.capacity() + w.currentShort.capacity() + w.currentHost.capacity();
}

WalkFigures TimeWalk(const fs::path& tree, const fs::path& work) {
    bench::LoadWalkMachine(tree, work, true);
    WalkFigures f;
    auto t0 = std::chrono::steady_clock::now();
    BeginWalk();
    while (WalkStep()) {
        ++f.steps;
        if ((f.steps & 1023) == 0) f.peakOwnBytes = std::max(f.peakOwnBytes, OwnBytes(Walk()));
    }
    bench::EndBenchWalk(true);
    f.seconds = Seconds(t0);
    return f;
}

using corvane::bench::PeakRssKB;

void Report(const char* name, const fs::path& tree, const fs::path& work) {
    TimeFind(tree);  // warm the cache
    double find = TimeFind(tree);
    WalkFigures w = TimeWalk(tree, work);
    std::printf("%-22s entries %9llu  walk %8.3f s  find %7.3f s  ratio %5.2fx  per entry %6.2f us  "
                "walk's own memory %zu KB\n",
                name, (unsigned long long)w.steps, w.seconds, find, find > 0 ? w.seconds / find : 0.0,
                w.steps ? w.seconds * 1e6 / double(w.steps) : 0.0, w.peakOwnBytes / 1024);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // --no-usr leaves /usr out; --small walks only the 20,000-file tree.
    bool withUsr = true, onlySmall = false;
    for (int i = 1; i < argc; ++i) {
        withUsr &= std::string(argv[i]) != "--no-usr";
        onlySmall |= std::string(argv[i]) == "--small";
    }
    fs::path base = fs::temp_directory_path() / ("cvbench-walk-" + std::to_string(std::random_device{}()));
    fs::create_directories(base);
    std::printf("generating trees under %s ...\n", base.string().c_str());
    std::fflush(stdout);
    Generate(base / "small", 20, 10);   // 20,000 files in 2,020 directories
    if (!onlySmall) Generate(base / "large", 200, 10);  // 200,000 files in 20,200 directories

    Report("20,000 files", base / "small", base / "work");
    if (!onlySmall) Report("200,000 files", base / "large", base / "work");
    if (withUsr && !onlySmall) Report("/usr", "/usr", base / "work");
    std::printf("goal: ratio at most 3x; per-entry cost flat from 20,000 to 200,000 files\n");
    std::printf("peak resident size of the whole process %ld KB\n", PeakRssKB());
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
