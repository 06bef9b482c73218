// cvadmin's site database commands run as an administrator would, against both
// back ends with the same cases: a generated site is ingested, what the database
// says is held against what `cvadmin inventory --json` and `cvadmin machines --json`
// say, and incremental runs change exactly what they should.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "host/file.h"
#include "tests/support/cvadmin.h"
#include "tests/support/json.h"
#include "tests/support/sitedb.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::CommandOutcome;
using testsupport::DbKind;
using testsupport::Json;

constexpr int kMachines = 12;

// The raw bytes of a stored name from a database row: name_bytes (as \x hex) when
// the name is not UTF-8, else the text.
std::string RawName(const Json& row) {
    const Json& raw = row["name_bytes"];
    if (raw.kind != Json::String) return row["long_name"].text;
    std::string out;
    for (size_t i = 2; i + 1 < raw.text.size(); i += 2) out += char(std::stoi(raw.text.substr(i, 2), nullptr, 16));
    return out;
}

class SiteDbTest : public ::testing::Test {
protected:
    // Builds the site every test works on: a host profile whose drive C is a fresh directory, an
    // initialised site library, and a generated site of kMachines machines with hostile names.
    // SiteDbBackends calls it from SetUp; SiteDbTest has no SetUp, so its tests must call it
    // first.
    void MakeSite() {
        // A random number names the directory, so each run works in its own tree under the system
        // temporary directory, removed again in TearDown.
        dir_ = fs::temp_directory_path() / ("cvsitedb-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "c");
        profile_ = (dir_ / "host.ini").string();
        // The stream is a temporary, so the profile is flushed and closed at the end of this
        // statement, before the first Run reads it.
        std::ofstream(profile_) << "[System]\nVersion=95\n[Drives]\nC=fixed," << (dir_ / "c").string() << "\n";
        site_ = (dir_ / "site").string();
        ASSERT_EQ(Run("cvadmin", {"init", site_}).code, 0);
        // The tests below rely on what this generation gives: every verdict in kVerdicts, all four
        // scan states, and the three hostile names.
        const CommandOutcome gen = Run("cvsitegen", {site_, "--machines", std::to_string(kMachines), "--files", "120",
                                                     "--hostile"});
        ASSERT_EQ(gen.code, 0) << gen.err;
    }
    // The error_code overload is used so that a directory that cannot be removed does not throw
    // out of TearDown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Every program, cvadmin and cvsitegen alike, runs with the same host profile and the
    // fixture's temporary directory.
    CommandOutcome Run(const std::string& program, const std::vector<std::string>& args) {
        return testsupport::RunProgram(profile_, program, args, dir_);
    }
    // The rows of one query through `cvadmin sql --json`.
    std::vector<Json> Sql(const std::string& url, const std::string& query) {
        // The checks here are EXPECTs, so a failing query or unparsable output is reported and the
        // test goes on with whatever items the parsed document holds.
        const CommandOutcome r = Run("cvadmin", {"sql", site_, "--db", url, "--json", query});
        EXPECT_EQ(r.code, 0) << query << ": " << r.err;
        Json j;
        EXPECT_TRUE(testsupport::ParseJson(r.out, &j)) << r.out;
        return j.items;
    }
    // Parses the whole standard output of one cvadmin command as JSON; on failure only the first
    // 200 characters are shown.
    Json Document(const std::vector<std::string>& args) {
        const CommandOutcome r = Run("cvadmin", args);
        EXPECT_EQ(r.code, 0) << r.err;
        Json j;
        EXPECT_TRUE(testsupport::ParseJson(r.out, &j)) << r.out.substr(0, 200);
        return j;
    }
    // For example, machine 1002 gives <site>/F1002.Y2K, the same name the ingest summary prints
    // for a skipped machine.
    std::string ResultFile(int number) const { return site_ + "/F" + std::to_string(number) + ".Y2K"; }
    std::map<long long, long long> FileCounts(const std::string& url) {
        std::map<long long, long long> counts;
        // A correlated subquery rather than a join with GROUP BY, so a machine with no file rows
        // still appears with a count of 0. The map is keyed by machine number so that runs can be
        // compared machine by machine.
        for (const Json& row : Sql(url, "SELECT m.machine_number AS n, (SELECT COUNT(*) FROM files f WHERE "
                                        "f.machine_number = m.machine_number) AS files FROM machines m"))
            counts[row["n"].Int()] = row["files"].Int();
        return counts;
    }

    fs::path dir_;
    std::string profile_, site_;
};

class SiteDbBackends : public SiteDbTest, public ::testing::WithParamInterface<DbKind> {
protected:
    void SetUp() override {
        MakeSite();
        // Make returns the database URL for this back end; each test passes it to
        // CORVANE_NEED_DATABASE before using it.
        url_ = db_.Make(GetParam(), dir_.string());
    }
    testsupport::TestDatabase db_;
    std::string url_;
};

TEST_P(SiteDbBackends, IngestAgreesWithInventoryAndMachines) {
    CORVANE_NEED_DATABASE(url_);
    const CommandOutcome ingest = Run("cvadmin", {"site", site_, "--db", url_});
    ASSERT_EQ(ingest.code, 0) << ingest.out << ingest.err;
    // On a fresh database every machine is new, so all 12 are ingested. The count is written out
    // in the text, so it must follow kMachines.
    EXPECT_NE(ingest.out.find("12 machines: 12 ingested, 0 unchanged, 0 removed, 0 skipped"), std::string::npos)
        << ingest.out;

    // The verdict of each BIOS flag word the generator gives, and the store's fields.
    const std::map<long long, std::string> kVerdicts = {{0x0F, "PASS"},
                                                        {0x09, "FAIL (century does not roll)"},
                                                        {0x0B, "FAIL (29 February 2000 unknown)"},
                                                        {0x08, "NOT TESTED"},
                                                        {0x18, "NOT TESTABLE (Windows NT family)"}};
    std::map<long long, Json> rows;
    // Rows are keyed by machine number so that each machine from the store can find its row.
    for (const Json& row : Sql(url_, "SELECT * FROM machines")) rows[row["machine_number"].Int()] = row;
    // Without --db, `machines` answers from the site's own store. This gives the reference the
    // database rows are held against.
    const Json store = Document({"machines", site_, "--json"});
    ASSERT_EQ(store["machines"].items.size(), size_t(kMachines));
    std::set<std::string> verdictsSeen, statesSeen, rawNames;
    for (const Json& m : store["machines"].items) {
        const long long n = m["number"].Int();
        SCOPED_TRACE("machine " + std::to_string(n));
        ASSERT_EQ(rows.count(n), 1u);
        const Json& row = rows[n];
        EXPECT_EQ(row["computer_name"].text, m["computerName"].text);
        EXPECT_EQ(row["domain"].text, m["domain"].text);
        EXPECT_EQ(row["bios_flags"].Int(), m["biosFlags"].Int());
        EXPECT_EQ(row["bios_date"].text, m["biosDate"].text);
        // A flag word missing from kVerdicts stops this machine's checks. For example, 0x09 must
        // give "FAIL (century does not roll)".
        ASSERT_EQ(kVerdicts.count(m["biosFlags"].Int()), 1u);
        EXPECT_EQ(row["y2k_verdict"].text, kVerdicts.at(m["biosFlags"].Int()));
        verdictsSeen.insert(row["y2k_verdict"].text);
        statesSeen.insert(row["scan_state"].text);

        const std::string where = " WHERE machine_number = " + std::to_string(n);
        const std::vector<Json> files =
            Sql(url_, "SELECT path, directory, size, date, time, long_name, name_bytes FROM files" + where +
                          " ORDER BY file_index");
        // A machine without a result file must be recorded as never scanned, with no file rows.
        if (!fs::exists(ResultFile(int(n)))) {
            EXPECT_EQ(row["scan_state"].text, "never");
            EXPECT_TRUE(files.empty());
            continue;
        }
        const Json inv = Document({"inventory", ResultFile(int(n)), "--json"});
        // The scan state comes from the scan set the header marks as active; .at throws if that
        // index is out of range.
        const Json& entry = inv["scanEntries"].items.at(size_t(inv["header"]["activeSet"].Int()));
        bool complete = false, truncated = false;
        for (const Json& f : entry["directories"]["flagNames"].items) {
            complete |= f.text == "complete";
            truncated |= f.text == "truncated";
        }
        // Truncated wins over complete, and neither flag means "under way". For example, the flags
        // {complete, truncated} give "truncated".
        EXPECT_EQ(row["scan_state"].text, truncated ? "truncated" : complete ? "complete" : "under way");
        const auto& want = inv["files"].items;
        // Both lists are in file order (file_index on the database side), so the sizes must agree
        // before entries are compared by index.
        ASSERT_EQ(files.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(files[i]["path"].text, want[i]["path"].text);
            EXPECT_EQ(files[i]["directory"].text, want[i]["directory"].text);
            EXPECT_EQ(files[i]["size"].Int(), want[i]["size"].Int());
            EXPECT_EQ(files[i]["date"].text, want[i]["date"].text);
            EXPECT_EQ(files[i]["time"].text, want[i]["time"].text);
            // The inventory shows a name as UTF-8, a name that is not UTF-8 read as
            // Windows-1252; the database keeps the name as text, or as its bytes
            // when they are not UTF-8.
            EXPECT_EQ(ToUtf8(RawName(files[i])), want[i]["longName"].text) << files[i]["path"].text;
            // Raw names from every machine are gathered for the check on hostile names after the
            // loop.
            rawNames.insert(RawName(files[i]));
        }
    }
    // The site holds every kind of machine and name the comparison is meant to cover.
    EXPECT_EQ(verdictsSeen.size(), kVerdicts.size());
    EXPECT_EQ(statesSeen, (std::set<std::string>{"complete", "truncated", "under way", "never"}));
    // The three names are one with quotes and SQL text, one whose bytes are not valid UTF-8 (so it
    // comes back through name_bytes), and one given as UTF-8 bytes. Each must be stored exactly as
    // those bytes.
    for (const char* hostile : {"it's \"quoted\"; DROP TABLE files;--.exe", "caf\xE9 r\xE9sum\xE9.exe",
                                "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.exe"})
        EXPECT_EQ(rawNames.count(hostile), 1u) << hostile;

    // The database is read-only to cvadmin sql.
    const auto before = FileCounts(url_);
    // Each write must be refused with exit code 1. The unchanged per-machine counts afterwards
    // show that none of the three took effect.
    for (const char* write : {"DELETE FROM files", "DROP TABLE machines", "UPDATE machines SET y2k_verdict = 'PASS'"}) {
        const CommandOutcome r = Run("cvadmin", {"sql", site_, "--db", url_, write});
        EXPECT_EQ(r.code, 1) << write;
    }
    EXPECT_EQ(FileCounts(url_), before);
}

TEST_P(SiteDbBackends, IncrementalRunsChangeExactlyWhatTheyShould) {
    CORVANE_NEED_DATABASE(url_);
    ASSERT_EQ(Run("cvadmin", {"site", site_, "--db", url_}).code, 0);
    const auto before = FileCounts(url_);
    ASSERT_EQ(before.size(), size_t(kMachines));

    // These numbers must be among the generated machines, since before.at() below throws for any
    // other number.
    const int rescanned = 1000, removed = 1001, damaged = 1002, held = 1006;
    // Machine 1000 gets a new result file with 37 files, so it is the only machine whose count
    // changes.
    ASSERT_EQ(Run("cvsitegen", {site_, "--rescan", std::to_string(rescanned), "--files", "37", "--seed", "9"}).code, 0);
    ASSERT_EQ(Run("cvsitegen", {site_, "--remove", std::to_string(removed)}).code, 0);
    // Cutting the file to a third of its size damages it, so the ingest skips the machine and
    // keeps its earlier rows.
    fs::resize_file(ResultFile(damaged), fs::file_size(ResultFile(damaged)) / 3);
    host::File writer;
    // Opening the file with no sharing stands for a client still writing it. The handle stays open
    // until writer.Close(), so both the second run's skip and the third run's behaviour depend on
    // it.
    ASSERT_TRUE(writer.OpenHost(ResultFile(held), host::Access::ReadWrite, host::Share::None));

    const CommandOutcome second = Run("cvadmin", {"site", site_, "--db", url_});
    // A run that skips any machine exits with 1. The numbers add up as follows: one machine is
    // removed, leaving 11, which are 1 ingested (1000) + 8 unchanged + 2 skipped (1002 and 1006).
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.out.find("11 machines: 1 ingested, 8 unchanged, 1 removed, 2 skipped"), std::string::npos)
        << second.out;
    // Only the prefix is checked; the reason given for a damaged file is not pinned down.
    EXPECT_NE(second.out.find("skipped F1002.Y2K (machine 1002): "), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("skipped F1006.Y2K (machine 1006): in use by a client writing it"), std::string::npos)
        << second.out;

    // removed is checked with count() before any operator[], which would otherwise insert it into
    // the map.
    auto after = FileCounts(url_);
    EXPECT_EQ(after.count(removed), 0u);
    EXPECT_EQ(after[rescanned], 37);
    EXPECT_EQ(after[damaged], before.at(damaged));
    EXPECT_EQ(after[held], before.at(held));
    for (auto& [n, count] : after)
        if (n != rescanned) {
            EXPECT_EQ(count, before.at(n)) << n;
        }
    // Removing a machine also removes its drive rows.
    EXPECT_TRUE(Sql(url_, "SELECT * FROM drives WHERE machine_number = 1001").empty());
    std::set<std::string> logged;
    for (const Json& row : Sql(url_, "SELECT machine_number, action FROM ingest_log WHERE action <> 'ingested'"))
        logged.insert(row["action"].text + " " + std::to_string(row["machine_number"].Int()));
    // After the first and second runs, these three must be the only actions logged other than
    // 'ingested'.
    EXPECT_EQ(logged, (std::set<std::string>{"removed 1001", "skipped 1002", "skipped 1006"}));

    // The client lets go: nothing changed in its file, so it stays as it was.
    writer.Close();
    // 1006 can now be read and has not changed, so the tally is 8 + 1000 + 1006 = 10 unchanged.
    // 1002 is still damaged and still skipped, so the exit code stays 1.
    const CommandOutcome third = Run("cvadmin", {"site", site_, "--db", url_});
    EXPECT_EQ(third.code, 1);
    EXPECT_NE(third.out.find("11 machines: 0 ingested, 10 unchanged, 0 removed, 1 skipped"), std::string::npos)
        << third.out;
}

// The captured files' contents are asked for after a first ingest without them:
// the second run stores them although no result file changed, and a run without
// the switch again leaves them out.
TEST_P(SiteDbBackends, ContentsAskedForLaterAreStored) {
    CORVANE_NEED_DATABASE(url_);
    // A config_files row with a size is a captured copy; a row with contents has had its bytes
    // stored.
    const char* kStored = "SELECT COUNT(*) AS n FROM config_files WHERE contents IS NOT NULL";
    const char* kCopies = "SELECT COUNT(*) AS n FROM config_files WHERE size IS NOT NULL";
    ASSERT_EQ(Run("cvadmin", {"site", site_, "--db", url_}).code, 0);
    const long long copies = Sql(url_, kCopies).at(0)["n"].Int();
    ASSERT_GT(copies, 0);
    EXPECT_EQ(Sql(url_, kStored).at(0)["n"].Int(), 0);
    const struct {
        std::vector<std::string> flags;
        long long stored;
    } kRuns[] = {{{"--contents"}, copies}, {{"--contents"}, copies}, {{}, 0}};
    for (const auto& run : kRuns) {
        std::vector<std::string> args = {"site", site_, "--db", url_};
        args.insert(args.end(), run.flags.begin(), run.flags.end());
        const CommandOutcome r = Run("cvadmin", args);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(Sql(url_, kStored).at(0)["n"].Int(), run.stored) << r.out;
    }
    // The contents are the bytes the client copied.
    ASSERT_EQ(Run("cvadmin", {"site", site_, "--db", url_, "--contents"}).code, 0);
    const std::vector<Json> win = Sql(url_, "SELECT contents FROM config_files WHERE name = 'WIN.INI'");
    // One generated machine has no result file, so kMachines - 1 rows are expected.
    EXPECT_EQ(win.size(), size_t(kMachines - 1)) << "every machine with a result file copied WIN.INI";
    for (const Json& row : win)
        EXPECT_EQ(row["contents"].text, "\\x" + std::string("5b77696e646f77735d0d0a6c6f61643d0d0a72756e3d0d0a"));
}

// The same three tests run once against SQLite and once against PostgreSQL, named by DbKindName.
INSTANTIATE_TEST_SUITE_P(Backends, SiteDbBackends, ::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                         testsupport::DbKindName);

TEST_F(SiteDbTest, BothBackEndsGiveTheSameAnswers) {
    MakeSite();
    testsupport::TestDatabase pg;
    const std::string pgUrl = pg.Make(DbKind::Postgres, dir_.string());
    CORVANE_NEED_DATABASE(pgUrl);
    // The default database is corvane.db in the site library.
    ASSERT_EQ(Run("cvadmin", {"site", site_}).code, 0);
    ASSERT_TRUE(fs::exists(site_ + "/corvane.db"));
    ASSERT_EQ(Run("cvadmin", {"site", site_, "--db", pgUrl}).code, 0);

    // Each question is a cvadmin subcommand followed by its options; q.back() labels any failure.
    const std::vector<std::vector<std::string>> questions = {
        {"software", "--csv"},
        {"software", "--machines", "--name", "*.exe", "--csv"},
        {"software", "--version", "1.0", "--json"},
        {"machines", "--csv"},
        {"sql", "--csv", "SELECT machine_number, letter, class, serial, size, percent_used FROM drives "
                         "ORDER BY machine_number, letter"},
        {"sql", "--csv", "SELECT machine_number, set_number, active, state, directory_count, file_count "
                         "FROM scan_sets ORDER BY machine_number, set_number"},
        {"sql", "--csv", "SELECT machine_number, dir_index, path, long_name, date FROM directories "
                         "ORDER BY machine_number, dir_index"},
        {"sql", "--json", "SELECT machine_number, file_index, path, long_name, name_bytes, size FROM files "
                          "ORDER BY machine_number, file_index"},
        {"sql", "--csv", "SELECT machine_number, request_index, path, file_version, company_name, product_name, "
                         "product_version, imports FROM versions ORDER BY machine_number, request_index"},
        {"sql", "--csv", "SELECT machine_number, request_index, name, value FROM version_strings "
                         "ORDER BY machine_number, request_index, name"},
        {"sql", "--csv", "SELECT machine_number, path, strings FROM file_strings ORDER BY machine_number"},
        {"sql", "--csv", "SELECT machine_number, name, platform, date, size, complete FROM config_files "
                         "ORDER BY machine_number, entry"},
        {"sql", "--csv", "SELECT machine_number, bios_text, physical_memory, nic_address FROM machines "
                         "ORDER BY machine_number"},
    };
    for (const auto& q : questions) {
        std::vector<std::string> sqlite = {q[0], site_}, postgres = {q[0], site_, "--db", pgUrl};
        sqlite.insert(sqlite.end(), q.begin() + 1, q.end());
        postgres.insert(postgres.end(), q.begin() + 1, q.end());
        // Without --db, `machines` reads the store rather than a database, so the SQLite side
        // names its file explicitly. For example, {"machines", "--csv"} becomes {"machines", site,
        // "--db", "sqlite:<site>/corvane.db", "--csv"}.
        if (q[0] == "machines") sqlite.insert(sqlite.begin() + 2, {"--db", "sqlite:" + site_ + "/corvane.db"});
        const CommandOutcome a = Run("cvadmin", sqlite), b = Run("cvadmin", postgres);
        EXPECT_EQ(a.code, 0) << q.back() << a.err;
        EXPECT_EQ(b.code, 0) << q.back() << b.err;
        // This keeps two empty or near-empty outputs from counting as agreement.
        EXPECT_GT(a.out.size(), 100u) << q.back() << ": too little to compare";
        // The outputs must be the same byte for byte, including order, quoting and formatting.
        EXPECT_EQ(a.out, b.out) << q.back();
    }
}

}  // namespace
}  // namespace corvane
