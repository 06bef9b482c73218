// A walk resumed from 8,000 saved sibling directories against a fresh walk of the
// same tree, warm cache, measured in the same run. A first run walks C:\ and
// C:\TOP, stops with the 8,000 directories below C:\TOP pending and saves its
// position; the next run resumes it to the end. Prints the resume's time against
// the fresh walk's time for the same remaining directories, and the longest
// single tick of the resume (the tick that resumes, and each walk step after it)
// against the shortest high-impact slice.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/machine.h"
#include "bench/memory.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::Seconds;

namespace {

constexpr int kSiblings = 8000;
constexpr double kShortestSlice = 1.0;  // a high-impact slice runs one to two seconds

// C:\TOP\S0000 ... S7999, each with a program, a library and a text file.
void Generate(const fs::path& tree) {
    for (int d = 0; d < kSiblings; ++d) {
        char name[16];
        std::snprintf(name, sizeof name, "S%04d", d);
        fs::path dir = tree / "TOP" / name;
        fs::create_directories(dir);
        for (const char* f : {"PROG.EXE", "LIB.DLL", "README.TXT"}) std::ofstream(dir / f) << "x";
    }
}

bool InsideTop() { return Walk().currentDirectory.starts_with("C:\\TOP\\"); }

struct Figures {
    double fresh = 0;          // the whole tree from scratch
    double freshRemaining = 0; // the same walk from the first sibling directory on
    double resume = 0;         // the resuming run, to the end
    double resumeTick = 0;     // the tick that resumes (reading the saved position)
    double longestStep = 0;    // the longest walk step of the resumed run
    size_t saved = 0;          // directories pending when the first run stopped
};

Figures Measure(const fs::path& tree, const fs::path& work) {
    Figures f;
    // Fresh: the whole walk, and the point where it leaves C:\TOP for its first
    // subdirectory; what follows is what the resume has left to do.
    bench::LoadWalkMachine(tree, work, true);
    auto t0 = std::chrono::steady_clock::now();
    BeginWalk();
    double reached = -1;
    while (WalkStep())
        if (reached < 0 && InsideTop()) reached = Seconds(t0);
    bench::EndBenchWalk(true);
    f.fresh = Seconds(t0);
    f.freshRemaining = f.fresh - reached;

    // First run: stopped once C:\TOP's listing is done, position saved.
    bench::LoadWalkMachine(tree, work, true);
    BeginWalk();
    ClientState& c = Client();
    while (!(c.RunFlags & WalkStopped) && WalkStep())
        if (Walk().currentDirectory == "C:\\TOP") c.RunFlags |= LimitReached;
    f.saved = Walk().Stack.Count();
    bench::EndBenchWalk(false);

    // The resuming run.
    bench::LoadWalkMachine(tree, work, false);
    t0 = std::chrono::steady_clock::now();
    BeginWalk();
    f.resumeTick = Seconds(t0);
    for (;;) {
        auto s0 = std::chrono::steady_clock::now();
        bool more = WalkStep();
        f.longestStep = std::max(f.longestStep, Seconds(s0));
        if (!more) break;
    }
    bench::EndBenchWalk(true);
    f.resume = Seconds(t0);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    fs::path base = fs::temp_directory_path() / ("cvbench-resume-" + std::to_string(std::random_device{}()));
    std::printf("generating %d sibling directories under %s ...\n", kSiblings, base.string().c_str());
    std::fflush(stdout);
    Generate(base / "tree");
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        Figures f = Measure(base / "tree", base / "work");
        double ratio = f.freshRemaining > 0 ? f.resume / f.freshRemaining : 0;
        ratios.push_back(ratio);
        std::printf("round %d: %zu saved  resume %7.3f s  fresh %7.3f s (remaining part %7.3f s)  ratio %5.2fx  "
                    "resume tick %6.3f s  longest step %6.4f s  %s\n",
                    r + 1, f.saved, f.resume, f.fresh, f.freshRemaining, ratio, f.resumeTick, f.longestStep,
                    std::max(f.resumeTick, f.longestStep) <= kShortestSlice ? "every tick within a slice"
                                                                             : "A TICK RAN LONGER THAN A SLICE");
        std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio of the resume to a fresh walk of the remaining tree %.2fx (goal: at most 1x)\n",
                ratios[ratios.size() / 2]);
    std::printf("peak resident size of the whole process %ld KB\n", bench::PeakRssKB());
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
