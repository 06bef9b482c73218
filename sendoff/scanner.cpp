/*
 * Builds the scanner's fixed path and command line and runs it for one machine ID. The ID is
 * checked first, then both paths are mapped to host paths. The scanner is spawned hidden, in a new
 * process group, with `ownDir` as its directory, and the run waits for it. A failure to start or
 * to finish within kScannerWaitMs shows a step error with the contact details and returns 1.
 */
#include "sendoff/scanner.h"

#include <optional>
#include <vector>

#include "host/dosnames.h"
#include "host/process.h"
#include "sendoff/messages.h"
#include "sendoff/settings.h"

namespace corvane::sendoff {

std::string ScannerProgramPath() { return "c:\\crv2000r\\" + std::string(kScannerName); }

std::string ScannerCommandLine(std::string_view machineId) {
    return ScannerProgramPath() + " -n:" + std::string(machineId) + " -b -q";
}

int RunRemoteScanner(std::string_view ownDir, std::string_view machineId, std::string_view email,
                     std::string_view phone) {
    // Stays -1 when the ID is refused or a path has no host form, so those cases report the same
    // CreateProcess error as a failed spawn.
    long pid = -1;
    if (IsPlainId(machineId)) {
        std::optional<std::string> program = host::ToHostPath(ScannerProgramPath());
        std::optional<std::string> cwd = host::ToHostPath(ownDir);
        if (program && cwd) {
            host::SpawnOptions options;
            options.workingDir = *cwd;
            options.newProcessGroup = true;
            options.hidden = true;
            // The same words the scanner finds on its command line after its name.
            std::vector<std::string> args = {"-n:" + std::string(machineId), "-b", "-q"};
            pid = host::Spawn(*program, args, options);
        }
    }
    if (pid < 0) {
        ShowStepError(kStepCreateProcess, email, phone);
        return 1;
    }
    int exitCode = 0;
    // The exit code is filled in but never examined; only a wait that fails or runs out counts as
    // an error.
    if (!host::WaitProcess(pid, kScannerWaitMs, &exitCode)) {
        ShowStepError(kStepWaitForSingleObject, email, phone);
        return 1;
    }
    return 0;
}

}  // namespace corvane::sendoff
