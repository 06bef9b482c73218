/*
 * Reads and writes INI-style profiles named by DOS paths, and searches for a file along the DOS
 * directory order. A bare profile name is placed in the Windows directory and then mapped to a
 * host path. Each lookup reads the whole file (at most 64 MiB) and asks IniText for the key. Each
 * edit rereads the file under no sharing, rewrites it through IniSetValue and writes it back.
 * Fallbacks lose trailing blanks, and the string-returning lookups cut their result to leave room
 * for a terminator. ProfileSnapshot keeps one read's text, so its repeated lookups touch no file.
 */
#include "host/profile.h"

#include <cstdlib>

#include "common/text.h"
#include "host/dosnames.h"
#include "host/env.h"
#include "host/file.h"
#include "host/inifile.h"

namespace corvane::host {
namespace {

// A bare profile name lives in the Windows directory, as the system keeps its INI files.
std::string ProfileDosPath(std::string_view dosFile) {
    // Any backslash, slash or colon makes it a path: "WIN.INI" becomes WindowsDir + "\WIN.INI",
    // while "C:WIN.INI" is kept as given.
    if (dosFile.find_first_of("\\/:") == std::string_view::npos)
        return Env::Current().WindowsDir() + "\\" + std::string(dosFile);
    return std::string(dosFile);
}

// The whole file, or nothing; `missing` tells whether it failed for want of the file.
std::optional<std::string> ReadWhole(const std::string& hostPath, bool* missing = nullptr) {
    File f;
    if (!f.OpenHost(hostPath, Access::Read, Share::Read)) {
        // Only NotFound counts as missing; any other open failure leaves it false, so
        // ProfileSnapshot::Read can tell an absent file from an unreadable one.
        if (missing) *missing = f.LastError() == FileError::NotFound;
        return std::nullopt;
    }
    if (missing) *missing = false;
    uint64_t size = 0;
    // A file over 64 MiB is refused like a failed read rather than read in part.
    if (!f.Size(&size) || size > (64u << 20)) return std::nullopt;
    std::string text(size_t(size), '\0');
    long long n =
        f.ReadAt(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    if (n < 0) return std::nullopt;
    // A short read shrinks the text to the bytes actually read.
    text.resize(size_t(n));
    return text;
}

std::optional<std::string> Lookup(std::string_view section, std::string_view key,
                                  const std::string& hostFile) {
    auto text = ReadWhole(hostFile);
    if (!text) return std::nullopt;
    return IniText(*text).Find(section, key);
}

std::string TrimTrailingBlanks(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

std::string Cut(std::string value, size_t bufferSize) {
    if (bufferSize == 0) return {};
    // Keeps bufferSize-1 characters, room for a terminator: a 5-byte buffer turns "abcdef" into
    // "abcd", and size 0 gives an empty string.
    if (value.size() > bufferSize - 1) value.resize(bufferSize - 1);
    return value;
}

// A key's value, or the fallback without its trailing blanks, cut to the buffer.
std::string ValueOr(const std::optional<std::string>& value, std::string_view fallback, size_t bufferSize) {
    return Cut(value ? *value : TrimTrailingBlanks(fallback), bufferSize);
}

bool Edit(std::string_view section, std::string_view key, std::optional<std::string_view> value,
          std::string_view dosFile) {
    auto host = ToHostPath(ProfileDosPath(dosFile));
    if (!host) return false;
    File f;
    // Writing a value creates the file when it is absent. Deleting a key from a file that does not
    // exist fails rather than create an empty one. No sharing holds for the whole read, edit and
    // rewrite.
    if (!f.OpenHost(*host, Access::ReadWrite, Share::None,
                    value ? Disposition::OpenAlways : Disposition::OpenExisting))
        return false;
    uint64_t size = 0;
    if (!f.Size(&size) || size > (64u << 20)) return false;
    std::string text(size_t(size), '\0');
    long long n =
        f.ReadAt(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    if (n < 0) return false;
    text.resize(size_t(n));
    const std::string updated = IniSetValue(text, section, key, value);
    // Unchanged text is not rewritten, so deleting an absent key or writing the same value leaves
    // the file untouched.
    if (updated == text) return true;
    auto bytes =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(updated.data()), updated.size());
    // Trimming after the write drops leftover bytes when the new text is shorter than the old.
    return f.WriteAt(0, bytes) && f.SetSize(updated.size());
}

}  // namespace

size_t GetProfileString(std::string_view section, std::string_view key, std::string_view fallback,
                        std::span<char> buffer, std::string_view dosFile) {
    // An empty buffer receives nothing and 0 is returned.
    if (buffer.empty()) return 0;
    std::optional<std::string> value;
    if (auto host = ToHostPath(ProfileDosPath(dosFile))) value = Lookup(section, key, *host);
    return CopyText(buffer, value ? *value : TrimTrailingBlanks(fallback));
}

std::string GetProfileString(std::string_view section, std::string_view key,
                             std::string_view fallback, std::string_view dosFile,
                             size_t bufferSize) {
    std::optional<std::string> value;
    if (auto host = ToHostPath(ProfileDosPath(dosFile))) value = Lookup(section, key, *host);
    return ValueOr(value, fallback, bufferSize);
}

long GetProfileInt(std::string_view section, std::string_view key, long fallback,
                   std::string_view dosFile) {
    std::optional<std::string> value;
    if (auto host = ToHostPath(ProfileDosPath(dosFile))) value = Lookup(section, key, *host);
    // An unmappable path, a missing file or an absent key gives the fallback; a present key's text
    // goes to ParseLeadingInt together with the fallback.
    return value ? ParseLeadingInt(*value, fallback) : fallback;
}

bool WriteProfileString(std::string_view section, std::string_view key, std::string_view value,
                        std::string_view dosFile) {
    return Edit(section, key, value, dosFile);
}

bool DeleteProfileKey(std::string_view section, std::string_view key, std::string_view dosFile) {
    return Edit(section, key, std::nullopt, dosFile);
}

bool ProfileSnapshot::Read(std::string_view dosFile) {
    // Cleared first, so a missing or failed read leaves every lookup answering its fallback.
    text_.clear();
    auto host = ToHostPath(ProfileDosPath(dosFile));
    if (!host) return true;  // no such place: as a missing file
    bool missing = false;
    auto text = ReadWhole(*host, &missing);
    if (text) text_ = std::move(*text);
    // False only when the file exists but cannot be read.
    return text || missing;
}

std::string ProfileSnapshot::GetString(std::string_view section, std::string_view key,
                                       std::string_view fallback, size_t bufferSize) const {
    return ValueOr(IniText(text_).Find(section, key), fallback, bufferSize);
}

std::string GetHostProfileString(std::string_view section, std::string_view key,
                                 std::string_view fallback, const std::string& hostFile,
                                 size_t bufferSize) {
    return ValueOr(Lookup(section, key, hostFile), fallback, bufferSize);
}

bool SearchFile(std::string_view name, std::string* fullDosPath) {
    const Env& env = Env::Current();
    // Order: current DOS directory, Windows directory, system directory, then each path entry; the
    // first regular file found wins.
    std::vector<std::string> dirs = {CurrentDosDir(), env.WindowsDir(), env.SystemDir()};
    // A [System] Path in the host profile replaces the host's PATH entirely.
    if (env.HasValue("System", "Path")) {
        // The machine's DOS PATH as the profile gives it: directories separated by ';'.
        const std::string value = env.Value("System", "Path");
        std::string_view p = value;
        while (!p.empty()) {
            size_t semi = p.find(';');
            std::string_view entry = p.substr(0, semi);
            while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
            std::string dir = TrimTrailingBlanks(entry);
            if (!dir.empty()) dirs.push_back(dir);
            // For "C:\A; ;D:\B " the entries become "C:\A" and "D:\B"; blank entries are dropped.
            p = semi == std::string_view::npos ? std::string_view() : p.substr(semi + 1);
        }
    } else if (const char* path = std::getenv("PATH")) {
        std::string_view p = path;
        size_t pos = 0;
        // The <= also visits the empty entry after a trailing colon, which the next check skips.
        while (pos <= p.size()) {
            size_t colon = p.find(':', pos);
            if (colon == std::string_view::npos) colon = p.size();
            std::string_view entry = p.substr(pos, colon - pos);
            pos = colon + 1;
            // Only absolute host directories are converted, and one with no DOS name (empty
            // result) is skipped.
            if (entry.empty() || entry.front() != '/') continue;
            std::string dos = ToDosPath(entry);
            if (!dos.empty()) dirs.push_back(dos);
        }
    }
    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        // A backslash is added only when the directory lacks one, so "C:\" + "X.EXE" gives
        // "C:\X.EXE".
        std::string candidate = dir + (dir.back() == '\\' ? "" : "\\") + std::string(name);
        // A directory bearing the searched name is passed over.
        if (Exists(candidate) && !IsDirectory(candidate)) {
            if (fullDosPath) *fullDosPath = FullDosPath(candidate);
            return true;
        }
    }
    return false;
}

}  // namespace corvane::host
