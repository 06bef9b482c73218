// The scanner's own growable containers: an append-only list of strings (the
// walk's pattern and root lists) and a stack of tagged paths kept contiguously in
// one block (the directories still to be enumerated), readable bottom to top so
// that its whole content can be saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

// Growth steps of a StringList.
constexpr size_t kStringListPointerStep = 96;   // entries (384 bytes of pointers)
constexpr size_t kStringListAreaStep = 512;     // bytes of string text

class StringList {
public:
    uint32_t Count() const { return count_; }
    // Entry `i` (0 <= i < Count()) in insertion order. Traversals go by the count,
    // so the last slot of a full array is as readable as any other.
    std::string_view At(size_t i) const;
    bool IsInitialised() const { return area_ != nullptr; }

    size_t PointerCapacity() const { return pointerCapacity_; }  // entries
    size_t AreaSize() const { return areaSize_; }                // bytes
    size_t AreaUsed() const { return areaUsed_; }                // bytes

private:
    friend int StringListInit(StringList&);
    friend void StringListAdd(StringList&, std::string_view);
    friend int StringListRemove(StringList&, std::string_view);
    friend int StringListFree(StringList&);

    // Offsets into the string area instead of raw pointers: a grown area keeps
    // every entry valid without moving anything.
    std::unique_ptr<uint32_t[]> offsets_;
    size_t pointerCapacity_ = 0;
    std::unique_ptr<char[]> area_;
    size_t areaSize_ = 0;
    size_t areaUsed_ = 0;
    uint32_t count_ = 0;
};

int StringListInit(StringList& list);
// Appends a copy; a string that cannot be stored (no memory) is silently not added.
void StringListAdd(StringList& list, std::string_view s);
// Removes every entry equal to `s` without regard to case; returns 1.
int StringListRemove(StringList& list, std::string_view s);
// Frees both blocks and zeroes the list; returns 0.
int StringListFree(StringList& list);

// One entry of a DirStack as it is handed out.
struct DirItem {
    uint16_t tag = 0;
    std::string path;  // in a fixed mode: the entry's item-size data bytes
};

class DirStack {
public:
    uint32_t Count() const { return count_; }
    size_t BlockSize() const { return blockSize_; }
    size_t UsedBytes() const { return write_; }
    bool IsInitialised() const { return block_ != nullptr; }

private:
    friend int DirStackInit(DirStack&, int32_t, uint32_t);
    friend const char* DirStackPush(DirStack&, std::string_view, uint16_t);
    friend int DirStackPop(DirStack&, DirItem*);
    friend int DirStackNext(DirStack&, DirItem*);
    friend void DirStackRewind(DirStack&);
    friend void DirStackFree(DirStack&);

    std::unique_ptr<uint8_t[]> block_;
    size_t blockSize_ = 0;
    uint32_t step_ = 0;       // bytes added per growth
    int32_t itemSize_ = -1;   // -1 variable-length paths, 0 tag only, n > 0 tag + n bytes
    uint32_t count_ = 0;
    // Offsets from the base: start of the top entry, first free byte, cursor of
    // DirStackNext.
    size_t top_ = 0, write_ = 0, read_ = 0;
};

// Item size -1 stores variable-length paths (entry: u16 tag, 0 marker, path, NUL).
// The block starts at `capacity` bytes (twice the item size when the capacity is
// not larger) and grows by `capacity` bytes, as often as an entry needs.
int DirStackInit(DirStack& stack, int32_t itemSize, uint32_t capacity);
// Address of the stored path, or null when no memory is left or the path cannot be
// stored (a NUL inside a variable-length path).
const char* DirStackPush(DirStack& stack, std::string_view path, uint16_t tag);
// Takes the top entry; 0 when the stack is empty.
int DirStackPop(DirStack& stack, DirItem* out);
// Reads the entries bottom to top without removing them; 0 at the end.
int DirStackNext(DirStack& stack, DirItem* out);
// Puts the read cursor of DirStackNext back at the bottom entry.
void DirStackRewind(DirStack& stack);
void DirStackFree(DirStack& stack);

}  // namespace corvane
