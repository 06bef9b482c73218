/*
 * Implements two growable containers on zero-filled blocks from a non-throwing allocator. A
 * StringList keeps its strings back to back, each NUL-terminated, in one text area, with each
 * start recorded as a 32-bit offset in a second array. A DirStack keeps tagged entries
 * contiguously in one byte block; top_, write_ and read_ are offsets into it, so Push and Pop work
 * at write_ and top_ while Next walks from read_ up to write_. Both need their Init call first: an
 * uninitialised list ignores Add, and an uninitialised stack refuses every push, pop and read.
 */
#include "scan/scanlists.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/codec.h"
#include "common/text.h"

namespace corvane {

namespace {

template <typename T>
std::unique_ptr<T[]> ZeroBlock(size_t n) {
    // Value-initialises the array, so every byte starts at zero, and yields a null pointer instead
    // of throwing when memory runs out; every caller tests for that null.
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

}  // namespace

// ---------------------------------------------------------------- StringList

std::string_view StringList::At(size_t i) const {
    // An index out of range reads the same as an empty entry.
    if (i >= count_) return {};
    return std::string_view(area_.get() + offsets_[i]);
}

int StringListInit(StringList& list) {
    // Either way the list is reset first, so any blocks and entries it held before are dropped; on
    // failure it is left empty and uninitialised.
    auto offsets = ZeroBlock<uint32_t>(kStringListPointerStep);
    auto area = ZeroBlock<char>(kStringListAreaStep);
    if (!offsets || !area) {
        list = StringList{};
        return 0;
    }
    list = StringList{};
    list.offsets_ = std::move(offsets);
    list.pointerCapacity_ = kStringListPointerStep;
    list.area_ = std::move(area);
    list.areaSize_ = kStringListAreaStep;
    return 1;
}

void StringListAdd(StringList& list, std::string_view s) {
    if (!list.offsets_ || !list.area_) return;
    // Entries are NUL-terminated: a string with a NUL inside would read back cut.
    s = s.substr(0, std::min(s.size(), s.find('\0')));
    if (list.count_ >= list.pointerCapacity_) {
        size_t cap = list.pointerCapacity_ + kStringListPointerStep;
        auto grown = ZeroBlock<uint32_t>(cap);
        if (!grown) return;
        std::copy_n(list.offsets_.get(), list.count_, grown.get());
        list.offsets_ = std::move(grown);
        list.pointerCapacity_ = cap;
    }
    // The test uses >=, so one byte always stays unused: with 500 of 512 bytes used, an
    // 11-character string needs 12, and 512 >= 512 grows the area to 1024.
    if (list.areaUsed_ + s.size() + 1 >= list.areaSize_) {
        // Grow by whole steps until the string and its NUL fit.
        size_t size = list.areaSize_;
        while (list.areaUsed_ + s.size() + 1 >= size) size += kStringListAreaStep;
        auto grown = ZeroBlock<char>(size);
        // Failing here drops the string; an offsets array grown just before keeps its larger
        // capacity while count_ stays unchanged.
        if (!grown) return;
        std::memcpy(grown.get(), list.area_.get(), list.areaUsed_);
        list.area_ = std::move(grown);
        list.areaSize_ = size;
    }
    std::memcpy(list.area_.get() + list.areaUsed_, s.data(), s.size());
    list.area_[list.areaUsed_ + s.size()] = '\0';
    list.offsets_[list.count_++] = uint32_t(list.areaUsed_);
    list.areaUsed_ += s.size() + 1;
}

int StringListRemove(StringList& list, std::string_view s) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list.count_; ++i) {
        // Compacts the offsets in place and keeps the survivors in order; the removed strings'
        // text stays in the area, and areaUsed_ is not reduced.
        if (!EqualNoCase(list.At(i), s)) list.offsets_[kept++] = list.offsets_[i];
    }
    for (uint32_t i = kept; i < list.count_; ++i) list.offsets_[i] = 0;
    list.count_ = kept;
    return 1;
}

int StringListFree(StringList& list) {
    list = StringList{};
    return 0;
}

// ------------------------------------------------------------------ DirStack

namespace {

constexpr size_t kTagBytes = 2;

// Bytes one entry takes in the block.
size_t EntryBytes(int32_t itemSize, size_t pathLength) {
    // A variable entry takes the path plus 4 bytes (2 tag, 1 marker, 1 NUL), e.g. 6 for "ab". A
    // fixed entry takes the item size plus the 2-byte tag, so item size 0 stores a tag alone.
    return itemSize < 0 ? pathLength + 4 : size_t(itemSize) + kTagBytes;
}

}  // namespace

int DirStackInit(DirStack& stack, int32_t itemSize, uint32_t capacity) {
    // E.g. item size 64 with capacity 32 gives 128 bytes; item size -1 with capacity 0 gives 0,
    // raised to 1 so that a block always exists. A block that is already large enough is reused
    // without being cleared.
    int64_t want = int64_t(capacity) > int64_t(itemSize) ? int64_t(capacity) : 2 * int64_t(itemSize);
    size_t size = size_t(std::max<int64_t>(want, 1));
    if (!stack.block_ || stack.blockSize_ < size) {
        auto block = ZeroBlock<uint8_t>(size);
        if (!block) return 0;  // an existing block stays as it was
        stack.block_ = std::move(block);
        stack.blockSize_ = size;
    }
    stack.step_ = capacity;
    stack.itemSize_ = itemSize;
    stack.count_ = 0;
    stack.top_ = stack.write_ = stack.read_ = 0;
    return 1;
}

const char* DirStackPush(DirStack& stack, std::string_view path, uint16_t tag) {
    if (!stack.block_) return nullptr;
    if (stack.itemSize_ < 0 && path.find('\0') != std::string_view::npos) return nullptr;
    size_t need = EntryBytes(stack.itemSize_, path.size());
    if (stack.write_ + need >= stack.blockSize_) {
        // One growth step may be smaller than the entry: grow until it fits.
        size_t step = std::max<size_t>(stack.step_, 1);
        size_t size = stack.blockSize_;
        while (stack.write_ + need >= size) size += step;
        auto grown = ZeroBlock<uint8_t>(size);
        if (!grown) return nullptr;
        std::memcpy(grown.get(), stack.block_.get(), stack.write_);
        stack.block_ = std::move(grown);
        stack.blockSize_ = size;
    }
    uint8_t* p = stack.block_.get() + stack.write_;
    PutU16(p, tag);
    char* stored;
    if (stack.itemSize_ < 0) {
        p[2] = 0;  // the marker a pop scans back for
        stored = reinterpret_cast<char*>(p + 3);
        std::memcpy(stored, path.data(), path.size());
        stored[path.size()] = '\0';
    } else {
        stored = reinterpret_cast<char*>(p + kTagBytes);
        size_t n = std::min(path.size(), size_t(stack.itemSize_));
        std::memcpy(stored, path.data(), n);
        // A fixed entry always holds exactly item-size bytes: longer paths are cut and shorter
        // ones padded with zeros.
        std::memset(stored + n, 0, size_t(stack.itemSize_) - n);
    }
    stack.top_ = stack.write_;
    stack.write_ += need;
    ++stack.count_;
    // The address points into the block, so it stays valid only until a later push grows the block
    // and replaces it.
    return stored;
}

namespace {

// Copies the entry at `pos` into `out`; answers the entry's length in the block.
size_t ReadEntry(const uint8_t* base, size_t pos, int32_t itemSize, DirItem* out) {
    const uint8_t* p = base + pos;
    if (itemSize < 0) {
        const char* s = reinterpret_cast<const char*>(p + 3);
        size_t n = std::strlen(s);
        if (out) {
            out->tag = GetU16(p);
            out->path.assign(s, n);
        }
        return n + 4;
    }
    if (out) {
        out->tag = GetU16(p);
        out->path.assign(reinterpret_cast<const char*>(p + kTagBytes), size_t(itemSize));
    }
    return size_t(itemSize) + kTagBytes;
}

}  // namespace

int DirStackPop(DirStack& stack, DirItem* out) {
    if (stack.count_ == 0 || !stack.block_) return 0;
    const uint8_t* base = stack.block_.get();
    // The entry's bytes stay in the block, but moving write_ back to top_ lets the next push
    // overwrite them.
    ReadEntry(base, stack.top_, stack.itemSize_, out);
    size_t popped = stack.top_;
    stack.write_ = popped;
    // A read cursor beyond the new end would later land inside a newer entry.
    stack.read_ = std::min(stack.read_, stack.write_);
    --stack.count_;
    if (stack.count_ == 0) {
        stack.top_ = 0;
    } else if (stack.itemSize_ < 0) {
        // The entry below ends with its path's NUL at popped - 1; scanning back from
        // the byte before it, the first 0 is that entry's marker (paths hold no NUL).
        size_t i = popped - 2;
        while (base[i] != 0) --i;
        // i is the marker, two bytes past the entry's start. E.g. a lower entry "ab" at 0 fills
        // bytes 0 to 5; popping at 6 scans 4 and 3, finds 0 at 2, and sets top_ to 0. The scan
        // never reaches the tag bytes, which may themselves be 0.
        stack.top_ = i - 2;
    } else {
        stack.top_ = popped - (size_t(stack.itemSize_) + kTagBytes);
    }
    return 1;
}

int DirStackNext(DirStack& stack, DirItem* out) {
    if (stack.count_ == 0 || !stack.block_ || stack.read_ >= stack.write_) return 0;
    // read_ advances by the length ReadEntry reports, so it lands on an entry start as long as Pop
    // keeps it at or below write_.
    stack.read_ += ReadEntry(stack.block_.get(), stack.read_, stack.itemSize_, out);
    return 1;
}

void DirStackRewind(DirStack& stack) { stack.read_ = 0; }

// Assigning a default stack releases the block and sets the item size back to -1.
void DirStackFree(DirStack& stack) { stack = DirStack{}; }

}  // namespace corvane
