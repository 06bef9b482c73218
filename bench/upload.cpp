// Upload speed of the two transports: a 100 MB packed result and its result file
// sent over loopback by FTP and by HTTP PUT, against the curl command-line tool
// sending the same two files to the same servers in the same run.
//   bench_upload [MEGABYTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "host/env.h"
#include "host/process.h"
#include "sendoff/transport.h"

namespace fs = std::filesystem;
using corvane::sendoff::SetJobField;
using corvane::sendoff::UploadJob;

namespace {

// Wraps s in single quotes for /bin/sh, turning each ' into '\'' (close, escaped quote, reopen),
// so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// CORVANE_SOURCE_DIR is set at build time.
std::string ServersDir() { return std::string(CORVANE_SOURCE_DIR) + "/tests/servers"; }

// Starts one of the project's test servers for `dir`; it prints the port it took.
bool StartServer(const std::string& script, const fs::path& dir, unsigned* port) {
    // The script's stdout is redirected into .port inside the server directory, and the port is
    // read back from there.
    fs::path out = dir / ".port";
    std::string cmd = Quote(ServersDir() + "/" + script) + " start " + Quote(dir.string()) + " >" + Quote(out.string());
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(out);
    in >> *port;
    // A failed read leaves 0, which is also what the caller passes in, so that case returns false.
    return *port != 0;
}

void StopServer(const std::string& script, const fs::path& dir) {
    std::string cmd = Quote(ServersDir() + "/" + script) + " stop " + Quote(dir.string());
    // A failed stop only prints a warning; the exit code is not changed.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not stop %s\n", script.c_str());
}

// Times f, storing its bool result in *ok; the time is returned even when f fails.
template <typename F>
double Seconds(F f, bool* ok) {
    auto start = std::chrono::steady_clock::now();
    *ok = f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // std::strtoul gives 0 for a non-number.
    const size_t megabytes = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 100;
    fs::path dir = fs::temp_directory_path() / ("bench-upload-" + std::to_string(corvane::host::CurrentProcessId()));
    // The directory the job's local paths point into as C:\crv2000r\.
    fs::create_directories(dir / "c" / "crv2000r");
    fs::create_directories(dir / "ftp");
    fs::create_directories(dir / "http");
    {
        std::ofstream profile(dir / "host.ini");
        profile << "[Drives]\nC=fixed," << (dir / "c").string() << "\n";
    }
    std::string error;
    if (!corvane::host::Env::Load((dir / "host.ini").string(), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const fs::path zip = dir / "c" / "crv2000r" / "Sendoff.ZIP";
    const fs::path crc = dir / "c" / "crv2000r" / "Sendoff.CRC";
    {
        std::ofstream out(zip, std::ios::binary);
        // A fixed seed of 7, so every run sends the same bytes.
        std::mt19937_64 gen(7);
        std::string block(1 << 20, '\0');
        for (size_t m = 0; m < megabytes; ++m) {
            for (size_t i = 0; i < block.size(); i += 8) {
                uint64_t v = gen();
                // Each 64-bit draw fills eight bytes, low byte first; the 1 MiB block is refilled
                // and written once per megabyte.
                for (int b = 0; b < 8; ++b) block[i + size_t(b)] = char(v >> (8 * b));
            }
            out.write(block.data(), std::streamsize(block.size()));
        }
        // A small result file with CRLF line endings.
        std::ofstream(crc) << "[CRC]\r\nVALUE=0123ABCD\r\n[COMPLETE]\r\nVALUE=TRUE\r\n";
    }

    unsigned ftpPort = 0, httpPort = 0;
    int rc = 0;
    // Even when only one server started, both StopServer calls below still run.
    if (!StartServer("ftp-server", dir / "ftp", &ftpPort) || !StartServer("http-put-server", dir / "http", &httpPort)) {
        std::fprintf(stderr, "cannot start the test servers from %s\n", ServersDir().c_str());
        rc = 1;
    } else {
        UploadJob job;
        SetJobField(job.localPackedPath, "C:\\crv2000r\\Sendoff.ZIP");
        SetJobField(job.localResultPath, "C:\\crv2000r\\Sendoff.CRC");
        SetJobField(job.remoteName, "45678901");
        SetJobField(job.serverHost, "127.0.0.1");
        SetJobField(job.remoteDirectory, corvane::sendoff::kRemoteDirectory);
        // The ports come from the servers just started.
        job.ftpPort = ftpPort;
        job.httpPort = httpPort;

        // One curl run uploads both files through two -T pairs; -f turns an HTTP error into a
        // nonzero exit, and --noproxy '*' keeps loopback traffic away from any configured proxy.
        auto curl = [&](const std::string& scheme, unsigned port) {
            std::string base = scheme + "://127.0.0.1:" + std::to_string(port) + "/Y2KUploads/";
            std::string cmd = "curl -s -f --noproxy '*' -T " + Quote(zip.string()) + " " + Quote(base + "ref.zip") +
                              " -T " + Quote(crc.string()) + " " + Quote(base + "ref.crc") + " >/dev/null";
            return std::system(cmd.c_str()) == 0;
        };
        struct Row {
            const char* name;
            double ours = 1e9, reference = 1e9;
        } rows[2] = {{"FTP"}, {"HTTP"}};
        // Best of several rounds, the order alternating, so that a busy machine
        // weighs on both sides alike.
        const int rounds = 5;
        // A failure in any round stops the remaining rounds and suppresses the report.
        for (int r = 0; r < rounds && rc == 0; ++r) {
            // Each lambda folds its time into the row's best and records success in its own flag.
            bool ok1 = false, ok2 = false, ok3 = false, ok4 = false;
            auto refFtp = [&] { rows[0].reference = std::min(rows[0].reference, Seconds([&] { return curl("ftp", ftpPort); }, &ok1)); };
            auto ourFtp = [&] { rows[0].ours = std::min(rows[0].ours, Seconds([&] { return UploadByFtp(job); }, &ok2)); };
            auto refHttp = [&] { rows[1].reference = std::min(rows[1].reference, Seconds([&] { return curl("http", httpPort); }, &ok3)); };
            auto ourHttp = [&] { rows[1].ours = std::min(rows[1].ours, Seconds([&] { return UploadByHttp(job); }, &ok4)); };
            // Even rounds run curl before each transport, odd rounds run each transport before
            // curl.
            if (r % 2 == 0) {
                refFtp(), ourFtp(), refHttp(), ourHttp();
            } else {
                ourFtp(), refFtp(), ourHttp(), refHttp();
            }
            if (!(ok1 && ok2 && ok3 && ok4)) {
                std::fprintf(stderr, "an upload failed (curl ftp %d, ftp %d, curl http %d, http %d)\n", ok1, ok2,
                             ok3, ok4);
                rc = 1;
            }
        }
        if (rc == 0) {
            std::printf("upload of %zu MB + result file over loopback, best of %d\n", megabytes, rounds);
            for (const Row& row : rows) {
                // The rate is taken from our time only: 100 MB in 0.8 s gives 125.0 MB/s.
                double mbps = double(megabytes) / row.ours;
                std::printf("%-5s sendoff %7.3f s (%7.1f MB/s)   curl %7.3f s   ratio %.2f (goal <= 1.50)\n",
                            row.name, row.ours, mbps, row.reference, row.ours / row.reference);
            }
        }
    }
    // Both servers are stopped on every path, including a partial start.
    StopServer("ftp-server", dir / "ftp");
    StopServer("http-put-server", dir / "http");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
