// UTF-8 for texts of the files shown or stored outside them: names are kept as the
// host gave them, which is UTF-8 on a modern system and a Windows code page on an
// old one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Appends code point `c` as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void AppendUtf8(std::string* s, uint32_t c);
// Well-formed UTF-8 (no overlong forms, no surrogates) without NUL bytes.
bool IsValidUtf8(std::string_view bytes);
// The text as valid UTF-8: kept when it already is, else each byte mapped as
// Windows-1252. A NUL byte ends the text.
std::string ToUtf8(std::string_view bytes);

}  // namespace corvane
