#include "sendoff/run.h"

#include <cstdio>

#include "common/text.h"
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
    run->ownDir = std::string(programDosPath.substr(0, cut + 1));
    run->settingsFile = run->ownDir + std::string(kSettingsName);
}

void PrepareResultFile(TransmitterRun* run) {
    run->resultFile = WorkPath(kSettingsName);
    if (EqualNoCase(run->resultFile, run->settingsFile)) return;  // already running from there
    if (!WithOneRetry([&] { return host::CopyFile(run->settingsFile, run->resultFile, false); }))
        StepError(run, kStepCopyFile);
}

void PreparePackedResult(TransmitterRun* run) {
    run->packedFile = WorkPath(kPackedName);
    host::DeleteFile(run->packedFile);
    std::string scanned = ScannerResultPath(run->settings.machineId);
    if (!WithOneRetry([&] { return host::MoveFile(scanned, run->packedFile); }))
        StepError(run, kStepMoveFile);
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
        run->settings = ReadSettings(run->settingsFile);
        NormaliseIds(&run->settings);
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
    // Without a known directory there is nothing that may be cleaned.
    if (!run->ownDir.empty()) CleanWorkDirectory(run->ownDir, run->success);
    return run->success ? 1 : 0;
}

}  // namespace corvane::sendoff
