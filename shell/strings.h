// The client's string table: every text a user sees, loaded by number.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::shell {

// The numbers are keys looked up in kStringTable, not positions in it.
enum StringId : int {
    IDS_PRODUCT = 19,
    IDS_VERSION_FMT = 21,
    IDS_USAGE1 = 4268,
    IDS_USAGE2 = 4269,
    IDS_VIDUDU_OPT = 4270,
    IDS_VIDUDU_LIB = 4271,
    IDS_SCAN_HIGH_FMT = 4281,
    IDS_LIMIT_SECONDS = 4282,
    IDS_LIMIT_DIRS = 4283,
    IDS_LIMIT_FILES = 4284,
    IDS_LIMIT_PERCENT = 4285,
    IDS_SCAN_LOW = 4286,
    IDS_CLOSE_QUESTION = 4289,
    IDS_LIMITED_BY = 4290,
    IDS_ONE_SERVER = 4310,
    IDS_LIBRARY = 4311,
    IDS_UNKNOWN = 4313,
    IDS_THEN_LOW = 4317,
    IDS_PROCEED = 4318,
    IDS_BAD_VALUE = 4319,
    IDS_BAD_OPTION = 4320,
    IDS_BAD_SERVER = 4321,
    IDS_CANNOT_READ = 4322,
    IDS_UNTIL_FINISHED = 4323,
    IDS_NEED_DASH = 4324,
    IDS_BEGIN_SCAN = 4326,
    IDS_TEST_BIOS = 4327,
    IDS_NEW_SCAN = 4328,
    IDS_CLIENT_WILL = 4329,
};

struct StringEntry {
    int id;
    std::string_view text;
};

// The order of entries does not matter to LoadString. If an id appeared twice, its first entry
// would win.
inline constexpr StringEntry kStringTable[] = {
    {IDS_PRODUCT, "Corvane 2000"},
    {IDS_VERSION_FMT, "Version %s"},
    {IDS_USAGE1,
     "cvscan32 \n\t[-d(max directories to scan)]\n\t[-f(max files to scan)]\n\t[-p(percent of "
     "used space to scan)]\n\t[-s(max seconds to scan)]\n\t[-a(server to scan)]\n\t[-w] (low "
     "impact mode)"},
    {IDS_USAGE2,
     "\n\t[-n] (restart scan now)\n\t[-b] (test BIOS year 2000 compatibility)\n\t[-c] "
     "(configuration state)\n\t[-l] (login script)\n\t[-v] (version information)\n\t[-?] (this "
     "message box)"},
    {IDS_VIDUDU_OPT, "VIDUDU.OPT"},
    {IDS_VIDUDU_LIB, "VIDUDU.LIB"},
    {IDS_SCAN_HIGH_FMT, "* Scan for files at high impact%s."},
    {IDS_LIMIT_SECONDS, "%d seconds"},
    {IDS_LIMIT_DIRS, "%d directories"},
    {IDS_LIMIT_FILES, "%d files"},
    {IDS_LIMIT_PERCENT, "%d%% of the disk"},
    {IDS_SCAN_LOW, "* Scan for files at a continuous low impact."},
    {IDS_CLOSE_QUESTION,
     "The scan is not yet complete on this machine.  If you close now, you will have an "
     "incomplete set of information.\nDo you wish to close?"},
    {IDS_LIMITED_BY, " (limited by %s)"},
    {IDS_ONE_SERVER, "Please only use one (1) server."},
    {IDS_LIBRARY, "Library"},
    {IDS_UNKNOWN, "_Unknown"},
    {IDS_THEN_LOW, "Followed by a low impact scan of the rest of the drive(s)."},
    {IDS_PROCEED, "\n\nProceed with scan?"},
    {IDS_BAD_VALUE, "The value %s is an invalid value for command line option -%c."},
    {IDS_BAD_OPTION, "The option -%c is an invalid command line option."},
    {IDS_BAD_SERVER, "Please enter a valid network server and volume."},
    {IDS_CANNOT_READ,
     "Cannot read from %s.  Either it does not exist or you do not have read permissions."},
    {IDS_UNTIL_FINISHED, " until finished"},
    {IDS_NEED_DASH, "Please use a / or - in front of your command line arguments."},
    {IDS_BEGIN_SCAN, "%s is beginning Corvane 2000 file scan."},
    {IDS_TEST_BIOS, "* Test the bios."},
    {IDS_NEW_SCAN, "* Start a new scan if necessary."},
    {IDS_CLIENT_WILL, "The client will:"},
};

// The text of string `id`, or empty when the table has none.
constexpr std::string_view LoadString(int id) {
    // A linear search; being constexpr, it also works at compile time.
    for (const StringEntry& e : kStringTable)
        if (e.id == id) return e.text;
    // An id with no entry gives an empty text, and FillText then yields an empty string.
    return {};
}

// Fills the conversions of a table text (%s, %c, %d, %u, %lu) in order with the
// given argument texts; "%%" gives "%". Missing arguments leave nothing behind.
inline std::string FillText(std::string_view format, std::initializer_list<std::string_view> args) {
    // Example: "%d%% of the disk" with {"40"} gives "40% of the disk". The argument texts are
    // inserted as given, whatever the conversion letter.
    std::string out;
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A lone '%' at the end of the format is copied as it is.
        if (c != '%' || i + 1 >= format.size()) {
            out.push_back(c);
            continue;
        }
        char k = format[i + 1];
        if (k == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < format.size() && format[j] == 'l') ++j;
        if (j < format.size() &&
            (format[j] == 's' || format[j] == 'c' || format[j] == 'd' || format[j] == 'u')) {
            // A conversion without an argument disappears from the output, and extra arguments are
            // ignored.
            if (next != args.end()) out += *next++;
            // The loop's increment then steps past the conversion letter.
            i = j;
            continue;
        }
        // An unknown conversion such as "%x" keeps its '%'. The following character is copied on
        // the next pass, so "%x" stays as it is.
        out.push_back(c);
    }
    return out;
}

}  // namespace corvane::shell
