/*
 * Handles fixed-width NUL-padded text fields and ASCII-only case rules. Copying in and reading out
 * of fields, the case-insensitive comparisons and DOS path containment all build on UpperChar,
 * beside a lenient integer parser.
 */
#include "common/text.h"

#include <algorithm>
#include <cstring>

namespace corvane {

size_t CopyText(std::span<char> dst, std::string_view src) {
    // An empty field has no room even for the terminator, so nothing is written.
    if (dst.empty()) return 0;
    // One byte is kept for the NUL: an 8-byte field takes 7 bytes of "ABCDEFGHIJ", and the rest is
    // zeroed.
    size_t n = std::min(src.size(), dst.size() - 1);
    if (n > 0) std::memcpy(dst.data(), src.data(), n);
    std::memset(dst.data() + n, 0, dst.size() - n);
    return n;
}

size_t CopyText(std::span<uint8_t> dst, std::string_view src) {
    return CopyText(std::span<char>(reinterpret_cast<char*>(dst.data()), dst.size()), src);
}

std::string_view FieldText(std::span<const char> field) {
    const char* end = static_cast<const char*>(std::memchr(field.data(), 0, field.size()));
    return std::string_view(field.data(), end ? size_t(end - field.data()) : field.size());
}

std::string_view FieldText(std::span<const uint8_t> field) {
    return FieldText(std::span<const char>(reinterpret_cast<const char*>(field.data()), field.size()));
}

// Non-ASCII bytes pass unchanged, so EqualNoCase matches them only byte for byte.
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = UpperChar(c);
    return r;
}

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return UpperChar(x) == UpperChar(y); });
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && EqualNoCase(s.substr(s.size() - suffix.size()), suffix);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

bool WithinDosPath(std::string_view path, std::string_view dir) {
    if (dir.empty() || !StartsWithNoCase(path, dir)) return false;
    // A path ends at a boundary in three ways: the path equals dir, dir itself ends in a
    // backslash, or the next path character is a backslash.
    return path.size() == dir.size() || dir.back() == '\\' || path[dir.size()] == '\\';
}

long ParseLeadingInt(std::string_view s, long fallback) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    // A sign without digits, such as "-x", gives the fallback, not zero.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return fallback;
    unsigned long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + unsigned(s[i] - '0');
        if (v > 0xFFFFFFFFul) v = 0xFFFFFFFFul;  // saturate; callers take 16 or 32 bits
    }
    // For "  -42abc" this returns -42, because parsing stops at the 'a'.
    return neg ? -long(v) : long(v);
}

}  // namespace corvane
