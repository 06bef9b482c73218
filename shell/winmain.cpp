// The main window's procedure (source module Winmain): the whole inventory runs
// here, one bounded piece per timer tick, so that the client stays responsive to
// the session and close messages between pieces.
#include "shell/winmain.h"

#include <array>
#include <cstdio>
#include <random>
#include <string>

#include "common/codec.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/dosnames.h"
#include "host/file.h"
#include "host/msgbox.h"
#include "host/process.h"
#include "misc/tmchid/machine.h"
#include "scan/drives.h"
#include "scan/filesrch.h"
#include "scan/passes.h"
#include "scan/scandue.h"
#include "shell/strings.h"
#include "shell/wmainstd.h"
#include "sysconf/biostest.h"
#include "sysconf/util.h"
#include "tmshare/clientstate.h"
#include "tmshare/library.h"
#include "tmshare/tminv.h"
#include "tmshare/tmmch.h"

namespace corvane::shell {

namespace {

constexpr char kSource[] = "..\\Winmain";
constexpr unsigned kLoginDelayMs = 60000;
constexpr unsigned kLoginSpreadMs = 5000;
constexpr size_t kBiosBytes = 11;  // biosFlags and biosDate of the machine record
constexpr char kSiblingName[] = "CVSCAN16.EXE";

void CloseResults(uint16_t compactPercent) {
    ClientState& c = Client();
    if (c.ResultsPool) {
        CloseInventoryFile(c.ResultsPool, compactPercent);
        c.ResultsPool = nullptr;
    }
}

// Ends the message loop at once, without the client's own quit message.
void EndAtOnce(host::MessageLoop& loop) { loop.PostQuitMessage(0); }

bool OptionsLoaded() {
    return GetU16(std::span<const uint8_t>(Client().ClientOptions), opt::kLoaded) != 0;
}

// Loads the options record when the run has not loaded it yet. The run flags and
// limits stay as start-up set them; only the record's later fields are used.
enum class OptionsLoad { CannotOpen, ReadFailed, Loaded };
OptionsLoad LoadOptionsRecord() {
    OptionsFileRead read;
    ReadOptionsFile(std::span<uint8_t>(Client().ClientOptions), &read);
    if (!read.opened) return OptionsLoad::CannotOpen;
    return read.recordRead ? OptionsLoad::Loaded : OptionsLoad::ReadFailed;
}

uint16_t AfterHighImpact() {
    return GetU16(std::span<const uint8_t>(Client().ClientOptions), opt::kAfterHighImpact);
}

// Saves where the walk stands so that the next run resumes there. Once saved, the
// walk is no longer started: a second end of the run saves nothing over it.
void FinalSave() {
    ClientState& c = Client();
    if (c.RunFlags & ResultWriteFailed) return;
    if (c.RunFlags & WalkStarted) SaveWalkProgress();
    c.RunFlags &= ~WalkStarted;
    EndWalk();
}

// The walk has finished: its last records go out, and only when they did is the
// scan marked complete (a scan left begun is discarded by the next run).
void Completion() {
    ClientState& c = Client();
    if (c.RunFlags & ResultWriteFailed) return;
    c.RunFlags &= ~WalkStarted;
    EndWalk();
    if (!(c.RunFlags & ResultWriteFailed)) MarkScanComplete();
}

// Once the record is loaded, "0 = low impact to the end" holds in every mode, also
// where start-up could not take it from the record (StandAlone mode).
void TakeLowImpactFromOptions() {
    ClientState& c = Client();
    if (OptionsLoaded() && AfterHighImpact() == 0) c.RunFlags |= LowImpact;
}

void OnCreate(WindowState& state, host::MessageLoop& loop) {
    state.exists = true;
    unsigned first = kTickMs;
    if (Client().RunFlags & LoginScript) {
        // Machines started by the same login script spread their first tick.
        std::minstd_rand random{uint32_t(host::UnixTimeNow())};
        first = kLoginDelayMs + unsigned(random() % kLoginSpreadMs);
    }
    loop.SetTimer(kScanTimer, first);
    state.firstTick = true;
    state.run = RunState{};
}

// The server name of the first share path: the text between the leading two
// backslashes and the third.
std::string ServerNameOf(const std::string& path) {
    if (path.size() < 2 || path[0] != '\\' || path[1] != '\\') return {};
    size_t end = path.find('\\', 2);
    return path.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

// On the NT family the BIOS test belongs to the 16-bit client beside the program.
// Returns true when the run was handed over (or the hand-over was attempted).
bool HandOverToSibling() {
    ClientState& c = Client();
    std::array<char, 259> remote{};
    GetRemoteName(std::span<char>(remote), host::ProgramDosPath());
    std::string path = std::string(FieldText(std::span<const char>(remote)));
    size_t slash = path.rfind('\\');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kSiblingName;
    std::optional<std::string> hostPath = host::ToHostPath(path);
    if (!hostPath || !host::Exists(path)) return false;

    char number[16];
    std::snprintf(number, sizeof number, " -ZZ%d",
                  int(GetI16(std::span<const uint8_t>(c.MachineInfo), mi::kMachineNumber)));
    std::string commandLine = c.SavedCommandLine + number;
    Shell().instanceLock.reset();  // the sibling must be able to take the instance

    // The sibling gets the client's own arguments, split as a command line is.
    std::vector<std::string> args = SplitArguments(commandLine);
    host::SpawnOptions options;
    options.newProcessGroup = true;
    long pid = host::Spawn(*hostPath, args, options);
    if (pid < 0) CV_REPORT(kSource, "CreateProcess", 1);
    return true;
}

void OnFirstTick(WindowState& state, host::MessageLoop& loop) {
    ClientState& c = Client();
    state.firstTick = false;
    loop.KillTimer(kScanTimer);
    c.MachineInfo.fill(0);
    std::span<uint8_t> machine(c.MachineInfo);

    if (c.RunFlags & ServerMode) {
        std::string first = c.ServerList.empty() ? std::string() : c.ServerList.front();
        CopyText(machine.subspan(mi::kComputerName, mi::kNameSize), ServerNameOf(first));
        PutU32(machine, mi::kRecordFlags, GetU32(machine, mi::kRecordFlags) | kRecordServer);
        if (!RegisterMachine(c.MachineInfo)) return EndAtOnce(loop);
    } else {
        if (!IdentifyMachine(&c.MachineInfo) || !RegisterMachine(c.MachineInfo))
            return EndAtOnce(loop);
        int16_t number = GetI16(machine, mi::kMachineNumber);
        if (number < 1000) return EndAtOnce(loop);
    }

    bool biosDone = GetU16(machine, mi::kBiosFlags) & kBiosTested;
    if ((c.RunFlags & WinNT) && (c.RunFlags & BiosTest) && !(c.RunFlags & FromSibling) &&
        !(biosDone && !(c.RunFlags & RescanNow)) && !(c.RunFlags & ServerMode) && !IsNecPc98()) {
        if (HandOverToSibling()) return EndAtOnce(loop);
    }

    std::array<uint8_t, kBiosBytes> bios{};
    std::copy_n(c.MachineInfo.begin() + mi::kBiosFlags, kBiosBytes, bios.begin());
    if ((c.RunFlags & BiosTest) && !(c.RunFlags & ServerMode)) RunBiosTest(std::span<uint8_t>(bios));

    VersionPass();
    CapturePass();
    SaveSystemFiles();

    if (c.RunFlags & MachineRecordChanged) {
        MachineRecord old = c.MachineInfo;
        PutU32(machine, mi::kRecordFlags, GetU32(machine, mi::kRecordFlags) | kRecordScanned);
        PutU32(std::span<uint8_t>(old), mi::kRecordFlags,
               GetU32(std::span<const uint8_t>(old), mi::kRecordFlags) & ~uint32_t(kRecordScanned));
        if (c.RunFlags & BiosTest) std::copy(bios.begin(), bios.end(), c.MachineInfo.begin() + mi::kBiosFlags);
        MachineFileHeader header{};
        ObjectPool store = OpenMachineFile(kPoolReadWrite, 0, &header);
        if (!store) store = OpenMachineFile(kPoolReadWrite, 0, &header);
        if (store) {
            UpdateMachineRecord(store, old, c.MachineInfo, -1, header);
            hDCCloseObjectPool(store, 100);
        }
    }

    loop.SetTimer(kScanTimer, kTickMs);
    if (!ScanDue()) {
        CloseResults(20);
        PostClientQuit(loop, 0);
        return;
    }
    if (!BeginWalk()) {
        CloseResults(10);
        loop.KillTimer(kScanTimer);
        PostClientQuit(loop, 0);
        return;
    }
    if ((c.RunFlags & ServerMode) && !MapShares()) {
        PostClientQuit(loop, 0);
        return;
    }
    state.run.scanStart = host::UnixTimeNow();
    // Without the options file the first tick ends here; later ticks go on.
    bool cannotOpen = !OptionsLoaded() && LoadOptionsRecord() == OptionsLoad::CannotOpen;
    TakeLowImpactFromOptions();
    if (cannotOpen) return;
    state.run.percentBudget = PercentBudget(MachineId().FixedDiskUsedKB, c.Settings.PercentOfDisk);

    std::string text = FillText(LoadString(IDS_BEGIN_SCAN),
                                {FieldText(machine.subspan(mi::kComputerName, mi::kNameSize))});
    CV_REPORT(kSource, text.c_str(), 2);
}

// One high-impact slice: walk steps back to back for one to two seconds, with the
// four limits tested after each. Returns false when the tick is over (a limit
// switched to low impact, or the slice is used up); `stopped` tells whether the
// high-impact phase ended without the walk finishing inside it.
bool HighImpactSlice(WindowState& state, bool* stopped) {
    ClientState& c = Client();
    RunState& run = state.run;
    if (run.firstHighImpactTick) {
        run.firstHighImpactTick = false;
        run.scanStart = host::UnixTimeNow();  // the seconds limit counts from here
    }
    int64_t t0 = host::UnixTimeNow();
    *stopped = true;
    // A walk that reports its end has finished, whatever the limits said: taking it
    // for stopped would save an empty position and the scan would never complete.
    if (!WalkStep()) {
        *stopped = false;
        return true;
    }
    for (;;) {
        *stopped = true;
        bool counted = true;
        if (c.RunFlags & LimitReached) {
            if (c.RunFlags & WalkStopped) return true;
            counted = false;
        }
        if (counted) {
            bool limit = false;
            AddScannedBytes(run.scanned, uint32_t(Walk().lastEntry.size));
            if (c.Settings.PercentOfDisk && run.scanned.kilobytes >= run.percentBudget) limit = true;
            if (c.Settings.MaxDirectories && Walk().directoryCounter >= c.Settings.MaxDirectories)
                limit = true;
            ++run.filesCounter;
            if (c.Settings.MaxFilesScanned && run.filesCounter >= c.Settings.MaxFilesScanned)
                limit = true;
            if (c.Settings.MaxSeconds && host::UnixTimeNow() - run.scanStart >= c.Settings.MaxSeconds)
                limit = true;
            if (limit) {
                if (c.RunFlags & LowImpact) {
                    // The walk goes on at low impact from the next tick, in place.
                    c.RunFlags &= ~HighImpact;
                    return false;
                }
                c.RunFlags |= LimitReached;
            }
            *stopped = false;
            if (host::UnixTimeNow() - t0 >= 2) return false;
        }
        if (!WalkStep()) {
            *stopped = false;
            return true;
        }
    }
}

void OnLaterTick(WindowState& state, host::MessageLoop& loop) {
    ClientState& c = Client();
    if (state.busy) return;
    state.busy = true;
    struct Clear {
        bool& b;
        ~Clear() { b = false; }
    } clear{state.busy};

    bool stopped = true;
    if (c.RunFlags & HighImpact) {
        if (!HighImpactSlice(state, &stopped)) return;
    }

    if (!OptionsLoaded() && !(c.RunFlags & LowImpact)) {
        if (LoadOptionsRecord() != OptionsLoad::Loaded) {
            if (stopped)
                FinalSave();
            else
                Completion();
            CloseResults(10);
            PostClientQuit(loop, 0);
            return;
        }
        TakeLowImpactFromOptions();
    }

    if (!stopped) {  // the walk finished inside the high-impact loop
        Completion();
        PostClientQuit(loop, 0);
        return;
    }

    uint16_t after = AfterHighImpact();
    if (after != 0 && !(c.RunFlags & LowImpact)) {
        if (after == 1) {
            FinalSave();
            CloseResults(10);
            PostClientQuit(loop, 0);
        }
        return;  // any other value: idle until the session ends or the client is closed
    }

    // Low impact to the end: a limit met at high impact no longer holds the walk back.
    c.RunFlags &= ~(LimitReached | WalkStopped);
    if (WalkStep()) return;  // one entry per tick
    Completion();
    loop.KillTimer(kScanTimer);
    CloseResults(10);
    PostClientQuit(loop, 0);
}

intptr_t OnClose(WindowState& state, host::MessageLoop& loop) {
    ClientState& c = Client();
    if (!state.visible) {
        loop.KillTimer(kScanTimer);
        PostClientQuit(loop, 0);
        return 0;
    }
    if (!(c.RunFlags & (StandAloneMode | ServerMode))) {
        state.visible = false;
        return 0;
    }
    int answer = host::MessageBox(LoadString(IDS_CLOSE_QUESTION), LoadString(IDS_PRODUCT),
                                  host::Buttons::YesNo, host::Icon::Exclamation);
    if (answer == host::kIdYes) {
        FinalSave();
        CloseResults(10);
        loop.KillTimer(kScanTimer);
        PostClientQuit(loop, 0);
    }
    return 1;
}

}  // namespace

std::vector<std::string> SplitArguments(std::string_view text) {
    std::vector<std::string> args;
    std::string cur;
    bool inWord = false, quoted = false;
    for (char ch : text) {
        if (ch == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((ch == ' ' || ch == '\t') && !quoted) {
            if (inWord) args.push_back(cur);
            cur.clear();
            inWord = false;
        } else {
            cur += ch;
            inWord = true;
        }
    }
    if (inWord) args.push_back(cur);
    return args;
}

void PostClientQuit(host::MessageLoop& loop, int exitCode) {
    loop.PostMessage(WM_CLIENT_QUIT, 0, exitCode);
}

intptr_t ClientWindowProc(WindowState& state, host::MessageLoop& loop, uint32_t msg,
                          uintptr_t wParam, intptr_t lParam) {
    switch (msg) {
        case host::WM_CREATE:
            OnCreate(state, loop);
            return 0;
        case host::WM_TIMER:
            if (wParam != kScanTimer) return 0;
            if (state.firstTick)
                OnFirstTick(state, loop);
            else
                OnLaterTick(state, loop);
            return 0;
        case host::WM_CLOSE:
            return OnClose(state, loop);
        case host::WM_QUERYENDSESSION:
            loop.KillTimer(kScanTimer);
            return 1;
        case host::WM_ENDSESSION:
            if (wParam == 0) {
                loop.SetTimer(kScanTimer, kTickMs);  // the session goes on
            } else if (!state.sessionEnded) {
                state.sessionEnded = true;  // the session ends once
                FinalSave();
                CloseResults(10);
                // No system ends this process after the session: end the loop here.
                loop.PostQuitMessage(0);
            }
            return 0;
        case WM_CLIENT_QUIT:
            loop.PostQuitMessage(int(lParam));
            return 0;
        default:
            return 0;
    }
}

}  // namespace corvane::shell
