// cvadmin: the site's own tool to create a library and read back what clients stored.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/process.h"
#include "tools/commands.h"

namespace corvane::tools {
namespace {

struct Command {
    CommandFn fn;
    const char* usage;
};

std::map<std::string, Command>& Table() {
    static std::map<std::string, Command> table;
    return table;
}

int Usage() {
    std::fprintf(stderr, "usage: cvadmin COMMAND ARGS...\n");
    for (const auto& [name, cmd] : Table()) std::fprintf(stderr, "  cvadmin %s\n", cmd.usage);
    return 1;
}

}  // namespace

CommandRegistrar::CommandRegistrar(const char* name, CommandFn fn, const char* usage) {
    Table()[name] = Command{fn, usage};
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "cvadmin: %s\n", message.c_str());
    return 1;
}

}  // namespace corvane::tools

int main(int argc, char** argv) {
    using namespace corvane::tools;
    corvane::host::FailWritesPastFileSizeLimit();
    if (argc < 2) return Usage();
    std::string word = argv[1];
    if (word == "-h" || word == "--help" || word == "help") {
        Usage();
        return 0;
    }
    auto it = Table().find(word);
    if (it == Table().end()) {
        Fail("unknown command '" + word + "'");
        return Usage();
    }
    return it->second.fn(std::vector<std::string>(argv + 2, argv + argc));
}
