#include "host/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/dosnames.h"
#include "host/inifile.h"
#include "tests/host/fixture.h"

namespace corvane::host {
namespace {

using testing::ReadText;
using testing::WriteText;

class ProfileTest : public testing::HostEnvironment {
protected:
    void SetUp() override {
        // The base SetUp runs first, so the working directory is saved before a test moves it.
        HostEnvironment::SetUp();
        std::filesystem::create_directories(tmp_ / "c/WINDOWS/SYSTEM");
        testing::LoadProfile(tmp_, "[Drives]\nC=fixed," + (tmp_ / "c") + "\n");
    }
};

// Lines end in CR LF. Reads ignore a key before any section, a line without '=' and a second
// section of an existing name. When one key is spelled twice in a section, the first wins.
const char kIni[] =
    "LibraryDirectory=before any section\r\n"
    "; a comment line\r\n"
    "[Tallymark]\r\n"
    "  LibraryDirectory  =   F:\\LIB   \r\n"
    "libraryDIRECTORY=second\r\n"
    "Quoted=\"  spaced value  \"\r\n"
    "Single='x'\r\n"
    "Unmatched=\"abc\r\n"
    "NoEqualsSign\r\n"
    "Empty=\r\n"
    "Comment=value ; not a comment here\r\n"
    "Number= 42abc\r\n"
    "NotNumber=abc\r\n"
    "Long=0123456789\r\n"
    "[ tallymark advanced options ]\r\n"
    "AssertLevel=3\r\n"
    "[TALLYMARK]\r\n"
    "Later=only in a second section of the name\r\n";

TEST_F(ProfileTest, ReadingRules) {
    WriteText(tmp_ / "c/VAV.INI", kIni);
    struct Case {
        const char* section;
        const char* key;
        const char* fallback;
        size_t buffer;
        const char* value;
    };
    // Fallbacks are trimmed as well, so 'fallback  ' gives 'fallback'. A buffer of n keeps n - 1
    // characters: buffer 1 gives an empty value and buffer 4 cuts the fallback 'abcdef' to 'abc'.
    // Quotes of either kind are dropped only when matched.
    const Case cases[] = {
        {"Tallymark", "LibraryDirectory", "def", 256,
         "F:\\LIB"},  // blanks trimmed, first match wins
        {"TALLYMARK", "librarydirectory", "def", 256, "F:\\LIB"},  // case of section and key
        {"Tallymark", "Quoted", "", 256, "  spaced value  "},
        {"Tallymark", "Single", "", 256, "x"},
        {"Tallymark", "Unmatched", "", 256, "\"abc"},
        {"Tallymark", "NoEqualsSign", "def", 256, "def"},  // skipped line
        {"Tallymark", "Empty", "def", 256, ""},
        {"Tallymark", "Comment", "", 256, "value ; not a comment here"},
        {"Tallymark", "Missing", "fallback  ", 256, "fallback"},
        {"Missing", "LibraryDirectory", "def", 256, "def"},
        {"Tallymark", "Long", "", 5, "0123"},  // cut at the buffer size minus one
        {"Tallymark", "Long", "", 1, ""},
        {"Tallymark", "Missing", "abcdef", 4, "abc"},
        {"Tallymark Advanced Options", "AssertLevel", "1", 256, "3"},
        {"Tallymark", "Later", "no", 256, "no"},  // only the first section of a name counts
        {"", "LibraryDirectory", "none", 256, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        // Both calls use a file name that differs in case from the host file c/VAV.INI, so DOS
        // names match regardless of case. The string form returns the value. The span form writes
        // it with its terminator inside the span and returns its length.
        EXPECT_EQ(GetProfileString(c.section, c.key, c.fallback, "C:\\vav.ini", c.buffer), c.value);
        // Four '#' guard bytes follow the span handed to the call, so any write past c.buffer
        // would show.
        std::vector<char> buf(c.buffer + 4, '#');
        size_t n = GetProfileString(c.section, c.key, c.fallback,
                                    std::span<char>(buf.data(), c.buffer), "C:\\VAV.INI");
        EXPECT_EQ(n, std::strlen(c.value));
        EXPECT_STREQ(buf.data(), c.value);
        EXPECT_EQ(buf[c.buffer], '#');  // nothing past the buffer
    }
    // After the blanks, leading digits are read and the rest is ignored; a value without digits
    // gives the fallback.
    EXPECT_EQ(GetProfileInt("Tallymark", "Number", 7, "C:\\VAV.INI"), 42);
    EXPECT_EQ(GetProfileInt("Tallymark", "NotNumber", 7, "C:\\VAV.INI"), 7);
    EXPECT_EQ(GetProfileInt("Tallymark", "Missing", -1, "C:\\VAV.INI"), -1);
    // A missing file and a drive the profile does not map both give the fallback.
    EXPECT_EQ(GetProfileString("Tallymark", "LibraryDirectory", "def", "C:\\NONE.INI"), "def");
    EXPECT_EQ(GetProfileString("Tallymark", "LibraryDirectory", "def", "Q:\\NONE.INI"), "def");
    // GetHostProfileString takes a host path, not a DOS name.
    EXPECT_EQ(GetHostProfileString("Tallymark", "Single", "", tmp_ / "c/VAV.INI"), "x");
}

TEST_F(ProfileTest, ABareNameLivesInTheWindowsDirectory) {
    WriteText(tmp_ / "c/WINDOWS/protocol.ini", "[net.cfg]\nPATH=C:\\NET\n");
    // A name without a directory is read from C:\WINDOWS, and the lower-case host file answers the
    // upper-case name.
    EXPECT_EQ(GetProfileString("net.cfg", "PATH", "", "PROTOCOL.INI"), "C:\\NET");
}

TEST_F(ProfileTest, WritingCreatesFileSectionAndKey) {
    struct Step {
        const char* section;
        const char* key;
        const char* value;  // null: delete
        const char* text;   // the whole file afterwards
    };
    // Creating the file writes CR LF lines. A section header keeps its first spelling, while a
    // replaced key takes the new spelling. A new key goes at the end of its section and a new
    // section at the end of the file. Deleting an absent key still succeeds and leaves the file
    // unchanged.
    const Step steps[] = {
        {"Tallymark", "LibraryDirectory", "F:\\LIB", "[Tallymark]\r\nLibraryDirectory=F:\\LIB\r\n"},
        {"TALLYMARK", "StandAlone", "1",
         "[Tallymark]\r\nLibraryDirectory=F:\\LIB\r\nStandAlone=1\r\n"},
        {"tallymark", "librarydirectory", "G:\\",
         "[Tallymark]\r\nlibrarydirectory=G:\\\r\nStandAlone=1\r\n"},
        {"Other", "Key", "v",
         "[Tallymark]\r\nlibrarydirectory=G:\\\r\nStandAlone=1\r\n[Other]\r\nKey=v\r\n"},
        {"Tallymark", "StandAlone", nullptr,
         "[Tallymark]\r\nlibrarydirectory=G:\\\r\n[Other]\r\nKey=v\r\n"},
        {"Tallymark", "Missing", nullptr,
         "[Tallymark]\r\nlibrarydirectory=G:\\\r\n[Other]\r\nKey=v\r\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + "=" + (s.value ? s.value : "(delete)"));
        if (s.value)
            EXPECT_TRUE(WriteProfileString(s.section, s.key, s.value, "C:\\NEW.INI"));
        else
            EXPECT_TRUE(DeleteProfileKey(s.section, s.key, "C:\\NEW.INI"));
        EXPECT_EQ(ReadText(tmp_ / "c/NEW.INI"), s.text);
    }
    // A file with its own line ends and comments keeps them.
    WriteText(tmp_ / "c/UNIX.INI", "; top\n[A]\nx=1 ; kept\n\n[B]\ny=2");
    EXPECT_TRUE(WriteProfileString("A", "z", "3", "C:\\UNIX.INI"));
    EXPECT_EQ(ReadText(tmp_ / "c/UNIX.INI"), "; top\n[A]\nx=1 ; kept\nz=3\n\n[B]\ny=2");
    EXPECT_TRUE(WriteProfileString("B", "y", "4", "C:\\UNIX.INI"));
    EXPECT_EQ(ReadText(tmp_ / "c/UNIX.INI"), "; top\n[A]\nx=1 ; kept\nz=3\n\n[B]\ny=4\n");
    // Deleting from a file that does not exist fails and does not create it.
    EXPECT_FALSE(DeleteProfileKey("A", "x", "C:\\ABSENT.INI"));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "c/ABSENT.INI"));
}

// With trailingComments the value stops before a ';' that follows blanks, and those blanks go too.
// 'x;y' shows that a ';' right after text stays part of the value. Without the option the whole
// rest of the line is the value.
TEST(IniText, TrailingCommentsOnlyWhenAsked) {
    const char text[] = "[S]\nA=95   ; family\nB=x;y\n";
    EXPECT_EQ(IniText(text).Find("S", "A"), "95   ; family");
    EXPECT_EQ(IniText(text, {.trailingComments = true}).Find("S", "A"), "95");
    EXPECT_EQ(IniText(text, {.trailingComments = true}).Find("S", "B"), "x;y");
}

TEST_F(ProfileTest, SearchOrder) {
    std::filesystem::create_directories(tmp_ / "c/CWD");
    std::filesystem::create_directories(tmp_ / "c/PATH1");
    std::filesystem::create_directories(tmp_ / "c/PATH2");
    const char* savedPath = std::getenv("PATH");
    std::string saved = savedPath ? savedPath : "";
    ::setenv("PATH", ("relative:" + (tmp_ / "c/PATH1") + "::" + (tmp_ / "c/PATH2")).c_str(), 1);
    std::filesystem::current_path(tmp_ / "c/CWD");
    // Each step removes the copy found before, so the next place in the order answers.
    const std::pair<std::string, std::string> places[] = {
        {tmp_ / "c/CWD/VAV.INI", "C:\\CWD\\VAV.INI"},
        {tmp_ / "c/WINDOWS/VAV.INI", "C:\\WINDOWS\\VAV.INI"},
        {tmp_ / "c/WINDOWS/SYSTEM/VAV.INI", "C:\\WINDOWS\\SYSTEM\\VAV.INI"},
        {tmp_ / "c/PATH1/VAV.INI", "C:\\PATH1\\VAV.INI"},
        {tmp_ / "c/PATH2/vav.ini", "C:\\PATH2\\VAV.INI"},
    };
    for (const auto& p : places) WriteText(p.first, "");
    // A directory named like the file sits in the first place searched, to show it is passed over.
    std::filesystem::create_directories(tmp_ / "c/CWD/DIRONLY.INI");
    // The order is the working directory, C:\WINDOWS, C:\WINDOWS\SYSTEM, then each PATH directory
    // in turn. Found names come back as upper-case DOS paths, so the lower-case file in PATH2
    // reports C:\PATH2\VAV.INI.
    for (const auto& p : places) {
        std::string found;
        EXPECT_TRUE(SearchFile("VAV.INI", &found));
        EXPECT_EQ(found, p.second);
        std::filesystem::remove(p.first);
    }
    std::string found;
    // With every copy removed, SearchFile reports failure.
    EXPECT_FALSE(SearchFile("VAV.INI", &found));
    EXPECT_FALSE(SearchFile("DIRONLY.INI", &found));  // a directory is not a file
    ::setenv("PATH", saved.c_str(), 1);
}

// The profile's [System] Path= is the DOS PATH of the search: its directories are
// searched in their order, and the host PATH is not.
TEST_F(ProfileTest, TheProfilePathReplacesTheHostPath) {
    for (const char* d : {"c/CWD", "c/DOS", "c/TOOLS", "c/HOSTBIN"})
        std::filesystem::create_directories(tmp_ / d);
    const char* savedPath = std::getenv("PATH");
    std::string saved = savedPath ? savedPath : "";
    ::setenv("PATH", (tmp_ / "c/HOSTBIN").c_str(), 1);
    // The Path value carries blanks, an empty entry and a missing directory. The cases show that
    // C:\DOS is searched before C:\TOOLS and the host PATH not at all.
    testing::LoadProfile(tmp_, "[System]\nPath=C:\\DOS; C:\\TOOLS ;;c:\\absent  ; the DOS PATH\n"
                               "[Drives]\nC=fixed," + (tmp_ / "c") + "\n");
    std::filesystem::current_path(tmp_ / "c/CWD");
    struct Case {
        std::vector<std::string> present;
        const char* want;  // empty: not found
    } cases[] = {
        {{"c/TOOLS/VAV.INI", "c/DOS/VAV.INI"}, "C:\\DOS\\VAV.INI"},
        {{"c/TOOLS/VAV.INI"}, "C:\\TOOLS\\VAV.INI"},
        {{"c/HOSTBIN/VAV.INI"}, ""},
    };
    for (const Case& c : cases) {
        for (const auto& f : c.present) WriteText(tmp_ / f, "");
        std::string found;
        // Success is expected exactly when want is non-empty, and found stays empty when nothing
        // is found.
        EXPECT_EQ(SearchFile("VAV.INI", &found), *c.want != 0) << c.want;
        EXPECT_EQ(found, c.want);
        for (const auto& f : c.present) std::filesystem::remove(tmp_ / f);
    }
    ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace corvane::host
