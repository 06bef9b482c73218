// libFuzzer target of the result file as `cvadmin inventory` reads it: any bytes as
// a result file, shown in text and in JSON with every section, and once more with
// the other scan set. cvadmin itself runs here, its entry point renamed; what it
// prints goes nowhere. It must end every time with an exit code and a message,
// never crash, read outside a buffer or loop without end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzzdir.h"
#include "host/env.h"

int CvadminMain(int argc, char** argv);

namespace fs = std::filesystem;

namespace {

int Cvadmin(std::vector<std::string> args) {
    args.insert(args.begin(), "cvadmin");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return CvadminMain(int(args.size()), argv.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path file = [] {
        const fs::path root = corvane::fuzz::MakeFuzzDirectory("cvfuzz-inv");
        std::ofstream(root / "host.ini") << "[Drives]\nC=fixed," << root.string() << "\n";
        std::string error;
        corvane::host::Env::Load((root / "host.ini").string(), &error);
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return root / "F1000.Y2K";
    }();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    const std::vector<std::vector<std::string>> runs = {
        {"inventory", file.string()},
        {"inventory", file.string(), "--json", "--requests", "--bios", "--sysfiles"},
        {"inventory", file.string(), "--set", "2", "--requests", "--sysfiles"},
    };
    for (const auto& run : runs) {
        const int code = Cvadmin(run);
        if (code < 0 || code > 2) {
            std::fprintf(stderr, "cvadmin inventory answered %d\n", code);
            std::abort();
        }
    }
    std::fflush(stdout);
    return 0;
}
