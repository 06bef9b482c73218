// A small JSON reader for tests that read what the programs print: objects,
// arrays, strings (with \u escapes), numbers, true, false and null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testsupport {

// Parses one JSON text into a tree of Json values. JsonReader walks a string_view with a single
// cursor: Value looks at the first non-space character and recurses for object members and array
// items, Str decodes strings, and a bare run of number characters is kept as text. Read succeeds
// only when nothing but whitespace follows the value. Lookups by key go through operator[], which
// gives a shared null value for a missing member, so chains of lookups keep returning that null
// value instead of failing.
struct JsonMember;

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    std::string text;  // a number's digits, or a string with every \u escape below 0x100
                       // as one byte and the others as UTF-8
    std::vector<Json> items;
    // An object's members in the order they were read. A struct of its own, not a
    // std::pair: a pair of the incomplete Json inside Json is refused by clang's
    // checks of libstdc++'s type traits.
    std::vector<JsonMember> members;

    const Json& operator[](std::string_view key) const;
    // Parses the kept digit text, so "42" gives 42; any kind other than Number gives 0.
    long long Int() const { return kind == Number ? std::stoll(text) : 0; }
};

struct JsonMember {
    std::string key;
    Json value;
};

// Members are scanned in the order read, so with a duplicate key the first one wins. A missing
// key, or any value that is not an object, gives the function-local static null; it lives for the
// whole program, so the returned reference stays valid.
inline const Json& Json::operator[](std::string_view key) const {
    static const Json kNull;
    for (const auto& [k, v] : members)
        if (k == key) return v;
    return kNull;
}

class JsonReader {
public:
    explicit JsonReader(std::string_view s) : s_(s) {}
    // False when the text is not one whole JSON value.
    bool Read(Json* out) {
        if (!Value(out)) return false;
        // Whitespace may follow the value, but any other text, as in "1 2", makes the read fail.
        Space();
        return at_ == s_.size();
    }

private:
    void Space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
    }
    bool Literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off word such as "tru" compares unequal
        // instead of reading past the end.
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    bool Str(std::string* out) {
        if (at_ >= s_.size() || s_[at_] != '"') return false;
        ++at_;
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (c != '\\') {
                *out += c;
                continue;
            }
            // A backslash as the last character leaves no escape to read.
            if (at_ >= s_.size()) return false;
            c = s_[at_++];
            switch (c) {
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'u': {
                    if (at_ + 4 > s_.size()) return false;
                    const unsigned v = unsigned(std::stoul(std::string(s_.substr(at_, 4)), nullptr, 16));
                    at_ += 4;
                    if (v < 0x100) {
                        *out += char(v);
                    } else if (v < 0x800) {
                        *out += char(0xC0 | (v >> 6));
                        *out += char(0x80 | (v & 0x3F));
                    } else {
                        *out += char(0xE0 | (v >> 12));
                        *out += char(0x80 | ((v >> 6) & 0x3F));
                        *out += char(0x80 | (v & 0x3F));
                    }
                    break;
                }
                default: *out += c;
            }
        }
        // Running out of text before the closing quote fails the string.
        if (at_ >= s_.size()) return false;
        ++at_;
        return true;
    }
    bool Value(Json* out) {
        Space();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{') {
            out->kind = Json::Object;
            ++at_;
            Space();
            // An empty object is taken here. After that each member must start with a string key,
            // so a trailing comma before the closing brace fails in Str.
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
            for (;;) {
                Space();
                std::string key;
                Json v;
                if (!Str(&key)) return false;
                Space();
                if (at_ >= s_.size() || s_[at_++] != ':' || !Value(&v)) return false;
                out->members.push_back({std::move(key), std::move(v)});
                Space();
                if (at_ < s_.size() && s_[at_] == ',') { ++at_; continue; }
                // Anything but a comma or the closing brace after a member fails the whole object.
                return at_ < s_.size() && s_[at_++] == '}';
            }
        }
        if (c == '[') {
            out->kind = Json::Array;
            ++at_;
            Space();
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
            for (;;) {
                Json v;
                // A trailing comma, as in [1,], fails here because ] cannot start a value.
                if (!Value(&v)) return false;
                out->items.push_back(std::move(v));
                Space();
                if (at_ < s_.size() && s_[at_] == ',') { ++at_; continue; }
                return at_ < s_.size() && s_[at_++] == ']';
            }
        }
        // The comma operator sets the kind first; the result is whatever Str returns.
        if (c == '"') return out->kind = Json::String, Str(&out->text);
        if (Literal("true")) return out->kind = Json::Bool, out->boolean = true, true;
        if (Literal("false")) return out->kind = Json::Bool, true;
        if (Literal("null")) return out->kind = Json::Null, true;
        // Any run of digits and the characters + - . e E is taken as a number without checking its
        // form. The text is kept as written, and Int parses it later.
        const size_t start = at_;
        while (at_ < s_.size() && (std::string_view("+-.eE").find(s_[at_]) != std::string_view::npos ||
                                   (s_[at_] >= '0' && s_[at_] <= '9')))
            ++at_;
        if (at_ == start) return false;
        out->kind = Json::Number;
        out->text = std::string(s_.substr(start, at_ - start));
        return true;
    }
    std::string_view s_;
    size_t at_ = 0;
};

inline bool ParseJson(std::string_view text, Json* out) { return JsonReader(text).Read(out); }

}  // namespace corvane::testsupport
