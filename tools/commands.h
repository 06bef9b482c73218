// cvadmin's command table. A command module defines its entry and registers it:
//   static const CommandRegistrar kPool("pool", PoolCommand, "pool check|dump FILE ...");
// Commands print their results on standard output, errors on standard error, and
// answer an exit code: 0 success, 1 a failure with its message already printed.
#pragma once

#include <string>
#include <vector>

namespace corvane::tools {

using CommandFn = int (*)(const std::vector<std::string>& args);  // args after the command word

struct CommandRegistrar {
    CommandRegistrar(const char* name, CommandFn fn, const char* usage);
};

// Prints "cvadmin: <message>" on standard error and answers 1.
int Fail(const std::string& message);

}  // namespace corvane::tools
