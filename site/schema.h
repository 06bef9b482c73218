// The site database's schema: the same tables in both back ends. The README
// documents every table and column; a change here changes kSchemaVersion.
#pragma once

#include <string>

#include "site/database.h"

namespace corvane::site {

// 1: the site's files. 2: the compliance catalog (table catalog).
constexpr int kSchemaVersion = 2;

// Creates the tables that are missing. A database of an older schema version is
// brought up to this one (its rows kept) in one transaction; one of a newer or
// unknown version is refused (false, `error` says so) and nothing is changed.
bool EnsureSchema(Database& db, std::string* error);

}  // namespace corvane::site
