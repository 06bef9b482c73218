// Private-profile (INI) files with the rules Windows applies: sections and keys
// without regard to case, the first match wins, defaults, values cut at the
// caller's buffer size, surrounding blanks and quotes of a value removed.
// Malformed lines are skipped. Paths are DOS paths.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace corvane::host {

// Copies the value (or `fallback`) into `buffer`, cut to buffer.size() - 1
// characters and NUL-terminated. Returns the number of characters copied.
size_t GetProfileString(std::string_view section, std::string_view key,
                        std::string_view fallback, std::span<char> buffer,
                        std::string_view dosFile);
// Convenience: the same with a buffer of `bufferSize` bytes.
std::string GetProfileString(std::string_view section, std::string_view key,
                             std::string_view fallback, std::string_view dosFile,
                             size_t bufferSize = 256);
// Leading decimal number of the value, or `fallback` when the key is missing or
// holds no number.
long GetProfileInt(std::string_view section, std::string_view key, long fallback,
                   std::string_view dosFile);
// Writes or replaces a key; a null value (std::nullopt-like: `remove` true) deletes it.
bool WriteProfileString(std::string_view section, std::string_view key,
                        std::string_view value, std::string_view dosFile);
bool DeleteProfileKey(std::string_view section, std::string_view key, std::string_view dosFile);

// A whole profile read once, for a caller that takes several keys together: they all
// come from one reading of the file, and a file that is there but cannot be read is
// told apart from one that lacks a key.
class ProfileSnapshot {
public:
    // False when the file exists but could not be read whole; a missing file reads as
    // an empty profile.
    bool Read(std::string_view dosFile);
    // GetProfileString's rules on what was read.
    std::string GetString(std::string_view section, std::string_view key, std::string_view fallback,
                          size_t bufferSize = 256) const;

private:
    std::string text_;
};

// The same rules on a host file, for files outside the DOS name space.
std::string GetHostProfileString(std::string_view section, std::string_view key,
                                 std::string_view fallback, const std::string& hostFile,
                                 size_t bufferSize = 256);

// Finds a bare file name as the system's search does: the current directory, the
// Windows directory, the system directory, then the PATH directories. Returns the
// full DOS path, or false.
bool SearchFile(std::string_view name, std::string* fullDosPath);

}  // namespace corvane::host
