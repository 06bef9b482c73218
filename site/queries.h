// The questions an administrator asks of the site database, each one statement
// with bound parameters, the same in both back ends.
#pragma once

#include <string>

#include "site/database.h"

namespace corvane::site {

struct SoftwareFilter {
    std::string nameGlob;  // "*" and "?" wildcards, without regard to case; empty: all
    std::string version;   // exact; empty: all
    bool machines = false; // one row per machine that runs each program
};

// A file's version data, for a join of files f with versions v: the version list
// may name one path more than once (a request made again after a rescan); the
// latest request's answer is the file's.
inline constexpr char kFileVersionJoin[] =
    "LEFT JOIN versions v ON v.machine_number = f.machine_number AND UPPER(v.path) = UPPER(f.path)"
    " AND v.request_index = (SELECT MAX(l.request_index) FROM versions l"
    " WHERE l.machine_number = f.machine_number AND UPPER(l.path) = UPPER(f.path))";

// Programs by file name (kind "file") and, where version data exists, by product
// name (kind "product"), each with its version and the number of machines that
// have it; with `machines` the machines themselves instead of the count.
bool QuerySoftware(Database& db, const SoftwareFilter& filter, QueryResult* out);

// Every machine with its year-2000 verdict, BIOS flags and date and scan state.
bool QueryMachines(Database& db, QueryResult* out);

// A LIKE pattern (escape character '\') of a wildcard pattern, upper-cased.
std::string GlobToLike(std::string_view glob);

}  // namespace corvane::site
