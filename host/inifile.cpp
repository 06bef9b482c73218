/*
 * Parses INI text into section names and key-value entries in order, and rewrites INI text to set
 * or remove one key while copying every other line, comments and blank lines included, byte for
 * byte. Parsing and editing share one line splitter and the same header and key tests, so both
 * read a line the same way. Section and key names match without regard to case, and only the first
 * section of a given name is used.
 */
#include "host/inifile.h"

#include "common/text.h"

namespace corvane::host {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// One physical line of the text, without its line end.
struct Line {
    std::string_view text;
    size_t begin = 0, end = 0;  // byte range including the line end
};

// Each range covers the line's '\n', so copying begin to end reproduces the line exactly, while
// text drops a '\r' before it: "a\r\nb" gives {"a",0,3} and {"b",3,4}.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t stop = nl == std::string_view::npos ? text.size() : nl;
        size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view body = text.substr(pos, stop - pos);
        if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        lines.push_back({body, pos, next});
        pos = next;
    }
    return lines;
}

// The section name of a header line, or nullopt when the line is not one.
std::optional<std::string_view> SectionName(std::string_view line) {
    // A header without ']' takes the rest of the line as its name, and text after ']' is ignored:
    // "[ Main ] x" gives "Main".
    line = Trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    size_t close = line.find(']');
    std::string_view name =
        close == std::string_view::npos ? line.substr(1) : line.substr(1, close - 1);
    return Trim(name);
}

struct KeyValue {
    std::string_view key, value;
};

std::optional<KeyValue> SplitKeyValue(std::string_view line) {
    std::string_view t = Trim(line);
    // A line starting with ';' is a comment; the key may be empty, as in "=x".
    if (t.empty() || t.front() == ';') return std::nullopt;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return KeyValue{Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

std::string CleanValue(std::string_view v, const IniOptions& options) {
    if (options.trailingComments) {
        // A ';' starts a comment only after a blank, so "a;b" stays whole. One pair of matching
        // quotes is then removed: "\"a b\" ; note" gives a b.
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i] == ';' && IsBlank(v[i - 1])) {
                v = Trim(v.substr(0, i));
                break;
            }
    }
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

}  // namespace

IniText::IniText(std::string_view text, IniOptions options) {
    // Lines before the first header are skipped. A repeated header adds another section, and each
    // entry records the index of the section it came under.
    bool inSection = false;
    for (const Line& line : SplitLines(text)) {
        if (auto name = SectionName(line.text)) {
            sections_.emplace_back(*name);
            inSection = true;
            continue;
        }
        if (!inSection) continue;
        auto kv = SplitKeyValue(line.text);
        if (!kv) continue;
        entries_.push_back({sections_.back(), std::string(kv->key), CleanValue(kv->value, options),
                            sections_.size() - 1});
    }
}

std::optional<std::string> IniText::Find(std::string_view section, std::string_view key) const {
    // Only the first section of the name is searched, and the first matching key in it wins, so
    // keys under a later repeat are never found.
    size_t first = sections_.size();
    for (size_t i = 0; i < sections_.size(); ++i)
        if (EqualNoCase(sections_[i], section)) {
            first = i;
            break;
        }
    if (first == sections_.size()) return std::nullopt;
    for (const IniEntry& e : entries_)
        if (e.sectionIndex == first && EqualNoCase(e.key, key)) return e.value;
    return std::nullopt;
}

std::vector<IniEntry> IniText::Section(std::string_view section) const {
    std::vector<IniEntry> out;
    // When no section matches, first equals the count, no entry carries that index, and the result
    // is empty.
    size_t first = sections_.size();
    for (size_t i = 0; i < sections_.size(); ++i)
        if (EqualNoCase(sections_[i], section)) {
            first = i;
            break;
        }
    for (const IniEntry& e : entries_)
        if (e.sectionIndex == first) out.push_back(e);
    return out;
}

std::string IniSetValue(std::string_view text, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value) {
    // CRLF is used for empty text, text holding any CRLF, or text without any '\n'; "a\nb" gets
    // "\n".
    const std::string_view eol = text.empty() || text.find("\r\n") != std::string_view::npos ||
                                         text.find('\n') == std::string_view::npos
                                     ? "\r\n"
                                     : "\n";
    const std::vector<Line> lines = SplitLines(text);
    const std::string newLine =
        value ? std::string(key) + "=" + std::string(*value) : std::string();

    // Locate the first section of that name: its header line and its last content line.
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        auto name = SectionName(lines[i].text);
        if (name && EqualNoCase(*name, section)) {
            header = i;
            break;
        }
    }
    std::string out;
    auto withEol = [&](size_t i) {
        // A last line without a line end gets one when something follows it.
        std::string s(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
        if (s.empty() || s.back() != '\n') s += eol;
        return s;
    };
    // A missing section is appended at the end together with the key; a removal there returns the
    // text unchanged.
    if (header == lines.size()) {
        if (!value) return std::string(text);
        out = std::string(text);
        if (!out.empty() && out.back() != '\n') out += eol;
        out += "[" + std::string(section) + "]" + std::string(eol) + newLine + std::string(eol);
        return out;
    }
    size_t end = header + 1;
    while (end < lines.size() && !SectionName(lines[end].text)) ++end;
    size_t keyLine = lines.size();
    size_t lastContent = header;
    // lastContent is the last non-blank line of the section, or the header itself, so a new key
    // goes in before trailing blank lines. Only the first matching key is replaced or dropped;
    // later duplicates stay.
    for (size_t i = header + 1; i < end; ++i) {
        if (!Trim(lines[i].text).empty()) lastContent = i;
        auto kv = SplitKeyValue(lines[i].text);
        if (kv && keyLine == lines.size() && EqualNoCase(kv->key, key)) keyLine = i;
    }
    if (keyLine == lines.size() && !value) return std::string(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == keyLine) {
            if (value) out += newLine + std::string(eol);
            continue;
        }
        const bool appendHere = keyLine == lines.size() && i == lastContent;
        // The text's last line keeps its missing line end unless the new key is appended after it.
        out += i + 1 == lines.size() && !appendHere
                   ? std::string(text.substr(lines[i].begin, lines[i].end - lines[i].begin))
                   : withEol(i);
        if (appendHere) out += newLine + std::string(eol);
    }
    return out;
}

}  // namespace corvane::host
