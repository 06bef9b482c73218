// The PostgreSQL back end through libpq: every statement is sent with its
// parameters apart (one statement per call, by the extended protocol), bulk rows as
// a COPY stream; a read-only connection makes every transaction read-only.
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "site/database.h"

namespace corvane::site {
namespace {

// Calls PQclear when the owning Result goes out of scope, so every early return in the statement
// and writer code releases libpq's result memory.
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq messages usually end in a newline. For example, "ERROR:  x\n" becomes "ERROR:  x". A null
// message gives an empty string.
std::string Trimmed(const char* message) {
    std::string s = message ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Runs lazily. Bind only stores the parameter texts; the first Step executes the whole statement
// and keeps every row in result_; later Steps move row_ through them. Errors are written to the
// owning database's error string.
class PgStatement final : public Statement {
public:
    PgStatement(PGconn* conn, std::string sql, std::string* error) : conn_(conn), sql_(std::move(sql)), error_(error) {}

    // Dropping any held result makes the next Step run again with these values. Integers are sent
    // as decimal text; text and blobs are sent as their bytes; a null leaves an empty text.
    bool Bind(std::span<const Value> values) override {
        result_.reset();
        texts_.assign(values.size(), std::string());
        kinds_.assign(values.size(), Value::Null);
        for (size_t i = 0; i < values.size(); ++i) {
            kinds_[i] = values[i].kind;
            if (values[i].kind == Value::Int) texts_[i] = std::to_string(values[i].number);
            else if (values[i].kind != Value::Null) texts_[i] = std::string(values[i].bytes);
        }
        return true;
    }
    // Returns 1 while a row is current, 0 after the last row, and -1 on failure with the message
    // stored.
    int Step() override {
        if (!result_) {
            std::vector<const char*> params(texts_.size());
            std::vector<int> lengths(texts_.size()), formats(texts_.size());
            for (size_t i = 0; i < texts_.size(); ++i) {
                // A null pointer marks a NULL parameter. Blobs use binary format (1), so their
                // bytes are sent unchanged; other values use text format (0), where the server
                // ignores the length.
                params[i] = kinds_[i] == Value::Null ? nullptr : texts_[i].c_str();
                lengths[i] = int(texts_[i].size());
                formats[i] = kinds_[i] == Value::Blob ? 1 : 0;
            }
            // No parameter types are passed, so the server infers each parameter's type from the
            // statement. The final 0 asks for results in text form.
            result_.reset(PQexecParams(conn_, sql_.c_str(), int(params.size()), nullptr, params.data(),
                                       lengths.data(), formats.data(), 0));
            // row_ starts before the first row, so the increment below lands on row 0.
            row_ = -1;
            const ExecStatusType st = PQresultStatus(result_.get());
            if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
                *error_ = Trimmed(PQresultErrorMessage(result_.get()));
                result_.reset();
                return -1;
            }
        }
        // Three rows make the Steps return 1, 1, 1 and then 0. A command without rows has zero
        // tuples, so its first Step returns 0.
        if (++row_ < PQntuples(result_.get())) return 1;
        result_.reset();  // done: the next Step runs the statement again
        return 0;
    }
    // After the last Step has reset result_, these accessors report no columns and nulls.
    int ColumnCount() const override { return result_ ? PQnfields(result_.get()) : 0; }
    std::string ColumnName(int i) const override { return result_ ? PQfname(result_.get(), i) : ""; }
    bool IsNull(int i) const override { return !result_ || PQgetisnull(result_.get(), row_, i); }
    bool IsInteger(int i) const override {
        // int8, int2, int4: the built-in type numbers, fixed in every server.
        const Oid t = result_ ? PQftype(result_.get(), i) : 0;
        return t == 20 || t == 21 || t == 23;
    }
    std::string Text(int i) const override {
        if (!result_) return {};
        return std::string(PQgetvalue(result_.get(), row_, i), size_t(PQgetlength(result_.get(), row_, i)));
    }
    // Parses the decimal text of the current row; a null column gives 0.
    int64_t Int(int i) const override { return IsNull(i) ? 0 : std::stoll(Text(i)); }

private:
    PGconn* conn_;
    std::string sql_;
    std::string* error_;
    std::vector<std::string> texts_;
    std::vector<Value::Kind> kinds_;
    Result result_;
    int row_ = -1;
};

// Rows in COPY's text format: tab-separated, \N for NULL, backslash escapes.
class PgWriter final : public RowWriter {
public:
    // Keeps a raw pointer to the connection and to the database's error string, so it must not
    // outlive the database.
    PgWriter(PGconn* conn, std::string* error) : conn_(conn), error_(error) {}
    // If a COPY was begun but Finish never ran, ending it with an error message makes the server
    // abort it. Draining its results leaves the connection ready for the next command.
    ~PgWriter() override {
        if (open_) PQputCopyEnd(conn_, "abandoned");
        DrainResults();
    }
    // The COPY starts with the first row: a table that gets none costs no round trip.
    void Prepare(std::string sql) { sql_ = std::move(sql); }
    // The server must answer the COPY with PGRES_COPY_IN before any data may be sent.
    bool Start() {
        Result r(PQexec(conn_, sql_.c_str()));
        if (PQresultStatus(r.get()) != PGRES_COPY_IN) {
            *error_ = Trimmed(PQresultErrorMessage(r.get()));
            return false;
        }
        open_ = true;
        return true;
    }
    // Rows accumulate in buffer_ and go to the server once it holds kChunk bytes or more. For
    // example, 1 KB rows are sent about every 256 rows.
    bool Row(std::span<const Value> values) override {
        static const char kHex[] = "0123456789abcdef";
        if (!open_ && !Start()) return false;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) buffer_ += '\t';
            const Value& v = values[i];
            switch (v.kind) {
                case Value::Null: buffer_ += "\\N"; break;
                case Value::Int: buffer_ += std::to_string(v.number); break;
                case Value::Text:
                    // Only the four characters that COPY's text format treats specially are
                    // escaped; all other bytes pass through unchanged.
                    for (char c : v.bytes) {
                        switch (c) {
                            case '\\': buffer_ += "\\\\"; break;
                            case '\t': buffer_ += "\\t"; break;
                            case '\n': buffer_ += "\\n"; break;
                            case '\r': buffer_ += "\\r"; break;
                            default: buffer_ += c;
                        }
                    }
                    break;
                case Value::Blob:
                    // Blobs use bytea's hex form, whose backslash is doubled for COPY's own
                    // escaping. Bytes 0x0A 0xFF become \\x0aff.
                    buffer_ += "\\\\x";
                    for (unsigned char c : v.bytes) {
                        buffer_ += kHex[c >> 4];
                        buffer_ += kHex[c & 15];
                    }
                    break;
            }
        }
        buffer_ += '\n';
        return buffer_.size() < kChunk || Flush();
    }
    // Sends the rest of the buffer, ends the COPY and reads the command's result. open_ is cleared
    // first, so the destructor never abandons a COPY that has already ended.
    bool Finish() override {
        if (!open_) return true;  // no rows
        if (!Flush()) return false;
        open_ = false;
        if (PQputCopyEnd(conn_, nullptr) != 1) {
            *error_ = Trimmed(PQerrorMessage(conn_));
            return false;
        }
        return DrainResults();
    }

private:
    static constexpr size_t kChunk = 256 * 1024;
    bool Flush() {
        if (buffer_.empty()) return true;
        if (PQputCopyData(conn_, buffer_.data(), int(buffer_.size())) != 1) {
            *error_ = Trimmed(PQerrorMessage(conn_));
            return false;
        }
        buffer_.clear();
        return true;
    }
    // libpq requires reading results until PQgetResult returns null before it accepts another
    // command. Any result that is not COMMAND_OK leaves its message in error_ and makes the call
    // false.
    bool DrainResults() {
        bool ok = true;
        while (PGresult* r = PQgetResult(conn_)) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                *error_ = Trimmed(PQresultErrorMessage(r));
                ok = false;
            }
            PQclear(r);
        }
        return ok;
    }
    PGconn* conn_;
    std::string* error_;
    std::string sql_, buffer_;
    bool open_ = false;
};

// Owns the connection and closes it in its destructor. Statements and writers hold raw pointers to
// the connection and to error_.
class PgDatabase final : public Database {
public:
    explicit PgDatabase(PGconn* conn) : conn_(conn) {}
    ~PgDatabase() override { PQfinish(conn_); }
    Backend Kind() const override { return Backend::Postgres; }
    const char* BlobType() const override { return "BYTEA"; }

    std::unique_ptr<Statement> Prepare(std::string_view sql) override {
        return std::make_unique<PgStatement>(conn_, std::string(sql), &error_);
    }
    // Builds the COPY text from the names as given. For example, table "catalog" with columns
    // {"line", "name"} gives "COPY catalog (line, name) FROM STDIN".
    std::unique_ptr<RowWriter> Writer(std::string_view table, const std::vector<std::string>& columns) override {
        std::string sql = "COPY " + std::string(table) + " (";
        for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
        sql += ") FROM STDIN";
        auto w = std::make_unique<PgWriter>(conn_, &error_);
        w->Prepare(std::move(sql));
        return w;
    }

private:
    PGconn* conn_;
};

}  // namespace

// The 1 passed to PQconnectdbParams lets libpq read a connection string or URI in the dbname value
// as full connection parameters. Read-only mode sets default_transaction_read_only through the
// server options. connect_timeout is 10 seconds.
std::unique_ptr<Database> OpenPostgres(const std::string& conninfo, OpenMode mode, std::string* error) {
    const char* keys[] = {"dbname", "client_encoding", "options", "connect_timeout", nullptr};
    const char* values[] = {conninfo.c_str(), "UTF8",
                            mode == OpenMode::ReadOnly ? "-c default_transaction_read_only=on" : "", "10",
                            nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        *error = "PostgreSQL: " + Trimmed(conn ? PQerrorMessage(conn) : "out of memory");
        PQfinish(conn);
        return nullptr;
    }
    auto db = std::make_unique<PgDatabase>(conn);
    // Suppresses server notices below warning level. On failure, the connection is closed when db
    // is destroyed on return.
    if (!db->Exec("SET client_min_messages = warning")) {
        *error = "PostgreSQL: " + db->Error();
        return nullptr;
    }
    return db;
}

}  // namespace corvane::site
