// A client reduced to its first step: identify this machine (as its host profile
// CORVANE_HOST describes it) and register it in the library directory given as the
// first argument. Prints the machine number and exits 0, or exits 1.
//   cv_register LIBDIR [--no-wait]
#include <cstdio>
#include <string>

#include "common/codec.h"
#include "common/text.h"
#include "host/env.h"
#include "misc/tmchid/machine.h"
#include "tmshare/tmmch.h"

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc < 2) {
        std::fprintf(stderr, "usage: cv_register LIBDIR [--no-wait]\n");
        return 2;
    }
    std::string error;
    if (!host::Env::LoadFromEnvironment(&error)) {
        std::fprintf(stderr, "cv_register: %s\n", error.c_str());
        return 2;
    }
    ClientState& client = Client();
    client.LibraryDirectory = Upper(argv[1]);
    if (client.LibraryDirectory.empty() || client.LibraryDirectory.back() != '\\')
        client.LibraryDirectory += '\\';
    client.RunFlags |= (host::Env::Current().VersionWord() & 0x80000000u) ? Win95 : WinNT;
    if (argc > 2 && std::string(argv[2]) == "--no-wait") {
        Tmmch().startDelayBaseMs = 0;
        Tmmch().startDelaySpreadMs = 0;
    }
    if (!IdentifyMachine(&client.MachineInfo)) return 1;
    if (!RegisterMachine(client.MachineInfo)) {
        std::fprintf(stderr, "cv_register: registration failed\n");
        return 1;
    }
    std::printf("%d\n", int(GetI16(client.MachineInfo.data() + mi::kMachineNumber)));
    return 0;
}
