// Library settings and the site's scan options.
#include "shell/settings.h"

#include "common/codec.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/file.h"
#include "host/profile.h"
#include "shell/strings.h"
#include "tmshare/library.h"

namespace corvane::shell {

namespace {

constexpr std::string_view kSection = "Tallymark";
// Size of the reader's buffer for each profile string; a completed VIDUDU.INI path that reaches
// this length is not taken.
constexpr size_t kPathBuffer = 256;
// Options are read under the name of the module that owned the fall-back once.
constexpr std::string_view kSource = "..\\Util";

void SetDefaultExtensions(ClientState& c) {
    c.ExtensionList = std::string(kDefaultExtensions);
    c.hasExtensionList = true;
}

// The record could not supply the options, so only the continuous low-impact scan runs, over the
// default extensions.
void FallBackToLowImpact(ClientState& c) {
    c.RunFlags &= ~uint32_t(HighImpact);
    c.RunFlags |= LowImpact;
    SetDefaultExtensions(c);
}

bool IsFile(const std::string& dosPath) {
    return host::Exists(dosPath) && !host::IsDirectory(dosPath);
}

// The stored words, cut to the reader's buffer. A text that filled the buffer may
// have been cut inside a word: that part word is dropped, never scanned as a pattern.
std::string WholeWords(std::string text, std::span<const uint8_t> options) {
    // The stored length counts units of up to four characters, so the full text may be longer than
    // the buffer the reader filled.
    int16_t units = GetI16(options, opt::kExtensionLength);
    bool maybeCut = units > 0 && 4u * uint32_t(units) > kExtensionTextBuffer - 1 &&
                    text.size() >= kExtensionTextBuffer - 1;
    // A cut text that ends in a blank lost no part of a word. Otherwise the last word goes: "EXE
    // COM DL" becomes "EXE COM", and a single word with no blank becomes empty.
    if (maybeCut && !text.empty() && text.back() != ' ') {
        size_t blank = text.rfind(' ');
        text.resize(blank == std::string::npos ? 0 : blank);
        while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    return text;
}

// A data file's path may hold at most kMaxFullPath characters, and the longest
// name the library holds is a result file's.
constexpr std::string_view kLongestLibraryFileName = "F32766.Y2K";
// The directory ends in its separator, so a file name is appended directly: the directory may hold
// kMaxFullPath minus the 10 characters of "F32766.Y2K".
constexpr size_t kMaxUsableLibraryDirectory = kMaxFullPath - kLongestLibraryFileName.size();

// Takes `dir` as the library directory when its files can be named; else 0 with
// the reason, which goes to the log as well.
int TakeLibraryDirectory(ClientState& c, const std::string& dir, std::string* why) {
    // Level 1 of CV_REPORT puts the same text in the log that `why` hands to the caller.
    if (dir.size() > kMaxUsableLibraryDirectory) {
        std::string text = "The library directory " + dir + " is " + std::to_string(dir.size()) +
                           " characters long; with its file names it may have at most " +
                           std::to_string(kMaxUsableLibraryDirectory) + ".";
        CV_REPORT(kSource, text.c_str(), 1);
        if (why) *why = text;
        return 0;
    }
    c.LibraryDirectory = dir;
    return 1;
}

}  // namespace

// VAV.INI is found first and names VIDUDU.INI. A StandAlone key then takes precedence; otherwise
// the Library key of VIDUDU.INI gives the directory.
int ReadLibrarySettings(std::string* why) {
    ClientState& c = Client();
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return 0;
    };
    std::string vav;
    if (!FindHdcIni(&vav))
        return fail("No VAV.INI beside the program, in the current directory or on the path.");

    // Cleared so that a missing or unusable VIDUDU.INI leaves it empty for the test below.
    c.ViduduIniPath.clear();
    std::string named = host::GetProfileString(kSection, "VIDUDU.INI", "", vav, kPathBuffer);
    if (!named.empty()) {
        std::string path = CompleteViduduIniPath(named, kPathBuffer);
        if (path.size() < kPathBuffer && IsFile(path)) c.ViduduIniPath = path;
    }

    std::string standAlone = host::GetProfileString(kSection, "StandAlone", "", vav, kPathBuffer);
    // In StandAlone mode no Library key is read, and ViduduIniPath is overwritten with the
    // directory itself, even when a valid VIDUDU.INI was found.
    if (!standAlone.empty()) {
        std::string dir = Upper(TerminateDirectory(standAlone));
        if (!TakeLibraryDirectory(c, dir, why)) return 0;
        c.RunFlags |= StandAloneMode;
        c.ViduduIniPath = dir;
        return 1;
    }

    // The message tells a VAV.INI that names nothing from one that names a file that is missing or
    // is a directory.
    if (c.ViduduIniPath.empty())
        return fail(named.empty() ? vav + " names no VIDUDU.INI."
                                  : vav + " names " + named + ", which does not exist.");
    std::string library =
        host::GetProfileString(kSection, "Library", "", c.ViduduIniPath, kPathBuffer);
    if (library.empty()) return fail(c.ViduduIniPath + " names no library.");
    return TakeLibraryDirectory(c, Upper(TerminateDirectory(library)), why);
}

// Leading and repeated blanks are skipped. "EXE  COM" gives "*.EXE", then a comma because text
// remains, then "*.COM", so the result is "*.EXE,*.COM".
std::string ConvertExtensionText(std::string_view words) {
    std::string out;
    size_t i = 0;
    for (;;) {
        while (i < words.size() && words[i] == ' ') ++i;
        out += "*.";
        while (i < words.size() && words[i] != ' ') out.push_back(words[i++]);
        if (i >= words.size()) break;
        out.push_back(',');
    }
    return out;
}

int ReadClientOptions(ScanSettings& settings) {
    ClientState& c = Client();
    // Both are reset, so nothing from an earlier call survives a path that returns early.
    settings = ScanSettings{};
    c.ClientOptions.fill(0);

    // StandAlone mode reads no record: it scans at high impact over the default extensions, and
    // the options stay zero.
    if (c.RunFlags & StandAloneMode) {
        c.RunFlags &= ~uint32_t(LowImpact);
        c.RunFlags |= HighImpact;
        SetDefaultExtensions(c);
        return 1;
    }

    std::span<uint8_t> options(c.ClientOptions);
    OptionsFileRead read;
    ReadOptionsFile(options, &read);
    // Only a file that cannot be opened is reported. A record that cannot be read falls back
    // without a report.
    if (!read.opened) {
        FallBackToLowImpact(c);
        std::string text = FillText("The file %s cannot be opened.", {LoadString(IDS_VIDUDU_OPT)}) +
                           "  Using a setting of low impact only.";
        CV_REPORT(kSource, text.c_str(), 1);
        return 0;
    }
    if (!read.recordRead) {
        FallBackToLowImpact(c);
        return 0;
    }
    std::string words;
    if (read.textRead) {
        words = WholeWords(read.extensionText, options);
        // An overlong single word leaves nothing usable: scan the usual kinds instead.
        if (words.empty() && !read.extensionText.empty()) SetDefaultExtensions(c);
    } else {
        SetDefaultExtensions(c);
    }

    // When scanning is disabled, the call returns before the extension list, limits and impact
    // bits are taken, so the settings stay zeroed.
    if (GetU16(options, opt::kScanEnabled) == 0) {
        c.RunFlags |= ScanDisabled;
        return 1;
    }
    // Only here does the site's own list replace the extension list.
    if (!words.empty()) {
        c.ExtensionList = ConvertExtensionText(words);
        c.hasExtensionList = true;
    }

    // Each limit has the record offset of its on-switch, the offset of its value, the ScanSettings
    // field it fills and its RunFlags bit.
    struct Limit {
        size_t on, value;
        uint16_t ScanSettings::*field;
        uint32_t bit;
    };
    static constexpr Limit kLimits[] = {
        {opt::kDirLimitOn, opt::kDirLimit, &ScanSettings::MaxDirectories, LimitDirs},
        {opt::kFilesLimitOn, opt::kFilesLimit, &ScanSettings::MaxFilesScanned, LimitFiles},
        {opt::kPercentLimitOn, opt::kPercentLimit, &ScanSettings::PercentOfDisk, LimitPercent},
        {opt::kSecondsLimitOn, opt::kSecondsLimit, &ScanSettings::MaxSeconds, LimitSeconds},
    };
    for (const Limit& l : kLimits) {
        // A limit switched off keeps its field at 0 and its bit unchanged. For example, a nonzero
        // files switch with a value of 500 gives MaxFilesScanned 500 and sets LimitFiles.
        if (GetU16(options, l.on) == 0) continue;
        settings.*l.field = GetU16(options, l.value);
        c.RunFlags |= l.bit;
    }

    // Unlike the limit bits, which are only ever set, these bits are set or cleared from the
    // record.
    auto setBit = [&](uint32_t bit, bool on) {
        if (on)
            c.RunFlags |= bit;
        else
            c.RunFlags &= ~bit;
    };
    setBit(HighImpact, GetU16(options, opt::kHighImpact) != 0);
    // An after-high-impact word of 0 means a low-impact scan follows the high-impact one to the
    // end.
    setBit(LowImpact, GetU16(options, opt::kAfterHighImpact) == 0);
    c.SystemFilesMask = GetU32(options, opt::kSystemFilesMask);
    setBit(BiosTest, GetU16(options, opt::kBiosTest) != 0);
    return 1;
}

}  // namespace corvane::shell
