/*
 * Tests the sendoff settings code. NormaliseIds cleans the machine ID and the true machine ID and
 * flags each one that is not plain. IsPlainId decides what counts as plain. ReadSettings loads the
 * IDs, server name and contacts from a settings file through the host's DOS drive mapping. The
 * fixture loads a profile that maps C: to a temporary directory before each test and clears it
 * afterwards, so DOS paths resolve only while a test runs.
 */
#include "sendoff/settings.h"

#include "host/dosnames.h"
#include "sendoff_fixture.h"

namespace corvane::sendoff {
namespace {

using testing::TempDir;
using testing::WriteAll;

// Leading zeros go before the last-8 cut. "0012345678901" keeps eleven digits, of which "45678901"
// survive, and "100200300" ends as "00200300".
TEST(SendoffIds, NormalisationOfBothIds) {
    struct Case {
        const char* machine;
        const char* trueMach;
        const char* machineOut;
        const char* trueMachOut;
        bool machineOk, trueMachOk;
    } cases[] = {
        {"000123", "000123", "123", "123", true, true},
        {"123", "0012345678901", "123", "45678901", true, true},      // 12 digits: last 8
        {"12345678", "12345678", "12345678", "12345678", true, true}, // 8 used whole
        {"100", "100200300", "100", "00200300", true, true},          // inner zeros stay
        {"nnnnn", "nnnnn", "nnnnn", "nnnnn", true, true},             // the defaults
        {"0", "000", "", "", false, false},                           // nothing left
        {"12/../x", "..\\..\\x", "12/../x", "..\\..\\x", false, false},
        {"1 2", "1.2", "1 2", "1.2", false, false},
        {"0012-34", "00ab_cd-9", "12-34", "ab_cd-9", true, true},
        {"\"12\"", "12\"", "\"12\"", "12\"", false, false},
        // The bad part would be cut away by the last-8 rule; still refused.
        {"7", "../../12345678", "7", "12345678", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " / " + c.trueMach);
        SendoffSettings s;
        s.machineId = c.machine;
        s.trueMachId = c.trueMach;
        // An ID that is not plain keeps its text but has its flag cleared. The last row shows the
        // check looks at the value before the cut.
        NormaliseIds(&s);
        EXPECT_EQ(s.machineId, c.machineOut);
        EXPECT_EQ(s.trueMachId, c.trueMachOut);
        EXPECT_EQ(s.machineIdOk, c.machineOk);
        EXPECT_EQ(s.trueMachIdOk, c.trueMachOk);
    }
}

TEST(SendoffIds, PlainIdsAreAsciiLettersDigitsHyphensAndUnderscores) {
    struct Case {
        std::string id;
        bool plain;
    } cases[] = {
        {"abcXYZ019", true}, {"12-34", true}, {"ab_CD-9", true}, {"-", true},
        {"", false},     {"a b", false},  {"a.b", false},   {"a/b", false},  {"a:b", false}, {"a\nb", false},
        {"a\\b", false},     {"a\"b", false}, {"a\tb", false}, {"\xC3\xA9", false}, {std::string("a\0b", 3), false},
    };
    // Non-ASCII bytes and an embedded NUL each make an ID not plain, so no byte outside the four
    // ASCII classes passes.
    for (const Case& c : cases) EXPECT_EQ(IsPlainId(c.id), c.plain) << c.id;
}

class SendoffSettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string profile = (dir_.path() / "host.ini").string();
        WriteAll(profile, "[Drives]\nC=fixed," + (dir_.path() / "c").string() + "\n");
        std::filesystem::create_directories(dir_.path() / "c");
        std::string error;
        ASSERT_TRUE(host::Env::Load(profile, &error)) << error;
    }
    // Loading an empty profile leaves no drive mapping behind for the next test.
    void TearDown() override { host::Env::Load("", nullptr); }
    TempDir dir_;
};

TEST_F(SendoffSettingsFile, ReadsTheFiveKeysWithTheirBufferLimits) {
    std::string longServer(1500, 's');
    WriteAll(dir_.path() / "c" / "Sendoff.CRC",
             "[server]\nname=" + longServer +
                 "\n[MACHINE]\nID=0000000000123456789\n[TRUEMACH]\nID=0012345678901\n"
                 "[POC]\nEMAIL_ADDRESS=help@example.org\nPHONE_NUMBER=" + std::string(40, '5') + "\n");
    SendoffSettings s;
    // The file was written as Sendoff.CRC, so it is found here despite the different case of the
    // name.
    ASSERT_TRUE(ReadSettings("C:\\SENDOFF.CRC", &s));
    // 1500 characters arrive as 1023, and the 40-digit phone as 31, because each buffer keeps one
    // byte for the terminator.
    EXPECT_EQ(s.serverName, std::string(1023, 's'));
    EXPECT_EQ(s.machineId, "000000000012345");  // 15 characters fit the buffer of 16
    EXPECT_EQ(s.trueMachId, "0012345678901");
    EXPECT_EQ(s.email, "help@example.org");
    EXPECT_EQ(s.phone, std::string(31, '5'));
}

TEST_F(SendoffSettingsFile, MissingFileOrKeysGiveTheDefaults) {
    WriteAll(dir_.path() / "c" / "Partial.CRC", "[POC]\nPHONE_NUMBER=555\n");
    struct Case {
        const char* file;
        const char* phone;
    } cases[] = {{"C:\\Absent.CRC", "1-800-555-0199"}, {"C:\\Partial.CRC", "555"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SendoffSettings s;
        ASSERT_TRUE(ReadSettings(c.file, &s));
        EXPECT_EQ(s.serverName, "NO_SERVER");
        EXPECT_EQ(s.machineId, "nnnnn");
        EXPECT_EQ(s.trueMachId, "nnnnn");
        EXPECT_EQ(s.email, kDefaultEmail);
        EXPECT_EQ(s.phone, c.phone);
    }
}

// A settings file that is there but cannot be read is no missing file: its
// defaults would send the scan under the placeholder ID.
TEST_F(SendoffSettingsFile, ASettingsFileThatCannotBeReadIsRefused) {
    // A directory with the settings file's name exists but cannot be read as a file, so
    // ReadSettings returns false instead of the defaults.
    std::filesystem::create_directories(dir_.path() / "c" / "Folder.CRC");
    SendoffSettings s;
    EXPECT_FALSE(ReadSettings("C:\\Folder.CRC", &s));
}

}  // namespace
}  // namespace corvane::sendoff
