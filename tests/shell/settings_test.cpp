// Library settings (VAV.INI, VIDUDU.INI) and the site's options record (VIDUDU.OPT).
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/codec.h"
#include "shell/cmdline.h"
#include "tests/shell/shell_fixture.h"
#include "tmshare/library.h"
#include "tmshare/objman.h"

namespace corvane::shell {
namespace {

using testing::ShellSite;
using testing::WriteWholeFile;

// One row of the ReadLibrarySettings table: the VAV.INI and VIDUDU.INI texts to write (null leaves
// the file absent), then the return value, library directory, VIDUDU.INI path and stand-alone
// state expected afterwards.
struct LibraryCase {
    const char* name;
    const char* vav;     // VAV.INI in C:\WINDOWS, or null
    const char* vidudu;  // C:\LIB\VIDUDU.INI, or null
    int result;
    const char* library;
    const char* viduduPath;
    bool standAlone;
};

TEST(ReadLibrarySettings, Cases) {
    const std::string longDir(250, 'L');
    const std::string longLibrary = "[Tallymark]\nLibrary=C:\\" + longDir + "\n";
    // Rules these rows check: the library is upper-cased, loses a trailing ';' and gains a
    // trailing backslash. A VIDUDU.INI value naming a directory gets VIDUDU.INI appended, while
    // one naming a file is kept as written. Section and key names match in any case. A StandAlone
    // key overrides the library and sets both the library and the VIDUDU.INI path to that
    // directory.
    const LibraryCase cases[] = {
        {"no VAV.INI", nullptr, nullptr, 0, "", "", false},
        {"directory with ;", "[Tallymark]\nVIDUDU.INI=C:\\LIB;\n",
         "[Tallymark]\nLibrary=f:\\site\n", 1, "F:\\SITE\\", "C:\\LIB\\VIDUDU.INI", false},
        {"directory without backslash", "[Tallymark]\nVIDUDU.INI=C:\\LIB\n",
         "[Tallymark]\nLibrary=F:\\SITE;\n", 1, "F:\\SITE\\", "C:\\LIB\\VIDUDU.INI", false},
        {"file named as written", "[Tallymark]\nVIDUDU.INI=C:\\LIB\\vidudu.ini\n",
         "[tallymark]\nLIBRARY=F:\\Site\\\n", 1, "F:\\SITE\\", "C:\\LIB\\vidudu.ini", false},
        {"named VIDUDU.INI missing", "[Tallymark]\nVIDUDU.INI=C:\\NOWHERE\\VIDUDU.INI\n", nullptr,
         0, "", "", false},
        {"no Library key", "[Tallymark]\nVIDUDU.INI=C:\\LIB;\n", "[Tallymark]\nOther=1\n", 0, "",
         "C:\\LIB\\VIDUDU.INI", false},
        {"empty Library", "[Tallymark]\nVIDUDU.INI=C:\\LIB;\n", "[Tallymark]\nLibrary=\n", 0, "",
         "C:\\LIB\\VIDUDU.INI", false},
        {"StandAlone wins", "[Tallymark]\nVIDUDU.INI=C:\\LIB;\nStandAlone=f:\\scan\n",
         "[Tallymark]\nLibrary=F:\\SITE\n", 1, "F:\\SCAN\\", "F:\\SCAN\\", true},
        {"StandAlone with ;", "[Tallymark]\nStandAlone=c:\\scan;\n", nullptr, 1, "C:\\SCAN\\",
         "C:\\SCAN\\", true},
        {"library leaving no room for a file name", "[Tallymark]\nVIDUDU.INI=C:\\LIB;\n",
         longLibrary.c_str(), 0, "", "C:\\LIB\\VIDUDU.INI", false},
    };
    // Each case builds its own ShellSite and writes only the files it names, so the reader sees
    // exactly those.
    for (const LibraryCase& c : cases) {
        SCOPED_TRACE(c.name);
        ShellSite site;
        if (c.vav) WriteWholeFile(site.C("WINDOWS/VAV.INI"), c.vav);
        if (c.vidudu) WriteWholeFile(site.C("LIB/VIDUDU.INI"), c.vidudu);
        EXPECT_EQ(ReadLibrarySettings(), c.result);
        EXPECT_EQ(Client().LibraryDirectory, c.library);
        EXPECT_EQ(Client().ViduduIniPath, c.viduduPath);
        EXPECT_EQ((Client().RunFlags & StandAloneMode) != 0, c.standAlone);
    }
}

// An options record as the site's tools store it.
struct Options {
    // Each field is a word of the stored record; enabled defaults to 1 so that most cases describe
    // a site where scanning is on.
    uint16_t enabled = 1, high = 0;
    uint16_t dirsOn = 0, secondsOn = 0, filesOn = 0, percentOn = 0;
    uint16_t dirs = 0, seconds = 0, files = 0, percent = 0;
    uint16_t after = 0, bios = 0;
    uint32_t systemFiles = 0;
    int16_t textStart = 0;
    std::string text;          // stored extension words
    // -100 cannot be a real length, so it marks that the length should be worked out from the
    // text.
    int16_t textUnits = -100;  // -100: the text's own length in 4-byte units
};

std::vector<uint8_t> Record(const Options& o) {
    // Length in 4-byte units, rounded up: "EXE COM" is 7 bytes, which gives (7+3)/4 = 2 units.
    int16_t units = o.textUnits != -100 ? o.textUnits : int16_t((o.text.size() + 3) / 4);
    // A negative start is clamped to 0 only for placing the text in the buffer; the raw value is
    // still stored at kExtensionStart, so the reader sees the out-of-range start.
    size_t textAt = kClientOptionsFixedSize + 4 * size_t(std::max<int16_t>(o.textStart, 0));
    // The fixed part, the text area at its offset, and 8 more zero bytes; a negative unit count
    // gives no text area.
    std::vector<uint8_t> r(textAt + 4 * size_t(std::max<int16_t>(units, 0)) + 8, 0);
    std::span<uint8_t> b(r);
    PutU16(b, opt::kLoaded, 1);
    PutI16(b, opt::kExtensionStart, o.textStart);
    PutU16(b, opt::kScanEnabled, o.enabled);
    PutU16(b, opt::kHighImpact, o.high);
    PutU16(b, opt::kDirLimitOn, o.dirsOn);
    PutU16(b, opt::kSecondsLimitOn, o.secondsOn);
    PutU16(b, opt::kFilesLimitOn, o.filesOn);
    PutU16(b, opt::kPercentLimitOn, o.percentOn);
    PutU16(b, opt::kDirLimit, o.dirs);
    PutU16(b, opt::kSecondsLimit, o.seconds);
    PutU16(b, opt::kFilesLimit, o.files);
    PutU16(b, opt::kPercentLimit, o.percent);
    PutU16(b, opt::kAfterHighImpact, o.after);
    PutI16(b, opt::kExtensionLength, units);
    PutU16(b, opt::kBiosTest, o.bios);
    PutU32(b, opt::kSystemFilesMask, o.systemFiles);
    // Bytes of the text area that the text does not fill stay zero, as padding.
    std::copy(o.text.begin(), o.text.end(), r.begin() + long(textAt));
    return r;
}

// Writes the record as the options object of a new pool at C:\LIB\VIDUDU.OPT, the file
// ReadClientOptions looks for in library mode. A failed ASSERT here leaves only this helper, not
// the calling test.
void StoreOptions(const std::vector<uint8_t>& object) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool("C:\\LIB\\VIDUDU.OPT", &pool), 1);
    ASSERT_GE(hDCAllocObject(pool, uint32_t(object.size()), kClientOptionsId), 0);
    ASSERT_EQ(hDCWriteObject(pool, kClientOptionsId, object.data(), 0, uint32_t(object.size())),
              int32_t(object.size()));
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
}

// A site in library mode at C:\LIB.
void LibraryMode(ShellSite& site) {
    WriteWholeFile(site.C("WINDOWS/VAV.INI"), "[Tallymark]\nVIDUDU.INI=C:\\LIB;\n");
    WriteWholeFile(site.C("LIB/VIDUDU.INI"), "[Tallymark]\nLibrary=C:\\LIB\n");
    // ReadClientOptions depends on the library directory that this call stores in Client().
    ASSERT_EQ(ReadLibrarySettings(), 1);
}

// flagsBefore is loaded into RunFlags before the read; settings lists the expected limits in the
// order directories, files, percent, seconds.
struct OptionsCase {
    const char* name;
    Options options;
    uint32_t flagsBefore;
    uint32_t flags;
    ScanSettings settings;
    bool hasList;
    const char* list;
};

TEST(ReadClientOptions, FromTheRecord) {
    constexpr uint32_t kAll = LimitDirs | LimitFiles | LimitPercent | LimitSeconds;
    // A row of {} settings expects every limit to be 0. With high and after both 0, the result is
    // HighImpact|LowImpact; after 1 or 2 gives HighImpact alone. Flag bits not named in the record
    // are cleared (BiosTest in the "limit off" row), but a LimitDirs bit already set survives.
    const OptionsCase cases[] = {
        {"extension words",
         {.high = 1, .text = "EXE COM"},
         0,
         HighImpact | LowImpact,
         {},
         true,
         "*.EXE,*.COM"},
        {"trailing blank gives a bare *.", {.text = "EXE "}, 0, LowImpact, {}, true, "*.EXE,*."},
        {"words after blanks and padding",
         {.text = "  EXE  DLL\0\0", .textUnits = 3},
         0,
         LowImpact,
         {},
         true,
         "*.EXE,*.DLL"},
        {"text placed further on",
         {.textStart = 2, .text = "VXD"},
         0,
         LowImpact,
         {},
         true,
         "*.VXD"},
        {"empty text leaves the list unset", {.text = ""}, 0, LowImpact, {}, false, ""},
        {"text placed before the record: default list",
         {.textStart = -200, .text = "", .textUnits = 2},
         0,
         LowImpact,
         {},
         true,
         "*.exe,*.com,*.dll"},
        {"directory limit 500",
         {.high = 1, .dirsOn = 1, .dirs = 500, .after = 1, .text = "EXE"},
         LowImpact,
         HighImpact | LimitDirs,
         {500, 0, 0, 0},
         true,
         "*.EXE"},
        {"all limits, BIOS test",
         {.high = 1,
          .dirsOn = 1,
          .secondsOn = 1,
          .filesOn = 1,
          .percentOn = 1,
          .dirs = 10,
          .seconds = 40,
          .files = 20,
          .percent = 30,
          .after = 2,
          .bios = 1,
          .text = "EXE"},
         0,
         HighImpact | kAll | BiosTest,
         {10, 20, 30, 40},
         true,
         "*.EXE"},
        {"limit off keeps its value out and its bit",
         {.dirsOn = 0, .dirs = 500, .after = 1, .text = "EXE"},
         LimitDirs | BiosTest,
         LimitDirs,
         {},
         true,
         "*.EXE"},
        {"scanning disabled takes nothing else",
         {.enabled = 0, .high = 1, .dirsOn = 1, .dirs = 5, .bios = 1, .text = "EXE"},
         0,
         ScanDisabled,
         {},
         false,
         ""},
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ShellSite site;
        LibraryMode(site);
        StoreOptions(Record(c.options));
        Client().RunFlags = c.flagsBefore;
        // Values other than zero, so that every limit the record leaves off must be written back
        // to 0.
        ScanSettings settings{1, 2, 3, 4};
        EXPECT_EQ(ReadClientOptions(settings), 1);
        EXPECT_EQ(Client().RunFlags, c.flags) << std::hex << Client().RunFlags;
        EXPECT_EQ(settings.MaxDirectories, c.settings.MaxDirectories);
        EXPECT_EQ(settings.MaxFilesScanned, c.settings.MaxFilesScanned);
        EXPECT_EQ(settings.PercentOfDisk, c.settings.PercentOfDisk);
        EXPECT_EQ(settings.MaxSeconds, c.settings.MaxSeconds);
        EXPECT_EQ(Client().hasExtensionList, c.hasList);
        if (c.hasList) {
            EXPECT_EQ(Client().ExtensionList, c.list);
        }
        // The raw record is copied into Client().ClientOptions, so its loaded word reads 1.
        EXPECT_EQ(GetU16(Client().ClientOptions, opt::kLoaded), 1);
    }
}

TEST(ReadClientOptions, SystemFilesMaskIsKept) {
    ShellSite site;
    LibraryMode(site);
    // Every byte of the mask differs, so a changed byte order or a cut-off half would show.
    StoreOptions(Record({.systemFiles = 0x12345678u, .text = "EXE"}));
    ScanSettings settings;
    EXPECT_EQ(ReadClientOptions(settings), 1);
    EXPECT_EQ(Client().SystemFilesMask, 0x12345678u);
}

TEST(ReadClientOptions, OverlongTextKeepsWholeWords) {
    struct Case {
        std::string words;
        std::string list;
    };
    // 31 words of "EXE " fill 124 bytes; the word across byte 128 is dropped.
    std::string filled;
    // The 32nd word, "LONGWORD", takes bytes 124 to 131 and so crosses byte 128.
    for (int i = 0; i < 31; ++i) filled += "EXE ";
    std::string fullList;
    for (int i = 0; i < 31; ++i) fullList += (i ? ",*.EXE" : "*.EXE");
    const Case cases[] = {
        {filled + "LONGWORD", fullList},
        {std::string(200, 'X'), "*.exe,*.com,*.dll"},  // no whole word: the usual kinds
    };
    for (const Case& c : cases) {
        // Traces only the tail from byte 120, where the cut happens.
        SCOPED_TRACE(c.words.substr(120));
        ShellSite site;
        LibraryMode(site);
        StoreOptions(Record({.text = c.words}));
        ScanSettings settings;
        EXPECT_EQ(ReadClientOptions(settings), 1);
        EXPECT_TRUE(Client().hasExtensionList);
        EXPECT_EQ(Client().ExtensionList, c.list);
    }
}

TEST(ReadClientOptions, MissingFileFallsBackToLowImpactWithOneReport) {
    ShellSite site;
    LibraryMode(site);
    // Reports go to C:\r.log, so the test can read back what the failed read logged.
    ASSERT_EQ(InitErrorReporting(1, "C:\\r.log", 0, 1, 1), 1);
    Client().RunFlags = HighImpact | BiosTest;
    ScanSettings settings{5, 5, 5, 5};
    // A missing file returns 0: HighImpact becomes LowImpact, BiosTest is kept, the limits fall to
    // 0 from 5, and the default list is used.
    EXPECT_EQ(ReadClientOptions(settings), 0);
    EXPECT_EQ(Client().RunFlags, LowImpact | BiosTest);
    EXPECT_EQ(settings.MaxDirectories, 0);
    EXPECT_EQ(Client().ExtensionList, "*.exe,*.com,*.dll");
    std::string log = testing::ReadWholeFile(site.C("r.log"));
    EXPECT_NE(log.find(",Dev=1,Level=1,..\\Util,line "), std::string::npos) << log;
    EXPECT_NE(log.find("count 1\r\nThe file VIDUDU.OPT cannot be opened.  Using a setting of "
                       "low impact only.\r\n\r\n"),
              std::string::npos)
        << log;
}

TEST(ReadClientOptions, UnreadableRecordFallsBackSilently) {
    ShellSite site;
    LibraryMode(site);
    ASSERT_EQ(InitErrorReporting(1, "C:\\r.log", 0, 1, 1), 1);
    // A pool without the options object.
    ObjectPool pool = nullptr;
    // The pool file exists but holds no options object.
    ASSERT_EQ(hDCNewObjectPool("C:\\LIB\\VIDUDU.OPT", &pool), 1);
    ASSERT_EQ(hDCCloseObjectPool(pool, 0), 1);
    Client().RunFlags = HighImpact;
    ScanSettings settings;
    EXPECT_EQ(ReadClientOptions(settings), 0);
    EXPECT_EQ(Client().RunFlags, LowImpact);
    EXPECT_EQ(Client().ExtensionList, "*.exe,*.com,*.dll");
    // Same fallback as for a missing file, but nothing is reported.
    EXPECT_EQ(testing::ReadWholeFile(site.C("r.log")), "");
}

TEST(ReadClientOptions, StandAloneDoesNotReadTheRecord) {
    ShellSite site;
    WriteWholeFile(site.C("WINDOWS/VAV.INI"), "[Tallymark]\nStandAlone=C:\\LIB\n");
    ASSERT_EQ(ReadLibrarySettings(), 1);
    // The record would disable scanning, and it sits in the stand-alone directory; it must still
    // be ignored.
    StoreOptions(Record({.enabled = 0, .text = "EXE"}));
    Client().RunFlags |= LowImpact;
    ScanSettings settings;
    EXPECT_EQ(ReadClientOptions(settings), 1);
    // Stand-alone mode forces HighImpact and drops the LowImpact set just above; the loaded word
    // stays 0 because no record was read.
    EXPECT_EQ(Client().RunFlags, StandAloneMode | HighImpact);
    EXPECT_EQ(Client().ExtensionList, "*.exe,*.com,*.dll");
    EXPECT_EQ(GetU16(Client().ClientOptions, opt::kLoaded), 0);
}

TEST(ReadClientOptions, CommandLineReplacesTheStoredLimit) {
    ShellSite site;
    LibraryMode(site);
    StoreOptions(Record({.high = 1, .dirsOn = 1, .dirs = 500, .after = 1, .text = "EXE"}));
    ScanSettings settings;
    ASSERT_EQ(ReadClientOptions(settings), 1);
    EXPECT_EQ(settings.MaxDirectories, 500);
    // The command line is parsed after the options, so -d 200 overrides the stored 500 and leaves
    // the flags as the record set them.
    EXPECT_EQ(ParseCommandLine(" -d 200", settings), 1);
    EXPECT_EQ(settings.MaxDirectories, 200);
    EXPECT_EQ(Client().RunFlags, HighImpact | LimitDirs);
}

TEST(ExtensionText, Conversion) {
    struct Case {
        const char* words;
        const char* list;
    } cases[] = {
        {"EXE COM DLL", "*.EXE,*.COM,*.DLL"}, {"EXE", "*.EXE"}, {"EXE ", "*.EXE,*."},
        {"  EXE   COM", "*.EXE,*.COM"},       {"E?E", "*.E?E"},
    };
    // Words split at blanks, each gets "*." in front, and they are joined with commas. Runs of
    // blanks count as one separator, a trailing blank adds an empty word "*.", and '?' passes
    // through unchanged.
    for (const Case& c : cases) EXPECT_EQ(ConvertExtensionText(c.words), c.list) << c.words;
}

}  // namespace
}  // namespace corvane::shell
