// Decoding of the string-information block as the version reader hands it out (from
// the StringFileInfo key, as long as that child), in both layouts, and of blocks
// whose lengths lie.
#include <gtest/gtest.h>

#include "tests/verinfo/fixtures.h"
#include "verinfo/strinfo.h"

namespace corvane {
namespace {

using fixtures::Bytes;

// The block of a whole resource as the reader cuts it out.
Bytes HandedOut(const Bytes& resource, bool wide) {
    fixtures::ExpectedBlock at = fixtures::FindStringBlock(resource, wide);
    return fixtures::Slice(resource, at.keyPos, at.length);
}

TEST(DecodeStringInfo, NameStringsOfBothLayouts) {
    for (bool wide : {false, true}) {
        for (bool varFirst : {false, true}) {
            SCOPED_TRACE(std::string(wide ? "32-bit" : "16-bit") + (varFirst ? ", VarFileInfo first" : ""));
            const Bytes block = HandedOut(fixtures::VersionResource(wide, {}, varFirst), wide);
            const std::vector<VersionString> strings = DecodeStringInfo(block);
            ASSERT_EQ(strings.size(), 2u);
            EXPECT_EQ(strings[0].table, "040904E4");
            EXPECT_EQ(strings[0].key, "CompanyName");
            EXPECT_EQ(strings[0].value, "Fixture Works");
            EXPECT_EQ(VersionStringValue(strings, "FileVersion"), "1.2.3.4");
            EXPECT_EQ(VersionStringValue(strings, "ProductName"), "");
        }
    }
}

TEST(DecodeStringInfo, Utf16ValuesBecomeUtf8) {
    struct Case {
        Bytes units;  // UTF-16LE with its NUL
        std::string utf8;
    } const cases[] = {
        {{0xDC, 0x00, 0xE5, 0x65, 0, 0}, "\xC3\x9C\xE6\x97\xA5"},           // U+00DC U+65E5
        {{0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xF0\x9F\x98\x80"},                // a surrogate pair
        {{0x3D, 0xD8, 0x41, 0x00, 0, 0}, "\xEF\xBF\xBD" "A"},                 // a lone high surrogate
    };
    for (const Case& c : cases) {
        Bytes table = fixtures::VerBlock(true, "040904B0", {}, {fixtures::VerBlock(true, "ProductName", c.units, {}, 1)});
        Bytes child = fixtures::VerBlock(true, "StringFileInfo", {}, {table}, 1);
        Bytes block(child.begin() + 6, child.end());
        block.insert(block.end(), 6, 0);
        const auto strings = DecodeStringInfo(block);
        ASSERT_EQ(strings.size(), 1u);
        EXPECT_EQ(strings[0].value, c.utf8);
    }
}

TEST(DecodeStringInfo, LengthsThatLieAreNeverReadPast) {
    for (bool wide : {false, true}) {
        const Bytes good = HandedOut(fixtures::VersionResource(wide), wide);
        // Cut anywhere, and every length byte spoiled: the decoder answers what
        // lies whole inside the block and nothing else (the sanitizer build watches).
        for (size_t cut = 0; cut <= good.size(); ++cut) {
            const Bytes shorter(good.begin(), good.begin() + long(cut));
            for (const VersionString& s : DecodeStringInfo(shorter)) EXPECT_LE(s.value.size(), cut);
        }
        for (size_t at = 0; at + 1 < good.size(); ++at) {
            Bytes spoiled = good;
            spoiled[at] = 0xFF;
            spoiled[at + 1] = 0xFF;
            for (const VersionString& s : DecodeStringInfo(spoiled)) EXPECT_LE(s.key.size() + s.value.size(), good.size());
        }
        EXPECT_EQ(DecodeStringInfo(good).size(), 2u);
    }
}

TEST(DottedVersion, FourWordsOfTheFixedRecord) {
    EXPECT_EQ(DottedVersion(0x00040001, 0x000A0000), "4.1.10.0");
    EXPECT_EQ(DottedVersion(0xFFFFFFFF, 0), "65535.65535.0.0");
}

}  // namespace
}  // namespace corvane
