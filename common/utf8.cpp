/*
 * Produces and checks UTF-8. ToUtf8 keeps text that passes the strict check and otherwise maps
 * each byte through a Windows-1252 table, encoding each result with AppendUtf8.
 */
#include "common/utf8.h"

namespace corvane {

void AppendUtf8(std::string* s, uint32_t c) {
    // Invalid values are replaced first, so each branch below stays within its byte count; a lone
    // 0xD800 comes out as the three bytes of U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        *s += char(c);
    } else if (c < 0x800) {
        *s += char(0xC0 | (c >> 6));
        *s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *s += char(0xE0 | (c >> 12));
        *s += char(0x80 | ((c >> 6) & 0x3F));
        *s += char(0x80 | (c & 0x3F));
    } else {
        *s += char(0xF0 | (c >> 18));
        *s += char(0x80 | ((c >> 12) & 0x3F));
        *s += char(0x80 | ((c >> 6) & 0x3F));
        *s += char(0x80 | (c & 0x3F));
    }
}

bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // A NUL byte makes the text invalid, even though UTF-8 itself allows it.
        if (c == 0) return false;
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte needs n more bytes. A lone 0xC3 at the end has n = 1 but no byte left
        // after it, so the text fails.
        if (n >= s.size() - i) return false;  // cut short
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin rejects overlong forms: 0xC0 0x80 decodes to 0, which is below 0x80 for a two-byte
        // form.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string ToUtf8(std::string_view bytes) {
    // The cut comes before validation, since IsValidUtf8 rejects any text that holds a NUL.
    if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    if (IsValidUtf8(bytes)) return std::string(bytes);
    // Windows-1252 for 0x80..0x9F; the rest of the upper half is Latin-1. The five
    // unassigned positions keep their C1 code points.
    static const uint16_t k1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    for (unsigned char c : bytes) {
        // A byte in 0x80..0x9F is looked up at c - 0x80; any other byte is taken as its own code
        // point, so 0xE9 becomes U+00E9, written as 0xC3 0xA9.
        uint32_t cp = c >= 0x80 && c < 0xA0 ? k1252[c - 0x80] : c;
        AppendUtf8(&out, cp);
    }
    return out;
}

}  // namespace corvane
