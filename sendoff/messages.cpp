/*
 * Builds the texts of the transmitter's three message boxes and shows each one through
 * host::MessageBox under kCaption with a single OK button. The step and setting errors share the
 * closing contact line and the information icon. The transfer failure instead writes the contacts
 * into its own sentences and uses the exclamation icon.
 */
#include "sendoff/messages.h"

#include "host/msgbox.h"

namespace corvane::sendoff {

namespace {
// The closing line of both error boxes.
std::string ContactLine(std::string_view email, std::string_view phone) {
    // Two line breaks leave a blank line between the message and this sentence.
    return "\n\nPlease contact the developers at " + std::string(email) + " or " + std::string(phone);
}
}  // namespace

std::string StepErrorText(std::string_view step, std::string_view email, std::string_view phone) {
    return "Ravelin failed due to an error in " + std::string(step) + "." + ContactLine(email, phone);
}

std::string SettingErrorText(std::string_view section, std::string_view key, std::string_view email,
                             std::string_view phone) {
    // Section and key are inserted unchanged; e.g. section MACHINE and key ID read "The setting ID
    // of section [MACHINE] in Sendoff.CRC ...".
    return "The setting " + std::string(key) + " of section [" + std::string(section) +
           "] in Sendoff.CRC is not a valid ID: use letters, digits, '-' and '_' only." + ContactLine(email, phone);
}

std::string TransferFailureText(std::string_view packedPath, std::string_view resultPath,
                                std::string_view email, std::string_view phone) {
    // Each of the two paths gets a line of its own, indented by a tab.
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

void ShowSettingError(std::string_view section, std::string_view key, std::string_view email,
                      std::string_view phone) {
    host::MessageBox(SettingErrorText(section, key, email, phone), kCaption, host::Buttons::Ok,
                     host::Icon::Information);
}

void ShowTransferFailure(std::string_view packedPath, std::string_view resultPath,
                         std::string_view email, std::string_view phone) {
    host::MessageBox(TransferFailureText(packedPath, resultPath, email, phone), kCaption,
                     host::Buttons::Ok, host::Icon::Exclamation);
}

}  // namespace corvane::sendoff
