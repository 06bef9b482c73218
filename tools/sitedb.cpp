/*
 * Parses the command line shared by the site database commands and carries out the steps they have
 * in common. ParseSiteArgs fills a SiteArgs and hands each command's own options to a callback. A
 * command then checks SITE and the extra words, opens the database read-only through
 * OpenSiteDatabase, runs its query and ends in PrintResult, which picks a table, CSV or JSON.
 * MachinesFromDatabase follows that order and adds a readiness column, joined onto the machine
 * rows by machine number from a second query.
 */
#include "tools/sitedb.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "site/format.h"
#include "site/queries.h"
#include "site/readiness.h"
#include "tools/commands.h"

namespace corvane::tools {

bool ParseSiteArgs(const char* command, const std::vector<std::string>& args, const std::vector<std::string>& flags,
                   SiteArgs* out, const std::function<void(const std::string&)>& onFlag,
                   const std::vector<std::string>& valued) {
    auto has = [](const std::vector<std::string>& list, const std::string& w) {
        return std::find(list.begin(), list.end(), w) != list.end();
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --db and each option listed in valued take the next word. Valued options reach onFlag as
        // "--opt=value", so --name '*.exe' arrives as "--name=*.exe" and the callback splits at
        // the first '='.
        if (a == "--db" || has(valued, a)) {
            if (i + 1 >= args.size()) {
                UsageFail(std::string(command) + ": " + a + " takes a value");
                return false;
            }
            if (a == "--db") out->db = args[++i];
            else onFlag(a + "=" + args[++i]);
        } else if (a == "--csv") {
            out->csv = true;
        } else if (a == "--json") {
            out->json = true;
        } else if (has(flags, a)) {
            onFlag(a);
        } else if (a.size() > 1 && a[0] == '-' && a.rfind("--", 0) == 0) {
            UsageFail(std::string(command) + ": unknown option '" + a + "'");
            return false;
        } else if (out->site.empty()) {
            out->site = a;
        } else {
            out->words.push_back(a);
        }
    }
    // Checked after the loop, so the two switches are refused in either order.
    if (out->csv && out->json) {
        UsageFail(std::string(command) + ": --csv or --json, not both");
        return false;
    }
    return true;
}

int SiteArgsUsageFail(const char* command, const SiteArgs& a) {
    if (a.site.empty()) return UsageFail(std::string(command) + ": a site directory is needed");
    // Callers reach this with SITE present only when words is non-empty, so the first extra word
    // is named.
    return UsageFail(std::string(command) + ": unexpected argument '" + a.words.front() + "'");
}

int OpenSiteDatabase(const SiteArgs& a, std::unique_ptr<site::Database>* db) {
    std::string error;
    *db = site::OpenDatabase(site::SiteDatabaseUrl(a.site, a.db), site::OpenMode::ReadOnly, &error);
    // The hint to run cvadmin site first appears only for the site's own database, not for one
    // given by --db.
    return *db ? 0 : Fail(error + (a.db.empty() ? " (run cvadmin site " + a.site + " first)" : ""));
}

int PrintResult(const SiteArgs& a, const site::QueryResult& r) {
    const std::string out = a.json ? site::FormatJson(r) : a.csv ? site::FormatCsv(r) : site::FormatTable(r);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int MachinesFromDatabase(const std::vector<std::string>& args) {
    SiteArgs a;
    if (!ParseSiteArgs("machines", args, {}, &a, nullptr)) return 2;
    if (a.site.empty() || !a.words.empty()) return SiteArgsUsageFail("machines", a);
    std::unique_ptr<site::Database> db;
    if (OpenSiteDatabase(a, &db)) return 1;
    site::QueryResult r;
    // Two separate reads follow: the machine rows here, then the catalog and each machine's
    // readiness.
    if (!site::QueryMachines(*db, &r)) return Fail("machines: " + db->Error());
    // Each machine's readiness: its worst program's status with its BIOS verdict.
    site::Catalog catalog;
    std::vector<site::MachineReadiness> readiness;
    std::string error;
    if (!site::LoadCatalog(*db, &catalog, &error) || !site::QueryMachineReadiness(*db, catalog, &readiness, &error))
        return Fail("machines: " + error);
    r.columns.push_back("readiness");
    // Keys are machine numbers as decimal text, so they compare directly with the text of each
    // row's first cell.
    std::map<std::string, const char*> byNumber;
    for (const site::MachineReadiness& m : readiness) byNumber[std::to_string(m.machine)] = site::ComplianceText(m.readiness);
    for (auto& row : r.rows) {
        auto it = byNumber.find(row[0].text);  // an ingest between the two reads may have added it
        // A machine without a readiness entry gets an empty cell, so every row keeps one cell per
        // column.
        row.push_back(it == byNumber.end() ? site::Cell{"", true, false} : site::Cell{it->second, false, false});
    }
    return PrintResult(a, r);
}

}  // namespace corvane::tools
