// A small machine for the client's tests: a temporary directory holding the host
// directories of drive C: (with C:\WINDOWS) and of a few shares, a host profile that
// maps them, and a message-box recorder. Loading it resets the diagnostics state.
#pragma once

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "diag/initterm.h"
#include "host/env.h"
#include "host/msgbox.h"

namespace corvane::testing {

namespace fs = std::filesystem;

inline std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteWholeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using TempDir = testsupport::TempDir;

// `extraProfile` is appended to the profile (more sections or drives).
class Site {
  public:
    explicit Site(std::string_view version = "95", std::string_view boxAnswer = "",
                  std::string_view extraDrives = "", std::string_view extraProfile = "") {
        for (const char* d :
             {"c/WINDOWS/SYSTEM", "c/LIB", "c/SCAN", "srvvol/sub", "srvother", "othervol"})
            fs::create_directories(dir_.path() / d);
        std::string root = dir_.path().string();
        std::string profile =
            "[System]\nVersion=" + std::string(version) +
            "\nComputerName=PC042\nUserName=alice\nWindowsDir=C:\\WINDOWS\n"
            "[Drives]\nC=fixed," +
            root + "/c\nE=network," + root + "/srvvol,\\\\SRV\\VOL\n" + std::string(extraDrives) +
            "[Shares]\n\\\\SRV\\VOL=" + root + "/srvvol\n\\\\SRV\\OTHER=" + root +
            "/srvother\n\\\\OTHER\\VOL=" + root + "/othervol\n" + std::string(extraProfile);
        profilePath_ = dir_.path() / "host.ini";
        WriteWholeFile(profilePath_, profile);
        std::string error;
        EXPECT_TRUE(host::Env::Load(profilePath_.string(), &error)) << error;
        boxes_ = dir_.path() / "boxes.txt";
        std::string ui = "record:" + boxes_.string();
        if (!boxAnswer.empty()) ui += ":" + std::string(boxAnswer);
        ::setenv("CORVANE_UI", ui.c_str(), 1);
        host::ResetMessageBoxBackend();
        Diag() = DiagState{};
    }
    ~Site() {
        Diag() = DiagState{};
        ::unsetenv("CORVANE_UI");
        host::ResetMessageBoxBackend();
        std::string ignored;
        host::Env::Load("", &ignored);
    }
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    const fs::path& root() const { return dir_.path(); }
    // Host path of a path below drive C:, given with forward slashes ("LIB/VIDUDU.INI").
    fs::path C(std::string_view rel) const { return dir_.path() / "c" / rel; }
    const fs::path& profile() const { return profilePath_; }
    const fs::path& boxFile() const { return boxes_; }
    // Everything the message boxes showed so far (empty when none was shown).
    std::string Boxes() const { return fs::exists(boxes_) ? ReadWholeFile(boxes_) : ""; }
    void ClearBoxes() const {
        std::error_code ec;
        fs::remove(boxes_, ec);
    }

  private:
    TempDir dir_;
    fs::path profilePath_;
    fs::path boxes_;
};

}  // namespace corvane::testing
