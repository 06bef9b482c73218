// The host machine as the client sees it: the Windows family, names, the DOS drive
// map and shares, and the raw host profile that other concerns read their own keys
// from. Loaded once per process from the profile named by CORVANE_HOST, else
// detected from the running Linux system. Tests load their own with Env::Load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

// How a drive letter looks to the client. RamDisk is kept apart from Removable so
// that the client can class both as it wants.
enum class DriveKind { None, Removable, Fixed, Network, CdRom, RamDisk };

struct DriveMap {
    char letter = 0;  // 'A'..'Z'
    DriveKind kind = DriveKind::None;
    std::string hostRoot;     // absolute host directory, no trailing slash (except "/")
    std::string networkName;  // \\SERVER\VOL for a network drive, else empty
    bool scanned = true;      // false for the letter that holds unmapped host paths
    uint32_t serial = 0;      // volume serial from the profile, 0 = not given
};

struct ShareMap {
    std::string unc;       // \\SERVER\VOL as configured (compared without regard to case)
    std::string hostRoot;  // absolute host directory
};

class Env {
public:
    // The process-wide environment; loads it on first use (from CORVANE_HOST or the
    // running system). A profile that cannot be used leaves a detected environment
    // and records the reason in LoadError().
    static Env& Current();

    // Replaces the process-wide environment: from the profile at `profilePath`, or
    // detected from the system when the path is empty. Returns false and fills
    // `error` ("...: no such directory", "...: unknown drive class") on a bad profile.
    static bool Load(const std::string& profilePath, std::string* error);

    // Replaces the process-wide environment with one detected from `mountinfo`, text in
    // the form of /proc/self/mountinfo (tests give their own mount tables).
    static void LoadFromMountTable(std::string_view mountinfo);

    // Reloads from CORVANE_HOST as a fresh process would.
    static bool LoadFromEnvironment(std::string* error);

    // The reason the last load from the environment failed, or empty.
    static const std::string& LoadError();

    // Packed Windows version word: major in the low byte, minor in the second byte,
    // high bit set on the non-NT families.
    uint32_t VersionWord() const { return versionWord_; }

    const std::string& ComputerName() const { return computerName_; }
    const std::string& UserName() const { return userName_; }
    // Windows directory and system directory as DOS paths without trailing backslash.
    const std::string& WindowsDir() const { return windowsDir_; }
    const std::string& SystemDir() const { return systemDir_; }

    const std::vector<DriveMap>& Drives() const { return drives_; }
    const DriveMap* Drive(char letter) const;
    const std::vector<ShareMap>& Shares() const { return shares_; }

    // Raw profile access for keys that belong to other concerns ([Clock], [Bios],
    // [Machine], [Time] ...). Sections and keys match without regard to case.
    std::string Value(std::string_view section, std::string_view key,
                      std::string_view fallback = {}) const;
    bool HasValue(std::string_view section, std::string_view key) const;
    // Path of the profile this environment came from, or empty when detected.
    const std::string& ProfilePath() const { return profilePath_; }

    // [Time] Speed: how many times faster than real time waits and ticks run (1 = real).
    double TimeSpeed() const { return timeSpeed_; }
    // The drive whose root holds `hostPath` (longest root wins, a scanned drive before
    // the never-scanned one), or null.
    const DriveMap* DriveForHostPath(std::string_view hostPath) const;
    // The letter that stands for host paths outside every mapped drive, or 0.
    char UnmappedLetter() const { return unmappedLetter_; }

private:
    friend struct EnvBuilder;
    uint32_t versionWord_ = 0x80000004u | (0u << 8);  // 95 family
    std::string computerName_, userName_, windowsDir_, systemDir_, profilePath_;
    std::vector<DriveMap> drives_;
    std::vector<ShareMap> shares_;
    struct Entry {
        std::string section, key, value;
    };
    std::vector<Entry> values_;
    double timeSpeed_ = 1.0;
    char unmappedLetter_ = 0;
};

}  // namespace corvane::host
