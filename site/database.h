// The site database: one narrow interface, two back ends (SQLite, embedded and the
// default; PostgreSQL through libpq), one schema. Every value reaches a statement
// as a bound parameter ($1, $2 ... in both back ends); bulk rows go through a row
// writer (prepared inserts in SQLite, a COPY stream in PostgreSQL). Nothing here
// throws; failures answer false or -1 and leave their text in Error().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::site {

// A parameter or row value. Texts and blobs are views: the caller keeps the bytes
// alive until the statement has been stepped or the row written. Texts must be
// valid UTF-8 without NUL bytes (common/utf8.h: ToUtf8).
struct Value {
    enum Kind { Null, Int, Text, Blob } kind = Null;
    int64_t number = 0;
    std::string_view bytes;

    static Value Of(int64_t v) { return {Int, v, {}}; }
    static Value Of(std::string_view text) { return {Text, 0, text}; }
    static Value OfBlob(std::string_view b) { return {Blob, 0, b}; }
    static Value None() { return {}; }
    // Null for an empty text.
    static Value OrNull(std::string_view text) { return text.empty() ? None() : Of(text); }
};

class Statement {
public:
    virtual ~Statement() = default;
    // Binds values to $1 ... $n, replacing any earlier binding; the statement starts over.
    virtual bool Bind(std::span<const Value> values) = 0;
    // 1 a row is ready, 0 done, -1 failed.
    virtual int Step() = 0;
    virtual int ColumnCount() const = 0;
    virtual std::string ColumnName(int i) const = 0;
    virtual bool IsNull(int i) const = 0;
    // The value is a whole number (an integer column or result).
    virtual bool IsInteger(int i) const = 0;
    virtual std::string Text(int i) const = 0;  // numbers as decimal text
    virtual int64_t Int(int i) const = 0;
};

// Rows appended to one table, fastest the back end allows; Finish() ends the batch.
class RowWriter {
public:
    virtual ~RowWriter() = default;
    virtual bool Row(std::span<const Value> values) = 0;
    virtual bool Finish() = 0;
};

enum class Backend { Sqlite, Postgres };

class Database {
public:
    virtual ~Database() = default;
    virtual Backend Kind() const = 0;
    // One statement without parameters; rows it answers are passed over.
    bool Exec(std::string_view sql) {
        auto st = Prepare(sql);
        if (!st) return false;
        int rc;
        while ((rc = st->Step()) == 1) {
        }
        return rc == 0;
    }
    virtual std::unique_ptr<Statement> Prepare(std::string_view sql) = 0;
    virtual std::unique_ptr<RowWriter> Writer(std::string_view table, const std::vector<std::string>& columns) = 0;
    // The back end's type of a column of bytes.
    virtual const char* BlobType() const = 0;
    const std::string& Error() const { return error_; }

    bool Begin() { return Exec("BEGIN"); }
    bool Commit() { return Exec("COMMIT"); }
    bool Rollback() { return Exec("ROLLBACK"); }

protected:
    std::string error_;
};

enum class OpenMode {
    ReadWrite,  // created when missing
    ReadOnly,   // every transaction is read-only, enforced by the back end
};

// "sqlite:PATH", a bare path (SQLite), or "postgresql://..." / "postgres://...".
// Null with `error` set when the database cannot be opened.
std::unique_ptr<Database> OpenDatabase(std::string_view url, OpenMode mode, std::string* error);
std::unique_ptr<Database> OpenSqlite(const std::string& path, OpenMode mode, std::string* error);
std::unique_ptr<Database> OpenPostgres(const std::string& conninfo, OpenMode mode, std::string* error);

// The database named by --db, or by default the SQLite file corvane.db in the site
// library directory.
std::string SiteDatabaseUrl(const std::string& siteDir, const std::string& given);

// The rows of one statement, every value as text.
struct Cell {
    std::string text;
    bool null = false;
    bool integer = false;
};
struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
};
bool RunQuery(Database& db, std::string_view sql, std::span<const Value> params, QueryResult* out);

}  // namespace corvane::site
