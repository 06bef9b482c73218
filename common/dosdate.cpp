/*
 * Converts between civil times and the 16-bit DOS date and time fields. It also gives the local
 * civil time of a Unix stamp and leap-year and month-length rules.
 */
#include "common/dosdate.h"

#include <algorithm>
#include <ctime>

namespace corvane {

uint16_t PackDosDate(int year, int month, int day) {
    year = std::clamp(year, 1980, 2107);
    // Only the year is clamped; month and day are masked to their bit widths. For example,
    // 2024-03-15 packs as 15 | 3 << 5 | 44 << 9.
    return uint16_t((day & 31) | ((month & 15) << 5) | ((year - 1980) << 9));
}

uint16_t PackDosTime(int hour, int minute, int second) {
    // Seconds keep two-second steps: 59 is stored as 29 and unpacks as 58.
    return uint16_t(((hour & 31) << 11) | ((minute & 63) << 5) | ((second / 2) & 31));
}

void PackDosDateTime(const CivilTime& t, uint16_t* date, uint16_t* time) {
    CivilTime c = t;
    // The whole moment is replaced, not only the year, so the packed time stays consistent with
    // the clamped date.
    if (c.year < 1980) c = CivilTime{1980, 1, 1, 0, 0, 0};
    if (c.year > 2107) c = CivilTime{2107, 12, 31, 23, 59, 58};
    *date = PackDosDate(c.year, c.month, c.day);
    *time = PackDosTime(c.hour, c.minute, c.second);
}

CivilTime UnpackDosDateTime(uint16_t date, uint16_t time) {
    CivilTime t;
    t.day = date & 31;
    t.month = (date >> 5) & 15;
    t.year = 1980 + (date >> 9);
    t.hour = time >> 11;
    t.minute = (time >> 5) & 63;
    t.second = (time & 31) * 2;
    return t;
}

CivilTime LocalCivilTime(int64_t unixSeconds) {
    time_t tt = time_t(unixSeconds);
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    return CivilTime{tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                     tmv.tm_hour,        tmv.tm_min,     tmv.tm_sec};
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace corvane
