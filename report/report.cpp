/*
 * Writes a static HTML report of a site database into a host directory. The output is an overview,
 * a machine table, a software page with one page per program, a page per machine, the style sheet
 * and script, and CSV copies of the tables. WriteReport makes the directory and runs a Writer. Its
 * Run loads the machines, the rescan interval, the compliance catalog, machine readiness and the
 * software rows before writing anything, then writes assets and pages in a fixed order and stops
 * at the first failure. Each page body is built as a string and poured into the page.html
 * template. Database text reaches the HTML through HtmlEscape.
 */
#include "report/report.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "common/dosdate.h"
#include "common/utf8.h"
#include "host/dosnames.h"
#include "host/file.h"
#include "host/process.h"
#include "report/assets.h"
#include "scan/scandue.h"
#include "site/format.h"
#include "site/queries.h"
#include "site/readiness.h"
#include "tmshare/biosverdict.h"

namespace corvane::report {
namespace {

using site::QueryResult;

// The verdicts in the order the overview lists them. kClasses in VerdictClass pairs with this
// array by index, so the two must keep the same length and order.
constexpr Y2kVerdict kVerdicts[] = {Y2kVerdict::Pass, Y2kVerdict::FailCentury, Y2kVerdict::FailLeapDay,
                                    Y2kVerdict::NotTested, Y2kVerdict::NotTestable};

// The style class that repeats a verdict in colour; the word is always written too.
const char* VerdictClass(std::string_view verdict) {
    static const char* const kClasses[] = {"v-pass", "v-fail-century", "v-fail-leap", "v-not-tested",
                                           "v-not-testable"};
    // Matching is by the verdict's text as the database holds it. Any text no verdict produces
    // gets v-unknown.
    for (size_t i = 0; i < std::size(kVerdicts); ++i)
        if (verdict == Y2kVerdictText(kVerdicts[i])) return kClasses[i];
    return "v-unknown";
}

// One query's rows, addressed by column name.
class Rows {
public:
    bool Load(site::Database& db, std::string_view sql, std::span<const site::Value> params, std::string* error) {
        // On failure, the database's error text goes to `error`.
        if (site::RunQuery(db, sql, params, &r_)) return true;
        *error = db.Error();
        return false;
    }
    size_t size() const { return r_.rows.size(); }
    // The column is looked up by name on every call, by a linear scan. An unknown column gives a
    // shared empty string rather than failing, so a wrong column name shows as empty cells. `row`
    // must be below size().
    const std::string& At(size_t row, std::string_view column) const {
        static const std::string kEmpty;
        for (size_t c = 0; c < r_.columns.size(); ++c)
            if (r_.columns[c] == column) return r_.rows[row][c].text;
        return kEmpty;
    }
    const QueryResult& result() const { return r_; }

private:
    QueryResult r_;
};

// Opens with the CreateAlways disposition and writes all bytes at offset 0. Open and write
// failures give the same message naming the path.
bool WriteFile(const std::string& dir, const std::string& name, std::string_view bytes, std::string* error) {
    host::File f;
    const std::string path = dir + "/" + name;
    if (!f.OpenHost(path, host::Access::ReadWrite, host::Share::None, host::Disposition::CreateAlways) ||
        !f.WriteAt(0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
        *error = path + ": cannot be written";
        return false;
    }
    f.Close();
    return true;
}

// The text is escaped but the class is not, so classes must come only from literals, as every
// caller passes.
std::string Cell(std::string_view text, const char* cls = nullptr) {
    std::string out = cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>");
    return out + HtmlEscape(text) + "</td>";
}

std::string VerdictSpan(std::string_view verdict) {
    return std::string("<span class=\"verdict ") + VerdictClass(verdict) + "\">" + HtmlEscape(verdict) + "</span>";
}

std::string MachinePage(std::string_view number) { return "machine-" + std::string(number) + ".html"; }

// Horizontal bars, one per value (a verdict, a status), each labelled with its
// word and its count; `classOf` gives the bar's colour class.
std::string BarChart(const std::string& id, const std::string& title,
                     const std::vector<std::pair<std::string, int>>& counts, int total,
                     const char* (*classOf)(std::string_view)) {
    // Sizes are in pixels. Each row is 28 high, labels take the left 290, bars take up to 360, and
    // 60 more leave room for the count after a full bar. A bar is n × 360 / total by integer
    // division, so 3 of 7 machines draw 154 wide, and a total of 0 draws no bars.
    constexpr int kRow = 28, kLabel = 290, kBar = 360;
    const std::string width = std::to_string(kLabel + kBar + 60), height = std::to_string(kRow * int(counts.size()) + 8);
    // The title element carries `id` and the svg points at it through aria-labelledby. Each chart
    // on one page therefore needs its own id; the overview uses three distinct ones.
    std::string svg = "<svg role=\"img\" aria-labelledby=\"" + id + "\" width=\"" + width + "\" height=\"" + height +
                      "\" viewBox=\"0 0 " + width + " " + height + "\"><title id=\"" + id + "\">" + HtmlEscape(title) +
                      "</title>";
    int y = 4;
    for (const auto& [label, n] : counts) {
        const int bar = total > 0 ? n * kBar / total : 0;
        svg += "<text x=\"0\" y=\"" + std::to_string(y + 17) + "\">" + HtmlEscape(label) + "</text>";
        svg += std::string("<rect class=\"bar ") + classOf(label) + "\" x=\"" + std::to_string(kLabel) + "\" y=\"" +
               std::to_string(y + 3) + "\" width=\"" + std::to_string(bar) + "\" height=\"" + std::to_string(kRow - 8) +
               "\"/>";
        svg += "<text x=\"" + std::to_string(kLabel + bar + 6) + "\" y=\"" + std::to_string(y + 17) + "\">" +
               std::to_string(n) + "</text>";
        y += kRow;
    }
    return svg + "</svg>";
}

// The site's rescan interval as the ingest wrote it from the options record
// ("2 weeks"), in the numbers the client's own test of a due scan takes.
struct RescanInterval {
    // Stays false unless the stored text parsed as a number and a word.
    bool known = false;
    uint16_t value = 0, unit = 0;  // unit 0 days, 1 weeks, 2 months
    // The interval as shown on the pages.
    std::string text;
};

RescanInterval ParseInterval(const std::string& text) {
    RescanInterval r;
    unsigned value = 0;
    char unit[16] = {};
    // The text needs a number and a word. A number above 65535, or any other shape, leaves the
    // interval unknown. The unit word is read up to 15 characters.
    if (std::sscanf(text.c_str(), "%u %15s", &value, unit) != 2 || value > 0xFFFF) return r;
    static const char* const kUnits[] = {"days", "weeks", "months"};
    for (uint16_t u = 0; u < 3; ++u)
        if (std::string_view(unit) == kUnits[u]) r.unit = u;
    // A unit the options record does not define counts in days, as the client takes it.
    r.known = true;
    r.value = uint16_t(value);
    // A count of 1 drops the unit's final s for display, so "1 weeks" shows as "1 week". Other
    // texts are shown as stored.
    r.text = value == 1 && std::string_view(unit).ends_with('s') ? "1 " + std::string(unit, std::strlen(unit) - 1)
                                                                 : text;
    return r;
}

// The MS-DOS date of an ISO "YYYY-MM-DD" text; 0 when it is none.
uint16_t DosDateOf(const std::string& iso) {
    int y = 0, m = 0, d = 0;
    // Reads up to four digits of year and two each of month and day. A text that does not parse
    // gives 0, which Overdue treats as no completed scan.
    if (std::sscanf(iso.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return 0;
    return PackDosDate(y, m, d);
}

// Bytes of a blob as the database shows it ("\x" and two hex digits a byte).
std::string BlobBytes(std::string_view shown) {
    std::string out;
    // A text not starting with \x gives no bytes. Digits are read in pairs after the prefix, so
    // "\x4142" gives the bytes 0x41 and 0x42, and a trailing odd digit is dropped.
    if (!shown.starts_with("\\x")) return out;
    // OR-ing 0x20 lowers an upper-case letter, so either case of a to f reads the same.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 2; i + 1 < shown.size(); i += 2) out += char(digit(shown[i]) << 4 | digit(shown[i + 1]));
    return out;
}

// A copy is shown as text unless it holds a NUL byte or is more than a tenth
// control characters; a few control characters (an escape in a PROMPT, the DOS
// end-of-file mark) are shown as their pictures.
bool LooksLikeText(std::string_view bytes) {
    size_t control = 0;
    for (unsigned char c : bytes) {
        if (c == 0) return false;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) ++control;
    }
    // The copy is text when control × 10 ≤ size: 10 control characters in 100 bytes pass, 11 do
    // not. An empty copy counts as text.
    return control * 10 <= bytes.size();
}

std::string ShownText(std::string_view bytes) {
    std::string out;
    // The text is converted to UTF-8 first, so multi-byte sequences never match the test below.
    // Each remaining control byte other than tab, newline and carriage return becomes its Unicode
    // control picture, U+2400 plus the byte: ESC (0x1B) shows as U+241B, and DEL shows as U+2421.
    for (char ch : ToUtf8(bytes)) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) AppendUtf8(&out, c == 0x7F ? 0x2421 : 0x2400 + c);
        else out += ch;
    }
    return HtmlEscape(out);
}

// A program of the software page: each version and status it is found with, and
// the rows of the programs-by-machine result that have it.
struct Entry {
    // One version, status and note of a program, with the indices in runs_ of the rows that have
    // it; each row is one machine.
    std::string version, status, note;
    std::vector<size_t> rows;
};
struct Program {
    // page is the program's own file name, numbered in load order.
    std::string kind, name, page;
    std::vector<Entry> entries;
};

// The style class that repeats a catalog status in colour; the word is always written.
const char* StatusClass(std::string_view status) {
    // kClasses follows the order of the first four site::Compliance values. Any text none of them
    // produces gets s-unknown.
    static const char* const kClasses[] = {"s-compliant", "s-upgrade", "s-unknown", "s-not-compliant"};
    for (int i = 0; i < 4; ++i)
        if (status == site::ComplianceText(site::Compliance(i))) return kClasses[i];
    return "s-unknown";
}

std::string StatusSpan(std::string_view status) {
    return std::string("<span class=\"status ") + StatusClass(status) + "\">" + HtmlEscape(status) + "</span>";
}

class Writer {
public:
    Writer(site::Database& db, const ReportSource& source, std::string dir)
        : db_(db), source_(source), dir_(std::move(dir)) {
        // A madeAt of 0 means now. The stamp on every page and the "today" behind the rescan
        // threshold both come from this one moment in local time.
        const CivilTime t = LocalCivilTime(source.madeAt ? source.madeAt : host::UnixTimeNow());
        today_ = t;
        char made[32];
        std::snprintf(made, sizeof made, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        made_ = made;
    }

    bool Run(std::string* error) {
        // One row per machine in machine-number order, with its file count and a truncated flag
        // taken from its current scan set. A machine with no matching scan set gets 0, because the
        // NULL flags fall to the ELSE branch.
        if (!machines_.Load(db_,
                            "SELECT m.machine_number, m.computer_name, m.user_name, m.domain, m.nic_address,"
                            " m.y2k_verdict, m.bios_date, m.bios_text, m.bios_flags, m.scan_state, m.completed_date,"
                            " m.cpu_type, m.fpu_type, m.cpu_mhz, m.physical_memory, m.result_file,"
                            " (SELECT COUNT(*) FROM files f WHERE f.machine_number = m.machine_number) AS files,"
                            " CASE WHEN (s.flags & 4) <> 0 THEN 1 ELSE 0 END AS truncated"
                            " FROM machines m LEFT JOIN scan_sets s"
                            " ON s.machine_number = m.machine_number AND s.set_number = m.scan_set"
                            " ORDER BY m.machine_number",
                            {}, error))
            return false;
        Rows info;
        if (!info.Load(db_, "SELECT key, value FROM site_info", {}, error)) return false;
        // The last rescan_interval row wins. With none, the interval stays unknown and no
        // threshold is computed.
        for (size_t i = 0; i < info.size(); ++i)
            if (info.At(i, "key") == "rescan_interval") interval_ = ParseInterval(info.At(i, "value"));
        if (interval_.known)
            threshold_ = RescanThresholdDate(today_.year, today_.month, today_.day, interval_.value, interval_.unit);
        // Lets the program pages find a machine's verdict from the number text in the software
        // rows.
        for (size_t i = 0; i < machines_.size(); ++i) machineRow_[machines_.At(i, "machine_number")] = i;
        std::vector<site::MachineReadiness> readiness;
        // Everything must load before the first page is written. The overview counts readiness_
        // and programs_, and the machine pages link programs through programPages_.
        if (!site::LoadCatalog(db_, &catalog_, error) || !site::QueryMachineReadiness(db_, catalog_, &readiness, error) ||
            !LoadSoftware(error))
            return false;
        // Keyed by the number's decimal text, the same key the page code uses to look machines up.
        for (const site::MachineReadiness& m : readiness) readiness_[std::to_string(m.machine)] = m;
        // Writes in this order and stops at the first failure; files already written stay in the
        // directory.
        return Asset("style.css", error) && Asset("table.js", error) && Overview(error) && MachineTable(error) &&
               Software(error) && MachinePages(error);
    }

private:
    // The machine's last complete scan is as old as the rescan interval or older:
    // its client starts a new scan on its next run.
    bool Overdue(size_t i) const {
        const uint16_t completed = DosDateOf(machines_.At(i, "completed_date"));
        // Packed MS-DOS dates compare as numbers in date order, so this tests completed ≤
        // threshold. An unknown interval, or a missing or unparsable completion date, is never
        // overdue.
        return interval_.known && completed != 0 && !(threshold_ < completed);
    }

    bool Asset(const char* name, std::string* error) { return WriteFile(dir_, name, report::Asset(name), error); }

    bool Page(const std::string& name, std::string_view title, const std::string& body, std::string* error) {
        // The template is read fresh for every page, and every placeholder is filled in each copy.
        std::string page(report::Asset("page.html"));
        auto replace = [&](std::string_view key, const std::string& value) {
            // Every occurrence is replaced. The next search starts past the inserted value, so a
            // value that itself holds the key is not expanded again.
            for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + value.size()))
                page.replace(at, key.size(), value);
        };
        // The body last: nothing it holds is taken for a placeholder.
        replace("{{title}}", HtmlEscape(title));
        replace("{{site}}", HtmlEscape(source_.site));
        replace("{{made}}", HtmlEscape(made_));
        replace("{{database}}", HtmlEscape(source_.database));
        replace("{{body}}", body);
        return WriteFile(dir_, name, page, error);
    }

    bool Overview(std::string* error) {
        // Counts use the verdict and state texts as stored. A text outside the fixed lists below
        // is counted here but gets no row, while the total counts every machine.
        std::map<std::string, int> byVerdict, byState;
        int truncated = 0, overdue = 0;
        for (size_t i = 0; i < machines_.size(); ++i) {
            ++byVerdict[machines_.At(i, "y2k_verdict")];
            ++byState[machines_.At(i, "scan_state")];
            if (machines_.At(i, "truncated") == "1") ++truncated;
            if (Overdue(i)) ++overdue;
        }
        std::vector<std::pair<std::string, int>> counts;
        // Every verdict gets a row and a bar, even at zero; operator[] inserts the missing zeros.
        for (Y2kVerdict v : kVerdicts) counts.emplace_back(Y2kVerdictText(v), byVerdict[Y2kVerdictText(v)]);
        const int total = int(machines_.size());
        std::string body = "<p>Made " + HtmlEscape(made_) + " from the database <code>" +
                           HtmlEscape(source_.database) + "</code> of the site <code>" + HtmlEscape(source_.site) +
                           "</code>.</p>";
        body += "<h2>Year-2000 verdicts</h2><figure>" + BarChart("chart-title", "Machines by year-2000 verdict", counts, total, VerdictClass) + "</figure>";
        body += "<table id=\"verdicts\"><thead><tr><th>Verdict</th><th class=\"num\">Machines</th></tr></thead><tbody>";
        for (const auto& [verdict, n] : counts)
            body += "<tr data-verdict=\"" + HtmlEscape(verdict) + "\"><td>" + VerdictSpan(verdict) +
                    "</td><td class=\"num\">" + std::to_string(n) + "</td></tr>";
        body += "</tbody><tfoot><tr><th>All machines</th><td class=\"num\" id=\"machine-total\">" +
                std::to_string(total) + "</td></tr></tfoot></table>";
        body += ReadinessOverview();
        body += "<h2>Scan coverage</h2><table id=\"coverage\"><thead><tr><th>Scan</th><th class=\"num\">Machines</th>"
                "</tr></thead><tbody>";
        // Only these three stored states get rows; machines in any other state count only in the
        // total.
        const std::pair<const char*, const char*> states[] = {
            {"complete", "Complete"}, {"under way", "Under way"}, {"never", "Never scanned"}};
        for (const auto& [state, label] : states)
            body += "<tr data-state=\"" + HtmlEscape(state) + "\"><td>" + label + "</td><td class=\"num\">" +
                    std::to_string(byState[state]) + "</td></tr>";
        body += "<tr data-state=\"truncated\"><td>Truncated (the result file was full)</td><td class=\"num\">" +
                std::to_string(truncated) + "</td></tr>";
        // Without a known interval, the overdue row shows "unknown" instead of a count that would
        // read as 0.
        body += interval_.known
                    ? "<tr data-state=\"older\"><td>Last complete scan older than the rescan interval (" +
                          HtmlEscape(interval_.text) + ")</td><td class=\"num\">" + std::to_string(overdue) + "</td></tr>"
                    : std::string("<tr data-state=\"older\"><td>Last complete scan older than the rescan interval "
                                  "(not known: the database holds no site options)</td><td class=\"num\">"
                                  "unknown</td></tr>");
        body += "</tbody></table>";
        body += "<p><a href=\"machines.html\">All machines</a> &middot; <a href=\"machines.csv\">machines.csv</a>"
                " &middot; <a href=\"software.html\">Software</a> &middot; <a href=\"software.csv\">software.csv</a>"
                " &middot; <a href=\"software-machines.csv\">software-machines.csv</a></p>";
        return Page("index.html", "Site readiness", body, error);
    }

    bool MachineTable(std::string* error) {
        // Each entry gives the heading, the machines_ column (or readiness, which comes from
        // readiness_), and a style class. The same columns, under their column names, head
        // machines.csv.
        static const char* const kColumns[][3] = {
            // heading, column, class
            {"Name", "computer_name", ""},     {"Number", "machine_number", "num"}, {"User", "user_name", ""},
            {"Workgroup", "domain", ""},       {"Address", "nic_address", ""},      {"Verdict", "y2k_verdict", ""},
            {"BIOS date", "bios_date", ""},    {"Last complete scan", "completed_date", ""},
            {"Files", "files", "num"},         {"Readiness", "readiness", ""},
        };
        std::string body = "<p>" + std::to_string(machines_.size()) +
                           " machines. <a href=\"machines.csv\">Download as CSV</a></p>"
                           "<div class=\"scroll\"><table id=\"machines\" class=\"sortable\"><thead><tr>";
        // The CSV is built alongside the HTML from the same values, unescaped.
        QueryResult csv;
        for (const auto& c : kColumns) {
            // A nonempty class marks the column as numeric in its header.
            body += std::string("<th scope=\"col\"") + (*c[2] ? " class=\"num\"" : "") + ">" + c[0] + "</th>";
            csv.columns.push_back(c[1]);
        }
        body += "</tr></thead><tbody>";
        for (size_t i = 0; i < machines_.size(); ++i) {
            const std::string& number = machines_.At(i, "machine_number");
            body += "<tr data-number=\"" + HtmlEscape(number) + "\">";
            std::vector<site::Cell> row;
            for (const auto& c : kColumns) {
                // readiness is not a query column. It comes from readiness_ by machine number and
                // is empty for a machine readiness_ does not cover.
                const std::string v = std::string_view(c[1]) == "readiness" ? Readiness(number) : machines_.At(i, c[1]);
                row.push_back({v, false, false});
                // The name links to the machine's own page, the verdict and readiness cells carry
                // their colour spans, and the others are plain escaped cells.
                if (std::string_view(c[1]) == "computer_name")
                    body += "<td><a href=\"" + MachinePage(number) + "\">" + HtmlEscape(v) + "</a></td>";
                else if (std::string_view(c[1]) == "y2k_verdict")
                    body += "<td>" + VerdictSpan(v) + "</td>";
                else if (std::string_view(c[1]) == "readiness")
                    body += "<td>" + StatusSpan(v) + "</td>";
                else
                    body += Cell(v, *c[2] ? c[2] : nullptr);
            }
            csv.rows.push_back(std::move(row));
            body += "</tr>";
        }
        body += "</tbody></table></div>";
        // The CSV is written before the page; if it fails, the page is not written.
        return WriteFile(dir_, "machines.csv", site::FormatCsv(csv), error) &&
               Page("machines.html", "Machines", body, error);
    }

    bool MachinePages(std::string* error) {
        for (size_t i = 0; i < machines_.size(); ++i) {
            const std::string& number = machines_.At(i, "machine_number");
            // The number text must parse as an integer, since std::stoll throws otherwise.
            const site::Value key[] = {site::Value::Of(int64_t(std::stoll(number)))};
            Rows drives, programs, captured;
            // Three queries per machine, each bound to the machine number as $1. Any failure ends
            // the whole page pass with the database's error.
            if (!drives.Load(db_,
                             "SELECT letter, class, serial, size, percent_used, network_path FROM drives"
                             " WHERE machine_number = $1 ORDER BY letter",
                             key, error) ||
                !programs.Load(db_,
                               "SELECT f.file_index, f.path, COALESCE(f.long_name, f.short_name) AS name,"
                               " UPPER(COALESCE(f.long_name, f.short_name)) AS program, f.size, f.date,"
                               " v.file_version, v.product_name, v.company_name"
                               " FROM files f " +
                                   std::string(site::kFileVersionJoin) +
                                   " WHERE f.machine_number = $1 ORDER BY f.file_index",
                               key, error) ||
                !captured.Load(db_,
                               "SELECT entry, name, platform, date, time, size, complete, contents FROM config_files"
                               " WHERE machine_number = $1 ORDER BY entry",
                               key, error))
                return false;
            // Labels are literals; only values are escaped.
            auto fact = [&](const char* label, std::string_view value) {
                return std::string("<dt>") + label + "</dt><dd>" + HtmlEscape(value) + "</dd>";
            };
            const std::string& verdict = machines_.At(i, "y2k_verdict");
            std::string body = "<h2>Identity</h2><dl class=\"facts\">" + fact("Number", number) +
                               fact("Name", machines_.At(i, "computer_name")) +
                               fact("User", machines_.At(i, "user_name")) +
                               fact("Workgroup", machines_.At(i, "domain")) +
                               fact("Address", machines_.At(i, "nic_address")) +
                               fact("Processor", machines_.At(i, "cpu_type") + " " + machines_.At(i, "cpu_mhz") +
                                                     " MHz, coprocessor " + machines_.At(i, "fpu_type")) +
                               fact("Memory (bytes)", machines_.At(i, "physical_memory")) + "</dl>";
            body += "<h2>Year 2000</h2><p id=\"verdict\">" + VerdictSpan(verdict) + "</p><dl class=\"facts\">" +
                    fact("BIOS date", machines_.At(i, "bios_date")) +
                    fact("BIOS test flags", machines_.At(i, "bios_flags")) + "</dl>";
            const std::string& biosText = machines_.At(i, "bios_text");
            // The BIOS text section appears only when the text is nonempty.
            if (!biosText.empty()) body += "<h3>BIOS text</h3><pre>" + HtmlEscape(biosText) + "</pre>";
            body += "<h2>Drives</h2><div class=\"scroll\"><table id=\"drives\"><thead><tr><th>Drive</th><th>Class</th>"
                    "<th>Serial</th><th class=\"num\">Size (bytes)</th><th class=\"num\">Used %</th>"
                    "<th>Network path</th></tr></thead><tbody>";
            for (size_t d = 0; d < drives.size(); ++d)
                body += "<tr>" + Cell(drives.At(d, "letter") + ":") + Cell(drives.At(d, "class")) +
                        Cell(drives.At(d, "serial")) + Cell(drives.At(d, "size"), "num") +
                        Cell(drives.At(d, "percent_used"), "num") + Cell(drives.At(d, "network_path")) + "</tr>";
            body += "</tbody></table></div>";
            body += "<h2>Scan</h2><dl class=\"facts\">" + fact("Result file", machines_.At(i, "result_file")) +
                    fact("Active set", machines_.At(i, "scan_state")) +
                    fact("Last complete scan", machines_.At(i, "completed_date")) +
                    fact("Truncated", machines_.At(i, "truncated") == "1" ? "yes" : "no") +
                    fact("Files", machines_.At(i, "files")) +
                    fact("Rescan due", !interval_.known ? "not known (the database holds no site options)"
                                       : machines_.At(i, "scan_state") == "under way"
                                           ? "no: the scan under way goes on at the next run"
                                       : machines_.At(i, "completed_date").empty()
                                           ? "yes: no scan has completed"
                                           : Overdue(i) ? "yes: the last complete scan is older than the rescan "
                                                          "interval (" + interval_.text + ")"
                                                        : "no") +
                    "</dl>";
            std::vector<site::ProgramReadiness> marks;
            // Per-program statuses for this machine. markOf keys them by the file index's decimal
            // text, so they meet the programs' file_index column.
            if (!site::QueryProgramReadiness(db_, catalog_, std::stoll(number), &marks, error)) return false;
            std::map<std::string, const site::ProgramReadiness*> markOf;
            // The pointers point into `marks`, which lives until the end of this iteration, past
            // every use.
            for (const site::ProgramReadiness& m : marks) markOf[std::to_string(m.fileIndex)] = &m;
            body += ReadinessFacts(number);
            body += "<h2>Programs</h2><div class=\"scroll\"><table id=\"programs\" class=\"sortable\"><thead><tr>"
                    "<th>Name</th><th>Path</th><th class=\"num\">Size</th><th>Date</th><th>Version</th>"
                    "<th>Status</th><th>Product</th><th>Company</th></tr></thead><tbody>";
            for (size_t p = 0; p < programs.size(); ++p) {
                const auto mark = markOf.find(programs.At(p, "file_index"));
                // A file with no catalog mark shows as Unknown.
                const std::string status = site::ComplianceText(
                    mark == markOf.end() ? site::Compliance::Unknown : mark->second->status);
                // The name links only when the software rows hold kind "file" with this
                // upper-cased name, the key LoadSoftware stored.
                body += "<tr>" + ProgramCell("file", programs.At(p, "program"), programs.At(p, "name")) +
                        Cell(programs.At(p, "path")) + Cell(programs.At(p, "size"), "num") +
                        Cell(programs.At(p, "date")) + Cell(programs.At(p, "file_version")) + "<td>" +
                        StatusSpan(status) + "</td>" + Cell(programs.At(p, "product_name")) +
                        Cell(programs.At(p, "company_name")) + "</tr>";
            }
            // The copied configuration files close the page.
            body += "</tbody></table></div>" + CapturedFiles(captured);
            if (!Page(MachinePage(number), "Machine " + machines_.At(i, "computer_name"), body, error)) return false;
        }
        return true;
    }

    // Machines by readiness and programs by readiness (each program version and
    // status as the software page lists them): charts and numbers.
    std::string ReadinessOverview() const {
        std::map<std::string, int> machines, programs;
        // Machines count by their overall readiness text. Only machines in readiness_ take part,
        // and the chart's total is their number.
        for (const auto& [number, m] : readiness_) ++machines[site::ComplianceText(m.readiness)];
        int programTotal = 0;
        // A program counts once per version-and-status entry, not once per machine, matching the
        // software page.
        for (const Program& p : programs_)
            for (const Entry& e : p.entries) {
                ++programs[e.status];
                ++programTotal;
            }
        std::string body;
        // counts refers to the local maps, so kParts is valid only within this call.
        const struct {
            const char* id;
            const char* heading;
            const char* what;
            std::map<std::string, int>& counts;
            int total;
        } kParts[] = {
            {"machine-readiness", "Machines by readiness", "Machines", machines, int(readiness_.size())},
            {"program-readiness", "Programs by readiness", "Programs", programs, programTotal},
        };
        for (const auto& part : kParts) {
            std::vector<std::pair<std::string, int>> counts;
            // The four catalog statuses in enum order give the bars, zeros included; operator[]
            // inserts any status no program had.
            for (int c = 0; c < 4; ++c) {
                const std::string status = site::ComplianceText(site::Compliance(c));
                counts.emplace_back(status, part.counts[status]);
            }
            body += std::string("<h2>") + part.heading + "</h2><figure>" +
                    BarChart(std::string(part.id) + "-title", part.heading, counts, part.total, StatusClass) +
                    "</figure><table id=\"" + part.id + "\"><thead><tr><th>Status</th><th class=\"num\">" + part.what +
                    "</th></tr></thead><tbody>";
            for (const auto& [status, n] : counts)
                body += "<tr data-status=\"" + HtmlEscape(status) + "\"><td>" + StatusSpan(status) +
                        "</td><td class=\"num\">" + std::to_string(n) + "</td></tr>";
            body += "</tbody><tfoot><tr><th>All</th><td class=\"num\">" + std::to_string(part.total) +
                    "</td></tr></tfoot></table>";
        }
        return body + "<p>A machine's readiness is the worse of its BIOS verdict and its worst program's status "
                      "(unknown at best while its scan is not complete); a program's status is the compliance "
                      "catalog's (<code>cvadmin catalog</code>), unknown where no row matches. Programs are counted "
                      "by version and status, as the <a href=\"software.html\">software page</a> lists them.</p>";
    }

    // The machine's readiness with what it is made of.
    std::string ReadinessFacts(const std::string& number) const {
        // A machine that readiness_ does not cover gets no readiness section.
        const auto it = readiness_.find(number);
        if (it == readiness_.end()) return {};
        const site::MachineReadiness& m = it->second;
        std::string counts;
        // The four counts are listed in enum order, comma-separated, each followed by its status
        // text.
        for (int c = 0; c < 4; ++c)
            counts += std::string(c ? ", " : "") + std::to_string(m.counts[size_t(c)]) + " " +
                      site::ComplianceText(site::Compliance(c));
        // An incomplete scan adds a note after the programs' status.
        return "<h2>Readiness</h2><p id=\"readiness\">" + StatusSpan(site::ComplianceText(m.readiness)) +
               "</p><dl class=\"facts\"><dt>BIOS</dt><dd>" + HtmlEscape(site::ComplianceText(m.bios)) +
               "</dd><dt>Programs</dt><dd>" + HtmlEscape(site::ComplianceText(m.programs)) +
               (m.scanComplete ? "" : " (the scan is not complete: unknown at best)") + "</dd><dt>Programs by status</dt><dd>" +
               HtmlEscape(counts) + "</dd></dl>";
    }

    std::string Readiness(const std::string& number) const {
        const auto it = readiness_.find(number);
        // Empty for a machine that readiness_ does not cover, which StatusSpan then shows as
        // s-unknown.
        return it == readiness_.end() ? std::string() : site::ComplianceText(it->second.readiness);
    }

    // A program's name, linked to its page when it has one.
    std::string ProgramCell(const std::string& kind, const std::string& program, std::string_view shown) const {
        // The key is kind, a NUL byte and program, the form LoadSoftware stores. The NUL keeps
        // kind "ab" with program "c" apart from "a" with "bc".
        const auto it = programPages_.find(kind + '\0' + program);
        if (it == programPages_.end()) return Cell(shown);
        return "<td><a href=\"" + it->second + "\">" + HtmlEscape(shown) + "</a></td>";
    }

    // The software page (each program with its versions and the number of machines
    // for each), a page per program with the machines that run it, and both tables
    // as CSV: the same answers as cvadmin software, with and without --machines.
    bool Software(std::string* error) {
        QueryResult csv;
        csv.columns = {"kind", "program", "version", "status", "machines", "note"};
        std::string body = "<p>" + std::to_string(programs_.size()) +
                           " programs, by file name and, where the files carry version data, by product name, each"
                           " marked by the site's compliance catalog."
                           " <a href=\"software.csv\">Download as CSV</a> &middot; <a href=\"software-machines.csv\">"
                           "every program by machine as CSV</a></p>"
                           "<div class=\"scroll\"><table id=\"software\" class=\"sortable\"><thead><tr>"
                           "<th scope=\"col\">Program</th><th scope=\"col\">Kind</th><th scope=\"col\">Version</th>"
                           "<th scope=\"col\">Status</th><th scope=\"col\" class=\"num\">Machines</th>"
                           "<th scope=\"col\">Note</th></tr></thead><tbody>";
        for (const Program& p : programs_) {
            for (const Entry& e : p.entries) {
                // The machine count is the number of software rows the entry gathered.
                const std::string count = std::to_string(e.rows.size());
                body += "<tr><td><a href=\"" + p.page + "\">" + HtmlEscape(p.name) + "</a></td>" + Cell(p.kind) +
                        Cell(e.version) + "<td>" + StatusSpan(e.status) + "</td>" + Cell(count, "num") +
                        Cell(e.note) + "</tr>";
                csv.rows.push_back({{p.kind, false, false}, {p.name, false, false}, {e.version, false, false},
                                    {e.status, false, false}, {count, false, true}, {e.note, false, false}});
            }
            // Each program's page is written as it is listed. A failure stops before software.csv
            // and software.html are written.
            if (!ProgramPage(p, error)) return false;
        }
        body += "</tbody></table></div>";
        // runs_ is written whole as software-machines.csv, with the columns the query answered.
        return WriteFile(dir_, "software.csv", site::FormatCsv(csv), error) &&
               WriteFile(dir_, "software-machines.csv", site::FormatCsv(runs_), error) &&
               Page("software.html", "Software", body, error);
    }

    // The programs of the site as cvadmin software --machines lists them, marked by
    // the catalog, grouped by program; rows come ordered by kind, program, version,
    // status and note, then machine.
    bool LoadSoftware(std::string* error) {
        site::SoftwareFilter every;
        // Asks for one row per program and machine rather than totals.
        every.machines = true;
        if (!site::QuerySoftwareReadiness(db_, catalog_, every, {}, &runs_, error)) return false;
        // Columns are used by position below: 0 kind, 1 program, 2 version, 3 status, 4 machine
        // number, 5 machine name, 6 note. Any other count of columns is refused.
        if (runs_.columns.size() != 7) {
            *error = "the programs' query answered unexpected columns";
            return false;
        }
        for (size_t r = 0; r < runs_.rows.size(); ++r) {
            const auto& row = runs_.rows[r];
            // The rows arrive sorted, so a change of kind or program starts a new program. Page
            // names number the programs from 1 in that order.
            if (programs_.empty() || programs_.back().kind != row[0].text || programs_.back().name != row[1].text) {
                programs_.push_back({row[0].text, row[1].text, "program-" + std::to_string(programs_.size() + 1) + ".html", {}});
                programPages_[row[0].text + '\0' + row[1].text] = programs_.back().page;
            }
            auto& entries = programs_.back().entries;
            // Likewise, a change of version, status or note starts a new entry. Each row's index
            // in runs_ joins the current entry.
            if (entries.empty() || entries.back().version != row[2].text || entries.back().status != row[3].text ||
                entries.back().note != row[6].text)
                entries.push_back({row[2].text, row[3].text, row[6].text, {}});
            entries.back().rows.push_back(r);
        }
        return true;
    }

    bool ProgramPage(const Program& p, std::string* error) {
        size_t machines = 0;
        // A map, so the summary lists statuses alphabetically by text, each with its machine
        // count.
        std::map<std::string, int> byStatus;
        for (const Entry& e : p.entries) {
            machines += e.rows.size();
            byStatus[e.status] += int(e.rows.size());
        }
        std::string statuses;
        for (const auto& [status, n] : byStatus)
            statuses += (statuses.empty() ? "" : ", ") + HtmlEscape(status) + " on " + std::to_string(n);
        // Kind "product" is described as coming from version data; any other kind is shown as a
        // file name.
        std::string body = "<dl class=\"facts\"><dt>Program</dt><dd>" + HtmlEscape(p.name) + "</dd><dt>Kind</dt><dd>" +
                           (p.kind == "product" ? "product name (from the files' version data)" : "file name") +
                           "</dd><dt>Versions</dt><dd>" + std::to_string(p.entries.size()) +
                           "</dd><dt>Machines</dt><dd>" + std::to_string(machines) + "</dd><dt>Status</dt><dd>" +
                           statuses + "</dd></dl>";
        body += "<p><a href=\"software.html\">All software</a> &middot; <a href=\"software-machines.csv\">"
                "every program by machine as CSV</a></p>"
                "<div class=\"scroll\"><table id=\"program-machines\" class=\"sortable\"><thead><tr>"
                "<th scope=\"col\">Version</th><th scope=\"col\">Status</th><th scope=\"col\">Machine</th>"
                "<th scope=\"col\" class=\"num\">Number</th><th scope=\"col\">Verdict</th></tr></thead><tbody>";
        for (const Entry& e : p.entries) {
            for (size_t r : e.rows) {
                // Columns 4 and 5 of the software row are the machine's number and name.
                const std::string& number = runs_.rows[r][4].text;
                const auto m = machineRow_.find(number);
                // A number missing from machines_ gets an empty verdict, shown with the v-unknown
                // class.
                const std::string verdict = m == machineRow_.end() ? "" : machines_.At(m->second, "y2k_verdict");
                body += "<tr data-number=\"" + HtmlEscape(number) + "\">" + Cell(e.version) + "<td>" +
                        StatusSpan(e.status) + "</td><td><a href=\"" + MachinePage(number) + "\">" +
                        HtmlEscape(runs_.rows[r][5].text) + "</a></td>" + Cell(number, "num") + "<td>" +
                        VerdictSpan(verdict) + "</td></tr>";
            }
        }
        body += "</tbody></table></div>";
        return Page(p.page, (p.kind == "product" ? "Product " : "Program ") + p.name, body, error);
    }

    // The configuration files the client copied: a table, then each copy's text.
    static std::string CapturedFiles(const Rows& captured) {
        std::string body = "<h2>Configuration files</h2>";
        // The heading is written even when nothing was copied.
        if (captured.size() == 0) return body + "<p>The client copied no configuration files.</p>";
        body += "<div class=\"scroll\"><table id=\"config-files\"><thead><tr><th>Name</th><th>Platform</th>"
                "<th class=\"num\">Size (bytes)</th><th>Date</th><th>Time</th><th>Copy</th></tr></thead><tbody>";
        std::string copies;
        for (size_t c = 0; c < captured.size(); ++c) {
            // The anchor pairs each table row with its copy's section further down.
            const std::string anchor = "config-" + captured.At(c, "entry");
            const std::string& name = captured.At(c, "name");
            // Only the text "1" counts as a complete copy.
            const bool whole = captured.At(c, "complete") == "1";
            body += "<tr>" + std::string("<td><a href=\"#") + anchor + "\">" + HtmlEscape(name) + "</a></td>" +
                    Cell(captured.At(c, "platform")) + Cell(captured.At(c, "size"), "num") +
                    Cell(captured.At(c, "date")) + Cell(captured.At(c, "time")) +
                    Cell(whole ? "complete" : "incomplete") + "</tr>";
            copies += "<section class=\"config-copy\" id=\"" + anchor + "\"><h3>" + HtmlEscape(name) + " (" +
                      HtmlEscape(captured.At(c, "platform")) + ")</h3>";
            const std::string& shown = captured.At(c, "contents");
            const std::string bytes = BlobBytes(shown);
            // The cases are tested in this order: no size means no copy was made, and empty
            // contents mean the bytes were not stored. After that the copy is shown as binary or
            // as text.
            if (captured.At(c, "size").empty())
                copies += "<p class=\"note\">The client made no copy of it.</p>";
            else if (shown.empty())
                copies += "<p class=\"note\">The contents are not in the database (<code>cvadmin site SITE "
                          "--contents</code> stores them).</p>";
            else if (!LooksLikeText(bytes))
                copies += "<p class=\"note\">A binary file of " + std::to_string(bytes.size()) +
                          " bytes: its contents are not shown.</p>";
            else
                copies += std::string(whole ? "" : "<p class=\"note\">The copy is incomplete.</p>") +
                          "<pre class=\"contents\">" + ShownText(bytes) + "</pre>";
            copies += "</section>";
        }
        // The table comes first, then every copy's section after it.
        return body + "</tbody></table></div>" + copies;
    }

    site::Database& db_;
    const ReportSource& source_;
    std::string dir_, made_;
    CivilTime today_;
    RescanInterval interval_;
    uint16_t threshold_ = 0;
    Rows machines_;
    std::map<std::string, std::string> programPages_;  // kind NUL program: its page
    std::map<std::string, size_t> machineRow_;          // machine number: its row of machines_
    site::Catalog catalog_;
    std::map<std::string, site::MachineReadiness> readiness_;  // by machine number
    QueryResult runs_;
    std::vector<Program> programs_;
};

}  // namespace

// Escapes the five HTML-special characters, so the result fits element content and both double-
// and single-quoted attributes.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

bool WriteReport(site::Database& db, const ReportSource& source, const std::string& hostDir, std::string* error) {
    // The directory test and creation go through the DOS form of the path, while the Writer writes
    // files under the host path itself.
    const std::string dos = host::ToDosPath(hostDir);
    // An existing directory is used as it is; only a missing one is created.
    if (!host::IsDirectory(dos) && !host::CreateDirectory(dos)) {
        *error = hostDir + ": cannot create the directory";
        return false;
    }
    Writer w(db, source, hostDir);
    return w.Run(error);
}

}  // namespace corvane::report
