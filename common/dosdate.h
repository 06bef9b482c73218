// MS-DOS packed dates and times as stored in records, scan headers and file times.
//   date = day | month << 5 | (year - 1980) << 9
//   time = hour << 11 | minute << 5 | seconds / 2
#pragma once

#include <cstdint>

namespace corvane {

struct CivilTime {
    int year = 1980;  // full year
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Packs a date; years outside 1980..2107 are clamped to that range.
uint16_t PackDosDate(int year, int month, int day);
uint16_t PackDosTime(int hour, int minute, int second);
// Date and time of a moment, clamped whole to the range the DOS form can hold: a
// moment before 1980 is 1980-01-01 00:00:00, one after 2107 is 2107-12-31 23:59:58.
void PackDosDateTime(const CivilTime& t, uint16_t* date, uint16_t* time);
CivilTime UnpackDosDateTime(uint16_t date, uint16_t time);

// Local civil time of a Unix time stamp (seconds).
CivilTime LocalCivilTime(int64_t unixSeconds);

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

}  // namespace corvane
