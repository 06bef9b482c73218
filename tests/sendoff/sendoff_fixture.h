// Shared fixtures of the transmitter's tests: temporary directories, a host profile
// that places drive C: in one, and the loopback FTP and HTTP servers.
#pragma once

#include "tests/support/tempdir.h"
#include "tests/support/testservers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "host/env.h"
#include "host/msgbox.h"
#include "host/process.h"

namespace corvane::sendoff::testing {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteAll(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}

inline std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen() & 0xFF);
    return s;
}

// A fresh directory under the system's temporary directory, removed at the end.
using TempDir = testsupport::TempDir;

// Runs a shell command line; true on exit status 0.
inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// The loopback test servers of tests/servers/.
using TestServer = testsupport::TestServer;

// A host profile in `dir` that maps C: to dir/c and runs waits `speed` times faster;
// `sendoffKeys` go into its [Sendoff] section.
inline fs::path WriteHostProfile(const fs::path& dir, unsigned ftpPort, unsigned httpPort, int speed = 1000,
                                 const std::string& sendoffKeys = "") {
    fs::create_directories(dir / "c");
    fs::path profile = dir / "host.ini";
    std::string text = "[Drives]\nC=fixed," + (dir / "c").string() + "\n[Time]\nSpeed=" + std::to_string(speed) +
                       "\n[Sendoff]\n";
    if (ftpPort) text += "FtpPort=" + std::to_string(ftpPort) + "\n";
    if (httpPort) text += "HttpPort=" + std::to_string(httpPort) + "\n";
    text += sendoffKeys;
    WriteAll(profile, text);
    return profile;
}

// The CRC-32 of `bytes` as the result file carries it: eight upper-case hex digits.
inline std::string CrcText(std::string_view bytes) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X",
                  unsigned(Crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))));
    return hex;
}

// A port on loopback that nothing listens on: one a server just left.
inline unsigned ClosedPort() { return 1; }

}  // namespace corvane::sendoff::testing
