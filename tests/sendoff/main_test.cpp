// The transmitter as a user runs it: the built program copied into a working
// directory with its scanner and settings, real FTP and HTTP servers on loopback,
// message boxes recorded, and the deleter copy removing the program afterwards.
#include "host/profile.h"
#include "sendoff_fixture.h"

namespace corvane::sendoff {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Quote;
using testing::ReadAll;
using testing::Shell;
using testing::TempDir;
using testing::TestServer;
using testing::WriteAll;

constexpr const char* kEmail = "y2k@site.example";
constexpr const char* kPhone = "555-0123";

std::string Settings(const std::string& server, const std::string& machine, const std::string& trueMach) {
    std::string s = "; delivered with the scanner\r\n";
    if (!server.empty()) s += "[SERVER]\r\nNAME=" + server + "\r\nPORTAL=web\r\n";
    s += "[MACHINE]\r\nID=" + machine + "\r\n";
    s += "[TRUEMACH]\r\nID=" + trueMach + "\r\n";
    s += "[POC]\r\nEMAIL_ADDRESS=" + std::string(kEmail) + "\r\nPHONE_NUMBER=" + kPhone + "\r\n";
    s += "[EXTRA]\r\nKEY=value one\r\n";
    return s;
}

// A message box as the recorder writes it.
std::string Box(const std::string& icon, const std::string& text) {
    return "Caption: Ravelin\nIcon: " + icon + "\nButtons: OK\nText: " + text + "\n\n";
}

std::string StepError(const std::string& step, const std::string& email = kEmail,
                      const std::string& phone = kPhone) {
    return Box("Information", "Ravelin failed due to an error in " + step +
                                  ".\n\nPlease contact the developers at " + email + " or " + phone);
}

std::string TransferFailure() {
    return Box("Exclamation",
               std::string("Failed to transmit scan results to the destination server.\n\nPlease e-mail the files\n\t") +
                   "C:\\crv2000r\\Sendoff.ZIP and\n\tC:\\crv2000r\\Sendoff.CRC\nto " + kEmail +
                   " to complete the scanning operation,\nor call " + kPhone + " for additional information.");
}

class SendoffProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work());
        fs::create_directories(dir_.path() / "tmp");
        packed_ = Bytes(200000, 42);
    }

    fs::path c() const { return dir_.path() / "c"; }
    fs::path work() const { return c() / "crv2000r"; }
    fs::path boxes() const { return dir_.path() / "boxes.txt"; }
    fs::path scannerArgs() const { return dir_.path() / "scanner-args.txt"; }
    fs::path scannerCwd() const { return dir_.path() / "scanner-cwd.txt"; }
    fs::path scannerInfo() const { return dir_.path() / "scanner-info.txt"; }  // pid, group, stdout
    fs::path packedSource() const { return dir_.path() / "packed.bin"; }

    // The program, its settings file and a scanner that leaves E<leaves>.zip.
    void Deliver(const fs::path& programDir, const std::string& settings, const std::string& leaves,
                 const std::string& programName = "sendoff") {
        fs::create_directories(programDir);
        program_ = programDir / programName;
        fs::copy_file(fs::path(CORVANE_BIN) / "sendoff", program_, fs::copy_options::overwrite_existing);
        WriteAll(programDir / "Sendoff.CRC", settings);
        WriteAll(dir_.path() / "packed.bin", packed_);
        std::string script = "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > " + Quote(scannerArgs().string()) + "\n"
                             "pwd > " + Quote(scannerCwd().string()) + "\n"
                             "echo $$ $(cut -d' ' -f5 /proc/$$/stat) $(readlink /proc/$$/fd/1) > " +
                             Quote(scannerInfo().string()) + "\n" + scannerExtra_;
        if (!leaves.empty())
            script += "cp " + Quote((dir_.path() / "packed.bin").string()) + " " +
                      Quote((work() / ("E" + leaves + ".zip")).string()) + "\n";
        WriteAll(work() / "RSCAN16.EXE", script);
        fs::permissions(work() / "RSCAN16.EXE", fs::perms::owner_all, fs::perm_options::add);
        WriteAll(work() / "scratch.tmp", "left by the scanner");
    }

    // Runs the program as a user would and waits for it and, when it runs from the
    // working directory, its deleter copy.
    void Run(unsigned ftpPort, unsigned httpPort, int speed = 1000) {
        fs::path profile = testing::WriteHostProfile(dir_.path(), ftpPort, httpPort, speed, sendoffKeys_);
        long pid = host::Spawn("/usr/bin/env",
                               {"CORVANE_HOST=" + profile.string(), "CORVANE_UI=record:" + boxes().string(),
                                "TMPDIR=" + (dir_.path() / "tmp").string(), "NO_PROXY=*", "no_proxy=*",
                                program_.string()},
                               {});
        ASSERT_GT(pid, 0);
        int code = -1;
        ASSERT_TRUE(host::WaitProcess(pid, 600000, &code));
        EXPECT_EQ(code, 0);
        if (program_.parent_path() != work()) {
            EXPECT_TRUE(fs::exists(program_)) << "the program outside the working directory went";
            return;
        }
        // The deleter copy ends once it has removed the program.
        for (int i = 0; i < 2400 && (fs::exists(program_) || !fs::is_empty(dir_.path() / "tmp")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_FALSE(fs::exists(program_)) << "the program file stayed";
        EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp")) << "the deleter copy stayed";
    }

    std::string Boxes() const { return fs::exists(boxes()) ? ReadAll(boxes()) : std::string(); }

    std::vector<std::string> WorkFiles() const {
        std::vector<std::string> names;
        if (!fs::exists(work())) return names;
        for (const auto& e : fs::directory_iterator(work())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string CrcText() const { return testing::CrcText(packed_); }

    // The result file as it must read after a successful preparation.
    void ExpectPrepared(const fs::path& resultFile) {
        const std::string f = resultFile.string();
        auto get = [&](const char* s, const char* k) { return host::GetHostProfileString(s, k, "(none)", f); };
        EXPECT_EQ(get("SERVER", "NAME"), "(none)");
        EXPECT_EQ(get("SERVER", "PORTAL"), "web");
        EXPECT_EQ(get("CRC", "VALUE"), CrcText());
        EXPECT_EQ(get("COMPLETE", "VALUE"), "TRUE");
        EXPECT_EQ(get("MACHINE", "ID"), "000123");
        EXPECT_EQ(get("TRUEMACH", "ID"), "0012345678901");
        EXPECT_EQ(get("POC", "EMAIL_ADDRESS"), kEmail);
        EXPECT_EQ(get("POC", "PHONE_NUMBER"), kPhone);
        EXPECT_EQ(get("EXTRA", "KEY"), "value one");
        EXPECT_NE(ReadAll(resultFile).find("; delivered with the scanner"), std::string::npos);
    }

    TempDir dir_;
    fs::path program_;
    std::string packed_;
    std::string scannerExtra_;  // more lines for the scanner stand-in
    std::string sendoffKeys_;   // more keys of the host profile's [Sendoff] section
    TestServer ftp_{TestServer::Kind::Ftp, dir_.path() / "ftp"};
    TestServer http_{TestServer::Kind::Http, dir_.path() / "http"};
};

TEST_F(SendoffProgram, FtpSuccessUploadsBothFilesAndLeavesNothing) {
    ASSERT_TRUE(ftp_.Start());
    ASSERT_TRUE(http_.Start());
    Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "123");
    Run(ftp_.port(), http_.port());
    EXPECT_EQ(Boxes(), "");
    EXPECT_EQ(ReadAll(ftp_.Stored("45678901.zip")), packed_);
    ExpectPrepared(ftp_.Stored("45678901.crc"));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "http" / "Y2KUploads"));  // HTTP not tried
    EXPECT_FALSE(fs::exists(work())) << "working directory stayed";
    // The scanner saw its switches and ran in the program's directory.
    EXPECT_EQ(ReadAll(scannerArgs()), "-n:123\n-b\n-q\n");
    EXPECT_EQ(ReadAll(scannerCwd()), work().string() + "\n");
    // Hidden and in a process group of its own.
    std::istringstream info(ReadAll(scannerInfo()));
    std::string pid, group, out;
    info >> pid >> group >> out;
    EXPECT_EQ(pid, group);
    EXPECT_EQ(out, "/dev/null");
}

TEST_F(SendoffProgram, APackedResultThatAppearsDuringTheRetryWaitIsTaken) {
    ASSERT_TRUE(ftp_.Start());
    // At speed 20 the 10,000 ms wait lasts 500 ms; the file comes after 150 ms.
    scannerExtra_ = "(sleep 0.15; cp " + Quote(packedSource().string()) + " " +
                    Quote((work() / "E123.zip").string()) + ") >/dev/null 2>&1 &\n";
    Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "");
    Run(ftp_.port(), testing::ClosedPort(), 20);
    EXPECT_EQ(Boxes(), "");
    EXPECT_EQ(ReadAll(ftp_.Stored("45678901.zip")), packed_);
}

TEST_F(SendoffProgram, AScannerThatOutlivesTheWaitIsLeftRunning) {
    // At speed 1000 the 20-minute wait lasts 1.2 s.
    scannerExtra_ = "exec sleep 60\n";
    Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "");
    Run(testing::ClosedPort(), testing::ClosedPort());
    EXPECT_EQ(Boxes(), StepError("WaitForSingleObject"));
    std::istringstream info(ReadAll(scannerInfo()));
    long pid = 0;
    info >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(host::WaitForExit(pid, 0)) << "the scanner was ended";
    Shell("kill " + std::to_string(pid));
    EXPECT_TRUE(host::WaitForExit(pid, 10000));
}

TEST_F(SendoffProgram, FallsBackToHttpForBothFiles) {
    struct Case {
        const char* what;
        const char* ftpEnv;  // null: no FTP server
    } cases[] = {{"FTP refuses the result file", "FTP_REFUSE='*.crc'"}, {"no FTP server", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir serverDir;
        TestServer ftp(TestServer::Kind::Ftp, serverDir.path() / "ftp");
        TestServer http(TestServer::Kind::Http, serverDir.path() / "http");
        if (c.ftpEnv) {
            ASSERT_TRUE(ftp.Start(c.ftpEnv));
        }
        ASSERT_TRUE(http.Start());
        Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "123");
        Run(c.ftpEnv ? ftp.port() : testing::ClosedPort(), http.port());
        EXPECT_EQ(Boxes(), "");
        EXPECT_EQ(ReadAll(http.Stored("45678901.zip")), packed_);
        ExpectPrepared(http.Stored("45678901.crc"));
        if (c.ftpEnv) {
            EXPECT_EQ(ReadAll(ftp.Stored("45678901.zip")), packed_);
            EXPECT_FALSE(ftp.HasStored("45678901.crc"));
        }
        EXPECT_FALSE(fs::exists(work()));
    }
}

TEST_F(SendoffProgram, FailedTransferShowsTheMessageAndKeepsTheFiles) {
    struct Case {
        const char* what;
        std::string server;  // empty: no NAME key, so "NO_SERVER"
        bool forbid;         // an HTTP server that answers 403
    } cases[] = {
        {"no server configured", "", false},
        {"nothing listening", "127.0.0.1", false},
        {"HTTP answers 403", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work());
        fs::remove(boxes());
        TestServer forbidding(TestServer::Kind::HttpOdd, dir_.path() / "status");
        unsigned httpPort = testing::ClosedPort();
        if (c.forbid) {
            ASSERT_TRUE(forbidding.Start("HTTP_STATUS=403"));
            httpPort = forbidding.port();
        }
        Deliver(work(), Settings(c.server, "000123", "0012345678901"), "123");
        Run(testing::ClosedPort(), httpPort);
        EXPECT_EQ(Boxes(), TransferFailure());
        // The files to send stay, prepared; the scanner and its leftovers go.
        EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"Sendoff.CRC", "Sendoff.ZIP"}));
        EXPECT_EQ(ReadAll(work() / "Sendoff.ZIP"), packed_);
        if (!c.server.empty()) {
            ExpectPrepared(work() / "Sendoff.CRC");
        }
        if (c.forbid) {
            EXPECT_EQ(forbidding.Log(), "PUT /Y2KUploads/45678901.zip HTTP/1.1\n");
        }
    }
}

// A server that stops moving never holds the run: the stalled transport fails, the
// next one is tried, and when none stores the files the user gets the failure box
// and keeps the files.
TEST_F(SendoffProgram, AStalledTransferFailsAndFallsBack) {
    sendoffKeys_ = "StallSeconds=1\n";
    struct Case {
        const char* what;
        const char* ftpEnv;   // null: no FTP server
        const char* httpEnv;  // null: the storing HTTP server, else the odd one
        bool delivered;
    } cases[] = {
        {"FTP takes the upload and never reads it", "FTP_STALL='*.zip'", nullptr, true},
        {"HTTP reads the body and never answers", nullptr, "HTTP_BEHAVIOUR=silent", false},
        {"HTTP reads nothing and never answers", nullptr, "HTTP_BEHAVIOUR=stall", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work());
        fs::remove(boxes());
        TempDir serverDir;
        TestServer ftp(TestServer::Kind::Ftp, serverDir.path() / "ftp");
        TestServer http(c.httpEnv ? TestServer::Kind::HttpOdd : TestServer::Kind::Http, serverDir.path() / "http");
        if (c.ftpEnv) {
            ASSERT_TRUE(ftp.Start(c.ftpEnv));
        }
        ASSERT_TRUE(http.Start(c.httpEnv ? c.httpEnv : ""));
        Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "123");
        Run(c.ftpEnv ? ftp.port() : testing::ClosedPort(), http.port());
        if (c.delivered) {
            EXPECT_EQ(Boxes(), "");
            EXPECT_EQ(ReadAll(http.Stored("45678901.zip")), packed_);
            EXPECT_FALSE(fs::exists(work()));
        } else {
            EXPECT_EQ(Boxes(), TransferFailure());
            EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"Sendoff.CRC", "Sendoff.ZIP"}));
            EXPECT_EQ(ReadAll(work() / "Sendoff.ZIP"), packed_);
        }
    }
}

TEST_F(SendoffProgram, ScannerThatLeavesNothingFailsTheRenameTwice) {
    ASSERT_TRUE(ftp_.Start());
    Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "");
    Run(ftp_.port(), testing::ClosedPort());
    EXPECT_EQ(Boxes(), StepError("MoveFile"));  // and no transfer message after it
    EXPECT_TRUE(fs::is_empty(dir_.path() / "ftp" / "Y2KUploads"));
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"Sendoff.CRC"}));
}

// A packed result is deleted only once it reached the server: one an earlier run
// left for the user to send, and one the scanner left under another ID, stay.
TEST_F(SendoffProgram, PackedResultsThatDidNotReachTheServerStay) {
    Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "");
    WriteAll(work() / "Sendoff.ZIP", "from the run before");
    WriteAll(work() / "E77.zip", "another machine's scan");
    Run(testing::ClosedPort(), testing::ClosedPort());
    EXPECT_EQ(Boxes(), StepError("MoveFile"));
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"E77.zip", "Sendoff.CRC", "Sendoff.ZIP"}));
    EXPECT_EQ(ReadAll(work() / "Sendoff.ZIP"), "from the run before");
}

TEST_F(SendoffProgram, ScannerSwitchAndRemoteNameComeFromTheNormalisedIds) {
    struct Case {
        std::string machine, trueMach, leaves, args, remote;
    } cases[] = {
        {"000123", "0012345678901", "123", "-n:123\n-b\n-q\n", "45678901"},
        {"42", "00087654321", "42", "-n:42\n-b\n-q\n", "87654321"},  // 9 digits: last 8
        {"A7", "0000abc", "A7", "-n:A7\n-b\n-q\n", "abc"},
        {"12-34", "00ab_cd-9", "12-34", "-n:12-34\n-b\n-q\n", "ab_cd-9"},  // '-' and '_' are plain
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine + "/" + c.trueMach);
        TempDir serverDir;
        TestServer ftp(TestServer::Kind::Ftp, serverDir.path());
        ASSERT_TRUE(ftp.Start());
        Deliver(work(), Settings("127.0.0.1", c.machine, c.trueMach), c.leaves);
        Run(ftp.port(), testing::ClosedPort());
        EXPECT_EQ(Boxes(), "");
        EXPECT_EQ(ReadAll(scannerArgs()), c.args);
        EXPECT_EQ(ReadAll(ftp.Stored(c.remote + ".zip")), packed_);
        EXPECT_TRUE(ftp.HasStored(c.remote + ".crc"));
    }
}

TEST_F(SendoffProgram, RunningFromAnotherDirectoryCopiesTheSettingsThere) {
    ASSERT_TRUE(ftp_.Start());
    const fs::path downloads = c() / "my downloads";
    const std::string settings = Settings("127.0.0.1", "000123", "0012345678901");
    Deliver(downloads, settings, "123");
    Run(ftp_.port(), testing::ClosedPort());
    EXPECT_EQ(Boxes(), "");
    ExpectPrepared(ftp_.Stored("45678901.crc"));
    // The copies it made in the working directory went once they reached the
    // server; the settings file and the program stay where the user put them.
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"RSCAN16.EXE", "scratch.tmp"}));
    EXPECT_EQ(ReadAll(downloads / "Sendoff.CRC"), settings);
    EXPECT_TRUE(fs::exists(program_));
}

// Started from a directory of the user's, the program does its job and leaves every
// file there in place, whatever became of the run.
TEST_F(SendoffProgram, RunFromAnotherDirectoryLeavesItsFilesInPlace) {
    struct Case {
        const char* what;
        bool server;
        bool scanner;
        std::string box;
        std::vector<std::string> workFiles;
    } cases[] = {
        {"success", true, true, "", {"RSCAN16.EXE", "scratch.tmp"}},
        {"failed transfer", false, true, TransferFailure(), {"RSCAN16.EXE", "Sendoff.CRC", "Sendoff.ZIP", "scratch.tmp"}},
        {"no scanner", true, false, StepError("CreateProcess"), {"scratch.tmp"}},
    };
    const fs::path downloads = c() / "Downloads";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work());
        fs::remove_all(downloads);
        fs::remove(boxes());
        TempDir serverDir;
        TestServer ftp(TestServer::Kind::Ftp, serverDir.path());
        if (c.server) {
            ASSERT_TRUE(ftp.Start());
        }
        const std::string settings = Settings("127.0.0.1", "000123", "0012345678901");
        Deliver(downloads, settings, "123");
        if (!c.scanner) fs::remove(work() / "RSCAN16.EXE");
        WriteAll(downloads / "letter.doc", "Dear Sir");
        WriteAll(downloads / "E77.zip", "someone's archive");
        WriteAll(downloads / "photos" / "beach.jpg", "jpeg");
        Run(c.server ? ftp.port() : testing::ClosedPort(), testing::ClosedPort());
        EXPECT_EQ(Boxes(), c.box);
        std::vector<std::string> mine;
        for (const auto& e : fs::directory_iterator(downloads)) mine.push_back(e.path().filename().string());
        std::sort(mine.begin(), mine.end());
        EXPECT_EQ(mine, (std::vector<std::string>{"E77.zip", "Sendoff.CRC", "letter.doc", "photos", "sendoff"}));
        EXPECT_EQ(ReadAll(downloads / "letter.doc"), "Dear Sir");
        EXPECT_EQ(ReadAll(downloads / "Sendoff.CRC"), settings);
        EXPECT_TRUE(fs::exists(downloads / "photos" / "beach.jpg"));
        EXPECT_EQ(WorkFiles(), c.workFiles);
    }
}

TEST_F(SendoffProgram, RunningFromTheWorkingDirectoryEditsTheSettingsInPlace) {
    // No server: the prepared files stay for a look. The settings file itself is the
    // result file, so it lost its server name and gained the CRC.
    Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "123");
    Run(testing::ClosedPort(), testing::ClosedPort());
    EXPECT_EQ(Boxes(), TransferFailure());
    ExpectPrepared(work() / "Sendoff.CRC");
}

// An ID that could name another file, path or command is refused before anything
// is run, with a box that names the setting; the files stay.
TEST_F(SendoffProgram, BadIdsAreRefusedBeforeTheyAreUsed) {
    ASSERT_TRUE(ftp_.Start());
    ASSERT_TRUE(http_.Start());
    struct Case {
        const char* machine;
        const char* trueMach;
        const char* section;
    } cases[] = {
        {"1/../../x", "0012345678901", "MACHINE"},
        {"12 34", "0012345678901", "MACHINE"},
        {"000", "0012345678901", "MACHINE"},
        {"000123", "../../12345678", "TRUEMACH"},
        {"000123", "12 34", "TRUEMACH"},
        {"000123", "1.2", "TRUEMACH"},
        {"000123", "12\t34", "TRUEMACH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " / " + c.trueMach);
        fs::remove_all(work());
        fs::remove(boxes());
        fs::remove(scannerArgs());
        const std::string settings = Settings("127.0.0.1", c.machine, c.trueMach);
        Deliver(work(), settings, "123");
        WriteAll(work() / "E123.zip", "an earlier scan");
        Run(ftp_.port(), http_.port());
        EXPECT_EQ(Boxes(), Box("Information", std::string("The setting ID of section [") + c.section +
                                                  "] in Sendoff.CRC is not a valid ID: use letters, digits, '-' and "
                                                  "'_' only.\n\nPlease contact the developers at " + kEmail +
                                                  " or " + kPhone));
        EXPECT_FALSE(fs::exists(scannerArgs())) << "the scanner was started";
        EXPECT_EQ(ReadAll(work() / "Sendoff.CRC"), settings);
        EXPECT_EQ(ReadAll(work() / "E123.zip"), "an earlier scan");
    }
    EXPECT_TRUE(fs::is_empty(dir_.path() / "ftp" / "Y2KUploads"));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "http" / "Y2KUploads"));
}

TEST_F(SendoffProgram, ARenamedProgramStopsAtOnceAndCleansNothing) {
    ASSERT_TRUE(ftp_.Start());
    Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "123", "setup2");
    Run(ftp_.port(), testing::ClosedPort());
    // The settings were never read: the default contacts.
    EXPECT_EQ(Boxes(), StepError("GetModuleHandle", "support@ravelin.example", "1-800-555-0199"));
    EXPECT_FALSE(fs::exists(scannerArgs()));
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"RSCAN16.EXE", "Sendoff.CRC", "scratch.tmp"}));
}

// The program's command line: help and version answer at once; the deleter role is
// taken only for exactly a process id and a path; anything else is a usage error.
TEST_F(SendoffProgram, CommandLine) {
    WriteAll(work() / "victim", "stays");
    const std::string victim = "C:\\crv2000r\\victim";
    fs::path profile = testing::WriteHostProfile(dir_.path(), 0, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;  // a text standard output holds
        const char* err;  // a text standard error holds
    } cases[] = {
        {{"--help"}, 0, "usage: sendoff", ""},
        {{"-h"}, 0, "usage: sendoff", ""},
        {{"--version"}, 0, "sendoff 1.0", ""},
        {{"--bogus"}, 2, "", "unexpected argument '--bogus'"},
        {{"123"}, 2, "", "usage: sendoff"},
        {{"not-a-pid", victim}, 2, "", "usage: sendoff"},
        {{"0", victim}, 2, "", "usage: sendoff"},
        {{"12x", victim}, 2, "", "usage: sendoff"},
        {{"123", victim, "more"}, 2, "", "usage: sendoff"},
    };
    const fs::path out = dir_.path() / "out.txt", err = dir_.path() / "err.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string cmd = "CORVANE_HOST=" + Quote(profile.string()) + " exec " + Quote(std::string(CORVANE_BIN) + "/sendoff");
        for (const std::string& a : c.args) cmd += " " + Quote(a);
        cmd += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
        long pid = host::Spawn("/bin/sh", {"-c", cmd});
        ASSERT_GT(pid, 0);
        int code = -1;
        ASSERT_TRUE(host::WaitProcess(pid, 60000, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_NE(ReadAll(out).find(c.out), std::string::npos) << ReadAll(out);
        EXPECT_NE(ReadAll(err).find(c.err), std::string::npos) << ReadAll(err);
        if (c.code == 0) {
            EXPECT_EQ(ReadAll(err), "");
        }
        EXPECT_EQ(ReadAll(work() / "victim"), "stays");
    }
}

// A host profile that is named but cannot be read stops both roles before they touch
// a file: without it C: would be some other directory.
TEST_F(SendoffProgram, AnUnreadableHostProfileStopsBothRoles) {
    Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "123");
    WriteAll(work() / "victim", "stays");
    const fs::path err = dir_.path() / "err.txt";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"123", "C:\\crv2000r\\victim"}}) {
        SCOPED_TRACE(args.empty() ? "transmitter" : "deleter");
        std::string cmd = "CORVANE_HOST=" + Quote((dir_.path() / "missing.ini").string()) +
                          " CORVANE_UI=record:" + Quote(boxes().string()) + " exec " + Quote(program_.string());
        for (const std::string& a : args) cmd += " " + Quote(a);
        long pid = host::Spawn("/bin/sh", {"-c", cmd + " 2>" + Quote(err.string())});
        ASSERT_GT(pid, 0);
        int code = -1;
        ASSERT_TRUE(host::WaitProcess(pid, 60000, &code));
        EXPECT_EQ(code, 1);
        EXPECT_NE(ReadAll(err).find("sendoff: "), std::string::npos) << ReadAll(err);
        EXPECT_NE(ReadAll(err).find("missing.ini"), std::string::npos) << ReadAll(err);
        EXPECT_EQ(Boxes(), "");
        EXPECT_FALSE(fs::exists(scannerArgs())) << "the scanner was started";
        EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"RSCAN16.EXE", "Sendoff.CRC", "scratch.tmp", "sendoff",
                                                         "victim"}));
    }
}

// A caller that collects the program's output reads until every writer is gone:
// the deleter copy holds none of those streams, and it sees the transmitter's end
// even while the caller has not yet reaped it.
TEST_F(SendoffProgram, ACallerThatCapturesTheOutputIsNotHeld) {
    Deliver(work(), Settings("127.0.0.1", "000123", "0012345678901"), "123");
    fs::path profile = testing::WriteHostProfile(dir_.path(), testing::ClosedPort(), testing::ClosedPort());
    const fs::path script = dir_.path() / "caller.py";
    WriteAll(script,
             "import os, subprocess, sys\n"
             "env = dict(os.environ, CORVANE_HOST=sys.argv[2], CORVANE_UI='record:' + sys.argv[3],\n"
             "           TMPDIR=sys.argv[4], NO_PROXY='*', no_proxy='*')\n"
             "try:\n"
             "    r = subprocess.run([sys.argv[1]], capture_output=True, env=env, timeout=300)\n"
             "except subprocess.TimeoutExpired:\n"
             "    print('still waiting for the output after 300 s')\n"
             "    sys.exit(1)\n"
             "print('exit', r.returncode)\n");
    const fs::path out = dir_.path() / "caller.txt";
    long pid = host::Spawn("/bin/sh", {"-c", "exec python3 " + Quote(script.string()) + " " + Quote(program_.string()) +
                                                 " " + Quote(profile.string()) + " " + Quote(boxes().string()) + " " +
                                                 Quote((dir_.path() / "tmp").string()) + " >" + Quote(out.string())});
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(host::WaitProcess(pid, -1, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadAll(out), "exit 0\n");
    EXPECT_EQ(Boxes(), TransferFailure());
    // The deleter still removes the program once the transmitter has ended.
    for (int i = 0; i < 2400 && fs::exists(program_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(fs::exists(program_));
}

}  // namespace
}  // namespace corvane::sendoff
