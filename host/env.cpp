#include "host/env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sstream>

#include "common/text.h"
#include "host/inifile.h"
#include "host/probes.h"
#include "host/syscalls.h"

namespace corvane::host {
namespace {

// The process-wide environment and the reason the last load from CORVANE_HOST failed.
struct EnvState {
    std::unique_ptr<Env> current;
    std::string loadError;
};

EnvState& State() {
    static EnvState state;
    return state;
}

bool IsHostDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && path.front() == '/' && Sys().stat(path.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string StripTrailingBackslashes(std::string path) {
    // A drive root keeps its backslash.
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

std::string SystemComputerName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "LINUX";
    std::string name(buf);
    name = name.substr(0, name.find('.'));
    // A NetBIOS computer name: upper case, at most 15 characters.
    return Upper(name.substr(0, 15));
}

std::string SystemUserName() {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_name)
        return result->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

// The profile itself: a text file. A directory reads as nothing and a binary file
// as a few stray lines; either would leave a machine the profile never described.
std::optional<std::string> ReadProfileText(const std::string& path, std::string* why) {
    struct stat st {};
    if (Sys().stat(path.c_str(), &st) != 0) {
        *why = "cannot read the host profile";
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = "is a directory, not a host profile";
        return std::nullopt;
    }
    auto text = S_ISREG(st.st_mode) ? ReadWholeHostFile(path) : std::nullopt;
    if (!text) {
        *why = "cannot read the host profile";
        return std::nullopt;
    }
    for (size_t i = 0; i < text->size(); ++i) {
        const unsigned char c = static_cast<unsigned char>((*text)[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
            char at[64];
            std::snprintf(at, sizeof at, "byte 0x%02X at offset %zu", c, i);
            *why = std::string("not a text file (") + at + "), not a host profile";
            return std::nullopt;
        }
    }
    return text;
}

// Why a host file that the profile names for a device or an image cannot serve, or
// empty. `device`: it must be a character device.
std::string NamedFileProblem(const std::string& path, bool device) {
    struct stat st {};
    if (Sys().stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "no such file" : std::string("cannot be used: ") + std::strerror(errno);
    if (device && !S_ISCHR(st.st_mode)) return "not a device";
    if (!device && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return "not a file";
    return {};
}

std::optional<DriveKind> ParseKind(std::string_view word) {
    if (EqualNoCase(word, "fixed")) return DriveKind::Fixed;
    if (EqualNoCase(word, "removable")) return DriveKind::Removable;
    if (EqualNoCase(word, "ramdisk")) return DriveKind::RamDisk;
    if (EqualNoCase(word, "network")) return DriveKind::Network;
    if (EqualNoCase(word, "cdrom")) return DriveKind::CdRom;
    return std::nullopt;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string> SplitCommas(std::string_view s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t comma = s.find(',', pos);
        out.emplace_back(TrimBlanks(
            s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

// Mount table fields escape blanks and backslashes as \ooo.
std::string UnescapeMountField(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool IsOneOf(std::string_view word, std::initializer_list<std::string_view> list) {
    for (auto w : list)
        if (word == w) return true;
    return false;
}

// \\SERVER\SHARE for a network mount's source (//server/share or server:/export).
std::string NetworkNameOf(std::string_view source) {
    std::string server, rest;
    if (source.starts_with("//")) {
        source.remove_prefix(2);
        size_t slash = source.find('/');
        server = std::string(source.substr(0, slash));
        rest = slash == std::string_view::npos ? "" : std::string(source.substr(slash + 1));
    } else if (size_t colon = source.find(':'); colon != std::string_view::npos) {
        server = std::string(source.substr(0, colon));
        rest = std::string(source.substr(colon + 1));
    } else {
        return {};
    }
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    for (char& c : rest)
        if (c == '/') c = '\\';
    return Upper("\\\\" + server + (rest.empty() ? "" : "\\" + rest));
}

}  // namespace

// Builds an Env from a profile or from the running system.
struct EnvBuilder {
    static void Defaults(Env& env) {
        env.versionWord_ = 0x80000004u;
        env.computerName_ = SystemComputerName();
        env.userName_ = SystemUserName();
        env.windowsDir_ = "C:\\WINDOWS";
        env.systemDir_.clear();
    }

    static void FinishDirs(Env& env, const std::string& systemDirValue) {
        env.windowsDir_ = StripTrailingBackslashes(env.windowsDir_);
        if (!systemDirValue.empty()) {
            env.systemDir_ = StripTrailingBackslashes(systemDirValue);
        } else {
            const bool nt = (env.versionWord_ & 0x80000000u) == 0;
            std::string base = env.windowsDir_;
            if (!base.empty() && base.back() == '\\') base.pop_back();
            env.systemDir_ = base + (nt ? "\\SYSTEM32" : "\\SYSTEM");
        }
    }

    // The last letter no drive uses stands for the rest of the host.
    static void AddUnmappedLetter(Env& env) {
        env.unmappedLetter_ = 0;
        for (char l = 'Z'; l >= 'A'; --l) {
            if (env.Drive(l)) continue;
            DriveMap d;
            d.letter = l;
            d.kind = DriveKind::None;
            d.hostRoot = "/";
            d.scanned = false;
            env.drives_.push_back(d);
            env.unmappedLetter_ = l;
            break;
        }
        std::stable_sort(env.drives_.begin(), env.drives_.end(),
                         [](const DriveMap& a, const DriveMap& b) { return a.letter < b.letter; });
    }

    static bool FromProfile(Env& env, const std::string& path, std::string* error) {
        std::string unreadable;
        auto text = ReadProfileText(path, &unreadable);
        if (!text) {
            if (error) *error = path + ": " + unreadable;
            return false;
        }
        IniText ini(*text, IniOptions{.trailingComments = true});
        Defaults(env);
        env.profilePath_ = path;
        for (const IniEntry& e : ini.Entries()) env.values_.push_back({e.section, e.key, e.value});

        auto fail = [&](const IniEntry& e, std::string_view why) {
            if (error)
                *error = path + ": [" + e.section + "] " + e.key + "=" + e.value + ": " +
                         std::string(why);
            return false;
        };
        std::string systemDir;
        for (const IniEntry& e : ini.Section("System")) {
            if (EqualNoCase(e.key, "Version")) {
                if (e.value == "95")
                    env.versionWord_ = 0x80000004u;
                else if (EqualNoCase(e.value, "NT"))
                    env.versionWord_ = 0x00000004u;
                else if (EqualNoCase(e.value, "3x"))
                    env.versionWord_ = 0x80000A03u;
                else
                    return fail(e, "unknown Windows version (95, NT or 3x)");
            }
        }
        if (auto v = ini.Find("System", "ComputerName")) env.computerName_ = *v;
        if (auto v = ini.Find("System", "UserName")) env.userName_ = *v;
        if (auto v = ini.Find("System", "WindowsDir"); v && !v->empty()) env.windowsDir_ = *v;
        if (auto v = ini.Find("System", "SystemDir")) systemDir = *v;
        FinishDirs(env, systemDir);

        for (const IniEntry& e : ini.Section("Drives")) {
            if (e.key.size() != 1 || UpperChar(e.key[0]) < 'A' || UpperChar(e.key[0]) > 'Z')
                return fail(e, "not a drive letter");
            const char letter = UpperChar(e.key[0]);
            if (env.Drive(letter)) continue;  // the first line of a letter counts
            std::vector<std::string> parts = SplitCommas(e.value);
            auto kind = ParseKind(parts[0]);
            if (!kind) return fail(e, "unknown drive class");
            if (parts.size() < 2 || parts[1].empty()) return fail(e, "no host directory");
            std::string root = StripTrailingSlashes(parts[1]);
            if (!IsHostDirectory(root)) return fail(e, "no such directory");
            DriveMap d;
            d.letter = letter;
            d.kind = *kind;
            d.hostRoot = root;
            for (size_t i = 2; i < parts.size(); ++i) {
                if (StartsWithNoCase(parts[i], "serial=")) {
                    std::string hex = parts[i].substr(7);
                    char* end = nullptr;
                    unsigned long v = std::strtoul(hex.c_str(), &end, 16);
                    if (hex.empty() || hex.size() > 8 || *end != 0)
                        return fail(e, "bad volume serial");
                    d.serial = uint32_t(v);
                } else if (parts[i].starts_with("\\\\")) {
                    d.networkName = parts[i];
                } else if (!parts[i].empty()) {
                    return fail(e, "unknown drive field");
                }
            }
            env.drives_.push_back(d);
        }
        for (const IniEntry& e : ini.Section("Shares")) {
            if (!e.key.starts_with("\\\\")) return fail(e, "not a \\\\SERVER\\VOL name");
            std::string root = StripTrailingSlashes(e.value);
            if (!IsHostDirectory(root)) return fail(e, "no such directory");
            std::string unc = e.key;
            while (unc.size() > 2 && unc.back() == '\\') unc.pop_back();
            env.shares_.push_back({unc, root});
        }
        if (auto v = ini.Find("Time", "Speed")) {
            char* end = nullptr;
            double speed = std::strtod(v->c_str(), &end);
            if (!(speed > 0) || speed > 1e6) {
                IniEntry e{"Time", "Speed", *v, 0};
                return fail(e, "not a positive number");
            }
            env.timeSpeed_ = speed;
        }
        // The keys of the machine probes, the BIOS area and the clock: a value that
        // cannot be used is refused here, not ignored where it is read.
        for (const char* section : {"Machine", "System"})
            for (const IniEntry& e : ini.Section(section))
                if (std::string why = MachineValueProblem(e.key, e.value); !why.empty()) return fail(e, why);
        for (const IniEntry& e : ini.Section("Bios")) {
            const bool image = EqualNoCase(e.key, "Image");
            if (!image && !(EqualNoCase(e.key, "Device") && !EqualNoCase(e.value, "none"))) continue;
            if (std::string why = NamedFileProblem(e.value, false); !why.empty()) return fail(e, why);
        }
        for (const IniEntry& e : ini.Section("Clock"))
            if (EqualNoCase(e.key, "Device"))
                if (std::string why = NamedFileProblem(e.value, true); !why.empty()) return fail(e, why);
        AddUnmappedLetter(env);
        return true;
    }

    // One line of the mount table: id parent major:minor root mountpoint options
    // [optional...] - fstype source superopts.
    struct Mount {
        std::string device;  // major:minor of the file system
        std::string root;    // the directory of that file system mounted here
        std::string mountPoint, fsType, source;
        bool network = false;
    };

    static bool ParseMount(const std::string& line, Mount* m) {
        std::istringstream f(line);
        std::vector<std::string> fields;
        for (std::string w; f >> w;) fields.push_back(w);
        size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 5 || dash + 2 >= fields.size()) return false;
        m->device = fields[2];
        m->root = UnescapeMountField(fields[3]);
        m->mountPoint = UnescapeMountField(fields[4]);
        m->fsType = fields[dash + 1];
        m->source = UnescapeMountField(fields[dash + 2]);
        m->network = IsOneOf(m->fsType, {"nfs", "nfs4", "cifs", "smb3", "smbfs"});
        return true;
    }

    // A file system on a local disk: a known disk type, or anything on a block device
    // except the read-only images that packages and live systems mount.
    static bool IsLocalDisk(const Mount& m) {
        if (IsOneOf(m.fsType, {"zfs", "bcachefs"})) return true;  // pools, not /dev paths
        if (!m.source.starts_with("/dev/")) return false;
        return !IsOneOf(m.fsType, {"squashfs", "erofs", "cramfs", "romfs"});
    }

    // `inner` lies within `outer`: the same directory or one below it.
    static bool WithinHostDir(std::string_view inner, std::string_view outer) {
        if (outer == "/") return inner.starts_with("/");
        return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
    }

    static void FromSystem(Env& env, std::string_view mountinfo) {
        Defaults(env);
        FinishDirs(env, {});
        // The mounts that can become drives; a later one on the same point hides the
        // earlier one.
        std::vector<Mount> mounts;
        std::istringstream lines{std::string(mountinfo)};
        for (std::string line; std::getline(lines, line);) {
            Mount m;
            if (!ParseMount(line, &m)) continue;
            if (m.mountPoint != "/") {
                if (!m.network && !IsLocalDisk(m)) continue;  // pseudo file systems
                if (!IsHostDirectory(StripTrailingSlashes(m.mountPoint))) continue;  // a file bind-mounted over a file
            }
            // In the hidden mount's place, so that the drives keep their letters.
            const std::string point = StripTrailingSlashes(m.mountPoint);
            auto hidden = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& old) {
                return StripTrailingSlashes(old.mountPoint) == point;
            });
            if (hidden != mounts.end())
                *hidden = m;
            else
                mounts.push_back(m);
        }
        // Each tree of a disk file system is covered once: a mount that shows a part of
        // a file system another mount already shows whole (a bind mount, the same device
        // mounted twice) gets no letter, and the walk of a drive never enters another
        // mount, so the first drive that reaches a tree is the only one that walks it.
        auto covered = [&](size_t i) {
            const Mount& m = mounts[i];
            for (size_t j = 0; j < mounts.size(); ++j) {
                const Mount& o = mounts[j];
                if (j == i || o.device != m.device || o.network) continue;
                if (!WithinHostDir(m.root, o.root)) continue;
                // A larger view covers a smaller one; of two equal views the first counts.
                if (o.root != m.root || j < i) return true;
            }
            return false;
        };
        char next = 'D';
        for (size_t i = 0; i < mounts.size(); ++i) {
            const Mount& m = mounts[i];
            DriveMap d;
            d.hostRoot = StripTrailingSlashes(m.mountPoint);
            d.kind = m.network                               ? DriveKind::Network
                     : IsOneOf(m.fsType, {"iso9660", "udf"}) ? DriveKind::CdRom
                                                             : DriveKind::Fixed;
            if (m.network) d.networkName = NetworkNameOf(m.source);
            if (m.mountPoint == "/") {
                // The root is C: whatever carries it (an overlay in a container).
                d.letter = 'C';
                env.drives_.push_back(d);
                continue;
            }
            if (!m.network && covered(i)) continue;
            if (next >= 'Z') continue;  // keep one letter for the rest of the host
            d.letter = next++;
            env.drives_.push_back(d);
            if (m.network && !d.networkName.empty()) env.shares_.push_back({d.networkName, d.hostRoot});
        }
        if (!env.Drive('C')) {
            DriveMap c;
            c.letter = 'C';
            c.kind = DriveKind::Fixed;
            c.hostRoot = "/";
            env.drives_.push_back(c);
        }
        AddUnmappedLetter(env);
    }
};

Env& Env::Current() {
    EnvState& s = State();
    if (!s.current) LoadFromEnvironment(nullptr);
    return *s.current;
}

bool Env::Load(const std::string& profilePath, std::string* error) {
    auto env = std::make_unique<Env>();
    bool ok = true;
    if (!profilePath.empty()) {
        ok = EnvBuilder::FromProfile(*env, profilePath, error);
        if (!ok) env = std::make_unique<Env>();
    }
    if (profilePath.empty() || !ok) {
        EnvBuilder::FromSystem(*env, ReadWholeHostFile("/proc/self/mountinfo").value_or(""));
    }
    State().current = std::move(env);
    return ok;
}

void Env::LoadFromMountTable(std::string_view mountinfo) {
    auto env = std::make_unique<Env>();
    EnvBuilder::FromSystem(*env, mountinfo);
    State().current = std::move(env);
}

bool Env::LoadFromEnvironment(std::string* error) {
    const char* path = std::getenv("CORVANE_HOST");
    std::string why;
    bool ok = Load(path ? path : "", &why);
    State().loadError = ok ? std::string() : why;
    if (error) *error = why;
    return ok;
}

const std::string& Env::LoadError() {
    return State().loadError;
}

const DriveMap* Env::Drive(char letter) const {
    letter = UpperChar(letter);
    for (const DriveMap& d : drives_)
        if (d.letter == letter) return &d;
    return nullptr;
}

const DriveMap* Env::DriveForHostPath(std::string_view hostPath) const {
    const DriveMap* best = nullptr;
    for (const DriveMap& d : drives_) {
        const std::string& root = d.hostRoot;
        bool under = root == "/" ? hostPath.starts_with("/")
                                 : hostPath.starts_with(root) && (hostPath.size() == root.size() ||
                                                                  hostPath[root.size()] == '/');
        if (!under) continue;
        if (!best || root.size() > best->hostRoot.size() ||
            (root.size() == best->hostRoot.size() && d.scanned && !best->scanned))
            best = &d;
    }
    return best;
}

std::string Env::Value(std::string_view section, std::string_view key,
                       std::string_view fallback) const {
    for (const Entry& e : values_)
        if (EqualNoCase(e.section, section) && EqualNoCase(e.key, key)) return e.value;
    return std::string(fallback);
}

bool Env::HasValue(std::string_view section, std::string_view key) const {
    for (const Entry& e : values_)
        if (EqualNoCase(e.section, section) && EqualNoCase(e.key, key)) return true;
    return false;
}

}  // namespace corvane::host
