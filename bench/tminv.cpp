// Adding directory batches (one directory record and ten file records each) to a
// result file while its directory count grows from 1,000 to 50,000. Prints the time
// per batch at 1,000, 10,000 and 50,000 directories with the tree kept between
// batches, and, as the reference measured in the same run, with the whole directory
// array read again for every batch. Goal: the kept figure stays flat (the 50,000
// figure within 1.5x of the 1,000 figure).
//
// The file count of a set is 16 bits wide, so 500,000 file records cannot be held:
// the file count is wound back every 500 batches (later file records overwrite
// earlier ones; the directory side, which is what grows, is untouched). The file
// array therefore stops growing before the first measurement, at every checkpoint
// alike; the directory array grows all along, and its growth is part of the figures.
#include <algorithm>
#include <array>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/text.h"
#include "host/env.h"
#include "tmshare/clientstate.h"
#include "tmshare/objman.h"
#include "tmshare/tminv.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

constexpr size_t R = filerec::kSize;

std::vector<uint8_t> Batch(const std::string& dirName, int serial) {
    std::vector<uint8_t> recs(11 * R, 0);
    auto put = [&](size_t i, const std::string& name, bool dir) {
        uint8_t* r = recs.data() + i * R;
        PutU32(r + filerec::kSizeOrFirstChild, dir ? 0 : uint32_t(serial + i));
        CopyText(std::span<uint8_t>(r + filerec::kShortName, filerec::kShortNameSize), name);
        PutU32(r + filerec::kLongNameOffset, kNoLongName);
        PutU16(r + filerec::kLongNameLength, uint16_t(name.size()));
        PutU16(r + filerec::kEntryFlags, dir ? kEntryDirectory : 0);
    };
    put(0, dirName, true);
    for (size_t i = 1; i <= 10; ++i) put(i, "FILE" + std::to_string(i) + ".EXE", false);
    return recs;
}

struct Tree {
    // Paths of the recorded directories, in index order from 27 on; parents take ten
    // children each, breadth first, so every parent's children are consecutive.
    std::vector<std::string> paths;
    size_t parent = 0;  // index into `paths` of the directory that takes the next child
    int childrenOfParent = 0;
    int serial = 0;

    std::string ParentPath() const { return parent == 0 ? "C:\\" : paths[parent - 1]; }
};

bool AddOne(ObjectPool pool, Tree& t) {
    std::string name = "D" + std::to_string(t.childrenOfParent);
    std::string parentPath = t.ParentPath();
    if (!AddInventoryEntries(pool, Batch(name, t.serial), parentPath, {}, 1, 11)) return false;
    t.paths.push_back(parentPath + (parentPath.back() == '\\' ? "" : "\\") + name);
    ++t.serial;
    if (++t.childrenOfParent == 10) {
        t.childrenOfParent = 0;
        ++t.parent;
    }
    if (t.serial % 500 == 0) {
        uint8_t zero[2] = {0, 0};
        if (hDCWriteObject(pool, kCountersId, zero, uint32_t(ScanEntryOffset(1) + scanentry::kFileStamp), 2) != 2)
            return false;
    }
    return true;
}

double MicrosPerBatch(ObjectPool pool, Tree& t, int batches) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batches; ++i)
        if (!AddOne(pool, t)) return -1;
    std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
    return d.count() / batches;
}

}  // namespace

int main() {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("cvbench-tminv-" + std::to_string(rd()));
    fs::create_directories(dir / "c");
    std::ofstream(dir / "host.ini") << "[Drives]\nC=fixed," << (dir / "c").string() << "\n";
    std::string error;
    if (!host::Env::Load((dir / "host.ini").string(), &error)) {
        std::fprintf(stderr, "bench_tminv: %s\n", error.c_str());
        return 1;
    }
    Client().LibraryDirectory = "C:\\";
    std::array<uint8_t, 603> machine{};
    PutI16(machine.data(), 1000);
    ObjectPool pool = OpenInventoryFile(machine, kInventoryWrite, {});
    if (!pool) {
        std::fprintf(stderr, "bench_tminv: cannot create the result file\n");
        return 1;
    }

    const int checkpoints[] = {1000, 10000, 50000};
    const int kKeptBatches = 500, kWholeBatches = 50;
    double kept[3] = {}, whole[3] = {};
    Tree tree;
    int rc = 0;
    for (int k = 0; k < 3 && rc == 0; ++k) {
        while (int(tree.paths.size()) + 27 < checkpoints[k])
            if (!AddOne(pool, tree)) rc = 1;
        // The median of three rounds, so that one round with an unlucky growth of an
        // array does not stand for the whole checkpoint.
        Tminv().cacheEnabled = true;
        double rounds[3];
        for (double& r : rounds) r = MicrosPerBatch(pool, tree, kKeptBatches);
        std::sort(std::begin(rounds), std::end(rounds));
        kept[k] = rounds[0] < 0 ? -1 : rounds[1];
        Tminv().cacheEnabled = false;
        whole[k] = MicrosPerBatch(pool, tree, kWholeBatches);
        Tminv().cacheEnabled = true;
        if (kept[k] < 0 || whole[k] < 0) rc = 1;
    }
    CloseInventoryFile(pool, 100);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (rc) {
        std::fprintf(stderr, "bench_tminv: adding a batch failed\n");
        return 1;
    }

    std::printf("%-12s %18s %24s %10s\n", "directories", "kept us/batch", "whole read us/batch", "whole/kept");
    for (int k = 0; k < 3; ++k)
        std::printf("%-12d %18.1f %24.1f %10.1f\n", checkpoints[k], kept[k], whole[k], whole[k] / kept[k]);
    std::printf("ratio 50,000 / 1,000 directories, kept: %.2f (goal: at most 1.5)\n", kept[2] / kept[0]);
    std::printf("ratio 50,000 / 1,000 directories, whole read: %.2f\n", whole[2] / whole[0]);
    return 0;
}
