/*
 * Tests of the mapping between DOS names and host paths. They cover making and checking 8.3
 * aliases, resolving DOS paths case-insensitively or by alias, finding a path's root, building
 * full paths against the current directory, and turning host paths back into DOS paths.
 * DosNamesTest loads a profile with fixed drive C, network drives E and F named by UNC paths, and
 * two shares under \\SERVER\VOL, one nested inside the other. The ShortNames tests call pure
 * functions and load no profile.
 */
#include "host/dosnames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/host/fixture.h"

namespace corvane::host {
namespace {

using testing::WriteText;

class DosNamesTest : public testing::HostEnvironment {
protected:
    // Drive E and share \\SERVER\VOL use the same host directory, so files there are reachable by
    // letter and by both UNC names. \\SERVER\VOL\DEEP points to its own directory so that the
    // longest matching share name can be checked.
    void SetUp() override {
        HostEnvironment::SetUp();
        root_ = tmp_ / "c";
        std::filesystem::create_directories(root_);
        std::filesystem::create_directories(tmp_ / "share");
        std::filesystem::create_directories(tmp_ / "home");
        std::filesystem::create_directories(tmp_ / "deep");
        testing::LoadProfile(
            tmp_, "[Drives]\nC=fixed," + root_ + "\nE=network," + (tmp_ / "share") +
                      ",\\\\SRV\\DATA\nF=network," + (tmp_ / "home") + ",\\\\STORE\\EXPORT\\HOME\n"
                      "[Shares]\n\\\\SERVER\\VOL=" + (tmp_ / "share") + "\n\\\\SERVER\\VOL\\DEEP=" +
                      (tmp_ / "deep") + "\n");
    }
    std::string root_;
};

TEST(ShortNames, AliasesForADirectoryListing) {
    struct Case {
        std::vector<std::string> names;  // byte order
        std::vector<std::string> aliases;
    };
    // An alias keeps up to six characters of the upper-cased base, drops spaces, dots and bytes
    // outside ASCII, turns + and = into _, and adds ~N counted in byte order. A name that is
    // already a valid 8.3 name keeps its upper-cased form. MyDocu~1.lnk owns ~1, so My
    // Documents.lnk moves on to ~2. README.TXT and readme.txt collide once upper-cased, and the
    // second one gets ~1.
    const Case cases[] = {
        {{"Program Files", "Program Files (x86)"}, {"PROGRA~1", "PROGRA~2"}},
        {{"AUTOEXEC.BAT", "readme.txt", "win.ini"}, {"AUTOEXEC.BAT", "README.TXT", "WIN.INI"}},
        {{"My Documents.lnk", "My Pictures.lnk", "MyDocu~1.lnk"},
         {"MYDOCU~2.LNK", "MYPICT~1.LNK", "MYDOCU~1.LNK"}},
        {{"README.TXT", "readme.txt"}, {"README.TXT", "README~1.TXT"}},
        {{"archive.tar.gz", "a+b=c.txt", ".profile"}, {"ARCHIV~1.GZ", "A_B_C~1.TXT", "PROFIL~1"}},
        {{"longextension.html", "x.jpeg"}, {"LONGEX~1.HTM", "X~1.JPE"}},
        {{"\xc3\xa9t\xc3\xa9.doc"}, {"T~1.DOC"}},
        {{"\xc3\xa9\xc3\xa9"}, {"_~1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0]);
        EXPECT_EQ(ShortNamesOf(c.names), c.aliases);
    }
    // Ten names with one base: the number grows into the base.
    std::vector<std::string> many;
    for (int i = 0; i < 11; ++i) many.push_back("Document number " + std::string(1, char('a' + i)));
    auto aliases = ShortNamesOf(many);
    EXPECT_EQ(aliases[0], "DOCUME~1");
    EXPECT_EQ(aliases[8], "DOCUME~9");
    // From ~10 onward the base loses a character so that the alias still has eight characters:
    // DOCUM plus ~10.
    EXPECT_EQ(aliases[9], "DOCUM~10");
    EXPECT_EQ(aliases[10], "DOCUM~11");
    // Every alias fits in 12 characters: eight, a dot and three.
    for (const std::string& a : aliases) EXPECT_LE(a.size(), 12u);
}

TEST(ShortNames, ValidShortNames) {
    struct Case {
        const char* name;
        bool valid;
    };
    // Valid means one to eight base characters and at most one dot, followed by one to three
    // extension characters. Lower case is accepted, a space or + is refused, and symbols such as {
    // ~ } ! # $ % pass.
    const Case cases[] = {{"A", true},          {"ABCDEFGH.TXT", true}, {"abc.t", true},
                          {"ABCDEFGHI", false}, {"A.TEXT", false},      {"A.B.C", false},
                          {".A", false},        {"A.", false},          {"MY FILE", false},
                          {"A+B", false},       {"{~}!.#$%", true},     {"", false}};
    for (const Case& c : cases) EXPECT_EQ(IsValidShortName(c.name), c.valid) << c.name;
}

TEST_F(DosNamesTest, ResolvesWithoutRegardToCaseAndByAlias) {
    WriteText(root_ + "/Program Files/App/Tool.exe", "x");
    WriteText(root_ + "/Program Files (x86)/Other.exe", "x");
    WriteText(root_ + "/WINDOWS/win.ini", "x");
    WriteText(root_ + "/windows/win.ini", "x");  // a second spelling only a case-sensitive disk has
    WriteText(root_ + "/Mixed/a.txt", "x");
    struct Case {
        const char* dos;
        std::string host;
    };
    // Each component matches a host entry ignoring case or by its alias. A component with no host
    // match is kept as written, and this holds for missing directories too. Forward slashes, . and
    // .. are normalized before matching, and the DEEPER case shows that a share name must match
    // whole components.
    const Case cases[] = {
        {"C:\\PROGRAM FILES\\app\\TOOL.EXE", root_ + "/Program Files/App/Tool.exe"},
        {"C:\\PROGRA~1\\APP\\TOOL.EXE", root_ + "/Program Files/App/Tool.exe"},
        {"c:\\progra~2\\other.exe", root_ + "/Program Files (x86)/Other.exe"},
        {"C:\\windows\\WIN.INI", root_ + "/windows/win.ini"},  // the exact case wins
        {"C:\\WINDOWS\\win.ini", root_ + "/WINDOWS/win.ini"},
        {"C:\\Windows\\win.ini", root_ + "/WINDOWS/win.ini"},  // else the first in byte order
        {"C:\\MIXED\\NEW.TXT", root_ + "/Mixed/NEW.TXT"},      // a new name as written
        {"C:\\NoDir\\Sub\\f", root_ + "/NoDir/Sub/f"},
        {"C:/Mixed/./../MIXED/A.TXT", root_ + "/Mixed/a.txt"},
        {"C:\\", root_},
        {"\\\\server\\vol\\x.dat", tmp_ / "share/x.dat"},
        {"\\\\SRV\\data", tmp_ / "share"},
        // Network names deeper than server and volume: the longest one that fits.
        {"\\\\STORE\\EXPORT\\HOME\\alice\\x.txt", tmp_ / "home/alice/x.txt"},
        {"\\\\store\\export\\home", tmp_ / "home"},
        {"\\\\SERVER\\VOL\\DEEP\\y", tmp_ / "deep/y"},
        {"\\\\SERVER\\VOL\\DEEPER\\y", tmp_ / "share/DEEPER/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dos);
        auto host = ToHostPath(c.dos);
        ASSERT_TRUE(host.has_value());
        EXPECT_EQ(*host, c.host);
    }
    // These give no host path: a letter not in the profile, an unlisted server, wildcard
    // characters, and a UNC path under \\STORE\EXPORT other than the mapped HOME.
    const char* unmapped[] = {"Q:\\X", "\\\\OTHER\\VOL\\X", "C:\\MIXED\\BAD?NAME", "C:\\a*b",
                              "\\\\STORE\\EXPORT\\X"};
    for (const char* dos : unmapped) EXPECT_FALSE(ToHostPath(dos).has_value()) << dos;
}

// The root of a path is the share it lies in, however deep the share's name goes.
TEST_F(DosNamesTest, ThePathsRootIsTheDeepestShareThatBeginsIt) {
    // The root is the drive letter plus its backslash when present. For a UNC path it is the
    // longest mapped share name, matched ignoring case, with its trailing backslash. An unmapped
    // UNC path falls back to server and volume. A doubled backslash is passed over in matching but
    // kept in the returned prefix.
    struct {
        const char* dos;
        const char* root;
    } cases[] = {
        {"C:\\APPS\\X.EXE", "C:\\"},
        {"C:", "C:"},
        {"\\\\SERVER\\VOL\\APPS\\", "\\\\SERVER\\VOL\\"},
        {"\\\\SERVER\\VOL", "\\\\SERVER\\VOL"},
        {"\\\\SERVER\\VOL\\DEEP\\Y\\", "\\\\SERVER\\VOL\\DEEP\\"},
        {"\\\\SERVER\\VOL\\DEEPER\\Y", "\\\\SERVER\\VOL\\"},
        {"\\\\STORE\\EXPORT\\HOME\\ALICE\\", "\\\\STORE\\EXPORT\\HOME\\"},
        {"\\\\store\\export\\home", "\\\\store\\export\\home"},
        {"\\\\STORE\\EXPORT\\\\HOME\\A", "\\\\STORE\\EXPORT\\\\HOME\\"},
        // Not mapped: server and volume, as a UNC path has them.
        {"\\\\STORE\\EXPORT\\X\\Y", "\\\\STORE\\EXPORT\\"},
        {"\\\\OTHER\\VOL\\HOME", "\\\\OTHER\\VOL\\"},
        {"\\\\OTHER", "\\\\OTHER"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(c.dos).substr(0, DosRootLength(c.dos)), c.root) << c.dos;
}

TEST_F(DosNamesTest, TheSameAliasOnEveryEnumeration) {
    WriteText(root_ + "/Program Files (x86)/x", "");
    WriteText(root_ + "/Program Files/x", "");
    // Asking again after the (x86) query gives the same alias, so an alias depends on the
    // directory listing and not on call order.
    EXPECT_EQ(ShortName(root_, "Program Files"), "PROGRA~1");
    EXPECT_EQ(ShortName(root_, "Program Files (x86)"), "PROGRA~2");
    EXPECT_EQ(ShortName(root_, "Program Files"), "PROGRA~1");
    // config.sys is not in the directory, yet it still gets its upper-cased 8.3 form.
    EXPECT_EQ(ShortName(root_, "config.sys"), "CONFIG.SYS");
}

TEST_F(DosNamesTest, FullPathAgainstTheCurrentDirectory) {
    std::filesystem::create_directories(root_ + "/Work/Sub");
    std::filesystem::current_path(root_ + "/Work/Sub");
    // Drive C's root is mapped back to C:, and there is no trailing backslash except at the root.
    EXPECT_EQ(CurrentDosDir(), "C:\\Work\\Sub");
    struct Case {
        const char* in;
        const char* full;
    };
    // .. cannot go above C:\, and a leading backslash uses the current drive. C:rel is relative to
    // the current directory, while D:rel starts at D's root. The letter's case and a trailing
    // separator are kept. In UNC paths .. stops at server and volume.
    const Case cases[] = {
        {"file.txt", "C:\\Work\\Sub\\file.txt"},
        {".\\a\\.\\b", "C:\\Work\\Sub\\a\\b"},
        {"..\\x", "C:\\Work\\x"},
        {"..\\..\\..\\..\\y", "C:\\y"},
        {"\\root.ini", "C:\\root.ini"},
        {"C:rel", "C:\\Work\\Sub\\rel"},
        {"D:rel", "D:\\rel"},
        {"f:\\lib\\", "f:\\lib\\"},
        {"F:\\LIB\\..", "F:\\"},
        {"C:/a//b/", "C:\\a\\b\\"},
        {"\\\\Server\\Vol\\a\\..\\b", "\\\\Server\\Vol\\b"},
        {"\\\\Server\\Vol\\..\\..", "\\\\Server\\Vol"},
    };
    for (const Case& c : cases) EXPECT_EQ(FullDosPath(c.in), c.full) << c.in;
    std::filesystem::current_path(root_);
    EXPECT_EQ(CurrentDosDir(), "C:\\");
}

TEST_F(DosNamesTest, HostPathsOutsideEveryDriveUseTheUnscannedLetter) {
    struct Case {
        std::string host;
        std::string dos;
    };
    // Paths under a scanned drive's root take its letter. Any other path becomes Z: followed by
    // the whole host path with backslashes, and / alone becomes Z:\.
    const Case cases[] = {
        {root_ + "/A/b.txt", "C:\\A\\b.txt"},
        {root_, "C:\\"},
        {root_ + "/A/../B/./c", "C:\\B\\c"},
        {tmp_ / "share/d", "E:\\d"},
        {tmp_ / "elsewhere/x", "Z:" + std::string(tmp_ / "elsewhere/x")},
        {"/", "Z:\\"},
    };
    for (Case c : cases) {
        // Z: cases are written using the host path's forward slashes, and converting them gives
        // the expected DOS form.
        if (c.dos.starts_with("Z:/")) {
            for (char& ch : c.dos)
                if (ch == '/') ch = '\\';
        }
        EXPECT_EQ(ToDosPath(c.host), c.dos) << c.host;
        // And back again.
        auto back = ToHostPath(c.dos);
        ASSERT_TRUE(back.has_value());
        // The comparison is made after lexical normalization because the A/../B case comes back in
        // normal form.
        EXPECT_EQ(std::filesystem::path(*back).lexically_normal(),
                  std::filesystem::path(c.host).lexically_normal());
    }
    // The current directory always has a DOS form, even outside every drive.
    std::filesystem::current_path(tmp_.path());
    EXPECT_EQ(CurrentDosDir().substr(0, 3), "Z:\\");
    EXPECT_EQ(*ToHostPath(CurrentDosDir()), tmp_.path());
    // The running program also falls under Z:, and its DOS path resolves back to the target of
    // /proc/self/exe.
    EXPECT_EQ(ProgramDosPath().substr(0, 3), "Z:\\");
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(*ToHostPath(ProgramDosPath()), exe);
}

TEST_F(DosNamesTest, NamesADosPathCannotCarryGoByAlias) {
    WriteText(root_ + "/dir/what?.txt", "x");
    std::string dos = ToDosPath(root_ + "/dir/what?.txt");
    EXPECT_EQ(dos, "C:\\dir\\WHAT~1.TXT");
    EXPECT_EQ(*ToHostPath(dos), root_ + "/dir/what?.txt");
}

}  // namespace
}  // namespace corvane::host
