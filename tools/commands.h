// cvadmin's command table. A command module defines its entry and registers it:
//   static const CommandRegistrar kPool("pool", PoolCommand, "pool check|dump FILE ...");
// Commands print their results on standard output, errors on standard error, and
// answer an exit code: 0 success, 1 a failure with its message already printed, 2 a
// command line that is wrong (UsageFail). `--help`, `-h` or `help` after the command
// word prints its usage and details on standard output.
#pragma once

#include <string>
#include <vector>

namespace corvane::tools {

using CommandFn = int (*)(const std::vector<std::string>& args);  // args after the command word

// Lines of help shown below a command's usage (its options or fields, one a line).
using CommandDetailsFn = std::string (*)();

struct CommandRegistrar {
    CommandRegistrar(const char* name, CommandFn fn, const char* usage, CommandDetailsFn details = nullptr);
};

// Prints "cvadmin: <message>" on standard error and answers 1.
int Fail(const std::string& message);
// For a wrong option or a missing argument: prints "cvadmin: <message>" and the
// running command's usage on standard error and answers 2.
int UsageFail(const std::string& message);

}  // namespace corvane::tools
