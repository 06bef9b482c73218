// cvadmin machines DIR [--json] | DIR --check: the site's machine store, listed or
// its indexes verified.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/text.h"
#include "host/dosnames.h"
#include "host/file.h"
#include "tmshare/biosverdict.h"
#include "tmshare/clientstate.h"
#include "tmshare/objman.h"
#include "tmshare/tmmch.h"
#include "tools/commands.h"
#include "tools/json.h"

namespace corvane::tools {
namespace {

struct Store {
    MachineFileHeader header{};
    std::vector<MachineRecord> records;
    std::vector<uint8_t> remoteNames;
};

std::string Field(const MachineRecord& m, size_t offset, size_t size) {
    return std::string(FieldText(std::span<const uint8_t>(m).subspan(offset, size)));
}

std::string Hex(const uint8_t* p, size_t n, char sep) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        if (i && sep) s += sep;
        s += b;
    }
    return s;
}

std::string BiosFlagsText(uint16_t f) {
    static const struct {
        uint16_t bit;
        const char* name;
    } kBits[] = {{0x01, "clock tested"},         {0x02, "century rolls over"},
                 {0x04, "29 February 2000 known"}, {0x08, "BIOS text captured"},
                 {0x10, "Windows NT, clock not tested"}};
    std::string s;
    for (const auto& b : kBits) {
        if (!(f & b.bit)) continue;
        if (!s.empty()) s += ", ";
        s += b.name;
    }
    return s.empty() ? "none" : s;
}

std::string RecordFlagsText(uint32_t f) {
    std::string s;
    if (f & kRecordServer) s += "share server";
    if (f & kRecordScanned) s += std::string(s.empty() ? "" : ", ") + "scanned";
    if (f & ~uint32_t(kRecordServer | kRecordScanned)) {
        char b[32];
        std::snprintf(b, sizeof b, "%s0x%X", s.empty() ? "" : ", ", f & ~uint32_t(kRecordServer | kRecordScanned));
        s += b;
    }
    return s.empty() ? "none" : s;
}

const char* ClassName(uint32_t c) {
    switch (c) {
        case kClassRemovable: return "removable";
        case kClassFixed: return "fixed";
        case kClassNetwork: return "network";
        case kClassCdRom: return "CD-ROM";
        default: return "none";
    }
}

struct Drive {
    char letter;
    std::string kind;
    std::string serial;        // fixed drives whose serial was read
    unsigned long long size = 0;  // bytes, fixed drives
    bool sizeKnown = false;       // false: the stored exponent gives no size that fits
    int percent = -1;
    std::string path;          // network drives
};

// A fixed drive's size: the mantissa shifted by the stored exponent, when the result
// fits in 64 bits; a damaged exponent gives no size.
bool DriveSize(uint32_t mantissa, unsigned exponent, unsigned long long* bytes) {
    if (exponent >= 64 || (exponent > 32 && (uint64_t(mantissa) >> (64 - exponent)) != 0)) return false;
    *bytes = uint64_t(mantissa) << exponent;
    return true;
}

std::vector<Drive> DrivesOf(const MachineRecord& m, const std::vector<uint8_t>& names) {
    std::vector<Drive> drives;
    for (int i = 0; i < int(mi::kDriveCount); ++i) {
        const uint8_t* s = m.data() + de::Offset(i);
        uint32_t kind = GetU32(s + de::kKindOrSerial);
        uint16_t usage = GetU16(s + de::kUsage);
        uint32_t remote = GetU32(s + de::kRemoteName);
        Drive d{char('A' + i), "", "", 0, false, -1, ""};
        if (kind == kClassNone || kind == 0) continue;
        bool fixed = kind == kClassFixed || kind >= kFirstSerial;
        if (fixed) {
            d.kind = "fixed";
            if (kind >= kFirstSerial) {
                char b[16];
                std::snprintf(b, sizeof b, "%04X-%04X", kind >> 16, kind & 0xFFFF);
                d.serial = b;
            }
            d.sizeKnown = DriveSize(GetU32(s + de::kSizeMantissa), usage >> 8, &d.size);
            d.percent = usage & 0xFF;
        } else {
            d.kind = ClassName(kind);
            if (kind == kClassNetwork && remote != kNoRemoteName && usage != kRemoteUsage && remote < names.size()) {
                const char* p = reinterpret_cast<const char*>(names.data() + remote);
                d.path = std::string(p, strnlen(p, names.size() - remote));
            }
        }
        drives.push_back(d);
    }
    return drives;
}


int OpenStore(const std::string& dir, ObjectPool* pool, MachineFileHeader* header, std::string* name) {
    std::string dos = host::ToDosPath(dir);
    if (dos.empty()) return Fail(dir + ": not reachable as a DOS path");
    if (dos.back() != '\\') dos += '\\';
    Client().LibraryDirectory = dos;
    *name = dir + "/" + kMachineFileName;
    if (!host::Exists(Client().LibraryFile(kMachineFileName))) return Fail(*name + ": no such file");
    *pool = OpenMachineFile(kPoolRead, 1, header);
    if (!*pool) {
        ObjectPool raw = hDCOpenObjectPool(Client().LibraryFile(kMachineFileName), kPoolRead, 1);
        if (!raw) return Fail(*name + ": cannot be read");
        hDCCloseObjectPool(raw, 100);
        return Fail(*name + ": not a machine store");
    }
    if (GetU16(header->data() + mfh::kVersion) != kMachineFileVersion) {
        hDCCloseObjectPool(*pool, 100);
        return Fail(*name + ": not a machine store");
    }
    return 0;
}

int ReadStore(ObjectPool pool, const std::string& name, Store* store) {
    const uint32_t claimed = GetU16(store->header.data() + mfh::kCount);
    const uint32_t count = MachineRecordsHeld(pool, store->header);
    if (count != claimed)
        Fail(name + ": the header counts " + std::to_string(claimed) + " records, the store holds " +
             std::to_string(count));
    store->records.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (hDCReadObject(pool, kMachineRecordsId, store->records[i].data(), uint32_t(i) * kMachineInfoSize,
                          kMachineInfoSize) != int32_t(kMachineInfoSize))
            return Fail(name + ": record " + std::to_string(i) + " cannot be read");
    }
    int32_t size = hDCGetObjectSize(pool, kRemoteNamesId);
    if (size > 0) {
        store->remoteNames.resize(size_t(size));
        if (hDCReadObject(pool, kRemoteNamesId, store->remoteNames.data(), 0, uint32_t(size)) != size)
            return Fail(name + ": the network path table cannot be read");
    }
    return 0;
}

void PrintText(const Store& store) {
    std::printf("%zu machines, next number %u\n", store.records.size(),
                unsigned(GetU16(store.header.data() + mfh::kNextNumber)));
    for (const MachineRecord& m : store.records) {
        std::printf("\nMachine %d  %s\n", int(GetI16(m.data() + mi::kMachineNumber)),
                    Field(m, mi::kComputerName, mi::kNameSize).c_str());
        std::printf("  domain      %s\n", Field(m, mi::kDomain, mi::kDomainSize).c_str());
        std::printf("  user        %s\n", Field(m, mi::kUserName, mi::kNameSize).c_str());
        std::printf("  address     %s\n", Hex(m.data() + mi::kNicAddress, mi::kNicSize, '-').c_str());
        std::printf("  SMS id      %s\n", Field(m, mi::kSmsId, mi::kSmsIdSize).c_str());
        std::printf("  processor   family %u, coprocessor %u, %u MHz\n", unsigned(GetU16(m.data() + mi::kCpuType)),
                    unsigned(GetU16(m.data() + mi::kFpuType)), unsigned(GetU16(m.data() + mi::kCpuMhz)));
        std::printf("  memory      %u MB\n", unsigned(GetU32(m.data() + mi::kPhysicalMemory) >> 20));
        for (const Drive& d : DrivesOf(m, store.remoteNames)) {
            std::printf("  drive %c:    %s", d.letter, d.kind.c_str());
            if (!d.serial.empty()) std::printf(", serial %s", d.serial.c_str());
            if (d.percent >= 0 && d.sizeKnown) std::printf(", %llu MB, %d%% used", d.size >> 20, d.percent);
            if (d.percent >= 0 && !d.sizeKnown) std::printf(", size unknown, %d%% used", d.percent);
            if (!d.path.empty()) std::printf(", %s", d.path.c_str());
            std::printf("\n");
        }
        uint16_t bios = GetU16(m.data() + mi::kBiosFlags);
        std::string date = Field(m, mi::kBiosDate, mi::kBiosDateSize);
        std::printf("  year 2000   %s\n", Y2kVerdictText(DecodeY2kVerdict(bios)));
        std::printf("  BIOS flags  0x%04X: %s%s%s\n", unsigned(bios), BiosFlagsText(bios).c_str(),
                    date.empty() ? "" : ", date ", date.c_str());
        std::printf("  record      %s\n", RecordFlagsText(GetU32(m.data() + mi::kRecordFlags)).c_str());
    }
}

void PrintJson(const Store& store) {
    std::printf("{\"nextNumber\": %u, \"machines\": [", unsigned(GetU16(store.header.data() + mfh::kNextNumber)));
    bool first = true;
    for (const MachineRecord& m : store.records) {
        std::printf("%s\n  {\"number\": %d, \"computerName\": %s, \"domain\": %s, \"userName\": %s, "
                    "\"nicAddress\": %s, \"smsId\": %s, \"cpuType\": %u, \"fpuType\": %u, \"cpuMhz\": %u, "
                    "\"physicalMemory\": %u, \"drives\": [",
                    first ? "" : ",", int(GetI16(m.data() + mi::kMachineNumber)),
                    JsonString(Field(m, mi::kComputerName, mi::kNameSize)).c_str(),
                    JsonString(Field(m, mi::kDomain, mi::kDomainSize)).c_str(),
                    JsonString(Field(m, mi::kUserName, mi::kNameSize)).c_str(),
                    JsonString(Hex(m.data() + mi::kNicAddress, mi::kNicSize, ':')).c_str(),
                    JsonString(Field(m, mi::kSmsId, mi::kSmsIdSize)).c_str(), unsigned(GetU16(m.data() + mi::kCpuType)),
                    unsigned(GetU16(m.data() + mi::kFpuType)), unsigned(GetU16(m.data() + mi::kCpuMhz)),
                    unsigned(GetU32(m.data() + mi::kPhysicalMemory)));
        first = false;
        bool firstDrive = true;
        for (const Drive& d : DrivesOf(m, store.remoteNames)) {
            std::printf("%s{\"drive\": \"%c:\", \"class\": %s", firstDrive ? "" : ", ", d.letter, JsonString(d.kind).c_str());
            if (!d.serial.empty()) std::printf(", \"serial\": %s", JsonString(d.serial).c_str());
            if (d.percent >= 0 && d.sizeKnown) std::printf(", \"size\": %llu", d.size);
            if (d.percent >= 0 && !d.sizeKnown) std::printf(", \"size\": null");
            if (d.percent >= 0) std::printf(", \"percentUsed\": %d", d.percent);
            if (!d.path.empty()) std::printf(", \"networkPath\": %s", JsonString(d.path).c_str());
            std::printf("}");
            firstDrive = false;
        }
        uint16_t bios = GetU16(m.data() + mi::kBiosFlags);
        std::printf("], \"y2kVerdict\": %s, \"biosFlags\": %u, \"bios\": %s, \"biosDate\": %s, "
                    "\"recordFlags\": %u, \"record\": %s}",
                    JsonString(Y2kVerdictText(DecodeY2kVerdict(bios))).c_str(), unsigned(bios),
                    JsonString(BiosFlagsText(bios)).c_str(),
                    JsonString(Field(m, mi::kBiosDate, mi::kBiosDateSize)).c_str(),
                    unsigned(GetU32(m.data() + mi::kRecordFlags)),
                    JsonString(RecordFlagsText(GetU32(m.data() + mi::kRecordFlags))).c_str());
    }
    std::printf("\n]}\n");
}

int MachinesCommand(const std::vector<std::string>& args) {
    std::string dir;
    bool json = false, check = false;
    for (const std::string& a : args) {
        if (a == "--json")
            json = true;
        else if (a == "--check")
            check = true;
        else if (dir.empty())
            dir = a;
        else
            return Fail("machines: unexpected argument '" + a + "'");
    }
    if (dir.empty() || (json && check)) return Fail("usage: cvadmin machines DIR [--json] | DIR --check");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    ObjectPool pool = nullptr;
    Store store;
    std::string name;
    if (OpenStore(dir, &pool, &store.header, &name)) return 1;
    if (check) {
        std::vector<std::string> faults;
        int clean = CheckMachineIndexes(pool, &faults);
        hDCCloseObjectPool(pool, 100);
        if (!clean) {
            for (const std::string& fault : faults) Fail(name + ": " + fault);
            return 1;
        }
        std::printf("%s: %u machines, indexes clean\n", name.c_str(),
                    unsigned(GetU16(store.header.data() + mfh::kCount)));
        return 0;
    }
    int failed = ReadStore(pool, name, &store);
    hDCCloseObjectPool(pool, 100);
    if (failed) return 1;
    if (json)
        PrintJson(store);
    else
        PrintText(store);
    return 0;
}

const CommandRegistrar kMachines("machines", MachinesCommand, "machines DIR [--json] | DIR --check");

}  // namespace
}  // namespace corvane::tools
