#include "scan/scandue.h"

#include <array>

#include "common/codec.h"
#include "common/dosdate.h"
#include "host/process.h"
#include "tmshare/clientstate.h"
#include "tmshare/library.h"
#include "tmshare/tminv.h"

namespace corvane {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (any month/day, normalised).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = int(doy - (153 * mp + 2) / 5 + 1);
    *m = int(mp < 10 ? mp + 3 : mp - 9);
    *y = int(yoe + era * 400 + (*m <= 2));
}

// Reads the options record into the client state when it has not been loaded yet.
bool EnsureOptionsLoaded(ClientState& c) {
    if (GetU16(std::span<const uint8_t>(c.ClientOptions), opt::kLoaded) != 0) return true;
    return ReadClientOptionsRecord(std::span<uint8_t>(c.ClientOptions)) == 1;
}

}  // namespace

uint16_t RescanThresholdDate(int year, int month, int day, uint16_t value, uint16_t unit) {
    int64_t days;
    if (unit == 2) {
        // Months back, then the day normalised into the resulting month.
        int64_t months = int64_t(year) * 12 + (month - 1) - value;
        int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
        int64_t m = months - y * 12 + 1;
        days = DaysFromCivil(y, m, 1) + (day - 1);
    } else {
        int64_t back = unit == 1 ? int64_t(value) * 7 : int64_t(value);
        days = DaysFromCivil(year, month, day) - back;
    }
    int y, m, d;
    CivilFromDays(days, &y, &m, &d);
    return PackDosDate(y, m, d);
}

int ScanDue() {
    ClientState& c = Client();
    CivilTime now = LocalCivilTime(host::UnixTimeNow());

    std::array<uint8_t, kScanHeaderSize> header{};
    SharedResultsPool results;
    ObjectPool pool = results.Get();
    if (!pool) return 0;
    // A header that cannot be read leaves the pool open for the steps that follow.
    if (hDCReadObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize)) {
        results.Keep();
        return 0;
    }
    std::span<uint8_t> hdr(header);
    uint16_t flags = GetU16(hdr, scanhdr::kHeaderFlags);

    // Without the options record a scan begins at once, but never into a set that
    // an interrupted run has already filled.
    bool begin = !EnsureOptionsLoaded(c);
    if (flags & kHdrScanBegun) {
        // The previous scan began and was never saved nor completed: its set is
        // discarded and the other set begins afresh. A position saved before that
        // scan resumed describes the discarded set, so it goes with it.
        uint16_t set = GetU16(hdr, scanhdr::kActiveSet);
        InventorySet objs = InventorySetObjects(set);
        hDCFreeObject(pool, objs.dirArray);
        hDCFreeObject(pool, objs.fileArray);
        hDCFreeObject(pool, objs.longNames);
        hDCFreeObject(pool, kWalkStackId);
        hDCFreeObject(pool, kWalkRootsId);
        flags &= uint16_t(~(kHdrScanBegun | kHdrProgressSaved));
        PutU16(hdr, scanhdr::kHeaderFlags, flags);
        PutU16(hdr, scanhdr::kActiveSet, set == 1 ? 2 : 1);
        if (hDCWriteObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize))
            return 0;
        begin = true;
    }
    if (!begin && ((flags & kHdrProgressSaved) || (c.RunFlags & (ServerMode | RescanNow)))) begin = true;
    if (!begin) {
        std::span<const uint8_t> o(c.ClientOptions);
        uint16_t threshold = RescanThresholdDate(now.year, now.month, now.day,
                                                 GetU16(o, opt::kRescanValue), GetU16(o, opt::kRescanUnit));
        // Not due while the last completion lies after the threshold date; the pool
        // stays open for the steps that follow.
        if (threshold < GetU16(hdr, scanhdr::kCompletedDate)) {
            results.Keep();
            return 0;
        }
    }
    flags |= kHdrScanBegun | kHdrScanEverBegun;
    PutU16(hdr, scanhdr::kHeaderFlags, flags);
    return hDCWriteObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) == int32_t(kScanHeaderSize);
}

}  // namespace corvane
