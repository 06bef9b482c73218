// Text that reaches a page is text: markup characters in stored names never
// become markup, in element content or in an attribute value.
#include <gtest/gtest.h>

#include "report/report.h"

namespace corvane::report {
namespace {

TEST(HtmlEscape, MarkupCharactersBecomeEntitiesAndTheRestStays) {
    const struct {
        const char* text;
        const char* escaped;
    } kCases[] = {
        {"PC042", "PC042"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b", "a &amp; b"},
        {"&amp;", "&amp;amp;"},
        {"it's \"quoted\"", "it&#39;s &quot;quoted&quot;"},
        {"\xC3\x9Cn\xC3\xAF" "code\ttab", "\xC3\x9Cn\xC3\xAF" "code\ttab"},
        {"{{body}}", "{{body}}"},
        {"", ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(HtmlEscape(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace corvane::report
