/*
 * Tests CleanWorkDirectory against a temporary tree. The fixture writes a host profile and loads
 * it into host::Env, so that "C:\crv2000r\" reaches the directory that work() returns. Populate
 * then fills that directory with files, a subdirectory and two symbolic links. Each case runs the
 * cleanup, lists the regular files left directly inside, and checks that subdirectories, links and
 * the file a link names all survive.
 */
#include "sendoff/workdir.h"

#include "sendoff_fixture.h"

namespace corvane::sendoff {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteAll;

class CleanWork : public ::testing::Test {
protected:
    void SetUp() override {
        testing::WriteHostProfile(dir_.path(), 0, 0);
        std::string error;
        ASSERT_TRUE(host::Env::Load((dir_.path() / "host.ini").string(), &error)) << error;
    }
    // The names test the matching near its edges: for example, "sendoff.zip" in lower case goes in
    // both cases, while "Sendoff.ZIP" stays after a failure.
    void Populate() {
        // The working directory as a run leaves it, and things that must survive.
        for (const char* name : {"Sendoff.ZIP", "Sendoff.CRC", "Sendoff.exe", "RSCAN16.EXE", "E123.zip",
                                 "sendoff.zip", "notes.txt", ".hidden", "xSendoff.bak", "e9.ZIP", "E.zip", "Ex.zip.bak"})
            WriteAll(work() / name, name);
        WriteAll(work() / "sub" / "inner.txt", "inner");
        WriteAll(dir_.path() / "outside" / "target.txt", "target");
        // Both links point outside the working directory, so a cleanup that followed them would
        // change or delete target.txt.
        fs::create_symlink(dir_.path() / "outside" / "target.txt", work() / "link.txt");
        fs::create_directory_symlink(dir_.path() / "outside", work() / "linkdir");
    }
    void TearDown() override { host::Env::Load("", nullptr); }
    fs::path work() const { return dir_.path() / "c" / "crv2000r"; }
    TempDir dir_;
};

TEST_F(CleanWork, DeletesRegularFilesDirectlyInsideAndKeepsWhatItMust) {
    struct Case {
        bool deleteEverything;
        std::vector<std::string> kept;
    } cases[] = {
        // After a failure: the files whose names contain "Sendoff." stay (case-sensitive).
        // The scanner's packed result stays in both: it never reached the server.
        {false, {"Sendoff.ZIP", "Sendoff.CRC", "Sendoff.exe", "xSendoff.bak", "E123.zip", "e9.ZIP"}},
        {true, {"E123.zip", "e9.ZIP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deleteEverything);
        Populate();
        CleanWorkDirectory("C:\\crv2000r\\", c.deleteEverything);
        std::vector<std::string> files;
        // is_regular_file follows links, so without the is_symlink test link.txt would be listed
        // as a regular file.
        for (const auto& e : fs::directory_iterator(work()))
            if (!e.is_symlink() && e.is_regular_file())
                files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = c.kept;
        expected.push_back(".hidden");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        // Never deleted, never followed: subdirectories, links and what links name.
        EXPECT_TRUE(fs::exists(work() / "sub" / "inner.txt"));
        EXPECT_TRUE(fs::is_symlink(work() / "link.txt"));
        EXPECT_TRUE(fs::is_symlink(work() / "linkdir"));
        EXPECT_EQ(testing::ReadAll(dir_.path() / "outside" / "target.txt"), "target");
        // Emptying the directory lets the next case's Populate recreate the links, because
        // create_symlink fails when the link already exists.
        fs::remove_all(work());
    }
}

TEST_F(CleanWork, AMissingDirectoryIsNoError) {
    Populate();
    // Only the path passed differs; the populated directory must stay untouched.
    CleanWorkDirectory("C:\\nowhere\\", true);
    EXPECT_TRUE(fs::exists(work() / "notes.txt"));
}

}  // namespace
}  // namespace corvane::sendoff
