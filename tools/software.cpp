// cvadmin software SITE [--db URL] [--name GLOB] [--version V] [--status S]...
// [--machines] [--csv|--json]: the programs of the site with their versions,
// machines and compliance status.
#include <string>
#include <vector>

#include "site/readiness.h"
#include "tools/commands.h"
#include "tools/sitedb.h"

namespace corvane::tools {
namespace {

int SoftwareCommand(const std::vector<std::string>& args) {
    SiteArgs a;
    site::SoftwareFilter filter;
    std::vector<site::Compliance> statuses;
    std::string badStatus;
    // ParseSiteArgs hands over --machines bare and --name, --version and --status as
    // "--opt=value". Any word not matched above must be --status, and substr(9) drops the nine
    // characters of "--status=", so --status compliant yields "compliant".
    auto option = [&](const std::string& w) {
        site::Compliance status;
        if (w == "--machines") filter.machines = true;
        else if (w.rfind("--name=", 0) == 0) filter.nameGlob = w.substr(7);
        else if (w.rfind("--version=", 0) == 0) filter.version = w.substr(10);
        else if (!site::ParseCompliance(w.substr(9), &status)) badStatus = w.substr(9);
        else statuses.push_back(status);
    };
    if (!ParseSiteArgs("software", args, {"--machines"}, &a, option, {"--name", "--version", "--status"})) return 2;
    // The callback cannot stop the parse, so a bad status is reported afterwards, and when several
    // are bad the last one is named. Each valid --status is appended to statuses, so the option
    // can repeat.
    if (!badStatus.empty())
        return UsageFail("software: --status takes compliant, \"compliant with upgrade\", \"not compliant\" or "
                         "unknown, not '" + badStatus + "'");
    // Tested after the status check, so a wrong status is reported even when SITE is missing.
    if (a.site.empty() || !a.words.empty()) return SiteArgsUsageFail("software", a);
    std::unique_ptr<site::Database> db;
    if (OpenSiteDatabase(a, &db)) return 1;
    site::Catalog catalog;
    site::QueryResult r;
    std::string error;
    // The catalog is loaded first because QuerySoftwareReadiness marks each program by it.
    if (!site::LoadCatalog(*db, &catalog, &error) ||
        !site::QuerySoftwareReadiness(*db, catalog, filter, statuses, &r, &error))
        return Fail("software: " + error);
    return PrintResult(a, r);
}

// Extra help text, given to the registrar beside the usage line.
std::string SoftwareDetails() {
    return "  Each program is marked by the site's compliance catalog (cvadmin catalog): compliant,\n"
           "  compliant with upgrade, not compliant or unknown, with the catalog row's note.\n"
           "  --status S  only programs of that status (again for more than one)\n";
}

const CommandRegistrar kSoftware("software", SoftwareCommand,
                                 "software SITE [--db URL] [--name GLOB] [--version V] [--status S]... [--machines] "
                                 "[--csv|--json]",
                                 SoftwareDetails);

}  // namespace
}  // namespace corvane::tools
