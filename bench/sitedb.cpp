// Ingest of a generated site into the site database against the databases' own
// bulk loaders fed the same rows: sqlite3's .import of a CSV file, and PostgreSQL's
// COPY of the same file. Prints rows per second of both and their ratio (goal:
// within 2x), and the peak resident size of a 100-machine and of the whole ingest
// (goal: the same order: one machine at a time is in memory, never the site).
//   bench_sitedb [MACHINES [FILES]]     default 1,000 machines of 2,000 files
// PostgreSQL is measured when CORVANE_TEST_PG_URL names a server
// (scripts/pgcluster.sh start DIR prints one).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/memory.h"
#include "bench/shell.h"
#include "host/env.h"
#include "host/process.h"
#include "site/database.h"
#include "site/ingest.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Converts the span between two steady_clock points to seconds; points 1,500 ms apart give 1.5.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using corvane::bench::PeakRssKB;

using corvane::bench::Quote;
using corvane::bench::Shell;

// The column list that both the export's SELECT and psql's \copy name, so its order must match the
// CSV header written in ExportCsv and the column order of kReferenceTable.
constexpr char kColumns[] = "machine_number, file_index, dir_index, directory, path, short_name, long_name, size, date, time";
// The reference table: the files table's columns that the CSV carries, with its key.
constexpr char kReferenceTable[] =
    "CREATE TABLE files (machine_number BIGINT, file_index BIGINT, dir_index BIGINT, directory TEXT, path TEXT, "
    "short_name TEXT, long_name TEXT, size BIGINT, date TEXT, time TEXT, PRIMARY KEY (machine_number, file_index))";

// The files rows of an ingested database as CSV, streamed.
long long ExportCsv(site::Database& db, const fs::path& csv) {
    // Ordering by the primary key makes the export the same on every run and hands the reference
    // loaders rows already in key order.
    auto st = db.Prepare(std::string("SELECT ") + kColumns + " FROM files ORDER BY machine_number, file_index");
    // Binary mode keeps each '\n' from being translated, so every row ends in a single newline
    // byte.
    std::ofstream out(csv, std::ios::binary);
    // Both loaders skip this header line: sqlite3 through .import --skip 1 and COPY through HEADER
    // true.
    out << "machine_number,file_index,dir_index,directory,path,short_name,long_name,size,date,time\n";
    long long rows = 0;
    // A failed prepare returns -1 with only the header written.
    if (!st) return -1;
    while (st->Step() == 1) {
        for (int i = 0; i < st->ColumnCount(); ++i) {
            if (i) out << ',';
            // A NULL becomes an empty field, with nothing between its commas.
            if (st->IsNull(i)) continue;
            const std::string t = st->Text(i);
            // Fields with no comma, quote or line break go out bare; any other is wrapped in
            // quotes with each inner quote doubled, so a"b,c is written as "a""b,c".
            if (t.find_first_of(",\"\n\r") == std::string::npos) {
                out << t;
                continue;
            }
            out << '"';
            for (char c : t) out << (c == '"' ? "\"\"" : std::string(1, c));
            out << '"';
        }
        out << '\n';
        // Counts data rows only; the header is not included.
        ++rows;
    }
    return rows;
}

// One ingest's figures: the wall time of IngestSite alone, the process's peak resident size read
// right after it, and the files row count read back from the database.
struct Ingest {
    double seconds = 0;
    long peakKB = 0;
    long long files = 0;
};

// Opens or creates the database named by url (a sqlite: path or a PostgreSQL URL), ingests the
// site directory and fills r; false, with the reason on stderr, when opening, the ingest or the
// count query fails.
bool RunIngest(const std::string& site, const std::string& url, Ingest* r) {
    std::string error;
    auto db = site::OpenDatabase(url, site::OpenMode::ReadWrite, &error);
    if (!db) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    site::IngestSummary s;
    const auto t0 = Clock::now();
    // Only this call is timed; opening the database and the count query fall outside the clock.
    const bool ok = site::IngestSite(site, *db, {}, &s, &error);
    r->seconds = Seconds(t0, Clock::now());
    r->peakKB = PeakRssKB();
    // A single skipped machine counts as a failure, so the figures always cover the whole site.
    if (!ok || !s.skipped.empty()) {
        std::fprintf(stderr, "ingest: %s (%zu skipped)\n", error.c_str(), s.skipped.size());
        return false;
    }
    site::QueryResult q;
    if (!site::RunQuery(*db, "SELECT COUNT(*) AS n FROM files", {}, &q)) return false;
    // The count comes back as text in the first cell of the first row.
    r->files = std::stoll(q.rows[0][0].text);
    return true;
}

// A fresh PostgreSQL database on the server of `base`, dropped when this ends.
struct PgDatabase {
    // The connection to the server's base database, kept open so the destructor can drop the new
    // one.
    std::unique_ptr<site::Database> admin;
    std::string name, url;
    explicit PgDatabase(const std::string& base) {
        std::string error;
        admin = site::OpenDatabase(base, site::OpenMode::ReadWrite, &error);
        // The random suffix keeps two runs against one server from picking the same name.
        name = "cvbench_" + std::to_string(std::random_device{}());
        // url stays empty unless CREATE DATABASE succeeded, which is how callers tell failure; it
        // is base cut after its last '/' plus the name, so .../postgres becomes .../cvbench_42.
        if (admin && admin->Exec("CREATE DATABASE " + name)) url = base.substr(0, base.rfind('/') + 1) + name;
    }
    ~PgDatabase() {
        // WITH (FORCE) drops the database even while other connections to it are still open.
        if (admin && !url.empty()) admin->Exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    }
};

// Rates in rows per second; the ratio b / a equals ours / reference in seconds, so an ingest of 10
// s against a reference of 5 s prints 2.00.
void Report(const char* what, long long rows, double ours, double reference) {
    const double a = rows / ours, b = rows / reference;
    std::printf("%-10s ingest %9.0f rows/s (%.1f s)   reference %9.0f rows/s (%.1f s)   ratio %.2f (goal <= 2)\n", what,
                a, ours, b, reference, b / a);
}

}  // namespace

int main(int argc, char** argv) {
    // std::atoi gives 0 for a non-number.
    const int machines = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
    // The process id keeps the work directories of parallel runs apart.
    const fs::path work = fs::temp_directory_path() / ("cvbench-sitedb-" + std::to_string(host::CurrentProcessId()));
    // The returned prefix goes in front of each generator command, so the child uses the same host
    // profile as this process.
    const std::string env = corvane::bench::UseHostProfile(work);
    if (env.empty()) return 1;
    std::string error;
    const std::string bin = CORVANE_BENCH_BIN;
    // A tenth of the machines, at least one: 1,000 gives 100, and 5 gives 1.
    const int small = std::max(1, machines / 10);
    const fs::path smallSite = work / "small", site = work / "site";
    // The generator's output is discarded; only its exit status decides success.
    auto generate = [&](const fs::path& dir, int n) {
        fs::create_directories(dir);
        return Shell(env + Quote(bin + "/cvsitegen") + " " + Quote(dir.string()) + " --uniform --machines " +
                     std::to_string(n) + " --files " + std::to_string(files) + " >/dev/null");
    };
    std::printf("generating %d and %d machines of %d files ...\n", small, machines, files);
    const auto g0 = Clock::now();
    if (!generate(smallSite, small) || !generate(site, machines)) {
        std::fprintf(stderr, "the generator failed\n");
        return 1;
    }
    std::printf("generated in %.1f s\n", Seconds(g0, Clock::now()));

    // SQLite: ingest, then the same rows through sqlite3's .import.
    Ingest a, b;
    // The small site is ingested first, so its peak is read before the larger ingest runs in the
    // same process.
    if (!RunIngest(smallSite.string(), "sqlite:" + (work / "small.db").string(), &a) ||
        !RunIngest(site.string(), "sqlite:" + (work / "site.db").string(), &b))
        return 1;
    std::printf("peak resident size: %ld KB after %d machines, %ld KB after %d (ratio %.2f)\n", a.peakKB, small,
                b.peakKB, machines, double(b.peakKB) / double(a.peakKB));
    // The CSV is exported from the ingested large database, so both reference loaders receive
    // exactly the rows the ingest stored.
    const fs::path csv = work / "files.csv";
    long long rows = 0;
    {
        // This block closes the read-only connection before sqlite3 runs its import.
        auto db = site::OpenDatabase("sqlite:" + (work / "site.db").string(), site::OpenMode::ReadOnly, &error);
        if (!db) return 1;
        rows = ExportCsv(*db, csv);
    }
    // The script creates the keyed table and then imports the CSV; the timed span below covers
    // starting sqlite3, creating the table and the import.
    std::ofstream(work / "import.sql") << kReferenceTable << ";\n.mode csv\n.import --skip 1 " << csv.string() << " files\n";
    const auto r0 = Clock::now();
    if (!Shell("sqlite3 " + Quote((work / "ref.db").string()) + " < " + Quote((work / "import.sql").string()))) {
        std::fprintf(stderr, "sqlite3 .import failed\n");
        return 1;
    }
    const double sqliteRef = Seconds(r0, Clock::now());
    // The exported rows and the counted rows are printed side by side, so a mismatch shows.
    std::printf("%lld file rows of %d machines (%lld in the database)\n", rows, machines, b.files);
    Report("SQLite", rows, b.seconds, sqliteRef);

    const char* pgBase = std::getenv("CORVANE_TEST_PG_URL");
    // An empty value is treated the same as an unset one.
    if (!pgBase || !*pgBase) {
        std::printf("PostgreSQL not measured: CORVANE_TEST_PG_URL is not set (scripts/pgcluster.sh start DIR)\n");
    } else {
        // One database for the ingest and one for COPY, both dropped when this block ends, the
        // early returns included.
        PgDatabase ours(pgBase), ref(pgBase);
        Ingest p;
        // Only the full site is ingested into PostgreSQL, and its peak is not reported.
        if (ours.url.empty() || ref.url.empty() || !RunIngest(site.string(), ours.url, &p)) return 1;
        auto db = site::OpenDatabase(ref.url, site::OpenMode::ReadWrite, &error);
        // The table is created before the clock starts, unlike the SQLite reference, whose timed
        // command includes creating it.
        if (!db || !db->Exec(kReferenceTable)) {
            std::fprintf(stderr, "%s\n", db ? db->Error().c_str() : error.c_str());
            return 1;
        }
        const auto c0 = Clock::now();
        // \copy has psql read the CSV on the client side; ON_ERROR_STOP=1 turns a failed copy into
        // a nonzero exit, which Shell reports as false.
        if (!Shell("psql -q -v ON_ERROR_STOP=1 " + Quote(ref.url) + " -c " +
                   Quote("\\copy files (" + std::string(kColumns) + ") FROM '" + csv.string() +
                         "' WITH (FORMAT csv, HEADER true)"))) {
            std::fprintf(stderr, "psql \\copy failed\n");
            return 1;
        }
        Report("PostgreSQL", rows, p.seconds, Seconds(c0, Clock::now()));
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(work, ec);
    return 0;
}
