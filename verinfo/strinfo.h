// Decoder of a string-information block as the version reader hands it out: the
// name strings (CompanyName, ProductName, FileVersion ...) of every string table in
// it, for the site's tools. The block starts at the key of its StringFileInfo child
// and is as long as that child; both the 16-bit layout (single-byte keys and
// values) and the 32-bit layout (UTF-16) are read. Every length is checked against
// the block; a string that does not fit is left out, never read past.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane {

struct VersionString {
    std::string table;  // "040904E4": language and code page
    std::string key;
    std::string value;  // 32-bit layout: UTF-8; 16-bit layout: the stored bytes
};

std::vector<VersionString> DecodeStringInfo(std::span<const uint8_t> block);

// The first value of `key` (exact match), or empty.
std::string VersionStringValue(const std::vector<VersionString>& strings, std::string_view key);

// "a.b.c.d" of a fixed version record's high and low words.
std::string DottedVersion(uint32_t high, uint32_t low);

}  // namespace corvane
