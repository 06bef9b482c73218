/*
 * Opens the site database by URL prefix, runs one statement into a table of text cells, and builds
 * the default SQLite URL of a site.
 */
#include "site/database.h"

namespace corvane::site {

// Both PostgreSQL prefixes pass the whole URL on as conninfo. "sqlite:" is stripped, so a bare
// "sqlite:" fails with "no database named", just like an empty URL.
std::unique_ptr<Database> OpenDatabase(std::string_view url, OpenMode mode, std::string* error) {
    if (url.starts_with("postgresql://") || url.starts_with("postgres://"))
        return OpenPostgres(std::string(url), mode, error);
    if (url.starts_with("sqlite:")) url.remove_prefix(7);
    if (url.empty()) {
        *error = "no database named";
        return nullptr;
    }
    return OpenSqlite(std::string(url), mode, error);
}

// Column names are taken on the first row, or after a final 0 with no rows, so an empty result
// still has its header. A step of -1 returns false with the rows read so far left in out.
bool RunQuery(Database& db, std::string_view sql, std::span<const Value> params, QueryResult* out) {
    auto st = db.Prepare(sql);
    if (!st || !st->Bind(params)) return false;
    *out = QueryResult{};
    int rc;
    while ((rc = st->Step()) == 1) {
        if (out->columns.empty())
            for (int i = 0; i < st->ColumnCount(); ++i) out->columns.push_back(st->ColumnName(i));
        std::vector<Cell> row(size_t(st->ColumnCount()));
        for (int i = 0; i < st->ColumnCount(); ++i) {
            row[i].null = st->IsNull(i);
            row[i].integer = !row[i].null && st->IsInteger(i);
            if (!row[i].null) row[i].text = st->Text(i);
        }
        out->rows.push_back(std::move(row));
    }
    if (rc == 0 && out->columns.empty())
        for (int i = 0; i < st->ColumnCount(); ++i) out->columns.push_back(st->ColumnName(i));
    return rc == 0;
}

// Trailing slashes are trimmed but a lone "/" is kept. For example, "/srv/site//" gives
// "sqlite:/srv/site/corvane.db".
std::string SiteDatabaseUrl(const std::string& siteDir, const std::string& given) {
    if (!given.empty()) return given;
    std::string dir = siteDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return "sqlite:" + dir + "/corvane.db";
}

}  // namespace corvane::site
