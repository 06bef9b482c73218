// Usage, version and credits boxes.
#include "shell/about.h"

#include "common/text.h"
#include "host/msgbox.h"
#include "shell/strings.h"

namespace corvane::shell {

namespace {

// The usage list is assembled in a buffer of this size, terminator included.
constexpr size_t kUsageBuffer = 512;

// Shown only for the credits request and returned as is by CreditsText, unlike the other box
// texts, which come from the string table.
constexpr std::string_view kCredits =
    "Corvane 2000\n"
    "32-bit Windows client\n\n"
    "Identifies this workstation, registers it with the site,\n"
    "tests the year-2000 rollover of its clock and keeps an\n"
    "inventory of the program files on its fixed drives.\n\n"
    "Built and tested by the Corvane 2000 team.";

void ShowInformation(std::string_view text) {
    host::MessageBox(text, LoadString(IDS_PRODUCT), host::Buttons::Ok, host::Icon::Information);
}

}  // namespace

std::string UsageText() {
    std::string text(LoadString(IDS_USAGE1));
    std::string_view more = LoadString(IDS_USAGE2);
    // Room left for the second usage part: with a 100-character first part, at most 411 more
    // characters are appended; a first part of 511 or more leaves none.
    size_t room = kUsageBuffer - 1 > text.size() ? kUsageBuffer - 1 - text.size() : 0;
    text += more.substr(0, room);
    // Cuts a first part that on its own is longer than 511 characters.
    if (text.size() > kUsageBuffer - 1) text.resize(kUsageBuffer - 1);
    return text;
}

std::string VersionText() {
    return FillText(LoadString(IDS_VERSION_FMT), {kClientVersion});
}

std::string_view CreditsText() {
    return kCredits;
}

int InfoOptions(std::string_view commandLine) {
    // The credits request is checked before any option letter, so it wins wherever it stands in
    // the text.
    if (commandLine.find(kCreditsRequest) != std::string_view::npos) {
        ShowInformation(CreditsText());
        return 0;
    }
    // Every '-' and '/' counts, wherever it stands, even inside a path.
    for (size_t i = 0; i + 1 < commandLine.size(); ++i) {
        if (commandLine[i] != '-' && commandLine[i] != '/') continue;
        // Case is ignored, so -v, -V and /v are one request; the first match from the left
        // decides, so "-v -?" shows the version.
        char c = UpperChar(commandLine[i + 1]);
        if (c == '?') {
            ShowInformation(UsageText());
            return 0;
        }
        if (c == 'V') {
            ShowInformation(VersionText());
            return 0;
        }
    }
    return 1;
}

}  // namespace corvane::shell
