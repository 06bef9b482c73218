#include "tmshare/verdata.h"

#include <algorithm>
#include <climits>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/codec.h"
#include "common/crc32.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/file.h"
#include "tmshare/tminv.h"
#include "verinfo/verinfo.h"

namespace corvane {
namespace {

// Letters, digits, punctuation and the space, 7-bit only.
struct TextClass {
    std::array<bool, 256> text{};
    TextClass() {
        for (int c = 0; c < 128; ++c) text[size_t(c)] = std::isalnum(c) || std::ispunct(c) || c == ' ';
    }
};
const TextClass kTextClass;

// A buffer no larger than `limit`, or null.
std::unique_ptr<uint8_t[]> TryBuffer(size_t size) {
    const size_t limit = Verdata().memoryLimit;
    if (limit && size > limit) return nullptr;
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

// The strings work buffer: the file's size when that is no more than the largest
// buffer, else the largest buffer halved while it cannot be had.
std::unique_ptr<uint8_t[]> TakeStringsBuffer(uint64_t fileSize, size_t* size) {
    if (fileSize <= kStringsBuffer) {
        *size = size_t(std::max<uint64_t>(fileSize, kMinStringsBuffer));
        if (auto b = TryBuffer(*size)) return b;
    }
    for (*size = kStringsBuffer; *size >= kMinStringsBuffer; *size /= 2)
        if (auto b = TryBuffer(*size)) return b;
    return nullptr;
}

// Collects the text runs of a file chunk by chunk. A run may continue across chunks;
// its first bytes wait in `head_` until it is long enough to be kept.
class RunExtractor {
public:
    // Writes the runs of `in` to `out` (at most in.size() + kMinTextRun - 1 bytes).
    // `complete` receives the length of `out` up to the last finished run, or stays.
    size_t Extract(std::span<const uint8_t> in, uint8_t* out, size_t* complete) {
        size_t o = 0;
        const size_t n = in.size();
        size_t i = 0;
        while (i < n) {
            if (!kTextClass.text[in[i]]) {
                if (run_ >= kMinTextRun) {
                    out[o++] = 0;
                    *complete = o;
                }
                run_ = 0;
                ++i;
                continue;
            }
            size_t j = i;
            while (j < n && kTextClass.text[in[j]]) ++j;
            const size_t len = j - i;
            if (run_ >= kMinTextRun) {
                std::memcpy(out + o, in.data() + i, len);
                o += len;
            } else if (run_ + len >= kMinTextRun) {
                std::memcpy(out + o, head_.data(), run_);
                o += run_;
                std::memcpy(out + o, in.data() + i, len);
                o += len;
                run_ = kMinTextRun;
            } else {
                std::memcpy(head_.data() + run_, in.data() + i, len);
                run_ += len;
            }
            i = j;
        }
        return o;
    }

private:
    std::array<uint8_t, kMinTextRun> head_{};
    size_t run_ = 0;  // length of the open run, counted up to kMinTextRun
};

// Opens a requested file for reading. Anything but a regular file is refused, with a
// trace: the request is then done with nothing stored.
bool OpenRequested(host::File* file, const std::string& path, host::Share share) {
    if (file->Open(path, host::Access::Read, share)) return true;
    if (file->LastError() == host::FileError::NotAFile)
        CV_REPORT(kTminvSource, (path + " is not a regular file.").c_str(), 4);
    return false;
}

}  // namespace

VerdataState& Verdata() {
    static VerdataState state;
    return state;
}

uint32_t UpdateCrc32(std::span<const uint8_t> bytes, uint32_t state) {
    // zlib keeps the register complemented between calls.
    return ~Crc32Update(~state, bytes);
}

std::string RequestFilePath(std::string_view path, std::string_view longName) {
    if (longName.empty()) return std::string(path);
    const size_t slash = path.rfind('\\');
    std::string full(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
    full += longName;
    return full;
}

int StoreVersionData(ObjectPool pool, std::span<uint8_t, verrec::kSize> record) {
    const std::string path =
        RequestFilePath(FieldText(record.subspan(verrec::kPath, verrec::kPathSize)),
                        FieldText(record.subspan(verrec::kLongName, verrec::kLongNameSize)));
    {
        host::File file;
        if (!OpenRequested(&file, path, host::Share::Read)) return 0;
        std::array<uint8_t, kCrcPrefixBytes> first{};
        const long long n = file.ReadAt(0, first);
        if (n < 0) return 0;
        PutU32(record, verrec::kCrc, Crc32(std::span<const uint8_t>(first.data(), size_t(n))));
    }

    std::array<uint8_t, kFixedFileInfoSize> fixed{};
    std::vector<uint8_t> block, imports;
    uint16_t blockLength = 0, importsLength = 0;
    if (!ReadVersionInfo(path, fixed, &block, &blockLength, &imports, &importsLength)) return 0;
    if (blockLength == 0 && importsLength == 0) return 1;

    record[verrec::kFlags] = uint8_t((blockLength ? kVerHasBlock : 0) | (importsLength ? kVerHasImports : 0));
    PutU16(record, verrec::kBlockLength, blockLength);
    PutU16(record, verrec::kImportsLength, importsLength);
    const int32_t id = hDCAllocObject(pool, uint32_t(blockLength) + importsLength, kNextFileDataId);
    if (id < 0) {
        PutU16(record, verrec::kDataId, kNoDataObject);
        return 0;
    }
    PutU16(record, verrec::kDataId, uint16_t(id));
    PutU32(record, verrec::kBlockOffset, 0);
    PutU32(record, verrec::kImportsOffset, blockLength);
    bool ok = true;
    if (blockLength)
        ok = hDCWriteObject(pool, ObjectId(id), block.data(), 0, blockLength) == blockLength;
    if (importsLength)
        ok = ok && hDCWriteObject(pool, ObjectId(id), imports.data(), blockLength, importsLength) ==
                       importsLength;
    if (!ok) return 0;
    PutU32(record, verrec::kFileVersionMS, GetU32(fixed.data() + kFfiFileVersionMS));
    PutU32(record, verrec::kFileVersionLS, GetU32(fixed.data() + kFfiFileVersionLS));
    return 1;
}

int StoreFileStrings(ObjectPool pool, std::span<uint8_t, strrec::kSize> record) {
    const std::string path =
        RequestFilePath(FieldText(record.subspan(strrec::kPath, strrec::kPathSize)),
                        FieldText(record.subspan(strrec::kLongName, strrec::kLongNameSize)));
    host::File file;
    if (!OpenRequested(&file, path, host::Share::ReadWrite)) return 0;
    uint64_t fileSize = 0;
    if (!file.Size(&fileSize)) return 0;

    // Buffers of the file's size, but never more than the largest work buffer: the
    // result is the same for any size, since runs carry over between buffers.
    size_t size = 0;
    auto in = TakeStringsBuffer(fileSize, &size);
    // The runs of one buffer: its text and NULs, and the start of a run carried in.
    std::unique_ptr<uint8_t[]> out(in ? new (std::nothrow) uint8_t[size + kMinTextRun] : nullptr);
    if (!in || !out) return 0;

    int32_t id = hDCAllocObject(pool, uint32_t(size), kNextFileDataId);
    if (id < 0) id = 0;
    uint32_t objectSize = uint32_t(size);
    uint64_t written = 0;    // bytes of runs written to the object
    uint64_t complete = 0;   // of those, the bytes up to the last finished run
    bool extracting = id != 0;
    RunExtractor runs;
    uint32_t crc = 0xFFFFFFFFu;
    for (uint64_t pos = 0;;) {
        const long long n = file.ReadAt(pos, std::span<uint8_t>(in.get(), size));
        if (n <= 0) break;  // the end, or a failed read: what was found is kept
        pos += uint64_t(n);
        const std::span<const uint8_t> chunk(in.get(), size_t(n));
        crc = UpdateCrc32(chunk, crc);
        if (!extracting) continue;
        size_t finished = SIZE_MAX;
        const size_t produced = runs.Extract(chunk, out.get(), &finished);
        if (produced == 0) continue;
        if (written + produced > objectSize) {
            const uint64_t grown = written + 2 * uint64_t(size);
            if (grown > UINT32_MAX || !hDCReAllocObject(pool, ObjectId(id), uint32_t(grown))) {
                extracting = false;
                continue;
            }
            objectSize = uint32_t(grown);
        }
        if (hDCWriteObject(pool, ObjectId(id), out.get(), uint32_t(written), uint32_t(produced)) !=
            int32_t(produced)) {
            extracting = false;
            continue;
        }
        if (finished != SIZE_MAX) complete = written + finished;
        written += produced;
    }
    // A run still open at the end of the file is not kept.
    if (id) hDCReAllocObject(pool, ObjectId(id), uint32_t(complete));
    PutU32(record, strrec::kCrc, ~crc);
    PutI16(record, strrec::kDataId, int16_t(id));
    return id != 0;
}

int AppendRequestRecords(ObjectPool pool, ObjectId list, size_t recordSize,
                         std::span<const uint8_t> records) {
    if (recordSize == 0 || records.size() % recordSize) return 0;
    std::array<uint8_t, stamp::kSize> st{};
    if (hDCReadObject(pool, list, st.data(), 0, stamp::kSize) != int32_t(stamp::kSize)) return 0;
    const uint32_t count = GetU16(st.data() + stamp::kCount);
    const uint64_t added = records.size() / recordSize;
    if (count + added > 0xFFFF) return 0;  // the count is a u16
    const uint64_t need = stamp::kSize + (count + added) * recordSize;
    const int32_t size = hDCGetObjectSize(pool, list);
    if (size < 0 || need > INT32_MAX) return 0;
    if (uint64_t(size) < need && !hDCReAllocObject(pool, list, uint32_t(need))) return 0;
    if (!records.empty() &&
        hDCWriteObject(pool, list, records.data(), uint32_t(stamp::kSize + count * recordSize),
                       uint32_t(records.size())) != int32_t(records.size()))
        return 0;
    PutU16(st.data() + stamp::kCount, uint16_t(count + added));
    PutU16(st.data() + stamp::kDate, TodayDosDate());
    PutU16(st.data() + stamp::kFlags,
           uint16_t((GetU16(st.data() + stamp::kFlags) | kStampAdded) & ~kStampCleared));
    return hDCWriteObject(pool, list, st.data(), 0, stamp::kSize) == int32_t(stamp::kSize);
}

}  // namespace corvane
