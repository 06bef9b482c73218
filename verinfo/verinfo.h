// Executable version reader: the fixed version record, the raw string-information
// block and the imported module names of NE, LE and PE files, read with seeks and
// small reads and never by loading the program.
//
// Every offset, length and count taken from a file is checked against the file and
// the buffer it lands in; a file that does not hold together fails the step that
// found it out. The reader keeps no state between calls; the blocks it hands back
// belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {
class File;
}

namespace corvane {

constexpr size_t kFixedFileInfoSize = 52;
constexpr size_t kExeHeaderSize = 64;  // both the MS-DOS header and the new header
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
// Imported module names are read this many bytes at a time; a name that does not end
// within them is cut there.
constexpr size_t kModuleNameWindow = 256;
// The LE search's largest work buffer and the overlap kept between its windows.
constexpr size_t kLeSearchBuffer = 0xA0000;
constexpr size_t kLeSearchOverlap = 128;

// Fields of the fixed version record, thirteen u32 in file order.
enum FixedFileInfoField : size_t {
    kFfiSignature = 0,
    kFfiStrucVersion = 4,
    kFfiFileVersionMS = 8,
    kFfiFileVersionLS = 12,
    kFfiProductVersionMS = 16,
    kFfiProductVersionLS = 20,
    kFfiFileFlagsMask = 24,
    kFfiFileFlags = 28,
    kFfiFileOS = 32,
    kFfiFileType = 36,
    kFfiFileSubtype = 40,
    kFfiFileDateMS = 44,
    kFfiFileDateLS = 48,
};

using FixedFileInfo = std::span<uint8_t, kFixedFileInfoSize>;

// Where the reader's bytes come from: a file, or memory for the fuzzer and tests.
class ExeSource {
public:
    virtual ~ExeSource() = default;
    // Bytes read at `offset` (short at the end), or -1.
    virtual long long ReadAt(uint64_t offset, std::span<uint8_t> buffer) = 0;
    virtual bool Size(uint64_t* size) = 0;
};

class FileExeSource final : public ExeSource {
public:
    explicit FileExeSource(host::File& file) : file_(file) {}
    long long ReadAt(uint64_t offset, std::span<uint8_t> buffer) override;
    bool Size(uint64_t* size) override;

private:
    host::File& file_;
};

class MemoryExeSource final : public ExeSource {
public:
    explicit MemoryExeSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    long long ReadAt(uint64_t offset, std::span<uint8_t> buffer) override;
    bool Size(uint64_t* size) override;

private:
    std::span<const uint8_t> bytes_;
};

// A seekable stream over a source with a small read buffer: the header and table
// reads the reader makes land mostly in the same few kilobytes.
class ExeStream {
public:
    explicit ExeStream(ExeSource& source);
    bool Seek(uint64_t position);
    bool Skip(uint64_t count);
    uint64_t Tell() const { return pos_; }
    // Reads up to buffer.size() bytes at the position and advances; bytes read or -1.
    long long Read(std::span<uint8_t> buffer);
    // Reads exactly buffer.size() bytes; false on a short read.
    bool ReadExact(std::span<uint8_t> buffer);
    bool ReadU16(uint16_t* value);
    bool ReadU32(uint32_t* value);
    // The size of the file (taken once).
    bool Size(uint64_t* size);
    ExeSource& Source() { return source_; }

private:
    ExeSource& source_;
    uint64_t pos_ = 0;
    std::vector<uint8_t> cache_;
    uint64_t cacheStart_ = 0;
    size_t cacheLen_ = 0;
    bool haveSize_ = false;
    uint64_t size_ = 0;
};

enum class ExeFormat { None, NE, LE, PE };

// What one read found, step by step (for the site's tools).
struct ExeReport {
    ExeFormat format = ExeFormat::None;
    int versionResult = 0;
    int importResult = 0;  // 0 also when the import step was not asked for
};

// The reader. `fixed` is zeroed first. `block` (may be null) receives a new
// string-information block or stays unchanged; `blockLength` (may be null) is zeroed
// first and receives the block's length. `imports`/`importsLength` likewise for the
// import list (NUL-terminated names and one more NUL). Answers the version step's
// result when `imports` is null, else the import step's. 1 success, 0 failure.
int ReadVersionInfo(std::string_view dosPath, FixedFileInfo fixed, std::vector<uint8_t>* block,
                    uint16_t* blockLength, std::vector<uint8_t>* imports,
                    uint16_t* importsLength);
// The same over an open source; `report` (may be null) receives the format and the
// result of each step.
int ReadVersionInfoFrom(ExeSource& source, FixedFileInfo fixed, std::vector<uint8_t>* block,
                        uint16_t* blockLength, std::vector<uint8_t>* imports,
                        uint16_t* importsLength, ExeReport* report = nullptr);

// Format variants. `mz` and `newHeader` are the two 64-byte headers; `newHeaderPos`
// is the file offset of the new header.
struct ExeHeaders {
    std::span<const uint8_t, kExeHeaderSize> mz;
    std::span<const uint8_t, kExeHeaderSize> newHeader;
    uint64_t newHeaderPos = 0;
};

int ReadNeVersion(ExeStream& in, const ExeHeaders& h, FixedFileInfo fixed,
                  std::vector<uint8_t>* block, uint16_t* blockLength);
int ReadNeImports(ExeStream& in, const ExeHeaders& h, std::vector<uint8_t>* imports,
                  uint16_t* importsLength);
// `bufferLimit` is the largest work buffer tried (halved while it cannot be had).
int ReadLeVersion(ExeStream& in, const ExeHeaders& h, FixedFileInfo fixed,
                  std::vector<uint8_t>* block, uint16_t* blockLength,
                  size_t bufferLimit = kLeSearchBuffer);
int ReadPeVersion(ExeStream& in, const ExeHeaders& h, FixedFileInfo fixed,
                  std::vector<uint8_t>* block, uint16_t* blockLength);
int ReadPeImports(ExeStream& in, const ExeHeaders& h, std::vector<uint8_t>* imports,
                  uint16_t* importsLength);

// The names of an import list, in order.
std::vector<std::string> SplitImportList(std::span<const uint8_t> list);

}  // namespace corvane
