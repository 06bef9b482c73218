// Query results as cvadmin prints them: an aligned table, CSV (RFC 4180) or a JSON
// array of objects (numbers for integer values, null for NULL).
#pragma once

#include <string>

#include "site/database.h"

namespace corvane::site {

std::string FormatTable(const QueryResult& r);
std::string FormatCsv(const QueryResult& r);
std::string FormatJson(const QueryResult& r);
// A JSON string literal of UTF-8 text.
std::string JsonText(std::string_view text);

}  // namespace corvane::site
