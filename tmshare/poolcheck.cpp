// Invariant check of pool files.
#include "tmshare/poolcheck.h"

#include <algorithm>
#include <cstdio>

#include "common/codec.h"

namespace corvane {
namespace {

// Writes into a 256-byte buffer, so a longer message is cut short by snprintf rather than
// overrunning it.
template <typename... Args>
std::string Format(const char* fmt, Args... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

}  // namespace

// A short header or a table that lies outside the file is not a read failure: the image comes back
// with the matching flag false and an empty table, so that CheckPoolImage can name which invariant
// broke.
bool ReadPoolImage(host::File& file, PoolImage* image, std::string* error) {
    *image = PoolImage{};
    if (!file.Size(&image->fileSize)) {
        if (error) *error = "cannot read the file size";
        return false;
    }
    // A negative count is a failed read. A shorter count means the file holds fewer than 14 bytes.
    long long got = file.ReadAt(0, image->header);
    if (got < 0) {
        if (error) *error = "cannot read the file";
        return false;
    }
    image->headerComplete = got == static_cast<long long>(kPoolHeaderSize);
    if (!image->headerComplete) return true;
    std::span<const uint8_t> h(image->header);
    const int16_t n = GetI16(h, kHdrNumObj);
    const uint64_t pos = GetU32(h, kHdrObjTablePos);
    // A negative count, or more than 6553 slots, leaves the table unread.
    if (n < 0 || size_t(n) * kObjectEntrySize > kMaxTableBytes) return true;
    const uint64_t bytes = uint64_t(n) * kObjectEntrySize;
    // The sum is taken in 64 bits, so a position near 4 GiB plus the table length cannot wrap
    // around and pass the test.
    if (pos + bytes > image->fileSize) return true;
    image->table.resize(bytes);
    // With no slots there is nothing to read, and an empty table still counts as readable.
    if (bytes && file.ReadAt(pos, image->table) != static_cast<long long>(bytes)) {
        image->table.clear();
        if (error) *error = "cannot read the object table";
        return false;
    }
    image->tableReadable = true;
    return true;
}

// The open error becomes a message prefixed with the path, and so does any message from
// ReadPoolImage.
bool ReadPoolImageHost(const std::string& hostPath, PoolImage* image, std::string* error) {
    host::File file;
    if (!file.OpenHost(hostPath, host::Access::Read, host::Share::Read)) {
        if (error) {
            switch (file.LastError()) {
                case host::FileError::NotFound: *error = hostPath + ": no such file"; break;
                case host::FileError::NotAFile: *error = hostPath + ": not a regular file"; break;
                case host::FileError::SharingViolation:
                    *error = hostPath + ": in use by another program";
                    break;
                default: *error = hostPath + ": cannot be opened"; break;
            }
        }
        return false;
    }
    std::string why;
    if (!ReadPoolImage(file, image, &why)) {
        if (error) *error = hostPath + ": " + why;
        return false;
    }
    return true;
}

// The checks run in a fixed order, and the first one that fails is the only one reported. A table
// span shorter than the object count fails before any slot is looked at.
std::string CheckPoolLayout(std::span<const uint8_t> header, std::span<const uint8_t> table,
                            uint64_t fileSize, PoolCheck what) {
    const bool all = what == PoolCheck::All;
    if (header.size() < kPoolHeaderSize || fileSize < kPoolHeaderSize)
        return "the file is shorter than the 14-byte pool header";
    const uint16_t version = GetU16(header, kHdrVersion);
    const uint32_t freeSpace = GetU32(header, kHdrFreeSpace);
    const uint32_t tablePos = GetU32(header, kHdrObjTablePos);
    const int16_t n = GetI16(header, kHdrNumObj);
    if (all && version != 1) return Format("uVersion is %u, not 1", unsigned(version));
    if (n < 0) return Format("iNumObj is negative (%d)", int(n));
    if (size_t(n) * kObjectEntrySize > kMaxTableBytes)
        return Format("iNumObj %d makes a table above 65,535 bytes", int(n));
    if (tablePos < kPoolHeaderSize)
        return Format("ulObjTablePos %u lies inside the header", unsigned(tablePos));
    // For a new pool the table starts at 14 and holds 8 slots, so it ends at 94, which is
    // kNewPoolSize.
    const uint64_t tableEnd = uint64_t(tablePos) + uint64_t(n) * kObjectEntrySize;
    if (tableEnd > fileSize)
        return Format("the object table (%u + 10 x %d) reaches past the end of the file (%llu bytes)",
                      unsigned(tablePos), int(n), static_cast<unsigned long long>(fileSize));
    if (table.size() < size_t(n) * kObjectEntrySize) return "the object table cannot be read";
    if (all && n < int(kNewPoolSlots)) return Format("the table has %d slots, fewer than 8", int(n));

    struct Extent {
        uint32_t pos, len;
        int id;
    };
    std::vector<Extent> extents;
    uint64_t used = 0;
    bool seenFree = false;
    // Starting at -1 lets id 0 come first. After that, each used id must be larger than the one
    // before it, so ids are sorted and unique.
    int previousId = -1;
    for (int i = 0; i < n; ++i) {
        const size_t at = size_t(i) * kObjectEntrySize;
        const uint32_t len = GetU32(table, at + kEntLength);
        const uint32_t pos = GetU32(table, at + kEntObjPos);
        const int16_t id = GetI16(table, at + kEntId);
        // Free slots may appear anywhere in the scan, but a used slot after one is refused. Free
        // slots therefore always trail the used ones.
        if (id == kFreeSlotId) {
            if (all && (len != 0 || pos != 0))
                return Format("slot %d: free slot is (%u, %u, -1), not (0, 0, -1)", i, unsigned(len),
                              unsigned(pos));
            seenFree = true;
            continue;
        }
        if (id < 0) return Format("slot %d: negative id %d", i, int(id));
        if (seenFree) return Format("slot %d: id %d follows a free slot", i, int(id));
        if (id == previousId) return Format("slot %d: id %d occurs twice", i, int(id));
        if (id < previousId)
            return Format("slot %d: id %d is out of order after id %d", i, int(id), previousId);
        previousId = id;
        if (uint64_t(pos) + len > fileSize)
            return Format("slot %d: object %d (%u bytes at %u) reaches past the end of the file", i,
                          int(id), unsigned(len), unsigned(pos));
        // Since the table starts at 14 or later, an object that starts at or after its end also
        // misses the header.
        if (pos < tableEnd)
            return Format("slot %d: object %d at %u lies before the end of the object table", i,
                          int(id), unsigned(pos));
        used += len;
        // A zero-length object takes up no bytes, so it is kept out of the overlap test.
        if (len) extents.push_back({pos, len, id});
    }
    // Once extents are sorted by start, any overlapping pair implies that some adjacent pair
    // overlaps. Checking neighbours alone is therefore enough.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.pos < b.pos; });
    for (size_t i = 1; i < extents.size(); ++i) {
        if (uint64_t(extents[i - 1].pos) + extents[i - 1].len > extents[i].pos)
            return Format("objects %d and %d overlap", extents[i - 1].id, extents[i].id);
    }
    // Dead bytes are what header, table and objects leave over. A new 94-byte pool with 8 slots
    // gives 94 - 14 - 80 - 0 = 0.
    if (all) {
        const long long dead = static_cast<long long>(fileSize) - static_cast<long long>(kPoolHeaderSize) -
                               static_cast<long long>(n) * static_cast<long long>(kObjectEntrySize) -
                               static_cast<long long>(used);
        if (dead != static_cast<long long>(freeSpace))
            return Format("ulFreeSpace is %u, but the file has %lld dead bytes", unsigned(freeSpace), dead);
    }
    return {};
}

// A truncated header is reported here first. Otherwise the table, which is empty when it was
// unreadable, is passed on to the layout check.
std::string CheckPoolImage(const PoolImage& image, PoolCheck what) {
    if (!image.headerComplete) return "the file is shorter than the 14-byte pool header";
    return CheckPoolLayout(image.header, image.table, image.fileSize, what);
}

}  // namespace corvane
