// cvadmin catalog run as an administrator would, against both back ends: a catalog
// is imported into a generated site, cvadmin software and cvadmin machines mark
// programs and machines by it, export gives back what import takes, a bad file
// changes nothing, and a new catalog replaces the old one whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/cvadmin.h"
#include "tests/support/json.h"
#include "tests/support/sitedb.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::CommandOutcome;
using testsupport::DbKind;
using testsupport::Json;
using testsupport::Slurp;

// Rows of every kind the generated site holds: its libraries and DOS programs by
// pattern, a program with version data by version range, one by its long name.
const std::string kCatalog =
    "name,size,version,product,vendor,status,note\n"
    "*.DLL,,,Libraries,Various,compliant,\n"
    "*.com,,,,,not compliant,\"DOS programs, \"\"old\"\" ones\"\n"
    "F0000000.EXE,,-2.99,Ledger Desk,Corvane Test Works,compliant with upgrade,get 3.0\n"
    "F0000000.EXE,,3.0-,Ledger Desk,Corvane Test Works,compliant,\n"
    "Program file 12.EXE,,,,,compliant,\"by its long name, caf\xC3\xA9\"\n";

// The same catalog as export writes it.
const std::string kExported =
    "name,size,version,product,vendor,status,note\r\n"
    "*.DLL,,,Libraries,Various,compliant,\r\n"
    "*.com,,,,,not compliant,\"DOS programs, \"\"old\"\" ones\"\r\n"
    "F0000000.EXE,,-2.99,Ledger Desk,Corvane Test Works,compliant with upgrade,get 3.0\r\n"
    "F0000000.EXE,,3.0-,Ledger Desk,Corvane Test Works,compliant,\r\n"
    "Program file 12.EXE,,,,,compliant,\"by its long name, caf\xC3\xA9\"\r\n";

// What kCatalog says of a program listed by file name: an oracle of its own.
std::string ExpectedStatus(const std::string& program, const std::string& version) {
    // Program names arrive uppercased, so the lowercase "*.com" row is matched here as ".COM".
    // Version ranges are judged by the leading whole number: "2.5" gives 2 and needs an upgrade,
    // while "3.1" gives 3 and is compliant. A program with no version falls through to unknown.
    if (program.ends_with(".DLL")) return "compliant";
    if (program.ends_with(".COM")) return "not compliant";
    if (program == "PROGRAM FILE 12.EXE") return "compliant";
    if (program == "PROGRAM FILE 0.EXE" && !version.empty())
        return std::stoi(version) < 3 ? "compliant with upgrade" : "compliant";
    return "unknown";
}

// Statuses rank from best (0) to worst (3), so a machine's readiness is the maximum over its
// programs. map::at throws on any other text, which fails the test on an unexpected status.
int Rank(const std::string& status) {
    static const std::map<std::string, int> kRanks = {
        {"compliant", 0}, {"compliant with upgrade", 1}, {"unknown", 2}, {"not compliant", 3}};
    return kRanks.at(status);
}

class CatalogCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps runs that share a temp directory apart.
        dir_ = fs::temp_directory_path() / ("cvcatalog-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "c");
        profile_ = (dir_ / "host.ini").string();
        // The host profile makes drive C a fixed drive at dir_/c.
        std::ofstream(profile_) << "[System]\nVersion=95\n[Drives]\nC=fixed," << (dir_ / "c").string() << "\n";
        site_ = (dir_ / "site").string();
        // init creates the site, then cvsitegen fills it with 10 machines and 60 files.
        ASSERT_EQ(Run({"init", site_}).code, 0);
        const CommandOutcome gen =
            testsupport::RunProgram(profile_, "cvsitegen", {site_, "--machines", "10", "--files", "60"}, dir_);
        ASSERT_EQ(gen.code, 0) << gen.err;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    CommandOutcome Run(const std::vector<std::string>& args) { return testsupport::RunCvadmin(profile_, args, dir_); }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        // Binary mode writes the text's LF line ends unchanged; the stored catalog later shows
        // that import rewrites them as CRLF.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    Json Document(const std::vector<std::string>& args) {
        // A failed command or unparsable output is recorded with EXPECT, not ASSERT, so the caller
        // gets an empty Json and the test goes on.
        const CommandOutcome r = Run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        Json j;
        EXPECT_TRUE(testsupport::ParseJson(r.out, &j)) << r.out.substr(0, 300);
        return j;
    }
    std::string CatalogFile() const { return site_ + "/CATALOG.CSV"; }

    fs::path dir_;
    std::string profile_, site_;
};

class CatalogBackends : public CatalogCommand, public ::testing::WithParamInterface<DbKind> {
protected:
    void SetUp() override {
        CatalogCommand::SetUp();
        // An empty URL means the back end is not available. Ingest is then skipped, and each test
        // stops at CORVANE_NEED_DATABASE.
        url_ = db_.Make(GetParam(), dir_.string());
        if (url_.empty()) return;
        // The site is ingested into the database before any catalog import.
        const CommandOutcome ingest = Run({"site", site_, "--db", url_});
        ASSERT_EQ(ingest.code, 0) << ingest.out << ingest.err;
    }
    // The catalog table of the database, one text per row.
    std::vector<std::string> DatabaseCatalog() {
        std::vector<std::string> rows;
        for (const Json& row : Document({"sql", site_, "--db", url_, "--json",
                                         "SELECT line, name, size, version, status, note FROM catalog ORDER BY line"})
                                   .items)
            rows.push_back(std::to_string(row["line"].Int()) + "|" + row["name"].text + "|" + row["size"].text + "|" +
                           row["version"].text + "|" + row["status"].text + "|" + row["note"].text);
        return rows;
    }
    testsupport::TestDatabase db_;
    std::string url_;
};

TEST_P(CatalogBackends, ImportedCatalogMarksProgramsAndMachines) {
    CORVANE_NEED_DATABASE(url_);
    // This snapshot of VIDUDU.LIB checks that import writes only CATALOG.CSV in the site.
    const std::string library = Slurp(site_ + "/VIDUDU.LIB");
    const CommandOutcome import = Run({"catalog", site_, "import", Write("catalog.csv", kCatalog), "--db", url_});
    ASSERT_EQ(import.code, 0) << import.err;
    // Five rows are counted because the header line is not a row.
    EXPECT_NE(import.out.find("5 catalog rows stored in CATALOG.CSV"), std::string::npos) << import.out;
    EXPECT_EQ(Slurp(site_ + "/VIDUDU.LIB"), library) << "the clients' library file is never touched";
    // The stored file is already in export form, with CRLF line ends.
    EXPECT_EQ(Slurp(CatalogFile()), kExported);

    // Every program listed by file name carries the status the catalog gives it.
    std::map<long long, int> worst;  // machine: the rank of its worst program
    std::set<std::string> seen;
    for (const Json& row : Document({"software", site_, "--db", url_, "--machines", "--json"}).items) {
        if (row["kind"].text != "file") continue;
        SCOPED_TRACE(row["program"].text + " " + row["version"].text);
        EXPECT_EQ(row["status"].text, ExpectedStatus(row["program"].text, row["version"].text));
        seen.insert(row["status"].text);
        const long long n = row["machine_number"].Int();
        // A machine's first program starts from rank 0, and each later program can only raise it.
        worst[n] = std::max(worst.count(n) ? worst[n] : 0, Rank(row["status"].text));
        if (row["status"].text == "not compliant") {
            EXPECT_EQ(row["note"].text, "DOS programs, \"old\" ones");
        }
    }
    // All four statuses appear, so every branch of ExpectedStatus is exercised.
    EXPECT_EQ(seen, (std::set<std::string>{"compliant", "compliant with upgrade", "unknown", "not compliant"}));

    // --status keeps the programs of that status alone.
    const Json upgrades = Document({"software", site_, "--db", url_, "--json", "--status", "compliant with upgrade"});
    ASSERT_FALSE(upgrades.items.empty());
    for (const Json& row : upgrades.items) EXPECT_EQ(row["status"].text, "compliant with upgrade");

    // A machine is its worst program together with its BIOS verdict; a scan that
    // has not seen everything leaves its programs unknown at best.
    std::map<long long, std::string> ingestedState;
    // The LEFT JOIN gives an empty state to a machine with no matching scan set, and that counts
    // as not complete below.
    for (const Json& row : Document({"sql", site_, "--db", url_, "--json",
                                     "SELECT m.machine_number AS n, s.state AS state FROM machines m LEFT JOIN scan_sets s"
                                     " ON s.machine_number = m.machine_number AND s.set_number = m.scan_set"})
                               .items)
        ingestedState[row["n"].Int()] = row["state"].text;
    std::set<std::string> readinessSeen;
    for (const Json& m : Document({"machines", site_, "--db", url_, "--json"}).items) {
        const long long n = m["machine_number"].Int();
        SCOPED_TRACE(n);
        int rank = worst.count(n) ? worst[n] : 0;
        // An incomplete scan raises the machine to at least unknown.
        if (ingestedState[n] != "complete") rank = std::max(rank, Rank("unknown"));
        const std::string& verdict = m["y2k_verdict"].text;
        // A PASS verdict adds nothing, any verdict starting with FAIL gives 3, and anything else
        // gives 2. For example, a worst program that needs an upgrade (1) with a complete scan and
        // a FAIL verdict ends at 3, not compliant.
        rank = std::max(rank, verdict == "PASS" ? 0 : verdict.starts_with("FAIL") ? 3 : 2);
        EXPECT_EQ(Rank(m["readiness"].text), rank) << m["readiness"].text << ", " << verdict;
        readinessSeen.insert(m["readiness"].text);
    }
    // At least two readiness values must occur, so the check is not passed by a site where every
    // machine is the same.
    EXPECT_GE(readinessSeen.size(), 2u);

    // What export writes, import takes back unchanged.
    const CommandOutcome exported = Run({"catalog", site_, "export"});
    ASSERT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(exported.out, kExported);
    // This is the round trip: export to a file, import that file, and export again, which must
    // give the same text.
    ASSERT_EQ(Run({"catalog", site_, "export", (dir_ / "again.csv").string()}).code, 0);
    ASSERT_EQ(Run({"catalog", site_, "import", (dir_ / "again.csv").string(), "--db", url_}).code, 0);
    EXPECT_EQ(Run({"catalog", site_, "export"}).out, kExported);
    const Json listed = Document({"catalog", site_, "list", "--json"});
    ASSERT_EQ(listed.items.size(), 5u);
    EXPECT_EQ(listed.items[2]["line"].Int(), 4);
    EXPECT_EQ(listed.items[2]["version"].text, "-2.99");
}

TEST_P(CatalogBackends, ABadCatalogIsRefusedWholeAndChangesNothing) {
    CORVANE_NEED_DATABASE(url_);
    ASSERT_EQ(Run({"catalog", site_, "import", Write("good.csv", kCatalog), "--db", url_}).code, 0);
    const std::string stored = Slurp(CatalogFile());
    const std::vector<std::string> inDatabase = DatabaseCatalog();
    ASSERT_EQ(inDatabase.size(), 5u);
    // The valid row comes before the bad one, which shows that a file is refused whole even when
    // some of its rows are valid.
    const std::string header = "name,size,version,product,vendor,status,note\n", good = "NEW.EXE,,,,,compliant,\n";
    struct Case {
        const char* what;
        std::string csv;
        const char* says;
    } const cases[] = {
        {"bad status", header + good + "A.EXE,,,,,fine,\n", "line 3: bad status \"fine\""},
        {"bad glob", header + good + "X.EXE,,,,,unknown,\nC:\\A*.EXE,,,,,unknown,\n",
         "line 4: bad file name \"C:\\A*.EXE\""},
        {"bad version range", header + "A.EXE,,2.0-1.0,,,unknown,\n", "line 2: bad version range \"2.0-1.0\""},
        {"bad size", header + good + "A.EXE,1e6,,,,unknown,\n", "line 3: bad size \"1e6\""},
        {"no header", good, "line 1: the first line must name the columns"},
        {"unclosed quote", header + good + "\"A.EXE,,,,,unknown,\n", "line 3: a quoted field is not closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each bad file must exit 1, name the line and fault, and leave both the stored file and
        // the database rows as they were.
        const CommandOutcome r = Run({"catalog", site_, "import", Write("bad.csv", c.csv), "--db", url_});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << r.err;
        EXPECT_EQ(Slurp(CatalogFile()), stored);
        EXPECT_EQ(DatabaseCatalog(), inDatabase);
    }
    // A refused import leaves no temporary file in the site.
    EXPECT_FALSE(fs::exists(site_ + "/CATALOG.TMP"));
}

TEST_P(CatalogBackends, AnImportTheDiskFailsLeavesTheOldCatalog) {
    CORVANE_NEED_DATABASE(url_);
    ASSERT_EQ(Run({"catalog", site_, "import", Write("good.csv", kCatalog), "--db", url_}).code, 0);
    const std::string stored = Slurp(CatalogFile());
    const std::vector<std::string> inDatabase = DatabaseCatalog();
    const std::string other = Write("other.csv", "name,size,version,product,vendor,status,note\nX.EXE,,,,,unknown,\n");
    // CORVANE_FAULT makes one call fail for the child process, given as call name, which call
    // (here the first), and the error.
    auto importWith = [&](const char* fault) {
        return testsupport::RunProgramWith(std::string(CORVANE_BIN) + "/cvadmin",
                                           {"CORVANE_HOST=" + profile_, std::string("CORVANE_FAULT=") + fault},
                                           {"catalog", site_, "import", other, "--db", url_}, dir_);
    };
    // A failed write, a failed sync and a failed rename must each leave the old catalog in both
    // places and no temporary file.
    for (const char* fault : {"pwrite:1:ENOSPC", "fsync:1:EIO", "rename:1:EIO"}) {
        SCOPED_TRACE(fault);
        const CommandOutcome r = importWith(fault);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << r.err;
        EXPECT_EQ(Slurp(CatalogFile()), stored);
        EXPECT_EQ(DatabaseCatalog(), inDatabase);
        EXPECT_FALSE(fs::exists(site_ + "/CATALOG.TMP"));
    }
    // A write that moves part of its bytes is carried on to the end.
    const CommandOutcome r = importWith("pwrite:1:short");
    // A short write is carried on to the end, so the import succeeds.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(CatalogFile()), "name,size,version,product,vendor,status,note\r\nX.EXE,,,,,unknown,\r\n");
    EXPECT_EQ(DatabaseCatalog(), (std::vector<std::string>{"2|X.EXE|||unknown|"}));
}

TEST_P(CatalogBackends, ANewCatalogReplacesTheOldOneWhole) {
    CORVANE_NEED_DATABASE(url_);
    ASSERT_EQ(Run({"catalog", site_, "import", Write("first.csv", kCatalog), "--db", url_}).code, 0);
    const std::string second = "name,size,version,product,vendor,status,note\n*.EXE,,,,,not compliant,every program\n";
    ASSERT_EQ(Run({"catalog", site_, "import", Write("second.csv", second), "--db", url_}).code, 0);
    EXPECT_EQ(DatabaseCatalog(), (std::vector<std::string>{"2|*.EXE|||not compliant|every program"}));
    EXPECT_EQ(Run({"catalog", site_, "export"}).out,
              "name,size,version,product,vendor,status,note\r\n*.EXE,,,,,not compliant,every program\r\n");
    std::set<std::string> statuses;
    for (const Json& row : Document({"software", site_, "--db", url_, "--json"}).items)
        if (row["kind"].text == "file" && row["program"].text.ends_with(".DLL")) statuses.insert(row["status"].text);
    // The DLLs, which the first catalog made compliant, fall back to unknown once it is replaced.
    EXPECT_EQ(statuses, (std::set<std::string>{"unknown"})) << "the first catalog's rows are gone";

    // cvadmin site loads the library's catalog; one edited into a bad state by hand
    // is refused and the database keeps the catalog it had.
    std::ofstream(CatalogFile(), std::ios::binary) << kCatalog << "Z.EXE,,,,,maybe,\n";
    const CommandOutcome ingest = Run({"site", site_, "--db", url_});
    EXPECT_EQ(ingest.code, 1);
    EXPECT_NE(ingest.out.find("catalog not loaded: CATALOG.CSV, line 7: bad status \"maybe\""), std::string::npos)
        << ingest.out;
    EXPECT_EQ(DatabaseCatalog(), (std::vector<std::string>{"2|*.EXE|||not compliant|every program"}));
    // Once the valid catalog is restored, cvadmin site loads its five rows.
    std::ofstream(CatalogFile(), std::ios::binary) << kCatalog;
    ASSERT_EQ(Run({"site", site_, "--db", url_}).code, 0);
    EXPECT_EQ(DatabaseCatalog().size(), 5u);
}

// Each CatalogBackends test runs once for SQLite and once for PostgreSQL, and DbKindName names the
// two instances.
INSTANTIATE_TEST_SUITE_P(Backends, CatalogBackends, ::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                         testsupport::DbKindName);

// These checks need no database: usage errors exit 2, errors at run time exit 1, and help exits 0.
TEST_F(CatalogCommand, CommandLines) {
    const std::string good = Write("good.csv", kCatalog);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;  // on standard error, or for --help on standard output
    } const cases[] = {
        {{"catalog"}, 2, "a site directory is needed"},
        {{"catalog", site_}, 2, "import, export or list"},
        {{"catalog", site_, "merge", good}, 2, "unknown action 'merge'"},
        {{"catalog", site_, "import"}, 2, "one CSV file"},
        {{"catalog", site_, "import", good, good}, 2, "one CSV file"},
        {{"catalog", site_, "export", "--json"}, 2, "no other options"},
        {{"catalog", site_, "list", "x.csv"}, 2, "no file"},
        {{"catalog", site_, "list", "--frob"}, 2, "unknown option '--frob'"},
        {{"software", site_, "--status", "ready"}, 2, "--status takes"},
        {{"catalog", site_, "import", (dir_ / "none.csv").string()}, 1, "none.csv: cannot be read"},
        {{"catalog", (dir_ / "c").string(), "import", good}, 1, "not a site library"},
        {{"catalog", "--help"}, 0, "name,size,version,product,vendor,status,note"},
        {{"catalog", site_, "import", "-h"}, 0, "The most specific matching row decides"},
    };
    for (const Case& c : cases) {
        // The last argument labels each case in the failure trace.
        SCOPED_TRACE(c.args.back());
        const CommandOutcome r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        // Help text is read from standard output; every error message is read from standard error.
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
    // None of the commands above creates a catalog file.
    EXPECT_FALSE(fs::exists(CatalogFile()));

    // A site without a catalog lists none and exports the header alone.
    EXPECT_EQ(Run({"catalog", site_, "export"}).out, "name,size,version,product,vendor,status,note\r\n");
    // With no catalog, list gives no rows.
    EXPECT_EQ(Document({"catalog", site_, "list", "--json"}).items.size(), 0u);
}

}  // namespace
}  // namespace corvane
