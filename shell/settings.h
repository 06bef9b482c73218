// Where the site keeps its data (VAV.INI, VIDUDU.INI) and how it wants machines
// scanned (the options record of VIDUDU.OPT).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tmshare/clientstate.h"

namespace corvane::shell {

inline constexpr std::string_view kDefaultExtensions = "*.exe,*.com,*.dll";

// 1 when the library directory is known: fills LibraryDirectory, ViduduIniPath and
// StandAloneMode. 0 when VAV.INI is missing or names no usable library; `why` then
// says which, in one line for the user.
int ReadLibrarySettings(std::string* why = nullptr);

// Takes the site's options into `settings`, the option bits of RunFlags and the
// extension list. 1 when taken from the options record or in StandAlone mode; 0 when
// the record could not be read and the low-impact fall-back applies.
int ReadClientOptions(ScanSettings& settings);

// "EXE COM DLL" -> "*.EXE,*.COM,*.DLL".
std::string ConvertExtensionText(std::string_view words);

}  // namespace corvane::shell
