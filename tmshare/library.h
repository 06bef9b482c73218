// The site's application library (VIDUDU.LIB) and options file (VIDUDU.OPT): both
// object pools that the client only reads. The field offsets below are shared by
// the shell, the machine store, the recording passes and cvadmin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmshare/objman.h"

namespace corvane {

constexpr char kLibraryFileName[] = "VIDUDU.LIB";
constexpr char kOptionsFileName[] = "VIDUDU.OPT";

// LibraryHeader, object 4100 of VIDUDU.LIB.
constexpr ObjectId kLibraryHeaderId = 4100;
constexpr uint32_t kLibraryHeaderSize = 156;
constexpr uint16_t kLibrarySignature = 0xBC92;
constexpr uint16_t kLibraryFormatVersion = 0x0400;
constexpr size_t kLibraryIdentitySize = 16;
namespace libhdr {
constexpr size_t kSignature = 0;  // u16
constexpr size_t kVersion = 2;    // u16
constexpr size_t kIdentity = 16;  // u8[16] libraryIdentity
}  // namespace libhdr

// ClientOptions, object 4111 of VIDUDU.OPT: a fixed part followed by the extension text.
constexpr ObjectId kClientOptionsId = 4111;
constexpr uint32_t kClientOptionsFixedSize = 430;
// The client reads the extension text into a buffer of this size.
constexpr uint32_t kExtensionTextBuffer = 128;
namespace opt {
constexpr size_t kLoaded = 0;            // u16, nonzero in every stored record
constexpr size_t kExtensionStart = 16;   // i16, text at 430 + 4 * value
constexpr size_t kScanEnabled = 384;     // u16
constexpr size_t kHighImpact = 386;      // u16
constexpr size_t kDirLimitOn = 388;      // u16
constexpr size_t kSecondsLimitOn = 390;  // u16
constexpr size_t kFilesLimitOn = 392;    // u16
constexpr size_t kPercentLimitOn = 394;  // u16
constexpr size_t kDirLimit = 396;        // u16 (in a 4-byte slot)
constexpr size_t kSecondsLimit = 400;    // u16 (in a 4-byte slot)
constexpr size_t kFilesLimit = 404;      // u16 (in a 4-byte slot)
constexpr size_t kPercentLimit = 408;    // u16
constexpr size_t kRescanValue = 410;     // u16
constexpr size_t kRescanUnit = 412;      // u16: 0 days, 1 weeks, 2 months
constexpr size_t kAfterHighImpact = 414; // u16: 0 low impact, 1 stop and resume, other idle
constexpr size_t kExtensionLength = 420; // i16, length of the text in 4-byte units
constexpr size_t kNeverRecognise = 422;  // u16: 1 = never recognise by address, name or disks
constexpr size_t kBiosTest = 424;        // u16
constexpr size_t kSystemFilesMask = 426; // u32
}  // namespace opt

// Reads the site library's identity (bytes 16..31 of its header) into `identity`
// (16 bytes). 1 when the header is whole and has the right signature and version.
int ReadLibraryIdentity(std::span<uint8_t> identity);

// Reads the fixed part of the options record into `record` (430 bytes). 1 on
// success; on failure the buffer is left zero and 0 is returned.
int ReadClientOptionsRecord(std::span<uint8_t> record);

// What one reading of the options file found.
struct OptionsFileRead {
    int opened = 0;       // the pool could be opened
    int recordRead = 0;   // the fixed part was read whole
    int textRead = 0;     // the extension text could be read (an empty text counts as read)
    std::string extensionText;  // at most kExtensionTextBuffer - 1 characters, cut at a NUL
};

// One open of VIDUDU.OPT: the fixed part into `record` (430 bytes, zero when it
// cannot be read) and the extension text it points to. Returns recordRead.
int ReadOptionsFile(std::span<uint8_t> record, OptionsFileRead* result);

// The extension text of a whole options object (fixed part and text) as the client
// reads it: start and length from the record, cut to the client's buffer and at the
// first NUL. False when the text lies outside the object.
bool ExtensionTextOf(std::span<const uint8_t> object, std::string* text);

// The writers' side (the site's own tools): a whole options object from its fixed
// part (430 bytes) and an extension text of words separated by blanks. The text is
// stored right after the fixed part, NUL-padded to whole 4-byte units; a text longer
// than the client's buffer can take (127 characters and its NUL) is refused: false.
constexpr size_t kMaxExtensionText = kExtensionTextBuffer - 1;
bool MakeOptionsObject(std::span<const uint8_t> fixed, std::string_view extensionText,
                       std::vector<uint8_t>* object);

}  // namespace corvane
