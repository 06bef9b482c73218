// Shared fixtures of the transmitter's tests: temporary directories, a host profile
// that places drive C: in one, and the loopback FTP and HTTP servers.
#pragma once

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// One of the shared test servers, on a port of its own.
class TestServer {
public:
    enum class Kind { Ftp, Http };
    TestServer(Kind kind, fs::path dir) : kind_(kind), dir_(std::move(dir)) { fs::create_directories(dir_); }
    ~TestServer() { Stop(); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // `envAssignments` such as "FTP_REFUSE='*.crc'" go before the command.
    bool Start(const std::string& envAssignments = "") {
        const unsigned pid = unsigned(host::CurrentProcessId());
        for (unsigned attempt = 0; attempt < 12; ++attempt) {
            unsigned port = 20100 + (pid * 37 + attempt * 211 + (kind_ == Kind::Ftp ? 0 : 97)) % 12000;
            std::string cmd = envAssignments + " " + Quote(Script()) + " start " + Quote(dir_.string()) +
                              " " + std::to_string(port) + " 2>/dev/null";
            if (Shell(cmd)) {
                port_ = port;
                running_ = true;
                return true;
            }
        }
        return false;
    }
    void Stop() {
        if (!running_) return;
        Shell(Quote(Script()) + " stop " + Quote(dir_.string()));
        running_ = false;
    }
    unsigned port() const { return port_; }
    fs::path Stored(const std::string& name) const { return dir_ / "Y2KUploads" / name; }
    bool HasStored(const std::string& name) const { return fs::exists(Stored(name)); }
    std::string Log() const {
        return ReadAll(dir_ / (kind_ == Kind::Ftp ? ".ftp-server/log" : ".http-put-server/access.log"));
    }

private:
    std::string Script() const {
        return std::string(CORVANE_TESTSERVERS) + (kind_ == Kind::Ftp ? "/ftp-server" : "/http-put-server");
    }
    Kind kind_;
    fs::path dir_;
    unsigned port_ = 0;
    bool running_ = false;
};

// A loopback HTTP server that answers every request with one status and stores
// nothing. It binds a port of the system's choosing and reports it in a file.
class StatusServer {
public:
    explicit StatusServer(fs::path dir) : dir_(std::move(dir)) {}
    ~StatusServer() { Stop(); }
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    bool Start(int status) {
        fs::create_directories(dir_);
        fs::path script = dir_ / "status_server.py";
        WriteAll(script,
                 "import http.server, sys\n"
                 "status = int(sys.argv[1])\n"
                 "class H(http.server.BaseHTTPRequestHandler):\n"
                 "    def answer(self):\n"
                 "        n = int(self.headers.get('Content-Length') or 0)\n"
                 "        if n: self.rfile.read(n)\n"
                 "        with open(sys.argv[3], 'a') as log: log.write(self.command + ' ' + self.path + '\\n')\n"
                 "        self.send_response(status)\n"
                 "        self.send_header('Content-Length', '0')\n"
                 "        self.end_headers()\n"
                 "    do_PUT = do_GET = do_POST = answer\n"
                 "    def log_message(self, *a): pass\n"
                 "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                 "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
                 "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
                 "s.serve_forever()\n");
        fs::path portFile = dir_ / "port";
        pid_ = host::Spawn("/usr/bin/python3",
                           {script.string(), std::to_string(status), portFile.string(), Requests().string()},
                           {});
        if (pid_ < 0) return false;
        for (int i = 0; i < 200; ++i) {
            if (fs::exists(portFile)) {
                port_ = unsigned(std::stoul(ReadAll(portFile)));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    void Stop() {
        if (pid_ < 0) return;
        Shell("kill " + std::to_string(pid_));
        int code = 0;
        host::WaitProcess(pid_, 5000, &code);
        pid_ = -1;
    }
    unsigned port() const { return port_; }
    fs::path Requests() const { return dir_ / "requests.log"; }

private:
    fs::path dir_;
    long pid_ = -1;
    unsigned port_ = 0;
};

// A host profile in `dir` that maps C: to dir/c and runs waits `speed` times faster.
inline fs::path WriteHostProfile(const fs::path& dir, unsigned ftpPort, unsigned httpPort, int speed = 1000) {
    fs::create_directories(dir / "c");
    fs::path profile = dir / "host.ini";
    std::string text = "[Drives]\nC=fixed," + (dir / "c").string() + "\n[Time]\nSpeed=" + std::to_string(speed) +
                       "\n[Sendoff]\n";
    if (ftpPort) text += "FtpPort=" + std::to_string(ftpPort) + "\n";
    if (httpPort) text += "HttpPort=" + std::to_string(httpPort) + "\n";
    WriteAll(profile, text);
    return profile;
}

// A port on loopback that nothing listens on: one a server just left.
inline unsigned ClosedPort() { return 1; }

}  // namespace corvane::sendoff::testing
