/*
 * Fills a machine identity record field by field: computer name, workgroup, user, adapter address,
 * SMS ID, processor, memory, then one slot for each drive letter A to Z. IdentifyMachine zeroes
 * the record first, so each filler writes only what its probe found and leaves zeros elsewhere.
 * The drive pass shares run-wide state from MachineId(). It adds to the fixed-disk used kilobytes
 * through FillFixedDriveSpace. It also fills the remote-name list, which is cleared before the
 * pass and into which network drives store offsets. Progress is reported after each step.
 */
#include "misc/tmchid/machine.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/codec.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/env.h"
#include "host/profile.h"
#include "misc/tmchid/cpu.h"

namespace corvane {
namespace {

constexpr const char* kSource = "..\\..\\..\\misc\\tmchid\\MACHINE";
constexpr const char* kUnknown = "_Unknown";  // string 4313

template <size_t N>
std::span<uint8_t> Field(std::array<uint8_t, N>& record, size_t offset, size_t size) {
    return std::span<uint8_t>(record).subspan(offset, size);
}

// Clamps at the 32-bit maximum instead of wrapping, so a running total of used kilobytes over many
// drives never comes back smaller.
uint32_t SaturatingAdd(uint32_t a, uint64_t b) {
    uint64_t sum = uint64_t(a) + b;
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(sum);
}

// The free-space query of 64-bit sizes exists from the 95 OSR2 builds and NT 4 on.
bool UseExtendedQuery() {
    uint32_t vw = host::Env::Current().VersionWord();
    // A clear top bit of the version word selects the NT rule. The build sits in bits 16 to 30 and
    // the major version in the low byte.
    bool nt = (vw & 0x80000000u) == 0;
    uint32_t major = vw & 0xFF;
    uint32_t build = (vw >> 16) & 0x7FFF;
    return nt ? major > 3 : build > 1000;
}

bool BeforeWin395() {
    uint32_t vw = host::Env::Current().VersionWord();
    uint32_t major = vw & 0xFF, minor = (vw >> 8) & 0xFF;
    // Major 3 with a minor below 95 counts as before; 3.95 itself and 4.0 do not.
    return major < 3 || (major == 3 && minor < 95);
}

void FillUserName(MachineRecord& m) {
    std::span<uint8_t> field = Field(m, mi::kUserName, mi::kNameSize);
    // The platform hands at most 255 characters; the field keeps 67 of them.
    std::string name = host::Env::Current().UserName().substr(0, 255);
    // An empty name writes the placeholder and leaves UserFound clear. Only a found name,
    // upper-cased, sets that flag in the client's run flags.
    if (name.empty()) {
        CopyText(field, kUnknown);
        return;
    }
    CopyText(field, Upper(name));
    Client().RunFlags |= UserFound;
}

void FillAdapterAddress(MachineRecord& m) {
    std::array<uint8_t, 6> address{};
    // The adapter's own address comes first. Failing that, bytes 10 to 15 of a new UUID fill the
    // same six bytes when CreateUuid returns 0. If both fail, the field stays zero.
    if (host::AdapterAddress(&address)) {
        std::copy(address.begin(), address.end(), m.begin() + mi::kNicAddress);
        return;
    }
    std::array<uint8_t, 16> uuid{};
    if (host::CreateUuid(&uuid) == 0) std::copy(uuid.begin() + 10, uuid.end(), m.begin() + mi::kNicAddress);
}

void FillSmsId(MachineRecord& m) {
    // Fixed drives are tried in letter order, and the first sms.ini with a nonempty value wins.
    // With none, the field stays zero.
    for (int i = 0; i < 26; ++i) {
        if (host::DriveClassOf(i) != int(kClassFixed)) continue;
        char path[] = "?:\\sms.ini";
        path[0] = char('A' + i);
        char value[258] = {};
        // The fallback is empty, so a missing file or key copies nothing and returns 0.
        if (host::GetProfileString("SMS", "SMS Unique ID", "", value, path) == 0) continue;
        if (value[0] == 0) continue;
        CopyText(Field(m, mi::kSmsId, mi::kSmsIdSize), std::string_view(value));
        return;
    }
}

void FillDrive(MachineRecord& m, int i, bool extended) {
    MachineIdState& state = MachineId();
    // Each drive letter owns a fixed slot of de::kSize bytes at de::Offset(i).
    std::span<uint8_t, de::kSize> slot(m.data() + de::Offset(i), de::kSize);
    uint32_t cls = uint32_t(host::DriveClassOf(i));
    // The drive class goes in first. For a fixed drive whose serial can be read, the serial then
    // overwrites it, so this one field holds either value.
    PutU32(slot.data() + de::kKindOrSerial, cls);
    char root[] = "?:\\";
    root[0] = char('A' + i);
    if (cls == kClassFixed) {
        uint32_t serial = 0;
        if (host::VolumeSerial(root[0], &serial)) PutU32(slot.data() + de::kKindOrSerial, serial);
        host::DiskSpace space;
        // A fixed drive without a space reading keeps zero size and usage.
        if (host::GetDiskSpace(root[0], &space)) FillFixedDriveSpace(slot, space, extended, &state.FixedDiskUsedKB);
    } else if (cls == kClassNetwork) {
        PutU32(slot.data() + de::kRemoteName, kNoRemoteName);
        PutU16(slot.data() + de::kUsage, kRemoteUsage);
        char path[256] = {};
        // When no network name is found, GetRemoteName hands the root back unchanged, so such a
        // drive records its own root, such as X:\, in the list.
        GetRemoteName(path, root);
        PutU32(slot.data() + de::kRemoteName, AddRemoteName(&state.RemoteNameList, path));
    }
}

}  // namespace

bool QueryComputerName(std::span<char> buffer) {
    if (buffer.empty()) return false;
    // The buffer is zeroed before anything else, so a false return leaves it all zeros.
    std::fill(buffer.begin(), buffer.end(), 0);
    const std::string& name = host::Env::Current().ComputerName();
    if (name.empty()) return false;
    CopyText(buffer, name);
    return true;
}

int GetRemoteName(std::span<char> out, std::string_view path) {
    auto unchanged = [&] {
        CopyText(out, path);
        return 1;
    };
    // Only a path that starts with a letter and a colon can lie on a mapped drive; anything else
    // is copied as it is.
    bool letter = path.size() >= 2 && path[1] == ':' &&
                  ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (!letter) return unchanged();
    // Before version 3.95, a drive-relative path without any backslash, such as X:FILE, is copied
    // unchanged.
    if (BeforeWin395() && path.find('\\') == std::string_view::npos) return unchanged();
    std::string unc;
    if (!host::NetworkName(path[0], &unc) || unc.empty()) return unchanged();
    // The network name replaces the letter and colon: X:\DIR\F on \\SRV\VOL gives \\SRV\VOL\DIR\F.
    std::string joined = unc + std::string(path.substr(2));
    // A joined path of 256 characters or more falls back to the original path.
    if (joined.size() >= 256) return unchanged();
    CopyText(out, joined);
    return 1;
}

uint32_t RoundMemory(uint64_t bytes) {
    // Whole megabytes are rounded up to even. For example, 127.5 MB truncates to 127, which
    // becomes 128, while 64 stays 64.
    uint64_t mb = bytes >> 20;
    if (mb & 1) mb += 1;
    // The field holds 32 bits: larger memories record the largest even size it can.
    if (mb > 4094) mb = 4094;
    return uint32_t(mb << 20);
}

void FillFixedDriveSpace(std::span<uint8_t, de::kSize> slot, const host::DiskSpace& space,
                         bool extended, uint32_t* usedKB) {
    uint64_t total = 0, used = 0, percent = 0;
    if (extended) {
        total = space.totalBytes;
        // Free space above the total counts as nothing used.
        used = space.freeBytes > total ? 0 : total - space.freeBytes;
        // A drive below 100 bytes has no percentage to give; it records 0.
        if (total / 100 != 0) percent = used / (total / 100);
        *usedKB = SaturatingAdd(*usedKB, used / 1024);
    } else {
        uint64_t c = space.totalClusters, f = space.freeClusters;
        uint64_t cluster = uint64_t(space.bytesPerSector) * space.sectorsPerCluster;
        total = c * cluster;
        uint64_t usedClusters = f > c ? 0 : c - f;
        // The percentage is used clusters over one hundredth of the total, truncated at each
        // division. 750 used of 1000 clusters gives 750 / 10 = 75.
        if (c / 100 != 0) percent = usedClusters / (c / 100);
        *usedKB = SaturatingAdd(*usedKB, cluster * usedClusters / 1024);
    }
    // A total above 32 bits is shifted down 10 bits at a time, and the shifted bit count goes into
    // the usage field's high byte beside the percentage, which is capped at 255. For 6 TiB, two
    // shifts give 6,291,456 with exponent 20, so usage is the percentage plus 5120.
    uint32_t exponent = 0;
    while (total > 0xFFFFFFFFu) {
        total >>= 10;
        exponent += 10;
    }
    PutU32(slot.data() + de::kSizeMantissa, uint32_t(total));
    PutU16(slot.data() + de::kUsage, uint16_t(std::min<uint64_t>(percent, 0xFF) + exponent * 256));
}

uint32_t AddRemoteName(std::vector<uint8_t>* list, std::string_view path) {
    size_t pos = 0;
    // The list holds NUL-terminated names end to end. The walk returns the offset of the first
    // equal name, so a path shared by several drives is stored once.
    while (pos < list->size()) {
        const char* at = reinterpret_cast<const char*>(list->data() + pos);
        size_t len = strnlen(at, list->size() - pos);
        if (std::string_view(at, len) == path) return uint32_t(pos);
        pos += len + 1;
    }
    // A new name goes at the end with its own NUL, and its offset is the list's old size.
    uint32_t offset = uint32_t(list->size());
    list->insert(list->end(), path.begin(), path.end());
    list->push_back(0);
    return offset;
}

int IdentifyMachine(MachineRecord* machine) {
    // A null record is left alone and yields 0 before anything is reported.
    if (!machine) return 0;
    CV_REPORT(kSource, "Started IdentifyMachine", 4);
    MachineRecord& m = *machine;
    m.fill(0);

    char name[mi::kNameSize] = {};
    // QueryComputerName zeroes `name` first; when it fails, the placeholder is copied in instead.
    if (!QueryComputerName(name)) CopyText(std::span<char>(name), kUnknown);
    std::memcpy(m.data() + mi::kComputerName, name, mi::kNameSize);
    // The name field's last byte is forced to NUL whatever the copy left there.
    m[mi::kComputerName + mi::kNameSize - 1] = 0;
    CV_REPORT(kSource, "Got Name", 4);

    std::string domain;
    // The workgroup lookup is told from the client's flags whether the run is on NT. A failure
    // leaves the domain field zero.
    if (host::Workgroup((Client().RunFlags & WinNT) != 0, &domain))
        CopyText(Field(m, mi::kDomain, mi::kDomainSize), domain);
    CV_REPORT(kSource, "Got Domain", 4);

    FillUserName(m);

    FillAdapterAddress(m);
    CV_REPORT(kSource, "Got NIC", 4);

    FillSmsId(m);
    CV_REPORT(kSource, "Got sms", 4);

    // The non-Intel mark is masked off, so the snap, the coprocessor test and the stored type all
    // see the plain family.
    uint16_t cpuType = uint16_t(GetCpuType() & ~kNonIntelBit);
    uint32_t mhz = GetCpuSpeed(0);
    PutU16(m.data() + mi::kCpuType, cpuType);
    // Speeds above 65535 MHz are clamped to fit the 16-bit field before snapping.
    PutU16(m.data() + mi::kCpuMhz, SnapCpuSpeed(cpuType, uint16_t(std::min<uint32_t>(mhz, 0xFFFF))));
    PutU16(m.data() + mi::kFpuType, GetFpuType(cpuType));
    CV_REPORT(kSource, "Got CPU", 4);

    uint64_t memory = 0;
    // Memory stays zero when the probe fails.
    if (host::PhysicalMemory(&memory)) PutU32(m.data() + mi::kPhysicalMemory, RoundMemory(memory));
    CV_REPORT(kSource, "Got memory", 4);

    // Decided once for all 26 drives.
    bool extended = UseExtendedQuery();
    // The list is emptied before the drive pass, so the offsets stored in this record index only
    // names this pass adds.
    MachineId().RemoteNameList.clear();
    for (int i = 0; i < 26; ++i) FillDrive(m, i, extended);
    CV_REPORT(kSource, "Got Drive Info", 4);
    return 1;
}

}  // namespace corvane
