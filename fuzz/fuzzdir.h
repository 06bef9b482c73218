// A fuzz target's own directory for the files it writes, made once under the
// temporary directory (TMPDIR: the test script points it into its scratch space).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace corvane::fuzz {

inline std::filesystem::path MakeFuzzDirectory(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("fuzz: cannot make its directory");
        std::abort();
    }
    return pattern;
}

}  // namespace corvane::fuzz
