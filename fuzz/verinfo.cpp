// libFuzzer target of the executable version reader: any bytes as a program file.
// Seeds in fuzz/corpus/verinfo/ (NE, LE and PE files). What the reader hands out must
// agree with the lengths it reports, with and without the import step.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "verinfo/verinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    for (int imports = 0; imports < 2; ++imports) {
        MemoryExeSource src(std::span<const uint8_t>(data, size));
        std::array<uint8_t, kFixedFileInfoSize> fixed{};
        std::vector<uint8_t> block, list;
        uint16_t blen = 0, ilen = 0;
        ExeReport report;
        int r = ReadVersionInfoFrom(src, fixed, &block, &blen, imports ? &list : nullptr, &ilen, &report);
        if (r != 0 && r != 1) std::abort();
        if (!block.empty() && block.size() != blen) std::abort();
        if (!list.empty() && (list.size() != ilen || list.back() != 0)) std::abort();
        if (report.format == ExeFormat::None && (r || blen || ilen)) std::abort();
    }
    return 0;
}
