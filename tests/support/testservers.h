// The project's loopback test servers (tests/servers/): anonymous FTP, HTTP PUT, and
// an HTTP server for the rare answers (any status, an answer before the body, none
// at all). Each runs on a port the system picks, for one test, in a directory of its
// own, and is stopped when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::testsupport {

class TestServer {
public:
    enum class Kind { Ftp, Http, HttpOdd };

    TestServer(Kind kind, std::filesystem::path dir) : kind_(kind), dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
    }
    ~TestServer() { Stop(); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // `envAssignments` such as "FTP_REFUSE='*.crc'" go before the command. A server
    // that cannot start fails with its own output.
    ::testing::AssertionResult Start(const std::string& envAssignments = "") {
        const std::filesystem::path out = dir_ / ".start.out", err = dir_ / ".start.err";
        std::string cmd = envAssignments + " " + Quote(Script()) + " start " + Quote(dir_.string()) + " >" +
                          Quote(out.string()) + " 2>" + Quote(err.string());
        int rc = std::system(cmd.c_str());
        std::string printed = Read(out);
        if (rc != 0 || printed.empty())
            return ::testing::AssertionFailure() << Name() << " did not start (status " << rc << "):\n"
                                                 << Read(err);
        port_ = unsigned(std::strtoul(printed.c_str(), nullptr, 10));
        running_ = port_ != 0;
        if (!running_) return ::testing::AssertionFailure() << Name() << " printed no port: " << printed;
        return ::testing::AssertionSuccess();
    }
    void Stop() {
        if (!running_) return;
        std::system((Quote(Script()) + " stop " + Quote(dir_.string())).c_str());
        running_ = false;
    }

    unsigned port() const { return port_; }
    std::filesystem::path Stored(const std::string& name) const { return dir_ / "Y2KUploads" / name; }
    bool HasStored(const std::string& name) const { return std::filesystem::exists(Stored(name)); }
    bool NothingStored() const { return std::filesystem::is_empty(dir_ / "Y2KUploads"); }
    // The FTP server's command log, nginx's access log, or the odd server's request
    // lines.
    std::string Log() const {
        switch (kind_) {
            case Kind::Ftp: return Read(dir_ / ".ftp-server" / "log");
            case Kind::Http: return Read(dir_ / ".http-put-server" / "access.log");
            case Kind::HttpOdd: break;
        }
        return Read(dir_ / ".http-odd-server" / "requests.log");
    }

private:
    static std::string Quote(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    static std::string Read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const char* Name() const {
        switch (kind_) {
            case Kind::Ftp: return "ftp-server";
            case Kind::Http: return "http-put-server";
            case Kind::HttpOdd: break;
        }
        return "http-odd-server";
    }
    std::string Script() const { return std::string(CORVANE_SOURCE_DIR) + "/tests/servers/" + Name(); }

    Kind kind_;
    std::filesystem::path dir_;
    unsigned port_ = 0;
    bool running_ = false;
};

}  // namespace corvane::testsupport
