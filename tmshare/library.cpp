/*
 * Reads the library header and the options object through read-only object pools, and converts
 * between the options object and its extension text. The options object is a fixed record followed
 * by extension text whose start and length, in 4-byte units, the record stores. ExtensionPlace
 * decodes that placement for both the file reader and ExtensionTextOf. MakeOptionsObject writes
 * text back directly after the fixed part. Each reader opens its pool through ReadOnlyPool, which
 * closes it on every return path.
 */
#include "tmshare/library.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/codec.h"
#include "common/text.h"
#include "tmshare/clientstate.h"

namespace corvane {
namespace {

// The client only reads these files: read access, others may read, never compacted.
constexpr uint32_t kShareRead = 1;
constexpr uint16_t kNoCompact = 100;

// Closes the pool when it leaves scope, so every path out of a reader closes it.
class ReadOnlyPool {
public:
    explicit ReadOnlyPool(const std::string& path)
        : pool_(hDCOpenObjectPool(path, kPoolRead, kShareRead)) {}
    // A failed open leaves pool_ null, and nothing is closed.
    ~ReadOnlyPool() {
        if (pool_) hDCCloseObjectPool(pool_, kNoCompact);
    }
    // Copying is deleted so the pool is closed only once.
    ReadOnlyPool(const ReadOnlyPool&) = delete;
    ReadOnlyPool& operator=(const ReadOnlyPool&) = delete;
    ObjectPool get() const { return pool_; }

private:
    ObjectPool pool_;
};

// Position and length of the extension text inside the options object; false when
// the record places it before the object's start.
bool ExtensionPlace(std::span<const uint8_t> record, int64_t* offset, int64_t* length) {
    // Both fields are signed 16-bit values. For example, start 3 with units 2 gives an offset of
    // the fixed size plus 12 and a length of 8. Zero or negative units give length 0, and a
    // negative start can place the text before the object.
    int64_t start = GetI16(record, opt::kExtensionStart);
    int64_t units = GetI16(record, opt::kExtensionLength);
    *offset = int64_t(kClientOptionsFixedSize) + 4 * start;
    *length = units > 0 ? 4 * units : 0;
    return *offset >= 0;
}

std::string TextOfBuffer(std::span<const uint8_t> bytes) {
    // Keeps at most kExtensionTextBuffer - 1 bytes before FieldText reads them.
    auto cut = bytes.first(std::min<size_t>(bytes.size(), kExtensionTextBuffer - 1));
    return std::string(FieldText(cut));
}

}  // namespace

int ReadLibraryIdentity(std::span<uint8_t> identity) {
    // Returns 0 for a short buffer, an unopened pool, a short header read or a wrong signature or
    // version, and 1 only after copying the identity.
    if (identity.size() < kLibraryIdentitySize) return 0;
    ReadOnlyPool pool(Client().LibraryFile(kLibraryFileName));
    if (!pool.get()) return 0;
    std::array<uint8_t, kLibraryHeaderSize> header{};
    int32_t got = hDCReadObject(pool.get(), kLibraryHeaderId, header.data(), 0, kLibraryHeaderSize);
    if (got != int32_t(kLibraryHeaderSize)) return 0;
    if (GetU16(header, libhdr::kSignature) != kLibrarySignature ||
        GetU16(header, libhdr::kVersion) != kLibraryFormatVersion)
        return 0;
    std::memcpy(identity.data(), header.data() + libhdr::kIdentity, kLibraryIdentitySize);
    return 1;
}

int ReadOptionsFile(std::span<uint8_t> record, OptionsFileRead* result) {
    OptionsFileRead local;
    OptionsFileRead& r = result ? *result : local;
    // The result is reset even when the read fails, so opened, recordRead and textRead show how
    // far the read got.
    r = OptionsFileRead{};
    // Zeroed first so a failed read leaves no old bytes in the record.
    std::fill(record.begin(), record.end(), uint8_t(0));
    if (record.size() < kClientOptionsFixedSize) return 0;

    ReadOnlyPool pool(Client().LibraryFile(kOptionsFileName));
    if (!pool.get()) return 0;
    r.opened = 1;
    std::array<uint8_t, kClientOptionsFixedSize> fixed{};
    int32_t got = hDCReadObject(pool.get(), kClientOptionsId, fixed.data(), 0, kClientOptionsFixedSize);
    if (got != int32_t(kClientOptionsFixedSize)) return 0;
    // Only the fixed part is copied; any bytes of the record beyond it stay zero.
    std::copy(fixed.begin(), fixed.end(), record.begin());
    r.recordRead = 1;

    int64_t offset = 0, length = 0;
    // A placement before the object's start keeps the record but leaves textRead 0, and the call
    // still returns 1.
    if (!ExtensionPlace(fixed, &offset, &length)) return 1;
    if (length == 0) {
        r.textRead = 1;
        return 1;
    }
    std::array<uint8_t, kExtensionTextBuffer> text{};
    // Reads no more than the buffer holds, even when the record claims more.
    uint32_t count = uint32_t(std::min<int64_t>(length, kExtensionTextBuffer));
    got = hDCReadObject(pool.get(), kClientOptionsId, text.data(), uint32_t(offset), count);
    // A failed text read still returns 1, because the fixed record is already in place.
    if (got < 0) return 1;
    r.textRead = 1;
    r.extensionText = TextOfBuffer(std::span<const uint8_t>(text).first(size_t(got)));
    return 1;
}

int ReadClientOptionsRecord(std::span<uint8_t> record) { return ReadOptionsFile(record, nullptr); }

bool ExtensionTextOf(std::span<const uint8_t> object, std::string* text) {
    text->clear();
    if (object.size() < kClientOptionsFixedSize) return false;
    int64_t offset = 0, length = 0;
    if (!ExtensionPlace(object, &offset, &length)) return false;
    if (length == 0) return true;
    // An offset at or past the end fails only when text is expected.
    if (offset >= int64_t(object.size())) return false;
    // Clamped to the claimed length, the buffer and the bytes left. For example, length 40 with 24
    // bytes left reads 24.
    size_t count = size_t(std::min<int64_t>({length, kExtensionTextBuffer,
                                             int64_t(object.size()) - offset}));
    *text = TextOfBuffer(object.subspan(size_t(offset), count));
    return true;
}

bool MakeOptionsObject(std::span<const uint8_t> fixed, std::string_view extensionText,
                       std::vector<uint8_t>* object) {
    if (fixed.size() < kClientOptionsFixedSize || extensionText.size() > kMaxExtensionText ||
        extensionText.find('\0') != std::string_view::npos)
        return false;
    // Text is padded to whole 4-byte units. For example, 9 characters take 3 units, or 12 bytes,
    // with the last 3 zero.
    size_t units = (extensionText.size() + 3) / 4;
    object->assign(kClientOptionsFixedSize + 4 * units, 0);
    std::copy(fixed.begin(), fixed.begin() + kClientOptionsFixedSize, object->begin());
    std::copy(extensionText.begin(), extensionText.end(), object->begin() + kClientOptionsFixedSize);
    // Start 0 places the text directly after the fixed part, matching the offset ExtensionPlace
    // computes.
    PutI16(*object, opt::kExtensionStart, 0);
    PutI16(*object, opt::kExtensionLength, int16_t(units));
    return true;
}

}  // namespace corvane
