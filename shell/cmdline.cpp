// Command line and confirmation box.
#include "shell/cmdline.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "common/text.h"
#include "host/file.h"
#include "host/msgbox.h"
#include "host/probes.h"
#include "shell/strings.h"

namespace corvane::shell {

namespace {

// Size of the confirmation text buffer, terminator included; ConfirmationText keeps body plus
// question within 515 characters.
constexpr size_t kConfirmBuffer = 516;
// A network form of this length or more is not used, and NetworkForm returns the drive path
// instead.
constexpr size_t kRemoteNameLimit = 256;
// More digits than this cannot name a valid count.
constexpr size_t kMaxDigits = 11;

// Only the space separates words; a tab is part of a value.
bool IsBlank(char c) {
    return c == ' ';
}

void ShowStop(std::string_view text) {
    host::MessageBox(text, LoadString(IDS_PRODUCT), host::Buttons::Ok, host::Icon::Stop);
}

void BadOption(char letter) {
    ShowStop(FillText(LoadString(IDS_BAD_OPTION), {std::string_view(&letter, 1)}));
}

void BadValue(std::string_view value, char letter) {
    ShowStop(FillText(LoadString(IDS_BAD_VALUE), {value, std::string_view(&letter, 1)}));
}

// A path on a mapped network drive in the network form of that drive:
// X:\DIR\ -> \\SERVER\VOL\DIR\. Anything else comes back unchanged.
std::string NetworkForm(const std::string& path) {
    if (path.size() < 2 || path[1] != ':') return path;
    std::string unc;
    // An unmapped drive, or one whose network name is empty, keeps its drive form.
    if (!host::NetworkName(path[0], &unc) || unc.empty()) return path;
    std::string joined = unc + path.substr(2);
    // Example: "N:\APPS\" with N mapped to "\\SRV\VOL" gives "\\SRV\VOL\APPS\".
    return joined.size() < kRemoteNameLimit ? joined : path;
}

// "\\SERVER\VOL\..." -> "SERVER".
std::string_view ServerNameOf(std::string_view unc) {
    // Expects a leading "\\"; the server name runs to the next backslash or the end. Server only
    // stores paths that passed that check.
    std::string_view rest = unc.substr(2);
    return rest.substr(0, rest.find('\\'));
}

// Walks the command line once, left to right, with `pos` as the cursor. It writes straight into
// the caller's ScanSettings and the shared ClientState, so options applied before a later error
// stay applied.
struct Parser {
    std::string_view text;
    size_t pos = 0;
    ScanSettings& settings;
    ClientState& client;
    bool limitGiven = false;
    bool confirm = false;
    bool asked = false;  // the confirmation box was shown

    bool AtEnd() const { return pos >= text.size(); }
    void SkipBlanks() {
        while (!AtEnd() && IsBlank(text[pos])) ++pos;
    }
    // Clamped so a start past the end gives an empty view instead of an out-of-range exception.
    std::string_view Rest(size_t from) const { return text.substr(std::min(from, text.size())); }

    // The value of -d, -f, -p or -s. Returns false with the value text for the message.
    bool ReadNumber(uint32_t* number, std::string* bad) {
        // Blanks may sit between the letter and the number: "-d 50" and "-d50" both read 50.
        SkipBlanks();
        size_t start = pos;
        size_t digits = 0;
        // A non-digit or a twelfth digit fails at once, and the message shows the rest of the line
        // from the number's start.
        while (!AtEnd() && !IsBlank(text[pos]) && text[pos] != '-' && text[pos] != '/') {
            char c = text[pos];
            if (c < '0' || c > '9' || ++digits > kMaxDigits) {
                *bad = std::string(Rest(start));
                return false;
            }
            ++pos;
        }
        // A sign where the number ends, after digits ("-d5-f") or with none ("-d -f"), is refused
        // with a single space as the shown value.
        if (!AtEnd() && (text[pos] == '-' || text[pos] == '/')) {
            *bad = " ";
            return false;
        }
        std::string_view written = text.substr(start, pos - start);
        uint32_t value = 0;  // wraps like the 32-bit conversion; the re-check catches it
        for (char c : written) value = value * 10u + uint32_t(c - '0');
        // The re-check refuses leading zeros and wrapped values: "007" converts to 7, whose text
        // differs, and "4294967296" wraps to 0 and fails here too.
        if (std::to_string(value) != written) {
            *bad = std::string(Rest(start));
            return false;
        }
        // Only a plain "0" gets this far with a zero value.
        if (value == 0) {
            *bad = "0";
            return false;
        }
        *number = value;
        return true;
    }

    // Any option without a value must be followed by a blank, another option or the end.
    bool CheckNoValue(std::string* bad) {
        SkipBlanks();
        // Blanks are skipped first, so any word after a flag that is not another option fails,
        // glued ("-nx") or not ("-n x").
        if (AtEnd() || IsBlank(text[pos]) || text[pos] == '-' || text[pos] == '/') return true;
        *bad = std::string(Rest(pos));
        return false;
    }

    void SetFlag(uint32_t bit, bool on) {
        if (on)
            client.RunFlags |= bit;
        else
            client.RunFlags &= ~bit;
    }

    int Limit(char letter, uint32_t number) {
        // Once -a has set server mode, later limits are parsed but ignored; earlier ones were
        // cleared by Server.
        if (client.RunFlags & ServerMode) return 1;
        // Percent is bounded by 100, the others by 65535 so the value fits the 16-bit field: "-p
        // 101" or "-d 70000" is refused with the number shown.
        uint32_t bound = letter == 'P' ? 100 : 65535;
        if (number > bound) {
            BadValue(std::to_string(number), letter);
            return 0;
        }
        uint16_t ScanSettings::*field = nullptr;
        uint32_t bit = 0;
        // Only D, F, P and S reach here, so the default case is S.
        switch (letter) {
            case 'D':
                field = &ScanSettings::MaxDirectories, bit = LimitDirs;
                break;
            case 'F':
                field = &ScanSettings::MaxFilesScanned, bit = LimitFiles;
                break;
            case 'P':
                field = &ScanSettings::PercentOfDisk, bit = LimitPercent;
                break;
            default:
                field = &ScanSettings::MaxSeconds, bit = LimitSeconds;
                break;
        }
        settings.*field = uint16_t(number);
        limitGiven = true;
        // Any limit turns HighImpact on, and limitGiven makes a later -w leave it on.
        SetFlag(HighImpact, true);
        SetFlag(bit, number != 0);
        return 1;
    }

    int Server() {
        SkipBlanks();
        std::string value;
        // A quoted value may hold blanks but must be closed. An unquoted one must start with "\\"
        // or a drive letter and colon, and it ends at the first blank.
        if (!AtEnd() && text[pos] == '"') {
            size_t close = text.find('"', pos + 1);
            if (close == std::string_view::npos) {
                ShowStop(LoadString(IDS_BAD_SERVER));
                return 0;
            }
            value = std::string(text.substr(pos + 1, close - pos - 1));
            pos = close + 1;
        } else {
            bool unc = text.substr(pos).starts_with("\\\\");
            bool drive = pos + 1 < text.size() &&
                         std::isalpha(static_cast<unsigned char>(text[pos])) &&
                         text[pos + 1] == ':';
            if (!unc && !drive) {
                ShowStop(LoadString(IDS_BAD_SERVER));
                return 0;
            }
            size_t end = pos;
            while (end < text.size() && !IsBlank(text[end])) ++end;
            value = std::string(text.substr(pos, end - pos));
            pos = end;
        }
        // A drive letter alone, or a drive-relative path, is taken from the root.
        if (value.size() >= 2 && value[1] == ':' && (value.size() == 2 || value[2] != '\\'))
            value.insert(2, "\\");
        // Only a quoted "" can leave the value empty here.
        if (value.empty()) {
            ShowStop(LoadString(IDS_BAD_SERVER));
            return 0;
        }
        if (value.back() != '\\') value.push_back('\\');

        // Only a network path names a share: a path rooted on the current drive (one
        // leading backslash, as a quoted value can give) is a local directory, and a
        // share needs its server's name.
        std::string path = NetworkForm(value);
        // A value still in drive form after NetworkForm (an unmapped drive) fails here, and so
        // does one that starts with three backslashes, which has no server name.
        if (!path.starts_with("\\\\") || path.size() < 3 || path[2] == '\\') {
            ShowStop(LoadString(IDS_BAD_SERVER));
            return 0;
        }
        if (path.back() != '\\') path.push_back('\\');
        // Finds the backslash that ends the server name; a share name must follow it, so "\\SRV\"
        // alone is refused.
        size_t third = std::string::npos;
        for (size_t i = 0, n = 0; i < path.size(); ++i)
            if (path[i] == '\\' && ++n == 3) {
                third = i;
                break;
            }
        if (third == std::string::npos || third + 1 >= path.size()) {
            ShowStop(LoadString(IDS_BAD_SERVER));
            return 0;
        }

        host::DirEnum search;
        host::DirEntry first;
        // The share must be listable and return at least one entry; otherwise it is reported as
        // unreadable under its network path.
        bool found = search.Open(path) && search.Next(&first);
        search.Close();
        if (!found) {
            ShowStop(FillText(LoadString(IDS_CANNOT_READ), {path}));
            return 0;
        }

        SetFlag(ServerMode, true);
        // Each further -a must name the same server as the first, compared without case; several
        // shares of that server are all listed.
        if (!client.ServerList.empty() &&
            !EqualNoCase(ServerNameOf(client.ServerList.front()), ServerNameOf(path))) {
            host::MessageBox(LoadString(IDS_ONE_SERVER), LoadString(IDS_PRODUCT), host::Buttons::Ok,
                             host::Icon::Exclamation);
            return 0;
        }
        client.ServerList.push_back(path);

        // Server mode drops every limit, -w and -b, whether given before -a or after it, and scans
        // at high impact.
        settings = ScanSettings{};
        client.RunFlags &=
            ~uint32_t(LimitDirs | LimitFiles | LimitPercent | LimitSeconds | LowImpact | BiosTest);
        SetFlag(HighImpact, true);
        return 1;
    }

    int Sibling() {
        // After "-Z" the next character must be an uppercase 'Z' (as in "-ZZabc"): the rest of
        // that word is skipped and FromSibling is set.
        if (!AtEnd() && text[pos] == 'Z') {
            while (!AtEnd() && !IsBlank(text[pos])) ++pos;
            SetFlag(FromSibling, true);
            return 1;
        }
        // "Y_" is accepted and sets nothing; text glued after it is read as the next word and
        // fails unless it starts with a sign.
        if (pos + 1 < text.size() && text[pos] == 'Y' && text[pos + 1] == '_') {
            pos += 2;
            return 1;
        }
        BadOption('Z');
        return 0;
    }

    int Run() {
        // Only the server list is reset; RunFlags already set in ClientState stay unless an option
        // clears them.
        client.ServerList.clear();
        for (;;) {
            SkipBlanks();
            if (AtEnd()) break;
            // Every word must start with '-' or '/'; a bare word ends the parse with a stop box.
            if (text[pos] != '-' && text[pos] != '/') {
                ShowStop(LoadString(IDS_NEED_DASH));
                return 0;
            }
            ++pos;
            // A lone sign at the very end is ignored.
            if (AtEnd()) break;
            char letter = UpperChar(text[pos++]);

            bool valid = true;
            uint32_t number = 0;
            std::string bad;
            // An unknown letter still has its value checked, but the unknown-option message is
            // shown first.
            bool known = std::string_view("DFPSWNBLCAZ").find(letter) != std::string_view::npos;
            if (!AtEnd()) {
                switch (letter) {
                    case 'D':
                    case 'F':
                    case 'P':
                    case 'S':
                        valid = ReadNumber(&number, &bad);
                        break;
                    case 'A':
                    case 'Z':
                        break;
                    default:
                        valid = CheckNoValue(&bad);
                        break;
                }
            }
            if (!known) {
                BadOption(letter);
                return 0;
            }
            if (!valid) {
                BadValue(bad, letter);
                return 0;
            }

            int ok = 1;
            switch (letter) {
                case 'D':
                case 'F':
                case 'P':
                case 'S':
                    ok = Limit(letter, number);
                    break;
                case 'W':
                    // Ignored in server mode. Otherwise HighImpact is turned off only when no
                    // limit came before, and LowImpact is always set.
                    if (client.RunFlags & ServerMode) break;
                    if (!limitGiven) SetFlag(HighImpact, false);
                    SetFlag(LowImpact, true);
                    break;
                case 'N':
                    SetFlag(RescanNow, true);
                    break;
                case 'B':
                    if (!(client.RunFlags & ServerMode)) SetFlag(BiosTest, true);
                    break;
                case 'L':
                    SetFlag(LoginScript, true);
                    break;
                case 'C':
                    // The box is shown only after the whole line has parsed, so a later error ends
                    // the run without asking.
                    confirm = true;
                    break;
                case 'Z':
                    ok = Sibling();
                    break;
                case 'A':
                    ok = Server();
                    break;
            }
            if (!ok) return 0;
        }
        if (!confirm) return 1;
        // Answering No returns 0 with `asked` set, which ParseCommandLine reports as declined.
        asked = true;
        return host::MessageBox(ConfirmationText(settings), LoadString(IDS_PRODUCT),
                                host::Buttons::YesNo, host::Icon::Question) == host::kIdYes
                   ? 1
                   : 0;
    }
};

}  // namespace

std::string ConfirmationText(const ScanSettings& settings) {
    // Flags and the library directory come from the shared client state, so the text reflects
    // RunFlags as they are at the time of the call.
    const ClientState& c = Client();
    uint32_t flags = c.RunFlags;
    std::string body(LoadString(IDS_LIBRARY));
    body += ":\t";
    body += c.LibraryDirectory;
    body += "\n\n";
    body += LoadString(IDS_CLIENT_WILL);
    body += "\n";
    if (flags & BiosTest) {
        body += LoadString(IDS_TEST_BIOS);
        body += "\n";
    }
    constexpr uint32_t kLimitBits = LimitDirs | LimitFiles | LimitPercent | LimitSeconds;
    // Low impact with no limit gives the low-impact text alone; otherwise the high-impact sentence
    // is built, and LowImpact adds its follow-up.
    if (!(flags & kLimitBits) && (flags & LowImpact)) {
        body += LoadString(IDS_SCAN_LOW);
    } else {
        struct Item {
            uint32_t bit;
            int id;
            uint16_t value;
        };
        const Item items[] = {
            {LimitDirs, IDS_LIMIT_DIRS, settings.MaxDirectories},
            {LimitFiles, IDS_LIMIT_FILES, settings.MaxFilesScanned},
            {LimitPercent, IDS_LIMIT_PERCENT, settings.PercentOfDisk},
            {LimitSeconds, IDS_LIMIT_SECONDS, settings.MaxSeconds},
        };
        std::string list;
        for (const Item& item : items) {
            if (!(flags & item.bit)) continue;
            if (!list.empty()) list += ", ";
            // Example: with "-s 30 -d 50" the list holds the directories text with 50, then ", ",
            // then the seconds text with 30, always in D, F, P, S order.
            list += FillText(LoadString(item.id), {std::to_string(item.value)});
        }
        std::string extent = list.empty() ? std::string(LoadString(IDS_UNTIL_FINISHED))
                                          : FillText(LoadString(IDS_LIMITED_BY), {list});
        body += FillText(LoadString(IDS_SCAN_HIGH_FMT), {extent});
        if (flags & LowImpact) {
            body += "  ";
            body += LoadString(IDS_THEN_LOW);
        }
    }
    body += "\n";
    if (flags & RescanNow) {
        body += LoadString(IDS_NEW_SCAN);
        body += "\n";
    }
    // The box text lives in a 516-byte buffer; a long library path shortens the
    // body, never the question.
    std::string_view question = LoadString(IDS_PROCEED);
    // With a 40-character question the body keeps at most 475 characters.
    size_t room = kConfirmBuffer - 1 - question.size();
    if (body.size() > room) body.resize(room);
    return body + std::string(question);
}

int ParseCommandLine(std::string_view commandLine, ScanSettings& settings, bool* declined) {
    // The parser binds `settings` and Client() by reference, so every accepted option writes
    // through to them.
    Parser parser{commandLine, 0, settings, Client()};
    const int go = parser.Run();
    // True only when the box was shown and answered No; a parse error leaves it false, and a null
    // pointer skips the report.
    if (declined) *declined = !go && parser.asked;
    return go;
}

}  // namespace corvane::shell
