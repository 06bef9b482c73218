// The invariant check of pool files, shared by cvadmin and the tests: the first
// broken invariant of the format as a text, or an empty text when all hold.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/file.h"
#include "tmshare/objman.h"

namespace corvane {

// What a check needs of a pool file: the header, the table bytes and the size.
struct PoolImage {
    std::array<uint8_t, kPoolHeaderSize> header{};
    bool headerComplete = false;  // the file holds all 14 header bytes
    bool tableReadable = false;   // iNumObj and ulObjTablePos give a table inside the file
    std::vector<uint8_t> table;   // 10 x iNumObj bytes when readable
    uint64_t fileSize = 0;
};

// Reads header and table of an open file; false with `error` when reading fails.
bool ReadPoolImage(host::File& file, PoolImage* image, std::string* error);
// The same for a host path opened for reading (others may read).
bool ReadPoolImageHost(const std::string& hostPath, PoolImage* image, std::string* error);

enum class PoolCheck {
    All,     // every invariant of the format
    Layout,  // where the table and the objects lie: what moving data safely needs
             // (leaves out uVersion, the 8-slot minimum, free-slot contents and
             // the ulFreeSpace equation)
};

// First broken invariant, or empty.
std::string CheckPoolImage(const PoolImage& image, PoolCheck what = PoolCheck::All);
std::string CheckPoolLayout(std::span<const uint8_t> header, std::span<const uint8_t> table,
                            uint64_t fileSize, PoolCheck what = PoolCheck::All);

}  // namespace corvane
