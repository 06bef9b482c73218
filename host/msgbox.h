// Message boxes. The backend is chosen by CORVANE_UI:
//   auto (default)  a terminal prints the box and asks; without one the box goes to
//                   standard error and answers with its default button
//   tty             always print and ask on the terminal
//   silent          show nothing, answer with the default button
//   record:FILE[:yes|no|ok|cancel]
//                   append each box to FILE (caption, icon, buttons, text) and answer
//                   with the given button, else the default one
#pragma once

#include <string>
#include <string_view>

namespace corvane::host {

enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
enum class Icon { None, Information, Exclamation, Question, Stop };
// Answers carry the Windows values.
enum Answer : int { kIdOk = 1, kIdCancel = 2, kIdRetry = 4, kIdYes = 6, kIdNo = 7 };

// `defaultButton` is 1-based as on Windows (1 = the first button).
int MessageBox(std::string_view text, std::string_view caption, Buttons buttons, Icon icon,
               int defaultButton = 1);

// Re-reads CORVANE_UI (tests change it between cases).
void ResetMessageBoxBackend();

// Prints one line on standard error when someone may read it there: standard error
// is a terminal, or CORVANE_UI is not `silent`. True when it was printed.
bool TellOnStandardError(std::string_view line);

}  // namespace corvane::host
