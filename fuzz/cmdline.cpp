// libFuzzer target of the client's command line: any text as the argument copy
// (a blank, then the arguments). Whatever the text, the parser answers 1 or 0, the
// limits it accepts stay in their ranges, every share it keeps is a \\SERVER\VOL\
// path, and the confirmation box text stays within its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/msgbox.h"
#include "shell/cmdline.h"
#include "tmshare/clientstate.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

// \\SERVER\VOL\ at least, ending in a backslash.
bool IsSharePath(const std::string& path) {
    if (path.size() < 6 || path.compare(0, 2, "\\\\") != 0 || path.back() != '\\') return false;
    size_t vol = path.find('\\', 2);
    return vol != std::string::npos && vol > 2 && vol + 1 < path.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static const bool quiet = [] {
        ::setenv("CORVANE_UI", "silent", 1);  // a box answers with its default button
        host::ResetMessageBoxBackend();
        return true;
    }();
    (void)quiet;
    Client() = ClientState{};
    Client().LibraryDirectory = "C:\\LIB\\";
    ScanSettings settings;
    const std::string text = " " + std::string(reinterpret_cast<const char*>(data), size);
    const int r = shell::ParseCommandLine(text, settings);
    Check(r == 0 || r == 1, "the parser answers 1 or 0");
    if (r == 1) {
        const uint32_t flags = Client().RunFlags;
        Check(settings.PercentOfDisk <= 100, "percent of the disk at most 100");
        Check(!(flags & LimitDirs) || settings.MaxDirectories != 0, "a directory limit is set");
        Check(!(flags & LimitPercent) || settings.PercentOfDisk != 0, "a percent limit is set");
        for (const std::string& share : Client().ServerList)
            Check(IsSharePath(share), "a kept share is \\\\SERVER\\VOL\\");
        Check(Client().ServerList.empty() || (flags & ServerMode), "shares only in server mode");
        Check(shell::ConfirmationText(settings).size() < 516, "the confirmation text fits its buffer");
    }
    return 0;
}
