// Ingest of a site library into the site database: the machine store, every
// machine's result file and the library and options files, read with the readers
// of the records layer and written one machine per transaction. A result file that
// has not changed since the last ingest (size, time and a checksum of its header
// objects and of the machine's record) is left as it is; a file that is damaged or
// held by a client is skipped and its machine keeps its earlier rows.
#pragma once

#include <string>
#include <vector>

#include "site/database.h"

namespace corvane::site {

struct IngestOptions {
    bool contents = false;  // store the captured configuration files' contents too
};

struct SkippedMachine {
    int number = 0;
    std::string file;    // the result file as named in the library
    std::string reason;
};

struct IngestSummary {
    int machines = 0;  // in the store
    int ingested = 0, unchanged = 0, removed = 0;
    std::vector<SkippedMachine> skipped;
    // Why the library's compliance catalog was not loaded (the database keeps the
    // one it had); empty when it was.
    std::string catalogProblem;
    int catalogRows = 0;
};

// The library's compliance catalog (CATALOG.CSV) is loaded into the database too.
// `siteDir` is the library directory as a host path. False with `error` set when
// the site or the database cannot be used at all (nothing of a machine is then
// half written); skipped machines are no such failure.
bool IngestSite(const std::string& siteDir, Database& db, const IngestOptions& options, IngestSummary* summary,
                std::string* error);

// The library directory's DOS form with its backslash, or empty when the host path
// has none.
std::string SiteLibraryDirectory(const std::string& siteDir);

}  // namespace corvane::site
