// Reader of the captured configuration files of a result file for the site's
// tools: the entries of the system file index (object 70) with the size of each
// copy, and the names shown for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tmshare/objman.h"

namespace corvane {

struct CapturedFile {
    uint16_t flags = 0, file = 0;
    uint32_t time = 0;   // DOS date << 16 | DOS time
    ObjectId copy = -1;
    int32_t size = -1;   // of the copy object, -1 when it is missing
};

// The whole entries of the index; false when its length is damaged. `present`
// tells whether the index exists at all.
bool ReadSystemFileIndex(ObjectPool pool, std::vector<CapturedFile>* out, bool* present);

// "WIN.INI" for a known index, else "file N".
std::string SystemFileName(uint16_t index);
// "Windows 95" and the like for the platform bits of an entry's flags.
std::string SystemFilePlatform(uint16_t flags);

}  // namespace corvane
