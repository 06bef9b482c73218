// The INI text format shared by private-profile files and the host profile: one
// parser and one editor, so both read a file by the same rules.
//   - lines before the first section are ignored; lines starting with ';' are comments
//   - "[name]" opens a section; sections and keys match without regard to case
//   - "key = value": blanks around key and value trimmed, a value wrapped in
//     matching quotes loses them; a line without '=' inside a section is skipped
//   - the first section of a name is the one that counts, and in it the first key
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

struct IniEntry {
    std::string section, key, value;
    size_t sectionIndex = 0;  // ordinal of the section header this entry sits under
};

struct IniOptions {
    // Cut a value at " ;" (a blank followed by a semicolon). Off for the system's
    // own INI files, where such text belongs to the value; on for the host profile,
    // which documents its keys with trailing comments.
    bool trailingComments = false;
};

class IniText {
public:
    IniText() = default;
    explicit IniText(std::string_view text, IniOptions options = {});

    // The value of the first key in the first section of that name, or nullopt.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    // Every entry of the first section of that name, in file order.
    std::vector<IniEntry> Section(std::string_view section) const;
    const std::vector<IniEntry>& Entries() const { return entries_; }

private:
    std::vector<IniEntry> entries_;
    std::vector<std::string> sections_;  // header names in order
};

// Returns `text` with `key` in `section` set to `value` (replacing the first such
// key, else appended at the end of the first such section, else a new section at
// the end), or with the key removed when `value` is nullopt. Line ends follow the
// text's own (CR LF for a new text). Other lines are kept byte for byte.
std::string IniSetValue(std::string_view text, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value);

}  // namespace corvane::host
