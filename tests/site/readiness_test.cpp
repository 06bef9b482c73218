// Readiness from the site database, the same cases on both back ends: the catalog
// table is replaced whole or not at all, an older database gains it without losing
// rows, every program is marked by its deciding row, and a machine is its worst
// program together with its BIOS verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "site/readiness.h"
#include "site/schema.h"
#include "tests/support/sitedb.h"

namespace corvane::site {
namespace {

namespace fs = std::filesystem;
using testsupport::DbKind;

constexpr char kCatalog[] =
    "name,size,version,product,vendor,status,note\n"
    "A.EXE,,,Alpha,Alpha Soft,compliant,\n"
    "B.EXE,,,Beta,Beta Soft,compliant with upgrade,get 2.0\n"
    "C.EXE,,,Gamma,Gamma Soft,not compliant,replace it\n"
    "WORD.EXE,,-7.99,Word,Maker,not compliant,too old\n"
    "WORD.EXE,,8.0-,Word,Maker,compliant,\n"
    "*.TMP,,,,,compliant,scratch files\n";

// A parse failure is recorded with its line and reason, and whatever c holds by then is still
// returned.
Catalog Parsed(const std::string& csv) {
    Catalog c;
    CatalogProblem problem;
    EXPECT_TRUE(ParseCatalog(csv, &c, &problem)) << problem.line << ": " << problem.reason;
    return c;
}

class ReadinessTest : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("cvready-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        url_ = test_.Make(GetParam(), dir_.string());
        // An empty URL leaves db_ null and the schema unmade; every test starts with
        // CORVANE_NEED_DATABASE(url_) before touching db_.
        if (url_.empty()) return;
        std::string error;
        db_ = OpenDatabase(url_, OpenMode::ReadWrite, &error);
        ASSERT_TRUE(db_) << error;
        // EnsureSchema makes the machines, scan_sets, files, versions, catalog and site_info
        // tables that Machine and the queries use.
        ASSERT_TRUE(EnsureSchema(*db_, &error)) << error;
    }
    void TearDown() override {
        db_.reset();
        fs::remove_all(dir_);
    }
    // A machine with its BIOS flags, the state of its ingested scan and its files
    // ("NAME" or "NAME@a.b.c.d" for a file with version data).
    void Machine(int64_t n, int64_t biosFlags, const char* state, const std::vector<std::string>& files) {
        // m binds the number and BIOS flags, s the number and scan state; every machine points at
        // scan set 1, which is marked active.
        const Value m[] = {Value::Of(n), Value::Of(biosFlags)}, s[] = {Value::Of(n), Value::Of(std::string_view(state))};
        Insert("INSERT INTO machines (machine_number, computer_name, bios_flags, scan_set) VALUES ($1, 'PC', $2, 1)", m);
        Insert("INSERT INTO scan_sets (machine_number, set_number, active, state) VALUES ($1, 1, 1, $2)", s);
        for (size_t i = 0; i < files.size(); ++i) {
            // Without '@', find returns npos and substr keeps the whole string as the name.
            const std::string name = files[i].substr(0, files[i].find('@')), path = "C:\\APPS\\" + name;
            const Value f[] = {Value::Of(n), Value::Of(int64_t(i)), Value::Of(path), Value::Of(name)};
            Insert("INSERT INTO files (machine_number, file_index, path, short_name, size) VALUES ($1, $2, $3, $4, 100)", f);
            // Plain names get no versions row; this is what leaves machine 1012's WORD.EXE
            // unknown.
            if (files[i].find('@') == std::string::npos) continue;
            int a = 0, b = 0, c = 0, d = 0;
            // Version parts missing from the text stay 0.
            std::sscanf(files[i].c_str() + name.size() + 1, "%d.%d.%d.%d", &a, &b, &c, &d);
            const std::string dotted = files[i].substr(name.size() + 1);
            const Value v[] = {Value::Of(n), Value::Of(int64_t(i)), Value::Of(path), Value::Of(dotted),
                               Value::Of(int64_t(a) << 16 | b), Value::Of(int64_t(c) << 16 | d)};
            Insert("INSERT INTO versions (machine_number, request_index, path, file_version, file_version_high,"
                   " file_version_low, product_name) VALUES ($1, $2, $3, $4, $5, $6, 'Product')",
                   v);
        }
    }
    // The && chain stops at the first failure. An ASSERT in this void helper returns only from the
    // helper, so the calling test runs on after a failed insert.
    void Insert(const char* sql, std::span<const Value> values) {
        auto st = db_->Prepare(sql);
        ASSERT_TRUE(st && st->Bind(values) && st->Step() == 0) << sql << ": " << db_->Error();
    }
    fs::path dir_;
    testsupport::TestDatabase test_;
    std::string url_;
    std::unique_ptr<Database> db_;
};

TEST_P(ReadinessTest, AMachineIsItsWorstProgramTogetherWithItsBiosVerdict) {
    CORVANE_NEED_DATABASE(url_);
    // The expected verdict is computed with DecodeY2kVerdict from the same flags, so the test
    // checks that the flags are carried through, not what they mean.
    constexpr int64_t kPass = 0x0F, kFailCentury = 0x09, kFailLeap = 0x0B, kNotTested = 0x08, kNotTestable = 0x18;
    using C = Compliance;
    // programs is the worst file status and readiness adds the BIOS. 1000 mixes compliant with
    // "with upgrade" and gets "with upgrade"; 1003 shows Unknown beating that; 1004 shows
    // NotCompliant beating Unknown. 1006 and 1007 have no files, so their programs are Compliant.
    // 1008 and 1009 are Unknown despite A.EXE because their scans are not complete.
    struct Case {
        int64_t number, bios;
        const char* state;
        std::vector<std::string> files;
        C programs, readiness;
    } const cases[] = {
        {1000, kPass, "complete", {"A.EXE", "B.EXE", "X.TMP"}, C::CompliantWithUpgrade, C::CompliantWithUpgrade},
        {1001, kFailCentury, "complete", {"A.EXE"}, C::Compliant, C::NotCompliant},
        {1002, kFailLeap, "complete", {"A.EXE"}, C::Compliant, C::NotCompliant},
        {1003, kPass, "complete", {"A.EXE", "UNLISTED.EXE", "B.EXE"}, C::Unknown, C::Unknown},
        {1004, kPass, "complete", {"B.EXE", "C.EXE", "UNLISTED.EXE"}, C::NotCompliant, C::NotCompliant},
        {1005, kNotTested, "complete", {"A.EXE"}, C::Compliant, C::Unknown},
        {1006, kNotTestable, "complete", {}, C::Compliant, C::Unknown},
        {1007, kPass, "complete", {}, C::Compliant, C::Compliant},
        {1008, kPass, "under way", {"A.EXE"}, C::Unknown, C::Unknown},
        {1009, kPass, "truncated", {"A.EXE"}, C::Unknown, C::Unknown},
        {1010, kPass, "complete", {"WORD.EXE@8.0.0.1"}, C::Compliant, C::Compliant},
        {1011, kPass, "complete", {"WORD.EXE@7.0.1.0", "A.EXE"}, C::NotCompliant, C::NotCompliant},
        {1012, kPass, "complete", {"WORD.EXE"}, C::Unknown, C::Unknown},  // no version data: no range holds it
        {1013, kFailCentury, "complete", {"C.EXE"}, C::NotCompliant, C::NotCompliant},
    };
    // Machines are inserted in case order, and the query must return them in that order for the
    // index-by-index comparison.
    for (const Case& c : cases) Machine(c.number, c.bios, c.state, c.files);
    std::string error;
    const Catalog catalog = Parsed(kCatalog);
    std::vector<MachineReadiness> machines;
    ASSERT_TRUE(QueryMachineReadiness(*db_, catalog, &machines, &error)) << error;
    ASSERT_EQ(machines.size(), std::size(cases));
    for (size_t i = 0; i < machines.size(); ++i) {
        const Case& c = cases[i];
        const MachineReadiness& m = machines[i];
        SCOPED_TRACE(c.number);
        EXPECT_EQ(m.machine, c.number);
        EXPECT_EQ(m.verdict, DecodeY2kVerdict(uint16_t(c.bios)));
        EXPECT_EQ(ComplianceText(m.programs), std::string(ComplianceText(c.programs)));
        EXPECT_EQ(ComplianceText(m.readiness), std::string(ComplianceText(c.readiness)));
        EXPECT_EQ(m.scanComplete, std::string(c.state) == "complete");
        int total = 0;
        // Every file is counted under exactly one status, so the counts add up to the file count.
        for (int n : m.counts) total += n;
        EXPECT_EQ(total, int(c.files.size()));
    }
    // Machine 1004 has B.EXE (with upgrade), C.EXE (not compliant) and UNLISTED.EXE (unknown), one
    // of each.
    EXPECT_EQ(machines[4].counts[size_t(C::NotCompliant)], 1);
    EXPECT_EQ(machines[4].counts[size_t(C::Unknown)], 1);
    EXPECT_EQ(machines[4].counts[size_t(C::CompliantWithUpgrade)], 1);

    // Each program with its deciding row.
    std::vector<ProgramReadiness> programs;
    // Programs come in file order, WORD.EXE first; its row points at the deciding catalog row,
    // here the "-7.99" one with its note and vendor.
    ASSERT_TRUE(QueryProgramReadiness(*db_, catalog, 1011, &programs, &error)) << error;
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs[0].name, "WORD.EXE");
    EXPECT_EQ(programs[0].path, "C:\\APPS\\WORD.EXE");
    EXPECT_EQ(programs[0].version, "7.0.1.0");
    EXPECT_EQ(programs[0].status, C::NotCompliant);
    ASSERT_NE(programs[0].row, nullptr);
    EXPECT_EQ(programs[0].row->note, "too old");
    EXPECT_EQ(programs[0].row->vendor, "Maker");
    EXPECT_EQ(programs[1].status, C::Compliant);
    // The second file of 1003 is UNLISTED.EXE: no catalog row decides it and it has no versions
    // row, so its row is null and its version empty.
    ASSERT_TRUE(QueryProgramReadiness(*db_, catalog, 1003, &programs, &error)) << error;
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs[1].status, C::Unknown);
    EXPECT_EQ(programs[1].row, nullptr);
    EXPECT_EQ(programs[1].version, "");
}

TEST_P(ReadinessTest, SoftwareIsListedWithItsStatus) {
    CORVANE_NEED_DATABASE(url_);
    Machine(1000, 0x0F, "complete", {"WORD.EXE@7.0.0.0", "A.EXE"});
    Machine(1001, 0x0F, "complete", {"WORD.EXE@8.0.0.0", "A.EXE", "ODD.EXE"});
    Machine(1002, 0x0F, "complete", {"WORD.EXE@8.0.0.0"});
    const Catalog catalog = Parsed(kCatalog);
    std::string error;
    QueryResult r;
    ASSERT_TRUE(QuerySoftwareReadiness(*db_, catalog, SoftwareFilter{}, {}, &r, &error)) << error;
    std::vector<std::string> lines;
    for (const auto& row : r.rows) {
        std::string line;
        for (const Cell& c : row) line += c.text + "|";
        lines.push_back(line);
    }
    EXPECT_EQ(r.columns, (std::vector<std::string>{"kind", "program", "version", "status", "machines", "note"}));
    // The expected rows run by kind, then program, then version, and machines is a count of
    // machines. Product rows come from the versions rows' product name, shown upper-cased, and
    // take the status of the WORD.EXE version they carry.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "file|A.EXE||compliant|2||",
                         "file|ODD.EXE||unknown|1||",
                         "file|WORD.EXE|7.0.0.0|not compliant|1|too old|",
                         "file|WORD.EXE|8.0.0.0|compliant|2||",
                         "product|PRODUCT|7.0.0.0|not compliant|1|too old|",
                         "product|PRODUCT|8.0.0.0|compliant|2||",
                     }));

    SoftwareFilter filter;
    filter.machines = true;
    filter.nameGlob = "w*";
    ASSERT_TRUE(QuerySoftwareReadiness(*db_, catalog, filter, {Compliance::NotCompliant, Compliance::Unknown}, &r, &error))
        << error;
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][1].text, "WORD.EXE");
    EXPECT_EQ(r.rows[0][3].text, "not compliant");
    EXPECT_EQ(r.rows[0][4].text, "1000");
}

TEST_P(ReadinessTest, ACatalogIsReplacedWholeOrNotAtAll) {
    CORVANE_NEED_DATABASE(url_);
    std::string error;
    const Catalog first = Parsed(kCatalog);
    ASSERT_TRUE(StoreCatalog(*db_, first, &error)) << error;
    Catalog loaded;
    ASSERT_TRUE(LoadCatalog(*db_, &loaded, &error)) << error;
    EXPECT_EQ(CatalogCsv(loaded), CatalogCsv(first));
    // The loaded row keeps its source line: header 1, A.EXE 2, B.EXE 3.
    EXPECT_EQ(loaded.rows.at(1).line, 3);

    // A catalog the database refuses part of the way (two rows of one line) leaves
    // the old one whole.
    Catalog bad = Parsed("name,size,version,product,vendor,status,note\nNEW.EXE,,,,,compliant,\nNEW2.EXE,,,,,unknown,\n");
    // Giving both rows the same line makes the database refuse the second insert partway through
    // the replacement.
    bad.rows[1].line = bad.rows[0].line;
    EXPECT_FALSE(StoreCatalog(*db_, bad, &error));
    ASSERT_TRUE(LoadCatalog(*db_, &loaded, &error)) << error;
    EXPECT_EQ(CatalogCsv(loaded), CatalogCsv(first));

    // Storing the second catalog must drop every row of the first, so only ONLY.EXE loads back.
    const Catalog second = Parsed("name,size,version,product,vendor,status,note\nONLY.EXE,42,1.0,P,V,compliant,n\n");
    ASSERT_TRUE(StoreCatalog(*db_, second, &error)) << error;
    ASSERT_TRUE(LoadCatalog(*db_, &loaded, &error)) << error;
    EXPECT_EQ(CatalogCsv(loaded), CatalogCsv(second));
}

TEST_P(ReadinessTest, AnOlderDatabaseGainsTheCatalogAndKeepsItsRows) {
    CORVANE_NEED_DATABASE(url_);
    Machine(1000, 0x0F, "complete", {"A.EXE"});
    // The database as the first schema made it: no catalog table.
    ASSERT_TRUE(db_->Exec("DROP TABLE catalog")) << db_->Error();
    // Version 1 without a catalog table stands for a database from the first schema.
    ASSERT_TRUE(db_->Exec("UPDATE site_info SET value = '1' WHERE key = 'schema_version'"));
    std::string error;
    Catalog loaded;
    // LoadCatalog on such a database fails with an error that sends the user to cvadmin site.
    EXPECT_FALSE(LoadCatalog(*db_, &loaded, &error));
    EXPECT_NE(error.find("cvadmin site brings it up to date"), std::string::npos) << error;

    // EnsureSchema then brings the version up to kSchemaVersion and adds an empty catalog, and the
    // machine's one files row survives.
    ASSERT_TRUE(EnsureSchema(*db_, &error)) << error;
    QueryResult r;
    ASSERT_TRUE(RunQuery(*db_, "SELECT value FROM site_info WHERE key = 'schema_version'", {}, &r));
    EXPECT_EQ(r.rows.at(0).at(0).text, std::to_string(kSchemaVersion));
    ASSERT_TRUE(RunQuery(*db_, "SELECT COUNT(*) FROM files", {}, &r));
    EXPECT_EQ(r.rows.at(0).at(0).text, "1");
    ASSERT_TRUE(LoadCatalog(*db_, &loaded, &error)) << error;
    EXPECT_TRUE(loaded.rows.empty());
}

// Every TEST_P above runs once on SQLite and once on PostgreSQL, with DbKindName naming the
// instances.
INSTANTIATE_TEST_SUITE_P(Backends, ReadinessTest, ::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                         testsupport::DbKindName);

}  // namespace
}  // namespace corvane::site
