// Configuration capture (source module Util): copies of the machine's start-up and
// configuration files in its result file, one per file and operating system,
// refreshed when a file changes and read in chunks of at most 32 KB.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmshare/objman.h"

namespace corvane {

// SystemFileIndex: object 70 of the result file, 10-byte entries.
constexpr ObjectId kSystemFileIndexId = 70;
namespace sysidx {
constexpr size_t kFlags = 0;      // u16: bit 0 incomplete, bits 1..3 platform
constexpr size_t kFileIndex = 2;  // u16
constexpr size_t kTime = 4;       // u32: DOS date << 16 | DOS time
constexpr size_t kCopyId = 8;     // u16
constexpr size_t kSize = 10;
}  // namespace sysidx
constexpr uint16_t kCopyIncomplete = 0x0001;
// One entry per file and platform, and the odd bytes of an entry begun and not written.
constexpr uint32_t kSystemFileIndexMaximum = 32 * 3 * sysidx::kSize + sysidx::kSize - 1;

// Platform bits of the system that made a copy.
enum : uint16_t { kPlatformWin3x = 2, kPlatform95 = 4, kPlatformNT = 8 };

// The configuration files by index; bit n of SystemFilesMask selects index n.
inline constexpr std::array<std::string_view, 11> kSystemFileNames = {
    "SYSTEM.INI",   "WIN.INI",    "PROTOCOL.INI", "net.cfg",    "AUTOEXEC.BAT", "AUTOEXEC.NT",
    "AUTOEXEC.DOS", "CONFIG.SYS", "CONFIG.NT",    "CONFIG.DOS", "BOOT.INI"};
constexpr int kNetCfgIndex = 3;
constexpr int kSystemFileSlots = 32;

constexpr uint32_t kSystemChunkSize = 32768;
constexpr uint32_t kSmallestChunk = 64;
constexpr size_t kSystemPathSize = 256;  // the located file's path, with its NUL
constexpr size_t kPathAreaSize = 258;    // the PATH value, with its NUL

// Work state of one SaveSystemFiles call: the chunk buffer and the path of the file
// being read, kept between its chunks.
struct SystemFileWork {
    std::vector<uint8_t> chunk;  // its size is the chunk size obtained
    std::string path;            // DOS path, shorter than kSystemPathSize
};

// 1 when the index was rewritten (or in server mode), else 0. Sets
// MachineRecordChanged when a selected file was found new or changed.
int SaveSystemFiles();

// Reads the next chunk of file `fileIndex` into work.chunk: locates the file when
// `*remaining` is 0, else continues the file located before. Returns 1 with the
// chunk length, size, time and remaining bytes set; 0 when the file is found nowhere
// or cannot be read (then nothing is to be stored).
int ReadSystemFileChunk(int fileIndex, SystemFileWork& work, uint32_t* chunkLength,
                        uint32_t* fileSize, uint32_t* fileTime, uint32_t* remaining);
// Stores one chunk in the open result pool: 1 stored, 2 the stored copy is current.
int StoreSystemFileChunk(int fileIndex, std::span<const uint8_t> chunk, uint32_t fileSize,
                         uint32_t fileTime, uint32_t remaining);

// The existence test: a file (not a directory) at `dosPath`, its size (low 32 bits)
// and its last-write time as local DOS date << 16 | DOS time. False, with both 0,
// when there is none.
bool SystemFileExists(std::string_view dosPath, uint32_t* size, uint32_t* time);

// The candidate paths of file `fileIndex` in the order they are tried; paths that
// would not fit the 256-byte path buffer are left out.
std::vector<std::string> SystemFileCandidates(int fileIndex);

// The platform bit of the running system (from RunFlags).
uint16_t PlatformBit();

// The search path as the client's environment gives it: the host profile's
// [System] Path (a DOS PATH), else the host's PATH with each directory in DOS form.
std::string DosSearchPath();

}  // namespace corvane
