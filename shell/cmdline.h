// The command line of the client and its confirmation box.
#pragma once

#include <string>
#include <string_view>

#include "tmshare/clientstate.h"

namespace corvane::shell {

// Parses the command-line copy (a blank, then the arguments) into `settings`,
// RunFlags and ServerList. 1 to go on; 0 to end the client: an error was shown, or
// the user declined the confirmation box (`declined` tells which).
int ParseCommandLine(std::string_view commandLine, ScanSettings& settings, bool* declined = nullptr);

// The text of the confirmation box for the current settings.
std::string ConfirmationText(const ScanSettings& settings);

}  // namespace corvane::shell
