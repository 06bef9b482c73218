// Emptying the transmitter's working directory at the end of a run.
#pragma once

#include <string_view>

namespace corvane::sendoff {

// Deletes the files of `dosDir` (a DOS directory ending in a backslash): every one
// when `deleteEverything`, else only those whose names do not contain "Sendoff."
// (case-sensitive), so a failed transfer keeps the files the user must send. Names
// beginning with '.' are kept, and so is every packed result the scanner left
// ("E<id>.zip"): one that reached the server was renamed before it was sent. Only
// regular files directly inside the directory are deleted; links, subdirectories
// and the running program are left alone, and a file that cannot be deleted is
// passed over.
void CleanWorkDirectory(std::string_view dosDir, bool deleteEverything);

// Whether `name` has the form of the scanner's packed result, "E<id>.zip", in
// either case.
bool IsScannerResultName(std::string_view name);

}  // namespace corvane::sendoff
