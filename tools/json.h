// JSON texts of cvadmin's --json outputs.
#pragma once

#include <string>
#include <string_view>

namespace corvane::tools {

// A JSON string literal (quoted, escaped) of a text of the files, as UTF-8: stored
// names are taken as UTF-8 where they are valid UTF-8, else as Windows-1252.
std::string JsonString(std::string_view text);

}  // namespace corvane::tools
