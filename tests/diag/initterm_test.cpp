// Error reporting: record and header formats, settings precedence, output modes.
#include "diag/initterm.h"

#include <gtest/gtest.h>

#include <array>
#include <ctime>

#include "common/text.h"
#include "host/file.h"
#include "tests/shell/site_fixture.h"

namespace corvane {
namespace {

using testing::ReadWholeFile;
using testing::Site;
using testing::WriteWholeFile;

// tm_isdst = -1 lets mktime decide daylight saving, so the time formatted back from the result
// shows the same local hour and minute.
int64_t LocalTime(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return int64_t(std::mktime(&t));
}

// A record is the machine name, the date as M/DD/YY, the time on a 12-hour clock, Dev and Level
// from the two numbers after the time, module, line and count, then CRLF, the message, CRLF and an
// empty CRLF line; 00:30 reads 12:30AM and noon 12:00PM.
TEST(ReportRecord, DateTimeAndFields) {
    struct Case {
        int year, month, day, hour, minute;
        const char* stamp;
    } cases[] = {
        {2000, 1, 2, 13, 5, ",1/02/00,1:05PM"},     {2000, 1, 2, 0, 30, ",1/02/00,12:30AM"},
        {1999, 12, 31, 12, 0, ",12/31/99,12:00PM"}, {2001, 10, 9, 11, 59, ",10/09/01,11:59AM"},
        {2010, 3, 4, 23, 7, ",3/04/10,11:07PM"},
    };
    for (const Case& c : cases) {
        int64_t when = LocalTime(c.year, c.month, c.day, c.hour, c.minute);
        std::string record =
            FormatReportRecord("PC042", when, 1, 1, "..\\Util", 42, "Pool failed", 7);
        EXPECT_EQ(record, std::string("PC042") + c.stamp +
                              ",Dev=1,Level=1,..\\Util,line 42,count 7\r\nPool failed\r\n\r\n")
            << c.stamp;
    }
}

TEST(ReportRecord, EmptyOrAbsentMessageLeavesOutItsLine) {
    int64_t when = LocalTime(2000, 1, 2, 13, 5);
    for (const char* message : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(FormatReportRecord("PC042", when, 1, 3, "..\\Wmainstd", 9, message, 2),
                  "PC042,1/02/00,1:05PM,Dev=1,Level=3,..\\Wmainstd,line 9,count 2\r\n\r\n");
    }
}

// A 900-byte message cannot fit, so the record is cut to kRecordBufferSize - 1 characters; the cut
// falls inside the message, and the two CRLF endings still follow it.
TEST(ReportRecord, OverlongMessageIsCutToTheRecordBuffer) {
    std::string message(900, 'x');
    std::string record = FormatReportRecord("PC042", LocalTime(2000, 1, 2, 13, 5), 1, 1,
                                            "..\\Filesrch", 10, message.c_str(), 1);
    EXPECT_EQ(record.size(), kRecordBufferSize - 1);
    EXPECT_TRUE(
        record.starts_with("PC042,1/02/00,1:05PM,Dev=1,Level=1,..\\Filesrch,line 10,"
                           "count 1\r\nxxx"));
    EXPECT_TRUE(record.ends_with("xx\r\n\r\n"));
}

// The header names INITTERM as its module, with line and count 0 and the text START LOGGING,
// stamped with the given time like any record.
TEST(ReportRecord, HeaderRecord) {
    EXPECT_EQ(FormatHeaderRecord("PC042", LocalTime(2000, 1, 2, 0, 30), 0),
              "PC042,1/02/00,12:30AM,version 3.6.1.300,INITTERM,line 0,count 0\r\n"
              "START LOGGING\r\n\r\n");
}

// Settings files on a small machine: VAV.INI in C:\WINDOWS (found on the search
// path), VIDUDU.INI in C:\LIB.
struct SettingsCase {
    const char* name;
    const char* vav;     // body of VAV.INI, or null for none
    const char* vidudu;  // body of C:\LIB\VIDUDU.INI, or null for none
    // result is InitErrorReporting's return and mode the ErrorReporting value in force; the three
    // levels and the log path are compared only when the case has a VAV.INI.
    int result;
    int mode;
    int assertLevel;
    int lockLevel;
    int dumpLevel;
    const char* log;  // expected log path
};

TEST(InitErrorReporting, SettingsPrecedence) {
    // Without VAV.INI reporting stays off with no log path. VAV.INI alone sets the mode and puts
    // tm.log beside itself; a VIDUDU.INI entry under [Tallymark] names a second file whose
    // ErrorReporting overrides and whose directory takes tm.log. ErrorLog comes from VIDUDU.INI
    // first, then VAV.INI. Modes 4 and -5 read as 0, ErrorLockLibrary=5 is held to AssertLevel 2,
    // and the defaults are levels 1, 0 and 1.
    const SettingsCase cases[] = {
        {"no VAV.INI", nullptr, nullptr, 0, 0, 1, 0, 1, ""},
        {"defaults", "[Tallymark]\n", nullptr, 0, 0, 1, 0, 1, "C:\\WINDOWS\\tm.log"},
        {"VAV.INI alone", "[Tallymark Advanced Options]\nErrorReporting=1\n", nullptr, 1, 1, 1, 0,
         1, "C:\\WINDOWS\\tm.log"},
        {"VIDUDU.INI wins",
         "[Tallymark]\nVIDUDU.INI=C:\\LIB\\VIDUDU.INI\n"
         "[Tallymark Advanced Options]\nErrorReporting=1\n",
         "[Tallymark Advanced Options]\nErrorReporting=0\n", 0, 0, 1, 0, 1, "C:\\LIB\\tm.log"},
        {"VIDUDU.INI on, log beside it", "[Tallymark]\nVIDUDU.INI=C:\\LIB\\VIDUDU.INI\n",
         "[Tallymark Advanced Options]\nErrorReporting=1\nAssertLevel=4\n", 1, 1, 4, 0, 1,
         "C:\\LIB\\tm.log"},
        {"directory form finds the same VIDUDU.INI", "[Tallymark]\nVIDUDU.INI=C:\\LIB;\n",
         "[Tallymark Advanced Options]\nErrorReporting=3\n", 1, 3, 1, 0, 1, "C:\\LIB\\tm.log"},
        {"unknown mode 4", "[Tallymark Advanced Options]\nErrorReporting=4\n", nullptr, 0, 0, 1, 0,
         1, "C:\\WINDOWS\\tm.log"},
        {"negative mode", "[Tallymark Advanced Options]\nErrorReporting=-5\n", nullptr, 0, 0, 1, 0,
         1, "C:\\WINDOWS\\tm.log"},
        {"levels clamp to AssertLevel",
         "[Tallymark Advanced Options]\nErrorReporting=2\nAssertLevel=2\nErrorLockLibrary=5\n"
         "ErrorDumpBuffer=0\n",
         nullptr, 1, 2, 2, 2, 0, "C:\\WINDOWS\\tm.log"},
        {"ErrorLog of VIDUDU.INI first",
         "[Tallymark]\nVIDUDU.INI=C:\\LIB\\vidudu.ini\n[Tallymark Advanced Options]\n"
         "ErrorReporting=1\nErrorLog=C:\\vav.log\n",
         "[Tallymark Advanced Options]\nErrorLog=C:\\LIB\\site.log\n", 1, 1, 1, 0, 1,
         "C:\\LIB\\site.log"},
        {"ErrorLog of VAV.INI when VIDUDU.INI has none",
         "[Tallymark]\nVIDUDU.INI=C:\\LIB\\VIDUDU.INI\n[Tallymark Advanced Options]\n"
         "ErrorReporting=1\nErrorLog=C:\\vav.log\n",
         "[Tallymark Advanced Options]\nAssertLevel=1\n", 1, 1, 1, 0, 1, "C:\\vav.log"},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own Site before writing its files; the -1 and null arguments leave
        // every setting to the files.
        Site site;
        if (c.vav) WriteWholeFile(site.C("WINDOWS/VAV.INI"), c.vav);
        if (c.vidudu) WriteWholeFile(site.C("LIB/VIDUDU.INI"), c.vidudu);
        EXPECT_EQ(InitErrorReporting(-1, nullptr, -1, -1, -1), c.result);
        EXPECT_EQ(Diag().errorReporting, c.mode);
        if (!c.vav) continue;
        EXPECT_EQ(Diag().assertLevel, c.assertLevel);
        EXPECT_EQ(Diag().errorLockLibrary, c.lockLevel);
        EXPECT_EQ(Diag().errorDumpBuffer, c.dumpLevel);
        EXPECT_EQ(Diag().logPath, c.log);
    }
}

TEST(InitErrorReporting, GivenValuesNeedNoSettingsFiles) {
    Site site;
    // Given values are used as they stand, with no VAV.INI on the site; the path C:\given.log is
    // found on the host at site.C("given.log").
    EXPECT_EQ(InitErrorReporting(1, "C:\\given.log", 0, 2, 1), 1);
    EXPECT_EQ(Diag().errorReporting, 1);
    EXPECT_EQ(Diag().assertLevel, 2);
    EXPECT_EQ(Diag().logPath, "C:\\given.log");
    // Mode 1 creates the log empty at once.
    EXPECT_TRUE(testing::fs::exists(site.C("given.log")));
    EXPECT_EQ(ReadWholeFile(site.C("given.log")), "");
}

TEST(InitErrorReporting, HeaderOnlyFromAssertLevelThree) {
    for (int level : {1, 2, 3, 4}) {
        SCOPED_TRACE(level);
        Site site;
        // fixedTime pins the clock the header reads, so the expected stamp is 1/02/00 1:05PM on
        // every run.
        Diag().fixedTime = LocalTime(2000, 1, 2, 13, 5);
        WriteWholeFile(site.C("WINDOWS/VAV.INI"),
                       "[Tallymark Advanced Options]\nErrorReporting=1\nAssertLevel=" +
                           std::to_string(level) + "\n");
        ASSERT_EQ(InitErrorReporting(-1, nullptr, -1, -1, -1), 1);
        std::string log = ReadWholeFile(site.C("WINDOWS/tm.log"));
        // Levels 1 and 2 still leave an empty tm.log beside VAV.INI, because mode 1 creates it;
        // only from level 3 is the START LOGGING header written.
        if (level >= 3)
            EXPECT_EQ(log,
                      "PC042,1/02/00,1:05PM,version 3.6.1.300,INITTERM,line 0,count 0\r\n"
                      "START LOGGING\r\n\r\n");
        else
            EXPECT_EQ(log, "");
    }
}

TEST(ReportError, LevelFilterAndConsecutiveCounts) {
    Site site;
    Diag().fixedTime = LocalTime(2000, 1, 2, 13, 5);
    // With assert level 1 the level-2 report is not written, yet it is still counted: the next
    // record carries count 3 and reportCount ends at 3.
    ASSERT_EQ(InitErrorReporting(1, "C:\\r.log", 0, 1, 1), 1);
    CV_REPORT("..\\Util", "first", 1);
    CV_REPORT("..\\Util", "not recorded", 2);
    CV_REPORT("..\\Util", "second", 1);
    std::string log = ReadWholeFile(site.C("r.log"));
    std::string expected;
    for (auto [count, text] : {std::pair{1, "first"}, std::pair{3, "second"}}) {
        expected += "PC042,1/02/00,1:05PM,Dev=1,Level=1,..\\Util,line ";
        expected += "LINE,count " + std::to_string(count) + "\r\n" + text + "\r\n\r\n";
    }
    // Line numbers come from the reporter; compare with them replaced.
    std::string normalised;
    // Each digit run after "line " becomes LINE and every other character is copied as it is.
    for (size_t i = 0; i < log.size();) {
        if (log.compare(i, 5, "line ") == 0) {
            normalised += "line LINE";
            i += 5;
            while (i < log.size() && log[i] >= '0' && log[i] <= '9') ++i;
        } else {
            normalised += log[i++];
        }
    }
    EXPECT_EQ(normalised, expected);
    EXPECT_EQ(Diag().reportCount, 3u);
}

TEST(ReportError, DroppedWhileAnotherIsFormed) {
    Site site;
    ASSERT_EQ(InitErrorReporting(1, "C:\\r.log", 0, 1, 1), 1);
    Diag().reentry = 1;  // a report is being formed
    // With reentry already 1, ReportError returns 1, writes nothing to the log and leaves the flag
    // as it found it.
    EXPECT_EQ(ReportError("..\\Util", 1, "inner", 1, 1, 0), 1);
    EXPECT_EQ(Diag().reentry, 1u);
    EXPECT_EQ(ReadWholeFile(site.C("r.log")), "");
}

TEST(ReportError, FillsAnEmptyMachineName) {
    Site site;
    std::array<uint8_t, 68> field{};
    // computerName is given the test's own zeroed 68-byte buffer, so the name the first report
    // fills in is read back from field, and a name written there later is used as found.
    Diag().computerName = field;
    ASSERT_EQ(InitErrorReporting(1, "C:\\r.log", 0, 1, 1), 1);
    CV_REPORT("..\\Util", "x", 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field.data())), "PC042");
    // A name already there (a server in server mode) is kept.
    CopyText(std::span<uint8_t>(field), "SRV");
    CV_REPORT("..\\Util", "y", 1);
    EXPECT_NE(ReadWholeFile(site.C("r.log")).find("SRV,"), std::string::npos);
}

// Mode 0 returns 0; mode 3 sends the text to standard error unchanged; mode 2 shows it in a box
// titled Internal Error, except text beginning with CRLF, which shows nothing yet still returns 1.
TEST(WriteErrorText, Modes) {
    {
        Site site;
        EXPECT_EQ(WriteErrorText("text"), 0);  // reporting off
    }
    {
        Site site;
        ASSERT_EQ(InitErrorReporting(3, nullptr, 0, 1, 1), 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(WriteErrorText("to the debugger\r\n"), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to the debugger\r\n");
    }
    {
        Site site;
        ASSERT_EQ(InitErrorReporting(2, nullptr, 0, 1, 1), 1);
        EXPECT_EQ(WriteErrorText("\r\nsuppressed"), 1);
        EXPECT_EQ(site.Boxes(), "");
        EXPECT_EQ(WriteErrorText("shown text"), 1);
        std::string boxes = site.Boxes();
        EXPECT_NE(boxes.find("Internal Error"), std::string::npos);
        EXPECT_NE(boxes.find("shown text"), std::string::npos);
    }
}

TEST(WriteErrorText, LockedLogLosesTheRecordQuietly) {
    Site site;
    ASSERT_EQ(InitErrorReporting(1, "C:\\r.log", 0, 1, 1), 1);
    host::File holder;
    // Opened with no sharing, the log cannot be written: WriteErrorText still returns 1 and the
    // record is lost, not held back, since after Close the log holds only the later text.
    ASSERT_TRUE(holder.Open("C:\\r.log", host::Access::ReadWrite, host::Share::None));
    EXPECT_EQ(WriteErrorText("lost\r\n"), 1);
    holder.Close();
    EXPECT_EQ(ReadWholeFile(site.C("r.log")), "");
    EXPECT_EQ(WriteErrorText("kept\r\n"), 1);
    EXPECT_EQ(ReadWholeFile(site.C("r.log")), "kept\r\n");
}

TEST(FindHdcIni, SearchPathAndMissing) {
    Site site;
    std::string path;
    // With no VAV.INI on the site the result is 0; once one sits in C:\WINDOWS it is found through
    // the search path and its path returned, compared without case.
    EXPECT_EQ(FindHdcIni(&path), 0);
    WriteWholeFile(site.C("WINDOWS/VAV.INI"), "[Tallymark]\n");
    EXPECT_EQ(FindHdcIni(&path), 1);
    EXPECT_TRUE(EqualNoCase(path, "C:\\WINDOWS\\VAV.INI")) << path;
}

TEST(ViduduIniPath, Completion) {
    struct Case {
        const char* value;
        const char* path;
    } cases[] = {
        {"F:\\LIB;", "F:\\LIB\\VIDUDU.INI"},
        {"F:\\LIB", "F:\\LIB\\VIDUDU.INI"},
        {"F:\\LIB\\", "F:\\LIB\\VIDUDU.INI"},
        {"F:\\LIB\\vidudu.ini", "F:\\LIB\\vidudu.ini"},
        {"", ""},
    };
    // A directory, with or without a trailing semicolon or backslash, gets \VIDUDU.INI added; a
    // value already naming the file keeps its own case; an empty value stays empty.
    for (const Case& c : cases) EXPECT_EQ(CompleteViduduIniPath(c.value), c.path) << c.value;
    // No room for the file name: the directory alone.
    std::string longDir(250, 'A');
    // 250 characters plus the backslash and the ten-character name would make 261, so only the
    // separator is added.
    EXPECT_EQ(CompleteViduduIniPath(longDir), longDir + "\\");
}

}  // namespace
}  // namespace corvane
