// The compliance catalog's file format and its matching: every bad row is refused
// with its line and reason, what export writes import reads back the same, and the
// most specific row decides a program's status.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "site/catalog.h"

namespace corvane::site {
namespace {

// The exact header export writes, ending in CRLF; import also takes other letter cases, a
// byte-order mark and LF line ends, as the round trip shows.
constexpr char kHeader[] = "name,size,version,product,vendor,status,note\r\n";

// Parses csv and expects success; on failure the reported line and reason are printed, and
// whatever c holds is still returned.
Catalog Parsed(const std::string& csv) {
    Catalog c;
    CatalogProblem problem;
    EXPECT_TRUE(ParseCatalog(csv, &c, &problem)) << "line " << problem.line << ": " << problem.reason;
    return c;
}

// The input brings in a byte-order mark, a capitalised header, LF ends, a blank line, padded
// fields, doubled quotes, a quoted line end, UTF-8 text, the largest 32-bit size and a last line
// with no line end.
TEST(CatalogFile, ExportIsWhatImportReadsBack) {
    const std::string csv = std::string("\xEF\xBB\xBF") + "Name,Size,Version,Product,Vendor,Status,Note\n"
                            "WINWORD.EXE,,-7.99,Word,\"Maker, Inc.\",not compliant,\"upgrade to 8.0\"\n"
                            "\n"
                            "  winword.exe , , 8.0- ,Word,\"Maker, Inc.\", Compliant ,\n"
                            "SETUP?.EXE,12345,1.2.3.4,\"Setup \"\"Pro\"\"\",Tools,compliant with upgrade,\"two\nlines\"\n"
                            "r\xC3\xA9sum\xC3\xA9*.exe,4294967295,2-3,\xE6\x97\xA5\xE6\x9C\xAC,,unknown,\n"
                            "LAST.EXE,0,,,,COMPLIANT WITH UPGRADE,no line end";
    const Catalog first = Parsed(csv);
    // Six text rows less the blank line leave five catalog rows.
    ASSERT_EQ(first.rows.size(), 5u);
    EXPECT_EQ(first.rows[1].name, "winword.exe");
    EXPECT_EQ(first.rows[1].line, 4);
    EXPECT_EQ(first.rows[1].version.text, "8.0-");
    // " Compliant " is trimmed and compared without regard to case.
    EXPECT_EQ(first.rows[1].status, Compliance::Compliant);
    EXPECT_EQ(first.rows[2].product, "Setup \"Pro\"");
    EXPECT_EQ(first.rows[2].note, "two\nlines");
    EXPECT_EQ(first.rows[3].line, 7) << "a line end inside quotes counts";
    EXPECT_EQ(first.rows[3].size, 4294967295u);
    // hasSize tells an explicit 0 apart from an empty size field.
    EXPECT_TRUE(first.rows[4].hasSize);
    EXPECT_EQ(first.rows[4].size, 0u);

    const std::string exported = CatalogCsv(first);
    EXPECT_TRUE(exported.starts_with(kHeader)) << exported;
    EXPECT_NE(exported.find("\"Maker, Inc.\""), std::string::npos) << exported;
    const Catalog second = Parsed(exported);
    ASSERT_EQ(second.rows.size(), first.rows.size());
    // Line numbers are not compared, since export drops the blank line and rows move.
    for (size_t i = 0; i < first.rows.size(); ++i) {
        const CatalogRow &a = first.rows[i], &b = second.rows[i];
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.hasSize, a.hasSize);
        EXPECT_EQ(b.size, a.size);
        EXPECT_EQ(b.version.text, a.version.text);
        EXPECT_EQ(b.product, a.product);
        EXPECT_EQ(b.vendor, a.vendor);
        EXPECT_EQ(b.status, a.status);
        EXPECT_EQ(b.note, a.note);
    }
    // A second export is byte for byte the first, so import followed by export changes nothing
    // further.
    EXPECT_EQ(CatalogCsv(second), exported);
    // A header with no rows parses to an empty catalog that exports as just the header.
    EXPECT_EQ(CatalogCsv(Parsed(kHeader)), kHeader) << "an empty catalog";
}

// Each case must fail with the expected line and a reason containing the given text, and out must
// still hold only its one prior row.
TEST(CatalogFile, EveryBadRowIsRefusedWithItsLineAndReason) {
    struct Case {
        const char* what;
        std::string csv;
        int line;
        const char* reason;
    } const cases[] = {
        {"empty file", "", 1, "no header line"},
        {"wrong header", "file,size,version,product,vendor,status,note\n", 1, "the first line must name the columns"},
        {"header without note", "name,size,version,product,vendor,status\n", 1, "the first line must name"},
        {"bad status", std::string(kHeader) + "A.EXE,,,,,ready,\n", 2, "bad status \"ready\""},
        {"no status", std::string(kHeader) + "A.EXE,,,,,,\n", 2, "bad status \"\""},
        {"status on line 3", std::string(kHeader) + "A.EXE,,,,,unknown,\nB.EXE,,,,,compliant-ish,\n", 3, "bad status"},
        {"no name", std::string(kHeader) + ",,,,,unknown,\n", 2, "bad file name \"\": no file name"},
        {"a path", std::string(kHeader) + "C:\\WINDOWS\\A.EXE,,,,,unknown,\n", 2, "bad file name"},
        {"a slash", std::string(kHeader) + "dir/A.EXE,,,,,unknown,\n", 2, "\"/\" is not allowed"},
        {"a bar", std::string(kHeader) + "A|B.EXE,,,,,unknown,\n", 2, "\"|\" is not allowed"},
        {"a control character", std::string(kHeader) + "\"A\tB.EXE\",,,,,unknown,\n", 2, "control character"},
        {"a name too long", std::string(kHeader) + std::string(256, 'A') + ",,,,,unknown,\n", 2, "longer than 255"},
        {"size with letters", std::string(kHeader) + "A.EXE,12k,,,,unknown,\n", 2, "bad size \"12k\""},
        {"negative size", std::string(kHeader) + "A.EXE,-1,,,,unknown,\n", 2, "bad size \"-1\""},
        {"size past 32 bits", std::string(kHeader) + "A.EXE,4294967296,,,,unknown,\n", 2, "bad size"},
        {"version part too big", std::string(kHeader) + "A.EXE,,1.65536,,,unknown,\n", 2,
         "bad version range \"1.65536\": each part"},
        {"version of five parts", std::string(kHeader) + "A.EXE,,1.2.3.4.5,,,unknown,\n", 2, "at most 4 parts"},
        {"version with letters", std::string(kHeader) + "A.EXE,,4.0a,,,unknown,\n", 2, "bad version range"},
        {"empty version part", std::string(kHeader) + "A.EXE,,4..1,,,unknown,\n", 2, "bad version range"},
        {"range backwards", std::string(kHeader) + "A.EXE,,5.0-4.0,,,unknown,\n", 2, "ends before it begins"},
        {"range of nothing", std::string(kHeader) + "A.EXE,,-,,,unknown,\n", 2, "at least one side"},
        {"two dashes", std::string(kHeader) + "A.EXE,,1-2-3,,,unknown,\n", 2, "bad version range"},
        {"too few fields", std::string(kHeader) + "A.EXE,,,,unknown\n", 2, "5 fields, 7 expected"},
        {"too many fields", std::string(kHeader) + "A.EXE,,,,,unknown,,x\n", 2, "8 fields, 7 expected"},
        {"unclosed quote", std::string(kHeader) + "A.EXE,,,,,unknown,\"note\n\n", 2, "not closed"},
        {"text after a quote", std::string(kHeader) + "\"A.EXE\"x,,,,,unknown,\n", 2, "after the closing quote"},
        {"quote inside a field", std::string(kHeader) + "A\"B.EXE,,,,,unknown,\n", 2, "a quote inside a field"},
        {"not UTF-8", std::string(kHeader) + "A.EXE,,,\xE9t\xE9,,unknown,\n", 2, "not UTF-8"},
        {"a duplicate", std::string(kHeader) + "A.EXE,,4.0,,,unknown,\nB.EXE,,,,,unknown,\na.exe,,4.0.0-4.0.65535,,,compliant,\n",
         4, "as line 2"},
        {"line after a quoted line end", std::string(kHeader) + "A.EXE,,,,,unknown,\"x\ny\"\nB.EXE,1.5,,,,unknown,\n", 4,
         "bad size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Catalog out;
        out.rows.push_back(CatalogRow{});  // left as it was
        CatalogProblem problem;
        EXPECT_FALSE(ParseCatalog(c.csv, &out, &problem));
        EXPECT_EQ(problem.line, c.line);
        EXPECT_NE(problem.reason.find(c.reason), std::string::npos) << problem.reason;
        EXPECT_EQ(out.rows.size(), 1u);
    }
}

// From the cases: more literal name characters beat a size, a matching size beats any version
// range, the narrowest range holding the version wins, an exact name beats a pattern of the same
// length, and equal rows go to the earlier line.
TEST(CatalogMatching, TheMostSpecificRowDecides) {
    // Each row's note names it; the programs below say which note decides.
    const Catalog catalog = Parsed(std::string(kHeader) +
                                   "*.EXE,,,,,unknown,any program\n"                        // line 2
                                   "WIN*.EXE,,,,,compliant,win pattern\n"                    // 3
                                   "W*.EXE,,,,,not compliant,shorter pattern\n"              // 4
                                   "WINWORD.EXE,,,,,compliant with upgrade,word any\n"       // 5
                                   "WINWORD.EXE,,-7.99,,,not compliant,word old\n"           // 6
                                   "WINWORD.EXE,,7.0-9.0,,,compliant with upgrade,word wide\n"  // 7
                                   "WINWORD.EXE,,8.0,,,compliant,word 8.0\n"                 // 8
                                   "WINWORD.EXE,1000,,,,not compliant,word sized\n"          // 9
                                   "*.EXE,5000,,,,not compliant,sized pattern\n"             // 10
                                   "SETUP?.EXE,,,,,compliant,setup one char\n"               // 11
                                   "SETUP*.EXE,,,,,not compliant,setup any\n"                // 12
                                   "PROGRA~1.EXE,,,,,compliant,short name\n"                 // 13
                                   "r\xC3\xA9sum?.exe,,,,,compliant,utf8 one char\n"         // 14
                                   "TWIN.EXE,,,,,compliant,exact before pattern\n"                // 15
                                   "TWI?.EXE,,,,,unknown,pattern same length\n");            // 16
    // Packs four 16-bit parts, most significant first: v(8, 0, 12, 1) is 8<<48 | 12<<16 | 1, which
    // lies within the row "8.0", as that row covers every 8.0.x.y.
    auto v = [](uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a << 48 | b << 32 | c << 16 | d; };
    // "-7.99" has no lower bound, so it is wider than 7.0-9.0 and 7.5 goes to "word wide"; 9.1
    // lies above 7.0-9.0, whose upper end covers only 9.0.x.y, so the row with no range decides.
    struct Case {
        const char* shortName;
        const char* longName;
        int64_t size;
        bool hasVersion;
        uint64_t version;
        const char* note;  // nullptr: no row matches
    } const cases[] = {
        {"WINWORD.EXE", "", 1000, true, v(8, 0, 0, 0), "word sized"},      // a size beats a version
        {"WINWORD.EXE", "", 2000, true, v(8, 0, 12, 1), "word 8.0"},       // the narrowest range
        {"winword.exe", "", 2000, true, v(7, 5, 0, 0), "word wide"},       // 7.0-9.0 is narrower than -7.99
        {"WINWORD.EXE", "", 2000, true, v(6, 0, 0, 0), "word old"},
        {"WINWORD.EXE", "", 2000, true, v(8, 5, 0, 0), "word wide"},
        {"WINWORD.EXE", "", 2000, true, v(9, 1, 0, 0), "word any"},        // no range holds 9.1
        {"WINWORD.EXE", "", 2000, false, 0, "word any"},                   // no version data: no range matches
        {"WINHELP.EXE", "", 5000, false, 0, "win pattern"},                // the exact name part before size
        {"WRITE.EXE", "", 10, false, 0, "shorter pattern"},
        {"NOTEPAD.EXE", "", 5000, false, 0, "sized pattern"},
        {"NOTEPAD.EXE", "", 4999, false, 0, "any program"},
        {"SETUP1.EXE", "", 10, false, 0, "setup one char"},                // equally specific: the earlier line
        {"SETUP12.EXE", "", 10, false, 0, "setup any"},
        {"PROGRA~1.EXE", "Program With A Long Name.exe", 10, false, 0, "short name"},
        {"RESUME~1.EXE", "r\xC3\xA9sum\xC3\xA9.exe", 10, false, 0, "utf8 one char"},  // "?" is one character
        {"TWIN.EXE", "", 10, false, 0, "exact before pattern"},
        {"README.TXT", "", 10, false, 0, nullptr},
    };
    CatalogMatcher matcher(catalog);
    // Both passes use the same matcher and must give the same note for each case.
    for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from what the first found
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.shortName) + " " + c.longName + " pass " + std::to_string(pass));
            // RESUME~1.EXE matches the résumé? row only through its long name, where "?" takes the
            // two-byte é.
            ProgramFile p{c.shortName, c.longName, c.size, c.hasVersion, c.version};
            const CatalogRow* row = matcher.Match(p);
            if (!c.note) {
                // README.TXT is matched by no row, since every pattern ends in .EXE.
                EXPECT_EQ(row, nullptr);
                continue;
            }
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->note, c.note);
        }
    }
}

// Checks three versions of one TOOL.EXE of size 1620 against the shipped example catalog.
TEST(CatalogMatching, TheExampleCatalogMarksTheWalkThroughsProgram) {
    // Opened in binary so the file's line ends reach the parser unchanged.
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/examples/catalog.csv", std::ios::binary);
    ASSERT_TRUE(in);
    const Catalog catalog = Parsed(std::string(std::istreambuf_iterator<char>(in), {}));
    CatalogMatcher matcher(catalog);
    const uint64_t v1234 = uint64_t(1) << 48 | uint64_t(2) << 32 | 3 << 16 | 4;
    const CatalogRow* old = matcher.Match({"TOOL.EXE", "", 1620, true, v1234});
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->status, Compliance::CompliantWithUpgrade);
    // Without version data no range can match, so a row without a range decides, giving Unknown.
    const CatalogRow* unversioned = matcher.Match({"TOOL.EXE", "", 1620, false, 0});
    ASSERT_NE(unversioned, nullptr);
    EXPECT_EQ(unversioned->status, Compliance::Unknown);
    EXPECT_EQ(matcher.Match({"TOOL.EXE", "", 1620, true, uint64_t(1) << 48 | uint64_t(3) << 32})->status,
              Compliance::Compliant);
}

// A pattern must match the whole name, with ASCII letters compared regardless of case: "?" takes
// exactly one character, "*" any run including none, and repeated "*" acts as one. "." is literal,
// so "*.*" needs a dot, and "*X" against XXX needs "*" to give back characters; bytes outside
// ASCII, such as é, must be the same in both.
TEST(CatalogMatching, NamePatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } const cases[] = {
        {"*", "ANYTHING.EXE", true},         {"*.EXE", "a.exe", true},           {"*.EXE", "A.EXE.BAK", false},
        {"A*B*C.DLL", "AXXBYYC.DLL", true},  {"A*B*C.DLL", "AXXBYY.DLL", false}, {"?.EXE", "AB.EXE", false},
        {"??.EXE", "AB.EXE", true},          {"*.*", "NODOT", false},            {"A**.EXE", "A.EXE", true},
        {"caf\xC3\xA9.exe", "CAF\xC3\xA9.EXE", true},                            {"*X", "XXX", true},
    };
    for (const Case& c : cases) EXPECT_EQ(NameMatches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace corvane::site
