// The site readiness report of a generated site: the time to write every page and
// CSV file and their size on disk, against two references measured in the same
// run on the same site: the ingest of the site into its database, and a plain copy
// of the written report (cp -r).
//   bench_report [MACHINES [FILES]]     default 1,000 machines of 200 files
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/shell.h"
#include "host/env.h"
#include "host/process.h"
#include "report/report.h"
#include "site/database.h"
#include "site/ingest.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using corvane::bench::Quote;
using corvane::bench::Shell;

// Bytes of the files and the number of files below `dir`.
void Measure(const fs::path& dir, uintmax_t* bytes, long* files) {
    *bytes = 0;
    *files = 0;
    // Only regular files count; the iterator throws if `dir` cannot be read, since no error_code
    // is passed.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            *bytes += e.file_size();
            ++*files;
        }
}

}  // namespace

// Builds a site with the project's tools, ingests it into a SQLite database, writes the report
// from that database opened read-only, and copies the report with cp -r, timing the last three
// steps. The arguments are the machine count and the per-machine file count passed to cvsitegen.
int main(int argc, char** argv) {
    const int machines = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int files = argc > 2 ? std::atoi(argv[2]) : 200;
    const fs::path work = fs::temp_directory_path() / ("cvbench-report-" + std::to_string(host::CurrentProcessId()));
    // The returned prefix goes in front of every tool command; an empty one ends the run.
    const std::string env = corvane::bench::UseHostProfile(work);
    if (env.empty()) return 1;
    // Catalog rules, each a wildcard name with a status, with lines ended by CR LF; they are
    // imported into the site below.
    std::ofstream(work / "catalog.csv") << "name,size,version,product,vendor,status,note\r\n"
                                           "*.DLL,,,,,compliant,\r\n"
                                           "F00000?5.COM,,,,,not compliant,replace\r\n"
                                           "Program file*,,,,,compliant with upgrade,patch\r\n";
    std::string error;
    const std::string bin = CORVANE_BENCH_BIN;
    const fs::path site = work / "site", out = work / "report", copy = work / "copy";
    std::printf("generating %d machines of %d files ...\n", machines, files);
    // Init, generation and catalog import run in order, and the chain stops at the first failing
    // command; their output is discarded.
    if (!Shell(env + Quote(bin + "/cvadmin") + " init " + Quote(site.string()) + " >/dev/null") ||
        !Shell(env + Quote(bin + "/cvsitegen") + " " + Quote(site.string()) + " --machines " + std::to_string(machines) +
               " --files " + std::to_string(files) + " >/dev/null") ||
        !Shell(env + Quote(bin + "/cvadmin") + " catalog " + Quote(site.string()) + " import " +
               Quote((work / "catalog.csv").string()) + " >/dev/null")) {
        std::fprintf(stderr, "the site could not be made\n");
        return 1;
    }

    const std::string url = "sqlite:" + (work / "site.db").string();
    double ingest = 0, written = 0, copied = 0;
    {
        // Each block's database object goes out of scope before the next one opens. Each clock
        // starts only after the open, so opening is not timed.
        auto db = site::OpenDatabase(url, site::OpenMode::ReadWrite, &error);
        site::IngestSummary s;
        site::IngestOptions options;
        options.contents = true;
        const auto t0 = Clock::now();
        // A run that skipped any file counts as failed even when IngestSite returned true.
        if (!db || !site::IngestSite(site.string(), *db, options, &s, &error) || !s.skipped.empty()) {
            std::fprintf(stderr, "ingest: %s\n", error.c_str());
            return 1;
        }
        ingest = Seconds(t0, Clock::now());
    }
    {
        auto db = site::OpenDatabase(url, site::OpenMode::ReadOnly, &error);
        const auto t0 = Clock::now();
        if (!db || !report::WriteReport(*db, {site.string(), url, 0}, out.string(), &error)) {
            std::fprintf(stderr, "report: %s\n", error.c_str());
            return 1;
        }
        written = Seconds(t0, Clock::now());
    }
    const auto c0 = Clock::now();
    // The reference copies the report just written, so both sides handle the same files.
    if (!Shell("cp -r " + Quote(out.string()) + " " + Quote(copy.string()))) {
        std::fprintf(stderr, "cp -r failed\n");
        return 1;
    }
    copied = Seconds(c0, Clock::now());

    uintmax_t bytes = 0;
    long count = 0;
    Measure(out, &bytes, &count);
    uintmax_t siteBytes = 0;
    long siteFiles = 0;
    // The site's result files are measured for the printed comparison with the report's size.
    Measure(site, &siteBytes, &siteFiles);
    std::printf("report of %d machines: %ld files, %.1f MB on disk (the site's result files: %.1f MB)\n", machines, count,
                double(bytes) / 1e6, double(siteBytes) / 1e6);
    std::printf("written in %.2f s   ingest of the same site %.2f s (ratio %.2f)   cp -r of the report %.2f s (ratio %.1f)\n",
                written, ingest, written / ingest, copied, written / copied);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
