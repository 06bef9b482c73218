// Feeds arbitrary text to the INI reader and editor: every lookup and every edit
// must stay inside the text, and an edit must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool comments : {false, true}) {
        corvane::host::IniText ini(text, {.trailingComments = comments});
        for (const auto& e : ini.Entries()) (void)ini.Find(e.section, e.key);
        (void)ini.Find("Tallymark", "LibraryDirectory");
    }
    // Use the first line's words as section and key for an edit.
    std::string_view first = text.substr(0, text.find('\n'));
    std::string section(first.substr(0, first.size() / 2));
    std::string key(first.substr(first.size() / 2));
    auto clean = [](std::string& s) {
        std::string out;
        for (char c : s)
            if (c >= 'A' && c <= 'z' && c != '[' && c != ']' && c != ';' && c != '=') out += c;
        s = out;
    };
    clean(section);
    clean(key);
    if (section.empty() || key.empty()) return 0;
    std::string edited = corvane::host::IniSetValue(text, section, key, std::string_view("v1"));
    auto back = corvane::host::IniText(edited).Find(section, key);
    if (!back || *back != "v1") std::abort();
    std::string removed = corvane::host::IniSetValue(edited, section, key, std::nullopt);
    (void)corvane::host::IniText(removed).Find(section, key);
    return 0;
}
