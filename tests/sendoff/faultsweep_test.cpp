// The transmitter with one system call failing at a time: renaming the scanner's
// packed result, preparing the result file, reading both for the upload, emptying the
// working directory and handing over to the deleter, and the deleter's own file work.
// Whatever fails, the program ends by itself, a scan that did not reach the server is
// still on the disk and the user was told, and the next clean run sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/profile.h"
#include "sendoff_fixture.h"
#include "tests/support/faultsweep.h"

namespace corvane::sendoff {
namespace {

namespace fs = std::filesystem;
using host::Fault;
using testing::Quote;
using testing::ReadAll;
using testing::WriteAll;
using testsupport::PointOutcome;

constexpr char kSettings[] =
    "[SERVER]\r\nNAME=127.0.0.1\r\n[MACHINE]\r\nID=123\r\n[TRUEMACH]\r\nID=77\r\n"
    "[POC]\r\nEMAIL_ADDRESS=y2k@site.example\r\nPHONE_NUMBER=555-0123\r\n";

// A user's machine with the delivered program, scanner and settings in C:\crv2000r\,
// and the collection server's FTP and HTTP sides on loopback.
class Delivery {
public:
    Delivery() {
        packed_ = testing::Bytes(70000, 7);
        WriteAll(dir_.path() / "packed.bin", packed_);
        fs::create_directories(dir_.path() / "tmp");
        EXPECT_TRUE(ftp_.Start());
        EXPECT_TRUE(http_.Start());
        profile_ = testing::WriteHostProfile(dir_.path(), ftp_.port(), http_.port(), 1000);
    }

    fs::path work() const { return dir_.path() / "c" / "crv2000r"; }
    fs::path program() const { return work() / "sendoff"; }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    const std::string& packed() const { return packed_; }

    // What the survey's download puts in place: the program, the scanner and the
    // settings; files an earlier run left stay.
    void Deliver() const {
        fs::create_directories(work());
        fs::copy_file(fs::path(CORVANE_BIN) / "sendoff", program(), fs::copy_options::overwrite_existing);
        WriteAll(work() / "Sendoff.CRC", kSettings);
        WriteAll(work() / "RSCAN16.EXE", "#!/bin/sh\ncp " + Quote((dir_.path() / "packed.bin").string()) + " " +
                                             Quote((work() / "E123.zip").string()) + "\ntouch " +
                                             Quote(scanned().string()) + "\n");
        fs::permissions(work() / "RSCAN16.EXE", fs::perms::owner_all, fs::perm_options::add);
    }

    // Runs `args` of the program at `program` with CORVANE_FAULT set to `fault` (none
    // when empty); its exit code, or -1 when it did not end.
    int Run(const std::string& fault, const fs::path& program, const std::vector<std::string>& args = {}) const {
        std::vector<std::string> line = {"CORVANE_HOST=" + profile_.string(),
                                         "CORVANE_UI=record:" + boxes().string(),
                                         "TMPDIR=" + tmp().string(), "NO_PROXY=*", "no_proxy=*"};
        if (!fault.empty()) line.push_back("CORVANE_FAULT=" + fault);
        line.push_back("/bin/sh");
        line.push_back("-c");
        line.push_back("exec \"$0\" \"$@\" 2>>" + Quote(err().string()));
        line.push_back(program.string());
        line.insert(line.end(), args.begin(), args.end());
        const long pid = host::Spawn("/usr/bin/env", line, {});
        int code = -1;
        if (pid <= 0 || !host::WaitProcess(pid, 120000, &code)) return -1;
        return code;
    }

    // Waits for the deleter copy that a run from the working directory starts: it
    // lies in the temporary directory while it works and removes itself at its end.
    void AwaitDeleter() const {
        for (int i = 0; i < 400 && !fs::is_empty(tmp()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

    // Both files of the scan reached the server whole, by one way or the other.
    bool Sent() const {
        for (const testing::TestServer* s : {&ftp_, &http_}) {
            if (!s->HasStored("77.zip") || !s->HasStored("77.crc") || ReadAll(s->Stored("77.zip")) != packed_)
                continue;
            const std::string crc = host::GetHostProfileString("CRC", "VALUE", "", s->Stored("77.crc").string());
            if (crc == testing::CrcText(packed_) &&
                host::GetHostProfileString("COMPLETE", "VALUE", "", s->Stored("77.crc").string()) == "TRUE")
                return true;
        }
        return false;
    }

    // The scan is still on this machine: as the packed result to send, or as the
    // scanner left it.
    // Anything the servers hold that is not this machine's scan: a scan filed under
    // another machine's name.
    std::string StrangerStored() const {
        std::string names;
        for (const testing::TestServer* s : {&ftp_, &http_})
            for (const auto& e : fs::directory_iterator(s->Stored("").parent_path())) {
                const std::string name = e.path().filename().string();
                if (name != "77.zip" && name != "77.crc") names += " " + name;
            }
        return names;
    }

    bool KeptLocally() const {
        for (const char* name : {"Sendoff.ZIP", "E123.zip"})
            if (fs::exists(work() / name) && ReadAll(work() / name) == packed_) return true;
        return false;
    }

    void ForgetUploads() const {
        for (const testing::TestServer* s : {&ftp_, &http_})
            for (const auto& e : fs::directory_iterator(s->Stored("").parent_path())) fs::remove(e.path());
    }

    std::string Boxes() const { return fs::exists(boxes()) ? ReadAll(boxes()) : std::string(); }
    std::string Err() const { return fs::exists(err()) ? ReadAll(err()) : std::string(); }
    void ForgetMessages() const {
        fs::remove(boxes());
        fs::remove(err());
    }

    fs::path root() const { return dir_.path(); }
    // Left by the scanner once it made its packed result.
    fs::path scanned() const { return dir_.path() / "scanned"; }

private:
    fs::path boxes() const { return dir_.path() / "boxes.txt"; }
    fs::path err() const { return dir_.path() / "err.txt"; }

    testing::TempDir dir_;
    std::string packed_;
    fs::path profile_;
    testing::TestServer ftp_{testing::TestServer::Kind::Ftp, dir_.path() / "ftp"};
    testing::TestServer http_{testing::TestServer::Kind::Http, dir_.path() / "http"};
};

// One failed transmitter run and the clean one after it.
PointOutcome TransmitterPoint(const Delivery& d, const Fault& fault) {
    PointOutcome p;
    auto finding = [&](const std::string& what) { p.findings.push_back(what); };
    d.ForgetUploads();
    d.ForgetMessages();
    fs::remove_all(d.work());
    fs::remove(d.scanned());
    d.Deliver();
    const fs::path counts = d.root() / "fault.counts";
    fs::remove(counts);
    const int code = d.Run(testsupport::FaultSetting(fault, d.root() / "fault.counts"), d.program());
    d.AwaitDeleter();
    const bool delivered = testsupport::ReadCallCounts(counts).delivered;
    const bool sent = d.Sent();
    const std::string boxes = d.Boxes();

    if (code < 0) finding("the run did not end");
    if (code >= 128) finding("the run ended by signal " + std::to_string(code - 128));
    if (code > 0 && code < 128 && d.Err().empty()) finding("ended with " + std::to_string(code) + " without a word");
    if (testsupport::SanitizerReported(d.Err())) finding("sanitizer report: " + d.Err().substr(0, 600));
    const bool told = !boxes.empty() || !d.Err().empty();
    if (const std::string stranger = d.StrangerStored(); !stranger.empty())
        finding("the servers hold files under another machine's name:" + stranger);
    if (!sent && !told) finding("the scan did not reach the server and nobody was told");
    if (!sent && fs::exists(d.scanned()) && !d.KeptLocally()) finding("the scan that did not reach the server is gone");
    if (!delivered)
        p.outcome = "not reached";
    else if (sent && !told)
        p.outcome = "absorbed";
    else if (sent)
        p.outcome = boxes.empty() ? "sent, told on stderr" : "sent, box";
    else if (!fs::exists(d.scanned()))
        p.outcome = boxes.empty() ? "stopped before the scan, told on stderr" : "stopped before the scan, box";
    else
        p.outcome = boxes.empty() ? "kept, told on stderr" : "kept, box";
    if (delivered && testsupport::IsTransient(fault.error) && p.outcome != "absorbed")
        finding("an interrupted or short transfer was not retried: " + p.outcome);

    // The user runs the survey's download again.
    d.ForgetUploads();
    d.ForgetMessages();
    d.Deliver();
    const int again = d.Run("", d.program());
    d.AwaitDeleter();
    if (again != 0) finding("the next clean run ended with " + std::to_string(again));
    if (!d.Sent() || !d.Boxes().empty()) finding("the next clean run did not send: " + d.Boxes());
    if (fs::exists(d.work())) finding("the next clean run left the working directory");
    return p;
}

TEST(FaultSweep, Transmitter) {
    Delivery d;
    d.Deliver();
    const fs::path counts = d.root() / "clean.counts";
    ASSERT_EQ(d.Run(testsupport::CountSetting(counts), d.program()), 0);
    d.AwaitDeleter();
    ASSERT_TRUE(d.Sent()) << d.Boxes();
    ASSERT_EQ(d.Boxes(), "");
    ASSERT_FALSE(fs::exists(d.work()));
    testsupport::FaultSweep("sendoff", 3).Run(testsupport::ReadCallCounts(counts),
                                              [&](const Fault& f) { return TransmitterPoint(d, f); });
}

// The settings are read before anything else: every open and read up to the
// scanner's start fails in turn. A settings file that is there but cannot be read
// stops the run; its defaults never stand in for what it holds (the scan would go
// to the server under the placeholder ID, reported as sent).
TEST(FaultSweep, SettingsThatCannotBeReadAreNeverTakenForTheirDefaults) {
    Delivery d;
    for (const host::CallKind kind : {host::CallKind::Open, host::CallKind::Read})
        for (uint64_t n = 1; n <= 8; ++n) {
            const Fault fault{kind, n, EIO};
            const PointOutcome p = TransmitterPoint(d, fault);
            for (const std::string& f : p.findings) ADD_FAILURE() << host::FaultText(fault) << ": " << f;
        }
}

// The deleter's file work on a working directory that keeps the files of a failed
// transfer: only the program goes, and the directory only once it is empty.
PointOutcome DeleterPoint(const Delivery& d, const Fault& fault) {
    PointOutcome p;
    auto finding = [&](const std::string& what) { p.findings.push_back(what); };
    d.ForgetMessages();
    fs::remove_all(d.work());
    d.Deliver();
    WriteAll(d.work() / "Sendoff.ZIP", d.packed());
    const std::string settings = ReadAll(d.work() / "Sendoff.CRC");
    // The transmitter it waits for has ended already.
    const long ended = host::Spawn("/bin/true", {}, {});
    int ignored = 0;
    host::WaitProcess(ended, 10000, &ignored);
    const fs::path counts = d.root() / "fault.counts";
    fs::remove(counts);
    const std::vector<std::string> args = {std::to_string(ended), "C:\\crv2000r\\sendoff"};
    // The deleter runs from a copy in the temporary directory, as the transmitter starts it.
    const fs::path copy = d.tmp() / "Del1.tmp";
    fs::copy_file(d.program(), copy, fs::copy_options::overwrite_existing);
    const int code = d.Run(testsupport::FaultSetting(fault, counts), copy, args);
    const bool delivered = testsupport::ReadCallCounts(counts).delivered;
    // A host profile that cannot be read stops it at once, and it says so.
    if (code != 0 && !(code == 1 && d.Err().find("sendoff: ") != std::string::npos))
        finding("the deleter ended with " + std::to_string(code));
    if (testsupport::SanitizerReported(d.Err())) finding("sanitizer report: " + d.Err().substr(0, 600));
    if (!fs::exists(d.work() / "Sendoff.ZIP") || ReadAll(d.work() / "Sendoff.ZIP") != d.packed())
        finding("the packed result to send is gone");
    if (!fs::exists(d.work() / "Sendoff.CRC") || ReadAll(d.work() / "Sendoff.CRC") != settings)
        finding("the result file to send changed");
    p.outcome = !delivered                ? "not reached"
                : code == 1               ? "stopped, told on stderr"
                : fs::exists(d.program()) ? "program kept"
                                          : "program removed";

    // A clean deleter removes what the failed one left.
    if (fs::exists(copy) || fs::exists(d.program())) {
        if (!fs::exists(copy)) fs::copy_file(fs::path(CORVANE_BIN) / "sendoff", copy);
        if (d.Run("", copy, args) != 0) finding("the next clean deleter failed");
        if (fs::exists(d.program())) finding("the next clean deleter left the program");
    }
    fs::remove(copy);
    return p;
}

TEST(FaultSweep, Deleter) {
    Delivery d;
    d.Deliver();
    WriteAll(d.work() / "Sendoff.ZIP", d.packed());
    const long ended = host::Spawn("/bin/true", {}, {});
    int ignored = 0;
    host::WaitProcess(ended, 10000, &ignored);
    const fs::path copy = d.tmp() / "Del1.tmp";
    fs::copy_file(d.program(), copy, fs::copy_options::overwrite_existing);
    const fs::path counts = d.root() / "clean.counts";
    ASSERT_EQ(d.Run(testsupport::CountSetting(counts), copy, {std::to_string(ended), "C:\\crv2000r\\sendoff"}), 0);
    ASSERT_FALSE(fs::exists(d.program()));
    ASSERT_FALSE(fs::exists(copy)) << "the deleter copy removes itself";
    ASSERT_TRUE(fs::exists(d.work() / "Sendoff.ZIP"));
    testsupport::FaultSweep("sendoff deleter", 3).Run(testsupport::ReadCallCounts(counts),
                                                      [&](const Fault& f) { return DeleterPoint(d, f); });
}

}  // namespace
}  // namespace corvane::sendoff
