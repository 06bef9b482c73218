// The site database's schema: the same tables in both back ends. The README
// documents every table and column; a change here changes kSchemaVersion.
#pragma once

#include <string>

#include "site/database.h"

namespace corvane::site {

constexpr int kSchemaVersion = 1;

// Creates the tables that are missing. A database made by another schema version is
// refused (false, `error` says so); nothing is changed then.
bool EnsureSchema(Database& db, std::string* error);

}  // namespace corvane::site
