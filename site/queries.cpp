#include "site/queries.h"

#include "common/text.h"

namespace corvane::site {
namespace {

// One program row per file name (long name where there is one) and the version the
// machine's version data gives for that path; the product rows come from the
// version data alone. $1 the name pattern, $2 the version (NULL: any).
constexpr char kPrograms[] =
    "SELECT 'file' AS kind, UPPER(COALESCE(f.long_name, f.short_name)) AS program,"
    " COALESCE(v.file_version, '') AS version, f.machine_number AS machine_number"
    " FROM files f LEFT JOIN versions v ON v.machine_number = f.machine_number AND UPPER(v.path) = UPPER(f.path)"
    " WHERE (CAST($1 AS TEXT) IS NULL OR UPPER(COALESCE(f.long_name, f.short_name)) LIKE CAST($1 AS TEXT) ESCAPE '\\')"
    " AND (CAST($2 AS TEXT) IS NULL OR COALESCE(v.file_version, '') = CAST($2 AS TEXT))"
    " UNION ALL "
    "SELECT 'product', UPPER(v.product_name), COALESCE(v.product_version, v.file_version, ''), v.machine_number"
    " FROM versions v WHERE v.product_name IS NOT NULL"
    " AND (CAST($1 AS TEXT) IS NULL OR UPPER(v.product_name) LIKE CAST($1 AS TEXT) ESCAPE '\\')"
    " AND (CAST($2 AS TEXT) IS NULL OR COALESCE(v.product_version, v.file_version, '') = CAST($2 AS TEXT))";

}  // namespace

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

bool QuerySoftware(Database& db, const SoftwareFilter& filter, QueryResult* out) {
    const std::string like = GlobToLike(filter.nameGlob);
    const Value params[] = {filter.nameGlob.empty() ? Value::None() : Value::Of(like),
                            filter.version.empty() ? Value::None() : Value::Of(filter.version)};
    const std::string programs(kPrograms);
    if (filter.machines)
        return RunQuery(db,
                        "SELECT DISTINCT p.kind, p.program, p.version, p.machine_number, m.computer_name FROM (" +
                            programs +
                            ") p JOIN machines m ON m.machine_number = p.machine_number"
                            " ORDER BY p.kind, p.program, p.version, p.machine_number",
                        params, out);
    return RunQuery(db,
                    "SELECT kind, program, version, COUNT(DISTINCT machine_number) AS machines FROM (" + programs +
                        ") p GROUP BY kind, program, version ORDER BY kind, program, version",
                    params, out);
}

bool QueryMachines(Database& db, QueryResult* out) {
    return RunQuery(db,
                    "SELECT machine_number, computer_name, y2k_verdict, bios_flags, bios_date, scan_state,"
                    " completed_date FROM machines ORDER BY machine_number",
                    {}, out);
}

}  // namespace corvane::site
