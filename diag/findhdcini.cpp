// Locating VAV.INI, and the path conventions of the settings files.
#include "common/text.h"
#include "diag/initterm.h"
#include "host/dosnames.h"
#include "host/file.h"
#include "host/profile.h"

namespace corvane {

namespace {

constexpr std::string_view kVavIni = "VAV.INI";
constexpr std::string_view kViduduIni = "VIDUDU.INI";
// The settings readers keep the path of VAV.INI in a 128-byte buffer.
constexpr size_t kVavPathBuffer = 128;

bool FitsVavBuffer(std::string_view path) {
    return path.size() < kVavPathBuffer;
}

}  // namespace

int FindHdcIni(std::string* fullPath) {
    if (!fullPath) return 0;
    *fullPath = std::string(kVavIni);

    // Beside the program first. A program path that does not fit the buffer would be
    // cut into the name of some other file, so it is not probed at all.
    std::string program = host::ProgramDosPath();
    if (!program.empty() && FitsVavBuffer(program)) {
        size_t slash = program.rfind('\\');
        std::string candidate = slash == std::string::npos
                                    ? std::string(kVavIni)
                                    : program.substr(0, slash + 1) + std::string(kVavIni);
        std::string full;
        if (FitsVavBuffer(candidate) && host::Exists(candidate, &full) &&
            !host::IsDirectory(candidate) && FitsVavBuffer(full)) {
            *fullPath = full;
            return 1;
        }
    }

    // Then the current directory, the Windows and system directories and PATH.
    std::string found;
    if (host::SearchFile(kVavIni, &found) && FitsVavBuffer(found)) {
        *fullPath = found;
        return 1;
    }
    return 0;
}

std::string TerminateDirectory(std::string_view value) {
    std::string dir(value);
    if (!dir.empty() && dir.back() == ';')
        dir.back() = '\\';
    else if (dir.empty() || dir.back() != '\\')
        dir.push_back('\\');
    return dir;
}

std::string CompleteViduduIniPath(std::string_view value, size_t limit) {
    if (value.empty() || EndsWithNoCase(value, kViduduIni)) return std::string(value);
    std::string path = TerminateDirectory(value);
    if (path.size() + kViduduIni.size() < limit) path += kViduduIni;
    return path;
}

}  // namespace corvane
