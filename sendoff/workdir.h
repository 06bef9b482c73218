// Emptying the transmitter's working directory at the end of a run.
#pragma once

#include <string_view>

namespace corvane::sendoff {

// Deletes the files of `dosDir` (a DOS directory ending in a backslash): every one
// when `deleteEverything`, else only those whose names do not contain "Sendoff."
// (case-sensitive), so a failed transfer keeps the files the user must send. Names
// beginning with '.' are kept. Only regular files directly inside the directory
// are deleted; links, subdirectories and the running program are left alone, and
// a file that cannot be deleted is passed over.
void CleanWorkDirectory(std::string_view dosDir, bool deleteEverything);

}  // namespace corvane::sendoff
