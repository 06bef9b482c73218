#include "sendoff/filecrc.h"

#include "common/crc32.h"
#include "sendoff_fixture.h"

namespace corvane::sendoff {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::TempDir;
using testing::WriteAll;

class FileCrc : public ::testing::Test {
protected:
    void SetUp() override {
        testing::WriteHostProfile(dir_.path(), 0, 0);
        std::string error;
        ASSERT_TRUE(host::Env::Load((dir_.path() / "host.ini").string(), &error)) << error;
    }
    void TearDown() override { host::Env::Load("", nullptr); }
    TempDir dir_;
};

uint32_t Reference(const std::string& data) {
    return Crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

TEST_F(FileCrc, WholeFileAcrossChunkBoundaries) {
    struct Case {
        std::string data;
        // Sizes one below, equal to and one above kCrcBufferSize, plus 3*kCrcBufferSize+17, test a
        // short tail, an exact fill and a one-byte tail. "123456789" checks against the standard
        // CRC-32 check value.
        std::optional<uint32_t> known;  // else the one-shot CRC of the data
    } cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {Bytes(kCrcBufferSize - 1, 1), {}},
        {Bytes(kCrcBufferSize, 2), {}},
        {Bytes(kCrcBufferSize + 1, 3), {}},
        {Bytes(3 * kCrcBufferSize + 17, 4), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        WriteAll(dir_.path() / "c" / "Sendoff.ZIP", c.data);
        // Presetting a value the results never equal catches a call that returns kCrcOk without
        // writing the output.
        uint32_t crc = 0xDEADBEEF;
        ASSERT_EQ(ComputeFileCrc("C:\\Sendoff.ZIP", &crc), kCrcOk);
        EXPECT_EQ(crc, c.known ? *c.known : Reference(c.data));
    }
}

TEST_F(FileCrc, MissingFileGivesTwoAfterItsRetryAndLeavesTheOutputAlone) {
    uint32_t crc = 0x12345678;
    EXPECT_EQ(ComputeFileCrc("C:\\Absent.ZIP", &crc), kCrcCannotOpen);
    EXPECT_EQ(crc, 0x12345678u);
}

TEST_F(FileCrc, AFileThatAppearsDuringTheRetryWaitIsRead) {
    // The profile runs time 1000 times faster: the 10,000 ms wait takes 10 ms. Run
    // it at real speed here so that the file can appear inside the wait.
    testing::WriteAll(dir_.path() / "slow.ini",
                      "[Drives]\nC=fixed," + (dir_.path() / "c").string() + "\n[Time]\nSpeed=20\n");
    // This replaces the fixture's profile with a slower clock while keeping the same C: directory,
    // so the 100 ms writer lands inside the retry wait.
    ASSERT_TRUE(host::Env::Load((dir_.path() / "slow.ini").string(), nullptr));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteAll(dir_.path() / "c" / "Late.ZIP", "late");
    });
    uint32_t crc = 0;
    int rc = ComputeFileCrc("C:\\Late.ZIP", &crc);
    late.join();
    EXPECT_EQ(rc, kCrcOk);
    EXPECT_EQ(crc, Reference("late"));
}

TEST_F(FileCrc, AReadErrorEndsTheComputationAsAFailure) {
    // A directory opens on Linux but every read of it fails.
    fs::create_directories(dir_.path() / "c" / "Folder.ZIP");
    uint32_t crc = 0x12345678;
    int rc = ComputeFileCrc("C:\\Folder.ZIP", &crc);
    EXPECT_NE(rc, kCrcOk);
    EXPECT_EQ(crc, 0x12345678u);
}

}  // namespace
}  // namespace corvane::sendoff
