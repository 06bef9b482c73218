// A short run of what the fuzz target does, on every test run: the seed files cut at
// every length and mutated byte by byte, read from memory under the sanitizers. With
// CORVANE_WRITE_VERINFO_SEEDS=DIR the seeds are written to DIR for the fuzzer's corpus.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/verinfo/fixtures.h"
#include "verinfo/verinfo.h"

namespace corvane {
namespace {

using fixtures::Bytes;

// The name labels the trace and becomes the file name when the seeds are written out for the
// fuzzer's corpus.
struct Seed {
    std::string name;
    Bytes bytes;
};

// Five files that read cleanly: two NE, two LE at different offsets and layouts, and one PE whose
// resource directory is laid out by hand below.
std::vector<Seed> Seeds() {
    std::vector<Seed> s;
    s.push_back({"ne_version_imports", fixtures::BuildNe({.version = fixtures::VersionResource(false)})});
    s.push_back({"ne_named_varfirst", fixtures::BuildNe({.version = fixtures::VersionResource(false, {}, true),
                                                         .namedVersionType = true})});
    s.push_back({"le_16bit", fixtures::BuildLe(0x600, {{0x200, fixtures::VersionResource(false)}})});
    s.push_back({"le_32bit_varfirst", fixtures::BuildLe(0x600, {{0x180, fixtures::VersionResource(true, {}, true)}})});
    // The resource directory follows the PE layout: the root's one id entry (id 16) points at a
    // subdirectory at 0x20, whose entry points at one at 0x40, whose entry points at the data
    // entry at 0x58. A set high bit marks a subdirectory offset.
    Bytes rsrc(0x68, 0);
    PutU16(rsrc.data() + 14, 1);
    PutU32(rsrc.data() + 16, 16);
    PutU32(rsrc.data() + 20, 0x80000020);
    PutU32(rsrc.data() + 0x20 + 16, 1);
    PutU32(rsrc.data() + 0x20 + 20, 0x80000040);
    PutU32(rsrc.data() + 0x40 + 16, 0x409);
    PutU32(rsrc.data() + 0x40 + 20, 0x58);
    // The data address 0x3068 is the section address 0x3000 plus the 0x68 bytes of directories,
    // which is where Append puts the version resource.
    PutU32(rsrc.data() + 0x58, 0x3068);  // data right behind the directories
    Bytes ver = fixtures::VersionResource(true);
    PutU32(rsrc.data() + 0x5C, uint32_t(ver.size()));
    fixtures::Append(rsrc, ver);
    // ImportSection is given the section's own address 0x5000, so the addresses inside its
    // descriptors land in this section.
    s.push_back({"pe_handmade", fixtures::BuildPeBytes({{".rsrc", 0x3000, 0x200, rsrc},
                                                        {".idata", 0x5000, 0x600,
                                                         fixtures::ImportSection(0x5000, {"KERNEL32.dll", "USER32.dll"})}})});
    return s;
}

// The invariants the fuzz target checks, as test expectations.
void ReadAndCheck(const Bytes& file) {
    // Each file is read twice, once without and once with an import list, so both paths of the
    // reader are exercised.
    for (bool imports : {false, true}) {
        MemoryExeSource src(file);
        std::array<uint8_t, kFixedFileInfoSize> fixed{};
        Bytes block, list;
        // The 0xAAAA values show whether the reader wrote the lengths. In particular, ilen must
        // come back 0 even when no list was asked for.
        uint16_t blen = 0xAAAA, ilen = 0xAAAA;
        ExeReport report;
        int r = ReadVersionInfoFrom(src, fixed, &block, &blen, imports ? &list : nullptr, &ilen, &report);
        ASSERT_TRUE(r == 0 || r == 1);
        if (!block.empty()) {
            ASSERT_EQ(block.size(), blen);
        }
        if (!list.empty()) {
            ASSERT_EQ(list.size(), ilen);
            // A list that is handed out must end in its terminating NUL.
            ASSERT_EQ(list.back(), 0);
        }
        if (!imports) {
            ASSERT_EQ(ilen, 0);
        }
        if (report.format == ExeFormat::None) {
            ASSERT_EQ(r, 0);
            ASSERT_EQ(fixed, (std::array<uint8_t, kFixedFileInfoSize>{}));
        }
    }
}

TEST(VerinfoFuzz, SeedsReadAsBuilt) {
    // The seeds themselves are good files: each yields a fixed record.
    for (const Seed& s : Seeds()) {
        SCOPED_TRACE(s.name);
        MemoryExeSource src(s.bytes);
        std::array<uint8_t, kFixedFileInfoSize> fixed{};
        Bytes block;
        uint16_t blen = 0;
        EXPECT_EQ(ReadVersionInfoFrom(src, fixed, &block, &blen, nullptr, nullptr), 1);
        EXPECT_EQ(GetU32(fixed.data()), kFixedFileInfoSignature);
        EXPECT_GT(blen, 0);
    }
    // Seeds are written only when the variable names a directory, and only after the good files
    // have been checked.
    if (const char* dir = std::getenv("CORVANE_WRITE_VERINFO_SEEDS"))
        for (const Seed& s : Seeds()) fixtures::WriteFile(std::string(dir) + "/" + s.name, s.bytes);
}

TEST(VerinfoFuzz, TruncationsAndMutations) {
    // The fixed seed makes every run apply the same mutations, so a failure can be repeated.
    std::mt19937 rng(20000229);
    for (const Seed& s : Seeds()) {
        SCOPED_TRACE(s.name);
        // Every prefix is read, from the empty file to the whole seed.
        for (size_t n = 0; n <= s.bytes.size(); ++n) {
            ReadAndCheck(Bytes(s.bytes.begin(), s.bytes.begin() + long(n)));
            // An ASSERT inside ReadAndCheck only leaves that helper, so the test stops here rather
            // than repeating the failure thousands of times.
            if (HasFatalFailure()) return;
        }
        // 3000 rounds per seed, each applying one to four edits to a fresh copy.
        for (int round = 0; round < 3000; ++round) {
            Bytes m = s.bytes;
            int edits = 1 + int(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                size_t at = rng() % m.size();
                switch (rng() % 4) {
                    case 0: m[at] = uint8_t(rng()); break;
                    case 1: m[at] = 0xFF; break;
                    // A 0xFFFF pair aims at u16 length and count fields. At the last byte this
                    // edit does nothing.
                    case 2: if (at + 1 < m.size()) { m[at] = 0xFF; m[at + 1] = 0xFF; } break;
                    default: m[at] = 0; break;
                }
            }
            ReadAndCheck(m);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace corvane
