// The command line shared by cvadmin's site database commands: SITE, --db URL,
// --csv or --json, the command's own switches and its other words.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "site/database.h"

namespace corvane::tools {

struct SiteArgs {
    std::string site, db;
    bool csv = false, json = false;
    std::vector<std::string> words;  // after SITE, not options
};

// False with the message and the usage printed (UsageFail: the command answers 2)
// on a wrong option. Options in `flags` are passed to `onFlag`; options in `valued`
// take the next word, passed as "--opt=value".
bool ParseSiteArgs(const char* command, const std::vector<std::string>& args, const std::vector<std::string>& flags,
                   SiteArgs* out, const std::function<void(const std::string&)>& onFlag,
                   const std::vector<std::string>& valued = {});

// The usage error of a command line that has everything but SITE, or words after it
// that the command does not take: answers 2.
int SiteArgsUsageFail(const char* command, const SiteArgs& a);

// Opens the site's database read-only: 0, or 1 with the message printed.
int OpenSiteDatabase(const SiteArgs& a, std::unique_ptr<site::Database>* db);

// Prints the rows as a table, CSV or JSON; answers 0.
int PrintResult(const SiteArgs& a, const site::QueryResult& r);

// cvadmin machines SITE --db URL [--csv|--json]: the machines and their verdicts
// as the site database holds them.
int MachinesFromDatabase(const std::vector<std::string>& args);

}  // namespace corvane::tools
