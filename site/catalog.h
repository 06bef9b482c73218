// The site's compliance catalog: which programs are ready for the year 2000. A row
// names a file (a DOS 8.3 or long name, "*" and "?" allowed), optionally its size
// and a range of file versions, the product and vendor, a status and a note. The
// catalog is kept as CSV (RFC 4180, UTF-8) beside VIDUDU.LIB, a file the clients
// never read, and loaded into the site database.
//
// A program matches a row when its short or long name matches the row's name
// (letters A to Z without regard to case), its size equals the row's size if one
// is given, and its file version lies in the row's range if one is given (a
// program without version data matches no row with a range). Of the rows that
// match, the most specific decides, in this order:
//   1. a name without wildcards before a pattern; of two patterns, the one with
//      more characters other than "*" and "?";
//   2. a row with a size before one without;
//   3. a row with a version range before one without; of two ranges, the
//      narrower;
//   4. the earlier line of the file.
// A program that matches no row is unknown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "site/database.h"

namespace corvane::site {

// From best to worst: the order in which a machine's worst program is found.
enum class Compliance { Compliant, CompliantWithUpgrade, Unknown, NotCompliant };

// "compliant", "compliant with upgrade", "unknown", "not compliant".
const char* ComplianceText(Compliance status);
// The status named by `text` (without regard to case and surrounding blanks).
bool ParseCompliance(std::string_view text, Compliance* status);
inline Compliance Worse(Compliance a, Compliance b) { return a > b ? a : b; }

// File versions as the version data stores them: the four 16-bit parts in one
// number, most significant first (high word << 32 | low word).
struct VersionRange {
    std::string text;  // as written; empty: any version, and programs without version data
    uint64_t low = 0, high = ~uint64_t(0);
    bool Any() const { return text.empty(); }
    bool Contains(uint64_t version) const { return version >= low && version <= high; }
};

// "A.B.C.D" (1 to 4 parts, each 0 to 65535), "LOW-HIGH", "LOW-" or "-HIGH". A bound
// with fewer parts covers every version it begins: "4.0" is 4.0.0.0 to
// 4.0.65535.65535, "-3" ends at 3.65535.65535.65535. False with the reason.
bool ParseVersionRange(std::string_view text, VersionRange* range, std::string* reason);

struct CatalogRow {
    int line = 0;  // line of the file where the row begins
    std::string name;
    bool hasSize = false;
    uint32_t size = 0;
    VersionRange version;
    std::string product, vendor;
    Compliance status = Compliance::Unknown;
    std::string note;
};

struct Catalog {
    std::vector<CatalogRow> rows;
};

// Why a catalog was refused: the line where the bad row begins and the reason.
struct CatalogProblem {
    int line = 0;
    std::string reason;
};

// The CSV columns, in order, as the header line names them.
constexpr const char* kCatalogColumns[] = {"name", "size", "version", "product", "vendor", "status", "note"};

// Reads a whole catalog file. Every row is checked; the first bad one refuses the
// file (false, `problem` set) and `out` is left as it was.
bool ParseCatalog(std::string_view csv, Catalog* out, CatalogProblem* problem);
// The catalog as the CSV that ParseCatalog reads (header line, CRLF line ends).
std::string CatalogCsv(const Catalog& catalog);
// The catalog as rows of the CSV's columns (size NULL when none is given), with the
// line of each row first when `withLines`.
QueryResult CatalogTable(const Catalog& catalog, bool withLines);

// A program as the site database knows it.
struct ProgramFile {
    std::string_view shortName, longName;  // long name empty when there is none
    int64_t size = -1;                     // -1: unknown
    bool hasVersion = false;               // version data with a file version
    uint64_t version = 0;
};

// Finds the deciding row of programs, remembering what it found for each program
// seen (a site holds the same programs on many machines).
class CatalogMatcher {
public:
    explicit CatalogMatcher(const Catalog& catalog);
    // The row that decides, or null: the program is unknown.
    const CatalogRow* Match(const ProgramFile& program);

private:
    const Catalog& catalog_;
    std::vector<size_t> order_;  // rows, most specific first
    // The rows whose name matches, most specific first, by the names seen (short and
    // long name, upper-cased): sizes and versions differ more than names do.
    std::unordered_map<std::string, std::vector<const CatalogRow*>> byName_;
};

// "*" any run of characters, "?" one character; letters A to Z without regard to case.
bool NameMatches(std::string_view pattern, std::string_view name);

}  // namespace corvane::site
