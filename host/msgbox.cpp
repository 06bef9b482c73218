/*
 * Shows message boxes through one of four backends, chosen from the CORVANE_UI environment
 * variable. The variable is read on first use into one process-wide state. MessageBox turns the
 * button set into answer ids and resolves the 1-based default. It then returns that default,
 * appends a record to a file, or prints the box and reads a one-letter answer from standard input.
 * TellOnStandardError uses the same state to decide whether a line is worth printing.
 * ResetMessageBoxBackend clears the state so the next call reads the variable again.
 */
#include "host/msgbox.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "common/text.h"

namespace corvane::host {
namespace {

// Auto is kept for any CORVANE_UI value that Load does not recognise, including a missing
// variable.
enum class Backend { Auto, Tty, Silent, Record };

// How boxes are shown, as CORVANE_UI chose it; read again after a reset.
struct MessageBoxState {
    // False until Load runs; MessageBox and TellOnStandardError both check it, so the variable is
    // read lazily by whichever comes first.
    bool loaded = false;
    Backend backend = Backend::Auto;
    std::string recordFile;
    // Empty when the record spec has no valid answer word; the box then answers with its default
    // button.
    std::optional<int> answer;  // given with record:FILE:answer
};

// A function-local static, so the state exists on first call and is shared by every box and by
// TellOnStandardError.
MessageBoxState& State() {
    static MessageBoxState state;
    return state;
}

// Case-insensitive; any other word gives nullopt, which makes Load treat the text after the last
// colon as part of the file name.
std::optional<int> AnswerWord(std::string_view w) {
    if (EqualNoCase(w, "yes")) return kIdYes;
    if (EqualNoCase(w, "no")) return kIdNo;
    if (EqualNoCase(w, "ok")) return kIdOk;
    if (EqualNoCase(w, "cancel")) return kIdCancel;
    if (EqualNoCase(w, "retry")) return kIdRetry;
    return std::nullopt;
}

void Load(MessageBoxState& s) {
    // Starts from a fresh state so an answer or file left from an earlier load cannot survive a
    // reset.
    s = MessageBoxState{};
    s.loaded = true;
    const char* env = std::getenv("CORVANE_UI");
    std::string_view ui = env ? env : "auto";
    if (ui == "tty")
        s.backend = Backend::Tty;
    else if (ui == "silent")
        s.backend = Backend::Silent;
    else if (ui.starts_with("record:")) {
        // For example "record:out.txt:yes" gives file "out.txt" and answer Yes. "record:a:b" keeps
        // "a:b" as the file because "b" is not an answer word. Splitting at the last colon keeps
        // colons inside the path.
        std::string_view rest = ui.substr(7);
        size_t colon = rest.rfind(':');
        if (colon != std::string_view::npos) {
            if (auto a = AnswerWord(rest.substr(colon + 1))) {
                s.answer = a;
                rest = rest.substr(0, colon);
            }
        }
        s.backend = Backend::Record;
        s.recordFile = std::string(rest);
    }
}

// The order of the ids fixes the 1-based default numbering, so for YesNoCancel default 2 means No.
std::vector<int> ButtonIds(Buttons b) {
    switch (b) {
        case Buttons::Ok:
            return {kIdOk};
        case Buttons::OkCancel:
            return {kIdOk, kIdCancel};
        case Buttons::YesNo:
            return {kIdYes, kIdNo};
        case Buttons::YesNoCancel:
            return {kIdYes, kIdNo, kIdCancel};
        case Buttons::RetryCancel:
            return {kIdRetry, kIdCancel};
    }
    return {kIdOk};
}

const char* ButtonsName(Buttons b) {
    switch (b) {
        case Buttons::Ok:
            return "OK";
        case Buttons::OkCancel:
            return "OKCancel";
        case Buttons::YesNo:
            return "YesNo";
        case Buttons::YesNoCancel:
            return "YesNoCancel";
        case Buttons::RetryCancel:
            return "RetryCancel";
    }
    return "OK";
}

const char* IconName(Icon i) {
    switch (i) {
        case Icon::None:
            return "None";
        case Icon::Information:
            return "Information";
        case Icon::Exclamation:
            return "Exclamation";
        case Icon::Question:
            return "Question";
        case Icon::Stop:
            return "Stop";
    }
    return "None";
}

// In every button set above, the labels start with different letters, so AskOnTerminal can pick a
// button from one letter.
const char* ButtonLabel(int id) {
    switch (id) {
        case kIdOk:
            return "OK";
        case kIdCancel:
            return "Cancel";
        case kIdRetry:
            return "Retry";
        case kIdYes:
            return "Yes";
        case kIdNo:
            return "No";
    }
    return "?";
}

// Caption "Setup" and text "Done" give "[Setup]\nDone\n"; an empty caption adds no header line,
// and a text already ending in '\n' gets no second one.
std::string Printed(std::string_view text, std::string_view caption) {
    std::string out;
    if (!caption.empty()) out += "[" + std::string(caption) + "]\n";
    out += std::string(text);
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

// Prints the box on the terminal and asks while it has more than one button.
int AskOnTerminal(std::string_view text, std::string_view caption, const std::vector<int>& ids,
                  int def) {
    std::fputs(Printed(text, caption).c_str(), stdout);
    // A one-button box has nothing to choose, so it is only printed and answers with that button.
    if (ids.size() == 1) {
        std::fflush(stdout);
        return ids[0];
    }
    while (true) {
        std::string prompt;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i) prompt += "/";
            prompt += ButtonLabel(ids[i]);
        }
        std::printf("%s [%s]? ", prompt.c_str(), ButtonLabel(def));
        std::fflush(stdout);
        std::string line;
        // End of input or a read error gives the default. clear() resets the stream so a later box
        // can read again.
        if (!std::getline(std::cin, line)) {
            std::cin.clear();
            std::putchar('\n');
            return def;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) return def;
        for (int id : ids)
            if (UpperChar(line[0]) == ButtonLabel(id)[0]) return id;
    }
}

}  // namespace

int MessageBox(std::string_view text, std::string_view caption, Buttons buttons, Icon icon,
               int defaultButton) {
    MessageBoxState& s = State();
    if (!s.loaded) Load(s);
    const std::vector<int> ids = ButtonIds(buttons);
    // An out-of-range default falls back to the first button: YesNoCancel with 3 gives Cancel,
    // with 0 or 4 gives Yes.
    const int def = defaultButton >= 1 && size_t(defaultButton) <= ids.size()
                        ? ids[size_t(defaultButton - 1)]
                        : ids[0];

    switch (s.backend) {
        case Backend::Silent:
            return def;
        case Backend::Record: {
            // Opened for each box in append mode, so records from successive boxes follow one
            // another in the file.
            std::ofstream out(s.recordFile, std::ios::app | std::ios::binary);
            out << "Caption: " << caption << "\n"
                << "Icon: " << IconName(icon) << "\n"
                << "Buttons: " << ButtonsName(buttons) << "\n"
                << "Text: " << text << "\n\n";
            // The recorded answer is used only if this box has that button; an answer of yes on an
            // OkCancel box gives the default.
            if (s.answer)
                for (int id : ids)
                    if (id == *s.answer) return id;
            return def;
        }
        case Backend::Tty:
            return AskOnTerminal(text, caption, ids, def);
        case Backend::Auto:
            // Asks only when both standard input and standard output are terminals; otherwise the
            // text goes to standard error and nothing is read.
            if (::isatty(0) && ::isatty(1)) return AskOnTerminal(text, caption, ids, def);
            std::fputs(Printed(text, caption).c_str(), stderr);
            return def;
    }
    return def;
}

bool TellOnStandardError(std::string_view line) {
    MessageBoxState& s = State();
    if (!s.loaded) Load(s);
    // The line is withheld only when the backend is silent and standard error is not a terminal.
    if (s.backend == Backend::Silent && !::isatty(2)) return false;
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    return true;
}

void ResetMessageBoxBackend() {
    // Leaves loaded false, so the next MessageBox or TellOnStandardError reads CORVANE_UI again.
    State() = MessageBoxState{};
}

}  // namespace corvane::host
