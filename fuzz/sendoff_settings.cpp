// libFuzzer over the transmitter's settings file: any bytes as "Sendoff.CRC", read
// with the profile rules and normalised. The values must stay inside their buffers,
// and an ID passed as fit must be one that can safely name files and requests.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/dosnames.h"
#include "host/process.h"
#include "sendoff/settings.h"
#include "sendoff/transport.h"

namespace {

// Built once per process from the temporary directory and the process ID, so fuzzing processes
// that run side by side and share that directory each write their own file.
const std::string& SettingsPath() {
    static const std::string path =
        (std::filesystem::temp_directory_path() /
         ("fuzz-sendoff-" + std::to_string(corvane::host::CurrentProcessId()) + ".crc"))
            .string();
    return path;
}

// Prints which rule broke, then aborts, so libFuzzer keeps the input as a crash.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::sendoff;
    {
        // The inner scope closes the stream before the file is read back, so every input byte is
        // on disk when ReadSettings opens it.
        std::ofstream out(SettingsPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    SendoffSettings s;
    // The file always exists here, so any content, even empty or binary, must be read; the buffer
    // checks below test the raw values before any normalisation.
    Check(ReadSettings(corvane::host::ToDosPath(SettingsPath()), &s), "a written settings file is read");
    Check(s.serverName.size() < kServerNameBuffer, "server name within its buffer");
    Check(s.machineId.size() < kMachineIdBuffer, "machine ID within its buffer");
    Check(s.trueMachId.size() < kTrueMachIdBuffer, "true machine ID within its buffer");
    Check(s.email.size() < kEmailBuffer, "e-mail address within its buffer");
    Check(s.phone.size() < kPhoneBuffer, "telephone number within its buffer");
    // The checks after this call hold only for the normalised IDs: the remote name is cut to its
    // length, an ID marked fit must be plain, and the machine ID loses its leading zeros.
    NormaliseIds(&s);
    Check(s.trueMachId.size() <= kRemoteNameLength, "remote name at most 8 characters");
    Check(!s.machineIdOk || IsPlainId(s.machineId), "a fit machine ID is plain");
    Check(!s.trueMachIdOk || IsPlainId(s.trueMachId), "a fit remote name is plain");
    Check(s.machineId.empty() || s.machineId.front() != '0', "machine ID without leading zeros");
    UploadJob job;
    // SetJobField either takes the whole name with room left in the field, or takes none of it and
    // leaves the field empty.
    if (SetJobField(job.serverHost, s.serverName))
        Check(s.serverName.size() < job.serverHost.size(), "host fits its field");
    else
        Check(job.serverHost[0] == '\0', "a refused host leaves the field empty");
    return 0;
}
