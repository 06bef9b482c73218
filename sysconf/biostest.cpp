#include "sysconf/biostest.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/codec.h"
#include "common/text.h"
#include "host/bios.h"
#include "host/clock.h"
#include "tmshare/clientstate.h"
#include "tmshare/tminv.h"

namespace corvane {
namespace {

// A zeroed work buffer of `size` bytes, or none when the memory limit forbids it.
bool TakeBuffer(size_t size, std::vector<uint8_t>* buffer) {
    const size_t limit = Sysconf().memoryLimit;
    if (limit && size > limit) return false;
    buffer->assign(size, 0);
    return true;
}

// Busy-waits on the clock's time base until more than four whole seconds have
// passed, so the clock runs past the midnight it was set before.
void WaitPastMidnight() {
    const int64_t t0 = host::ClockSeconds();
    while (host::ClockSeconds() <= t0 + 4) host::ClockPause();
}

// Sets the clock to 23:59:57 of the given day and reads the date after the wait.
// False when the clock could not be set or read: then nothing was observed.
bool DateAfterMidnight(uint8_t century, uint8_t year, uint8_t month, uint8_t day,
                       std::array<uint8_t, 4>* after) {
    const bool set = host::SetClockDate(century, year, month, day) &&
                     host::SetClockTime(0x23, 0x59, 0x57, 0);
    WaitPastMidnight();
    return host::ReadClockDate(&(*after)[0], &(*after)[1], &(*after)[2], &(*after)[3]) && set;
}

void SetFlag(uint16_t* flags, uint16_t bit, bool on) {
    *flags = on ? uint16_t(*flags | bit) : uint16_t(*flags & ~bit);
}

}  // namespace

SysconfState& Sysconf() {
    static SysconfState state;
    return state;
}

int IsNecPc98() { return host::KeyboardType(0) == kNecPc98KeyboardType ? 1 : 0; }

uint32_t ScanBiosText(ObjectPool pool, uint32_t start) {
    // The work buffer for the kept text, smaller while memory is short.
    std::vector<uint8_t> text;
    size_t size = kBiosScanLength;
    while (!TakeBuffer(size, &text)) {
        if (size <= 128 + 5120) return kScanBiosTextFailed;
        size -= 5120;
    }
    std::vector<uint8_t> area(kBiosScanLength);
    if (!host::ReadBiosArea(start, area)) return kScanBiosTextFailed;

    if (hDCGetObjectSize(pool, kBiosTextId) < 0 && hDCAllocObject(pool, 1, kBiosTextId) < 0)
        return kScanBiosTextFailed;
    uint32_t written = 0;  // bytes of the object so far
    size_t used = 0;       // bytes in the buffer
    auto flush = [&] {
        if (hDCReAllocObject(pool, kBiosTextId, written + uint32_t(used)))
            hDCWriteObject(pool, kBiosTextId, text.data(), written, uint32_t(used));
        written += uint32_t(used);
        used = 0;
    };
    auto put = [&](uint8_t b) {
        text[used++] = b;
        if (used == text.size()) flush();
    };

    put(kBiosTextSeparator);
    size_t runStart = 0, runLength = 0;
    for (size_t i = 0; i < area.size(); ++i) {
        const uint8_t b = area[i];
        if (b >= 0x20 && b < 0x7F) {
            if (runLength++ == 0) runStart = i;
            continue;
        }
        if (runLength >= kMinBiosTextRun) {
            for (size_t k = runStart; k < runStart + runLength; ++k) put(area[k]);
            put(kBiosTextSeparator);
        }
        runLength = 0;  // a run still open at the end of the area is dropped
    }
    flush();
    const int32_t length = hDCGetObjectSize(pool, kBiosTextId);
    return length < 0 ? kScanBiosTextFailed : uint32_t(length);
}

int RunBiosTest(std::span<uint8_t> r) {
    if (r.size() < biosres::kSize) return 0;
    ClientState& c = Client();
    const bool rescan = c.RunFlags & RescanNow;
    uint16_t flags = GetU16(r, biosres::kFlags);

    if (!rescan && (flags & kBiosTextCaptured) && (flags & kBiosClockTested)) return 0;
    const bool nt = c.RunFlags & WinNT;
    SetFlag(&flags, kBiosOnNT, nt);
    PutU16(r, biosres::kFlags, flags);

    if (IsNecPc98()) {
        SharedResultsPool results(100);
        ObjectPool pool = results.Get();
        if (!pool) return 1;
        std::vector<uint8_t> block;
        if (!TakeBuffer(kNecPc98BlockSize, &block)) {
            results.Keep();
            return 1;
        }
        block[0] = kBiosTextSeparator;
        const std::string_view name = kNecPc98Text;
        std::copy(name.begin(), name.end(), block.begin() + 1);
        block[1 + name.size()] = kBiosTextSeparator;
        const bool sized = hDCGetObjectSize(pool, kBiosTextId) < 0
                               ? hDCAllocObject(pool, kNecPc98BlockSize, kBiosTextId) >= 0
                               : hDCReAllocObject(pool, kBiosTextId, kNecPc98BlockSize) != 0;
        if (sized) {
            hDCWriteObject(pool, kBiosTextId, block.data(), 0, kNecPc98BlockSize);
            c.RunFlags |= MachineRecordChanged;
            flags |= kBiosTextCaptured;
            PutU16(r, biosres::kFlags, flags);
        }
        return 1;
    }

    if (!(flags & kBiosTextCaptured) || rescan) {
        SharedResultsPool results;
        ObjectPool pool = results.Get();
        bool captured = false;
        if (pool) {
            bool exists = hDCGetObjectSize(pool, kBiosTextId) >= 0;
            if (!exists && hDCAllocObject(pool, 1, kBiosTextId) >= 0) {
                // A defined byte rather than whatever the reused space held.
                const uint8_t none = 0;
                hDCWriteObject(pool, kBiosTextId, &none, 0, 1);
                exists = true;
            }
            if (exists) {
                // Where the BIOS area cannot be read the object and the date keep
                // what they had, as on Windows NT.
                if ((c.RunFlags & Win95) && host::BiosAreaReadable()) {
                    ScanBiosText(pool, kBiosScanStart);
                    std::array<uint8_t, host::kBiosDateLength> date{};
                    if (host::ReadBiosArea(host::kBiosDateAddress, date)) {
                        std::copy(date.begin(), date.end(), r.begin() + biosres::kDate);
                        r[biosres::kDate + host::kBiosDateLength] = 0;
                    }
                }
                results.Release();
                captured = true;
            } else {
                results.Keep();
            }
        }
        if (captured) flags |= kBiosTextCaptured;
        PutU16(r, biosres::kFlags, flags);
    }

    // The clock test; a host without a reachable clock is treated as NT is: no test.
    if (!nt && host::ClockAvailable()) {
        if (!(flags & kBiosClockTested) || rescan) {
            flags |= kBiosClockTested;
            std::array<uint8_t, 4> after{};
            const bool rolled = DateAfterMidnight(0x19, 0x99, 0x12, 0x31, &after) && after[0] == 0x20;
            SetFlag(&flags, kBiosCenturyRolled, rolled);
            if (rolled) {
                const bool leap = DateAfterMidnight(0x20, 0x00, 0x02, 0x28, &after) && after[3] == 0x29;
                SetFlag(&flags, kBiosLeapDayKnown, leap);
            }
            PutU16(r, biosres::kFlags, flags);
        }
        host::RestoreClockFromSystemTime();
    }

    c.RunFlags |= MachineRecordChanged;
    return 1;
}

}  // namespace corvane
