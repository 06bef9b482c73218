// cvadmin site SITE [--db URL] [--contents]: reads the site library into the site
// database. cvadmin sql SITE [--db URL] [--csv|--json] "SELECT ...": one read-only
// statement over it.
#include <cstdio>
#include <string>
#include <vector>

#include "site/database.h"
#include "site/format.h"
#include "site/ingest.h"
#include "tools/commands.h"
#include "tools/sitedb.h"

namespace corvane::tools {
namespace {

// Unlike the query commands, this one opens the database read-write so that IngestSite can write
// the site library's machines into it.
int SiteCommand(const std::vector<std::string>& args) {
    SiteArgs a;
    site::IngestOptions options;
    // --contents is the only switch handed to the callback, so the callback ignores the word it
    // receives.
    if (!ParseSiteArgs("site", args, {"--contents"}, &a, [&](const std::string&) { options.contents = true; }))
        return 2;
    if (a.site.empty() || !a.words.empty()) return SiteArgsUsageFail("site", a);
    std::string error;
    auto db = site::OpenDatabase(site::SiteDatabaseUrl(a.site, a.db), site::OpenMode::ReadWrite, &error);
    if (!db) return Fail(error);
    site::IngestSummary s;
    if (!site::IngestSite(a.site, *db, options, &s, &error)) return Fail(error);
    for (const site::SkippedMachine& m : s.skipped)
        std::printf("skipped %s (machine %d): %s\n", m.file.c_str(), m.number, m.reason.c_str());
    if (!s.catalogProblem.empty()) std::printf("catalog not loaded: %s\n", s.catalogProblem.c_str());
    std::printf("%d machines: %d ingested, %d unchanged, %d removed, %zu skipped\n", s.machines, s.ingested,
                s.unchanged, s.removed, s.skipped.size());
    // A completed ingest still answers 1 when any machine was skipped or the catalog failed to
    // load; the counts are printed first in either case.
    return s.skipped.empty() && s.catalogProblem.empty() ? 0 : 1;
}

int SqlCommand(const std::vector<std::string>& args) {
    SiteArgs a;
    if (!ParseSiteArgs("sql", args, {}, &a, nullptr)) return 2;
    if (a.site.empty()) return SiteArgsUsageFail("sql", a);
    if (a.words.empty()) return UsageFail("sql: one statement is needed");
    // The statement must arrive as one argument. Words split apart by the shell are refused, not
    // joined.
    if (a.words.size() > 1) return UsageFail("sql: one statement is needed, quoted as one argument");
    std::unique_ptr<site::Database> db;
    if (OpenSiteDatabase(a, &db)) return 1;
    site::QueryResult r;
    // RunQuery takes no error string, so the message printed is the database's own.
    if (!site::RunQuery(*db, a.words[0], {}, &r)) return Fail("sql: " + db->Error());
    return PrintResult(a, r);
}

const CommandRegistrar kSite("site", SiteCommand, "site SITE [--db URL] [--contents]  read the site into its database");
const CommandRegistrar kSql("sql", SqlCommand,
                            "sql SITE [--db URL] [--csv|--json] \"SELECT ...\"  a read-only query of the site database");

}  // namespace
}  // namespace corvane::tools
