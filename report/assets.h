// The report's page template, style sheet and script, carried in the program.
#pragma once

#include <string_view>

namespace corvane::report {

// The bytes of a file of report/ ("page.html", "style.css", "table.js"); empty when unknown.
std::string_view Asset(std::string_view name);

}  // namespace corvane::report
