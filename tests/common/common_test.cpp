/*
 * Checks the shared helpers one by one, with no state carried between tests: little-endian field
 * reads and writes that refuse any field reaching past the span, DOS date and time packing with
 * its year clamp, CRC-32 over whole and split input, bounded text copies, case-insensitive text
 * tests, leading-integer parsing and DOS path containment.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/codec.h"
#include "common/crc32.h"
#include "common/dosdate.h"
#include "common/text.h"

namespace corvane {
namespace {

TEST(Codec, LittleEndianFieldsAndBounds) {
    std::array<uint8_t, 8> b{};
    std::span<uint8_t> s(b);
    // Fields are little-endian: 0xBC92 at offset 0 puts 0x92 in b[0] and 0xBC in b[1], and
    // 0x01020304 at offset 2 puts 0x04 in b[2] and 0x01 in b[5].
    EXPECT_TRUE(PutU16(s, 0, 0xBC92));
    EXPECT_TRUE(PutU32(s, 2, 0x01020304));
    EXPECT_EQ(b[0], 0x92);
    EXPECT_EQ(b[1], 0xBC);
    EXPECT_EQ(b[2], 0x04);
    EXPECT_EQ(b[5], 0x01);
    EXPECT_EQ(GetU16(std::span<const uint8_t>(b), 0), 0xBC92);
    EXPECT_EQ(GetI16(std::span<const uint8_t>(b), 0), int16_t(0xBC92));
    EXPECT_EQ(GetU32(std::span<const uint8_t>(b), 2), 0x01020304u);
    // A field that reaches past the span is neither read nor written.
    EXPECT_FALSE(PutU32(s, 5, 0xFFFFFFFF));
    EXPECT_EQ(b[5], 0x01);
    EXPECT_EQ(b[7], 0x00);
    // Offset 6 needs bytes 6..9 of an 8-byte span, so the read yields 0 rather than a partial
    // value.
    EXPECT_EQ(GetU32(std::span<const uint8_t>(b), 6), 0u);
}

TEST(DosDate, PackAndUnpack) {
    struct Case {
        int y, mo, d, h, mi, s;
        uint16_t date, time;
    } cases[] = {
        {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
        {2000, 1, 2, 13, 5, 59, uint16_t(2 | (1 << 5) | (20 << 9)), uint16_t((13 << 11) | (5 << 5) | 29)},
        {2000, 2, 29, 23, 59, 58, uint16_t(29 | (2 << 5) | (20 << 9)), uint16_t((23 << 11) | (59 << 5) | 29)},
    };
    // The date packs day | month << 5 | (year - 1980) << 9 and the time hour << 11 | minute << 5 |
    // second / 2, so 1980-01-01 is 0x0021, and second 59 is stored as 29 and unpacks as 58, hence
    // c.s & ~1.
    for (const Case& c : cases) {
        EXPECT_EQ(PackDosDate(c.y, c.mo, c.d), c.date);
        EXPECT_EQ(PackDosTime(c.h, c.mi, c.s), c.time);
        CivilTime t = UnpackDosDateTime(c.date, c.time);
        EXPECT_EQ(t.year, c.y);
        EXPECT_EQ(t.month, c.mo);
        EXPECT_EQ(t.day, c.d);
        EXPECT_EQ(t.second, c.s & ~1);
    }
    EXPECT_EQ(PackDosDate(1970, 1, 1), PackDosDate(1980, 1, 1));  // clamped, never negative
    EXPECT_EQ(DaysInMonth(2000, 2), 29);
    // 1900 is divisible by 100 but not by 400, so February has 28 days; month 13 yields 0 instead
    // of a day count.
    EXPECT_EQ(DaysInMonth(1900, 2), 28);
    EXPECT_EQ(DaysInMonth(2024, 13), 0);
}

TEST(Crc32, KnownValuesAndPieces) {
    const std::string check = "123456789";
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(check.data()), check.size());
    // 0xCBF43926 is the standard CRC-32 check value of "123456789"; empty input gives 0, and
    // feeding the pieces in order from 0 gives the one-pass value.
    EXPECT_EQ(Crc32(bytes), 0xCBF43926u);
    EXPECT_EQ(Crc32({}), 0u);
    uint32_t running = Crc32Update(0, bytes.subspan(0, 4));
    EXPECT_EQ(Crc32Update(running, bytes.subspan(4)), 0xCBF43926u);
}

TEST(Text, BoundedCopyCutsAndZeroFills) {
    std::array<char, 6> field;
    field.fill('x');
    // A 6-byte field takes at most 5 characters and the NUL, and the count copied is returned; a
    // shorter text zero-fills the rest of the field.
    EXPECT_EQ(CopyText(std::span<char>(field), "ABCDEFGH"), 5u);
    EXPECT_EQ(std::string(field.data()), "ABCDE");
    EXPECT_EQ(CopyText(std::span<char>(field), "AB"), 2u);
    EXPECT_EQ(field[2], '\0');
    EXPECT_EQ(field[5], '\0');
    const char raw[4] = {'A', 'B', 'C', 'D'};  // no terminator: the whole field
    EXPECT_EQ(FieldText(std::span<const char>(raw, 4)), "ABCD");
}

TEST(Text, CaseAndNumbers) {
    EXPECT_EQ(Upper("c:\\Win.ini"), "C:\\WIN.INI");
    EXPECT_TRUE(EqualNoCase("VIDUDU.INI", "vidudu.ini"));
    EXPECT_TRUE(EndsWithNoCase("F:\\LIB\\vidudu.ini", "VIDUDU.INI"));
    EXPECT_FALSE(EndsWithNoCase("INI", "VIDUDU.INI"));
    struct {
        const char* in;
        long want;
    } nums[] = {{"12", 12}, {"  -5x", -5}, {"+7", 7}, {"abc", 99}, {"", 99}, {"3 4", 3}};
    // Leading spaces and a sign are accepted and parsing stops at the first non-digit; with no
    // digits at all the default, here 99, comes back.
    for (auto& n : nums) EXPECT_EQ(ParseLeadingInt(n.in, 99), n.want) << n.in;
}

TEST(Text, WithinADosPathStopsAtAPathBoundary) {
    struct {
        const char* path;
        const char* dir;
        bool within;
    } cases[] = {
        {"\\\\SRV\\VOL", "\\\\SRV\\VOL", true},
        {"\\\\SRV\\VOL\\", "\\\\srv\\vol", true},
        {"\\\\SRV\\VOL\\APPS\\X", "\\\\SRV\\VOL", true},
        {"\\\\SRV\\VOL\\APPS", "\\\\SRV\\VOL\\", true},
        {"\\\\SRV\\VOLUME", "\\\\SRV\\VOL", false},
        {"\\\\SRV\\VOLUME\\", "\\\\SRV\\VOL\\", false},
        {"\\\\SRV\\VOL", "\\\\SRV\\VOL\\APPS", false},
        {"\\\\SRV\\VOL", "", false},
    };
    // Containment ignores case and a trailing backslash on either side, and needs a separator
    // after the prefix, so VOLUME is not within VOL; an empty directory contains nothing.
    for (auto& c : cases) EXPECT_EQ(WithinDosPath(c.path, c.dir), c.within) << c.path << " in " << c.dir;
}

}  // namespace
}  // namespace corvane
