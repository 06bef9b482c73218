// The site database's interface, run against both back ends with the same cases:
// values travel as bound parameters and row-writer rows and come back unchanged,
// a read-only open refuses every write, and a database of another schema version
// is left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "site/database.h"
#include "site/schema.h"
#include "tests/support/sitedb.h"

namespace corvane::site {
namespace {

namespace fs = std::filesystem;
using testsupport::DbKind;

class DatabaseTest : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override {
        // The random suffix keeps runs that share the system's temporary directory apart, and
        // TearDown removes the whole directory again.
        dir_ = fs::temp_directory_path() / ("cvdb-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        // Make gives the URL for the back end under test; each test hands it to
        // CORVANE_NEED_DATABASE before opening anything.
        url_ = test_.Make(GetParam(), dir_.string());
    }
    void TearDown() override { fs::remove_all(dir_); }
    // EXPECT_TRUE records the open error without stopping, so every caller follows with
    // ASSERT_TRUE(db) to end the test on a null handle.
    std::unique_ptr<Database> Open(OpenMode mode) {
        std::string error;
        auto db = OpenDatabase(url_, mode, &error);
        EXPECT_TRUE(db) << error;
        return db;
    }
    fs::path dir_;
    testsupport::TestDatabase test_;
    std::string url_;
};

// A sample's label is printed with any failure; its value travels through both write paths below.
struct Sample {
    const char* what;
    Value value;
};

// The explicit length 8 keeps the leading NUL byte; built from the literal alone the string would
// end there and be empty.
const std::string kBlobBytes("\x00\xFF\\x'\"\t\n", 8);
// Each sample lands in just one of the txt, num or raw columns by its kind; null goes to txt, so
// its row is null in all three.
const Sample kSamples[] = {
    {"quotes and SQL", Value::Of(std::string_view("'); DROP TABLE t; --"))},
    {"UTF-8 beyond Latin-1", Value::Of(std::string_view("\xC3\x9C" "ber \xE6\x97\xA5\xE6\x9C\xAC"))},
    {"tab, newline, backslash", Value::Of(std::string_view("a\tb\nc\\d\\N"))},
    {"empty text", Value::Of(std::string_view(""))},
    {"null", Value::None()},
    {"bytes with NUL and 0xFF", Value::OfBlob(kBlobBytes)},
    {"largest unsigned 32-bit", Value::Of(int64_t(4294967295))},
    {"negative", Value::Of(int64_t(-1))},
};

TEST_P(DatabaseTest, ValuesComeBackAsTheyWentInByParameterAndByRowWriter) {
    CORVANE_NEED_DATABASE(url_);
    auto db = Open(OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    // The raw column's type name comes from the back end, so one CREATE TABLE text serves both.
    const std::string blob = db->BlobType();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (id BIGINT, way TEXT, txt TEXT, num BIGINT, raw " + blob + ")")) << db->Error();
    auto insert = db->Prepare("INSERT INTO t (id, way, txt, num, raw) VALUES ($1, $2, $3, $4, $5)");
    ASSERT_TRUE(insert) << db->Error();
    // The writer's column list matches the order of the row arrays built below.
    auto writer = db->Writer("t", {"id", "way", "txt", "num", "raw"});
    ASSERT_TRUE(writer) << db->Error();
    // The writer's rows go first: PostgreSQL's COPY holds the connection until it ends.
    for (size_t i = 0; i < std::size(kSamples); ++i) {
        const Value& v = kSamples[i].value;
        // The id is the sample's index and way names the path, so (i, way) finds each row again;
        // the "null" sample, for instance, is kind Null and writes null to txt, num and raw.
        const Value row[] = {Value::Of(int64_t(i)), Value::Of(std::string_view("writer")),
                             v.kind == Value::Text || v.kind == Value::Null ? v : Value::None(),
                             v.kind == Value::Int ? v : Value::None(), v.kind == Value::Blob ? v : Value::None()};
        ASSERT_TRUE(writer->Row(row)) << kSamples[i].what << ": " << db->Error();
    }
    // A failed Finish ends the test, since the readback expects every writer row to be present.
    ASSERT_TRUE(writer->Finish()) << db->Error();
    for (size_t i = 0; i < std::size(kSamples); ++i) {
        const Value& v = kSamples[i].value;
        const Value row[] = {Value::Of(int64_t(i)), Value::Of(std::string_view("statement")),
                             v.kind == Value::Text || v.kind == Value::Null ? v : Value::None(),
                             v.kind == Value::Int ? v : Value::None(), v.kind == Value::Blob ? v : Value::None()};
        // Step returns 0 for a statement that yields no row; the && skips Step after a failed
        // Bind.
        ASSERT_TRUE(insert->Bind(row) && insert->Step() == 0) << kSamples[i].what << ": " << db->Error();
    }
    auto select = db->Prepare("SELECT txt, num, raw FROM t WHERE id = $1 AND way = $2");
    ASSERT_TRUE(select);
    for (const char* way : {"writer", "statement"}) {
        for (size_t i = 0; i < std::size(kSamples); ++i) {
            SCOPED_TRACE(std::string(way) + ": " + kSamples[i].what);
            const Value key[] = {Value::Of(int64_t(i)), Value::Of(std::string_view(way))};
            // The one prepared select is rebound for each key; its previous run ended with Step
            // returning 0.
            ASSERT_TRUE(select->Bind(key));
            ASSERT_EQ(select->Step(), 1) << db->Error();
            const Value& v = kSamples[i].value;
            // Every sample that is not Text must read back as null here; "empty text" must come
            // back as a non-null empty string, not as null.
            EXPECT_EQ(select->IsNull(0), v.kind != Value::Text);
            if (v.kind == Value::Text) {
                EXPECT_EQ(select->Text(0), v.bytes);
            }
            EXPECT_EQ(select->IsNull(1), v.kind != Value::Int);
            if (v.kind == Value::Int) {
                EXPECT_EQ(select->Int(1), v.number);
                // IsInteger requires a typed integer, not digits as text; 4294967295 and -1 test
                // both ends past the signed 32-bit range.
                EXPECT_TRUE(select->IsInteger(1));
            }
            EXPECT_EQ(select->IsNull(2), v.kind != Value::Blob);
            if (v.kind == Value::Blob) {
                // Both back ends show bytes as \x and two hex digits a byte.
                std::string hex = "\\x";
                for (unsigned char c : v.bytes) {
                    // Three bytes hold two hex digits and the terminator; iterating as unsigned
                    // char keeps 0xFF as "ff" rather than a sign-extended value.
                    char b[3];
                    std::snprintf(b, sizeof b, "%02x", c);
                    hex += b;
                }
                EXPECT_EQ(select->Text(2), hex);
            }
            // A second Step returning 0 proves the key matched exactly one row.
            EXPECT_EQ(select->Step(), 0);
        }
    }
    QueryResult count;
    ASSERT_TRUE(RunQuery(*db, "SELECT COUNT(*) AS n FROM t", {}, &count)) << db->Error();
    // Eight samples written two ways each give 16 rows.
    EXPECT_EQ(count.rows.at(0).at(0).text, std::to_string(2 * std::size(kSamples)));
}

TEST_P(DatabaseTest, ReadOnlyOpenRefusesEveryWrite) {
    CORVANE_NEED_DATABASE(url_);
    {
        auto db = Open(OpenMode::ReadWrite);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->Exec("CREATE TABLE t (id BIGINT)") && db->Exec("INSERT INTO t (id) VALUES (1)")) << db->Error();
    }
    auto ro = Open(OpenMode::ReadOnly);
    ASSERT_TRUE(ro);
    // The list covers plain DML and DDL, a statement list whose first part only reads, and a
    // SELECT whose WITH clause deletes; each must fail.
    const char* const kWrites[] = {
        "INSERT INTO t (id) VALUES (2)",
        "UPDATE t SET id = 3",
        "DELETE FROM t",
        "DROP TABLE t",
        "CREATE TABLE u (id BIGINT)",
        "SELECT 1; DELETE FROM t",
        "WITH gone AS (DELETE FROM t RETURNING id) SELECT id FROM gone",
    };
    for (const char* sql : kWrites) {
        QueryResult r;
        EXPECT_FALSE(RunQuery(*ro, sql, {}, &r)) << sql;
    }
    QueryResult r;
    // The single row holding 1 shows that the refused INSERT, UPDATE and DELETEs changed nothing.
    ASSERT_TRUE(RunQuery(*ro, "SELECT id FROM t", {}, &r)) << ro->Error();
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0].text, "1");
}

TEST_P(DatabaseTest, SchemaIsMadeOnceAndAnotherVersionIsLeftAlone) {
    CORVANE_NEED_DATABASE(url_);
    auto db = Open(OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    std::string error;
    ASSERT_TRUE(EnsureSchema(*db, &error)) << error;
    // Running EnsureSchema on an already current database must also succeed and leave one version
    // row.
    ASSERT_TRUE(EnsureSchema(*db, &error)) << error;
    QueryResult r;
    ASSERT_TRUE(RunQuery(*db, "SELECT value FROM site_info WHERE key = 'schema_version'", {}, &r));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0].text, std::to_string(kSchemaVersion));

    // Marking the database as version 99 and dropping files sets up the refusal: EnsureSchema must
    // fail, name the version, and not recreate files.
    ASSERT_TRUE(db->Exec("UPDATE site_info SET value = '99' WHERE key = 'schema_version'"));
    ASSERT_TRUE(db->Exec("DROP TABLE files"));
    EXPECT_FALSE(EnsureSchema(*db, &error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
    // The query on files failing proves EnsureSchema made no tables in the other version's
    // database.
    EXPECT_FALSE(RunQuery(*db, "SELECT COUNT(*) FROM files", {}, &r)) << "the other version's tables were touched";
}

// Every TEST_P above runs once on SQLite and once on PostgreSQL, with DbKindName naming the
// instances.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseTest, ::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                         testsupport::DbKindName);

TEST(OpenDatabase, NamesThatCannotBeOpenedSayWhy) {
    struct Case {
        const char* url;
        const char* says;
    } const cases[] = {
        {"sqlite:", "no database named"},
        {"sqlite:/nonexistent-dir/x/corvane.db", "/nonexistent-dir/x/corvane.db"},
        {"postgresql://nobody@127.0.0.1:1/none", "PostgreSQL"},
    };
    for (const Case& c : cases) {
        std::string error;
        // Each URL must fail to open and its error must contain the expected fragment: an empty
        // SQLite name, a path under a missing directory, or a PostgreSQL server at port 1 on the
        // local host.
        EXPECT_FALSE(OpenDatabase(c.url, OpenMode::ReadWrite, &error)) << c.url;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.url << ": " << error;
    }
}

}  // namespace
}  // namespace corvane::site
