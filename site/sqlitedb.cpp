// The SQLite back end: prepare, bind, step, finalize; a read-only open for queries.
#include <sqlite3.h>

#include <string>

#include "site/database.h"

namespace corvane::site {
namespace {

// Wraps one prepared statement and finalizes it on destruction. Errors go through `error_`, which
// points at the owning database's message, so a statement must not outlive the SqliteDatabase that
// made it.
class SqliteStatement final : public Statement {
public:
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, std::string* error) : db_(db), stmt_(stmt), error_(error) {}
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }

    // Resets and clears before binding, so a statement can be bound again after any number of
    // steps. values[i] goes to $i+1. SQLITE_STATIC means SQLite does not copy text or blob bytes,
    // so each Value's bytes must stay alive and unchanged until stepping is done.
    bool Bind(std::span<const Value> values) override {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        for (size_t i = 0; i < values.size(); ++i) {
            // Parameters are written $1 ... $n in both back ends; SQLite numbers them
            // by first appearance, so they are found by name.
            const std::string name = "$" + std::to_string(i + 1);
            const int at = sqlite3_bind_parameter_index(stmt_, name.c_str());
            if (at == 0) continue;  // not used by this statement
            const Value& v = values[i];
            int rc = SQLITE_OK;
            switch (v.kind) {
                case Value::Null: rc = sqlite3_bind_null(stmt_, at); break;
                case Value::Int: rc = sqlite3_bind_int64(stmt_, at, v.number); break;
                case Value::Text:
                    rc = sqlite3_bind_text64(stmt_, at, v.bytes.data(), v.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
                    break;
                case Value::Blob:
                    // An empty blob passes "" rather than a null pointer, because SQLite binds a
                    // null pointer as SQL NULL. With "" a zero-length blob stays a blob.
                    rc = sqlite3_bind_blob64(stmt_, at, v.bytes.empty() ? "" : v.bytes.data(), v.bytes.size(),
                                             SQLITE_STATIC);
                    break;
            }
            if (rc != SQLITE_OK) {
                *error_ = sqlite3_errmsg(db_);
                return false;
            }
        }
        return true;
    }
    // Returns 1 for a row, 0 when done and -1 on error. It resets on done and on error, so the
    // statement can be stepped or bound again without an explicit reset.
    int Step() override {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return 1;
        if (rc == SQLITE_DONE) {
            sqlite3_reset(stmt_);
            return 0;
        }
        *error_ = sqlite3_errmsg(db_);
        sqlite3_reset(stmt_);
        return -1;
    }
    int ColumnCount() const override { return sqlite3_column_count(stmt_); }
    std::string ColumnName(int i) const override {
        const char* n = sqlite3_column_name(stmt_, i);
        return n ? n : "";
    }
    bool IsNull(int i) const override { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    bool IsInteger(int i) const override { return sqlite3_column_type(stmt_, i) == SQLITE_INTEGER; }
    // A blob is turned into hex text. Bytes 0x01 0xAB give "\x01ab", high nibble first.
    std::string Text(int i) const override {
        if (sqlite3_column_type(stmt_, i) == SQLITE_BLOB) {
            // Bytes read as PostgreSQL shows them: \x and two hex digits a byte.
            static const char kHex[] = "0123456789abcdef";
            const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
            std::string s = "\\x";
            for (int k = 0, n = sqlite3_column_bytes(stmt_, i); k < n; ++k) (s += kHex[b[k] >> 4]) += kHex[b[k] & 15];
            return s;
        }
        const unsigned char* t = sqlite3_column_text(stmt_, i);
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(stmt_, i))) : "";
    }
    int64_t Int(int i) const override { return sqlite3_column_int64(stmt_, i); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    std::string* error_;
};

class SqliteDatabase;

// Each Row runs one INSERT at once, so Finish has nothing left to flush.
class SqliteWriter final : public RowWriter {
public:
    explicit SqliteWriter(std::unique_ptr<Statement> insert) : insert_(std::move(insert)) {}
    // A row succeeds only when the insert both binds and steps to completion without returning a
    // row.
    bool Row(std::span<const Value> values) override { return insert_->Bind(values) && insert_->Step() == 0; }
    bool Finish() override { return true; }

private:
    std::unique_ptr<Statement> insert_;
};

class SqliteDatabase final : public Database {
public:
    SqliteDatabase(sqlite3* db, bool readOnly) : db_(db), readOnly_(readOnly) {}
    ~SqliteDatabase() override { sqlite3_close_v2(db_); }
    Backend Kind() const override { return Backend::Sqlite; }
    const char* BlobType() const override { return "BLOB"; }

    // Compiles only the first statement in `sql`. After it only whitespace and semicolons may
    // follow: "SELECT 1; " is taken, "SELECT 1; SELECT 2" is refused. Empty or blank SQL gives no
    // statement and is refused too.
    std::unique_ptr<Statement> Prepare(std::string_view sql) override {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, &tail) != SQLITE_OK) {
            error_ = sqlite3_errmsg(db_);
            sqlite3_finalize(stmt);
            return nullptr;
        }
        if (!stmt) {
            error_ = "no statement";
            return nullptr;
        }
        for (; tail && tail < sql.data() + sql.size(); ++tail) {
            if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
                sqlite3_finalize(stmt);
                error_ = "one statement at a time";
                return nullptr;
            }
        }
        // A read-only connection refuses writes itself; the engine's own verdict on
        // the statement also keeps out what the open mode does not cover.
        if (readOnly_ && !sqlite3_stmt_readonly(stmt)) {
            sqlite3_finalize(stmt);
            error_ = "the database is open read-only: the statement would change it";
            return nullptr;
        }
        return std::make_unique<SqliteStatement>(db_, stmt, &error_);
    }
    // For columns {a, b} of table t this builds "INSERT INTO t (a, b) VALUES ($1, $2)". Names are
    // pasted in verbatim, so they must be valid identifiers. On a read-only database Prepare
    // refuses the INSERT, and this returns null.
    std::unique_ptr<RowWriter> Writer(std::string_view table, const std::vector<std::string>& columns) override {
        std::string sql = "INSERT INTO " + std::string(table) + " (";
        std::string values;
        for (size_t i = 0; i < columns.size(); ++i) {
            sql += (i ? ", " : "") + columns[i];
            values += (i ? ", $" : "$") + std::to_string(i + 1);
        }
        sql += ") VALUES (" + values + ")";
        auto st = Prepare(sql);
        if (!st) return nullptr;
        return std::make_unique<SqliteWriter>(std::move(st));
    }

private:
    sqlite3* db_;
    bool readOnly_;
};

}  // namespace

// Read-only mode opens without creating the file; read-write mode creates it if it is missing.
// With NOMUTEX the connection must be used by one thread at a time.
std::unique_ptr<Database> OpenSqlite(const std::string& path, OpenMode mode, std::string* error) {
    sqlite3* db = nullptr;
    const bool readOnly = mode == OpenMode::ReadOnly;
    const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        *error = path + ": " + (db ? sqlite3_errmsg(db) : "cannot be opened");
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 10 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 10000);
    if (readOnly && sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = path + ": " + sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return nullptr;
    }
    // From here `out` owns the handle, so each early return below closes it by destroying `out`.
    auto out = std::make_unique<SqliteDatabase>(db, readOnly);
    // Readers keep reading the last committed machine while the next one is written.
    if (!readOnly && (!out->Exec("PRAGMA journal_mode=WAL") || !out->Exec("PRAGMA synchronous=NORMAL"))) {
        *error = path + ": " + out->Error();
        return nullptr;
    }
    return out;
}

}  // namespace corvane::site
