#include "sendoff/run.h"

#include <cstdio>
#include <optional>

#include "common/text.h"
#include "host/dosnames.h"
#include "host/env.h"
#include "host/file.h"
#include "host/process.h"
#include "host/profile.h"
#include "sendoff/filecrc.h"
#include "sendoff/messages.h"
#include "sendoff/scanner.h"
#include "sendoff/workdir.h"

namespace corvane::sendoff {

std::string WorkPath(std::string_view name) { return "C:\\crv2000r\\" + std::string(name); }

bool IsWorkDirectory(std::string_view dosDir) {
    const std::string work = WorkPath("");
    if (!EqualNoCase(dosDir, work)) return false;
    std::optional<std::string> own = host::ToHostPath(dosDir), dedicated = host::ToHostPath(work);
    return own && dedicated && *own == *dedicated;
}

std::string DirectoryOf(std::string_view dosPath) {
    size_t cut = dosPath.rfind('\\');
    return cut == std::string_view::npos ? std::string() : std::string(dosPath.substr(0, cut + 1));
}

std::string ScannerResultPath(std::string_view machineId) {
    return "C:\\crv2000r\\E" + std::string(machineId) + ".zip";
}

bool IsOwnModuleName(std::string_view dosPath) {
    size_t slash = dosPath.find_last_of("\\/:");
    std::string_view name = slash == std::string_view::npos ? dosPath : dosPath.substr(slash + 1);
    if (EqualNoCase(name, kModuleName)) return true;
    return EqualNoCase(name, kModuleName.substr(0, kModuleName.size() - 4));
}

unsigned HostSetting(std::string_view key, unsigned fallback, unsigned largest) {
    std::string value = host::Env::Current().Value("Sendoff", key);
    long number = ParseLeadingInt(value, -1);
    return number > 0 && (unsigned long)number <= largest ? unsigned(number) : fallback;
}

namespace {

void StepError(TransmitterRun* run, std::string_view step) {
    ShowStepError(step, run->settings.email, run->settings.phone);
    run->success = false;
}

// One retry after the wait, for a file the scanner or a virus checker may still hold.
template <typename Op>
bool WithOneRetry(Op op) {
    if (op()) return true;
    host::Sleep(kRetryWaitMs);
    return op();
}

void FindOwnDirectory(TransmitterRun* run, std::string_view programDosPath) {
    if (programDosPath.empty() || !IsOwnModuleName(programDosPath)) {
        StepError(run, kStepGetModuleHandle);
        return;
    }
    size_t cut = programDosPath.rfind('\\');
    // The path, and the settings file's path formed from it, must fit their buffers.
    if (programDosPath.size() >= kPathBuffer || cut == std::string_view::npos ||
        cut + 1 + kSettingsName.size() >= kPathBuffer) {
        StepError(run, kStepGetModuleFileName);
        return;
    }
    run->programPath = std::string(programDosPath);
    run->ownDir = DirectoryOf(programDosPath);
    run->settingsFile = run->ownDir + std::string(kSettingsName);
    run->inWorkDirectory = IsWorkDirectory(run->ownDir);
}

void PrepareResultFile(TransmitterRun* run) {
    run->resultFile = WorkPath(kSettingsName);
    if (EqualNoCase(run->resultFile, run->settingsFile)) return;  // already running from there
    if (!WithOneRetry([&] { return host::CopyFile(run->settingsFile, run->resultFile, false); }))
        StepError(run, kStepCopyFile);
    else
        run->resultFileCopied = true;
}

void PreparePackedResult(TransmitterRun* run) {
    run->packedFile = WorkPath(kPackedName);
    std::string scanned = ScannerResultPath(run->settings.machineId);
    // An earlier packed result gives way only to a new one: without the scanner's
    // file it stays, as it may be one the user still has to send.
    auto take = [&] {
        if (!host::Exists(scanned)) return false;
        host::DeleteFile(run->packedFile);
        return host::MoveFile(scanned, run->packedFile);
    };
    if (!WithOneRetry(take))
        StepError(run, kStepMoveFile);
    else
        run->packedFileMade = true;
}

void MarkResultFile(TransmitterRun* run) {
    host::DeleteProfileKey("SERVER", "NAME", run->resultFile);
    if (ComputeFileCrc(run->packedFile, &run->crc) != kCrcOk) {
        StepError(run, kStepCalcCrcValue);
        return;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(run->crc));
    // A result file without its CRC or completion mark would be taken as an
    // unfinished scan by the server: not writing them fails this step.
    if (!host::WriteProfileString("CRC", "VALUE", hex, run->resultFile) ||
        !host::WriteProfileString("COMPLETE", "VALUE", "TRUE", run->resultFile))
        StepError(run, kStepCalcCrcValue);
}

void Upload(TransmitterRun* run) {
    UploadJob& job = run->job;
    SetJobField(job.localPackedPath, run->packedFile);
    SetJobField(job.localResultPath, run->resultFile);
    // A "TRUEMACH" ID that is not plain leaves the remote name empty, which both
    // transports refuse.
    SetJobField(job.remoteName, run->settings.trueMachIdOk ? run->settings.trueMachId : "");
    SetJobField(job.serverHost, run->settings.serverName);
    SetJobField(job.remoteDirectory, kRemoteDirectory);
    job.ftpPort = HostSetting("FtpPort", kFtpPort, 65535);
    job.httpPort = HostSetting("HttpPort", kHttpPort, 65535);
    job.connectSeconds = HostSetting("ConnectSeconds", kConnectSeconds, kConnectSeconds);
    job.stallSeconds = HostSetting("StallSeconds", kStallSeconds, kStallSeconds);
    if (UploadByFtp(job)) {
        run->uploadedBy = Transport::Ftp;
    } else if (UploadByHttp(job)) {
        run->uploadedBy = Transport::Http;
    } else {
        run->success = false;
        ShowTransferFailure(run->packedFile, run->resultFile, run->settings.email, run->settings.phone);
    }
}

}  // namespace

int RunTransmitter(TransmitterRun* run, std::string_view programDosPath) {
    FindOwnDirectory(run, programDosPath);
    if (run->success) {
        if (!ReadSettings(run->settingsFile, &run->settings)) {
            // Read in part, the file would send the scan under the placeholder ID.
            ShowStepError(kStepGetPrivateProfileString, run->settings.email, run->settings.phone);
            run->success = false;
        }
    }
    if (run->success) {
        NormaliseIds(&run->settings);
        // An ID that could name another file, path or command stops the run before
        // anything is started.
        const SendoffSettings& s = run->settings;
        if (!s.machineIdOk || !s.trueMachIdOk) {
            ShowSettingError(s.machineIdOk ? "TRUEMACH" : "MACHINE", "ID", s.email, s.phone);
            run->success = false;
        }
    }
    if (run->success) {
        std::string_view id = run->settings.machineIdOk ? std::string_view(run->settings.machineId) : "";
        if (RunRemoteScanner(run->ownDir, id, run->settings.email, run->settings.phone) != 0)
            run->success = false;
    }
    if (run->success) PrepareResultFile(run);
    if (run->success) PreparePackedResult(run);
    if (run->success) MarkResultFile(run);
    if (run->success) Upload(run);
    if (run->inWorkDirectory) {
        CleanWorkDirectory(run->ownDir, run->success);
    } else if (run->success) {
        // Started anywhere else (a download folder, a user's documents), the
        // program leaves every file in place but the copies it made, once they
        // reached the server.
        if (run->resultFileCopied) host::DeleteFile(run->resultFile);
        if (run->packedFileMade) host::DeleteFile(run->packedFile);
    }
    return run->success ? 1 : 0;
}

}  // namespace corvane::sendoff
