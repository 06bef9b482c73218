/*
 * Renders a QueryResult as an aligned text table, as CSV, or as a JSON array of objects. The table
 * sizes each column to the widest of its header and its shown cells, counting code points rather
 * than bytes, and right-aligns integer cells. JsonText escapes one string for the JSON form and is
 * also usable on its own.
 */
#include "site/format.h"

#include <algorithm>
#include <cstdio>

namespace corvane::site {
namespace {

// Display width of UTF-8 text: one column per code point.
size_t Width(std::string_view s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). So a two-byte character
    // counts as one column, and ASCII counts one per byte.
    return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// NULL cells show as "NULL", and newlines become spaces so each row stays on one output line.
std::string Shown(const Cell& c) {
    std::string s = c.null ? "NULL" : c.text;
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

}  // namespace

std::string FormatTable(const QueryResult& r) {
    std::vector<size_t> widths;
    for (const std::string& c : r.columns) widths.push_back(Width(c));
    for (const auto& row : r.rows)
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], Width(Shown(row[i])));
    auto line = [&](auto cellText, auto rightAlign) {
        std::string out;
        for (size_t i = 0; i < widths.size(); ++i) {
            const std::string t = cellText(i);
            // Every width is at least the width of each cell text passed here, so this subtraction
            // does not wrap.
            const std::string pad(widths[i] - Width(t), ' ');
            if (i) out += "  ";
            // The last column gets no trailing padding unless it is right-aligned. For example,
            // widths {3,5} with an integer 7 and the text "ab" give "  7  ab".
            out += rightAlign(i) ? pad + t : (i + 1 == widths.size() ? t : t + pad);
        }
        return out + "\n";
    };
    std::string out = line([&](size_t i) { return r.columns[i]; }, [](size_t) { return false; });
    out += line([&](size_t i) { return std::string(widths[i], '-'); }, [](size_t) { return false; });
    for (const auto& row : r.rows)
        out += line([&](size_t i) { return Shown(row[i]); }, [&](size_t i) { return row[i].integer; });
    // The singular "row" is used only for exactly one row, so an empty result ends with "(0
    // rows)".
    out += "(" + std::to_string(r.rows.size()) + (r.rows.size() == 1 ? " row)\n" : " rows)\n");
    return out;
}

std::string FormatCsv(const QueryResult& r) {
    auto field = [](std::string_view s) {
        // Fields without a comma, quote, CR or LF are written bare. Others are quoted with inner
        // quotes doubled, so a"b becomes "a""b".
        if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
        std::string q = "\"";
        for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    std::string out;
    for (size_t i = 0; i < r.columns.size(); ++i) out += (i ? "," : "") + field(r.columns[i]);
    out += "\r\n";
    for (const auto& row : r.rows) {
        // Cells are written from their text alone, so a NULL and an empty text both come out as an
        // empty field.
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + field(row[i].text);
        out += "\r\n";
    }
    return out;
}

std::string JsonText(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string FormatJson(const QueryResult& r) {
    std::string out = "[";
    for (size_t k = 0; k < r.rows.size(); ++k) {
        out += k ? ",\n {" : "\n {";
        for (size_t i = 0; i < r.rows[k].size(); ++i) {
            const Cell& c = r.rows[k][i];
            // Each key is the column name at the same index. Integer cells go out as their bare
            // decimal text and NULL cells as null.
            out += (i ? ", " : "") + JsonText(r.columns[i]) + ": " +
                   (c.null ? std::string("null") : c.integer ? c.text : JsonText(c.text));
        }
        out += "}";
    }
    // An empty result is written as "[]" and a newline. Otherwise each object sits on its own line
    // and the closing bracket goes on a line of its own.
    return out + (r.rows.empty() ? "]\n" : "\n]\n");
}

}  // namespace corvane::site
