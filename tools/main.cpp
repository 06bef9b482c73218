// cvadmin: the site's own tool to create a library and read back what clients stored.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/file.h"
#include "host/process.h"
#include "tools/commands.h"

namespace corvane::tools {
namespace {

struct Command {
    CommandFn fn;
    const char* usage;
    CommandDetailsFn details;
};

// The table is a function-local static, so registrars in other files that run during static
// initialisation always find it constructed.
std::map<std::string, Command>& Table() {
    static std::map<std::string, Command> table;
    return table;
}

// Set just before the command runs, so that UsageFail can print that command's usage. Before then
// it is null and no usage line is added.
const Command* running = nullptr;

bool IsHelpWord(const std::string& word) { return word == "-h" || word == "--help" || word == "help"; }

void PrintUsage(std::FILE* to) {
    std::fprintf(to, "usage: cvadmin COMMAND ARGS...   (cvadmin COMMAND --help for a command's options)\n");
    // std::map iterates in key order, so commands are listed alphabetically.
    for (const auto& [name, cmd] : Table()) std::fprintf(to, "  cvadmin %s\n", cmd.usage);
}

void PrintCommandHelp(const Command& cmd) {
    std::printf("usage: cvadmin %s\n", cmd.usage);
    if (cmd.details) std::fputs(cmd.details().c_str(), stdout);
}

}  // namespace

// Registering the same name again replaces the earlier entry.
CommandRegistrar::CommandRegistrar(const char* name, CommandFn fn, const char* usage, CommandDetailsFn details) {
    Table()[name] = Command{fn, usage, details};
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "cvadmin: %s\n", message.c_str());
    // Exit code 1 means the command failed.
    return 1;
}

int UsageFail(const std::string& message) {
    Fail(message);
    if (running) std::fprintf(stderr, "usage: cvadmin %s\n", running->usage);
    // Exit code 2 means the command was used wrongly.
    return 2;
}

}  // namespace corvane::tools

int main(int argc, char** argv) {
    using namespace corvane::tools;
    corvane::host::FailWritesPastFileSizeLimit();
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::vector<std::string> args(argv + 2, argv + argc);
    std::string word = argv[1];
    if (IsHelpWord(word)) {
        // "cvadmin help NAME" shows that command's help. Any other help request shows the general
        // usage on stdout and exits with 0.
        if (!args.empty() && Table().count(args[0])) {
            PrintCommandHelp(Table().at(args[0]));
            return 0;
        }
        PrintUsage(stdout);
        return 0;
    }
    auto it = Table().find(word);
    if (it == Table().end()) {
        Fail("unknown command '" + word + "'");
        PrintUsage(stderr);
        return 2;
    }
    // Help is asked for by its own words anywhere, or by "help" in the first place.
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == "-h" || args[i] == "--help" || (i == 0 && args[i] == "help")) {
            // A help word as any later argument, even in the place of an option's value, prints
            // help instead of running the command.
            PrintCommandHelp(it->second);
            return 0;
        }
    running = &it->second;
    int code = it->second.fn(args);
    // What the command wrote is on the disk before it counts as done.
    std::vector<corvane::host::UnforcedFile> refused;
    // A failure to force data to disk turns a success into 1, but leaves a non-zero code from the
    // command as it was.
    if (!corvane::host::ForceWrittenFiles(&refused)) {
        for (const corvane::host::UnforcedFile& f : refused)
            Fail(f.hostPath + ": the data written could not be forced to the disk: " + f.why);
        if (code == 0) code = 1;
    }
    return code;
}
