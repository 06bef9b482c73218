// Feeds arbitrary bytes to the compliance catalog's reader: a refused file names a
// line inside the text, and a catalog it takes is written out as CSV that reads
// back to the same catalog, and matches names without leaving them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "site/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::site;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Catalog catalog;
    CatalogProblem problem;
    if (!ParseCatalog(text, &catalog, &problem)) {
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        if (problem.line < 1 || size_t(problem.line) > lines || problem.reason.empty()) std::abort();
        return 0;
    }
    const std::string csv = CatalogCsv(catalog);
    Catalog again;
    if (!ParseCatalog(csv, &again, &problem) || CatalogCsv(again) != csv) std::abort();
    CatalogMatcher matcher(catalog);
    for (const CatalogRow& row : catalog.rows) {
        (void)matcher.Match({row.name, row.note, int64_t(row.size), true, row.version.low});
        (void)matcher.Match({row.product, "", -1, false, 0});
    }
    return 0;
}
