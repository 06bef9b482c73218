// The client's process-wide state, owned by start-up and read by every module of
// the client. One object per run (`Client()`); tests reset it with
// `Client() = ClientState{}` after closing what it holds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tmshare/objman.h"

namespace corvane {

// RunFlags bits.
enum : uint32_t {
    LimitDirs = 0x10,
    LimitFiles = 0x20,
    LimitPercent = 0x40,
    LimitSeconds = 0x80,
    ServerMode = 0x100,
    RescanNow = 0x200,
    LowImpact = 0x400,
    FromSibling = 0x800,
    HighImpact = 0x1000,
    ResultWriteFailed = 0x2000,
    WinNT = 0x4000,
    Win95 = 0x8000,
    Win3x = 0x10000,
    WalkStarted = 0x20000,
    StandAloneMode = 0x40000,
    ScanDisabled = 0x80000,
    LoginScript = 0x100000,
    UserFound = 0x800000,
    LimitReached = 0x1000000,
    WalkStopped = 0x2000000,
    BiosTest = 0x4000000,
    MachineRecordChanged = 0x8000000,
};

struct ScanSettings {
    uint16_t MaxDirectories = 0;
    uint16_t MaxFilesScanned = 0;
    uint16_t PercentOfDisk = 0;
    uint16_t MaxSeconds = 0;
};

constexpr size_t kClientOptionsSize = 430;
constexpr size_t kMachineInfoSize = 603;
constexpr size_t kLibraryDirectorySize = 256;

struct ClientState {
    uint32_t RunFlags = 0;
    ScanSettings Settings;
    // The options record (object 4111 of VIDUDU.OPT), fixed part.
    std::array<uint8_t, kClientOptionsSize> ClientOptions{};
    uint32_t SystemFilesMask = 0;
    // Library directory: upper-cased, ends in a backslash; library file paths are
    // formed by LibraryFile(name).
    std::string LibraryDirectory;
    std::string ViduduIniPath;  // empty when none was found
    // Comma-separated wildcard patterns of the files to scan; `hasExtensionList`
    // false means unset (the walk then records nothing).
    std::string ExtensionList;
    bool hasExtensionList = false;
    // Servers given with -a, in order.
    std::vector<std::string> ServerList;
    std::string SavedCommandLine;  // leading blank + argument text
    // The machine identity record (MachineInfo), 603 bytes.
    std::array<uint8_t, kMachineInfoSize> MachineInfo{};
    ObjectPool ResultsPool = nullptr;

    std::string LibraryFile(std::string_view name) const {
        return LibraryDirectory + std::string(name);
    }
};

ClientState& Client();

}  // namespace corvane
