// A client reduced to its first step: identify the machine that the host profile
// describes and register it in the library directory. Writes the machine number to
// OUTFILE and exits 0, or exits 1 when the registration fails.
//   cv_register LIBDIR PROFILE OUTFILE [--no-wait] [--server NAME] [--log DOSPATH]
// LIBDIR is the library directory as a DOS path (L:\). --server registers the
// scanned share server NAME as server mode does, instead of this machine; --log
// writes level-1 reports to the log at DOSPATH.
#include <cstdio>
#include <fstream>
#include <string>

#include "common/codec.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/env.h"
#include "misc/tmchid/machine.h"
#include "tmshare/tmmch.h"

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc < 4) {
        std::fprintf(stderr, "usage: cv_register LIBDIR PROFILE OUTFILE [--no-wait] [--server NAME] [--log DOSPATH]\n");
        return 2;
    }
    std::string error;
    if (!host::Env::Load(argv[2], &error)) {
        std::fprintf(stderr, "cv_register: %s\n", error.c_str());
        return 2;
    }
    ClientState& client = Client();
    client.LibraryDirectory = Upper(argv[1]);
    if (client.LibraryDirectory.empty() || client.LibraryDirectory.back() != '\\')
        client.LibraryDirectory += '\\';
    client.RunFlags |= (host::Env::Current().VersionWord() & 0x80000000u) ? Win95 : WinNT;
    std::string server;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-wait") {
            Tmmch().startDelayBaseMs = 0;
            Tmmch().startDelaySpreadMs = 0;
        } else if (a == "--server" && i + 1 < argc) {
            server = argv[++i];
        } else if (a == "--log" && i + 1 < argc) {
            Diag().errorReporting = 1;
            Diag().logPath = argv[++i];
        } else {
            std::fprintf(stderr, "cv_register: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::span<uint8_t> machine(client.MachineInfo);
    if (!server.empty()) {
        CopyText(machine.subspan(mi::kComputerName, mi::kNameSize), server);
        PutU32(machine.data() + mi::kRecordFlags, kRecordServer);
    } else if (!IdentifyMachine(&client.MachineInfo)) {
        return 1;
    }
    if (!RegisterMachine(client.MachineInfo)) {
        std::fprintf(stderr, "cv_register: registration failed\n");
        return 1;
    }
    std::ofstream(argv[3]) << GetI16(client.MachineInfo.data() + mi::kMachineNumber) << "\n";
    return 0;
}
