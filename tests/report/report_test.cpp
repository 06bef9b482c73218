// The site readiness report as an administrator meets it: a generated site is
// ingested, `cvadmin report` writes the pages, and a headless browser loads them
// from file://; what the browser's document holds is held against the database.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/dosdate.h"
#include "common/utf8.h"
#include "host/process.h"
#include "report/report.h"
#include "site/database.h"
#include "tests/support/cvadmin.h"
#include "tests/support/devtools.h"
#include "tests/support/json.h"
#include "tests/support/sitedb.h"
#include "tests/support/tempdir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::CommandOutcome;
using testsupport::Json;

// The SetUp check below skips every test of the suite when this file is absent, including the
// tests that only read CSV files or compare raw pages and never start the browser.
constexpr char kBrowser[] = "/usr/bin/chromium";

// Text of the serialized document back to the characters the page shows.
std::string Unescape(std::string s) {
    // The order of the entities matters: "&amp;" comes last, so "&amp;lt;" decodes one level to
    // "&lt;" and not on to "<". "&nbsp;" becomes the two UTF-8 bytes of a non-breaking space.
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}};
    // Each search resumes just past the inserted text, so replaced text is never scanned again.
    // For example, "&amp;amp;" becomes "&amp;" and then the search starts at index 1 and finds
    // nothing, which undoes one HtmlEscape exactly.
    for (const auto& [from, to] : kEntities)
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + std::string_view(to).size()))
            s.replace(at, std::string_view(from).size(), to);
    return s;
}

// Every first capture group of `pattern` in `text`, unescaped.
std::vector<std::string> All(const std::string& text, const std::string& pattern) {
    // Matches are collected in document order and never overlap. Callers compare whole vectors, so
    // both the order and the count of matches take part in each check.
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(Unescape((*it)[1].str()));
    return out;
}

// Whole days from a local "YYYY-MM-DD" date to today.
std::chrono::sys_days Day(int y, int m, int d) {
    // Builds a calendar day with no time of day or time zone, so subtracting two such days gives a
    // whole number of days.
    return std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(unsigned(m)), std::chrono::day(unsigned(d))};
}
std::chrono::sys_days Day(const std::string& iso) {
    // Reads fixed positions: four digits of year, then month at offset 5 and day at offset 8. Any
    // text after the tenth character, such as a time, is ignored.
    return Day(std::stoi(iso.substr(0, 4)), std::stoi(iso.substr(5, 2)), std::stoi(iso.substr(8, 2)));
}
long long DaysAgo(const std::string& iso) {
    // Today is the local calendar date. A date one week before it gives 7, whatever the hour,
    // because both sides are whole days.
    const CivilTime today = LocalCivilTime(host::UnixTimeNow());
    return (Day(today.year, today.month, today.day) - Day(iso)).count();
}

// The bytes of a blob as `cvadmin sql --json` shows them ("\\x" and hex digits).
std::string BlobBytes(const std::string& shown) {
    // Skips the two-character prefix, then turns each pair of hex digits into one byte. For
    // example, "\x3c41" gives '<' followed by 'A'. An odd trailing digit is dropped because a pair
    // needs both characters.
    std::string out;
    for (size_t i = 2; i + 1 < shown.size(); i += 2) out += char(std::stoi(shown.substr(i, 2), nullptr, 16));
    return out;
}

// Text as the page's serialized document writes it.
std::string HtmlText(const std::string& s) {
    // Only &, < and > are escaped, and quotes stay as they are. This matches how the browser
    // serializes text content, so the result can be searched for in Dom() output, though not in
    // the file as written, where HtmlEscape also escapes quotes.
    std::string out;
    for (char c : s) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

// One site, ingested and reported once for every test of the suite.
class ReportTest : public ::testing::Test {
protected:
    // Every later step depends on the one before: the site must exist before generation, the
    // rescan adds to generated machines, the catalog must be imported before ingest marks
    // statuses, and the report is made from the ingested database.
    static void SetUpTestSuite() {
        tmp_ = new testsupport::TempDir;
        const fs::path dir = tmp_->path();
        fs::create_directories(dir / "c");
        // A host profile whose drive C is the directory "c" inside the temporary directory. Run
        // passes it to every program.
        profile_ = (dir / "host.ini").string();
        std::ofstream(profile_) << "[System]\nVersion=95\n[Drives]\nC=fixed," << (dir / "c").string() << "\n";
        site_ = (dir / "site").string();
        // The one report directory that the tests read pages and CSV files from. Tests that make
        // reports of their own write them to sibling directories.
        out_ = dir / "report";
        // A catalog that marks programs of every status, one note with markup in it.
        std::ofstream(dir / "catalog.csv") << "name,size,version,product,vendor,status,note\r\n"
                                              "F0000005.COM,,,,,not compliant,\"replace <b>now</b> & then\"\r\n"
                                              "*.DLL,,,,,compliant,\r\n"
                                              "Program file*,,,,,compliant with upgrade,patch 2\r\n";
        // Each entry is a program name followed by its arguments. The rescan of machine 1001 gives
        // that machine 7 files beside the 25 of the others.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"cvadmin", "init", site_},
              {"cvsitegen", site_, "--machines", "10", "--files", "25", "--hostile"},
              // One machine with fewer files: numbers of one and of two digits to sort.
              {"cvsitegen", site_, "--rescan", "1001", "--files", "7"},
              {"cvadmin", "catalog", site_, "import", (dir / "catalog.csv").string()},
              {"cvadmin", "site", site_, "--contents"},
              {"cvadmin", "report", site_, "--html", out_.string()}}) {
            // The first element names the program, and the rest become its arguments.
            const CommandOutcome r = Run(args[0], {args.begin() + 1, args.end()});
            // On failure this returns from SetUpTestSuite, and the remaining commands never run.
            ASSERT_EQ(r.code, 0) << args[1] << ": " << r.out << r.err;
        }
    }
    // The browser is deleted before the temporary directory, because its profile directory lives
    // inside that directory.
    static void TearDownTestSuite() {
        delete browser_;
        browser_ = nullptr;
        delete tmp_;
        tmp_ = nullptr;
    }
    void SetUp() override {
        if (!fs::exists(kBrowser)) GTEST_SKIP() << kBrowser << " is not installed (scripts/deps.sh installs it)";
    }

    // Every program runs with the suite's host profile and with the temporary directory as its
    // working directory.
    static CommandOutcome Run(const std::string& program, const std::vector<std::string>& args) {
        return testsupport::RunProgram(profile_, program, args, tmp_->path());
    }
    // Failures are EXPECTs rather than ASSERTs, so a bad query gives an empty list and the calling
    // test goes on, failing on whatever it then compares.
    static std::vector<Json> Sql(const std::string& query) {
        const CommandOutcome r = Run("cvadmin", {"sql", site_, "--json", query});
        EXPECT_EQ(r.code, 0) << query << ": " << r.err;
        Json j;
        EXPECT_TRUE(testsupport::ParseJson(r.out, &j)) << r.out;
        return j.items;
    }
    // cvadmin machines SITE --db URL --json: each machine with its readiness.
    static std::vector<Json> MachinesFromDatabase() {
        // The database URL is given explicitly, as the SQLite file inside the site, rather than
        // left to the site's default.
        const CommandOutcome r = Run("cvadmin", {"machines", site_, "--db", "sqlite:" + site_ + "/corvane.db", "--json"});
        EXPECT_EQ(r.code, 0) << r.err;
        Json j;
        EXPECT_TRUE(testsupport::ParseJson(r.out, &j)) << r.out;
        // Accepts either a top-level JSON array or an object with a "machines" array. An empty
        // top-level array also falls through to the "machines" member.
        return j.items.empty() ? j["machines"].items : j.items;
    }
    // The one browser of the suite, with its own profile and no network of its own,
    // started at its first use.
    static testsupport::DevToolsBrowser& Browser() {
        // Started lazily and kept for the whole suite, so all pages share one browser. A failed
        // start is only an EXPECT, so later calls go to an unstarted browser and fail there.
        if (!browser_) {
            browser_ = new testsupport::DevToolsBrowser;
            std::string error;
            EXPECT_TRUE(browser_->Start(kBrowser, tmp_->path() / "browser-profile", &error)) << error;
        }
        return *browser_;
    }
    // Loads a page of the report (a file name in it, or any file:// URL).
    static void Load(const std::string& page) {
        std::string error;
        // A page given without the "file:" scheme is taken as a file name inside the report
        // directory.
        ASSERT_TRUE(Browser().Load(page.starts_with("file:") ? page : "file://" + (out_ / page).string(), &error))
            << error;
    }
    // The document as the browser holds it after the page's script ran.
    static std::string Dom(const std::string& page) {
        Load(page);
        std::string dom, error;
        // The document is read after loading, so it includes any changes the page's script made.
        EXPECT_TRUE(Browser().Document(&dom, &error)) << error;
        // Without the closing tag the document is taken to be incomplete. The first 200 characters
        // are printed to show what arrived instead.
        EXPECT_NE(dom.find("</html>"), std::string::npos) << page << ": " << dom.substr(0, 200);
        return dom;
    }
    // Evaluates a JavaScript expression in the loaded page and returns its value as parsed JSON.
    static Json Script(const std::string& expression) {
        Json v;
        std::string error;
        EXPECT_TRUE(Browser().Evaluate(expression, &v, &error)) << error;
        return v;
    }

    // Shared by every test of the suite. They are set once in SetUpTestSuite and released in
    // TearDownTestSuite.
    static testsupport::TempDir* tmp_;
    static testsupport::DevToolsBrowser* browser_;
    static std::string profile_, site_;
    static fs::path out_;
};

testsupport::TempDir* ReportTest::tmp_ = nullptr;
testsupport::DevToolsBrowser* ReportTest::browser_ = nullptr;
std::string ReportTest::profile_, ReportTest::site_;
fs::path ReportTest::out_;

TEST_F(ReportTest, OverviewCountsAgreeWithTheDatabase) {
    std::map<std::string, std::string> verdicts, states;
    long long total = 0;
    // Machine counts per verdict from the database, kept as decimal text so they compare directly
    // with the numbers in the page.
    for (const Json& row : Sql("SELECT y2k_verdict AS v, COUNT(*) AS n FROM machines GROUP BY y2k_verdict")) {
        verdicts[row["v"].text] = std::to_string(row["n"].Int());
        total += row["n"].Int();
    }
    // scan_state counts are used for the "complete", "under way" and "never" rows. The "older" row
    // is computed from dates further down.
    for (const Json& row : Sql("SELECT scan_state AS s, COUNT(*) AS n FROM machines GROUP BY scan_state"))
        states[row["s"].text] = std::to_string(row["n"].Int());
    ASSERT_GE(verdicts.size(), 3u) << "the generated site should hold several verdicts";

    const std::string dom = Dom("index.html");
    // The three patterns have the same row shape and each captures a different cell, so the i-th
    // entries of rows, numbers and words describe the same table row.
    const std::vector<std::string> rows =
        All(dom, "<tr data-verdict=\"([^\"]*)\"><td><span[^>]*>[^<]*</span></td><td class=\"num\">[0-9]+</td>");
    const std::vector<std::string> numbers =
        All(dom, "<tr data-verdict=\"[^\"]*\"><td><span[^>]*>[^<]*</span></td><td class=\"num\">([0-9]+)</td>");
    const std::vector<std::string> words =
        All(dom, "<tr data-verdict=\"[^\"]*\"><td><span[^>]*>([^<]*)</span></td>");
    // Exactly five verdict rows are expected, so a verdict with no machines still has a row. Its
    // count is compared as "0" below.
    ASSERT_EQ(rows.size(), 5u) << "every verdict has its row, none or many machines";
    ASSERT_EQ(numbers.size(), rows.size());
    ASSERT_EQ(words.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        EXPECT_EQ(words[i], rows[i]) << "the verdict is written as a word, not only a colour";
        // A verdict absent from the database must show 0.
        EXPECT_EQ(numbers[i], verdicts.count(rows[i]) ? verdicts[rows[i]] : "0");
        // The chart is expected to hold a text element whose content is the verdict, which is the
        // bar's label.
        EXPECT_NE(dom.find(">" + rows[i] + "</text>"), std::string::npos) << "the chart labels its bar";
    }
    // The converse check: each verdict present in the database appears among the rows.
    for (const auto& [verdict, n] : verdicts)
        EXPECT_NE(std::find(rows.begin(), rows.end(), verdict), rows.end()) << "a verdict the report leaves out: " << verdict;
    const std::vector<std::string> shownTotal = All(dom, "id=\"machine-total\">([0-9]+)<");
    ASSERT_EQ(shownTotal.size(), 1u);
    EXPECT_EQ(shownTotal[0], std::to_string(total));

    // The site's interval is the one `cvadmin init` sets, a week; the generated
    // machines completed their last scan today or months ago.
    long long older = 0;
    // Only machines with a completed date count. A scan exactly 7 days old already counts as
    // older, the same boundary that the rescan interval test checks day by day.
    for (const Json& row : Sql("SELECT completed_date AS d FROM machines WHERE completed_date IS NOT NULL"))
        if (DaysAgo(row["d"].text) >= 7) ++older;
    ASSERT_GT(older, 0) << "the generated site should hold machines scanned long ago";
    const std::vector<std::string> shownOlder =
        All(dom, "<tr data-state=\"older\"><td>[^<]*\\(1 week\\)</td><td class=\"num\">([0-9]+)<");
    ASSERT_EQ(shownOlder.size(), 1u);
    EXPECT_EQ(shownOlder[0], std::to_string(older));
    for (const char* state : {"complete", "under way", "never"}) {
        const std::vector<std::string> shown =
            All(dom, std::string("<tr data-state=\"") + state + "\"><td>[^<]*</td><td class=\"num\">([0-9]+)<");
        ASSERT_EQ(shown.size(), 1u) << state;
        EXPECT_EQ(shown[0], states.count(state) ? states[state] : "0") << state;
    }
    EXPECT_NE(dom.find("corvane.db"), std::string::npos) << "the page names its database";

    // Machines by readiness as cvadmin machines --db says, programs by readiness as
    // the rows of cvadmin software.
    std::map<std::string, long long> machinesBy, programsBy;
    // One increment per machine, keyed by the readiness word that cvadmin machines reports.
    for (const Json& m : MachinesFromDatabase()) ++machinesBy[m["readiness"].text];
    Json software;
    ASSERT_TRUE(testsupport::ParseJson(Run("cvadmin", {"software", site_, "--json"}).out, &software));
    // One increment per row of cvadmin software. Rows are counted, not the machines that run them.
    for (const Json& p : software.items) ++programsBy[p["status"].text];
    ASSERT_GE(programsBy.size(), 3u) << "the catalog should mark programs of several statuses";
    // Each table is checked only within its own markup, from its opening tag to the next
    // "</table>", so rows of the two tables cannot be mixed up.
    for (const auto& [table, want] : {std::pair{"machine-readiness", machinesBy}, std::pair{"program-readiness", programsBy}}) {
        SCOPED_TRACE(table);
        const size_t at = dom.find(std::string("<table id=\"") + table + "\">");
        ASSERT_NE(at, std::string::npos);
        const std::string part = dom.substr(at, dom.find("</table>", at) - at);
        std::map<std::string, long long> shown;
        const std::regex row("<tr data-status=\"([^\"]*)\"><td><span[^>]*>([^<]*)</span></td><td class=\"num\">([0-9]+)</td>");
        for (auto it = std::sregex_iterator(part.begin(), part.end(), row); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[1].str(), (*it)[2].str()) << "the status is written as a word";
            // Rows with a count of zero are left out, because the expected maps hold only statuses
            // that occur at least once.
            if (std::stoll((*it)[3]) > 0) shown[(*it)[1]] = std::stoll((*it)[3]);
        }
        EXPECT_EQ(shown, want);
        for (const auto& [status, n] : want)
            EXPECT_NE(dom.find(">" + status + "</text>"), std::string::npos) << "the chart labels " << status;
    }
}

TEST_F(ReportTest, MachineTableAndPagesAgreeWithTheDatabase) {
    // Machines in number order, each with its count of file rows from a correlated subquery.
    const std::vector<Json> machines = Sql(
        "SELECT m.machine_number AS n, m.computer_name AS name, m.y2k_verdict AS v, m.bios_text AS bios,"
        " (SELECT COUNT(*) FROM files f WHERE f.machine_number = m.machine_number) AS files"
        " FROM machines m ORDER BY m.machine_number");
    ASSERT_FALSE(machines.empty());
    int markupCopies = 0, binaryCopies = 0;
    std::map<long long, std::string> readiness;  // as cvadmin machines --db says
    std::set<std::string> readinessSeen;
    // Keyed by machine number. A machine missing from this output reads back as an empty string
    // through operator[] in the checks below.
    for (const Json& m : MachinesFromDatabase()) readiness[m["machine_number"].Int()] = m["readiness"].text;

    const std::string table = Dom("machines.html");
    const std::vector<std::string> headers = All(table, "<th scope=\"col\"[^>]*>([^<]*)</th>");
    EXPECT_EQ(headers, (std::vector<std::string>{"Name", "Number", "User", "Workgroup", "Address", "Verdict",
                                                 "BIOS date", "Last complete scan", "Files", "Readiness"}));
    // The capture groups are: number, name, verdict, file count and readiness. The four cells
    // between name and verdict (Number, User, Workgroup, Address) and the two between verdict and
    // Files (BIOS date, Last complete scan) are skipped.
    const std::string rowPattern =
        "<tr data-number=\"([0-9]+)\"><td><a href=\"[^\"]*\">([^<]*)</a></td>(?:<td[^>]*>[^<]*</td>){4}"
        "<td><span[^>]*>([^<]*)</span></td>(?:<td[^>]*>[^<]*</td>){2}<td class=\"num\">([0-9]+)</td>"
        "<td><span[^>]*>([^<]*)</span></td></tr>";
    const std::regex row(rowPattern);
    std::map<long long, std::vector<std::string>> shown;
    // The entries hold name, verdict, files and readiness, in that order. Two rows with the same
    // number would collapse into one entry, which the size check then catches.
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it)
        shown[std::stoll((*it)[1])] = {Unescape((*it)[2]), Unescape((*it)[3]), (*it)[4], Unescape((*it)[5])};
    ASSERT_EQ(shown.size(), machines.size()) << "one row per machine of the database";

    for (const Json& m : machines) {
        SCOPED_TRACE(m["name"].text);
        const auto it = shown.find(m["n"].Int());
        ASSERT_NE(it, shown.end());
        EXPECT_EQ(it->second[0], m["name"].text);
        EXPECT_EQ(it->second[1], m["v"].text);
        EXPECT_EQ(it->second[2], std::to_string(m["files"].Int()));
        EXPECT_EQ(it->second[3], readiness[m["n"].Int()]);
        readinessSeen.insert(it->second[3]);

        // Every machine also has a page of its own, named after its number.
        const std::string page = Dom("machine-" + std::to_string(m["n"].Int()) + ".html");
        const std::vector<std::string> verdict = All(page, "<p id=\"verdict\"><span[^>]*>([^<]*)</span>");
        ASSERT_EQ(verdict.size(), 1u);
        EXPECT_EQ(verdict[0], m["v"].text);
        const std::vector<std::string> ready = All(page, "<p id=\"readiness\"><span[^>]*>([^<]*)</span>");
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0], readiness[m["n"].Int()]);
        // bios_text is checked only when the database holds text. When it is null there is no
        // <pre> to compare.
        if (m["bios"].kind == Json::String) {
            const std::vector<std::string> bios = All(page, "<pre>([^<]*)</pre>");
            ASSERT_EQ(bios.size(), 1u);
            EXPECT_EQ(bios[0], m["bios"].text);
        }
        // The program names, hostile ones included, read back exactly as stored:
        // quotes, ampersands and tabs are text, never markup.
        std::vector<std::string> names;
        // The long name is preferred over the short name, in the order of file_index, and the
        // page's list is compared in the same order.
        for (const Json& f : Sql("SELECT COALESCE(long_name, short_name) AS name FROM files WHERE machine_number = " +
                                 std::to_string(m["n"].Int()) + " ORDER BY file_index"))
            names.push_back(f["name"].text);
        // A program name may be a link to its program page or plain text. Either way the name is
        // captured without the link markup.
        const std::vector<std::string> listed = All(page, "<tr><td>(?:<a href=\"program-[0-9]+\\.html\">)?([^<]*)(?:</a>)?</td><td>[^<]*</td>"
                                                          "<td class=\"num\">");
        EXPECT_EQ(listed, names);

        // Each captured configuration file: a row with its size, and its text as the
        // client copied it, markup in it shown as text; a binary copy only said to be.
        const std::vector<Json> captured =
            Sql("SELECT entry, name, size, date, contents FROM config_files WHERE machine_number = " +
                std::to_string(m["n"].Int()) + " ORDER BY entry");
        // The capture groups are: entry number, name, size and date. The size group may be empty,
        // so an empty cell is compared with the database as text.
        const std::regex fileRow("<tr><td><a href=\"#config-([0-9]+)\">([^<]*)</a></td><td>[^<]*</td>"
                                 "<td class=\"num\">([0-9]*)</td><td>([^<]*)</td>");
        std::vector<std::vector<std::string>> rowsShown;
        for (auto it = std::sregex_iterator(page.begin(), page.end(), fileRow); it != std::sregex_iterator(); ++it)
            rowsShown.push_back({(*it)[1], Unescape((*it)[2]), (*it)[3], (*it)[4]});
        ASSERT_EQ(rowsShown.size(), captured.size());
        for (size_t c = 0; c < captured.size(); ++c) {
            const Json& f = captured[c];
            SCOPED_TRACE(f["name"].text);
            const std::string entry = std::to_string(f["entry"].Int());
            EXPECT_EQ(rowsShown[c], (std::vector<std::string>{entry, f["name"].text, std::to_string(f["size"].Int()),
                                                               f["date"].text}));
            // Each file row links to a section whose id carries the same entry number.
            const size_t section = page.find("<section class=\"config-copy\" id=\"config-" + entry + "\">");
            ASSERT_NE(section, std::string::npos);
            // Everything from the section's start to its closing tag, so the checks below cannot
            // match another file's copy.
            const std::string copy = page.substr(section, page.find("</section>", section) - section);
            const std::string bytes = BlobBytes(f["contents"].text);
            ASSERT_FALSE(bytes.empty());
            // A NUL byte anywhere marks the copy as binary. The page must then state the byte
            // count and show no <pre> at all.
            if (bytes.find('\0') != std::string::npos) {
                EXPECT_NE(copy.find("A binary file of " + std::to_string(bytes.size()) + " bytes"), std::string::npos);
                EXPECT_EQ(copy.find("<pre"), std::string::npos);
                ++binaryCopies;
                continue;
            }
            const std::vector<std::string> text = All(copy, "<pre class=\"contents\">([^<]*)</pre>");
            ASSERT_EQ(text.size(), 1u) << copy;
            // The browser reads a line end CR LF as LF.
            std::string want = ToUtf8(bytes);
            for (size_t at; (at = want.find("\r\n")) != std::string::npos;) want.erase(at, 1);
            EXPECT_EQ(text[0], want);
            // Counts copies holding '<', so the run proves that escaping was actually exercised.
            if (bytes.find('<') != std::string::npos) ++markupCopies;
        }
    }
    EXPECT_GT(markupCopies, 0) << "the generated site should hold a copy with markup-like text";
    EXPECT_GT(binaryCopies, 0) << "the generated site should hold a binary copy";
    EXPECT_GE(readinessSeen.size(), 2u) << "the catalog should make machines of more than one readiness";
}

TEST_F(ReportTest, EveryLinkResolvesToAWrittenFile) {
    // The crawl starts from both top pages. The queue is used as a stack, so the crawl is depth
    // first, and "seen" keeps each page from loading more than once.
    std::set<std::string> pages = {"index.html", "machines.html"}, seen;
    std::vector<std::string> queue(pages.begin(), pages.end());
    while (!queue.empty()) {
        const std::string page = queue.back();
        queue.pop_back();
        if (!seen.insert(page).second) continue;
        const std::string dom = Dom(page);
        // Every href and src in the document as the browser holds it after its script ran.
        for (const std::string& target : All(dom, "(?:href|src)=\"([^\"]*)\"")) {
            SCOPED_TRACE(page + " -> " + target);
            // A link that starts with "#" must match an element id on the same page.
            if (target.starts_with("#")) {
                EXPECT_NE(dom.find("id=\"" + target.substr(1) + "\""), std::string::npos) << "a place on the page";
                continue;
            }
            // Any colon rejects a scheme such as http: or file:, which would point outside the
            // report directory.
            EXPECT_EQ(target.find(':'), std::string::npos) << "links stay inside the report, no network";
            ASSERT_TRUE(fs::is_regular_file(out_ / target));
            // Only targets with a name before ".html" are crawled further. Other files such as CSV
            // or images are just checked to exist.
            if (target.size() > 5 && target.ends_with(".html")) queue.push_back(target);
        }
    }
    const std::vector<Json> machines = Sql("SELECT machine_number AS n FROM machines");
    // Reaching a machine page at all, from any crawled page, is what counts here.
    for (const Json& m : machines)
        EXPECT_TRUE(seen.count("machine-" + std::to_string(m["n"].Int()) + ".html")) << "no page links machine "
                                                                                     << m["n"].Int();
}

TEST_F(ReportTest, MachinesCsvHoldsEveryMachine) {
    // The file is read as written, with CR LF line ends, so the header is the text up to the first
    // CR LF.
    const std::string csv = testsupport::Slurp(out_ / "machines.csv");
    const std::vector<Json> machines = Sql("SELECT machine_number AS n, computer_name AS name, y2k_verdict AS v"
                                           " FROM machines");
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "computer_name,machine_number,user_name,domain,nic_address,y2k_verdict,bios_date,completed_date,files,"
              "readiness");
    for (const Json& m : machines)
        EXPECT_NE(csv.find(m["name"].text + "," + std::to_string(m["n"].Int()) + ","), std::string::npos)
            << m["name"].text;
}

// The software page, each program's page and both CSV files give the answers of
// `cvadmin software`, with and without --machines, and link each other.
TEST_F(ReportTest, SoftwarePagesAgreeWithCvadminSoftware) {
    const CommandOutcome counts = Run("cvadmin", {"software", site_, "--csv"});
    const CommandOutcome runs = Run("cvadmin", {"software", site_, "--machines", "--csv"});
    ASSERT_EQ(counts.code, 0);
    ASSERT_EQ(runs.code, 0);
    // The CSV files are compared byte for byte with the command's own output.
    EXPECT_EQ(testsupport::Slurp(out_ / "software.csv"), counts.out);
    EXPECT_EQ(testsupport::Slurp(out_ / "software-machines.csv"), runs.out);

    const CommandOutcome countsJson = Run("cvadmin", {"software", site_, "--json"});
    const CommandOutcome runsJson = Run("cvadmin", {"software", site_, "--machines", "--json"});
    Json want, wantRuns;
    ASSERT_TRUE(testsupport::ParseJson(countsJson.out, &want));
    ASSERT_TRUE(testsupport::ParseJson(runsJson.out, &wantRuns));
    // More than ten programs, so that ordering and several statuses are exercised.
    ASSERT_GT(want.items.size(), 10u);

    const std::string page = Dom("software.html");
    EXPECT_NE(page.find("href=\"software.csv\""), std::string::npos);
    // The capture groups are: program page file, program, kind, version, status, machine count and
    // note.
    const std::regex row("<tr><td><a href=\"(program-[0-9]+\\.html)\">([^<]*)</a></td><td>([^<]*)</td>"
                         "<td>([^<]*)</td><td><span[^>]*>([^<]*)</span></td><td class=\"num\">([0-9]+)</td>"
                         "<td>([^<]*)</td></tr>");
    std::vector<std::vector<std::string>> shown;
    // The key is the kind and the program joined by a NUL byte. The same key format is built from
    // the --machines output below.
    std::map<std::string, std::string> pageOf;  // kind NUL program
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it) {
        const std::string kind = Unescape((*it)[3]), program = Unescape((*it)[2]);
        // The entries are arranged in the field order of the JSON rows below, so a whole row
        // compares at once.
        shown.push_back({kind, program, Unescape((*it)[4]), Unescape((*it)[5]), (*it)[6], Unescape((*it)[7])});
        // emplace keeps the first page seen for a key. A later row with the same key must then
        // name the same page.
        const auto [at, fresh] = pageOf.emplace(kind + '\0' + program, (*it)[1]);
        EXPECT_EQ(at->second, (*it)[1].str()) << "one page per program";
    }
    // The rows must be in the same order as the JSON, not just the same set.
    ASSERT_EQ(shown.size(), want.items.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        const Json& w = want.items[i];
        EXPECT_EQ(shown[i], (std::vector<std::string>{w["kind"].text, w["program"].text, w["version"].text,
                                                      w["status"].text, std::to_string(w["machines"].Int()),
                                                      w["note"].text}));
    }
    bool hostileSeen = false;
    std::map<std::string, std::vector<std::vector<std::string>>> machinesOf;
    // The JSON rows are grouped per program, in their order, as version, status, computer name and
    // number. This is the layout that each program page's rows are read into.
    for (const Json& r : wantRuns.items)
        machinesOf[r["kind"].text + '\0' + r["program"].text].push_back(
            {r["version"].text, r["status"].text, r["computer_name"].text, std::to_string(r["machine_number"].Int())});
    // Each program with a page must also have machines that run it, and the other way around.
    ASSERT_EQ(machinesOf.size(), pageOf.size());
    for (const auto& [key, file] : pageOf) {
        SCOPED_TRACE(file);
        // A double quote in the key shows that a hostile name reached a program page.
        hostileSeen |= key.find('"') != std::string::npos;
        const std::string program = Dom(file);
        // The capture groups are: number, version, status, machine page link, computer name and
        // readiness. The readiness group is matched but not compared.
        const std::regex machine("<tr data-number=\"([0-9]+)\"><td>([^<]*)</td><td><span[^>]*>([^<]*)</span></td>"
                                 "<td><a href=\"(machine-[0-9]+\\.html)\">([^<]*)</a></td><td class=\"num\">[0-9]+</td>"
                                 "<td><span[^>]*>([^<]*)</span>");
        std::vector<std::vector<std::string>> listed;
        for (auto it = std::sregex_iterator(program.begin(), program.end(), machine); it != std::sregex_iterator(); ++it) {
            listed.push_back({Unescape((*it)[2]), Unescape((*it)[3]), Unescape((*it)[5]), (*it)[1]});
            // The link is derived from the row's own number.
            EXPECT_EQ((*it)[4].str(), "machine-" + (*it)[1].str() + ".html");
        }
        EXPECT_EQ(listed, machinesOf[key]);
        // The heading word depends on the kind, "Product " or "Program ". The name is escaped the
        // way the browser serializes text, quotes left raw.
        EXPECT_NE(program.find(std::string(key.starts_with("product") ? "<h1>Product " : "<h1>Program ") +
                               HtmlText(key.substr(key.find('\0') + 1)) + "</h1>"),
                  std::string::npos)
            << "the page is titled with its program";
    }
    EXPECT_TRUE(hostileSeen) << "a program name with quotes should be among them";

    // The rescanned machine's version list names paths twice (asked before and after
    // the rescan): each file counts with the latest answer only, never with both.
    ASSERT_GT(Sql("SELECT COUNT(*) - COUNT(DISTINCT UPPER(path)) AS d FROM versions WHERE machine_number = 1001")
                  .at(0)["d"]
                  .Int(),
              0);
    // The distinct versions each file program shows on machine 1001.
    std::map<std::string, std::set<std::string>> versionsOf;
    for (const Json& r : wantRuns.items)
        if (r["machine_number"].Int() == 1001 && r["kind"].text == "file")
            versionsOf[r["program"].text].insert(r["version"].text);
    std::map<std::string, long long> copiesOf;
    // Copies per program on machine 1001, by upper-cased name.
    for (const Json& f : Sql("SELECT UPPER(COALESCE(long_name, short_name)) AS p, COUNT(*) AS n FROM files"
                             " WHERE machine_number = 1001 GROUP BY UPPER(COALESCE(long_name, short_name))"))
        copiesOf[f["p"].text] = f["n"].Int();
    ASSERT_FALSE(versionsOf.empty());
    for (const auto& [program, versions] : versionsOf)
        EXPECT_LE(versions.size(), size_t(copiesOf[program])) << program << ": more versions than copies";
}

// A person's clicks and keys in the machines table: a click on a header sorts by
// it, a second click reverses; words typed into the box above hide the rows that
// lack them. Checked through the document against the database.
TEST_F(ReportTest, ClickingAHeaderSortsAndTypingFilters) {
    struct Machine {
        // The text field holds every selected column, each followed by a space, so a typed word
        // matches the same way the page's filter is expected to match.
        std::string number, verdict, text;  // text: every shown field, lower case
        long long files;
    };
    std::vector<Machine> machines;
    for (const Json& m : Sql("SELECT m.computer_name, m.machine_number, m.user_name, m.domain, m.nic_address,"
                             " m.y2k_verdict, m.bios_date, m.completed_date,"
                             " (SELECT COUNT(*) FROM files f WHERE f.machine_number = m.machine_number) AS files"
                             " FROM machines m ORDER BY m.machine_number")) {
        Machine x{std::to_string(m["machine_number"].Int()), m["y2k_verdict"].text, "", m["files"].Int()};
        for (const auto& [k, v] : m.members) x.text += (v.kind == Json::Number ? v.text : v.text) + " ";
        // Lower-casing makes the comparison case-insensitive. "FAIL" is typed further down and
        // matched as "fail".
        for (char& c : x.text) c = char(std::tolower(static_cast<unsigned char>(c)));
        machines.push_back(x);
    }
    ASSERT_GT(machines.size(), 3u);
    // A one-digit count beside two-digit ones separates numeric sorting from text sorting. Text
    // order puts "25" before "7", while numeric order puts 7 first.
    ASSERT_TRUE(std::any_of(machines.begin(), machines.end(), [](const Machine& m) { return m.files > 0 && m.files < 10; }))
        << "the site should hold file counts of one digit beside those of two";
    auto numbers = [](const std::vector<Machine>& list) {
        std::vector<std::string> out;
        for (const Machine& m : list) out.push_back(m.number);
        return out;
    };
    // The data-number of every body row in document order, which is the order the sort leaves them
    // in. kShown keeps only the rows that are not hidden.
    const char* kRows = "Array.from(document.querySelectorAll('#machines tbody tr')).map(r => r.dataset.number)";
    const char* kShown =
        "Array.from(document.querySelectorAll('#machines tbody tr')).filter(r => !r.hidden).map(r => r.dataset.number)";
    auto list = [](const Json& j) {
        std::vector<std::string> out;
        for (const Json& i : j.items) out.push_back(i.text);
        return out;
    };
    Load("machines.html");
    // Before any click, the rows appear as written: by machine number.
    ASSERT_EQ(list(Script(kRows)), numbers(machines)) << "as written: by number";

    std::string error;
    // Files, a numeric column: ascending, then descending; equal counts keep
    // the order they had.
    std::vector<Machine> want = machines;
    // A stable sort of the by-number list, so machines with equal counts stay by number, as the
    // page is required to keep them.
    std::stable_sort(want.begin(), want.end(), [](const Machine& a, const Machine& b) { return a.files < b.files; });
    // The ninth header is Files, by the header order checked in the machine table test.
    ASSERT_TRUE(Browser().Click("#machines thead th:nth-child(9)", &error)) << error;
    EXPECT_EQ(list(Script(kRows)), numbers(want));
    EXPECT_EQ(Script("document.querySelector('#machines thead th:nth-child(9)').getAttribute('aria-sort')").text,
              "ascending");
    // Sorting the ascending list in descending order, again stably, so ties keep their previous
    // order.
    std::stable_sort(want.begin(), want.end(), [](const Machine& a, const Machine& b) { return a.files > b.files; });
    ASSERT_TRUE(Browser().Click("#machines thead th:nth-child(9)", &error)) << error;
    EXPECT_EQ(list(Script(kRows)), numbers(want));
    EXPECT_EQ(Script("document.querySelector('#machines thead th:nth-child(9)').getAttribute('aria-sort')").text,
              "descending");
    // Verdict, a text column.
    std::stable_sort(want.begin(), want.end(), [](const Machine& a, const Machine& b) { return a.verdict < b.verdict; });
    // The sixth header is Verdict.
    ASSERT_TRUE(Browser().Click("#machines thead th:nth-child(6)", &error)) << error;
    EXPECT_EQ(list(Script(kRows)), numbers(want));

    // Typing into the filter box: the rows holding every word stay, in the sorted order.
    ASSERT_TRUE(Browser().Click(".filter input", &error)) << error;
    // Filters the current sorted order, keeping a machine only when every word occurs somewhere in
    // its text.
    auto holding = [&](const std::vector<std::string>& words) {
        std::vector<std::string> out;
        for (const Machine& m : want) {
            bool all = true;
            for (const std::string& w : words) all &= m.text.find(w) != std::string::npos;
            if (all) out.push_back(m.number);
        }
        return out;
    };
    ASSERT_TRUE(Browser().Type("FAIL", &error)) << error;
    const std::vector<std::string> failing = holding({"fail"});
    ASSERT_FALSE(failing.empty());
    // A proper, non-empty subset, so the filter visibly hides some rows and keeps others.
    ASSERT_LT(failing.size(), machines.size());
    EXPECT_EQ(list(Script(kShown)), failing);
    // The number of the middle machine, used below to narrow the filter to a single row.
    const std::string one = machines[machines.size() / 2].number;
    // Four erasures remove exactly the four typed characters of "FAIL".
    ASSERT_TRUE(Browser().Erase(4, &error)) << error;
    EXPECT_EQ(list(Script(kShown)), numbers(want)) << "an empty box shows every row";
    ASSERT_TRUE(Browser().Type("pc " + one, &error)) << error;
    EXPECT_EQ(list(Script(kShown)), holding({"pc", one}));
    // The words "pc" and that number together must leave just one row.
    EXPECT_EQ(list(Script(kShown)).size(), 1u);
}

// The report made from PostgreSQL is the report made from SQLite, page for page
// and file for file, but for the name of its database and the time it was made.
TEST_F(ReportTest, PostgresGivesTheSameReport) {
    testsupport::TestDatabase pg;
    const std::string url = pg.Make(testsupport::DbKind::Postgres, tmp_->path().string());
    CORVANE_NEED_DATABASE(url);
    const fs::path dir = tmp_->path() / "report-pg";
    // Ingests the same site into PostgreSQL, with the contents, just as the suite did for SQLite.
    const CommandOutcome ingest = Run("cvadmin", {"site", site_, "--db", url, "--contents"});
    ASSERT_EQ(ingest.code, 0) << ingest.out << ingest.err;
    const CommandOutcome report = Run("cvadmin", {"report", site_, "--db", url, "--html", dir.string()});
    ASSERT_EQ(report.code, 0) << report.err;
    EXPECT_NE(testsupport::Slurp(dir / "index.html").find("from postgresql://"), std::string::npos);
    // Removes the "Made" paragraph with its database name, and the footer.
    const std::regex made("<p>Made [^<]*<code>[^<]*</code>|<footer>[^<]*</footer>");
    std::set<std::string> sqliteFiles, pgFiles;
    // Both directories must hold the same set of file names before their contents are compared.
    for (const auto& e : fs::directory_iterator(out_)) sqliteFiles.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(dir)) pgFiles.insert(e.path().filename().string());
    ASSERT_EQ(pgFiles, sqliteFiles);
    for (const std::string& f : sqliteFiles) {
        SCOPED_TRACE(f);
        // The files are compared as written on disk, without the browser.
        const std::string a = std::regex_replace(testsupport::Slurp(out_ / f), made, "");
        const std::string b = std::regex_replace(testsupport::Slurp(dir / f), made, "");
        EXPECT_EQ(a, b);
    }
}

// The client's own boundary: a scan completed exactly one interval (a week)
// before the report's date is due again, one day later it is not yet.
TEST_F(ReportTest, ScansAsOldAsTheRescanIntervalAreCountedOlder) {
    // MIN skips machines that were never completed, so this is the oldest completed scan.
    const std::string oldest = Sql("SELECT MIN(completed_date) AS d FROM machines").at(0)["d"].text;
    ASSERT_GE(DaysAgo(oldest), 30) << "the generated site should hold machines scanned long ago";
    std::vector<long long> stale;
    // Every machine that shares that oldest date, since all of them become due on the same day.
    for (const Json& row : Sql("SELECT machine_number AS n FROM machines WHERE completed_date = '" + oldest + "'"))
        stale.push_back(row["n"].Int());
    const int64_t now = host::UnixTimeNow();
    const CivilTime t = LocalCivilTime(now);
    // Moves the current time to noon of the local day. For example, at 09:30:00 it subtracts 34200
    // seconds and adds 43200, giving 9000 seconds later.
    const int64_t noonToday = now + 12 * 3600 - (t.hour * 3600 + t.minute * 60 + t.second);
    std::string error;
    // Opened read-only, so the report written below cannot change the suite's database.
    auto db = site::OpenDatabase("sqlite:" + site_ + "/corvane.db", site::OpenMode::ReadOnly, &error);
    ASSERT_TRUE(db) << error;
    const struct {
        int daysLater;
        bool due;
    } kCases[] = {{6, false}, {7, true}, {8, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.daysLater);
        // Noon of the local day, far from any change of date.
        const int64_t madeAt = noonToday + (c.daysLater - DaysAgo(oldest)) * 86400;
        const fs::path dir = tmp_->path() / ("as-of-" + std::to_string(c.daysLater));
        // The report is written in-process with the library, not through cvadmin, using the
        // computed time and a separate directory for each case.
        ASSERT_TRUE(report::WriteReport(*db, {site_, "test", madeAt}, dir.string(), &error)) << error;
        const std::vector<std::string> older =
            All(testsupport::Slurp(dir / "index.html"), "<tr data-state=\"older\"><td>[^<]*</td><td class=\"num\">([0-9]+)<");
        ASSERT_EQ(older.size(), 1u);
        // When the scan is due, the older count equals the number of machines with the oldest
        // date. Otherwise it is zero.
        EXPECT_EQ(older[0], std::to_string(c.due ? stale.size() : 0));
        // The first stale machine's own page must agree with the overview's count.
        const std::vector<std::string> due = All(testsupport::Slurp(dir / ("machine-" + std::to_string(stale[0]) + ".html")),
                                                 "<dt>Rescan due</dt><dd>([^<]*)</dd>");
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0].substr(0, 3), c.due ? "yes" : "no");
    }
}

// A database made without the captured files' contents says where they are and
// how to have them, instead of showing an empty copy.
TEST_F(ReportTest, ContentsLeftOutOfTheDatabaseAreSaidToBe) {
    const std::string url = "sqlite:" + (tmp_->path() / "bare.db").string();
    const fs::path dir = tmp_->path() / "bare-report";
    // Ingested without --contents, into a database of its own.
    ASSERT_EQ(Run("cvadmin", {"site", site_, "--db", url}).code, 0);
    ASSERT_EQ(Run("cvadmin", {"report", site_, "--db", url, "--html", dir.string()}).code, 0);
    // Queries the suite's main database. The same site gives the same machine numbers, so the
    // first machine with captured files is the same in both.
    const long long first = Sql("SELECT MIN(machine_number) AS n FROM config_files").at(0)["n"].Int();
    const std::string page = testsupport::Slurp(dir / ("machine-" + std::to_string(first) + ".html"));
    EXPECT_NE(page.find("The contents are not in the database (<code>cvadmin site SITE --contents</code>"),
              std::string::npos);
    // No empty contents block is written in place of the missing text.
    EXPECT_EQ(page.find("<pre class=\"contents\">"), std::string::npos);
}

// Pictures of the overview, a machine page and the software page for a person
// to look at, kept with the test output: a laptop's screen.
TEST_F(ReportTest, Screenshots) {
    const char* outputDir = std::getenv("CORVANE_TEST_OUTPUT");
    // The environment variable wins when it is set and not empty. Otherwise the compile-time
    // output directory is used.
    const fs::path dir = fs::path(outputDir && *outputDir ? outputDir : CORVANE_TEST_OUTPUT) / "report";
    fs::create_directories(dir);
    const std::vector<Json> first = Sql("SELECT MIN(machine_number) AS n FROM machines");
    ASSERT_EQ(first.size(), 1u);
    const std::pair<std::string, std::string> kShots[] = {
        {"index.html", "overview.png"},
        {"machine-" + std::to_string(first[0]["n"].Int()) + ".html", "machine.png"},
        {"software.html", "software.png"},
    };
    for (const auto& [page, picture] : kShots) {
        SCOPED_TRACE(page);
        const fs::path shot = dir / picture;
        // Removing any old picture first means a leftover file cannot pass the checks below.
        fs::remove(shot);
        Load(page);
        std::string error;
        // A 1366 by 768 viewport, a laptop screen size.
        ASSERT_TRUE(Browser().Screenshot(1366, 768, shot, &error)) << error;
        const std::string png = testsupport::Slurp(shot);
        ASSERT_GT(png.size(), 1000u);
        // A PNG file's signature has "PNG" in bytes 1 to 3.
        EXPECT_EQ(png.substr(1, 3), "PNG");
    }
}

// A wrong command line is a usage error (exit 2); a site or directory that cannot
// be used is a failure (exit 1).
TEST_F(ReportTest, RefusesWhatItCannotReport) {
    // A site path that is never created, so the report has no database to read.
    const std::string missing = (tmp_->path() / "no-such-site").string();
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } kCases[] = {
        {{"report", site_}, 2, "usage: cvadmin report SITE [--db URL] --html DIR"},
        {{"report", "--html", (tmp_->path() / "x").string()}, 2, "usage"},
        {{"report", site_, "--html"}, 2, "--html takes a value"},
        {{"report", missing, "--html", (tmp_->path() / "y").string()}, 1, "run cvadmin site"},
        {{"report", site_, "--html", (out_ / "index.html").string()}, 1, "cannot create the directory"},
    };
    for (const auto& c : kCases) {
        // Traces the last argument, which differs from case to case.
        SCOPED_TRACE(c.args.back());
        const CommandOutcome r = Run("cvadmin", c.args);
        EXPECT_EQ(r.code, c.code);
        // Only a substring of stderr is checked, so longer messages still match.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace corvane
