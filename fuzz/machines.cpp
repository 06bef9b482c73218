// libFuzzer target of the machine store VIDUDU.MCH and the identity file
// CRV2000.ID: any bytes as the two files, then a registration of one machine as a
// client would do it. Input: u16 length L, L bytes of store, the rest identity file.
// Nothing may crash, read or write outside a buffer, or wait without end; a
// registration that succeeds gives a number the store can hand out, and the store's
// checks read whatever the registration left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/codec.h"
#include "fuzz/fuzzdir.h"
#include "host/env.h"
#include "misc/tmchid/machine.h"
#include "tmshare/clientstate.h"
#include "tmshare/objman.h"
#include "tmshare/tmmch.h"

namespace fs = std::filesystem;

namespace {

struct Site {
    fs::path root;
    corvane::MachineRecord machine{};
};

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

// A machine pinned by its profile (no probe measures anything), drive C: for the
// identity file and the library on L:. Waits pass a million times faster.
const Site& TheSite() {
    static const Site site = [] {
        using namespace corvane;
        Site s;
        s.root = corvane::fuzz::MakeFuzzDirectory("cvfuzz-mch");
        fs::create_directories(s.root / "c");
        fs::create_directories(s.root / "lib");
        std::ofstream(s.root / "host.ini")
            << "[System]\nVersion=95\nComputerName=PC042\nUserName=alice\n"
            << "[Drives]\nC=fixed," << (s.root / "c").string() << "\nL=network,"
            << (s.root / "lib").string() << ",\\\\SRV\\LIB\n"
            << "[Machine]\nWorkgroup=OFFICE\nNicAddress=00A0C9123456\nCpuMhz=200\nMemoryBytes=33554432\n"
            << "Uuid=00112233445566778899AABBCCDDEEFF\n[Time]\nSpeed=1000000\n";
        std::string error;
        host::Env::Load((s.root / "host.ini").string(), &error);
        Client().RunFlags |= Win95;
        IdentifyMachine(&s.machine);
        return s;
    }();
    return site;
}

void WriteHostFile(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const Site& site = TheSite();
    if (size < 2) return 0;
    const size_t storeLen = std::min<size_t>(GetU16(data), size - 2);
    WriteHostFile(site.root / "lib" / kMachineFileName, data + 2, storeLen);
    WriteHostFile(site.root / "c" / kIdentityFileName, data + 2 + storeLen, size - 2 - storeLen);

    Objman() = ObjmanState{};
    Client() = ClientState{};
    Client().LibraryDirectory = "L:\\";
    Client().RunFlags |= Win95;
    MachineId() = MachineIdState{};
    Tmmch() = TmmchState{};
    Tmmch().startDelayBaseMs = 0;
    Tmmch().startDelaySpreadMs = 0;

    MachineRecord machine = site.machine;
    const int r = RegisterMachine(machine);
    Check(r == 0 || r == 1, "registration answers 1 or 0");
    if (r == 1) {
        const int16_t number = GetI16(machine.data() + mi::kMachineNumber);
        Check(number >= kFirstMachineNumber && number <= kLastMachineNumber,
              "a registered machine has a number the store hands out");
    }
    Check(Objman().guiSerialize == 0, "the pool guard is released");
    Check(Objman().handles.empty(), "every pool handle is closed");
    MachineFileHeader header{};
    if (ObjectPool pool = OpenMachineFile(kPoolRead, 1, &header)) {
        std::string fault;
        CheckMachineIndexes(pool, &fault);
        hDCCloseObjectPool(pool, 0);
    }
    return 0;
}
