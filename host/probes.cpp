/*
 * Answers machine questions: drive types, volume serials, disk space, network share names,
 * workgroup, adapter address, UUIDs, memory size and processor traits. Most answers first look for
 * a value set in the environment's Machine or System section, or in a per-drive DriveInfo list.
 * Only when none is set do they ask the host system. Drive questions start from the environment's
 * drive map and then use stat, statvfs or /proc/self/mountinfo. Processor questions go through a
 * replaceable CpuProbe: Cpu() returns the one given to SetCpuProbe, else a built-in probe that
 * runs the instructions itself on x86 and gives fixed neutral answers elsewhere.
 */
#include "host/probes.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <limits>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
// Set for both 32- and 64-bit x86; the flag-register and division probes below additionally need
// __x86_64__.
#define CORVANE_X86 1
#endif

#include "common/text.h"
#include "host/env.h"
#include "host/syscalls.h"

namespace corvane::host {
namespace {

// Leading blanks, tabs and CRs are dropped, and at the end a '\n' is dropped too, so a line read
// from a file loses its line end.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Returns -1 for any character that is not a hex digit, which makes ParseHexBytes reject the whole
// text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses exactly `out.size()` bytes of hex digits; ':' and '-' between them are skipped.
template <size_t N>
bool ParseHexBytes(std::string_view text, std::array<uint8_t, N>* out) {
    // "00:11:22:33:44:55" and "001122334455" both give six bytes. Any separator other than ':' or
    // '-', or a digit count other than 2N, fails and leaves *out unchanged.
    std::vector<int> digits;
    for (char c : Trim(text)) {
        if (c == ':' || c == '-') continue;
        int d = HexDigit(c);
        if (d < 0) return false;
        digits.push_back(d);
    }
    if (digits.size() != 2 * N) return false;
    for (size_t i = 0; i < N; ++i) (*out)[i] = uint8_t(digits[2 * i] << 4 | digits[2 * i + 1]);
    return true;
}

bool ParseU64(std::string_view text, int base, uint64_t* value) {
    text = Trim(text);
    // More than 20 characters cannot be a 64-bit number in any base used here, so such text is
    // refused before strtoull sees it.
    if (text.empty() || text.size() > 20) return false;
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, base);
    // Refuses overflow, empty parses and trailing text, and also a leading '-', which strtoull
    // would otherwise wrap into a huge value.
    if (errno != 0 || end == s.c_str() || *end != 0 || s[0] == '-') return false;
    *value = v;
    return true;
}

// Value of `name` in a comma-separated "name=value" list (names without regard to case).
bool ListValue(std::string_view list, std::string_view name, std::string* value) {
    // For "serial=1A2B, total=5000" and name "TOTAL" the result is "5000". Items without '=' are
    // skipped, and the first matching name wins.
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = Trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        if (EqualNoCase(Trim(item.substr(0, eq)), name)) {
            *value = std::string(Trim(item.substr(eq + 1)));
            return true;
        }
    }
    return false;
}

bool DriveInfoValue(char letter, std::string_view name, std::string* value) {
    const Env& env = Env::Current();
    // The DriveInfo key is the upper-case drive letter alone, so 'c' and 'C' read the same entry.
    char key[2] = {UpperChar(letter), 0};
    if (!env.HasValue("DriveInfo", key)) return false;
    return ListValue(env.Value("DriveInfo", key), name, value);
}

bool DriveInfoNumber(char letter, std::string_view name, int base, uint64_t* value) {
    std::string text;
    // False when the key is absent or its text does not parse, so callers keep their preset
    // default in either case.
    return DriveInfoValue(letter, name, &text) && ParseU64(text, base, value);
}

const DriveMap* MappedDrive(char letter) {
    return Env::Current().Drive(UpperChar(letter));
}

// Only the top bit of the version word is tested; clear means the NT family.
bool IsNtFamily() { return (Env::Current().VersionWord() & 0x80000000u) == 0; }

bool ReadFirstLine(const std::string& path, std::string* line) {
    auto text = ReadWholeHostFile(path);
    // An unreadable or empty file counts as no line; otherwise the text up to the first '\n' is
    // kept, including any CR.
    if (!text || text->empty()) return false;
    *line = text->substr(0, text->find('\n'));
    return true;
}

// Folds the high half into the low half: 0x0000000100000002 gives 0x00000003.
uint32_t Fold64(uint64_t v) { return uint32_t(v) ^ uint32_t(v >> 32); }

}  // namespace

// Machine is searched before System, so a key set in both takes its Machine value.
bool MachineValue(const char* key, std::string* value) {
    const Env& env = Env::Current();
    for (const char* section : {"Machine", "System"}) {
        if (env.HasValue(section, key)) {
            *value = env.Value(section, key);
            return true;
        }
    }
    return false;
}

// Returns an empty string for an acceptable value and for any key it does not check, so only the
// four keys below can be refused.
std::string MachineValueProblem(std::string_view key, std::string_view value) {
    uint64_t number = 0;
    if (EqualNoCase(key, "NicAddress")) {
        std::array<uint8_t, 6> address{};
        // "none" and "fail" are accepted here because AdapterAddress and CreateUuid give them
        // their own meaning.
        if (!EqualNoCase(Trim(value), "none") && !ParseHexBytes(value, &address))
            return "not an adapter address (12 hex digits, or none)";
    } else if (EqualNoCase(key, "Uuid")) {
        std::array<uint8_t, 16> uuid{};
        if (!EqualNoCase(Trim(value), "fail") && !ParseHexBytes(value, &uuid))
            return "not a UUID (32 hex digits, or fail)";
    } else if (EqualNoCase(key, "MemoryBytes")) {
        if (!ParseU64(value, 10, &number)) return "not a number of bytes";
    } else if (EqualNoCase(key, "CpuMhz")) {
        // The machine record keeps the clock in 16 bits.
        if (!ParseU64(value, 10, &number) || number == 0 || number > 65535)
            return "not a clock rate in MHz (1 to 65535)";
    }
    return {};
}

int DriveType(char letter) {
    const DriveMap* d = MappedDrive(letter);
    if (!d || d->kind == DriveKind::None) return kDriveNoRootDir;
    // A drive not marked as scanned is reported as unknown without touching the host.
    if (!d->scanned) return kDriveUnknown;  // the letter that only holds unmapped host paths
    struct stat st{};
    // A mapped drive whose host root is missing or not a directory reads as having no root,
    // whatever its kind.
    if (d->hostRoot.empty() || Sys().stat(d->hostRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return kDriveNoRootDir;
    switch (d->kind) {
        case DriveKind::Removable: return kDriveRemovable;
        case DriveKind::Fixed: return kDriveFixed;
        case DriveKind::Network: return kDriveRemote;
        case DriveKind::CdRom: return kDriveCdRom;
        case DriveKind::RamDisk: return kDriveRamDisk;
        case DriveKind::None: break;
    }
    return kDriveUnknown;
}

int DriveClassOf(int index) {
    if (index < 0 || index > 25) return 1;
    // Removable drives and RAM disks share a class; no root, unknown and any other answer fall to
    // 1, as does an index outside 0 to 25.
    switch (DriveType(char('A' + index))) {
        case kDriveRemovable:
        case kDriveRamDisk: return 2;
        case kDriveFixed: return 3;
        case kDriveRemote: return 4;
        case kDriveCdRom: return 5;
        default: return 1;
    }
}

bool VolumeSerial(char letter, uint32_t* serial) {
    uint64_t pinned = 0;
    // A pinned serial is read as hex and cut to 32 bits. It is followed by the drive map's serial,
    // the folded file-system id, and last the device numbers.
    if (DriveInfoNumber(letter, "serial", 16, &pinned)) {
        *serial = uint32_t(pinned);
        return true;
    }
    const DriveMap* d = MappedDrive(letter);
    if (d && d->serial != 0) {
        *serial = d->serial;
        return true;
    }
    if (!d || d->hostRoot.empty()) return false;
    // The file system's own identity; where it has none, the identity of the device
    // it lives on.
    struct statvfs vfs{};
    uint32_t value = 0;
    // Fold64 keeps all 64 bits of the id in play, so ids that differ only in their high half still
    // give different serials.
    if (Sys().statvfs(d->hostRoot.c_str(), &vfs) == 0) value = Fold64(uint64_t(vfs.f_fsid));
    if (value == 0) {
        struct stat st{};
        if (Sys().stat(d->hostRoot.c_str(), &st) != 0) return false;
        value = (uint32_t(major(st.st_dev)) << 20) ^ uint32_t(minor(st.st_dev)) ^ 0x19990000u;
    }
    // A derived zero still counts as no serial, so a drive never reports serial 0.
    if (value == 0) return false;
    *serial = value;
    return true;
}

bool GetDiskSpace(char letter, DiskSpace* space) {
    DiskSpace s;
    // Sectors per cluster and bytes per sector default to 8 and 512, so a cluster is 4096 bytes
    // unless DriveInfo says otherwise.
    uint64_t total = 0, freeBytes = 0, clusters = 0, freeClusters = 0, spc = 8, bps = 512;
    bool hasTotal = DriveInfoNumber(letter, "total", 10, &total);
    bool hasFree = DriveInfoNumber(letter, "free", 10, &freeBytes);
    bool hasClusters = DriveInfoNumber(letter, "clusters", 10, &clusters);
    bool hasFreeClusters = DriveInfoNumber(letter, "freeclusters", 10, &freeClusters);
    DriveInfoNumber(letter, "sectorspercluster", 10, &spc);
    DriveInfoNumber(letter, "bytespersector", 10, &bps);
    // Zeros are replaced so the cluster size used as a divisor below is never zero.
    if (spc == 0) spc = 1;
    if (bps == 0) bps = 512;
    uint64_t cluster = spc * bps;
    // Given only total=1000000000 with default geometry: clusters become 1000000000 / 4096 =
    // 244140. With neither free nor freeclusters set, free space is 0.
    if (hasTotal || hasClusters) {
        if (!hasClusters) clusters = total / cluster;
        if (!hasTotal) total = clusters * cluster;
        if (!hasFreeClusters) freeClusters = hasFree ? freeBytes / cluster : 0;
        if (!hasFree) freeBytes = freeClusters * cluster;
        s.totalBytes = total;
        s.freeBytes = freeBytes;
        s.sectorsPerCluster = uint32_t(spc);
        s.bytesPerSector = uint32_t(bps);
        // Cluster counts are capped at 0xFFFFFFFF because the record holds them in 32 bits; the
        // byte totals are not capped.
        s.totalClusters = uint32_t(std::min<uint64_t>(clusters, 0xFFFFFFFFu));
        s.freeClusters = uint32_t(std::min<uint64_t>(freeClusters, 0xFFFFFFFFu));
        *space = s;
        return true;
    }
    const DriveMap* d = MappedDrive(letter);
    if (!d || d->hostRoot.empty()) return false;
    struct statvfs vfs{};
    if (Sys().statvfs(d->hostRoot.c_str(), &vfs) != 0) return false;
    // The fragment size is the unit that f_blocks counts; f_bsize is used only when the fragment
    // size is zero.
    uint64_t frsize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (frsize == 0) return false;
    s.totalBytes = uint64_t(vfs.f_blocks) * frsize;
    s.freeBytes = uint64_t(vfs.f_bfree) * frsize;
    // A 4096-byte block is shown as 8 sectors of 512 bytes; a block under 512 bytes becomes one
    // sector of its own size.
    if (frsize >= 512) {
        s.bytesPerSector = 512;
        s.sectorsPerCluster = uint32_t(frsize / 512);
    } else {
        s.bytesPerSector = uint32_t(frsize);
        s.sectorsPerCluster = 1;
    }
    s.totalClusters = uint32_t(std::min<uint64_t>(vfs.f_blocks, 0xFFFFFFFFu));
    s.freeClusters = uint32_t(std::min<uint64_t>(vfs.f_bfree, 0xFFFFFFFFu));
    *space = s;
    return true;
}

bool NetworkName(char letter, std::string* unc) {
    const DriveMap* d = MappedDrive(letter);
    if (!d || d->kind != DriveKind::Network) return false;
    // A share name stored in the drive map wins over anything the mount table says.
    if (!d->networkName.empty()) {
        *unc = d->networkName;
        return true;
    }
    // The mount that holds the drive's root, when it names a server: //server/share
    // (SMB) or server:/path (NFS).
    std::istringstream in(ReadWholeHostFile("/proc/self/mountinfo").value_or(""));
    std::string line, best, bestPoint;
    while (std::getline(in, line)) {
        // id parent dev root mountpoint options ... - fstype source superoptions
        std::vector<std::string> f;
        size_t pos = 0;
        while (pos < line.size()) {
            size_t sp = line.find(' ', pos);
            f.push_back(line.substr(pos, sp - pos));
            if (sp == std::string::npos) break;
            pos = sp + 1;
        }
        size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 2 >= f.size()) continue;
        const std::string& point = f[4];
        const std::string& source = f[dash + 2];
        // The root must equal the mount point or lie below it at a '/' boundary, so "/mnt/ab" does
        // not count as under "/mnt/a".
        bool under = d->hostRoot == point ||
                     (d->hostRoot.compare(0, point.size(), point) == 0 &&
                      (point == "/" || d->hostRoot[point.size()] == '/'));
        // The longest mount point that holds the root wins; on equal length a later line replaces
        // an earlier one.
        if (!under || point.size() < bestPoint.size()) continue;
        std::string name;
        if (source.size() > 2 && source[0] == '/' && source[1] == '/') {
            name = source;
        } else if (size_t colon = source.find(":/"); colon != std::string::npos && colon > 0) {
            // "srv:/export/home" becomes "//srv/export/home", which the loop below turns into
            // "\\srv\export\home"; a source with neither form is skipped.
            name = "//" + source.substr(0, colon) + source.substr(colon + 1);
        } else {
            continue;
        }
        for (char& c : name)
            if (c == '/') c = '\\';
        while (name.size() > 2 && name.back() == '\\') name.pop_back();
        best = name;
        bestPoint = point;
    }
    if (best.empty()) return false;
    *unc = best;
    return true;
}

bool Workgroup(bool ntFamily, std::string* name) {
    if (MachineValue("Workgroup", name)) return true;
    // Outside the NT family only a pinned workgroup counts; nothing is read from the host.
    if (!ntFamily) return false;
    std::string path = "/etc/samba/smb.conf";
    // SmbConf, when set, replaces the default configuration path; an unreadable file gives false.
    MachineValue("SmbConf", &path);
    auto text = ReadWholeHostFile(path);
    if (!text) return false;
    std::istringstream in(*text);
    std::string line;
    bool global = false;
    while (std::getline(in, line)) {
        std::string_view l = Trim(line);
        if (l.empty() || l[0] == '#' || l[0] == ';') continue;
        if (l[0] == '[') {
            size_t close = l.find(']');
            // Only lines inside a [global] section are looked at; any other header switches the
            // search off until the next [global].
            global = close != std::string_view::npos && EqualNoCase(Trim(l.substr(1, close - 1)), "global");
            continue;
        }
        if (!global) continue;
        size_t eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        if (EqualNoCase(Trim(l.substr(0, eq)), "workgroup")) {
            *name = std::string(Trim(l.substr(eq + 1)));
            return true;
        }
    }
    // The workstation service of a Samba host without a workgroup line answers with
    // Samba's own default.
    *name = "WORKGROUP";
    return true;
}

bool AdapterAddress(std::array<uint8_t, 6>* address) {
    std::string pinned;
    if (MachineValue("NicAddress", &pinned)) {
        // "none" means the machine has no adapter. Any other pinned text must parse as six bytes,
        // or the call fails with no scan of the host.
        if (EqualNoCase(Trim(pinned), "none")) return false;
        return ParseHexBytes(pinned, address);
    }
    DIR* dir = Sys().opendir("/sys/class/net");
    if (!dir) return false;
    // The adapter with the lowest interface index wins, so the choice does not depend on the order
    // readdir returns.
    long bestIndex = std::numeric_limits<long>::max();
    bool found = false;
    while (dirent* e = Sys().readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "lo") continue;
        std::string base = "/sys/class/net/" + name;
        // A physical adapter has a device behind it; bridges, veth pairs, tunnels and
        // the loopback have none, and their addresses change with every boot.
        struct stat st{};
        if (Sys().stat((base + "/device").c_str(), &st) != 0) continue;
        std::string type, index, addr;
        if (!ReadFirstLine(base + "/type", &type) || Trim(type) != "1") continue;  // Ethernet-like
        if (!ReadFirstLine(base + "/ifindex", &index) || !ReadFirstLine(base + "/address", &addr))
            continue;
        std::array<uint8_t, 6> a{};
        if (!ParseHexBytes(addr, &a)) continue;
        // An all-zero address is skipped, like an adapter that has none.
        if (a == std::array<uint8_t, 6>{}) continue;
        long idx = std::atol(index.c_str());
        if (idx < bestIndex) {
            bestIndex = idx;
            *address = a;
            found = true;
        }
    }
    Sys().closedir(dir);
    return found;
}

int CreateUuid(std::array<uint8_t, 16>* uuid) {
    std::string pinned;
    if (MachineValue("Uuid", &pinned)) {
        // A pinned value that is not 32 hex digits, "fail" included, makes the call return 1 with
        // no UUID made.
        if (!ParseHexBytes(pinned, uuid)) return 1;
        return 0;
    }
    uuid_t u;
    // Without a pinned value, libuuid makes a time-based UUID, and the call always succeeds.
    uuid_generate_time(u);
    std::memcpy(uuid->data(), u, 16);
    return 0;
}

bool PhysicalMemory(uint64_t* bytes) {
    std::string pinned;
    // A pinned size is used as is; a value that does not parse makes the call fail rather than
    // fall back to the host.
    if (MachineValue("MemoryBytes", &pinned)) return ParseU64(pinned, 10, bytes);
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return false;
    *bytes = uint64_t(pages) * uint64_t(size);
    return true;
}

namespace {

#if defined(__x86_64__)
// Writes the flag register as (flags & keep | set) ^ flip, reads back what the
// processor kept, and restores the register. `before` receives the flags as found.
uint64_t WriteFlags(uint64_t keep, uint64_t set, uint64_t flip, uint64_t* before) {
    // The asm saves the flags in rcx, loads the altered value, reads back what the processor
    // accepted into rax, and restores the original flags from rcx.
    uint64_t after = 0, found = 0;
    asm volatile(
        "sub $128, %%rsp\n\t"  // keep clear of the red zone
        "pushfq\n\t"
        "pop %%rcx\n\t"
        "mov %%rcx, %%rax\n\t"
        "and %2, %%rax\n\t"
        "or %3, %%rax\n\t"
        "xor %4, %%rax\n\t"
        "push %%rax\n\t"
        "popfq\n\t"
        "pushfq\n\t"
        "pop %%rax\n\t"
        "push %%rcx\n\t"
        "popfq\n\t"
        "add $128, %%rsp\n\t"
        "mov %%rax, %0\n\t"
        "mov %%rcx, %1\n\t"
        : "=&r"(after), "=&r"(found)
        : "r"(keep), "r"(set), "r"(flip)
        : "rax", "rcx", "cc");
    *before = found;
    return after;
}
#endif

class MachineCpu final : public CpuProbe {
public:
    bool CanToggleFlags(uint32_t mask) override {
#if defined(__x86_64__)
        uint64_t before = 0;
        const uint64_t after = WriteFlags(~uint64_t(0), 0, mask, &before);
        // Writes the flags with every bit of mask flipped; true only if all of them actually
        // changed, so a bit the processor holds fixed makes it false.
        return ((after ^ before) & mask) == mask;
#else
        (void)mask;
        return false;
#endif
    }

    // Clearing keeps every bit except mask and sets none; setting keeps everything and ORs mask
    // in. Either way the result is the flags as the processor kept them.
    uint32_t FlagsAfterClearing(uint32_t mask) override { return ChangeFlags(mask, false); }
    uint32_t FlagsAfterSetting(uint32_t mask) override { return ChangeFlags(mask, true); }

    bool DivisionKeepsZeroFlag() override {
#if defined(__x86_64__)
        uint8_t zero = 0;
        // The xor sets the zero flag just before div; setz then reports whether the flag still
        // holds after the division.
        asm volatile(
            "mov $0x5555, %%ax\n\t"
            "mov $2, %%cx\n\t"
            "xor %%dx, %%dx\n\t"  // clears dx and sets the zero flag
            "div %%cx\n\t"
            "setz %0\n\t"
            : "=r"(zero)
            :
            : "rax", "rcx", "rdx", "cc");
        return zero != 0;
#else
        return false;
#endif
    }

    // Off x86 every register reads as zero, so any feature bit tested against it reads as absent.
    void Cpuid(uint32_t leaf, uint32_t regs[4]) override {
#if defined(CORVANE_X86)
        __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]);
#else
        (void)leaf;
        regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
    }

    uint32_t TimeStamp() override {
#if defined(CORVANE_X86)
        // Only the low 32 bits of the time-stamp counter are returned, so the value wraps.
        return uint32_t(__rdtsc());
#else
        return 0;
#endif
    }

    bool PerformanceFrequency(uint64_t* frequency) override {
        *frequency = kPerformanceFrequency;
        return true;
    }

    uint64_t PerformanceCounter() override {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        // Seconds and nanoseconds are scaled apart so the seconds term stays exact. With a
        // frequency of 1000000, 2 s and 500000000 ns give 2500000.
        return uint64_t(ts.tv_sec) * kPerformanceFrequency +
               uint64_t(ts.tv_nsec) * kPerformanceFrequency / 1000000000u;
    }

    bool GetThreadPriority(int* priority) override {
        // errno is cleared first because -1 is also a valid priority; only a -1 with errno set is
        // a failure.
        errno = 0;
        // The thread id from gettid makes the nice value apply to the calling thread rather than
        // to the whole process.
        int p = ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
        if (p == -1 && errno != 0) return false;
        *priority = p;
        return true;
    }

    bool SetThreadPriority(int priority) override {
        return ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), priority) == 0;
    }

    // -20 is the lowest nice value Linux accepts, so it is the highest priority setpriority can
    // give.
    int TimeCriticalPriority() override { return -20; }

    void BitScanLoop(uint32_t count) override {
#if defined(CORVANE_X86)
        // With count 0 the dec/jnz loop would wrap and run about four billion times, so zero
        // returns at once.
        if (count == 0) return;
        asm volatile(
            "mov $0x80000000, %%eax\n\t"
            "1:\n\t"
            "bsf %%eax, %%edx\n\t"
            "dec %0\n\t"
            "jnz 1b\n\t"
            : "+r"(count)
            :
            : "rax", "rdx", "cc");
#else
        // Off x86 a volatile sum keeps the loop from being optimised away.
        volatile uint32_t sink = 0;
        for (uint32_t i = 0; i < count; ++i) sink = sink + uint32_t(__builtin_ctz(0x80000000u));
#endif
    }

    uint16_t FpuStatusAfterInit() override {
        uint16_t status = 0xFFFF, control = 0;
        // Status and control come from separate initialisations, so each getter resets and
        // restores the coprocessor once.
        FpuWordsAfterInit(&status, &control);
        return status;
    }

    uint16_t FpuControlAfterInit() override {
        uint16_t status = 0xFFFF, control = 0;
        FpuWordsAfterInit(&status, &control);
        return control;
    }

    bool FpuSignedInfinity() override {
        volatile double one = 1.0, zero = 0.0;
        // The operands are volatile so the division happens at run time and gives positive
        // infinity.
        double inf = one / zero;
        return inf != -inf;
    }

    bool RecordedMhz(uint32_t* mhz) override {
        std::string pinned;
        if (MachineValue("CpuMhz", &pinned)) {
            uint64_t v = 0;
            // A pinned clock that fails to parse gives false with no host fallback; the range is
            // checked by MachineValueProblem, not here.
            if (!ParseU64(pinned, 10, &v)) return false;
            *mhz = uint32_t(v);
            return true;
        }
        if (!IsNtFamily()) return false;
        // The rated clock, not the momentary one: base_frequency (kHz) where the
        // frequency driver gives it, else the clock the kernel recorded at boot.
        std::string line;
        if (ReadFirstLine("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", &line)) {
            uint64_t khz = 0;
            if (ParseU64(line, 10, &khz) && khz > 0) {
                *mhz = uint32_t((khz + 500) / 1000);
                return true;
            }
        }
        std::istringstream in(ReadWholeHostFile("/proc/cpuinfo").value_or(""));
        // Only the first "cpu MHz" line counts: it either gives the answer, rounded so 2394.6
        // becomes 2395, or ends the search.
        while (std::getline(in, line)) {
            if (line.compare(0, 7, "cpu MHz") != 0) continue;
            size_t colon = line.find(':');
            if (colon == std::string::npos) break;
            double v = std::atof(line.c_str() + colon + 1);
            if (v <= 0) break;
            *mhz = uint32_t(v + 0.5);
            return true;
        }
        return false;
    }

private:
    uint32_t ChangeFlags(uint32_t mask, bool set) {
#if defined(__x86_64__)
        uint64_t before = 0;
        const uint64_t m = mask;
        // Clearing passes keep = ~mask and set = 0; setting passes keep = all ones and set = mask;
        // flip is 0 in both cases.
        return uint32_t(WriteFlags(set ? ~uint64_t(0) : ~m, set ? m : 0, 0, &before));
#else
        (void)mask;
        (void)set;
        return 0;
#endif
    }

    // Stores the status and control words right after initialising the coprocessor,
    // into words the caller presets (a missing coprocessor leaves them untouched), and
    // restores the coprocessor's environment.
    static void FpuWordsAfterInit(uint16_t* status, uint16_t* control) {
#if defined(CORVANE_X86)
        // 28 bytes is the size of the environment fnstenv stores in 32-bit form; fldenv reloads it
        // so the caller's FPU state comes back after fninit.
        uint8_t env[28] = {};
        asm volatile(
            "fnstenv %2\n\t"
            "fninit\n\t"
            "fnstsw %0\n\t"
            "fnstcw %1\n\t"
            "fldenv %2\n\t"
            : "+m"(*status), "+m"(*control), "+m"(env)
            :
            : "memory");
#else
        (void)status;
        (void)control;
#endif
    }
};

// Built once on first use and lives for the rest of the process.
MachineCpu& MachineProbe() {
    static MachineCpu probe;
    return probe;
}

// Holds the probe set by SetCpuProbe; the pointer is not owned here, so its owner must keep it
// alive while it is installed.
CpuProbe*& CurrentProbe() {
    static CpuProbe* current = nullptr;
    return current;
}

}  // namespace

CpuProbe& Cpu() {
    CpuProbe* p = CurrentProbe();
    // With no probe installed, or after SetCpuProbe(nullptr), the built-in machine probe answers.
    return p ? *p : MachineProbe();
}

void SetCpuProbe(CpuProbe* probe) { CurrentProbe() = probe; }

}  // namespace corvane::host
