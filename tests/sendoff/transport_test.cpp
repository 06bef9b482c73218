#include "sendoff/transport.h"

#include "common/text.h"
#include "sendoff_fixture.h"

namespace corvane::sendoff {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ReadAll;
using testing::TempDir;
using testing::TestServer;
using testing::WriteAll;

TEST(UploadJobFields, ValuesThatDoNotFitAreRefusedNotCut) {
    UploadJob job;
    struct Case {
        size_t length;
        int result;
    } cases[] = {{0, 1}, {1, 1}, {258, 1}, {259, 1}, {260, 0}, {1023, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        job.serverHost.fill('x');
        std::string value(c.length, 'h');
        EXPECT_EQ(SetJobField(job.serverHost, value), c.result);
        EXPECT_EQ(FieldText(std::span<const char>(job.serverHost)), c.result ? value : "");
        EXPECT_EQ(job.serverHost.back(), '\0');
    }
    EXPECT_EQ(SetJobField(job.remoteName, std::string(31, '9')), 1);
    EXPECT_EQ(SetJobField(job.remoteName, std::string(32, '9')), 0);
}

TEST(UploadJobFields, HostNamesThatCouldChangeTheRequestAreRefused) {
    struct Case {
        const char* host;
        bool plain;
    } cases[] = {
        {"127.0.0.1", true},       {"collect.example.org", true}, {"NO_SERVER", true},
        {"", false},               {"host:2121", false},          {"user@host", false},
        {"host/path", false},      {"host?q", false},             {"host#f", false},
        {"host name", false},      {"host\r\nX: y", false},       {"[::1]", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPlainHostName(c.host), c.plain) << c.host;
}

// The upload tests stand on the project's own servers; one that cannot start says
// why in its own words instead of leaving a bare failed start.
TEST(TestServers, AServerThatCannotStartFailsWithItsOwnOutput) {
    struct Case {
        TestServer::Kind kind;
        const char* env;
        const char* says;
    } cases[] = {
        {TestServer::Kind::Ftp, "FTP_MAX_UPLOADS=many", "invalid literal for int()"},
        {TestServer::Kind::Http, "HTTP_MAX_BODY=lots", "\"client_max_body_size\" directive invalid value"},
        {TestServer::Kind::HttpOdd, "HTTP_STATUS=x", "invalid literal for int()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        TempDir dir;
        TestServer server(c.kind, dir.path());
        ::testing::AssertionResult started = server.Start(c.env);
        EXPECT_FALSE(started);
        EXPECT_NE(std::string(started.message()).find(c.says), std::string::npos) << started.message();
        EXPECT_TRUE(server.Start()) << "the same server starts once its setting is sound";
    }
}

// Two servers on loopback and a job over files in a C: drive of the test's own.
class Transports : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(c());
        testing::WriteHostProfile(dir_.path(), 0, 0);
        std::string error;
        ASSERT_TRUE(host::Env::Load((dir_.path() / "host.ini").string(), &error)) << error;
        SetJobField(job_.localPackedPath, "C:\\crv2000r\\Sendoff.ZIP");
        SetJobField(job_.localResultPath, "C:\\crv2000r\\Sendoff.CRC");
        SetJobField(job_.remoteName, "45678901");
        SetJobField(job_.serverHost, "127.0.0.1");
        SetJobField(job_.remoteDirectory, kRemoteDirectory);
        job_.ftpPort = testing::ClosedPort();
        job_.httpPort = testing::ClosedPort();
        // The transports take proxies from the environment; these servers are local.
        setenv("no_proxy", "127.0.0.1", 1);
        setenv("NO_PROXY", "127.0.0.1", 1);
    }
    void TearDown() override { host::Env::Load("", nullptr); }

    fs::path c() const { return dir_.path() / "c"; }
    void PutFiles(const std::string& zip, const std::string& crc) {
        WriteAll(c() / "crv2000r" / "Sendoff.ZIP", zip);
        WriteAll(c() / "crv2000r" / "Sendoff.CRC", crc);
    }
    bool StartFtp(const std::string& env = "") {
        if (!ftp_.Start(env)) return false;
        job_.ftpPort = ftp_.port();
        return true;
    }
    bool StartHttp(const std::string& env = "") {
        if (!http_.Start(env)) return false;
        job_.httpPort = http_.port();
        return true;
    }

    TempDir dir_;
    UploadJob job_;
    TestServer ftp_{TestServer::Kind::Ftp, dir_.path() / "ftp"};
    TestServer http_{TestServer::Kind::Http, dir_.path() / "http"};
};

TEST_F(Transports, FtpStoresBothFilesByteForByteUnderTheirObjectNames) {
    ASSERT_TRUE(StartFtp());
    const std::string zip = Bytes(300000, 1), crc = "[CRC]\r\nVALUE=1234ABCD\r\n";
    PutFiles(zip, crc);
    ASSERT_TRUE(UploadByFtp(job_));
    EXPECT_EQ(ReadAll(ftp_.Stored("45678901.zip")), zip);
    EXPECT_EQ(ReadAll(ftp_.Stored("45678901.crc")), crc);  // binary: line ends kept
    std::string log = ftp_.Log();
    EXPECT_NE(log.find("USER anonymous"), std::string::npos) << log;
    EXPECT_NE(log.find("STOR /Y2KUploads/45678901.zip"), std::string::npos) << log;
    EXPECT_NE(log.find("TYPE I"), std::string::npos) << log;
}

TEST_F(Transports, FtpFailsWhenEitherFileIsRefusedAndSkipsTheSecondAfterTheFirst) {
    struct Case {
        const char* refuse;
        bool zipStored, crcStored;
    } cases[] = {{"*.crc", true, false}, {"*.zip", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refuse);
        TempDir serverDir;
        TestServer ftp(TestServer::Kind::Ftp, serverDir.path());
        ASSERT_TRUE(ftp.Start(std::string("FTP_REFUSE='") + c.refuse + "'"));
        job_.ftpPort = ftp.port();
        PutFiles("zip", "crc");
        EXPECT_FALSE(UploadByFtp(job_));
        EXPECT_EQ(ftp.HasStored("45678901.zip"), c.zipStored);
        EXPECT_EQ(ftp.HasStored("45678901.crc"), c.crcStored);
        // The result file is never offered after the packed result failed.
        EXPECT_EQ(ftp.Log().find("45678901.crc") != std::string::npos, c.zipStored);
    }
}

TEST_F(Transports, HttpPutsBothFilesOfAnySizeByteForByte) {
    ASSERT_TRUE(StartHttp());
    // Sizes around the 1,024-byte pieces, and an empty result file.
    struct Case {
        size_t zipSize, crcSize;
    } cases[] = {{0, 0}, {1, 1023}, {1024, 2048}, {1025, 0}, {1048576 + 3, 77}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.zipSize) + "/" + std::to_string(c.crcSize));
        const std::string zip = Bytes(c.zipSize, uint32_t(c.zipSize)), crc = Bytes(c.crcSize, 9);
        PutFiles(zip, crc);
        ASSERT_TRUE(UploadByHttp(job_));
        EXPECT_EQ(ReadAll(http_.Stored("45678901.zip")), zip);
        EXPECT_EQ(ReadAll(http_.Stored("45678901.crc")), crc);
    }
    EXPECT_NE(http_.Log().find("PUT /Y2KUploads/45678901.crc"), std::string::npos);
}

TEST_F(Transports, HttpErrorStatusIsAFailedTransfer) {
    PutFiles(Bytes(5000, 3), "crc");
    // A body larger than the server takes: 413, nothing stored.
    {
        ASSERT_TRUE(StartHttp("HTTP_MAX_BODY=1k"));
        EXPECT_FALSE(UploadByHttp(job_));
        EXPECT_FALSE(http_.HasStored("45678901.zip"));
        EXPECT_FALSE(http_.HasStored("45678901.crc"));  // not tried after the first failed
        http_.Stop();
    }
    // A directory the server forbids: 403.
    {
        TestServer http(TestServer::Kind::Http, dir_.path() / "http2");
        ASSERT_TRUE(http.Start());
        job_.httpPort = http.port();
        SetJobField(job_.remoteDirectory, "/Elsewhere");
        EXPECT_FALSE(UploadByHttp(job_));
        // The server logs once it has finished with the request; give it a moment.
        const std::string line = "\"PUT /Elsewhere/45678901.zip HTTP/1.1\" 403";
        for (int i = 0; i < 200 && http.Log().find(line) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(http.Log().find(line), std::string::npos) << http.Log();
    }
    // A server that answers every request with an error status.
    for (int status : {403, 404, 500}) {
        SCOPED_TRACE(status);
        TestServer server(TestServer::Kind::HttpOdd, dir_.path() / ("status" + std::to_string(status)));
        ASSERT_TRUE(server.Start("HTTP_STATUS=" + std::to_string(status)));
        job_.httpPort = server.port();
        SetJobField(job_.remoteDirectory, kRemoteDirectory);
        EXPECT_FALSE(UploadByHttp(job_));
        EXPECT_EQ(server.Log(), "PUT /Y2KUploads/45678901.zip HTTP/1.1\n");
    }
}

// What the server answers after the whole body decides: a 2xx status stores the
// file; a redirect (never followed) or an error does not, and the result file is
// then not offered.
TEST_F(Transports, HttpStatusTable) {
    const std::string zip = Bytes(5000, 3), crc = "crc";
    PutFiles(zip, crc);
    struct Case {
        int status;
        bool stored;
    } cases[] = {{200, true},  {201, true},  {204, true},  {301, false}, {302, false}, {303, false},
                 {304, false}, {305, false}, {306, false}, {307, false}, {308, false}, {400, false},
                 {404, false}, {413, false}, {500, false}, {503, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        TempDir serverDir;
        TestServer server(TestServer::Kind::HttpOdd, serverDir.path());
        ASSERT_TRUE(server.Start("HTTP_STATUS=" + std::to_string(c.status)));
        job_.httpPort = server.port();
        EXPECT_EQ(UploadByHttp(job_), c.stored);
        EXPECT_EQ(server.Log(), c.stored ? "PUT /Y2KUploads/45678901.zip HTTP/1.1\nPUT /Y2KUploads/45678901.crc HTTP/1.1\n"
                                         : "PUT /Y2KUploads/45678901.zip HTTP/1.1\n");
        if (c.stored) {
            EXPECT_EQ(ReadAll(server.Stored("45678901.zip")), zip);
            EXPECT_EQ(ReadAll(server.Stored("45678901.crc")), crc);
        }
    }
}

// A server that answers at once and reads the body afterwards has not taken it:
// the answer came while the body was still being sent. The body is larger than a
// connection holds in flight, so the answer always arrives before its end.
TEST_F(Transports, AnAnswerBeforeTheWholeBodyFails) {
    PutFiles("", "crc");
    fs::resize_file(c() / "crv2000r" / "Sendoff.ZIP", 64u << 20);
    for (int status : {201, 200, 302}) {
        SCOPED_TRACE(status);
        TempDir serverDir;
        TestServer server(TestServer::Kind::HttpOdd, serverDir.path());
        ASSERT_TRUE(server.Start("HTTP_BEHAVIOUR=early HTTP_STATUS=" + std::to_string(status)));
        job_.httpPort = server.port();
        EXPECT_FALSE(UploadByHttp(job_));
        EXPECT_EQ(server.Log(), "PUT /Y2KUploads/45678901.zip HTTP/1.1\n");
        EXPECT_TRUE(server.NothingStored());
    }
}

// The packed result shrinks while it is being sent: the upload fails at once
// instead of leaving the server waiting for the bytes it was promised.
TEST_F(Transports, AFileCutShortDuringThePutFails) {
    PutFiles("", "crc");
    const fs::path zip = c() / "crv2000r" / "Sendoff.ZIP";
    fs::resize_file(zip, 64u << 20);
    TempDir serverDir;
    TestServer server(TestServer::Kind::HttpOdd, serverDir.path());
    ASSERT_TRUE(server.Start("HTTP_BEHAVIOUR=hold"));
    job_.httpPort = server.port();
    bool result = true;
    std::thread upload([&] { result = UploadByHttp(job_); });
    // The request has reached the server, which holds its body unread.
    while (server.Log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::resize_file(zip, 1000);
    WriteAll(serverDir.path() / ".http-odd-server" / "go", "");
    upload.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(server.NothingStored());
}

TEST_F(Transports, NoServerOrUnreachableServerFailsBoth) {
    PutFiles("zip", "crc");
    struct Case {
        const char* host;
    } cases[] = {{"NO_SERVER"}, {"127.0.0.1"}};  // unknown name; nothing listening
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        SetJobField(job_.serverHost, c.host);
        EXPECT_FALSE(UploadByFtp(job_));
        EXPECT_FALSE(UploadByHttp(job_));
    }
}

TEST_F(Transports, UnsoundJobsAndMissingFilesSendNothing) {
    ASSERT_TRUE(StartFtp());
    ASSERT_TRUE(StartHttp());
    PutFiles("zip", "crc");
    struct Case {
        const char* what;
        void (*spoil)(UploadJob*);
    } cases[] = {
        {"remote name with a path", [](UploadJob* j) { SetJobField(j->remoteName, "../x"); }},
        {"empty remote name", [](UploadJob* j) { SetJobField(j->remoteName, ""); }},
        {"host with a port", [](UploadJob* j) { SetJobField(j->serverHost, "127.0.0.1:1"); }},
        {"host too long", [](UploadJob* j) { SetJobField(j->serverHost, std::string(300, 'a')); }},
        {"remote directory going up", [](UploadJob* j) { SetJobField(j->remoteDirectory, "/Y2KUploads/.."); }},
        {"missing packed result", [](UploadJob* j) { SetJobField(j->localPackedPath, "C:\\crv2000r\\None.ZIP"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadJob job = job_;
        c.spoil(&job);
        EXPECT_FALSE(UploadByFtp(job));
        EXPECT_FALSE(UploadByHttp(job));
    }
    EXPECT_TRUE(fs::is_empty(dir_.path() / "ftp" / "Y2KUploads"));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "http" / "Y2KUploads"));
    EXPECT_EQ(http_.Log().find("PUT"), std::string::npos);
}

}  // namespace
}  // namespace corvane::sendoff
