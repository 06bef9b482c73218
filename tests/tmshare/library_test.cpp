// The library identity and the options record, read from pools built in the test.
#include "tmshare/library.h"

#include <array>

#include "objman_fixture.h"
#include "tmshare/clientstate.h"

namespace corvane::pooltest {
namespace {

// Fixture for reading the library header and the options file from pools that each test builds
// under drive C:. The pool layer's temporary C: mapping comes from PoolTest; this fixture adds a
// client state whose library directory points at C:\.
class LibraryTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // The client state is reset first and the directory is set afterwards, because the reset
        // would otherwise clear the directory.
        Client() = ClientState{};
        Client().LibraryDirectory = "C:\\";
    }
    void TearDown() override {
        Client() = ClientState{};
        PoolTest::TearDown();
    }
    // Creates a pool at C:\name and closes it again. An empty `object` allocates nothing, so the
    // pool holds no object at all. This is how the tests make a file that lacks its header or
    // record.
    void MakePool(const std::string& name, ObjectId id, const std::vector<uint8_t>& object) {
        ObjectPool pool = nullptr;
        ASSERT_EQ(hDCNewObjectPool(Dos(name), &pool), 1);
        if (!object.empty()) {
            ASSERT_TRUE(Put(pool, id, object));
        }
        ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    }
    // Builds an options object with 430 fixed bytes followed by `text`. Start and length are
    // counted in 4-byte units: 2 units cover 8 bytes. A `const char*` literal stops at its NUL, so
    // Options(0, 2, "EXE COM\0") gets 7 text bytes and a 437-byte object.
    std::vector<uint8_t> Options(uint16_t start, int16_t units, const std::string& text) {
        std::vector<uint8_t> o(430 + text.size(), 0);
        PutU16(o.data() + opt::kLoaded, 1);
        PutI16(o.data() + opt::kExtensionStart, int16_t(start));
        PutI16(o.data() + opt::kExtensionLength, units);
        std::copy(text.begin(), text.end(), o.begin() + 430);
        return o;
    }
};

// A header is accepted only with signature 0xBC92, version 0x0400 and at least 156 bytes. Changing
// any one of these yields 0.
TEST_F(LibraryTest, IdentityNeedsAWholeHeaderWithSignatureAndVersion) {
    struct Case {
        const char* what;
        uint16_t signature, version;
        size_t size;
        int expect;
    };
    const Case cases[] = {
        {"good", 0xBC92, 0x0400, 156, 1},
        {"version 0x0401", 0xBC92, 0x0401, 156, 0},
        {"other signature", 0xBC93, 0x0400, 156, 0},
        {"short header", 0xBC92, 0x0400, 155, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> header(c.size, 0);
        PutU16(header.data(), c.signature);
        PutU16(header.data() + 2, c.version);
        // The identity occupies bytes 16 to 31.
        for (size_t i = 0; i < 16; ++i) header[16 + i] = uint8_t(0xA0 + i);
        header[15] = 0x55;  // the bytes around the identity stay out of it
        header[32] = 0x66;
        MakePool("VIDUDU.LIB", kLibraryHeaderId, header);
        std::array<uint8_t, 16> id{};
        EXPECT_EQ(ReadLibraryIdentity(id), c.expect) << c.what;
        if (c.expect) {
            // Checks that exactly the 16 bytes from offset 16 reach `id`, and not the markers at
            // 15 or 32.
            for (size_t i = 0; i < 16; ++i) EXPECT_EQ(id[i], uint8_t(0xA0 + i)) << i;
        }
        EXPECT_TRUE(Objman().handles.empty()) << c.what;  // closed in every case
    }
}

// There are two failures here: first no VIDUDU.LIB exists, then one exists without its header
// object.
TEST_F(LibraryTest, IdentityFailsWithoutTheFileOrItsHeader) {
    std::array<uint8_t, 16> id{};
    EXPECT_EQ(ReadLibraryIdentity(id), 0);
    MakePool("VIDUDU.LIB", kLibraryHeaderId, {});
    EXPECT_EQ(ReadLibraryIdentity(id), 0);
    EXPECT_TRUE(Objman().handles.empty());
}

// Cases 'words' and 'text further on' read units ending one byte past the object, and still expect
// the whole text back.
TEST_F(LibraryTest, OptionsRecordAndItsExtensionText) {
    struct Case {
        const char* what;
        std::vector<uint8_t> object;
        int textRead;
        std::string text;
    };
    // A start of 2 units skips the 8 'z' bytes, so the text read begins at "EXE".
    std::vector<uint8_t> moved = Options(2, 2, std::string(8, 'z') + "EXE COM");
    // 40 units span 160 bytes, but the read is expected to stop at 127 characters.
    std::vector<uint8_t> longText = Options(0, 40, std::string(160, 'A'));
    const Case cases[] = {
        {"words", Options(0, 2, "EXE COM\0"), 1, "EXE COM"},
        {"empty text", Options(0, 0, "EXE COM"), 1, ""},
        {"negative length", Options(0, -3, "EXE"), 1, ""},
        {"text further on", moved, 1, "EXE COM"},
        {"cut to the buffer", longText, 1, std::string(127, 'A')},
        {"text past the object", Options(100, 1, ""), 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> object = c.object;
        // These fixed fields are stamped into every case, so each case also checks the copy into
        // the 430-byte record at offsets 396, 422 and 426.
        PutU16(object.data() + opt::kNeverRecognise, 1);
        PutU16(object.data() + opt::kDirLimit, 500);
        PutU32(object.data() + opt::kSystemFilesMask, 0x12345678);
        MakePool("VIDUDU.OPT", kClientOptionsId, object);
        std::array<uint8_t, 430> record{};
        OptionsFileRead r;
        // The call returns 1 even when the text cannot be read, as in the last case. Only textRead
        // reports that failure.
        EXPECT_EQ(ReadOptionsFile(record, &r), 1) << c.what;
        EXPECT_EQ(r.opened, 1);
        EXPECT_EQ(r.recordRead, 1);
        EXPECT_EQ(r.textRead, c.textRead) << c.what;
        EXPECT_EQ(r.extensionText, c.text) << c.what;
        EXPECT_EQ(GetU16(record.data() + 422), 1);
        EXPECT_EQ(GetU16(record.data() + 396), 500);
        EXPECT_EQ(GetU32(record.data() + 426), 0x12345678u);
        std::string whole;
        // Reading the text straight from the object must agree with the file read, including on
        // failure.
        EXPECT_EQ(ExtensionTextOf(object, &whole), c.textRead == 1) << c.what;
        EXPECT_EQ(whole, c.text) << c.what;
        EXPECT_TRUE(Objman().handles.empty());
    }
}

// Every failed read must zero the whole buffer. The buffer is prefilled with 0xEE so that the
// zeroing shows.
TEST_F(LibraryTest, UnreadableOptionsLeaveTheBufferZero) {
    struct Case {
        const char* what;
        bool file;
        std::vector<uint8_t> object;
        int opened;
    };
    // The short record has 429 bytes, one below the fixed size. It still counts as opened.
    const Case cases[] = {
        {"no file", false, {}, 0},
        {"no record", true, {}, 1},
        {"short record", true, std::vector<uint8_t>(429, 7), 1},
    };
    for (const Case& c : cases) {
        // Removes the previous iteration's file, so the 'no file' case really has none.
        fs::remove(Host("VIDUDU.OPT"));
        if (c.file) MakePool("VIDUDU.OPT", kClientOptionsId, c.object);
        std::array<uint8_t, 430> record;
        record.fill(0xEE);
        OptionsFileRead r;
        EXPECT_EQ(ReadOptionsFile(record, &r), 0) << c.what;
        EXPECT_EQ(r.opened, c.opened) << c.what;
        EXPECT_EQ(r.recordRead, 0);
        EXPECT_EQ(record, (std::array<uint8_t, 430>{})) << c.what;
        // The buffer is refilled so the second reader's zeroing is checked on its own.
        record.fill(0xEE);
        EXPECT_EQ(ReadClientOptionsRecord(record), 0) << c.what;
        EXPECT_EQ(record, (std::array<uint8_t, 430>{})) << c.what;
    }
}

// Text is padded to whole 4-byte units. "EXE COM DLL" has 11 bytes, giving 3 units and 430+12=442
// bytes. 127 bytes give 32 units and 558 bytes. 128 bytes are refused.
TEST_F(LibraryTest, OptionsObjectsAreBuiltWithTheirTextInWholeUnits) {
    std::array<uint8_t, 430> fixed{};
    PutU16(fixed.data(), 1);
    PutI16(fixed.data() + opt::kExtensionStart, 9);  // an old placement is replaced
    struct Case {
        std::string text;
        bool ok;
        size_t size;
        int16_t units;
    };
    const Case cases[] = {
        {"EXE COM DLL", true, 442, 3},
        {"", true, 430, 0},
        {"EXE ", true, 434, 1},
        {std::string(127, 'X'), true, 558, 32},
        {std::string(128, 'X'), false, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> object;
        EXPECT_EQ(MakeOptionsObject(fixed, c.text, &object), c.ok) << c.text.size();
        if (!c.ok) continue;
        EXPECT_EQ(object.size(), c.size);
        EXPECT_EQ(GetI16(object.data() + opt::kExtensionStart), 0);
        EXPECT_EQ(GetI16(object.data() + opt::kExtensionLength), c.units);
        std::string back;
        EXPECT_TRUE(ExtensionTextOf(object, &back));
        EXPECT_EQ(back, c.text);
    }
}

}  // namespace
}  // namespace corvane::pooltest
