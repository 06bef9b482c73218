// cvscan32: the site-inventory client.
#include <cstdio>
#include <string>
#include <string_view>

#include "host/env.h"
#include "host/msgloop.h"
#include "host/process.h"
#include "shell/about.h"
#include "shell/wmainstd.h"

int main(int argc, char** argv) {
    // The command-line summary of the usage box, on standard output.
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::printf("%s\n", corvane::shell::UsageText().c_str());
        return 0;
    }
    // A logout that comes while the client starts ends its session, not the process.
    corvane::host::HoldSessionSignals();
    std::string error;
    corvane::host::FailWritesPastFileSizeLimit();
    if (!corvane::host::Env::LoadFromEnvironment(&error)) {
        std::fprintf(stderr, "cvscan32: %s\n", error.c_str());
        return 1;
    }
    // The argument text as the system hands it over: the arguments joined by
    // blanks, an argument with a blank in it quoted.
    std::string text;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i > 1) text += ' ';
        if (arg.find(' ') != std::string::npos)
            text += '"' + arg + '"';
        else
            text += arg;
    }
    return corvane::shell::WinMainStd(text);
}
