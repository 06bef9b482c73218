#include "sendoff/deleter.h"

#include "host/dosnames.h"
#include "sendoff_fixture.h"

namespace corvane::sendoff {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteAll;

class Deleter : public ::testing::Test {
protected:
    void SetUp() override {
        testing::WriteHostProfile(dir_.path(), 0, 0);
        std::string error;
        ASSERT_TRUE(host::Env::Load((dir_.path() / "host.ini").string(), &error)) << error;
        const char* old = std::getenv("TMPDIR");
        if (old) oldTmp_ = old;
        fs::create_directories(tmp());
        setenv("TMPDIR", tmp().c_str(), 1);
    }
    void TearDown() override {
        if (oldTmp_) setenv("TMPDIR", oldTmp_->c_str(), 1);
        else unsetenv("TMPDIR");
        host::Env::Load("", nullptr);
    }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    TempDir dir_;
    std::optional<std::string> oldTmp_;
};

TEST_F(Deleter, OnlyItsOwnCopiesInTheTemporaryDirectoryCount) {
    struct Case {
        fs::path path;
        bool copy;
    } cases[] = {
        {tmp() / "Del1A2B.tmp", true},
        {tmp() / "DEL00ff.TMP", true},
        {dir_.path() / "Del1A2B.tmp", false},  // elsewhere
        {tmp() / "Del.tmp", false},
        {tmp() / "DelXYZ.tmp", false},
        {tmp() / "sendoff", false},
        {tmp() / "Del12.exe", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDeleterCopy(c.path.string()), c.copy) << c.path;
}

TEST_F(Deleter, TemporaryFilesAreNewAndDistinct) {
    std::string a = CreateTempFile(tmp().string(), kDeleterPrefix);
    std::string b = CreateTempFile(tmp().string(), kDeleterPrefix);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    for (const std::string& p : {a, b}) {
        EXPECT_TRUE(IsDeleterCopy(p)) << p;
        EXPECT_TRUE(fs::is_regular_file(p));
        EXPECT_EQ(fs::file_size(p), 0u);
    }
    EXPECT_EQ(CreateTempFile((dir_.path() / "absent").string(), kDeleterPrefix), "");
}

TEST_F(Deleter, WaitsForTheProcessThenDeletesTheProgramAndItsEmptyDirectory) {
    const fs::path programDir = dir_.path() / "c" / "my downloads";
    WriteAll(programDir / "sendoff", "program");
    long pid = host::Spawn("/bin/sleep", {"1"});
    ASSERT_GT(pid, 0);
    std::thread reaper([pid] {
        int code = 0;
        host::WaitProcess(pid, -1, &code);
    });
    std::atomic<bool> done{false};
    std::thread deleter([&] {
        RunDeleter({std::to_string(pid), "C:\\my downloads\\sendoff"});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(fs::exists(programDir / "sendoff"));  // not while the process lives
    deleter.join();
    reaper.join();
    EXPECT_FALSE(fs::exists(programDir));
}

TEST_F(Deleter, ADirectoryThatStillHoldsFilesStays) {
    const fs::path work = dir_.path() / "c" / "crv2000r";
    WriteAll(work / "sendoff", "program");
    WriteAll(work / "Sendoff.ZIP", "kept");
    long pid = host::Spawn("/bin/true", {});
    ASSERT_GT(pid, 0);
    int code = 0;
    ASSERT_TRUE(host::WaitProcess(pid, 10000, &code));
    EXPECT_EQ(RunDeleter({std::to_string(pid), "C:\\crv2000r\\sendoff"}), 0);
    EXPECT_FALSE(fs::exists(work / "sendoff"));
    EXPECT_EQ(testing::ReadAll(work / "Sendoff.ZIP"), "kept");
}

TEST_F(Deleter, WithoutAProcessIdAndAPathNothingIsDeleted) {
    const fs::path work = dir_.path() / "c" / "crv2000r";
    WriteAll(work / "sendoff", "program");
    const std::string path = "C:\\crv2000r\\sendoff";
    const std::vector<std::vector<std::string>> cases = {
        {}, {"123"}, {"abc", path}, {"-5", path}, {"0", path}, {"12x", path}, {"", path},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(RunDeleter(args), 0);
        EXPECT_TRUE(fs::exists(work / "sendoff"));
    }
}

}  // namespace
}  // namespace corvane::sendoff
