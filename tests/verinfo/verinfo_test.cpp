/*
 * Checks the version reader against NE, LE and PE files built in memory by the fixtures, and
 * against PE files built by the cross toolchain. Most tests go through ReadBytes, which runs
 * ReadVersionInfoFrom over a MemoryExeSource with every output preset to a sentinel. The result is
 * then compared with the fixtures' own location of the string block, from FindStringBlock and
 * Slice. The tests pin the result rules: 0 or 1, a zeroed record and zero lengths on refusal, and
 * the import step's result replacing the overall answer when imports are asked for, with ExeReport
 * keeping both step results. ReadLeVersion is also driven directly with small search windows.
 */
#include "verinfo/verinfo.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "host/dosnames.h"
#include "host/file.h"
#include "tests/verinfo/fixtures.h"

namespace corvane {
namespace {

using fixtures::Bytes;

// What one call of the reader produced. Outputs start as sentinels so that a test
// sees what the reader zeroed, set or left alone.
struct Read {
    // -1 is neither answer the reader gives.
    int result = -1;
    std::array<uint8_t, kFixedFileInfoSize> fixed{};
    // A one-byte sentinel: if the vector still equals kNoBlock after the call, the reader left it
    // untouched.
    Bytes block{0xEE};
    uint16_t blockLength = 0xAAAA;
    Bytes imports{0xEE};
    uint16_t importsLength = 0xAAAA;
    ExeReport report;
};

// The fixed record is filled with 0x5A first, so an all-zero record proves the reader zeroed it. A
// null block or import pointer asks the reader to skip that output, but both length pointers are
// always passed.
Read ReadBytes(const Bytes& file, bool wantBlock, bool wantImports) {
    Read r;
    r.fixed.fill(0x5A);
    MemoryExeSource src(file);
    r.result = ReadVersionInfoFrom(src, r.fixed, wantBlock ? &r.block : nullptr, &r.blockLength,
                                   wantImports ? &r.imports : nullptr, &r.importsLength, &r.report);
    return r;
}

Bytes FixedBytes(const Read& r) { return Bytes(r.fixed.begin(), r.fixed.end()); }
// The NUL separators are kept, so the result can be compared with literal lists that contain
// embedded NULs.
std::string ListText(const Bytes& list) { return std::string(list.begin(), list.end()); }

const Bytes kNoBlock{0xEE};  // the sentinel: no block handed out

// Every case must come back 0 with a zeroed record, zero lengths, untouched vectors and format
// None, whether or not imports are asked for.
TEST(ReadVersionInfo, RefusesWhatIsNotANewExecutable) {
    Bytes ne = fixtures::BuildNe({.version = fixtures::VersionResource(false)});
    struct Case {
        const char* what;
        Bytes file;
    };
    std::vector<Case> cases;
    cases.push_back({"empty file", {}});
    cases.push_back({"shorter than the MS-DOS header", Bytes(ne.begin(), ne.begin() + 40)});
    Bytes notMz = ne;
    notMz[0] = 'Z';
    notMz[1] = 'M';
    cases.push_back({"not MZ", notMz});
    Bytes dos = ne;
    // Offset 24 holds the MZ relocation-table offset, which is set here to 0x3F.
    PutU16(dos.data() + 24, 0x3F);  // a plain MS-DOS program
    cases.push_back({"relocation offset below 64", dos});
    Bytes other = ne;
    // 0x80 is where BuildNe puts the new header, so this overwrites its two-byte signature.
    other[0x80] = 'P';
    other[0x81] = '2';
    cases.push_back({"unknown new header", other});
    Bytes far = ne;
    // Offset 60 holds the new-header offset, set here to 10 bytes before the end, so the header
    // cannot be read whole.
    PutU32(far.data() + 60, uint32_t(ne.size() - 10));
    cases.push_back({"new header past the end", far});
    Bytes huge = ne;
    // An offset this large overflows 32 bits once a header length is added, so the check must not
    // wrap.
    PutU32(huge.data() + 60, 0xFFFFFFF0u);
    cases.push_back({"new header offset near 4 GB", huge});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool wantImports : {false, true}) {
            Read r = ReadBytes(c.file, true, wantImports);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(FixedBytes(r), Bytes(kFixedFileInfoSize, 0)) << "fixed record zeroed";
            EXPECT_EQ(r.blockLength, 0);
            EXPECT_EQ(r.importsLength, 0);
            EXPECT_EQ(r.block, kNoBlock);
            EXPECT_EQ(r.imports, kNoBlock);
            EXPECT_EQ(r.report.format, ExeFormat::None);
        }
    }
}

TEST(ReadVersionInfo, NeVersionResource) {
    fixtures::FixedFields ff;
    ff.fileMS = 0x00030001;
    ff.fileLS = 0x0000000A;
    ff.signature = 0x12345678;  // not checked
    struct Case {
        const char* what;
        fixtures::NeSpec spec;
        int result;
        bool varFirst;
    };
    const Case cases[] = {
        {"version type by id", {.version = fixtures::VersionResource(false, ff)}, 1, false},
        {"version type by name",
         {.version = fixtures::VersionResource(false, ff), .namedVersionType = true}, 1, false},
        {"alone in the table",
         {.version = fixtures::VersionResource(false, ff), .otherTypeFirst = false}, 1, false},
        {"512-byte alignment", {.version = fixtures::VersionResource(false, ff), .shift = 9}, 1, false},
        {"VarFileInfo first", {.version = fixtures::VersionResource(false, ff, true)}, 1, true},
        {"no resources", {.version = fixtures::VersionResource(false, ff), .noResources = true}, 0, false},
        {"resources without a version entry", {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = fixtures::BuildNe(c.spec);
        Read withBlock = ReadBytes(file, true, false);
        // Without a block pointer the result and fixed record are unchanged, and blockLength is
        // still set to 0.
        Read fixedOnly = ReadBytes(file, false, false);
        EXPECT_EQ(withBlock.result, c.result);
        EXPECT_EQ(fixedOnly.result, c.result);
        EXPECT_EQ(withBlock.report.format, ExeFormat::NE);
        if (c.result == 0) {
            EXPECT_EQ(FixedBytes(withBlock), Bytes(kFixedFileInfoSize, 0));
            EXPECT_EQ(withBlock.block, kNoBlock);
            EXPECT_EQ(withBlock.blockLength, 0);
            continue;
        }
        EXPECT_EQ(FixedBytes(withBlock), ff.Encode());
        EXPECT_EQ(FixedBytes(fixedOnly), ff.Encode());
        EXPECT_EQ(fixedOnly.blockLength, 0) << "no block asked for";
        auto want = fixtures::FindStringBlock(file, false);
        ASSERT_NE(want.length, 0);
        EXPECT_EQ(withBlock.blockLength, want.length);
        EXPECT_EQ(withBlock.block, fixtures::Slice(file, want.keyPos, want.length));
        // The block starts at the key and is as long as the child.
        EXPECT_EQ(std::string(withBlock.block.begin(), withBlock.block.begin() + 15),
                  std::string("StringFileInfo\0", 15));
        if (c.varFirst) {
            // The string child is the second one, behind VarFileInfo.
            EXPECT_GT(want.keyPos, fixtures::Find(file, {'V', 'a', 'r', 'F'}));
        }
    }
}

// Names starting with an underscore are neither listed nor counted, and counting stops at the
// module-reference count. The list is each name plus a NUL, then one more NUL. For KERNEL, USER
// and GDI that is 7 + 5 + 4 + 1 = 17 bytes. With count 3 but only two plain names the table runs
// out, and the step fails. A count of 0 also fails.
TEST(ReadVersionInfo, NeImportList) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        uint16_t count;
        int result;
        std::string list;
    };
    const Case cases[] = {
        {"file order kept, underscore name dropped", {"KERNEL", "_DEBUG", "USER", "GDI"}, 3, 1,
         std::string("KERNEL\0USER\0GDI\0\0", 17)},
        {"leading underscore names not counted", {"_A", "_B", "SHELL"}, 1, 1, std::string("SHELL\0\0", 7)},
        {"count reached before the table ends", {"KERNEL", "USER", "GDI"}, 2, 1,
         std::string("KERNEL\0USER\0\0", 13)},
        {"no module references", {"KERNEL"}, 0, 0, ""},
        {"table runs out before the count", {"KERNEL", "_X", "USER"}, 3, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without resources: the import step's result replaces the failed version step's.
        Bytes file = fixtures::BuildNe({.version = std::nullopt, .noResources = true, .importedNames = c.names, .modRefCount = c.count});
        Read r = ReadBytes(file, true, true);
        EXPECT_EQ(r.report.versionResult, 0);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.report.importResult, c.result);
        if (c.result) {
            EXPECT_EQ(ListText(r.imports), c.list);
            EXPECT_EQ(r.importsLength, c.list.size());
        } else {
            EXPECT_EQ(r.imports, kNoBlock);
            EXPECT_EQ(r.importsLength, 0);
        }
    }
}

TEST(ReadVersionInfo, LeSearchFindsEmbeddedVersionBlock) {
    fixtures::FixedFields ff;
    ff.fileMS = 0x00040000;
    ff.fileLS = 0x000003B6;
    struct Case {
        const char* what;
        bool wide;
        bool varFirst;
        bool strings;
    };
    const Case cases[] = {
        {"16-bit layout", false, false, true},
        {"32-bit layout", true, false, true},
        {"16-bit, VarFileInfo first", false, true, true},
        {"32-bit, VarFileInfo first", true, true, true},
        {"16-bit without strings", false, false, false},
        {"32-bit without strings", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes res = fixtures::VersionResource(c.wide, ff, c.varFirst, c.strings);
        // The version resource is placed at offset 0x1234 of a 0x3000-byte file, and the reader
        // has to find it by searching.
        Bytes file = fixtures::BuildLe(0x3000, {{0x1234, res}});
        Read plain = ReadBytes(file, true, false);
        EXPECT_EQ(plain.report.format, ExeFormat::LE);
        EXPECT_EQ(plain.result, 1);
        EXPECT_EQ(FixedBytes(plain), ff.Encode());
        if (c.strings) {
            auto want = fixtures::FindStringBlock(file, c.wide);
            EXPECT_EQ(plain.blockLength, want.length);
            EXPECT_EQ(plain.block, fixtures::Slice(file, want.keyPos, want.length));
        } else {
            EXPECT_EQ(plain.blockLength, 0);
            EXPECT_EQ(plain.block, kNoBlock);
        }
        // LE programs have no import step: asking for imports fails the whole read,
        // with the fixed record still filled.
        Read withImports = ReadBytes(file, true, true);
        EXPECT_EQ(withImports.result, 0);
        // The version step still reports 1 while the overall result is 0.
        EXPECT_EQ(withImports.report.versionResult, 1);
        EXPECT_EQ(FixedBytes(withImports), ff.Encode());
        EXPECT_EQ(withImports.imports, kNoBlock);
        EXPECT_EQ(withImports.importsLength, 0);
    }
}

TEST(ReadVersionInfo, LeSearchSkipsKeyWithWrongSignatureAndFailsWithoutBlock) {
    fixtures::FixedFields bad, good;
    bad.signature = 0xFEEF04BC;
    bad.fileMS = 0xBAD;
    good.fileMS = 0x600D;
    // The first copy carries a wrong signature and must be passed over. The good copy sits at the
    // odd offset 0x2001 in the 32-bit layout and is still found.
    Bytes file = fixtures::BuildLe(0x4000, {{0x400, fixtures::VersionResource(false, bad)},
                                            {0x2001, fixtures::VersionResource(true, good)}});
    Read r = ReadBytes(file, false, false);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(FixedBytes(r), good.Encode());

    Bytes none = fixtures::BuildLe(0x4000, {{0x400, fixtures::VersionResource(false, bad)}});
    Read n = ReadBytes(none, true, false);
    EXPECT_EQ(n.result, 0);
    EXPECT_EQ(n.block, kNoBlock);
}

// Every position is examined once whatever the window: a block straddling a window
// boundary, at the very start of a window, or ending at the end of the file.
TEST(ReadVersionInfo, LeWindowsCoverEveryPosition) {
    fixtures::FixedFields ff;
    for (bool wide : {false, true}) {
        Bytes res = fixtures::VersionResource(wide, ff);
        for (size_t limit : {size_t(256), size_t(300), size_t(1024)}) {
            for (size_t at = 0xC0; at < 0xC0 + 2 * limit; at += 7) {
                SCOPED_TRACE("wide " + std::to_string(wide) + " limit " + std::to_string(limit) +
                             " at " + std::to_string(at));
                Bytes file = fixtures::BuildLe(at + res.size() + 6, {{at, res}});
                MemoryExeSource src(file);
                ExeStream in(src);
                std::array<uint8_t, 64> mz{}, nh{};
                // The header copies are all zeros and only the new-header offset 0x80 is given,
                // since the LE search here works from the file contents.
                ExeHeaders h{mz, nh, 0x80};
                std::array<uint8_t, kFixedFileInfoSize> fixed{};
                Bytes block;
                uint16_t len = 0;
                ASSERT_EQ(ReadLeVersion(in, h, fixed, &block, &len, limit), 1);
                EXPECT_EQ(Bytes(fixed.begin(), fixed.end()), ff.Encode());
                auto want = fixtures::FindStringBlock(file, wide);
                EXPECT_EQ(len, want.length);
                EXPECT_EQ(block, fixtures::Slice(file, want.keyPos, want.length));
            }
        }
    }
}

TEST(ReadVersionInfo, LeBlockAcrossTheFullSizeWindow) {
    // A 1.5 MB driver whose block straddles the first 640 KB window's end.
    fixtures::FixedFields ff;
    ff.fileLS = 0x77;
    Bytes res = fixtures::VersionResource(false, ff);
    // The resource starts 40 bytes before the overlap at the end of the first buffer, and the file
    // is 0x180000 bytes long.
    const size_t at = kLeSearchBuffer - kLeSearchOverlap - 40;
    Bytes file = fixtures::BuildLe(0x180000, {{at, res}});
    Read r = ReadBytes(file, true, false);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(FixedBytes(r), ff.Encode());
    auto want = fixtures::FindStringBlock(file, false);
    EXPECT_EQ(r.block, fixtures::Slice(file, want.keyPos, want.length));
}

// Files that lie about their own structure fail the step that finds it out.
TEST(ReadVersionInfo, HostileNeAndPeFields) {
    Bytes ne = fixtures::BuildNe({.version = fixtures::VersionResource(false)});
    // Offset 36 of the NE header holds the resource table's offset relative to that header, which
    // BuildNe places at 0x80.
    const size_t resTab = 0x80 + GetU16(ne.data() + 0x80 + 36);
    auto want = fixtures::FindStringBlock(ne, false);

    struct Case {
        const char* what;
        Bytes file;
        int result;
    };
    std::vector<Case> cases;
    {
        // The string child claims more than the file holds: what the file has from
        // the key on, zeros for the rest.
        Bytes f = ne;
        // In the 16-bit layout the child's length word sits 4 bytes before its key.
        PutU16(f.data() + want.keyPos - 4, 0xFFF0);
        cases.push_back({"string child longer than the file", f, 1});
    }
    {
        Bytes f = ne;
        // The table's first word is the alignment shift, and a shift of 60 must be refused.
        PutU16(f.data() + resTab, 60);
        cases.push_back({"alignment shift 60", f, 0});
    }
    {
        Bytes f = ne;  // first type claims 0xFFFF resources: the walk runs off the file
        // resTab + 2 is the first type's id and resTab + 4 is its resource count.
        PutU16(f.data() + resTab + 2 + 2, 0xFFFF);
        cases.push_back({"resource count past the end", f, 0});
    }
    {
        Bytes f = ne;  // a named type whose name lies past the end
        // A type id without the high bit set is read as an offset to the type's name, and 0x7FF0
        // lies past the end of the file.
        PutU16(f.data() + resTab + 2, 0x7FF0);
        cases.push_back({"type name offset past the end", f, 0});
    }
    {
        Bytes f = ne;  // cut inside the block; the child still ends within the file
        f.resize(want.keyPos + want.length - 2);
        cases.push_back({"file ends in the tail behind the child", f, 1});
    }
    {
        // A PE whose resource data address lies below its section.
        Bytes rsrc(0x68, 0);
        PutU16(rsrc.data() + 14, 1);                // one id entry
        PutU32(rsrc.data() + 16, 16);               // id 16
        PutU32(rsrc.data() + 20, 0x80000020);       // -> name level
        PutU32(rsrc.data() + 0x20 + 16, 1);
        PutU32(rsrc.data() + 0x20 + 20, 0x80000040);  // -> language level
        PutU32(rsrc.data() + 0x40 + 16, 0x409);
        PutU32(rsrc.data() + 0x40 + 20, 0x58);        // -> data entry
        // 0x10 is far below the section's address 0x3000.
        PutU32(rsrc.data() + 0x58, 0x10);             // address far below the section
        Bytes f = fixtures::BuildPeBytes({{".rsrc", 0x3000, 0x200, rsrc}});
        cases.push_back({"resource address below the section", f, 0});
        Bytes loop = f;  // name and language levels pointing back at the root
        // The section's bytes begin at file offset 0x200, so this rewrites the root entry's target
        // to offset 0 with the subdirectory bit set, meaning the root itself. The expected answer
        // is 0.
        PutU32(loop.data() + 0x200 + 20, 0x80000000);
        cases.push_back({"directory pointing at itself", loop, 0});
    }
    {
        Bytes rsrc(0x40, 0);
        // In a PE directory, offset 12 counts named entries and offset 14 counts id entries.
        PutU16(rsrc.data() + 12, 1);           // one named entry
        PutU32(rsrc.data() + 16, 0x80000020);  // name at 0x20
        // A PE resource name starts with its u16 length in characters.
        PutU16(rsrc.data() + 0x20, 0xFFFF);    // longer than the file
        Bytes f = fixtures::BuildPeBytes({{".rsrc", 0x3000, 0x200, rsrc}});
        cases.push_back({"resource name longer than the file", f, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Read r = ReadBytes(c.file, true, false);
        EXPECT_EQ(r.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(r.block, kNoBlock);
        } else {
            EXPECT_EQ(r.block.size(), r.blockLength);
            EXPECT_EQ(r.block, fixtures::Slice(c.file, want.keyPos, r.blockLength));
        }
    }
}

TEST(ReadVersionInfo, PeImportsFromHandMadeSections) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string section;
        int result;
        std::string list;
    };
    // Longer than the 256-byte cut, so the expected list holds 256 'M's, a NUL, "B.DLL", a NUL and
    // the final NUL: 264 bytes.
    const std::string longName(300, 'M');
    const Case cases[] = {
        {"file order", {"KERNEL32.dll", "USER32.dll", "msvcrt.dll"}, ".idata", 1,
         std::string("KERNEL32.dll\0USER32.dll\0msvcrt.dll\0\0", 36)},
        {"name cut at 256 bytes", {longName, "B.DLL"}, ".idata", 1,
         std::string(256, 'M') + std::string("\0B.DLL\0\0", 8)},
        {"no import descriptors", {}, ".idata", 1, std::string("\0", 1)},
        {"tables in another section", {"KERNEL32.dll"}, ".rdata", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = fixtures::BuildPeBytes({{c.section, 0x5000, 0x400, fixtures::ImportSection(0x5000, c.names)}});
        Read r = ReadBytes(f, true, true);
        EXPECT_EQ(r.report.format, ExeFormat::PE);
        EXPECT_EQ(r.report.versionResult, 0) << "no .rsrc";
        EXPECT_EQ(r.result, c.result);
        if (c.result) {
            EXPECT_EQ(ListText(r.imports), c.list);
            EXPECT_EQ(r.importsLength, c.list.size());
            std::vector<std::string> want;
            for (const auto& n : c.names) want.push_back(n.substr(0, 256));
            EXPECT_EQ(SplitImportList(r.imports), want);
        } else {
            EXPECT_EQ(r.imports, kNoBlock);
        }
    }
    // A descriptor whose name lies before the file: the step fails.
    Bytes sec = fixtures::ImportSection(0x5000, {"A.DLL"});
    // Offset 12 of the first import descriptor is its name address.
    PutU32(sec.data() + 12, 0x100);
    Read r = ReadBytes(fixtures::BuildPeBytes({{".idata", 0x5000, 0x400, sec}}), false, true);
    EXPECT_EQ(r.result, 0);
}

// 300 names of 250 characters plus 300 NULs and the final NUL make 75,301 bytes, more than 65,535.
// Both the PE and the NE import step must answer 0.
TEST(ReadVersionInfo, ImportListLongerThanItsLengthFieldFails) {
    // 300 names of 250 characters would need 75 KB; the u16 length cannot say so.
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back(std::string(250, char('A' + i % 26)));
    Bytes pe = fixtures::BuildPeBytes({{".idata", 0x5000, 0x400, fixtures::ImportSection(0x5000, names)}});
    EXPECT_EQ(ReadBytes(pe, false, true).result, 0);
    Bytes ne = fixtures::BuildNe({.version = std::nullopt, .noResources = true, .importedNames = names, .modRefCount = 300});
    EXPECT_EQ(ReadBytes(ne, false, true).result, 0);
}

// ---- PE files built by the cross toolchain ----------------------------------------

class PeFiles : public ::testing::Test {
protected:
    // The seven executables are built once for the suite. The first failure stores its name and
    // log and stops, so built_ is set only when every build succeeded.
    static void SetUpTestSuite() {
        if (!fixtures::HaveMingw()) return;
        dir_ = std::make_unique<fixtures::TempDir>();
        const std::pair<const char*, fixtures::PeSpec> builds[] = {
            {"ver32.exe", {32, fixtures::RcVersion(false), false}},
            {"ver64.exe", {64, fixtures::RcVersion(false), false}},
            {"var32.exe", {32, fixtures::RcVersion(true), false}},
            {"var64.exe", {64, fixtures::RcVersion(true), false}},
            {"plain32.exe", {32, "", false}},
            {"data64.exe", {64, fixtures::kRcDataOnly, false}},
            {"moved32.exe", {32, fixtures::RcVersion(false), true}},
        };
        for (const auto& [name, spec] : builds) {
            std::string log;
            if (!fixtures::BuildPe(dir_->Path(), name, spec, &log)) {
                error_ = std::string(name) + ": " + log;
                return;
            }
        }
        built_ = true;
    }
    // Releasing the TempDir removes the built files.
    static void TearDownTestSuite() { dir_.reset(); }
    // The tests are skipped without the toolchain. Otherwise they fail with the stored build log
    // if any build failed.
    void SetUp() override {
        if (!fixtures::HaveMingw()) GTEST_SKIP() << fixtures::kNoMingw;
        ASSERT_TRUE(built_) << error_;
    }
    static Read ReadExe(const std::string& name, bool wantBlock, bool wantImports) {
        return ReadBytes(fixtures::ReadFile(dir_->File(name)), wantBlock, wantImports);
    }
    static inline std::unique_ptr<fixtures::TempDir> dir_;
    static inline bool built_ = false;
    static inline std::string error_;
};

TEST_F(PeFiles, VersionAndImports) {
    // flags and os are set to what the toolchain's resource compiler writes for this script.
    fixtures::FixedFields ff;  // FILEVERSION 1,2,3,4 / PRODUCTVERSION 5,6,7,8 of the script
    ff.flags = 0;
    ff.os = 0x40004;
    struct Case {
        const char* name;
        int version, imports;
        bool block;
    };
    // Files without a version resource still import, and moved32.exe has a version resource but
    // its import step fails.
    const Case cases[] = {
        {"ver32.exe", 1, 1, true},   {"ver64.exe", 1, 1, true},  {"var32.exe", 1, 1, true},
        {"var64.exe", 1, 1, true},   {"plain32.exe", 0, 1, false}, {"data64.exe", 0, 1, false},
        {"moved32.exe", 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = fixtures::ReadFile(dir_->File(c.name));
        Read v = ReadExe(c.name, true, false);
        EXPECT_EQ(v.report.format, ExeFormat::PE);
        EXPECT_EQ(v.result, c.version);
        if (c.version) {
            EXPECT_EQ(FixedBytes(v), ff.Encode());
            auto want = fixtures::FindStringBlock(file, true);
            ASSERT_NE(want.length, 0);
            EXPECT_EQ(v.blockLength, want.length);
            EXPECT_EQ(v.block, fixtures::Slice(file, want.keyPos, want.length));
        } else {
            EXPECT_EQ(FixedBytes(v), Bytes(kFixedFileInfoSize, 0));
            EXPECT_EQ(v.block, kNoBlock);
        }

        Read both = ReadExe(c.name, true, true);
        EXPECT_EQ(both.report.versionResult, c.version);
        EXPECT_EQ(both.result, c.imports) << "the import step's result is the answer";
        if (c.version) {
            EXPECT_EQ(FixedBytes(both), ff.Encode()) << "kept when imports fail";
        }
        if (c.imports) {
            // The expected DLL names come from objdump's reading of the same file, in its order.
            auto names = fixtures::ObjdumpDllNames(dir_->File(c.name));
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(SplitImportList(both.imports), names);
            EXPECT_EQ(both.importsLength, both.imports.size());
            EXPECT_EQ(both.imports.back(), 0);
        } else {
            EXPECT_EQ(both.imports, kNoBlock);
            EXPECT_EQ(both.importsLength, 0);
        }
    }
}

// ReadVersionInfo opens the file by the DOS form of its path. The fixed words 0x00010002 and
// 0x00030004 are FILEVERSION 1,2,3,4 packed two numbers per word.
TEST_F(PeFiles, ReadThroughDosPath) {
    const std::string dos = host::ToDosPath(dir_->File("var64.exe"));
    std::array<uint8_t, kFixedFileInfoSize> fixed{};
    Bytes block, imports;
    uint16_t blen = 0, ilen = 0;
    EXPECT_EQ(ReadVersionInfo(dos, fixed, &block, &blen, &imports, &ilen), 1) << dos;
    EXPECT_EQ(GetU32(fixed.data() + kFfiFileVersionMS), 0x00010002u);
    EXPECT_EQ(GetU32(fixed.data() + kFfiFileVersionLS), 0x00030004u);
    EXPECT_EQ(block.size(), blen);
    EXPECT_EQ(imports.size(), ilen);

    // The record is filled with ones so that the zeros that follow prove a missing file clears it.
    fixed.fill(1);
    EXPECT_EQ(ReadVersionInfo(host::ToDosPath(dir_->File("missing.exe")), fixed, &block, &blen,
                              &imports, &ilen), 0);
    EXPECT_EQ(Bytes(fixed.begin(), fixed.end()), Bytes(kFixedFileInfoSize, 0));
    EXPECT_EQ(blen, 0);
    EXPECT_EQ(ilen, 0);
}

}  // namespace
}  // namespace corvane
