// The transmitter's only user interface: message boxes titled "Ravelin".
#pragma once

#include <string>
#include <string_view>

namespace corvane::sendoff {

inline constexpr std::string_view kCaption = "Ravelin";

// Step names a failing preparation step reports.
inline constexpr std::string_view kStepGetModuleHandle = "GetModuleHandle";
inline constexpr std::string_view kStepGetModuleFileName = "GetModuleFileName";
inline constexpr std::string_view kStepCreateProcess = "CreateProcess";
inline constexpr std::string_view kStepWaitForSingleObject = "WaitForSingleObject";
inline constexpr std::string_view kStepCopyFile = "CopyFile";
inline constexpr std::string_view kStepMoveFile = "MoveFile";
inline constexpr std::string_view kStepCalcCrcValue = "CalcCRCValue";
inline constexpr std::string_view kStepGetPrivateProfileString = "GetPrivateProfileString";

std::string StepErrorText(std::string_view step, std::string_view email, std::string_view phone);
// An ID of the settings file that is refused, named by its section and key.
std::string SettingErrorText(std::string_view section, std::string_view key, std::string_view email,
                             std::string_view phone);
std::string TransferFailureText(std::string_view packedPath, std::string_view resultPath,
                                std::string_view email, std::string_view phone);

// Information box naming the failed step and the contacts.
void ShowStepError(std::string_view step, std::string_view email, std::string_view phone);
// Information box naming a setting of the settings file that cannot be used.
void ShowSettingError(std::string_view section, std::string_view key, std::string_view email,
                      std::string_view phone);
// Warning box asking the user to send the two files by hand.
void ShowTransferFailure(std::string_view packedPath, std::string_view resultPath,
                         std::string_view email, std::string_view phone);

}  // namespace corvane::sendoff
