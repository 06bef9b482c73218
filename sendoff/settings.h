// The transmitter's settings file "Sendoff.CRC": the server, the two machine IDs and
// the contacts shown in messages, read with the profile rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::sendoff {

// Contacts shown while the settings file has not been read, and when it names none.
inline constexpr std::string_view kDefaultEmail = "support@ravelin.example";
inline constexpr std::string_view kDefaultPhone = "1-800-555-0199";
inline constexpr std::string_view kDefaultServer = "NO_SERVER";
inline constexpr std::string_view kDefaultId = "nnnnn";

// Buffer sizes of the five values; a longer value is cut to one less.
inline constexpr size_t kServerNameBuffer = 1024;
inline constexpr size_t kMachineIdBuffer = 16;
inline constexpr size_t kTrueMachIdBuffer = 256;
inline constexpr size_t kEmailBuffer = 260;
inline constexpr size_t kPhoneBuffer = 32;

// The remote name keeps at most this many characters of the "TRUEMACH" ID.
inline constexpr size_t kRemoteNameLength = 8;

struct SendoffSettings {
    std::string serverName{kDefaultServer};
    std::string machineId{kDefaultId};   // "MACHINE" "ID"
    std::string trueMachId{kDefaultId};  // "TRUEMACH" "ID"
    std::string email{kDefaultEmail};
    std::string phone{kDefaultPhone};
    // Whether each ID is fit to form file names, command lines and remote names;
    // set by NormaliseIds.
    bool machineIdOk = true;
    bool trueMachIdOk = true;
};

// Reads the five keys from the settings file at `dosFile` in one reading; a missing
// file or key leaves its default. False when the file is there but cannot be read:
// its defaults must not stand in for what it holds.
bool ReadSettings(std::string_view dosFile, SendoffSettings* settings);

// Leading '0' characters removed.
std::string StripLeadingZeros(std::string_view id);
// Leading zeros removed, then only the last 8 characters kept.
std::string RemoteNameOf(std::string_view trueMachId);

// An ID that can safely become part of a file name, a command line or a remote
// object name: at least one character, ASCII letters, digits, '-' and '_' only.
bool IsPlainId(std::string_view id);

// Normalises both IDs in place and records whether each, as read, was plain.
// The check looks at the whole ID as read, so an ID whose bad characters would be
// cut away by the normalisation is still refused.
void NormaliseIds(SendoffSettings* settings);

}  // namespace corvane::sendoff
