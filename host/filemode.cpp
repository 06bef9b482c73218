// Permission bits carried from one file to another.
#include <sys/stat.h>

#include "host/dosnames.h"
#include "host/file.h"
#include "host/syscalls.h"

namespace corvane::host {

bool CopyFileMode(std::string_view fromDos, std::string_view toDos) {
    auto from = ToHostPath(fromDos);
    auto to = ToHostPath(toDos);
    struct stat st{};
    if (!from || !to || Sys().stat(from->c_str(), &st) != 0) return false;
    return Sys().chmod(to->c_str(), st.st_mode & 0777) == 0;
}

}  // namespace corvane::host
