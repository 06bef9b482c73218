/*
 * Fulfils two lists in the shared results pool: the version list and the strings list. Each pass
 * reads the list's stamp and returns early when the list is empty or already flagged done.
 * Otherwise it loads the records after the stamp into a work block, lets StoreVersionData or
 * StoreFileStrings fill each record in place, and writes them back at the same offsets. Only after
 * that does it set the done flag in the stamp and raise MachineRecordChanged. The version pass
 * works in chunks sized to whatever block it can get, while the capture pass needs the whole list
 * in one block.
 */
#include "scan/passes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>

#include "common/codec.h"
#include "diag/initterm.h"
#include "tmshare/clientstate.h"
#include "tmshare/tminv.h"
#include "tmshare/verdata.h"

namespace corvane {
namespace {

// A limit of 0 means no limit. With nothrow new, a failed allocation gives null instead of
// throwing, so every caller has to test the pointer.
std::unique_ptr<uint8_t[]> TryBlock(size_t size) {
    const size_t limit = Passes().memoryLimit;
    if (limit && size > limit) return nullptr;
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

constexpr const char kPassSource[] = "Filesrch";

// Reads the list's stamp; false when it cannot be read, or when the list is damaged:
// its length reaches past the file, or it holds fewer records than it counts.
bool ReadStamp(ObjectPool pool, ObjectId list, size_t recordSize, std::array<uint8_t, stamp::kSize>* s) {
    uint32_t length = 0;
    if (MeasureObject(pool, list, &length) != ObjectState::Sound ||
        hDCReadObject(pool, list, s->data(), 0, stamp::kSize) != int32_t(stamp::kSize))
        return false;
    const uint32_t count = GetU16(s->data() + stamp::kCount);
    // The product is widened to 64 bits so that a count up to 65535 cannot wrap the size check.
    // For example, 3 records of 10 bytes need a length of at least the stamp size plus 30.
    if (stamp::kSize + uint64_t(count) * recordSize <= length) return true;
    char message[96];
    std::snprintf(message, sizeof message, "Request list %d counts %u records but holds %u.", int(list),
                  unsigned(count), unsigned((length - std::min<uint32_t>(length, stamp::kSize)) / recordSize));
    CV_REPORT(kPassSource, message, 1);
    return false;
}

bool WriteDoneStamp(ObjectPool pool, ObjectId list, std::array<uint8_t, stamp::kSize>* s) {
    // ORs kListDone into the existing flags and rewrites only the stamp bytes at offset 0.
    PutU16(s->data() + stamp::kFlags, uint16_t(GetU16(s->data() + stamp::kFlags) | kListDone));
    return hDCWriteObject(pool, list, s->data(), 0, stamp::kSize) == int32_t(stamp::kSize);
}

}  // namespace

// A function-local static, so there is one state per process, created on first use.
PassState& Passes() {
    static PassState state;
    return state;
}

int VersionPass() {
    SharedResultsPool results;
    ObjectPool pool = results.Get();
    if (!pool) return 0;
    std::array<uint8_t, stamp::kSize> st{};
    if (!ReadStamp(pool, kVersionListId, verrec::kSize, &st)) return 0;
    const uint32_t count = GetU16(st.data() + stamp::kCount);
    // An empty list, or one already done, counts as success and nothing is written, so a later run
    // does not repeat the work.
    if (count == 0 || (GetU16(st.data() + stamp::kFlags) & kListDone)) return 1;

    size_t size = kVersionWorkBlock;
    std::unique_ptr<uint8_t[]> block = TryBlock(size);
    // Halving continues only while half the block still holds more than one record.
    while (!block && size / 2 > verrec::kSize) {
        size /= 2;
        block = TryBlock(size);
    }
    if (!block) return 0;

    // As many entries as the block holds at a time, each chunk written back before
    // the next is read.
    const uint32_t perChunk = uint32_t(size / verrec::kSize);
    for (uint32_t done = 0; done < count;) {
        const uint32_t entries = std::min(perChunk, count - done);
        // Records start right after the stamp, so entry n lies at the stamp size plus n record
        // sizes.
        const uint32_t offset = uint32_t(stamp::kSize + size_t(done) * verrec::kSize);
        const uint32_t bytes = entries * uint32_t(verrec::kSize);
        if (hDCReadObject(pool, kVersionListId, block.get(), offset, bytes) != int32_t(bytes)) return 0;
        for (uint32_t i = 0; i < entries; ++i)
            StoreVersionData(pool, std::span<uint8_t, verrec::kSize>(block.get() + size_t(i) * verrec::kSize,
                                                                      verrec::kSize));
        if (hDCWriteObject(pool, kVersionListId, block.get(), offset, bytes) != int32_t(bytes)) return 0;
        if (Passes().chunkWritten) Passes().chunkWritten(done, entries);
        done += entries;
    }
    // The done flag is written only after every chunk is back. An interrupted pass leaves the list
    // unmarked, and the next run does it again in full.
    const bool ok = WriteDoneStamp(pool, kVersionListId, &st);
    Client().RunFlags |= MachineRecordChanged;
    return ok ? 1 : 0;
}

int CapturePass() {
    SharedResultsPool results;
    ObjectPool pool = results.Get();
    if (!pool) return 0;
    std::array<uint8_t, stamp::kSize> st{};
    if (!ReadStamp(pool, kStringsListId, strrec::kSize, &st)) return 0;
    const uint32_t count = GetU16(st.data() + stamp::kCount);
    if (count == 0 || (GetU16(st.data() + stamp::kFlags) & kListDone)) return 1;

    // The whole list goes into one block with no halving, so a refused block fails the pass.
    const uint32_t bytes = count * uint32_t(strrec::kSize);
    std::unique_ptr<uint8_t[]> list = TryBlock(bytes);
    if (!list) return 0;
    if (hDCReadObject(pool, kStringsListId, list.get(), stamp::kSize, bytes) != int32_t(bytes)) return 0;
    for (uint32_t i = 0; i < count; ++i)
        StoreFileStrings(pool, std::span<uint8_t, strrec::kSize>(list.get() + size_t(i) * strrec::kSize,
                                                                  strrec::kSize));
    if (hDCWriteObject(pool, kStringsListId, list.get(), stamp::kSize, bytes) != int32_t(bytes)) return 0;
    if (!WriteDoneStamp(pool, kStringsListId, &st)) return 0;
    Client().RunFlags |= MachineRecordChanged;
    return 1;
}

}  // namespace corvane
