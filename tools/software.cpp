// cvadmin software SITE [--db URL] [--name GLOB] [--version V] [--machines]
// [--csv|--json]: the programs of the site with their versions and machines.
#include <string>
#include <vector>

#include "site/queries.h"
#include "tools/commands.h"
#include "tools/sitedb.h"

namespace corvane::tools {
namespace {

int SoftwareCommand(const std::vector<std::string>& args) {
    SiteArgs a;
    site::SoftwareFilter filter;
    auto option = [&](const std::string& w) {
        if (w == "--machines") filter.machines = true;
        else if (w.rfind("--name=", 0) == 0) filter.nameGlob = w.substr(7);
        else if (w.rfind("--version=", 0) == 0) filter.version = w.substr(10);
    };
    if (!ParseSiteArgs("software", args, {"--machines"}, &a, option, {"--name", "--version"})) return 1;
    if (a.site.empty() || !a.words.empty())
        return Fail("usage: cvadmin software SITE [--db URL] [--name GLOB] [--version V] [--machines] [--csv|--json]");
    std::unique_ptr<site::Database> db;
    if (OpenSiteDatabase(a, &db)) return 1;
    site::QueryResult r;
    if (!site::QuerySoftware(*db, filter, &r)) return Fail("software: " + db->Error());
    return PrintResult(a, r);
}

const CommandRegistrar kSoftware("software", SoftwareCommand,
                                 "software SITE [--db URL] [--name GLOB] [--version V] [--machines] [--csv|--json]");

}  // namespace
}  // namespace corvane::tools
