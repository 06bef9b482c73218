/*
 * Judges the year-2000 readiness of machines and programs against the compliance catalog kept in
 * the database. LoadCatalog and StoreCatalog read and replace that catalog. ProgramsOf matches one
 * machine's scanned files against a CatalogMatcher. QueryMachineReadiness combines each machine's
 * BIOS verdict with its programs' statuses. QuerySoftwareReadiness groups matched programs across
 * machines.
 */
#include "site/readiness.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "site/schema.h"

namespace corvane::site {
namespace {

// A file's version data: the 64-bit file version of columns `high` and `low`, when
// the column `dotted` says there is one.
ProgramFile Facts(const Statement& st, int size, int dotted, int high) {
    // A null size becomes -1. The version puts column high in the upper 32 bits and column high+1
    // in the lower 32 bits; high 4 and low 10 give 0x000000040000000A.
    ProgramFile p;
    p.size = st.IsNull(size) ? -1 : st.Int(size);
    p.hasVersion = !st.IsNull(dotted);
    if (p.hasVersion) p.version = uint64_t(st.Int(high)) << 32 | uint64_t(st.Int(high + 1));
    return p;
}

// Copies the database's message, so callers can end with return Failed(...).
bool Failed(Database& db, std::string* error) {
    *error = db.Error();
    return false;
}

// kFileVersionJoin keeps only the latest request's version row, so each file yields one row, in
// file_index order. out is cleared first, but a failure part-way leaves the rows read so far.
bool ProgramsOf(Database& db, CatalogMatcher& matcher, int64_t machine, std::vector<ProgramReadiness>* out,
                std::string* error) {
    auto st = db.Prepare(
        "SELECT f.file_index, f.path, f.short_name, f.long_name, f.size, v.file_version, v.file_version_high,"
        " v.file_version_low FROM files f " +
        std::string(kFileVersionJoin) + " WHERE f.machine_number = $1 ORDER BY f.file_index, v.request_index");
    const Value key[] = {Value::Of(machine)};
    if (!st || !st->Bind(key)) return Failed(db, error);
    out->clear();
    int rc;
    while ((rc = st->Step()) == 1) {
        const int64_t index = st->Int(0);
        ProgramReadiness p;
        p.fileIndex = index;
        p.path = st->Text(1);
        // The long name may be NULL. An empty long name falls back to the short name for display.
        const std::string shortName = st->Text(2), longName = st->IsNull(3) ? std::string() : st->Text(3);
        p.name = longName.empty() ? shortName : longName;
        ProgramFile facts = Facts(*st, 4, 5, 6);
        facts.shortName = shortName;
        facts.longName = longName;
        p.size = facts.size;
        // The version text is the dotted column, and is taken only when that column is not null.
        if (facts.hasVersion) p.version = st->Text(5);
        p.row = matcher.Match(facts);
        // A file that no catalog row matches counts as Unknown.
        p.status = p.row ? p.row->status : Compliance::Unknown;
        out->push_back(std::move(p));
    }
    // rc 0 means the rows ran out normally; any other value is a failure.
    return rc == 0 || Failed(db, error);
}

}  // namespace

// The return after the switch covers a verdict value outside the listed ones.
Compliance VerdictCompliance(Y2kVerdict verdict) {
    switch (verdict) {
        case Y2kVerdict::Pass: return Compliance::Compliant;
        case Y2kVerdict::FailCentury:
        case Y2kVerdict::FailLeapDay: return Compliance::NotCompliant;
        case Y2kVerdict::NotTested:
        case Y2kVerdict::NotTestable: return Compliance::Unknown;
    }
    return Compliance::Unknown;
}

// Loads nothing unless site_info holds exactly kSchemaVersion. An unparsable version range or
// status in any row fails the whole load and names that row's line. out is left untouched on every
// failure.
bool LoadCatalog(Database& db, Catalog* out, std::string* error) {
    QueryResult version;
    if (!RunQuery(db, "SELECT value FROM site_info WHERE key = 'schema_version'", {}, &version))
        return Failed(db, error);
    if (version.rows.empty() || version.rows[0][0].text != std::to_string(kSchemaVersion)) {
        *error = "the site database is of schema version " +
                 (version.rows.empty() ? std::string("(none)") : version.rows[0][0].text) +
                 ", without the compliance catalog: cvadmin site brings it up to date";
        return false;
    }
    auto st = db.Prepare("SELECT line, name, size, version, product, vendor, status, note FROM catalog ORDER BY line");
    if (!st || !st->Bind({})) return Failed(db, error);
    Catalog catalog;
    int rc;
    while ((rc = st->Step()) == 1) {
        CatalogRow row;
        row.line = int(st->Int(0));
        row.name = st->Text(1);
        row.hasSize = !st->IsNull(2);
        // Reading a null size gives 0; hasSize is what tells the two apart.
        row.size = uint32_t(st->Int(2));
        std::string why;
        if (!ParseVersionRange(st->Text(3), &row.version, &why) || !ParseCompliance(st->Text(6), &row.status)) {
            *error = "the site database's catalog is damaged at line " + std::to_string(row.line);
            return false;
        }
        row.product = st->Text(4);
        row.vendor = st->Text(5);
        row.note = st->Text(7);
        catalog.rows.push_back(std::move(row));
    }
    if (rc != 0) return Failed(db, error);
    *out = std::move(catalog);
    return true;
}

// The schema is ensured before the transaction starts. The transaction then deletes every row and
// writes the new ones through the bulk writer. Any failure takes the error first and then rolls
// back, so the database keeps its earlier catalog.
bool StoreCatalog(Database& db, const Catalog& catalog, std::string* error) {
    if (!EnsureSchema(db, error)) return false;
    if (!db.Begin()) return Failed(db, error);
    bool ok = db.Exec("DELETE FROM catalog");
    if (ok) {
        auto w = db.Writer("catalog", {"line", "name", "size", "version", "product", "vendor", "status", "note"});
        ok = w != nullptr;
        for (size_t i = 0; ok && i < catalog.rows.size(); ++i) {
            const CatalogRow& r = catalog.rows[i];
            // A row without a size is written as a NULL size, not 0.
            const Value v[] = {Value::Of(int64_t(r.line)), Value::Of(r.name),
                               r.hasSize ? Value::Of(int64_t(r.size)) : Value::None(), Value::OrNull(r.version.text),
                               Value::Of(r.product), Value::Of(r.vendor),
                               Value::Of(std::string_view(ComplianceText(r.status))), Value::Of(r.note)};
            ok = w->Row(v);
        }
        // The && skips Finish once a row has failed, and the rollback below then discards the
        // partial COPY.
        ok = ok && w->Finish();
    }
    if (ok && db.Commit()) return true;
    *error = db.Error();
    db.Rollback();
    return false;
}

bool QueryProgramReadiness(Database& db, const Catalog& catalog, int64_t machine, std::vector<ProgramReadiness>* out,
                           std::string* error) {
    // A new matcher is built for each call.
    CatalogMatcher matcher(catalog);
    return ProgramsOf(db, matcher, machine, out, error);
}

// The LEFT JOIN keeps machines without a matching scan set; their null state counts as an
// incomplete scan. A null bios_flags is decoded as 0. The program query runs once per machine.
bool QueryMachineReadiness(Database& db, const Catalog& catalog, std::vector<MachineReadiness>* out,
                           std::string* error) {
    QueryResult machines;
    if (!RunQuery(db,
                  "SELECT m.machine_number, m.bios_flags, s.state FROM machines m LEFT JOIN scan_sets s"
                  " ON s.machine_number = m.machine_number AND s.set_number = m.scan_set ORDER BY m.machine_number",
                  {}, &machines))
        return Failed(db, error);
    CatalogMatcher matcher(catalog);
    std::vector<MachineReadiness> result;
    std::vector<ProgramReadiness> programs;
    for (const auto& row : machines.rows) {
        MachineReadiness m;
        m.machine = std::stoll(row[0].text);
        m.verdict = DecodeY2kVerdict(uint16_t(row[1].null ? 0 : std::stoll(row[1].text)));
        m.bios = VerdictCompliance(m.verdict);
        m.scanComplete = !row[2].null && row[2].text == "complete";
        if (!ProgramsOf(db, matcher, m.machine, &programs, error)) return false;
        // A complete scan starts from Compliant and an incomplete one from Unknown. Each program's
        // status is then folded in with Worse, and each status is tallied in counts.
        m.programs = m.scanComplete ? Compliance::Compliant : Compliance::Unknown;
        for (const ProgramReadiness& p : programs) {
            ++m.counts[size_t(p.status)];
            m.programs = Worse(m.programs, p.status);
        }
        m.readiness = Worse(m.bios, m.programs);
        result.push_back(m);
    }
    *out = std::move(result);
    return true;
}

// Runs one prepared union of file rows and product rows per machine, binding the machine as $3.
// found maps each distinct key to the machines that have it, and std::map orders the output by
// kind, program, version, status and note. An empty statuses list keeps every status.
bool QuerySoftwareReadiness(Database& db, const Catalog& catalog, const SoftwareFilter& filter,
                            const std::vector<Compliance>& statuses, QueryResult* out, std::string* error) {
    // $1 the name pattern, $2 the version (NULL: any), $3 the machine.
    auto st = db.Prepare(
        "SELECT 'file' AS kind, UPPER(COALESCE(f.long_name, f.short_name)) AS program,"
        " COALESCE(v.file_version, '') AS version, f.path AS path, f.short_name AS short_name,"
        " f.long_name AS long_name, f.size AS size, v.file_version AS file_version, v.file_version_high AS high,"
        " v.file_version_low AS low"
        " FROM files f " +
        std::string(kFileVersionJoin) +
        " WHERE f.machine_number = $3"
        " AND (CAST($1 AS TEXT) IS NULL OR UPPER(COALESCE(f.long_name, f.short_name)) LIKE CAST($1 AS TEXT) ESCAPE '\\')"
        " AND (CAST($2 AS TEXT) IS NULL OR COALESCE(v.file_version, '') = CAST($2 AS TEXT))"
        " UNION ALL "
        "SELECT 'product', UPPER(v.product_name), COALESCE(v.product_version, v.file_version, ''), v.path,"
        " f.short_name, COALESCE(f.long_name, v.long_name), f.size, v.file_version, v.file_version_high,"
        " v.file_version_low"
        " FROM versions v LEFT JOIN files f ON f.machine_number = v.machine_number AND UPPER(f.path) = UPPER(v.path)"
        " WHERE v.machine_number = $3 AND v.product_name IS NOT NULL AND v.request_index = (SELECT MAX(l.request_index)"
        " FROM versions l WHERE l.machine_number = v.machine_number AND UPPER(l.path) = UPPER(v.path))"
        " AND (CAST($1 AS TEXT) IS NULL OR UPPER(v.product_name) LIKE CAST($1 AS TEXT) ESCAPE '\\')"
        " AND (CAST($2 AS TEXT) IS NULL OR COALESCE(v.product_version, v.file_version, '') = CAST($2 AS TEXT))");
    QueryResult machines;
    if (!st || !RunQuery(db, "SELECT machine_number, computer_name FROM machines ORDER BY machine_number", {}, &machines))
        return Failed(db, error);
    const std::string like = GlobToLike(filter.nameGlob);
    CatalogMatcher matcher(catalog);
    using Key = std::tuple<std::string, std::string, std::string, int, std::string>;  // kind, program, version, status, note
    std::map<Key, std::vector<size_t>> found;  // the machines (rows of `machines`) of each
    for (size_t m = 0; m < machines.rows.size(); ++m) {
        // An empty glob or version binds NULL, so the CAST($n AS TEXT) IS NULL branch admits every
        // row.
        const Value params[] = {filter.nameGlob.empty() ? Value::None() : Value::Of(like),
                                filter.version.empty() ? Value::None() : Value::Of(filter.version),
                                Value::Of(int64_t(std::stoll(machines.rows[m][0].text)))};
        if (!st->Bind(params)) return Failed(db, error);
        std::set<Key> here;
        int rc;
        while ((rc = st->Step()) == 1) {
            // A product row of a file not in the scan has its name from the path alone.
            const std::string path = st->Text(3);
            // With no backslash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is
            // used. "C:\DOS\EDIT.COM" gives "EDIT.COM".
            const std::string shortName = st->IsNull(4) ? path.substr(path.rfind('\\') + 1) : st->Text(4);
            const std::string longName = st->IsNull(5) ? std::string() : st->Text(5);
            ProgramFile facts = Facts(*st, 6, 7, 8);
            facts.shortName = shortName;
            facts.longName = longName;
            const CatalogRow* row = matcher.Match(facts);
            const Compliance status = row ? row->status : Compliance::Unknown;
            // The status filter runs after matching, because the status is computed here and is
            // not stored in the database.
            if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), status) == statuses.end()) continue;
            here.insert(Key(st->Text(0), st->Text(1), st->Text(2), int(status), row ? row->note : std::string()));
        }
        if (rc != 0) return Failed(db, error);
        // The per-machine set makes two identical files on one machine count that machine once.
        for (const Key& k : here) found[k].push_back(m);
    }
    QueryResult r;
    r.columns = filter.machines
                    ? std::vector<std::string>{"kind", "program", "version", "status", "machine_number", "computer_name", "note"}
                    : std::vector<std::string>{"kind", "program", "version", "status", "machines", "note"};
    auto text = [](std::string s) { return Cell{std::move(s), false, false}; };
    auto number = [](std::string s) { return Cell{std::move(s), false, true}; };
    for (const auto& [k, where] : found) {
        const auto& [kind, program, version, status, note] = k;
        const std::string statusText = ComplianceText(Compliance(status));
        // Without machines there is one row per key, with the count of machines. With machines
        // there is one row per key and machine, in machine-number order, because indices were
        // appended in increasing order.
        if (!filter.machines) {
            r.rows.push_back({text(kind), text(program), text(version), text(statusText),
                              number(std::to_string(where.size())), text(note)});
            continue;
        }
        for (size_t m : where)
            r.rows.push_back({text(kind), text(program), text(version), text(statusText),
                              number(machines.rows[m][0].text), text(machines.rows[m][1].text), text(note)});
    }
    *out = std::move(r);
    return true;
}

}  // namespace corvane::site
