// The BIOS year-2000 test (source module Util): the clock's rollover into 2000 and
// its leap day, the BIOS release date and the readable text of the BIOS ROM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tmshare/objman.h"

namespace corvane {

constexpr char kUtilSource[] = "..\\Util";

// BiosTestResult: the 11 bytes at offsets 588..598 of the machine record.
namespace biosres {
constexpr size_t kFlags = 0;     // u16
constexpr size_t kDate = 2;      // char[9]
constexpr size_t kDateSize = 9;
constexpr size_t kSize = 11;
}  // namespace biosres

// biosFlags bits.
enum : uint16_t {
    kBiosClockTested = 0x0001,
    kBiosCenturyRolled = 0x0002,
    kBiosLeapDayKnown = 0x0004,
    kBiosTextCaptured = 0x0008,
    kBiosOnNT = 0x0010,
};

// The BIOS text object of the result file: 0x10, then each kept run of the ROM's
// printable text followed by 0x10.
constexpr uint8_t kBiosTextSeparator = 0x10;
constexpr size_t kMinBiosTextRun = 8;
constexpr uint32_t kBiosScanStart = 0xF0000;
constexpr uint32_t kBiosScanLength = 65535;
// The machine-type block that stands in for the ROM text on the NEC PC-98 family:
// 0x10, string 4330, 0x10, zeros up to 32 bytes.
constexpr int kNecPc98StringId = 4330;
constexpr char kNecPc98Text[] = "NEC PC-98";
constexpr uint32_t kNecPc98BlockSize = 32;
constexpr int kNecPc98KeyboardType = 7;
constexpr uint32_t kScanBiosTextFailed = 0xFFFFFFFFu;

// Work buffers of the test and the configuration capture. Tests reset it with
// `Sysconf() = SysconfState{}`.
struct SysconfState {
    // Work buffers larger than this many bytes cannot be had (0: no limit), as on a
    // machine short of memory.
    size_t memoryLimit = 0;
};
SysconfState& Sysconf();

// Runs the test on the caller's copy of the 11 BIOS bytes and updates it. Returns 1
// when it went past its first check (and set MachineRecordChanged), 0 when the test
// was done before and is not to be repeated, or when the copy is too short.
int RunBiosTest(std::span<uint8_t> biosBytes);
// Nonzero on a NEC PC-98 keyboard (type 7).
int IsNecPc98();
// Rewrites object 65 of `pool` with the text runs of the 65,535 bytes of the BIOS
// area from `start`. Returns the object's new length, or 0xFFFFFFFF when no work
// buffer could be had or the area cannot be read.
uint32_t ScanBiosText(ObjectPool pool, uint32_t start);

}  // namespace corvane
