// Shared pieces of the host tests: a temporary directory that cleans up after itself,
// small file helpers, and a host profile loaded as the process-wide environment.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/env.h"

namespace corvane::host::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvhost-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        // Read-only leftovers must not stop the clean-up.
        for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
            std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes `profile` into `dir`/host.ini and makes it the process-wide environment.
inline void LoadProfile(const TempDir& dir, const std::string& profile) {
    WriteText(dir / "host.ini", profile);
    std::string error;
    ASSERT_TRUE(Env::Load(dir / "host.ini", &error)) << error;
}

// Restores the working directory and a detected environment when a test ends.
class HostEnvironment : public ::testing::Test {
protected:
    void SetUp() override { savedCwd_ = std::filesystem::current_path(); }
    void TearDown() override {
        std::filesystem::current_path(savedCwd_);
        Env::Load("", nullptr);
    }
    TempDir tmp_;

private:
    std::filesystem::path savedCwd_;
};

}  // namespace corvane::host::testing
