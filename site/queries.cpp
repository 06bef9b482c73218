/*
 * Answers the administrator's plain listings of the site database. GlobToLike turns a user's
 * wildcard pattern into the LIKE pattern that the readiness queries bind. QuerySoftware reuses
 * QuerySoftwareReadiness with an empty catalog and removes the compliance columns. QueryMachines
 * is a single fixed query run through RunQuery.
 */
#include "site/queries.h"

#include "common/text.h"
#include "site/readiness.h"

namespace corvane::site {

// The input is upper-cased first, to match the queries' UPPER() comparisons. LIKE's own wildcards
// and the escape character are then escaped with '\'. For example, "ms_*.exe" becomes "MS\_%.EXE".
std::string GlobToLike(std::string_view glob) {
    std::string out;
    for (char c : Upper(glob)) {
        if (c == '*') out += '%';
        else if (c == '?') out += '_';
        else if (c == '%' || c == '_' || c == '\\') (out += '\\') += c;
        else out += c;
    }
    return out;
}

// Any error message from the readiness query goes to a local string, so callers learn only false.
// With an empty catalog the grouping key's status and note are the same for every row. Rows
// therefore group by kind, program and version alone.
bool QuerySoftware(Database& db, const SoftwareFilter& filter, QueryResult* out) {
    // Without a catalog every program is unknown: the marked list less its marks.
    std::string error;
    QueryResult marked;
    if (!QuerySoftwareReadiness(db, Catalog{}, filter, {}, &marked, &error)) return false;
    *out = QueryResult{};
    // Columns are dropped by name from both the header and each row, so the remaining cells stay
    // aligned with their column names.
    for (size_t c = 0; c < marked.columns.size(); ++c)
        if (marked.columns[c] != "status" && marked.columns[c] != "note") out->columns.push_back(marked.columns[c]);
    for (const auto& row : marked.rows) {
        std::vector<Cell> cells;
        for (size_t c = 0; c < row.size(); ++c)
            if (marked.columns[c] != "status" && marked.columns[c] != "note") cells.push_back(row[c]);
        out->rows.push_back(std::move(cells));
    }
    return true;
}

// Takes no parameters and returns one row per machine, in machine-number order.
bool QueryMachines(Database& db, QueryResult* out) {
    return RunQuery(db,
                    "SELECT machine_number, computer_name, y2k_verdict, bios_flags, bios_date, scan_state,"
                    " completed_date FROM machines ORDER BY machine_number",
                    {}, out);
}

}  // namespace corvane::site
