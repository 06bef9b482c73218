/*
 * Tests of the BIOS-area reader, which copies ranges of the 64 KB window that starts at 0xF0000
 * from a source named in the profile's [Bios] section. A source is a memory device or a ROM image.
 * Each test writes files filled with a known byte pattern through Image, then loads a profile
 * through the HostEnvironment fixture. It compares what ReadBiosArea gives with Expected for the
 * same seed. The device is read at physical offsets and wins over the image, which is read at
 * offsets relative to 0xF0000. A device that has gone missing falls back to the image.
 */
#include "host/bios.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace corvane::host {
namespace {

using testing::HostEnvironment;
using testing::LoadProfile;
using testing::WriteText;

class BiosAreaTest : public HostEnvironment {
protected:
    // A ROM image: byte i holds (i * 31 + seed) & 0xFF.
    std::string Image(const std::string& name, size_t size, int seed) {
        // The pattern is (i * 31 + seed) & 0xFF; for example seed 5 at i = 2 gives 67 (0x43). The
        // method returns the full path so that a profile line can name the file.
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 31 + size_t(seed)) & 0xFF);
        WriteText(tmp_ / name, bytes);
        return tmp_ / name;
    }
    // Uses the same formula as Image, so callers must pass the offset within the file that was
    // read, not the BIOS address.
    static uint8_t Expected(uint32_t offset, int seed) { return uint8_t((offset * 31 + uint32_t(seed)) & 0xFF); }
};

TEST_F(BiosAreaTest, TheImageGivesTheAreaFrom0xF0000) {
    LoadProfile(tmp_, "[Bios]\nDevice=none\nImage=" + Image("rom.bin", 0x10000, 5) + "\n");
    EXPECT_TRUE(BiosAreaReadable());
    struct Case {
        uint32_t address;
        size_t length;
    };
    // The cases read the first 16 bytes, the last eight, the last byte alone, a range that stops
    // one byte short of 0xFFFFF, and all 65536 bytes.
    const Case cases[] = {{0xF0000, 16}, {0xFFFF5, 8}, {0xFFFFF, 1}, {0xF8000, 65535 - 0x8000}, {0xF0000, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The buffer starts filled with 0xAA, so an unwritten byte shows up wherever the pattern
        // differs from 0xAA.
        std::vector<uint8_t> out(c.length, 0xAA);
        ASSERT_TRUE(ReadBiosArea(c.address, out));
        for (size_t i = 0; i < c.length; ++i) ASSERT_EQ(out[i], Expected(c.address - 0xF0000 + uint32_t(i), 5)) << i;
    }
}

TEST_F(BiosAreaTest, RangesOutsideTheAreaAreRefusedUntouched) {
    LoadProfile(tmp_, "[Bios]\nDevice=none\nImage=" + Image("rom.bin", 0x10000, 5) + "\n");
    struct Case {
        uint32_t address;
        size_t length;
    };
    // Each case crosses an edge of the window: one byte before 0xF0000, nine bytes from 0xFFFF8
    // that run one past 0xFFFFF, a start at 0x100000, one byte more than 64 KB, and address zero.
    const Case cases[] = {{0xEFFFF, 2}, {0xFFFF8, 9}, {0x100000, 1}, {0xF0000, 65537}, {0, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::vector<uint8_t> out(c.length, 0xAA);
        EXPECT_FALSE(ReadBiosArea(c.address, out));
        // A refused read must leave every byte at its fill value.
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xAA), long(c.length));
    }
}

TEST_F(BiosAreaTest, TheMemoryDeviceWinsOverTheImage) {
    // A stand-in for the physical-memory device: the area lies at its physical offset.
    const std::string mem = Image("mem.bin", 0x100000, 9);
    LoadProfile(tmp_, "[Bios]\nDevice=" + mem + "\nImage=" + Image("rom.bin", 0x10000, 5) + "\n");
    std::array<uint8_t, 8> date{};
    ASSERT_TRUE(ReadBiosArea(kBiosDateAddress, date));
    for (uint32_t i = 0; i < date.size(); ++i) EXPECT_EQ(date[i], Expected(kBiosDateAddress + i, 9));

    // A device that is gone by the time it is read falls back to the image.
    LoadProfile(tmp_, "[Bios]\nDevice=" + Image("gone.bin", 16, 1) + "\nImage=" + tmp_.path() + "/rom.bin\n");
    std::filesystem::remove(tmp_ / "gone.bin");
    ASSERT_TRUE(ReadBiosArea(kBiosDateAddress, date));
    // In the image, the date at kBiosDateAddress sits at offset 0xFFF5, which is its address minus
    // 0xF0000.
    for (uint32_t i = 0; i < date.size(); ++i) EXPECT_EQ(date[i], Expected(0xFFF5 + i, 5));
}

TEST_F(BiosAreaTest, NoSourceOrAShortImageGivesNothing) {
    struct Case {
        const char* name;
        std::string bios;
        bool start, date;
    };
    // start is the expected answer for BiosAreaReadable and for a read at 0xF0000; date is the
    // expected answer for the date read at the top. A 32 KB image ends at 0xF7FFF, so it serves
    // the start but not the date.
    const Case cases[] = {
        {"neither device nor image", "[Bios]\nDevice=none\n", false, false},
        {"an image removed after the start", "[Bios]\nDevice=none\nImage=" + tmp_.path() + "/removed.bin\n", false, false},
        {"image of 32 KB", "[Bios]\nDevice=none\nImage=" + Image("short.bin", 0x8000, 1) + "\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // removed.bin is written before each load and deleted right after it. In the second case
        // the profile therefore names a file that exists at load time and is gone when read.
        Image("removed.bin", 0x10000, 1);
        LoadProfile(tmp_, c.bios);
        std::filesystem::remove(tmp_ / "removed.bin");
        std::array<uint8_t, 8> out{};
        EXPECT_EQ(BiosAreaReadable(), c.start);
        EXPECT_EQ(ReadBiosArea(0xF0000, out), c.start);
        EXPECT_EQ(ReadBiosArea(kBiosDateAddress, out), c.date);
    }
}

TEST_F(BiosAreaTest, KeyboardTypeFromTheProfile) {
    struct Case {
        std::string profile;
        int type;
    };
    // With no KeyboardType line the result is 4. When both sections set the key, [Machine] wins
    // over [System].
    const Case cases[] = {{"", 4}, {"[Machine]\nKeyboardType=7\n", 7}, {"[System]\nKeyboardType=7\n", 7},
                          {"[Machine]\nKeyboardType=4\n[System]\nKeyboardType=7\n", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        LoadProfile(tmp_, c.profile);
        EXPECT_EQ(KeyboardType(0), c.type);
        // KeyboardType(2) answers 12 whatever the profile says.
        EXPECT_EQ(KeyboardType(2), 12);
    }
}

}  // namespace
}  // namespace corvane::host
