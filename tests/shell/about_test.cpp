// The informational requests: usage, version and credits.
#include "shell/about.h"

#include <gtest/gtest.h>

#include "tests/shell/shell_fixture.h"

namespace corvane::shell {
namespace {

using testing::ShellSite;

// The exact text of the usage box; UsageFitsItsBuffer checks that UsageText matches it.
constexpr const char* kUsage =
    "cvscan32 \n\t[-d(max directories to scan)]\n\t[-f(max files to scan)]\n\t[-p(percent of "
    "used space to scan)]\n\t[-s(max seconds to scan)]\n\t[-a(server to scan)]\n\t[-w] (low "
    "impact mode)\n\t[-n] (restart scan now)\n\t[-b] (test BIOS year 2000 compatibility)\n\t[-c] "
    "(configuration state)\n\t[-l] (login script)\n\t[-v] (version information)\n\t[-?] (this "
    "message box)";

// Result 0 means an informational request was answered with a box, and 1 means none was and no box
// may appear. The cases show that "-?" wins whatever its place, "/" works as a switch mark in
// upper case, and a "-v" inside the -a path still counts.
TEST(InfoOptions, Requests) {
    struct Case {
        const char* line;
        int result;
        const char* text;  // the box shown, or null
    } cases[] = {
        {" -v", 0, "Version 3.6.1.300"},
        {" /V", 0, "Version 3.6.1.300"},
        {" -d 5 -?", 0, kUsage},
        {" -? -v", 0, kUsage},
        {" -a \\\\srv\\tools-v\\", 0, "Version 3.6.1.300"},
        {" -v xdelzgngpcqnt?y", 0, nullptr},  // credits, checked below
        {" -d 5 -w", 1, nullptr},
        {" ", 1, nullptr},
        {" -", 1, nullptr},
        {" delzgngpcqnt", 1, nullptr},
        {" DELZGNGPCQNT?", 1, nullptr},  // exact case only, and its ? follows no mark
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ShellSite site;
        EXPECT_EQ(InfoOptions(c.line), c.result);
        // A null text with result 0 is the credits case, whose box CreditsWinAndNameNoPerson
        // checks.
        if (c.text) {
            EXPECT_EQ(site.Boxes(), ShellSite::Box("Corvane 2000", "Information", "OK", c.text));
        } else if (c.result) {
            EXPECT_EQ(site.Boxes(), "");
        }
    }
}

TEST(InfoOptions, CreditsWinAndNameNoPerson) {
    ShellSite site;
    // The credits box is shown even though "-?" follows later on the line.
    EXPECT_EQ(InfoOptions(" -v xdelzgngpcqnt?y -?"), 0);
    EXPECT_EQ(site.Boxes(), ShellSite::Box("Corvane 2000", "Information", "OK", CreditsText()));
    EXPECT_NE(CreditsText().find("Corvane 2000"), std::string_view::npos);
}

TEST(InfoOptions, UsageFitsItsBuffer) {
    EXPECT_EQ(UsageText(), kUsage);
    // The usage text must stay under 512 bytes.
    EXPECT_LT(UsageText().size(), 512u);
}

}  // namespace
}  // namespace corvane::shell
