/*
 * Reads the settings file into SendoffSettings and turns the two machine IDs into the forms used
 * for names. ReadSettings fills the five values from one profile snapshot; NormaliseIds, called
 * after it, judges each ID as read and then strips or shortens it.
 */
#include "sendoff/settings.h"

#include "host/profile.h"

namespace corvane::sendoff {

bool ReadSettings(std::string_view dosFile, SendoffSettings* settings) {
    host::ProfileSnapshot file;
    // An unreadable file returns before any field is touched, so every value in `settings` stays
    // as the caller passed it.
    if (!file.Read(dosFile)) return false;
    SendoffSettings& s = *settings;
    s.serverName = file.GetString("SERVER", "NAME", kDefaultServer, kServerNameBuffer);
    s.machineId = file.GetString("MACHINE", "ID", kDefaultId, kMachineIdBuffer);
    s.trueMachId = file.GetString("TRUEMACH", "ID", kDefaultId, kTrueMachIdBuffer);
    s.email = file.GetString("POC", "EMAIL_ADDRESS", kDefaultEmail, kEmailBuffer);
    s.phone = file.GetString("POC", "PHONE_NUMBER", kDefaultPhone, kPhoneBuffer);
    return true;
}

std::string StripLeadingZeros(std::string_view id) {
    size_t i = 0;
    while (i < id.size() && id[i] == '0') ++i;
    return std::string(id.substr(i));
}

std::string RemoteNameOf(std::string_view trueMachId) {
    std::string id = StripLeadingZeros(trueMachId);
    // Keeps the last kRemoteNameLength characters: "000123456789" is stripped to "123456789", then
    // cut to "23456789".
    if (id.size() > kRemoteNameLength) id.erase(0, id.size() - kRemoteNameLength);
    return id;
}

bool IsPlainId(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                     c == '_';
        if (!plain) return false;
    }
    return true;
}

void NormaliseIds(SendoffSettings* s) {
    s->machineIdOk = IsPlainId(s->machineId);
    s->trueMachIdOk = IsPlainId(s->trueMachId);
    // "0042" becomes "42" and stays marked plain, since the check above already ran on the full
    // text.
    s->machineId = StripLeadingZeros(s->machineId);
    s->trueMachId = RemoteNameOf(s->trueMachId);
    // An ID of zeros only has nothing left to name a file by.
    if (s->machineId.empty()) s->machineIdOk = false;
    if (s->trueMachId.empty()) s->trueMachIdOk = false;
}

}  // namespace corvane::sendoff
