// Client start-up and clean-up.
#include "shell/wmainstd.h"

#include "tmshare/tminv.h"

#include "diag/initterm.h"
#include "host/dosnames.h"
#include "host/env.h"
#include "host/file.h"
#include "host/msgbox.h"
#include "host/msgloop.h"
#include "shell/about.h"
#include "shell/cmdline.h"
#include "shell/settings.h"
#include "tmshare/clientstate.h"

namespace corvane::shell {

namespace {

constexpr std::string_view kSource = "..\\Wmainstd";
constexpr std::string_view kInstanceName = "cvscan32";
// computerName of the machine record: the name every log record carries.
constexpr size_t kComputerNameOffset = 436;
constexpr size_t kComputerNameSize = 68;
constexpr uint32_t kNotNtBit = 0x80000000u;

// A run that ends without working says why, in one line where someone may read it;
// the exit code stays 0 for the login scripts that start the client.
int NothingDone(std::string_view why) {
    host::TellOnStandardError("cvscan32: nothing done: " + std::string(why));
    return 0;
}

// Runs the clean-up on every way out of start-up.
struct CleanUpOnExit {
    ~CleanUpOnExit() { CleanUpClient(); }
};

}  // namespace

ShellState& Shell() {
    static ShellState state;
    return state;
}

uint32_t SystemFlagsFromVersion(uint32_t versionWord) {
    if (!(versionWord & kNotNtBit)) return WinNT;
    uint32_t major = versionWord & 0xFF;
    uint32_t minor = (versionWord >> 8) & 0xFF;
    if (major == 3 && minor >= 95 && minor <= 99) return Win95;
    if (major == 3 && minor < 95) return Win3x;
    if (major == 4) return Win95;
    return 0;
}

void CleanUpClient() {
    ShellState& s = Shell();
    ClientState& c = Client();
    s.commandLine.clear();
    s.hasCommandLine = false;
    c.SavedCommandLine.clear();
    c.ExtensionList.clear();
    c.hasExtensionList = false;
    c.ServerList.clear();
    if (c.ResultsPool) {
        CloseInventoryFile(c.ResultsPool, 0);
        c.ResultsPool = nullptr;
    }
    // Early exits leave the instance lock to the clean-up as well.
    s.instanceLock.reset();
    // What the run wrote is forced to the disk while the error log can still say
    // that the disk refused it.
    std::vector<host::UnforcedFile> refused;
    if (!host::ForceWrittenFiles(&refused)) {
        for (const host::UnforcedFile& f : refused) {
            const std::string text = "The data written to " + host::ToDosPath(f.hostPath) +
                                     " could not be forced to the disk: " + f.why + ".";
            CV_REPORT(kSource, text.c_str(), 1);
            host::TellOnStandardError("cvscan32: " + text);
        }
    }
}

int WinMainStd(std::string_view argumentText) {
    ShellState& s = Shell();
    ClientState& c = Client();
    CleanUpOnExit cleanUp;

    // Records name the machine from the machine record, filled when first needed.
    Diag().computerName =
        std::span<uint8_t>(c.MachineInfo).subspan(kComputerNameOffset, kComputerNameSize);

    c.RunFlags |= SystemFlagsFromVersion(host::Env::Current().VersionWord());

    s.commandLine.assign(1, ' ');
    s.commandLine.append(argumentText);
    s.hasCommandLine = true;

    if (!InfoOptions(s.commandLine)) return 0;

    s.instanceLock = std::make_unique<host::InstanceLock>(kInstanceName);
    if (!s.instanceLock->Held()) return NothingDone("another client is running on this machine.");

    c.SavedCommandLine = s.commandLine;

    InitErrorReporting(-1, nullptr, -1, -1, -1);
    const char* started = nullptr;
    if (c.RunFlags & WinNT)
        started = "32-bit client started on Windows NT";
    else if (c.RunFlags & Win95)
        started = "32-bit client started on Windows 95";
    else if (c.RunFlags & Win3x)
        started = "32-bit client started on Windows 3.x";
    if (started) CV_REPORT(kSource, started, 3);

    if (std::string why; !ReadLibrarySettings(&why)) return NothingDone(why);
    ReadClientOptions(c.Settings);  // on failure it has fallen back to low impact
    if (c.RunFlags & ScanDisabled)
        return NothingDone("scanning is switched off in the site's options (" + c.LibraryFile("VIDUDU.OPT") + ").");
    if (bool declined = false; !ParseCommandLine(s.commandLine, c.Settings, &declined))
        return NothingDone(declined ? "the scan was declined." : "the command line was refused.");

    s.commandLine.clear();
    s.hasCommandLine = false;

    // The main window stays hidden in every mode; it owns the scan timer and
    // receives the session and close messages.
    int exitCode = 0;
    {
        host::MessageLoop loop;
        // The clean-up and the final forcing of the data to disk follow the loop: a
        // late end-of-session signal must not cut them short.
        loop.IgnoreSignalsAfterRun();
        loop.CreateWindow(
            [&s](host::MessageLoop& l, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
                return ClientWindowProc(s.window, l, msg, wParam, lParam);
            });
        exitCode = loop.Run();
        loop.DestroyWindow();
        s.window.exists = false;
    }
    s.instanceLock.reset();
    return exitCode;
}

}  // namespace corvane::shell
