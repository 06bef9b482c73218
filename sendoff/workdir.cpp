#include "sendoff/workdir.h"

#include <optional>
#include <string>

#include "common/text.h"
#include "host/dosnames.h"
#include "host/file.h"

namespace corvane::sendoff {

bool IsScannerResultName(std::string_view name) {
    return name.size() > 5 && (name.front() == 'E' || name.front() == 'e') && EndsWithNoCase(name, ".zip");
}

void CleanWorkDirectory(std::string_view dosDir, bool deleteEverything) {
    host::DirEnum dir;
    if (!dir.Open(dosDir)) return;
    // The running program stays where it is until the deleter removes it.
    std::optional<std::string> self = host::ToHostPath(host::ProgramDosPath());
    host::DirEntry entry;
    while (dir.Next(&entry)) {
        const std::string& name = entry.longName;
        if (name.empty() || name.front() == '.') continue;
        if (!entry.isRegular || entry.isSymlink || entry.isDirectory) continue;
        if (!deleteEverything && name.find("Sendoff.") != std::string::npos) continue;
        if (IsScannerResultName(name)) continue;
        std::string path = std::string(dosDir) + name;
        std::optional<std::string> hostPath = host::ToHostPath(path);
        // Names are matched without regard to case: delete only when the DOS path
        // leads back to this very entry, not to a kept file that differs in case.
        if (!hostPath || hostPath->size() <= name.size() ||
            hostPath->compare(hostPath->size() - name.size(), name.size(), name) != 0 ||
            (*hostPath)[hostPath->size() - name.size() - 1] != '/')
            continue;
        if (self && *self == *hostPath) continue;
        host::DeleteFile(path);
    }
}

}  // namespace corvane::sendoff
