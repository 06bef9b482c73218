// The benchmarks' memory figure: the process's peak resident size.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvane::bench {

// Peak resident set size of this process in KB, or -1 where the system does not say.
inline long PeakRssKB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace corvane::bench
