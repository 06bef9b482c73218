// Names of the files as UTF-8: valid UTF-8 is kept, anything else is read as
// Windows-1252, so every name becomes text a database and a JSON document accept.
#include <gtest/gtest.h>

#include "common/utf8.h"

namespace corvane {
namespace {

// Each case is checked three ways: whether the input counts as valid, what ToUtf8 makes of it, and
// that the result is valid. Invalid input is converted byte by byte, so a cut-short, overlong,
// surrogate or out-of-range sequence grows instead of being dropped, while a NUL ends the text
// there.
TEST(Utf8, NamesBecomeValidTextWithoutLosingWhatIsAlreadyText) {
    struct Case {
        const char* what;
        std::string in;
        bool valid;
        std::string out;
    } const cases[] = {
        {"ASCII", "PROGRA~1", true, "PROGRA~1"},
        {"UTF-8 two, three and four bytes", "\xC3\x9C\xE6\x97\xA5\xF0\x9F\x98\x80", true, "\xC3\x9C\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"Latin-1 bytes", "caf\xE9", false, "caf\xC3\xA9"},
        {"Windows-1252 punctuation", "\x93quoted\x94 \x80", false, "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC"},
        {"cut short", "ab\xC3", false, "ab\xC3\x83"},
        {"overlong slash", "\xC0\xAF", false, "\xC3\x80\xC2\xAF"},
        {"surrogate", "\xED\xA0\x80", false, "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},
        {"NUL ends the text", std::string("ok\0rest", 7), false, "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.in), c.valid) << c.what;
        const std::string out = ToUtf8(c.in);
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_TRUE(IsValidUtf8(out)) << c.what;
    }
}

TEST(Utf8, CodePointsOutsideUnicodeBecomeTheReplacementCharacter) {
    const struct {
        uint32_t cp;
        const char* utf8;
    } cases[] = {{0x41, "A"}, {0x7FF, "\xDF\xBF"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                 {0xD800, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"}};
    // AppendUtf8 encodes up to U+10FFFF in one to four bytes; a surrogate such as 0xD800, or any
    // value above 0x10FFFF, is written as U+FFFD instead.
    for (const auto& c : cases) {
        std::string s;
        AppendUtf8(&s, c.cp);
        EXPECT_EQ(s, c.utf8) << std::hex << c.cp;
    }
}

}  // namespace
}  // namespace corvane
