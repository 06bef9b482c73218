/*
 * Reads an executable's fixed version record, its string-information block and its imported module
 * names, from a file or a memory buffer. ReadVersionInfoFrom checks the MS-DOS header, follows its
 * pointer to the new header and, by that header's signature, hands one ExeStream to the NE, LE or
 * PE reader. Each reader copies the fixed record into `fixed` and, when asked, hands out the
 * string-information child as a block starting at its key. Imports come next, from the same
 * stream, for NE and PE files, as NUL-terminated names ended by one more NUL. ExeStream keeps its
 * own position and serves small reads from a 4096-byte cache, so every reader seeks before it
 * reads.
 */
#include "verinfo/verinfo.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "common/codec.h"
#include "common/text.h"
#include "host/file.h"

namespace corvane {
namespace {

// MS-DOS header.
constexpr size_t kMzSignature = 0;       // u16 "MZ"
constexpr size_t kMzRelocOffset = 24;    // u16, 64 and up for a new-executable file
constexpr size_t kMzNewHeader = 60;      // u32 file offset of the new header
// Read as little-endian u16, so each signature's first letter is its low byte.
constexpr uint16_t kSigMZ = 0x5A4D;
constexpr uint16_t kSigNE = 0x454E;
constexpr uint16_t kSigLE = 0x454C;
constexpr uint16_t kSigPE = 0x4550;

// NE header (offsets relative to the header).
constexpr size_t kNeModRefCount = 30;    // u16
constexpr size_t kNeSegTable = 34;       // u16
constexpr size_t kNeResTable = 36;       // u16
constexpr size_t kNeResNameTable = 38;   // u16
constexpr size_t kNeModRefTable = 40;    // u16
constexpr size_t kNeImpNameTable = 42;   // u16
constexpr size_t kNeNonResNameTable = 44;  // u32, file offset
constexpr size_t kNeTypeEntrySize = 8;     // u16 type id, u16 count, u32 reserved
constexpr size_t kNeNameEntrySize = 12;    // u16 offset, u16 length, flags, id, handle, usage
// Set when the type id is a number. When clear, the value is the offset of the type's
// length-prefixed name from the start of the resource table.
constexpr uint16_t kNeTypeIsId = 0x8000;
constexpr uint16_t kResTypeVersion = 16;

// PE structures.
constexpr size_t kPeFileHeaderPos = 4;     // behind "PE\0\0"
constexpr size_t kPeFileHeaderSize = 20;
constexpr size_t kPeSectionCount = 2;      // u16 in the file header
constexpr size_t kPeOptHeaderSize = 16;    // u16 in the file header
constexpr size_t kPeSectionTablePos = 24;  // signature + file header
constexpr size_t kPeSectionHeaderSize = 40;
constexpr size_t kSecVirtualAddress = 12;  // u32
constexpr size_t kSecRawData = 20;         // u32
constexpr size_t kResDirSize = 16;
constexpr size_t kResDirNamedCount = 12;   // u16
constexpr size_t kResDirIdCount = 14;      // u16
constexpr size_t kResEntrySize = 8;        // u32 name or id, u32 offset
// The high bit of an entry's offset only flags a subdirectory; masked off, what remains is an
// offset from the start of the resource section.
constexpr uint32_t kResOffsetMask = 0x7FFFFFFFu;
constexpr size_t kResDataEntrySize = 16;   // u32 address, u32 size, u32 code page, u32 reserved
constexpr size_t kImportDescSize = 20;
constexpr size_t kImportDescName = 12;     // u32 address of the module name

// Version resource layouts.
constexpr size_t kFixed16 = 20;            // fixed record behind block start: 4 + 16
constexpr size_t kFixed32 = 40;            // 6 + 32 + 2
constexpr size_t kChildKey16 = 4;          // key behind a 16-bit block's start
constexpr size_t kChildKey32 = 6;
constexpr size_t kMaxListLength = 0xFFFF;  // the length outputs are u16

constexpr size_t kStreamCache = 4096;

constexpr char kVsVersionInfo[] = "VS_VERSION_INFO";        // 15 characters
constexpr char kVsFileInfo[] = "VS_FILE_INFO";

// `text` in UTF-16LE, its NUL included.
template <size_t N>
std::array<uint8_t, 2 * N> Utf16(const char (&text)[N]) {
    // Only plain ASCII literals come out right: each character becomes the low byte and the high
    // byte stays zero.
    std::array<uint8_t, 2 * N> r{};
    for (size_t i = 0; i < N; ++i) r[2 * i] = uint8_t(text[i]);
    return r;
}
const auto kVsVersionInfoW = Utf16(kVsVersionInfo);   // 32 bytes with the NUL
// "StringFileInfo" has 14 characters, which is 28 bytes, so the comparison leaves out the NUL
// pair.
const auto kStringFileInfoW = Utf16("StringFileInfo");  // 30 bytes; 28 compared
const auto kVarFileInfoW = Utf16("VarFileInfo");        // 24 bytes with the NUL

// strncmp over `n` characters against a NUL-terminated literal: stops at the first
// difference or where both end.
bool EqualOverLength(std::span<const uint8_t> name, std::string_view literal) {
    // The loop runs over the name's bytes, so a name that ends before the literal matches as a
    // prefix. For example, a 7-byte name "VS_FILE" matches "VS_FILE_INFO". An empty name also
    // matches.
    for (size_t i = 0; i < name.size(); ++i) {
        uint8_t want = i < literal.size() ? uint8_t(literal[i]) : 0;
        if (name[i] != want) return false;
        if (want == 0) return true;
    }
    return true;
}

bool KeyIs(std::span<const uint8_t> key, std::string_view text) {
    return EqualNoCase(FieldText(key), text);
}

// Hands out a block of `length` bytes read from `keyPos`: what the file holds there,
// zeros for the rest, as a block cut by the end of the file reads. A length is given
// out only together with its bytes.
int TakeBlock(ExeSource& src, uint64_t keyPos, uint16_t length, std::vector<uint8_t>* block,
              uint16_t* blockLength) {
    // A zero length counts as success with no block handed out, and blockLength keeps the value
    // the caller set.
    if (length == 0) return 1;
    std::vector<uint8_t> data(length, 0);
    // Only a read that returns no bytes fails. A short read keeps zeros behind what was read, so a
    // block cut by the end of the file still comes out at full length.
    if (src.ReadAt(keyPos, data) <= 0) return 0;
    if (blockLength) *blockLength = length;
    *block = std::move(data);
    return 1;
}

// Section header whose name begins with `prefix`, among `count` headers at the
// stream's position.
bool FindSection(ExeStream& in, uint16_t count, std::string_view prefix,
                 std::array<uint8_t, kPeSectionHeaderSize>* header) {
    // Reads headers one after another from the stream's current position, so the caller must seek
    // to the section table first. Only prefix.size() bytes are compared, so ".rsrc" also matches a
    // longer name starting with it, and a count of 0 finds nothing.
    for (uint32_t i = 0; i < count; ++i) {
        if (!in.ReadExact(*header)) return false;
        if (std::memcmp(header->data(), prefix.data(), prefix.size()) == 0) return true;
    }
    return false;
}

bool ReadPeFileHeader(ExeStream& in, const ExeHeaders& h, uint16_t* sections, uint16_t* optSize) {
    std::array<uint8_t, kPeFileHeaderSize> fh{};
    // The file header lies right behind the 4-byte PE signature. Reading it leaves the stream at
    // the optional header, which ReadPeVersion then skips by optSize.
    if (!in.Seek(h.newHeaderPos + kPeFileHeaderPos) || !in.ReadExact(fh)) return false;
    *sections = GetU16(std::span<const uint8_t>(fh), kPeSectionCount);
    *optSize = GetU16(std::span<const uint8_t>(fh), kPeOptHeaderSize);
    return true;
}

// File position of an address of the image inside a section, or -1.
long long SectionFilePos(uint32_t address, uint32_t sectionVa, uint32_t sectionRaw) {
    // Example: address 0x3010 in a section with virtual address 0x3000 and raw data at 0x600 gives
    // file position 0x610. An address below the section's start by more than its raw offset gives
    // -1.
    long long pos = (long long)address - (long long)sectionVa + (long long)sectionRaw;
    return pos < 0 ? -1 : pos;
}

int AppendName(std::vector<uint8_t>& list, std::span<const uint8_t> name) {
    // The 2 extra bytes reserve this name's NUL and the final NUL that HandOutList adds, so the
    // length handed out always fits a u16. For example, a list of 65,530 bytes still takes a
    // 3-byte name, since 65,530 + 3 + 2 = 65,535.
    if (list.size() + name.size() + 2 > kMaxListLength) return 0;  // + its NUL + the final NUL
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
    return 1;
}

int HandOutList(std::vector<uint8_t>& list, std::vector<uint8_t>* imports, uint16_t* importsLength) {
    // An empty list comes out as a single NUL with length 1.
    list.push_back(0);
    if (importsLength) *importsLength = uint16_t(list.size());
    *imports = std::move(list);
    return 1;
}

}  // namespace

// ---- sources and stream -------------------------------------------------------------

long long FileExeSource::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
    return file_.ReadAt(offset, buffer);
}

bool FileExeSource::Size(uint64_t* size) { return file_.Size(size); }

long long MemoryExeSource::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
    // An offset at or past the end reads 0 bytes, which is not an error; a read near the end is
    // cut short.
    if (offset >= bytes_.size()) return 0;
    size_t n = std::min<uint64_t>(buffer.size(), bytes_.size() - offset);
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return (long long)n;
}

bool MemoryExeSource::Size(uint64_t* size) {
    *size = bytes_.size();
    return true;
}

ExeStream::ExeStream(ExeSource& source) : source_(source) {}

// Seek and Skip only move the position and never fail. A position beyond the file shows up later
// as a short read.
bool ExeStream::Seek(uint64_t position) {
    pos_ = position;
    return true;
}

bool ExeStream::Skip(uint64_t count) {
    pos_ += count;
    return true;
}

long long ExeStream::Read(std::span<uint8_t> buffer) {
    if (buffer.empty()) return 0;
    // Large reads leave the cache untouched, so the cached bytes stay valid for the reads that
    // follow.
    if (buffer.size() > kStreamCache) {  // large blocks go straight to the source
        long long n = source_.ReadAt(pos_, buffer);
        if (n > 0) pos_ += uint64_t(n);
        return n;
    }
    // The cache is refilled, starting at the current position, whenever the requested range is not
    // wholly inside it.
    if (!(pos_ >= cacheStart_ && pos_ + buffer.size() <= cacheStart_ + cacheLen_)) {
        cache_.resize(kStreamCache);
        long long n = source_.ReadAt(pos_, cache_);
        // The cache is emptied on an error, so the next read refills it instead of serving stale
        // bytes.
        if (n < 0) {
            cacheLen_ = 0;
            return -1;
        }
        cacheStart_ = pos_;
        cacheLen_ = size_t(n);
    }
    size_t from = size_t(pos_ - cacheStart_);
    // Example: at position 4,998 of a 5,000-byte file, a 4-byte read refills the cache with 2
    // bytes and returns 2, so ReadExact fails.
    size_t n = std::min(buffer.size(), cacheLen_ - std::min(from, cacheLen_));
    if (n) std::memcpy(buffer.data(), cache_.data() + from, n);
    pos_ += n;
    return (long long)n;
}

bool ExeStream::ReadExact(std::span<uint8_t> buffer) {
    return Read(buffer) == (long long)buffer.size();
}

bool ExeStream::ReadU16(uint16_t* value) {
    std::array<uint8_t, 2> b{};
    if (!ReadExact(b)) return false;
    *value = GetU16(b.data());
    return true;
}

bool ExeStream::ReadU32(uint32_t* value) {
    std::array<uint8_t, 4> b{};
    if (!ReadExact(b)) return false;
    *value = GetU32(b.data());
    return true;
}

bool ExeStream::Size(uint64_t* size) {
    // The size is asked of the source once and then reused. A failed query is tried again on the
    // next call.
    if (!haveSize_) {
        if (!source_.Size(&size_)) return false;
        haveSize_ = true;
    }
    *size = size_;
    return true;
}

// ---- NE ------------------------------------------------------------------------------

int ReadNeVersion(ExeStream& in, const ExeHeaders& h, FixedFileInfo fixed,
                  std::vector<uint8_t>* block, uint16_t* blockLength) {
    const auto nh = h.newHeader;
    uint16_t resTable = GetU16(nh, kNeResTable);
    // A resource table offset equal to the next table's means the table is empty.
    if (resTable == GetU16(nh, kNeResNameTable) || resTable == GetU16(nh, kNeSegTable) ||
        resTable == GetU16(nh, kNeModRefTable) || resTable == GetU16(nh, kNeImpNameTable) ||
        resTable == GetU32(nh, kNeNonResNameTable))
        return 0;

    uint64_t fileSize = 0;
    if (!in.Size(&fileSize)) return 0;
    const uint64_t tablePos = h.newHeaderPos + resTable;
    uint16_t shift = 0;
    // The table's first u16 is the shift that turns resource offsets, stored in units, into file
    // positions.
    if (!in.Seek(tablePos) || !in.ReadU16(&shift)) return 0;

    std::array<uint8_t, kNeNameEntrySize> entry{};
    for (;;) {
        // Every turn moves on by at least one type entry, and reads beyond the end
        // fail, so the walk ends with the file.
        const uint64_t typePos = in.Tell();
        std::array<uint8_t, kNeTypeEntrySize> type{};
        // Besides the end-of-file test, a type id of 0 below also ends the walk, because it closes
        // the type list with no version resource found.
        if (typePos >= fileSize || !in.ReadExact(type)) return 0;
        uint16_t typeId = GetU16(type.data());
        uint16_t count = GetU16(type.data() + 2);
        if (typeId == 0) return 0;
        if (typeId & kNeTypeIsId) {
            // The numbered version type, 0x8010 masked to 16. The name entry read here is the
            // first resource of the type, right behind its type entry, and it is the only one
            // used.
            if ((typeId & ~kNeTypeIsId) == kResTypeVersion) {
                if (!in.ReadExact(entry)) return 0;
                break;
            }
        } else {
            // A named type: a length-prefixed name inside the resource table.
            uint8_t len = 0;
            std::array<uint8_t, 255> name{};
            // The stream leaves the type list here to read the name, which is why the match below
            // seeks back before reading the first name entry.
            if (!in.Seek(tablePos + typeId) || !in.ReadExact(std::span<uint8_t>(&len, 1)) ||
                !in.ReadExact(std::span<uint8_t>(name.data(), len)))
                return 0;
            // EqualOverLength accepts a stored name that is a prefix of the literal, so both
            // "VS_FILE_INFO" and "VS_FILE" take this type.
            if (EqualOverLength(std::span<const uint8_t>(name.data(), len), kVsFileInfo)) {
                if (!in.Seek(typePos + kNeTypeEntrySize) || !in.ReadExact(entry)) return 0;
                break;
            }
        }
        // The next type entry lies behind this one's name entries. For example, a count of 3 skips
        // 8 + 3 × 12 = 44 bytes.
        in.Seek(typePos + kNeTypeEntrySize + uint64_t(kNeNameEntrySize) * count);
    }

    // Example: offset unit 0x0040 with a shift of 4 gives the resource at 0x400. A unit of 0 gives
    // position 0 whatever the shift.
    const uint16_t unit = GetU16(entry.data());
    // Capping the shift at 40 keeps unit << shift below 2^56, well inside a uint64_t.
    if (unit != 0 && shift > 40) return 0;  // no such position in any file we read
    const uint64_t resPos = uint64_t(unit) << (unit ? shift : 0);
    if (!in.Seek(resPos + kFixed16) || !in.ReadExact(fixed)) return 0;
    // Without a block pointer, the fixed record is all that is wanted.
    if (!block) return 1;

    // The stream now stands at the first child: a u16 length, a u16 value length, then the key.
    // The 16 bytes read hold "STRINGFILEINFO" with its NUL.
    const uint64_t child = in.Tell();
    uint16_t length = 0;
    std::array<uint8_t, 16> key{};
    if (!in.ReadU16(&length) || !in.Skip(2) || !in.ReadExact(key)) return 0;
    uint64_t keyPos = child + kChildKey16;
    // When the first child is another kind, the child right behind it is taken. For example, a
    // first child of 0x44 bytes at 0x1234 puts the second at 0x1278, and its length is read from
    // there.
    if (!KeyIs(key, "STRINGFILEINFO")) {
        const uint64_t next = child + length;
        if (!in.Seek(next) || !in.ReadU16(&length)) return 0;
        keyPos = next + kChildKey16;
    }
    // The block starts at the key, not at the child's length field, which is the layout
    // DecodeStringInfo reads.
    return TakeBlock(in.Source(), keyPos, length, block, blockLength);
}

int ReadNeImports(ExeStream& in, const ExeHeaders& h, std::vector<uint8_t>* imports,
                  uint16_t* importsLength) {
    const uint16_t wanted = GetU16(h.newHeader, kNeModRefCount);
    // A module that references no other modules answers 0 and hands out no list.
    if (wanted == 0) return 0;
    // The walk starts one byte into the imported-names table, so that first byte is never read as
    // a length.
    if (!in.Seek(h.newHeaderPos + GetU16(h.newHeader, kNeImpNameTable) + 1)) return 0;
    std::vector<uint8_t> list;
    std::array<uint8_t, 255> name{};
    for (uint32_t kept = 0; kept < wanted;) {
        uint8_t len = 0;
        if (!in.ReadExact(std::span<uint8_t>(&len, 1))) return 0;
        // A table that ends before the count is reached fails as a whole; no partial list is
        // handed out.
        if (len == 0) return 0;  // the table ran out before the count
        if (!in.ReadExact(std::span<uint8_t>(name.data(), len))) return 0;
        // Names starting with '_' are skipped and do not count. With a count of 2, the names "_X",
        // "KERNEL" and "USER" yield KERNEL and USER.
        if (name[0] == '_') continue;
        if (!AppendName(list, std::span<const uint8_t>(name.data(), len))) return 0;
        ++kept;
    }
    return HandOutList(list, imports, importsLength);
}

// ---- LE ------------------------------------------------------------------------------

namespace {

// The search buffer and the file around it: bytes inside the buffer come from it,
// the rest from the file.
struct LeWindow {
    // Fetch serves a range from the buffer only when the whole range lies inside the valid bytes.
    // A range that crosses the buffer's edge is read from the file.
    ExeSource& src;
    const uint8_t* buf;
    uint64_t base;   // file offset of buf[0]
    size_t valid;    // bytes of the file in the buffer

    bool Fetch(uint64_t pos, std::span<uint8_t> out) const {
        if (pos >= base && pos + out.size() <= base + valid) {
            std::memcpy(out.data(), buf + (pos - base), out.size());
            return true;
        }
        return src.ReadAt(pos, out) == (long long)out.size();
    }
};

// The string-information child behind a found version block's fixed record; its
// child start and length. False when there is none.
bool FindLeStringChild(const LeWindow& w, uint64_t firstChild, bool wide, uint64_t* child,
                       uint16_t* length) {
    // The first child is taken when its key is the string-information key. When it is the
    // VarFileInfo key, the child behind it is checked instead; any other key means no string
    // child.
    const size_t keyOff = wide ? kChildKey32 : kChildKey16;
    std::array<uint8_t, 2> len{};
    std::array<uint8_t, 28> key{};
    // 28 bytes are the 14 UTF-16 characters without the NUL. The 16 single-byte bytes hold the key
    // with its NUL.
    const size_t keyLen = wide ? 28 : 16;
    auto isString = [&](std::span<const uint8_t> k) {
        return wide ? std::memcmp(k.data(), kStringFileInfoW.data(), 28) == 0
                    : KeyIs(k, "STRINGFILEINFO");
    };
    if (!w.Fetch(firstChild, len) ||
        !w.Fetch(firstChild + keyOff, std::span<uint8_t>(key.data(), keyLen)))
        return false;
    uint16_t firstLen = GetU16(len.data());
    if (isString(std::span<const uint8_t>(key.data(), keyLen))) {
        *child = firstChild;
        *length = firstLen;
        return true;
    }
    // "VarFileInfo" has 11 characters, which is 22 bytes plus the 2-byte NUL, so the wide
    // comparison includes the terminator.
    bool isVar = wide ? std::memcmp(key.data(), kVarFileInfoW.data(), 24) == 0
                      : KeyIs(std::span<const uint8_t>(key.data(), keyLen), "VARFILEINFO");
    if (!isVar) return false;
    // The second child is read at firstChild + firstLen.
    const uint64_t next = firstChild + firstLen;
    if (!w.Fetch(next, len) || !w.Fetch(next + keyOff, std::span<uint8_t>(key.data(), keyLen)))
        return false;
    if (!isString(std::span<const uint8_t>(key.data(), keyLen))) return false;
    *child = next;
    *length = GetU16(len.data());
    return true;
}

}  // namespace

int ReadLeVersion(ExeStream& in, const ExeHeaders&, FixedFileInfo fixed,
                  std::vector<uint8_t>* block, uint16_t* blockLength, size_t bufferLimit) {
    // The allocation is halved until it succeeds or is no larger than the overlap. For example, a
    // 1 MiB limit that fails is tried at 512 KiB, then 256 KiB, and so on.
    size_t size = bufferLimit;
    std::unique_ptr<uint8_t[]> buf;
    while (!buf) {
        buf.reset(new (std::nothrow) uint8_t[size]);
        if (!buf && size <= kLeSearchOverlap) break;
        if (!buf) size /= 2;
    }
    if (!buf || size <= kLeSearchOverlap) return 0;
    uint64_t fileSize = 0;
    if (!in.Size(&fileSize)) return 0;
    ExeSource& src = in.Source();
    // Each turn tests start positions only within the window. The last kLeSearchOverlap bytes are
    // carried to the next turn, so a signature that straddles the window's end is still seen
    // whole.
    const size_t window = size - kLeSearchOverlap;

    // The first read loads at most the overlap's worth of bytes; the loop's fill below tops the
    // buffer up to its size.
    long long got = src.ReadAt(0, std::span<uint8_t>(buf.get(), std::min<uint64_t>(kLeSearchOverlap, fileSize)));
    if (got < 0) return 0;
    LeWindow w{src, buf.get(), 0, size_t(got)};
    for (;;) {
        // Fill behind what the buffer holds, never past the file's size.
        uint64_t end = w.base + w.valid;
        // Example: an 8,192-byte buffer holding 2,000 bytes from offset 6,000 of a 10,000-byte
        // file asks for min(6,192, 2,000) = 2,000 more bytes.
        size_t want = size_t(std::min<uint64_t>(size - w.valid, fileSize > end ? fileSize - end : 0));
        if (want) {
            long long n = src.ReadAt(end, std::span<uint8_t>(buf.get() + w.valid, want));
            if (n < 0) return 0;
            w.valid += size_t(n);
        }
        const size_t positions = std::min(window, w.valid);
        for (size_t p = 0; p < positions; ++p) {
            const uint8_t* at = buf.get() + p;
            const size_t avail = w.valid - p;
            bool wide;
            size_t fixedOff;
            // The 16-bit form is the key "VS_VERSION_INFO" with its NUL, 16 bytes, followed by the
            // fixed record and its signature. The 32-bit form has the 32-byte UTF-16 key plus 2
            // bytes of padding before the record. The avail tests keep the whole fixed record
            // inside the buffer.
            if (at[0] == 'V' && avail >= 16 + kFixedFileInfoSize &&
                std::memcmp(at, kVsVersionInfo, sizeof kVsVersionInfo) == 0 &&
                GetU32(at + 16) == kFixedFileInfoSignature) {
                wide = false;
                fixedOff = 16;
            } else if (at[0] == 'V' && avail >= 34 + kFixedFileInfoSize &&
                       std::memcmp(at, kVsVersionInfoW.data(), kVsVersionInfoW.size()) == 0 &&
                       GetU32(at + 34) == kFixedFileInfoSignature) {
                wide = true;
                fixedOff = 34;
            } else {
                continue;
            }
            std::memcpy(fixed.data(), at + fixedOff, kFixedFileInfoSize);
            if (!block) return 1;
            // p is where the key starts, so this is the key's file offset. The block header before
            // the key is never read.
            const uint64_t keyPos = w.base + p;
            uint64_t child = 0;
            uint16_t length = 0;
            // The first child starts right behind the fixed record.
            if (!FindLeStringChild(w, keyPos + fixedOff + kFixedFileInfoSize, wide, &child, &length))
                return 1;  // a version block without strings
            const size_t keyOff = wide ? kChildKey32 : kChildKey16;
            if (length == 0) return 1;
            // What the file holds from the key on; a block cut by the end of the
            // file keeps zeros for the rest.
            std::vector<uint8_t> data(length, 0);
            const uint64_t from = child + keyOff;
            // Example: a 64-byte block whose key lies at 980 in a 1,000-byte file takes 20 bytes
            // from the file and keeps zeros for the other 44.
            size_t inFile = size_t(std::min<uint64_t>(length, fileSize > from ? fileSize - from : 0));
            // Nothing of the block inside the file answers 0, even though `fixed` is already
            // filled.
            if (inFile == 0 || !w.Fetch(from, std::span<uint8_t>(data.data(), inFile))) return 0;
            if (blockLength) *blockLength = length;
            *block = std::move(data);
            return 1;
        }
        // When the valid bytes fit within the window, the fill could not go further, so the file
        // is used up and every position has been tested.
        if (w.valid <= window) return 0;  // the whole file was examined
        // The overlap tail moves to the buffer's front, and base advances by one window to match.
        std::memmove(buf.get(), buf.get() + window, w.valid - window);
        w.valid -= window;
        w.base += window;
    }
}

// ---- PE ------------------------------------------------------------------------------

int ReadPeVersion(ExeStream& in, const ExeHeaders& h, FixedFileInfo fixed,
                  std::vector<uint8_t>* block, uint16_t* blockLength) {
    uint16_t sections = 0, optSize = 0;
    if (!ReadPeFileHeader(in, h, &sections, &optSize)) return 0;
    // The stream stands at the optional header after ReadPeFileHeader, so skipping it lands on the
    // section table.
    in.Skip(optSize);
    std::array<uint8_t, kPeSectionHeaderSize> sec{};
    if (!FindSection(in, sections, ".rsrc", &sec)) return 0;
    const uint32_t va = GetU32(sec.data() + kSecVirtualAddress);
    const uint64_t raw = GetU32(sec.data() + kSecRawData);
    uint64_t fileSize = 0;
    if (!in.Size(&fileSize)) return 0;

    std::array<uint8_t, kResDirSize> dir{};
    if (!in.Seek(raw) || !in.ReadExact(dir)) return 0;
    const uint16_t named = GetU16(dir.data() + kResDirNamedCount);
    const uint16_t ids = GetU16(dir.data() + kResDirIdCount);
    const uint64_t entries = raw + kResDirSize;

    std::array<uint8_t, kResEntrySize> e{};
    bool taken = false;
    // Named entries come first in the directory, then the id entries. A name is a u16 count of
    // UTF-16 characters at an offset from the resource section's start.
    for (uint32_t i = 0; i < named && !taken; ++i) {
        if (!in.Seek(entries + kResEntrySize * i) || !in.ReadExact(e)) return 0;
        const uint64_t namePos = raw + (GetU32(e.data()) & kResOffsetMask);
        uint16_t len = 0;
        if (!in.Seek(namePos) || !in.ReadU16(&len)) return 0;
        // The test covers the 2-byte count plus 2 bytes per character, so only a name wholly
        // inside the file is compared.
        if (namePos + 2 + 2ull * len > fileSize) return 0;  // the name is not all there
        // Only the first 16 characters can decide the comparison.
        std::array<uint8_t, 32> name{};
        // A 15-character "VS_VERSION_INFO" matches. A 20-character name fails at its 16th
        // character, which must be NUL, and a shorter name that is a prefix of the key also
        // matches.
        const size_t cmpChars = std::min<size_t>(len, 16);
        if (!in.ReadExact(std::span<uint8_t>(name.data(), 2 * cmpChars))) return 0;
        bool same = true;
        for (size_t c = 0; c < cmpChars && same; ++c) {
            uint16_t want = c < 15 ? uint16_t(kVsVersionInfo[c]) : 0;
            uint16_t have = GetU16(name.data() + 2 * c);
            if (have != want) same = false;
            else if (want == 0) break;
        }
        taken = same;
    }
    for (uint32_t i = 0; i < ids && !taken; ++i) {
        if (!in.Seek(entries + kResEntrySize * (uint64_t(named) + i)) || !in.ReadExact(e)) return 0;
        // A numbered entry is taken when its id is 16.
        taken = GetU32(e.data()) == kResTypeVersion;
    }
    if (!taken) return 0;

    // The first entry of the name level and of the language level.
    for (int level = 0; level < 2; ++level) {
        const uint64_t sub = raw + (GetU32(e.data() + 4) & kResOffsetMask);
        if (!in.Seek(sub + kResDirSize) || !in.ReadExact(e)) return 0;
    }
    std::array<uint8_t, kResDataEntrySize> data{};
    if (!in.Seek(raw + (GetU32(e.data() + 4) & kResOffsetMask)) || !in.ReadExact(data)) return 0;
    // The data entry's first u32 is an address in the image, turned into a file position through
    // the resource section.
    const long long resPos = SectionFilePos(GetU32(data.data()), va, uint32_t(raw));
    if (resPos < 0) return 0;
    if (!in.Seek(uint64_t(resPos) + kFixed32) || !in.ReadExact(fixed)) return 0;
    if (!block) return 1;

    const uint64_t child = in.Tell();
    uint16_t length = 0;
    std::array<uint8_t, 32> key{};
    // The 4 bytes skipped are the value length and the type. Only 28 of the 32 key bytes are
    // compared.
    if (!in.ReadU16(&length) || !in.Skip(4) || !in.ReadExact(key)) return 0;
    uint64_t keyPos = child + kChildKey32;
    if (std::memcmp(key.data(), kStringFileInfoW.data(), 28) != 0) {
        const uint64_t next = child + length;
        if (!in.Seek(next) || !in.ReadU16(&length)) return 0;
        keyPos = next + kChildKey32;
    }
    return TakeBlock(in.Source(), keyPos, length, block, blockLength);
}

int ReadPeImports(ExeStream& in, const ExeHeaders& h, std::vector<uint8_t>* imports,
                  uint16_t* importsLength) {
    std::vector<uint8_t> list;
    uint16_t sections = 0, optSize = 0;
    if (!ReadPeFileHeader(in, h, &sections, &optSize)) return 0;
    // Unlike the version reader, this seeks explicitly to the section table, 24 bytes behind the
    // new header plus the optional header.
    if (!in.Seek(h.newHeaderPos + kPeSectionTablePos + optSize)) return 0;
    std::array<uint8_t, kPeSectionHeaderSize> sec{};
    if (!FindSection(in, sections, ".idata", &sec)) return 0;
    const uint32_t va = GetU32(sec.data() + kSecVirtualAddress);
    const uint32_t raw = GetU32(sec.data() + kSecRawData);

    std::array<uint8_t, kImportDescSize> desc{};
    std::array<uint8_t, kModuleNameWindow> name{};
    // Every descriptor adds at least one byte to a list bounded by its u16 length.
    for (uint64_t pos = raw;; pos += kImportDescSize) {
        if (!in.Seek(pos) || !in.ReadExact(desc)) return 0;
        const uint32_t nameAddress = GetU32(desc.data() + kImportDescName);
        if (nameAddress == 0) break;
        const long long namePos = SectionFilePos(nameAddress, va, raw);
        if (namePos < 0 || !in.Seek(uint64_t(namePos))) return 0;
        // A read shorter than the window, near the end of the file, still counts as long as it
        // returns at least one byte.
        long long n = in.Read(name);
        if (n <= 0) return 0;
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(name.data(), 0, size_t(n)));
        // A name with no NUL within the bytes read is cut at what was read.
        const size_t len = end ? size_t(end - name.data()) : size_t(n);  // cut at the window
        if (!AppendName(list, std::span<const uint8_t>(name.data(), len))) return 0;
    }
    return HandOutList(list, imports, importsLength);
}

// ---- entry ---------------------------------------------------------------------------

int ReadVersionInfoFrom(ExeSource& source, FixedFileInfo fixed, std::vector<uint8_t>* block,
                        uint16_t* blockLength, std::vector<uint8_t>* imports,
                        uint16_t* importsLength, ExeReport* report) {
    // The outputs are reset before anything is checked, so every failure leaves zeros and empty
    // lengths.
    std::fill(fixed.begin(), fixed.end(), uint8_t(0));
    if (blockLength) *blockLength = 0;
    if (importsLength) *importsLength = 0;
    if (report) *report = ExeReport{};

    ExeStream in(source);
    std::array<uint8_t, kExeHeaderSize> mz{};
    if (!in.ReadExact(mz)) return 0;
    // The file must start with "MZ" and have a relocation offset of 64 or more before the
    // new-header pointer is followed.
    if (GetU16(mz.data() + kMzSignature) != kSigMZ || GetU16(mz.data() + kMzRelocOffset) < 64)
        return 0;
    const uint64_t newPos = GetU32(mz.data() + kMzNewHeader);
    std::array<uint8_t, kExeHeaderSize> nh{};
    if (!in.Seek(newPos) || !in.ReadExact(nh)) return 0;
    const ExeHeaders h{mz, nh, newPos};

    int result = 0;
    ExeFormat format = ExeFormat::None;
    // The new header's first u16 picks the reader. An unknown signature answers 0, and the report
    // keeps its reset values.
    switch (GetU16(nh.data())) {
        case kSigNE:
            format = ExeFormat::NE;
            result = ReadNeVersion(in, h, fixed, block, blockLength);
            break;
        case kSigLE:
            format = ExeFormat::LE;
            result = ReadLeVersion(in, h, fixed, block, blockLength);
            break;
        case kSigPE:
            format = ExeFormat::PE;
            result = ReadPeVersion(in, h, fixed, block, blockLength);
            break;
        default:
            return 0;
    }
    if (report) {
        report->format = format;
        report->versionResult = result;
    }
    // When imports are asked for, the answer is the import result. The version result is then kept
    // only in the report, so a file with a version but no .idata answers 0.
    if (!imports) return result;
    switch (format) {
        case ExeFormat::NE: result = ReadNeImports(in, h, imports, importsLength); break;
        case ExeFormat::PE: result = ReadPeImports(in, h, imports, importsLength); break;
        default: result = 0; break;  // LE programs are not searched for imports
    }
    if (report) report->importResult = result;
    return result;
}

int ReadVersionInfo(std::string_view dosPath, FixedFileInfo fixed, std::vector<uint8_t>* block,
                    uint16_t* blockLength, std::vector<uint8_t>* imports,
                    uint16_t* importsLength) {
    // The outputs are reset before the file is opened, so a file that will not open leaves them
    // zeroed; no report is kept on this path.
    std::fill(fixed.begin(), fixed.end(), uint8_t(0));
    if (blockLength) *blockLength = 0;
    if (importsLength) *importsLength = 0;
    host::File file;
    if (!file.Open(dosPath, host::Access::Read, host::Share::ReadWrite)) return 0;
    FileExeSource source(file);
    return ReadVersionInfoFrom(source, fixed, block, blockLength, imports, importsLength);
}

// Splitting stops at an empty name or at the end of the list, and a last name without a NUL is
// still taken. For example, "A\0BC\0\0" gives A and BC.
std::vector<std::string> SplitImportList(std::span<const uint8_t> list) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i < list.size() && list[i] != 0) {
        size_t start = i;
        while (i < list.size() && list[i] != 0) ++i;
        names.emplace_back(reinterpret_cast<const char*>(list.data() + start), i - start);
        ++i;
    }
    return names;
}

}  // namespace corvane
