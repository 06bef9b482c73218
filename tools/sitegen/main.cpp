// cvsitegen SITE [--machines N] [--files N] [--seed N] [--hostile] [--uniform]:
// fills a site library made by `cvadmin init` with generated machines and their
// result files, for tests and benchmarks of the site's tools.
// cvsitegen SITE --rescan NUMBER [--files N] [--seed N]: a new complete scan of one
// machine. cvsitegen SITE --remove NUMBER: the machine leaves the store.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "site/sitegen.h"

int main(int argc, char** argv) {
    corvane::site::GeneratorOptions o;
    std::string site;
    long rescan = -1, remove = -1;
    auto number = [&](int& i, long max, long* out) {
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        *out = std::strtol(argv[++i], &end, 10);
        return *end == 0 && *out >= 0 && *out <= max;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        long v = 0;
        if (a == "--machines" && number(i, 30000, &v)) o.machines = int(v);
        else if (a == "--files" && number(i, 65000, &v)) o.files = int(v);
        else if (a == "--seed" && number(i, 0x7FFFFFFF, &v)) o.seed = uint32_t(v);
        else if (a == "--rescan" && number(i, 32767, &v)) rescan = v;
        else if (a == "--remove" && number(i, 32767, &v)) remove = v;
        else if (a == "--hostile") o.hostileNames = true;
        else if (a == "--uniform") o.variety = false;
        else if (site.empty() && !a.empty() && a[0] != '-') site = a;
        else {
            std::fprintf(stderr,
                         "usage: cvsitegen SITE [--machines N] [--files N] [--seed N] [--hostile] [--uniform]\n");
            return 2;
        }
    }
    if (site.empty()) {
        std::fprintf(stderr, "usage: cvsitegen SITE [--machines N] [--files N] [--seed N] [--hostile] [--uniform]\n");
        return 2;
    }
    std::vector<int> numbers;
    std::string error;
    if (rescan >= 0 || remove >= 0) {
        const bool ok = rescan >= 0 ? corvane::site::RescanMachine(site, int(rescan), o.files, o.seed, &error)
                                    : corvane::site::RemoveMachine(site, int(remove), &error);
        if (!ok) {
            std::fprintf(stderr, "cvsitegen: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (!corvane::site::GenerateSite(site, o, &numbers, &error)) {
        std::fprintf(stderr, "cvsitegen: %s\n", error.c_str());
        return 1;
    }
    std::printf("%zu machines generated in %s\n", numbers.size(), site.c_str());
    return 0;
}
