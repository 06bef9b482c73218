/*
 * Computes a file's CRC-32 by reading it from offset 0 in buffer-sized chunks, folding each chunk
 * into the running value with Crc32Update until a read returns 0 bytes.
 */
#include "sendoff/filecrc.h"

#include <memory>
#include <new>
#include <span>

#include "common/crc32.h"
#include "host/file.h"
#include "host/process.h"

namespace corvane::sendoff {

namespace {
constexpr uint32_t kOpenRetryMs = 10000;

bool OpenForReading(host::File* file, std::string_view dosPath) {
    return file->Open(dosPath, host::Access::Read, host::Share::ReadWrite);
}
}  // namespace

int ComputeFileCrc(std::string_view dosPath, uint32_t* crc) {
    host::File file;
    // A failed open is retried once after the wait, for a file another process may still hold.
    if (!OpenForReading(&file, dosPath)) {
        host::Sleep(kOpenRetryMs);
        if (!OpenForReading(&file, dosPath)) return kCrcCannotOpen;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCrcBufferSize]);
    if (!buffer) return kCrcNoBuffer;
    uint32_t value = 0;
    uint64_t offset = 0;
    for (;;) {
        long long got = file.ReadAt(offset, std::span<uint8_t>(buffer.get(), kCrcBufferSize));
        // A negative count ends the run with no CRC; the unique_ptr releases the buffer.
        if (got < 0) return kCrcReadFault;
        if (got == 0) break;
        value = Crc32Update(value, std::span<const uint8_t>(buffer.get(), size_t(got)));
        offset += uint64_t(got);
    }
    *crc = value;
    return kCrcOk;
}

}  // namespace corvane::sendoff
