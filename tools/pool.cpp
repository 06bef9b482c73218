// cvadmin pool: check a pool file against the invariants of the format, or dump
// its header and object table as text or JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "common/codec.h"
#include "tmshare/objman.h"
#include "tmshare/poolcheck.h"
#include "tools/commands.h"
#include "tools/json.h"

namespace corvane::tools {
namespace {

// Loads the file, refusing what is not a pool at all.
bool LoadPool(const std::string& path, PoolImage* image) {
    std::string error;
    // A file that cannot be read is reported with the reader's own message, and Check and Dump
    // then answer 1 without printing anything else.
    if (!ReadPoolImageHost(path, image, &error)) {
        Fail(error);
        return false;
    }
    // A file shorter than the header still reads without error, so this flag, not the read, tells
    // it apart. Dump decodes header fields right after this check and needs them to be there.
    if (!image->headerComplete) {
        Fail(path + ": not a pool file (shorter than the 14-byte header)");
        return false;
    }
    return true;
}

// Answers 0 with "pool ok" only when CheckPoolImage returns an empty string. Any other string is
// the verdict, which Fail prints after the path, and Fail's answer is returned.
int Check(const std::string& path) {
    PoolImage image;
    if (!LoadPool(path, &image)) return 1;
    const std::string broken = CheckPoolImage(image);
    if (!broken.empty()) return Fail(path + ": " + broken);
    std::printf("%s: pool ok\n", path.c_str());
    return 0;
}


// The header is decoded before tableReadable is tested, and a file whose table cannot be read is
// refused before any output. A file that only fails CheckPoolImage is still dumped in full, with
// its verdict in the check field.
int Dump(const std::string& path, bool json) {
    PoolImage image;
    if (!LoadPool(path, &image)) return 1;
    std::span<const uint8_t> h(image.header);
    const uint16_t reserved = GetU16(h, kHdrReserved);
    const uint16_t version = GetU16(h, kHdrVersion);
    const uint32_t freeSpace = GetU32(h, kHdrFreeSpace);
    const uint32_t tablePos = GetU32(h, kHdrObjTablePos);
    // Read as signed, so a stored value above 32,767 prints as a negative count.
    const int16_t numObj = GetI16(h, kHdrNumObj);
    if (!image.tableReadable)
        return Fail(path + ": not a pool file (the object table lies outside the file or exceeds 65,535 bytes)");
    const std::string verdict = CheckPoolImage(image);
    // Integer division drops a table tail shorter than one entry, so only whole slots are listed.
    const size_t slots = image.table.size() / kObjectEntrySize;
    if (json) {
        std::printf("{\n  \"file\": %s,\n  \"size\": %llu,\n", JsonString(path).c_str(),
                    static_cast<unsigned long long>(image.fileSize));
        std::printf("  \"header\": {\"uReserved\": %u, \"uVersion\": %u, \"ulFreeSpace\": %u, "
                    "\"ulObjTablePos\": %u, \"iNumObj\": %d},\n",
                    unsigned(reserved), unsigned(version), unsigned(freeSpace), unsigned(tablePos), int(numObj));
        std::printf("  \"check\": %s,\n  \"table\": [", verdict.empty() ? "\"ok\"" : JsonString(verdict).c_str());
        for (size_t i = 0; i < slots; ++i) {
            const size_t at = i * kObjectEntrySize;
            // The comma goes before every entry but the first, which keeps the array valid JSON
            // with no trailing comma.
            std::printf("%s\n    {\"slot\": %zu, \"ID\": %d, \"ulLength\": %u, \"ulObjPos\": %u}", i ? "," : "", i,
                        int(GetI16(std::span<const uint8_t>(image.table), at + kEntId)),
                        unsigned(GetU32(std::span<const uint8_t>(image.table), at + kEntLength)),
                        unsigned(GetU32(std::span<const uint8_t>(image.table), at + kEntObjPos)));
        }
        // An empty table closes right after its bracket as []. A filled one closes on a new,
        // indented line.
        std::printf("%s]\n}\n", slots ? "\n  " : "");
        return 0;
    }
    std::printf("file          %s\n", path.c_str());
    std::printf("size          %llu\n", static_cast<unsigned long long>(image.fileSize));
    std::printf("uReserved     %u\nuVersion      %u\nulFreeSpace   %u\nulObjTablePos %u\niNumObj       %d\n",
                unsigned(reserved), unsigned(version), unsigned(freeSpace), unsigned(tablePos), int(numObj));
    std::printf("check         %s\n", verdict.empty() ? "ok" : verdict.c_str());
    std::printf("%6s %6s %10s %10s\n", "slot", "ID", "ulLength", "ulObjPos");
    for (size_t i = 0; i < slots; ++i) {
        const size_t at = i * kObjectEntrySize;
        // Only the text form marks free slots, by an ID equal to kFreeSlotId. The JSON form shows
        // the raw ID only.
        const int16_t id = GetI16(std::span<const uint8_t>(image.table), at + kEntId);
        std::printf("%6zu %6d %10u %10u%s\n", i, int(id),
                    unsigned(GetU32(std::span<const uint8_t>(image.table), at + kEntLength)),
                    unsigned(GetU32(std::span<const uint8_t>(image.table), at + kEntObjPos)),
                    id == kFreeSlotId ? "  free" : "");
    }
    return 0;
}

int PoolCommand(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "check") {
        if (args.size() != 2) return UsageFail("pool check takes one FILE");
        return Check(args[1]);
    }
    if (!args.empty() && args[0] == "dump") {
        bool json = false;
        std::string file;
        for (size_t i = 1; i < args.size(); ++i) {
            // --json may come before or after FILE. Every other word, even one starting with a
            // dash, is taken as FILE, and a second such word is a usage error.
            if (args[i] == "--json")
                json = true;
            else if (file.empty())
                file = args[i];
            else
                return UsageFail("pool dump takes one FILE");
        }
        if (file.empty()) return UsageFail("pool dump needs a FILE");
        return Dump(file, json);
    }
    return UsageFail("pool: check or dump is needed");
}

// Registered during static initialization under the name "pool", together with its usage line.
const CommandRegistrar kPool("pool", PoolCommand, "pool check FILE | pool dump FILE [--json]  check or show a pool file");

}  // namespace
}  // namespace corvane::tools
