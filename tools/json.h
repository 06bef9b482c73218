// JSON texts of cvadmin's --json outputs.
#pragma once

#include <string>
#include <string_view>

namespace corvane::tools {

// A JSON string literal (quoted, escaped) of a text of the files; bytes above 0x7E
// are written as \u escapes (taken as Latin-1), so the document stays valid text.
std::string JsonString(std::string_view text);

}  // namespace corvane::tools
