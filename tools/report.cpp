// cvadmin report SITE [--db URL] --html DIR: the site readiness report from the
// site database, as pages an administrator opens in a browser.
#include <cstdio>

#include "report/report.h"
#include "site/database.h"
#include "tools/commands.h"
#include "tools/sitedb.h"

namespace corvane::tools {
namespace {

// The database as the pages name it: a password in a server URL stays out of files
// that are passed around.
std::string ShownDatabase(std::string url) {
    const size_t scheme = url.find("://");
    const size_t at = url.find('@');
    if (scheme == std::string::npos || at == std::string::npos) return url;
    const size_t colon = url.find(':', scheme + 3);
    if (colon != std::string::npos && colon < at) url.erase(colon, at - colon);
    return url;
}

int ReportCommand(const std::vector<std::string>& args) {
    SiteArgs a;
    std::string html;
    if (!ParseSiteArgs("report", args, {}, &a, [&](const std::string& f) { html = f.substr(f.find('=') + 1); },
                       {"--html"}))
        return 2;
    if (a.site.empty() || !a.words.empty()) return SiteArgsUsageFail("report", a);
    if (html.empty()) return UsageFail("report: --html DIR is needed");
    if (a.csv || a.json) return UsageFail("report: the report is HTML pages; --csv and --json are not its options");
    std::unique_ptr<site::Database> db;
    if (OpenSiteDatabase(a, &db)) return 1;
    std::string error;
    if (!report::WriteReport(*db, {a.site, ShownDatabase(site::SiteDatabaseUrl(a.site, a.db)), 0}, html, &error))
        return Fail("report: " + error);
    std::printf("report written to %s\n", html.c_str());
    return 0;
}

const CommandRegistrar kReport("report", ReportCommand, "report SITE [--db URL] --html DIR");

}  // namespace
}  // namespace corvane::tools
