// Fuzz target: arbitrary bytes opened as a pool file, then a sequence of pool
// operations taken from the rest of the input. Nothing may crash, read or write
// outside a buffer or loop without end; and a pool that was sound to begin with
// must stay sound after every operation.
//
// Input: u16 image length L, L bytes of pool file, then 8-byte operations
// (op, id lo, id hi, a0..a3, b).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/codec.h"
#include "fuzz/fuzzdir.h"
#include "host/env.h"
#include "host/file.h"
#include "tmshare/objman.h"
#include "tmshare/poolcheck.h"

namespace corvane::poolfuzz {

// The invariant check of the open pool through its own handle.
inline std::string CheckOpenPool(ObjectPool pool) {
    PoolImage image;
    std::string error;
    if (!ReadPoolImage(pool->file, &image, &error)) return "unreadable: " + error;
    return CheckPoolImage(image);
}

// Runs one input against the pool file at `dosPath`. Returns an empty text, or
// what broke in a pool that had been sound.
inline std::string RunPoolFuzzInput(const uint8_t* data, size_t size, const std::string& dosPath) {
    if (size < 2) return {};
    size_t imageLen = std::min<size_t>(GetU16(data), size - 2);
    {
        host::File f;
        if (!f.Open(dosPath, host::Access::ReadWrite, host::Share::None, host::Disposition::CreateAlways)) return {};
        if (imageLen && !f.WriteAt(0, std::span<const uint8_t>(data + 2, imageLen))) return {};
    }
    const uint8_t* ops = data + 2 + imageLen;
    size_t opsLen = size - 2 - imageLen;

    ObjectPool pool = hDCOpenObjectPool(dosPath, kPoolReadWrite, 0);
    if (!pool) return {};
    const bool sound = CheckOpenPool(pool).empty();
    std::vector<uint8_t> buffer(4096);
    std::string broken;
    for (size_t at = 0; at + 8 <= opsLen && broken.empty(); at += 8) {
        const uint8_t* op = ops + at;
        const ObjectId id = GetI16(op + 1);
        const uint32_t a = GetU32(op + 3);
        const uint8_t b = op[7];
        const char* name = "";
        switch (op[0] % 8) {
            case 0: name = "alloc"; hDCAllocObject(pool, a % 70000, id); break;
            case 1: name = "write"; hDCWriteObject(pool, id, buffer.data(), a % 100000, b * 16u); break;
            case 2: name = "read"; hDCReadObject(pool, id, buffer.data(), a % 100000, uint32_t(buffer.size())); break;
            case 3: name = "resize"; hDCReAllocObject(pool, id, a % 70000); break;
            case 4: name = "free"; hDCFreeObject(pool, id); break;
            case 5: name = "size"; hDCGetObjectSize(pool, id); break;
            case 6:
                name = "close";
                hDCCloseObjectPool(pool, uint16_t(b % 101));
                pool = hDCOpenObjectPool(dosPath, kPoolReadWrite, 0);
                if (!pool) return "the pool did not open again after its close";
                break;
            default: {
                // A second handle: readers are refused while the writer holds the file.
                name = "second open";
                ObjectPool other = hDCOpenObjectPool(dosPath, (a & 1) ? kPoolRead : kPoolReadWrite, (a & 1) ? 1 : 0);
                if (other) {
                    hDCCloseObjectPool(other, 100);
                    return "a second open of a pool open for writing succeeded";
                }
                break;
            }
        }
        if (sound) {
            std::string why = CheckOpenPool(pool);
            if (!why.empty()) broken = std::string("after ") + name + ": " + why;
        }
        if (Objman().guiSerialize != 0) broken = std::string("guard left set after ") + name;
    }
    hDCCloseObjectPool(pool, opsLen ? uint16_t(ops[0] % 101) : 100);
    if (!Objman().registry.empty() || !Objman().handles.empty()) return "a descriptor outlived its handles";
    if (sound && broken.empty()) {
        host::File f;
        PoolImage image;
        std::string error;
        if (f.Open(dosPath, host::Access::Read, host::Share::Read) && ReadPoolImage(f, &image, &error)) {
            std::string why = CheckPoolImage(image);
            if (!why.empty()) broken = "after the final close: " + why;
        }
    }
    return broken;
}

}  // namespace corvane::poolfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static const std::string dosPath = [] {
        // A private drive C: in a temporary directory.
        const std::string dir = fuzz::MakeFuzzDirectory("cvfuzz-pool").string();
        const std::string profile = dir + "/host.ini";
        if (FILE* f = std::fopen(profile.c_str(), "w")) {
            std::fprintf(f, "[Drives]\nC=fixed,%s\n", dir.c_str());
            std::fclose(f);
        }
        std::string error;
        host::Env::Load(profile, &error);
        return std::string("C:\\FUZZ.POL");
    }();
    const std::string broken = poolfuzz::RunPoolFuzzInput(data, size, dosPath);
    if (!broken.empty()) {
        std::fprintf(stderr, "pool fuzz: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
