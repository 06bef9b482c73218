// Bounded texts for fixed-width fields and buffers: a longer value is cut, never
// written past its field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// Copies `src` into `dst` as a NUL-terminated text, cut to dst.size() - 1 bytes;
// the rest of the field is zero-filled. Returns the number of text bytes written.
size_t CopyText(std::span<char> dst, std::string_view src);
size_t CopyText(std::span<uint8_t> dst, std::string_view src);

// Reads a NUL-terminated text from a fixed field; without a NUL the whole field is taken.
std::string_view FieldText(std::span<const char> field);
std::string_view FieldText(std::span<const uint8_t> field);

// ASCII upper- and lower-casing, as the system's own upper-casing does for DOS names.
char UpperChar(char c);
std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
bool EqualNoCase(std::string_view a, std::string_view b);
bool EndsWithNoCase(std::string_view s, std::string_view suffix);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
// A DOS path lies within `dir` when `dir` begins it (without regard to case) and ends
// there at a path boundary: \\SRV\VOL\DIR lies within \\SRV\VOL, \\SRV\VOLUME does not.
bool WithinDosPath(std::string_view path, std::string_view dir);

// Parses a decimal integer the way the profile reader takes one: leading blanks, an
// optional sign, digits up to the first non-digit; no digits gives `fallback`.
long ParseLeadingInt(std::string_view s, long fallback);

}  // namespace corvane
