// The PC's battery-backed real-time clock as the BIOS time services offer it: set
// the date (century, year, month, day) and the time (hours, minutes, seconds), read
// the date, all in packed BCD; and put the system's own time back into the clock.
//
// Backends, chosen by the host profile's [Clock] section:
//   Device=/dev/rtc0   the Linux real-time clock device (never chosen unless named)
//   Simulated=yes      a clock kept in this process that counts seconds from the
//                      value set, with two faults a test can give it:
//                      CenturyRolls=no (the century stays 19 past 1999) and
//                      LeapDay=no (February 2000 has no 29th)
// Without a [Clock] section, or with a device that cannot be opened, there is no
// clock: every operation fails and ClockAvailable() is false.
//
// Time of the simulated clock runs on the host layer's tick count, which the
// profile's [Time] Speed makes faster; the waits of the clock test use the same
// time base (ClockSeconds, ClockPause), so a test with Speed=1000 lets five clock
// seconds pass in five milliseconds. The real device runs on real time.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::host {

enum class ClockKind { None, Device, Simulated };

// Process-wide clock state. Tests reset it with `Clock() = ClockState{}` after
// loading their profile; the next operation configures it from the profile.
struct ClockState {
    bool configured = false;
    ClockKind kind = ClockKind::None;
    std::string device;  // host path of the RTC device
    // Faults of the simulated clock.
    bool centuryRolls = true;
    bool leapDay = true;
    // Simulated clock: the value at the last set, and the tick it was set at.
    bool simulatedSet = false;
    int century = 19, year = 80, month = 1, day = 1;  // year is the two-digit year
    uint32_t secondOfDay = 0;
    uint64_t baseMs = 0;
    // The host tick count followed without wrapping.
    bool ticking = false;
    uint32_t lastTick = 0;
    uint64_t hostMs = 0;
    // Operations that wrote the clock (sets and restores), for the callers' tests.
    uint32_t writes = 0;
};
ClockState& Clock();

// True when a clock backend is configured and reachable.
bool ClockAvailable();
ClockKind CurrentClockKind();

// BIOS function 05h: packed BCD century, year, month, day. False on an invalid value
// or when the clock cannot be written.
bool SetClockDate(uint8_t century, uint8_t year, uint8_t month, uint8_t day);
// BIOS function 03h: packed BCD hours, minutes, seconds and the daylight-saving flag.
bool SetClockTime(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t daylight);
// BIOS function 04h: the date in packed BCD. False when the clock cannot be read.
bool ReadClockDate(uint8_t* century, uint8_t* year, uint8_t* month, uint8_t* day);
// The time of day, packed BCD (for tests and the tools). False when unreadable.
bool ReadClockTime(uint8_t* hours, uint8_t* minutes, uint8_t* seconds);

// Reads the operating system's time and writes it into the clock the way the system
// itself does (the device in UTC, or in local time when /etc/adjtime says LOCAL; the
// simulated clock in local time). False when there is no clock to write.
bool RestoreClockFromSystemTime();

// The time base of waits on the clock, in whole seconds from an arbitrary origin:
// real seconds for the device, the host's (speed-scaled) seconds otherwise.
int64_t ClockSeconds();
// A short pause between two polls of ClockSeconds, on the same time base.
void ClockPause();

// Packed BCD helpers: 0x59 <-> 59; FromBcd gives -1 for a byte that is not BCD.
uint8_t ToBcd(int value);
int FromBcd(uint8_t bcd);

}  // namespace corvane::host
