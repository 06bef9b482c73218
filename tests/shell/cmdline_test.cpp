// Command-line options, their errors and the confirmation box.
#include "shell/cmdline.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/shell/shell_fixture.h"

namespace corvane::shell {
namespace {

using testing::ShellSite;

// Icon name for the error boxes. Every failing row uses it except the second-server row, which
// shows "Exclamation".
constexpr const char* kStop = "Stop";
// All four limit flags together. In the table, each limit option also turns on HighImpact, so a
// row with all four expects HighImpact | kLimits.
constexpr uint32_t kLimits = LimitDirs | LimitFiles | LimitPercent | LimitSeconds;

// One table row: the state before the call, the command-line copy, the expected return value, and
// what must hold afterwards. The after-fields are compared only when the expected result is
// nonzero.
struct Case {
    const char* name;
    // Seeds Client().RunFlags before parsing, so rows can show that a parse drops earlier flags.
    // For example, HighImpact before " -w" leaves only LowImpact.
    uint32_t flagsBefore;
    // Limits already in the settings. "letter at the very end" starts with 500 directories and
    // ends with all four at zero.
    ScanSettings before;
    const char* line;  // the command-line copy: a blank, then the arguments
    // 1 when the line is accepted, 0 when a box refused it.
    int result;
    uint32_t flags;  // RunFlags after a successful parse
    ScanSettings after;
    // Expected Client().ServerList. Each share is stored with a trailing backslash, even when it
    // was typed without one.
    std::vector<std::string> servers;
    const char* icon;  // of the box shown, or null when none
    // Message of the box. It is only read when icon is set.
    const char* text;
};

// Lets gtest print a parameter as the row's name, so a failing instantiation says which row broke.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// All-zero settings. It serves both as "no limits before" and as "no limits expected".
const ScanSettings kNone{};

// Value rules shown by the rows: a value may be joined to its letter or follow blanks, and the
// marks - and / and the letter's case are all accepted. Zero, a leading zero, and values above
// range are refused. The message quotes the rest of the line from the value on, so " -f 07 -n"
// names "07 -n". A value missing before the next option is shown as blanks.
const Case kCases[] = {
    {"empty", 0, kNone, " ", 1, 0, kNone, {}, nullptr, nullptr},
    {"value joined",
     0,
     kNone,
     " -d500",
     1,
     HighImpact | LimitDirs,
     {500, 0, 0, 0},
     {},
     nullptr,
     nullptr},
    {"value after blanks",
     0,
     kNone,
     " -d   500",
     1,
     HighImpact | LimitDirs,
     {500, 0, 0, 0},
     {},
     nullptr,
     nullptr},
    {"all four limits, both marks",
     0,
     kNone,
     " -D 500 /f 7 -p 100 -s 65535",
     1,
     HighImpact | kLimits,
     {500, 7, 100, 65535},
     {},
     nullptr,
     nullptr},
    {"leading zero at the end",
     0,
     kNone,
     " -d0500",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value 0500 is an invalid value for command line option -D."},
    {"leading zero names the rest of the line",
     0,
     kNone,
     " -f 07 -n",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value 07 -n is an invalid value for command line option -F."},
    {"zero",
     0,
     kNone,
     " -d 0",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value 0 is an invalid value for command line option -D."},
    {"percent above 100",
     0,
     kNone,
     " -p 101",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value 101 is an invalid value for command line option -P."},
    {"directories above 65535",
     0,
     kNone,
     " -d 70000",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value 70000 is an invalid value for command line option -D."},
    {"eleven digits overflow",
     0,
     kNone,
     " -s 99999999999",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value 99999999999 is an invalid value for command line option -S."},
    {"twelve digits",
     0,
     kNone,
     " -d 100000000000",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value 100000000000 is an invalid value for command line option -D."},
    {"not a digit",
     0,
     kNone,
     " -d 5x -n",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value 5x -n is an invalid value for command line option -D."},
    {"value missing before the next option",
     0,
     kNone,
     " -d -f 10",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value   is an invalid value for command line option -D."},
    {"digits running into an option",
     0,
     kNone,
     " -d 5-f",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value   is an invalid value for command line option -D."},
    {"letter at the very end: no limit",
     LimitDirs,
     {500, 0, 0, 0},
     " -n -d",
     1,
     RescanNow | HighImpact,
     kNone,
     {},
     nullptr,
     nullptr},
    {"unknown letter",
     0,
     kNone,
     " -x",
     0,
     0,
     kNone,
     {},
     kStop,
     "The option -X is an invalid command line option."},
    {"unknown letter whatever its value",
     0,
     kNone,
     " -n -q 12",
     0,
     0,
     kNone,
     {},
     kStop,
     "The option -Q is an invalid command line option."},
    {"word without a mark",
     0,
     kNone,
     " -n word",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value word is an invalid value for command line option -N."},
    {"argument without - or /",
     0,
     kNone,
     " word -n",
     0,
     0,
     kNone,
     {},
     kStop,
     "Please use a / or - in front of your command line arguments."},
    {"letter followed by text",
     0,
     kNone,
     " -wx",
     0,
     0,
     kNone,
     {},
     kStop,
     "The value x is an invalid value for command line option -W."},
    {"low impact alone", HighImpact, kNone, " -w", 1, LowImpact, kNone, {}, nullptr, nullptr},
    {"limit, then low impact",
     0,
     kNone,
     " -d 100 -w",
     1,
     HighImpact | LowImpact | LimitDirs,
     {100, 0, 0, 0},
     {},
     nullptr,
     nullptr},
    {"low impact, then limit",
     0,
     kNone,
     " -w -d 100",
     1,
     HighImpact | LowImpact | LimitDirs,
     {100, 0, 0, 0},
     {},
     nullptr,
     nullptr},
    {"flags",
     0,
     kNone,
     " -n /B -l",
     1,
     RescanNow | BiosTest | LoginScript,
     kNone,
     {},
     nullptr,
     nullptr},
    {"sibling with a number",
     0,
     kNone,
     " -ZZ1234 -n",
     1,
     FromSibling | RescanNow,
     kNone,
     {},
     nullptr,
     nullptr},
    {"sibling, lower-case letter", 0, kNone, " -zZ", 1, FromSibling, kNone, {}, nullptr, nullptr},
    {"ZY_ accepted and ignored", 0, kNone, " -ZY_ -n", 1, RescanNow, kNone, {}, nullptr, nullptr},
    {"second letter must be upper case",
     0,
     kNone,
     " -Zz",
     0,
     0,
     kNone,
     {},
     kStop,
     "The option -Z is an invalid command line option."},
    {"Z alone",
     0,
     kNone,
     " -Z",
     0,
     0,
     kNone,
     {},
     kStop,
     "The option -Z is an invalid command line option."},

    // Network shares.
    {"share ignores later limits",
     BiosTest | LowImpact | LimitDirs,
     {500, 0, 0, 9},
     " -a \\\\SRV\\VOL -d 5 -p 5 -w -b -n -l",
     1,
     ServerMode | HighImpact | RescanNow | LoginScript,
     kNone,
     {"\\\\SRV\\VOL\\"},
     nullptr,
     nullptr},
    {"two shares of one server",
     0,
     kNone,
     " -a \\\\srv\\vol -a \\\\SRV\\OTHER\\",
     1,
     ServerMode | HighImpact,
     kNone,
     {"\\\\srv\\vol\\", "\\\\SRV\\OTHER\\"},
     nullptr,
     nullptr},
    {"second server refused",
     0,
     kNone,
     " -a \\\\SRV\\VOL -a \\\\OTHER\\VOL",
     0,
     0,
     kNone,
     {},
     "Exclamation",
     "Please only use one (1) server."},
    {"server without volume",
     0,
     kNone,
     " -a \\\\SRV",
     0,
     0,
     kNone,
     {},
     kStop,
     "Please enter a valid network server and volume."},
    {"local drive",
     0,
     kNone,
     " -a C:\\",
     0,
     0,
     kNone,
     {},
     kStop,
     "Please enter a valid network server and volume."},
    {"neither share nor drive",
     0,
     kNone,
     " -a vol",
     0,
     0,
     kNone,
     {},
     kStop,
     "Please enter a valid network server and volume."},
    {"no value",
     0,
     kNone,
     " -a",
     0,
     0,
     kNone,
     {},
     kStop,
     "Please enter a valid network server and volume."},
    {"missing closing quote",
     0,
     kNone,
     " -a \"\\\\SRV\\VOL",
     0,
     0,
     kNone,
     {},
     kStop,
     "Please enter a valid network server and volume."},
    {"quoted share path",
     0,
     kNone,
     " -a \"\\\\SRV\\VOL\\sub\" -n",
     1,
     ServerMode | HighImpact | RescanNow,
     kNone,
     {"\\\\SRV\\VOL\\sub\\"},
     nullptr,
     nullptr},
    {"mapped network drive",
     0,
     kNone,
     " -a E:",
     1,
     ServerMode | HighImpact,
     kNone,
     {"\\\\SRV\\VOL\\"},
     nullptr,
     nullptr},
    {"path on a mapped network drive",
     0,
     kNone,
     " -a E:\\sub",
     1,
     ServerMode | HighImpact,
     kNone,
     {"\\\\SRV\\VOL\\sub\\"},
     nullptr,
     nullptr},
    {"drive-relative path taken from the root",
     0,
     kNone,
     " -a E:sub",
     1,
     ServerMode | HighImpact,
     kNone,
     {"\\\\SRV\\VOL\\sub\\"},
     nullptr,
     nullptr},
    {"rooted path on the current drive",
     0,
     kNone,
     " -a \"\\SITE\\SUB\\DEEP\"",
     0,
     0,
     kNone,
     {},
     kStop,
     "Please enter a valid network server and volume."},
    {"share without a server name",
     0,
     kNone,
     " -a \\\\\\VOL\\SUB",
     0,
     0,
     kNone,
     {},
     kStop,
     "Please enter a valid network server and volume."},
    {"share that cannot be read",
     0,
     kNone,
     " -a \\\\SRV\\MISSING",
     0,
     0,
     kNone,
     {},
     kStop,
     "Cannot read from \\\\SRV\\MISSING\\.  Either it does not exist or you do not have read "
     "permissions."},
};

// Parameterised over Case. It holds no state of its own; each run builds its own site.
class ParseCommandLineTest : public ::testing::TestWithParam<Case> {};

// One run per row: seed the flags and settings, parse, and compare the recorded boxes. On success,
// also compare the flags, the four limits and the server list.
TEST_P(ParseCommandLineTest, Case) {
    const Case& c = GetParam();
    ShellSite site;
    Client().RunFlags = c.flagsBefore;
    ScanSettings settings = c.before;
    EXPECT_EQ(ParseCommandLine(c.line, settings), c.result);
    // The expected record is a single box titled "Corvane 2000" with an OK button. When the row's
    // icon is null, it is empty, so any box fails the row.
    std::string expectedBox =
        c.icon ? ShellSite::Box("Corvane 2000", c.icon, "OK", c.text) : std::string();
    EXPECT_EQ(site.Boxes(), expectedBox);
    // A refused line is checked only by its return value and its box. Flags and settings left
    // behind by a failed parse are not compared.
    if (c.result) {
        // On mismatch the flags are printed in hex, so the differing bits can be read off.
        EXPECT_EQ(Client().RunFlags, c.flags) << std::hex << Client().RunFlags;
        EXPECT_EQ(settings.MaxDirectories, c.after.MaxDirectories);
        EXPECT_EQ(settings.MaxFilesScanned, c.after.MaxFilesScanned);
        EXPECT_EQ(settings.PercentOfDisk, c.after.PercentOfDisk);
        EXPECT_EQ(settings.MaxSeconds, c.after.MaxSeconds);
        EXPECT_EQ(Client().ServerList, c.servers);
    }
}

// Instantiates one test per entry of kCases; PrintTo gives each its row name.
INSTANTIATE_TEST_SUITE_P(Options, ParseCommandLineTest, ::testing::ValuesIn(kCases));

// A line with -c, which asks a yes/no question before scanning. The expected list is what the
// question says the client will do.
struct ConfirmCase {
    const char* line;
    uint32_t flagsBefore;
    const char* will;  // the lines between "The client will:" and the question
};

// Each line runs twice, answered "yes" and then "no". The fourth row shows that limits are listed
// as directories, files, percent, seconds whatever their order on the line: " -s 8 -p 7 -c -f 6 -d
// 5" reads "5 directories, 6 files, 7% of the disk, 8 seconds".
TEST(Confirmation, TextsAndAnswers) {
    const ConfirmCase cases[] = {
        {" -c -b -d 500 -w -n", 0,
         "* Test the bios.\n* Scan for files at high impact (limited by 500 directories).  "
         "Followed by a low impact scan of the rest of the drive(s).\n"
         "* Start a new scan if necessary.\n"},
        {" -c -w", HighImpact, "* Scan for files at a continuous low impact.\n"},
        {" -c", HighImpact, "* Scan for files at high impact until finished.\n"},
        {" -s 8 -p 7 -c -f 6 -d 5", 0,
         "* Scan for files at high impact (limited by 5 directories, 6 files, 7% of the disk, "
         "8 seconds).\n"},
    };
    // The inner loop gives the same text for both answers; only the return value differs.
    for (const ConfirmCase& c : cases) {
        for (const char* answer : {"yes", "no"}) {
            // Names the line and the answer in any failure message.
            SCOPED_TRACE(std::string(c.line) + " " + answer);
            ShellSite site("95", answer);
            // A fixed library directory makes the question's first line predictable.
            Client().LibraryDirectory = "F:\\LIB\\";
            Client().RunFlags = c.flagsBefore;
            ScanSettings settings;
            // The parse succeeds only on "yes"; "no" returns 0 just like a refused line.
            EXPECT_EQ(ParseCommandLine(c.line, settings), answer[0] == 'y' ? 1 : 0);
            // Layout: the library line, a blank line, "The client will:", the list, a blank line,
            // then the question.
            std::string text = std::string("Library:\tF:\\LIB\\\n\nThe client will:\n") + c.will +
                               "\n\nProceed with scan?";
            // The confirmation is a Question box with Yes and No buttons, not an OK box.
            EXPECT_EQ(site.Boxes(), ShellSite::Box("Corvane 2000", "Question", "YesNo", text));
        }
    }
}

// The library line alone is 9 + 304 characters. With every flag set and every limit at its
// maximum, the full text would run past 515 characters. The test pins the length at 515 and checks
// that both the library at the head and the question at the end survive.
TEST(Confirmation, LongLibraryKeepsTheQuestionInsideTheBuffer) {
    ShellSite site;
    Client().LibraryDirectory = "F:\\" + std::string(300, 'D') + "\\";
    Client().RunFlags = BiosTest | RescanNow | LowImpact | HighImpact | LimitDirs | LimitFiles |
                        LimitPercent | LimitSeconds;
    // ConfirmationText is called directly, so no box or answer is involved.
    std::string text = ConfirmationText(ScanSettings{65535, 65535, 100, 65535});
    EXPECT_EQ(text.size(), 515u);
    EXPECT_TRUE(text.ends_with("\n\nProceed with scan?"));
    EXPECT_TRUE(text.starts_with("Library:\tF:\\DDD"));
}

// -c is accepted first, but the -x error returns 0 at once.
TEST(ParseCommandLine, ErrorAfterAGoodOptionStopsThere) {
    ShellSite site;
    ScanSettings settings;
    // Return 0 here comes from the error, not from a "no" answer.
    EXPECT_EQ(ParseCommandLine(" -c -x", settings), 0);
    // Only the error box: the confirmation is never reached.
    EXPECT_EQ(site.Boxes(), ShellSite::Box("Corvane 2000", "Stop", "OK",
                                           "The option -X is an invalid command line option."));
}

}  // namespace
}  // namespace corvane::shell
