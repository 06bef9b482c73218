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
#include "tmshare/library.h"
#include "tmshare/mchread.h"
#include "tmshare/objman.h"
#include "tmshare/tmmch.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/sitedb.h"

namespace corvane::tools {
namespace {

using Store = MachineStoreImage;

// Cuts size bytes at offset out of the record and turns them into text with FieldText. offset+size
// must lie within the record, or subspan is out of range.
std::string Field(const MachineRecord& m, size_t offset, size_t size) {
    return std::string(FieldText(std::span<const uint8_t>(m).subspan(offset, size)));
}

// Writes each byte as two uppercase hex digits. sep goes only between bytes, and is left out
// entirely when it is zero. For example, bytes 00 1A with '-' give "00-1A". b holds two digits
// plus the NUL.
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

// Names each of the five known bits that is set, in table order, joined by ", ". Other bits are
// ignored. For example, 0x05 gives "clock tested, 29 February 2000 known". Returns "none" when no
// known bit is set.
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

// Names the server and scanned bits. Any remaining bits are added as one hex number after them.
// Returns "none" only when f is zero.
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

// Returns 0 with the pool open, leaving the caller to close it, or 1 after Fail. It sets the
// shared Client().LibraryDirectory first, because LibraryFile and OpenMachineFile below depend on
// it.
int OpenStore(const std::string& dir, ObjectPool* pool, MachineFileHeader* header, std::string* name) {
    std::string dos = host::ToDosPath(dir);
    if (dos.empty()) return Fail(dir + ": not reachable as a DOS path");
    if (dos.back() != '\\') dos += '\\';
    Client().LibraryDirectory = dos;
    *name = dir + "/" + kMachineFileName;
    if (!host::Exists(Client().LibraryFile(kMachineFileName))) return Fail(*name + ": no such file");
    *pool = OpenMachineFile(kPoolRead, 1, header);
    // A second, raw open tells a file that cannot be read apart from one that opens as a pool but
    // is not a machine store.
    if (!*pool) {
        ObjectPool raw = hDCOpenObjectPool(Client().LibraryFile(kMachineFileName), kPoolRead, 1);
        if (!raw) return Fail(*name + ": cannot be read");
        hDCCloseObjectPool(raw, 100);
        return Fail(*name + ": not a machine store");
    }
    // A pool of the wrong version is closed here, so the caller never receives an open pool with a
    // failure code.
    if (GetU16(header->data() + mfh::kVersion) != kMachineFileVersion) {
        hDCCloseObjectPool(*pool, 100);
        return Fail(*name + ": not a machine store");
    }
    return 0;
}

int ReadStore(ObjectPool pool, const std::string& name, Store* store) {
    const std::string problem = ReadMachineStore(pool, store->header, store);
    // A count note is reported on stderr but does not make the read fail. Only a non-empty problem
    // returns 1.
    if (!store->countNote.empty()) Fail(name + ": " + store->countNote);
    return problem.empty() ? 0 : Fail(name + ": " + problem);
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
        // Shifting by 20 turns bytes into whole megabytes. For example, 134217728 bytes shows as
        // 128 MB.
        std::printf("  memory      %u MB\n", unsigned(GetU32(m.data() + mi::kPhysicalMemory) >> 20));
        for (const MachineDrive& d : MachineDrives(m, store.remoteNames)) {
            std::printf("  drive %c:    %s", d.letter, d.kind.c_str());
            if (!d.serial.empty()) std::printf(", serial %s", d.serial.c_str());
            // A negative percent means usage is unknown, so neither size nor usage is printed.
            if (d.percent >= 0 && d.sizeKnown) std::printf(", %llu MB, %d%% used", (unsigned long long)(d.size >> 20), d.percent);
            if (d.percent >= 0 && !d.sizeKnown) std::printf(", size unknown, %d%% used", d.percent);
            if (!d.path.empty()) std::printf(", %s", d.path.c_str());
            std::printf("\n");
        }
        uint16_t bios = GetU16(m.data() + mi::kBiosFlags);
        std::string date = Field(m, mi::kBiosDate, mi::kBiosDateSize);
        std::printf("  year 2000   %s\n", Y2kVerdictText(DecodeY2kVerdict(bios)));
        // ", date " and the date are printed only when the BIOS date field holds text.
        std::printf("  BIOS flags  0x%04X: %s%s%s\n", unsigned(bios), BiosFlagsText(bios).c_str(),
                    date.empty() ? "" : ", date ", date.c_str());
        std::printf("  record      %s\n", RecordFlagsText(GetU32(m.data() + mi::kRecordFlags)).c_str());
    }
}

// Prints the same fields as PrintText as one JSON object. Unlike the text form, memory and drive
// sizes are in bytes, and the network address is colon-separated. The first and firstDrive flags
// put commas between elements.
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
        for (const MachineDrive& d : MachineDrives(m, store.remoteNames)) {
            std::printf("%s{\"drive\": \"%c:\", \"class\": %s", firstDrive ? "" : ", ", d.letter, JsonString(d.kind).c_str());
            if (!d.serial.empty()) std::printf(", \"serial\": %s", JsonString(d.serial).c_str());
            if (d.percent >= 0 && d.sizeKnown) std::printf(", \"size\": %llu", (unsigned long long)d.size);
            // When usage is known but the size is not, size is written as null so the key is still
            // present.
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

// Returns 0 on success, 1 on failure and 2 on bad usage.
int MachinesCommand(const std::vector<std::string>& args) {
    // "--db" anywhere hands every argument to the database reader before any other parsing takes
    // place.
    for (const std::string& a : args)
        if (a == "--db") return MachinesFromDatabase(args);
    std::string dir;
    bool json = false, check = false;
    for (const std::string& a : args) {
        if (a == "--json")
            json = true;
        else if (a == "--check")
            check = true;
        else if (a.size() > 1 && a[0] == '-')
            return UsageFail("machines: unknown option '" + a + "'");
        else if (dir.empty())
            dir = a;
        else
            return UsageFail("machines: unexpected argument '" + a + "'");
    }
    if (dir.empty() || (json && check)) return UsageFail(dir.empty() ? "machines: a site directory is needed" : "machines: --json or --check, not both");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    ObjectPool pool = nullptr;
    Store store;
    std::string name;
    // A site no client has registered with yet holds its library but no store.
    if (const std::string dos = host::ToDosPath(dir); !dos.empty()) {
        const std::string site = dos.back() == '\\' ? dos : dos + "\\";
        if (!host::Exists(site + kMachineFileName) && host::Exists(site + kLibraryFileName)) {
            if (json) std::printf("{\"nextNumber\": null, \"machines\": []}\n");
            else std::printf("0 machines: no client has registered with this site yet\n");
            return 0;
        }
    }
    if (OpenStore(dir, &pool, &store.header, &name)) return 1;
    // The pool is closed before anything is reported. The count printed comes from the header's
    // count field, because no records are read in check mode.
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
    // The pool is closed whether or not the read succeeded, and before any output is printed.
    int failed = ReadStore(pool, name, &store);
    hDCCloseObjectPool(pool, 100);
    if (failed) return 1;
    if (json)
        PrintJson(store);
    else
        PrintText(store);
    return 0;
}

const CommandRegistrar kMachines("machines", MachinesCommand, "machines DIR [--json] | DIR --check | DIR --db URL [--csv|--json]");

}  // namespace
}  // namespace corvane::tools
