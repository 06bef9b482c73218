#include "sendoff/messages.h"

#include "host/msgbox.h"

namespace corvane::sendoff {

std::string StepErrorText(std::string_view step, std::string_view email, std::string_view phone) {
    std::string t = "Ravelin failed due to an error in ";
    t += step;
    t += ".\n\nPlease contact the developers at ";
    t += email;
    t += " or ";
    t += phone;
    return t;
}

std::string TransferFailureText(std::string_view packedPath, std::string_view resultPath,
                                std::string_view email, std::string_view phone) {
    std::string t = "Failed to transmit scan results to the destination server.\n\nPlease e-mail the files\n\t";
    t += packedPath;
    t += " and\n\t";
    t += resultPath;
    t += "\nto ";
    t += email;
    t += " to complete the scanning operation,\nor call ";
    t += phone;
    t += " for additional information.";
    return t;
}

void ShowStepError(std::string_view step, std::string_view email, std::string_view phone) {
    host::MessageBox(StepErrorText(step, email, phone), kCaption, host::Buttons::Ok,
                     host::Icon::Information);
}

void ShowTransferFailure(std::string_view packedPath, std::string_view resultPath,
                         std::string_view email, std::string_view phone) {
    host::MessageBox(TransferFailureText(packedPath, resultPath, email, phone), kCaption,
                     host::Buttons::Ok, host::Icon::Exclamation);
}

}  // namespace corvane::sendoff
