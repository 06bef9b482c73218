// The informational requests of the command line: usage, version and credits.
#pragma once

#include <string>
#include <string_view>

namespace corvane::shell {

inline constexpr std::string_view kClientVersion = "3.6.1.300";
// Hidden request for the credits box; found anywhere in the argument text.
inline constexpr std::string_view kCreditsRequest = "delzgngpcqnt?";

// Answers -?, -v (or /?, /V) and the credits request with their box. Returns 0 when
// one was answered (the client then ends), 1 otherwise.
int InfoOptions(std::string_view commandLine);

// The box texts.
std::string UsageText();
std::string VersionText();
std::string_view CreditsText();

}  // namespace corvane::shell
