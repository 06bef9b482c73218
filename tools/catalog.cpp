// cvadmin catalog SITE import FILE.csv [--db URL] | export [FILE.csv] | list
// [--csv|--json]: the site's compliance catalog, kept as CATALOG.CSV in the site
// library and loaded into the site database.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "host/file.h"
#include "site/catalogfile.h"
#include "site/readiness.h"
#include "tools/commands.h"
#include "tools/sitedb.h"

namespace corvane::tools {
namespace {

// The usage line given to the registrar at the end of the file; UsageFail prints it under every
// command-line error below.
constexpr char kUsage[] = "catalog SITE import FILE.csv [--db URL] | export [FILE.csv] | list [--csv|--json]";

// Import works in a fixed order: read the CSV, check every row, write the library's copy, then
// load the database. A bad row therefore changes nothing, but a database failure leaves the
// library already holding the new catalog.
int Import(const SiteArgs& a, const std::string& file) {
    std::string text;
    // The whole file is read into text, with a cap of 64 << 20 = 67,108,864 bytes passed to the
    // reader.
    if (!site::ReadHostFile(file, size_t(64) << 20, &text)) return Fail(file + ": cannot be read");
    site::Catalog catalog;
    site::CatalogProblem problem;
    // Parsing finishes before any write, so a rejected row leaves both the library and the
    // database untouched. The problem gives the line number and reason for the message.
    if (!site::ParseCatalog(text, &catalog, &problem))
        return Fail(file + ", line " + std::to_string(problem.line) + ": " + problem.reason +
                    "; nothing was imported");
    std::string error;
    // The library CSV is written before the database is opened, so a failure here leaves the
    // database as it was.
    if (!site::WriteSiteCatalog(a.site, catalog, &error)) return Fail(error + "; nothing was imported");
    // The database URL comes from the site and the --db option, which may be empty.
    const std::string url = site::SiteDatabaseUrl(a.site, a.db);
    auto db = site::OpenDatabase(url, site::OpenMode::ReadWrite, &error);
    // The || short-circuits, so StoreCatalog runs only on an opened database. Either failure still
    // returns 1, and the message says the library copy is in place.
    if (!db || !site::StoreCatalog(*db, catalog, &error))
        return Fail("the catalog is stored in the site library, but the database did not take it (" + error +
                    "); cvadmin site loads it");
    std::printf("%zu catalog rows stored in %s and loaded into the site database\n", catalog.rows.size(),
                site::kCatalogFileName);
    return 0;
}

// Export reads the catalog from the library file, not from the database, and serialises it again
// with CatalogCsv.
int Export(const SiteArgs& a, const std::string& file) {
    site::Catalog catalog;
    std::string error;
    if (!site::ReadSiteCatalog(a.site, &catalog, &error)) return Fail(error);
    const std::string text = site::CatalogCsv(catalog);
    // An empty name means no FILE word was given, so the CSV goes to standard output.
    if (file.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    host::File f;
    // CreateAlways with a write at offset 0 replaces any existing file. A failed flush fails the
    // command just as a failed open or write does.
    if (!f.OpenHost(file, host::Access::ReadWrite, host::Share::None, host::Disposition::CreateAlways) ||
        !f.WriteAt(0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) || !f.Flush())
        return Fail(file + ": cannot be written");
    return 0;
}

int CatalogCommand(const std::vector<std::string>& args) {
    SiteArgs a;
    // A false from the argument parser answers 2, the exit code for a wrong command line.
    if (!ParseSiteArgs("catalog", args, {}, &a, nullptr)) return 2;
    if (a.site.empty()) return UsageFail("catalog: a site directory is needed");
    if (a.words.empty()) return UsageFail("catalog: import, export or list is needed");
    const std::string& verb = a.words[0];
    // extra counts the words after the verb: for example, "import a.csv" gives 1.
    const size_t extra = a.words.size() - 1;
    // --csv and --json shape only the output of list, so import and export refuse them.
    const bool formatted = a.csv || a.json;
    if (verb == "import") {
        if (extra != 1) return UsageFail("catalog import: one CSV file is needed");
        if (formatted) return UsageFail("catalog import: --csv and --json are for list");
        return Import(a, a.words[1]);
    }
    if (verb == "export") {
        if (extra > 1) return UsageFail("catalog export: at most one file");
        // Export refuses --db because it reads the library's CSV and never the database.
        if (formatted || !a.db.empty()) return UsageFail("catalog export: writes the library's CSV; no other options");
        // Here extra is 0 or 1, so a.words[1] is read only when it exists.
        return Export(a, extra ? a.words[1] : "");
    }
    if (verb == "list") {
        if (extra) return UsageFail("catalog list: no file");
        if (!a.db.empty()) return UsageFail("catalog list: shows the library's catalog; no --db");
        site::Catalog catalog;
        std::string error;
        if (!site::ReadSiteCatalog(a.site, &catalog, &error)) return Fail(error);
        return PrintResult(a, site::CatalogTable(catalog, true));
    }
    // Any other verb is a command-line error and answers 2.
    return UsageFail("catalog: unknown action '" + verb + "' (import, export or list)");
}

// Help text printed below the usage line when the command is asked for help.
std::string CatalogDetails() {
    return "  The catalog is a CSV file (RFC 4180, UTF-8) with the header line\n"
           "    name,size,version,product,vendor,status,note\n"
           "  name     a file name, DOS 8.3 or long; * and ? allowed; letters without regard to case\n"
           "  size     bytes, or empty for any size\n"
           "  version  file versions: A.B.C.D (fewer parts cover all they begin), LOW-HIGH, LOW- or -HIGH;\n"
           "           empty for any (a program without version data matches only rows without one)\n"
           "  status   compliant, compliant with upgrade, not compliant or unknown\n"
           "  The most specific matching row decides: an exact name before a pattern (and a pattern\n"
           "  with more fixed characters first), a size before none, a version range before none\n"
           "  (the narrower first), then the earlier line. Unmatched programs are unknown.\n"
           "  import checks every row (a bad one refuses the whole file with its line and reason),\n"
           "  stores the catalog as SITE/CATALOG.CSV (clients never read it) and loads it into the\n"
           "  site database; export writes that CSV (to standard output without FILE); list shows it.\n";
}

// A static object whose construction registers the command in cvadmin's table.
const CommandRegistrar kCatalog("catalog", CatalogCommand, kUsage, CatalogDetails);

}  // namespace
}  // namespace corvane::tools
