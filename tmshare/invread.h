// Readers of a result file for the site's tools: one scan set read whole and
// checked, the request lists and the BIOS text, each as the writers of Tminv left
// them. Everything that shows or copies a result file reads it through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tmshare/objman.h"

namespace corvane {

// What the site's tools say of an object whose recorded length is damaged.
std::string DamagedObjectText(int id);

// One read of a scan set, checked before anything of it is used.
struct InventorySetImage {
    uint32_t dirCount = 0, fileCount = 0;
    std::vector<uint8_t> dirs, files, names;
    std::vector<std::string> paths;  // full DOS path of every directory node
};

// Reads and checks set 1 or 2 of the pool; `counts` is object 59. Every index must
// point inside its array and every long name inside the set's area. Returns an
// empty text, or what is wrong; `notStarted` (may be null) tells a set that was
// never started from a damaged one.
std::string LoadInventorySet(ObjectPool pool, std::span<const uint8_t> counts, int set,
                             InventorySetImage* image, bool* notStarted = nullptr);

// The long name of a directory or file record of the image (empty for none) and
// its short name.
std::string RecordLongName(const InventorySetImage& image, const uint8_t* record);
std::string RecordShortName(const uint8_t* record);

// A request list (object 63 or 64): its stamp and the records present, never more
// than the object holds.
struct RequestList {
    uint16_t count = 0, date = 0, flags = 0;
    std::vector<uint8_t> records;
    size_t present = 0;
};
// False with `error` set when the list is missing or unreadable.
bool ReadRequestList(ObjectPool pool, ObjectId id, size_t recordSize, RequestList* list,
                     std::string* error);

// The text runs of a BIOS text object (object 65): the texts between its 0x10
// separators; the zero bytes that pad a machine-type block are no text.
std::vector<std::string> BiosTextRuns(std::span<const uint8_t> bytes);
// True when the object holds a capture (it starts with the separator).
bool BiosTextCaptured(std::span<const uint8_t> bytes);

}  // namespace corvane
