// The site readiness report: static HTML pages, a style sheet, a script and CSV
// files written into one directory from the site database, readable from file://
// without network access and without JavaScript.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "site/database.h"

namespace corvane::report {

struct ReportSource {
    std::string site;      // the site library the database was made from, as given
    std::string database;  // the database's URL, as shown on the pages
    int64_t madeAt = 0;    // Unix time the report is made as of; 0: now
};

// Writes index.html, machines.html, machine-N.html for each machine, machines.csv,
// style.css and table.js into `hostDir` (created when missing). False with `error`.
bool WriteReport(site::Database& db, const ReportSource& source, const std::string& hostDir, std::string* error);

// Text made safe for HTML element content and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace corvane::report
