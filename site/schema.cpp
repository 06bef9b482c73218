/*
 * Creates the site database's tables and tracks their version, using one list of statements that
 * both back ends run. EnsureSchema reads the stored schema version first and refuses any version
 * it cannot upgrade. It then runs every CREATE statement in one transaction, each with its {BLOB}
 * marker replaced by the back end's binary type. It records the current version last, so a failed
 * upgrade leaves the old number in place.
 */
#include "site/schema.h"

#include <string_view>

namespace corvane::site {
namespace {

// Numbers are BIGINT (file sizes and flags are unsigned 32-bit); dates are
// "YYYY-MM-DD" and times "HH:MM:SS" texts, NULL when the files say unknown.
constexpr std::string_view kTables[] = {
    "CREATE TABLE IF NOT EXISTS site_info (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS machines ("
    " machine_number BIGINT PRIMARY KEY, computer_name TEXT, domain TEXT, user_name TEXT,"
    " nic_address TEXT, sms_id TEXT, cpu_type BIGINT, fpu_type BIGINT, cpu_mhz BIGINT,"
    " physical_memory BIGINT, record_flags BIGINT, share_server BIGINT, scanned BIGINT,"
    " bios_flags BIGINT, bios_date TEXT, bios_text TEXT, y2k_verdict TEXT,"
    " result_file TEXT, scan_state TEXT, scan_set BIGINT, completed_date TEXT,"
    " result_size BIGINT, result_mtime BIGINT, result_checksum BIGINT, ingested_at TEXT)",
    "CREATE TABLE IF NOT EXISTS drives ("
    " machine_number BIGINT, letter TEXT, class TEXT, serial TEXT, size BIGINT,"
    " percent_used BIGINT, network_path TEXT, PRIMARY KEY (machine_number, letter))",
    "CREATE TABLE IF NOT EXISTS scan_sets ("
    " machine_number BIGINT, set_number BIGINT, active BIGINT, state TEXT,"
    " directory_count BIGINT, file_count BIGINT, changed_date TEXT, flags BIGINT,"
    " PRIMARY KEY (machine_number, set_number))",
    "CREATE TABLE IF NOT EXISTS directories ("
    " machine_number BIGINT, dir_index BIGINT, parent_index BIGINT, path TEXT, short_name TEXT,"
    " long_name TEXT, name_bytes {BLOB}, date TEXT, time TEXT, PRIMARY KEY (machine_number, dir_index))",
    "CREATE TABLE IF NOT EXISTS files ("
    " machine_number BIGINT, file_index BIGINT, dir_index BIGINT, directory TEXT, path TEXT,"
    " short_name TEXT, long_name TEXT, name_bytes {BLOB}, size BIGINT, date TEXT, time TEXT,"
    " PRIMARY KEY (machine_number, file_index))",
    "CREATE TABLE IF NOT EXISTS versions ("
    " machine_number BIGINT, request_index BIGINT, path TEXT, long_name TEXT, file_version TEXT,"
    " file_version_high BIGINT, file_version_low BIGINT, crc32 BIGINT, company_name TEXT,"
    " product_name TEXT, product_version TEXT, file_description TEXT, imports TEXT,"
    " PRIMARY KEY (machine_number, request_index))",
    "CREATE TABLE IF NOT EXISTS version_strings ("
    " machine_number BIGINT, request_index BIGINT, string_table TEXT, name TEXT, value TEXT)",
    "CREATE TABLE IF NOT EXISTS file_strings ("
    " machine_number BIGINT, request_index BIGINT, path TEXT, long_name TEXT, crc32 BIGINT,"
    " strings TEXT, PRIMARY KEY (machine_number, request_index))",
    "CREATE TABLE IF NOT EXISTS config_files ("
    " machine_number BIGINT, entry BIGINT, name TEXT, platform TEXT, date TEXT, time TEXT,"
    " size BIGINT, complete BIGINT, object_id BIGINT, contents {BLOB},"
    " PRIMARY KEY (machine_number, entry))",
    "CREATE TABLE IF NOT EXISTS ingest_log ("
    " run_started TEXT, machine_number BIGINT, result_file TEXT, action TEXT, reason TEXT)",
    // The compliance catalog as the site library's CATALOG.CSV holds it, one row per
    // line of the file (the line numbers the file's).
    "CREATE TABLE IF NOT EXISTS catalog ("
    " line BIGINT PRIMARY KEY, name TEXT, size BIGINT, version TEXT, product TEXT, vendor TEXT, status TEXT,"
    " note TEXT)",
    "CREATE INDEX IF NOT EXISTS version_strings_by_machine ON version_strings (machine_number)",
};

// Replaces each {BLOB} marker with `blob`, searching again from the start after every replacement;
// 6 is the marker's length. With blob "BLOB", "name_bytes {BLOB}" becomes "name_bytes BLOB". A
// statement without the marker comes back unchanged.
std::string WithTypes(std::string_view sql, const char* blob) {
    std::string s(sql);
    for (size_t at; (at = s.find("{BLOB}")) != std::string::npos;) s.replace(at, 6, blob);
    return s;
}

}  // namespace

bool EnsureSchema(Database& db, std::string* error) {
    // site_info is made on its own, outside the transaction, because the version check below must
    // read it before any other table is touched.
    if (!db.Exec(kTables[0])) {
        *error = db.Error();
        return false;
    }
    QueryResult r;
    const Value key[] = {Value::Of(std::string_view("schema_version"))};
    if (!RunQuery(db, "SELECT value FROM site_info WHERE key = $1", key, &r)) {
        *error = db.Error();
        return false;
    }
    const std::string want = std::to_string(kSchemaVersion);
    // Versions 1 to kSchemaVersion - 1 differ from this one only by tables they lack.
    const std::string& have = r.rows.empty() ? want : r.rows[0][0].text;
    // Only strings of one to five digits reach std::stoi, so it can neither throw nor overflow.
    // "1" is older and gets upgraded, while "0", "3", "" or "2a" fail the test and are refused
    // below.
    const bool numeric = !have.empty() && have.size() < 6 &&
                         have.find_first_not_of("0123456789") == std::string::npos;
    const bool older = numeric && std::stoi(have) >= 1 && std::stoi(have) < kSchemaVersion;
    if (have != want && !older) {
        *error = "the database holds schema version " + have + ", this program writes version " + want;
        return false;
    }
    // Every CREATE uses IF NOT EXISTS, so an older database keeps its tables and rows and gains
    // only the ones it lacks.
    if (!db.Begin()) {
        *error = db.Error();
        return false;
    }
    for (std::string_view t : kTables) {
        if (!db.Exec(WithTypes(t, db.BlobType()))) {
            *error = db.Error();
            db.Rollback();
            return false;
        }
    }
    // A database already at this version writes nothing; an older one has its row updated and a
    // fresh one gets a row inserted, with $1 the key and $2 the version. A Step result other than
    // 0 counts as failure and also rolls back the tables created above.
    if (r.rows.empty() || older) {
        auto ins = db.Prepare(older ? "UPDATE site_info SET value = $2 WHERE key = $1"
                                    : "INSERT INTO site_info (key, value) VALUES ($1, $2)");
        const Value row[] = {key[0], Value::Of(std::string_view(want))};
        if (!ins || !ins->Bind(row) || ins->Step() != 0) {
            *error = db.Error();
            db.Rollback();
            return false;
        }
    }
    if (!db.Commit()) {
        *error = db.Error();
        return false;
    }
    return true;
}

}  // namespace corvane::site
