/*
 * Parses the site's compliance catalog from CSV text, checks every field, writes it back as a
 * table or CSV, and finds the row that decides a program's status. ReadRecords splits the text
 * into records that remember their starting line. ParseCatalog checks the header, then each row
 * through NameProblem, ParseVersionRange (built on ParseBound) and ParseCompliance, and refuses
 * the whole file at the first bad row. CatalogMatcher sorts row indexes once by Specificity and
 * caches, for each pair of upper-cased names, the rows whose name matches. Match then filters the
 * cached rows by size and version on every call. The matcher holds a reference to the catalog, so
 * the catalog must outlive it and stay unchanged while it is in use.
 */
#include "site/catalog.h"

#include <algorithm>

#include "common/text.h"
#include "common/utf8.h"
#include "site/format.h"

namespace corvane::site {
namespace {

constexpr size_t kColumns = std::size(kCatalogColumns);
constexpr Compliance kStatuses[] = {Compliance::Compliant, Compliance::CompliantWithUpgrade, Compliance::Unknown,
                                    Compliance::NotCompliant};

// Strips only spaces and tabs; a carriage return or other white space stays in the text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// line is where the record begins. A quoted field may span lines, so later records keep counting
// from the line after it.
struct Record {
    int line = 0;
    std::vector<std::string> fields;
    // A line holding only "" also ends up as a single empty field and counts as blank.
    bool blank = false;  // an empty line
};

// RFC 4180 records: fields separated by commas, a field in double quotes may hold
// commas, line ends and doubled quotes; lines end in CRLF or LF.
bool ReadRecords(std::string_view text, std::vector<Record>* out, CatalogProblem* problem) {
    // The mark is dropped before parsing, so the header's first column is still "name".
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark some editors write
    int line = 1;
    size_t i = 0;
    // Returns false so that every caller can write `return fail(...)`.
    auto fail = [&](int at, std::string reason) {
        *problem = {at, std::move(reason)};
        return false;
    };
    // Each pass reads one record. Text that ends in a line end yields no trailing empty record,
    // and empty text yields no records at all.
    while (i < text.size()) {
        Record r;
        r.line = line;
        bool more = true;
        while (more) {
            std::string field;
            if (i < text.size() && text[i] == '"') {
                for (++i;; ++i) {
                    if (i >= text.size()) return fail(r.line, "a quoted field is not closed");
                    if (text[i] == '"') {
                        // A doubled quote inside a quoted field stands for one quote character.
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field += '"';
                            ++i;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    // Counting line ends inside quotes keeps the line numbers of later records
                    // right.
                    if (text[i] == '\n') ++line;
                    field += text[i];
                }
                // After the closing quote only a comma, a line end or the end of the text may
                // follow, so "a"b is refused.
                if (i < text.size() && text[i] != ',' && text[i] != '\n' && !text.substr(i).starts_with("\r\n"))
                    return fail(line, "text after the closing quote of a field");
            } else {
                // An unquoted field ends at a comma, LF or CRLF. A lone CR stays part of the
                // field.
                for (; i < text.size() && text[i] != ',' && text[i] != '\n' && !text.substr(i).starts_with("\r\n"); ++i) {
                    if (text[i] == '"') return fail(line, "a quote inside a field that does not begin with one");
                    field += text[i];
                }
            }
            r.fields.push_back(std::move(field));
            // A comma always promises another field, so "a," gives two fields, the second empty.
            if (i < text.size() && text[i] == ',') {
                ++i;
            } else {
                more = false;
                if (i < text.size()) {
                    // A CR can only be reached here as the start of a CRLF, because both field
                    // loops stop only at a comma, LF or CRLF; the CR case therefore skips two
                    // bytes.
                    i += text[i] == '\r' ? 2 : 1;
                    ++line;
                }
            }
        }
        r.blank = r.fields.size() == 1 && r.fields[0].empty();
        out->push_back(std::move(r));
    }
    return true;
}

// Empty when the name is a sound file name or pattern, else why not.
std::string NameProblem(std::string_view name) {
    // "*" and "?" pass, so patterns are allowed, but path separators do not. The length is counted
    // in bytes.
    if (name.empty()) return "no file name";
    if (name.size() > 255) return "the file name is longer than 255 bytes";
    for (char c : name) {
        // The unsigned cast keeps UTF-8 bytes of 0x80 and up from counting as control characters.
        if (static_cast<unsigned char>(c) < 0x20) return "a control character is not allowed in a file name";
        if (std::string_view("\\/:<>|\"").find(c) != std::string_view::npos)
            return std::string("\"") + c + "\" is not allowed in a file name (a name, not a path)";
    }
    return {};
}

// One bound of a version range: 1 to 4 dotted parts; missing parts are `fill`.
bool ParseBound(std::string_view text, uint16_t fill, uint64_t* value, std::string* reason) {
    // Missing trailing parts keep `fill`. For example, "4.0" with fill 0xFFFF gives
    // 4.0.65535.65535.
    uint64_t parts[4] = {fill, fill, fill, fill};
    int n = 0;
    for (size_t start = 0;; ++n) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (n == 4) {
            *reason = "a version has at most 4 parts";
            return false;
        }
        // The check of at most 5 digits runs before stoul, so stoul cannot overflow. Empty parts
        // such as in "4..1" or "4." are refused.
        if (part.empty() || part.size() > 5 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(std::string(part)) > 65535) {
            *reason = "each part of a version is a number from 0 to 65535";
            return false;
        }
        parts[n] = std::stoul(std::string(part));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    *value = parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
    return true;
}

// The precedence of rows: smaller keys decide first.
auto Specificity(const CatalogRow& r) {
    const bool pattern = r.name.find_first_of("*?") != std::string::npos;
    const long literal = long(std::count_if(r.name.begin(), r.name.end(), [](char c) { return c != '*' && c != '?'; }));
    return std::make_tuple(pattern, pattern ? -literal : 0L, !r.hasSize, r.version.Any(), r.version.high - r.version.low,
                           r.line);
}

}  // namespace

const char* ComplianceText(Compliance status) {
    switch (status) {
        case Compliance::Compliant: return "compliant";
        case Compliance::CompliantWithUpgrade: return "compliant with upgrade";
        case Compliance::Unknown: return "unknown";
        case Compliance::NotCompliant: return "not compliant";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

bool ParseCompliance(std::string_view text, Compliance* status) {
    for (Compliance c : kStatuses)
        if (EqualNoCase(Trim(text), ComplianceText(c))) {
            *status = c;
            return true;
        }
    return false;
}

bool ParseVersionRange(std::string_view text, VersionRange* range, std::string* reason) {
    text = Trim(text);
    VersionRange r;
    r.text = std::string(text);
    if (text.empty()) {
        *range = r;
        return true;
    }
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        if (!ParseBound(text, 0, &r.low, reason) || !ParseBound(text, 0xFFFF, &r.high, reason)) return false;
    } else {
        const std::string_view from = Trim(text.substr(0, dash)), to = Trim(text.substr(dash + 1));
        // With one side empty, the default bound stands: low 0 for "-HIGH", the highest value for
        // "LOW-".
        if (from.empty() && to.empty()) {
            *reason = "a range needs a version on at least one side of \"-\"";
            return false;
        }
        if ((!from.empty() && !ParseBound(from, 0, &r.low, reason)) || (!to.empty() && !ParseBound(to, 0xFFFF, &r.high, reason)))
            return false;
        if (r.low > r.high) {
            *reason = "the range ends before it begins";
            return false;
        }
    }
    *range = r;
    return true;
}

bool ParseCatalog(std::string_view csv, Catalog* out, CatalogProblem* problem) {
    std::vector<Record> records;
    if (!ReadRecords(csv, &records, problem)) return false;
    auto fail = [&](int line, std::string reason) {
        *problem = {line, std::move(reason)};
        return false;
    };
    std::string header;
    // The header text only feeds the error messages.
    for (const char* c : kCatalogColumns) header += (header.empty() ? "" : ",") + std::string(c);
    size_t at = 0;
    while (at < records.size() && records[at].blank) ++at;
    if (at == records.size()) return fail(1, "no header line: the first line names the columns " + header);
    const Record& first = records[at];
    bool headerOk = first.fields.size() == kColumns;
    for (size_t i = 0; headerOk && i < kColumns; ++i) headerOk = EqualNoCase(Trim(first.fields[i]), kCatalogColumns[i]);
    if (!headerOk) return fail(first.line, "the first line must name the columns " + header);

    // The catalog is built locally and moved into `out` only after every row has passed.
    Catalog catalog;
    for (++at; at < records.size(); ++at) {
        const Record& rec = records[at];
        if (rec.blank) continue;
        if (rec.fields.size() != kColumns)
            return fail(rec.line, std::to_string(rec.fields.size()) + " fields, " + std::to_string(kColumns) +
                                      " expected (" + header + ")");
        for (const std::string& f : rec.fields)
            if (!IsValidUtf8(f) && !f.empty()) return fail(rec.line, "the row is not UTF-8 text");
        CatalogRow row;
        row.line = rec.line;
        row.name = std::string(Trim(rec.fields[0]));
        if (std::string why = NameProblem(row.name); !why.empty())
            return fail(rec.line, "bad file name " + Quoted(row.name) + ": " + why);
        const std::string_view size = Trim(rec.fields[1]);
        if (!size.empty()) {
            // The guard of at most 10 digits keeps stoull from overflowing before the range check
            // against 4294967295.
            if (size.size() > 10 || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                std::stoull(std::string(size)) > 0xFFFFFFFFull)
                return fail(rec.line, "bad size " + Quoted(size) + ": a number of bytes from 0 to 4294967295");
            row.hasSize = true;
            row.size = uint32_t(std::stoull(std::string(size)));
        }
        std::string why;
        // The field is passed untrimmed because ParseVersionRange trims it itself.
        if (!ParseVersionRange(rec.fields[2], &row.version, &why))
            return fail(rec.line, "bad version range " + Quoted(Trim(rec.fields[2])) + ": " + why);
        row.product = std::string(Trim(rec.fields[3]));
        row.vendor = std::string(Trim(rec.fields[4]));
        if (!ParseCompliance(rec.fields[5], &row.status))
            return fail(rec.line, "bad status " + Quoted(Trim(rec.fields[5])) +
                                      ": compliant, compliant with upgrade, not compliant or unknown");
        row.note = std::string(Trim(rec.fields[6]));
        // Status, product and note do not count here. Two rows without a size both hold size 0, so
        // they compare equal on size. Each row is checked against all earlier rows.
        for (const CatalogRow& earlier : catalog.rows)
            if (EqualNoCase(earlier.name, row.name) && earlier.hasSize == row.hasSize && earlier.size == row.size &&
                earlier.version.Any() == row.version.Any() && earlier.version.low == row.version.low &&
                earlier.version.high == row.version.high)
                return fail(rec.line, "the same file name, size and version range as line " + std::to_string(earlier.line));
        catalog.rows.push_back(std::move(row));
    }
    *out = std::move(catalog);
    return true;
}

QueryResult CatalogTable(const Catalog& catalog, bool withLines) {
    QueryResult r;
    if (withLines) r.columns.push_back("line");
    r.columns.insert(r.columns.end(), std::begin(kCatalogColumns), std::end(kCatalogColumns));
    for (const CatalogRow& row : catalog.rows) {
        std::vector<Cell> cells;
        auto number = [](int64_t n) { return Cell{std::to_string(n), false, true}; };
        auto text = [](std::string_view s) { return Cell{std::string(s), false, false}; };
        if (withLines) cells.push_back(number(row.line));
        cells.push_back(text(row.name));
        // The cell built for a missing size is the table's NULL.
        cells.push_back(row.hasSize ? number(row.size) : Cell{"", true, false});
        cells.push_back(text(row.version.text));
        cells.push_back(text(row.product));
        cells.push_back(text(row.vendor));
        cells.push_back(text(ComplianceText(row.status)));
        cells.push_back(text(row.note));
        r.rows.push_back(std::move(cells));
    }
    return r;
}

// Omitting the line column keeps the output in the shape ParseCatalog reads.
std::string CatalogCsv(const Catalog& catalog) { return FormatCsv(CatalogTable(catalog, false)); }

bool NameMatches(std::string_view pattern, std::string_view name) {
    // One character of the name: a whole UTF-8 sequence.
    auto next = [&](size_t i) {
        ++i;
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
        return i;
    };
    // Greedy matching that backtracks only to the last star. For example, "*.EXE" against
    // "calc.exe": the star absorbs "calc" one character per mismatch until ".exe" matches.
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n = next(n);
        } else if (p < pattern.size() && UpperChar(pattern[p]) == UpperChar(name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            // On a mismatch after a star, the star absorbs one more character of the name and
            // matching resumes just after the star.
            p = starP;
            n = starN = next(starN);
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

CatalogMatcher::CatalogMatcher(const Catalog& catalog) : catalog_(catalog) {
    for (size_t i = 0; i < catalog.rows.size(); ++i) order_.push_back(i);
    // Sorting indexes once lets every later Match walk the rows in order of precedence.
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return Specificity(catalog.rows[a]) < Specificity(catalog.rows[b]); });
}

const CatalogRow* CatalogMatcher::Match(const ProgramFile& program) {
    // The NUL between the two names keeps the key for "AB" and "C" apart from the key for "A" and
    // "BC".
    std::string key = Upper(program.shortName);
    (key += '\0') += Upper(program.longName);
    auto it = byName_.find(key);
    if (it == byName_.end()) {
        std::vector<const CatalogRow*> rows;
        for (size_t i : order_) {
            const CatalogRow& r = catalog_.rows[i];
            // The long name is tried only when present, so a "*" row cannot match on an empty long
            // name.
            if (NameMatches(r.name, program.shortName) || (!program.longName.empty() && NameMatches(r.name, program.longName)))
                rows.push_back(&r);
        }
        // Only name matches are cached; size and version are checked on every call.
        it = byName_.emplace(std::move(key), std::move(rows)).first;
    }
    for (const CatalogRow* r : it->second) {
        // An unknown size (-1) never equals a row's size, so rows with a size skip such programs.
        if (r->hasSize && program.size != int64_t(r->size)) continue;
        // A row with a range skips programs that have no version data.
        if (!r->version.Any() && (!program.hasVersion || !r->version.Contains(program.version))) continue;
        // The first row left is the most specific, because the cached rows follow `order_`.
        return r;
    }
    return nullptr;
}

}  // namespace corvane::site
