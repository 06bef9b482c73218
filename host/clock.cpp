/*
 * Gives the client a battery clock from the [Clock] section of the host profile: a simulated clock
 * that runs on host milliseconds, a real-time-clock device read and set by ioctl, or none at all.
 * Every public call goes through Configured(), so the first call fixes the kind in the shared
 * ClockState that Clock() returns. Dates and times go in and out as packed BCD bytes through ToBcd
 * and FromBcd. The simulated clock keeps a century and a two-digit year and rolls its date day by
 * day; the CenturyRolls and LeapDay switches can make it skip the century step or 29 February
 * 2000.
 */
#include "host/clock.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/dosdate.h"
#include "common/text.h"
#include "host/env.h"
#include "host/process.h"
#include "host/syscalls.h"

namespace corvane::host {
namespace {

// An empty or unknown value is neither yes nor no, so Simulated stays off unless it says yes, and
// CenturyRolls and LeapDay stay on unless they say no.
bool IsYes(std::string_view v) {
    return EqualNoCase(v, "yes") || EqualNoCase(v, "true") || EqualNoCase(v, "on") || v == "1";
}
bool IsNo(std::string_view v) {
    return EqualNoCase(v, "no") || EqualNoCase(v, "false") || EqualNoCase(v, "off") || v == "0";
}

// An open of the RTC device that closes itself.
class RtcFd {
public:
    // On a failed open fd_ is negative and Ok() is false; the destructor closes only a descriptor
    // that was opened.
    explicit RtcFd(const std::string& path) : fd_(Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0)) {}
    ~RtcFd() {
        if (fd_ >= 0) Sys().close(fd_);
    }
    RtcFd(const RtcFd&) = delete;
    RtcFd& operator=(const RtcFd&) = delete;
    bool Ok() const { return fd_ >= 0; }
    bool Read(rtc_time* t) const { return ::ioctl(fd_, RTC_RD_TIME, t) == 0; }
    bool Write(const rtc_time& t) const { return ::ioctl(fd_, RTC_SET_TIME, &t) == 0; }

private:
    int fd_;
};

// The device's time; false when it cannot be opened or read.
bool ReadRtc(const std::string& path, rtc_time* t) {
    RtcFd fd(path);
    return fd.Ok() && fd.Read(t);
}

// Runs once per state. Simulated wins when both keys are set; a device is kept only if a first
// read succeeds now, else the kind stays None.
void Configure(ClockState& c) {
    if (c.configured) return;
    c.configured = true;
    const Env& env = Env::Current();
    c.kind = ClockKind::None;
    std::string device = env.Value("Clock", "Device");
    if (IsYes(env.Value("Clock", "Simulated"))) {
        c.kind = ClockKind::Simulated;
    } else if (!device.empty()) {
        rtc_time t{};
        if (ReadRtc(device, &t)) {
            c.kind = ClockKind::Device;
            c.device = device;
        }
    }
    c.centuryRolls = !IsNo(env.Value("Clock", "CenturyRolls"));
    c.leapDay = !IsNo(env.Value("Clock", "LeapDay"));
}

ClockState& Configured() {
    ClockState& c = Clock();
    Configure(c);
    return c;
}

constexpr uint32_t kSecondsPerDay = 86400;

// Host milliseconds (speed-scaled) that never wrap, unlike the tick count itself.
uint64_t HostMs(ClockState& c) {
    // The first call only records the tick, so the first interval counts as zero.
    const uint32_t tick = TickCount();
    if (!c.ticking) {
        c.ticking = true;
        c.lastTick = tick;
    }
    // Unsigned 32-bit subtraction spans a tick wrap: last 0xFFFFFFF0 and tick 0x10 add 0x20, that
    // is 32 ms.
    c.hostMs += uint32_t(tick - c.lastTick);
    c.lastTick = tick;
    return c.hostMs;
}

int SimDaysInMonth(const ClockState& c, int century, int year, int month) {
    const int full = century * 100 + year;
    // With LeapDay=no, February 2000 has 28 days, so 28 February 2000 rolls straight to 1 March.
    if (month == 2 && full == 2000 && !c.leapDay) return 28;
    return DaysInMonth(full, month);
}

// Starts the simulated clock at `t` from this moment.
void SetSimulated(ClockState& c, const CivilTime& t) {
    // For example, year 2024 gives century 20 and year 24.
    c.century = t.year / 100;
    c.year = t.year % 100;
    c.month = t.month;
    c.day = t.day;
    c.secondOfDay = uint32_t(t.hour * 3600 + t.minute * 60 + t.second);
    c.baseMs = HostMs(c);
    c.simulatedSet = true;
}

// Moves the simulated clock's base to now: the date rolls over day by day with the
// clock's own rules (including its faults).
void Advance(ClockState& c) {
    if (!c.simulatedSet) {
        SetSimulated(c, LocalCivilTime(UnixTimeNow()));
        return;
    }
    // Whole seconds only: with baseMs 1000 and host time 3500, two seconds pass, the base moves to
    // 3000, and the 500 ms carry into the next call.
    const uint64_t elapsedSeconds = (HostMs(c) - c.baseMs) / 1000;
    c.baseMs += elapsedSeconds * 1000;  // keep the fraction of the running second
    // For example, secondOfDay 86399 plus 2 elapsed gives total 86401: one day rolls over and
    // secondOfDay becomes 1.
    uint64_t total = uint64_t(c.secondOfDay) + elapsedSeconds;
    uint64_t days = total / kSecondsPerDay;
    c.secondOfDay = uint32_t(total % kSecondsPerDay);
    for (; days > 0; --days) {
        if (++c.day <= SimDaysInMonth(c, c.century, c.year, c.month)) continue;
        c.day = 1;
        if (++c.month <= 12) continue;
        c.month = 1;
        if (++c.year <= 99) continue;
        // With CenturyRolls=no, the century stays put, so 31 December 1999 becomes 1 January 1900.
        c.year = 0;
        if (c.centuryRolls) ++c.century;
    }
}

// This uses the true calendar, not the LeapDay switch, so 29 February 2000 is accepted as a date.
bool ValidDate(int century, int year, int month, int day) {
    if (century < 0 || year < 0 || month < 1 || month > 12 || day < 1) return false;
    return day <= DaysInMonth(century * 100 + year, month);
}

// Reads the device's time, lets `change` alter it and writes it back on the same open.
template <typename Change>
bool RewriteRtc(ClockState& c, Change change) {
    // The read and the write share one open, so the fields that `change` leaves alone keep the
    // device's own values.
    RtcFd fd(c.device);
    rtc_time t{};
    if (!fd.Ok() || !fd.Read(&t)) return false;
    change(t);
    if (!fd.Write(t)) return false;
    ++c.writes;
    return true;
}

// What the clock reads: the date (two-digit year) and the time of day.
struct ClockReading {
    int century = 0, year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
};

// Fails when there is no clock or the device read fails. The device is read anew each time, and
// its tm_year counts from 1900.
bool ReadClock(ClockReading* r) {
    ClockState& c = Configured();
    switch (c.kind) {
    case ClockKind::Simulated:
        Advance(c);
        *r = {c.century, c.year, c.month, c.day,
              int(c.secondOfDay / 3600), int(c.secondOfDay / 60 % 60), int(c.secondOfDay % 60)};
        return true;
    case ClockKind::Device: {
        rtc_time t{};
        if (!ReadRtc(c.device, &t)) return false;
        const int full = t.tm_year + 1900;
        *r = {full / 100, full % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
        return true;
    }
    case ClockKind::None:
        break;
    }
    return false;
}

}  // namespace

ClockState& Clock() {
    static ClockState state;
    return state;
}

// For example, 59 becomes 0x59; a value outside 0..99 becomes 0.
uint8_t ToBcd(int value) {
    if (value < 0 || value > 99) return 0;
    return uint8_t(((value / 10) << 4) | (value % 10));
}

// A nibble above 9 gives -1; for example, 0x1A is refused.
int FromBcd(uint8_t bcd) {
    if ((bcd >> 4) > 9 || (bcd & 0x0F) > 9) return -1;
    return (bcd >> 4) * 10 + (bcd & 0x0F);
}

ClockKind CurrentClockKind() { return Configured().kind; }
bool ClockAvailable() { return Configured().kind != ClockKind::None; }

// All four bytes must be valid BCD and form a real date; for example, 0x20 0x00 0x02 0x29 passes.
bool SetClockDate(uint8_t century, uint8_t year, uint8_t month, uint8_t day) {
    ClockState& c = Configured();
    const int cc = FromBcd(century), yy = FromBcd(year), mm = FromBcd(month), dd = FromBcd(day);
    if (cc < 0 || yy < 0 || mm < 0 || dd < 0 || !ValidDate(cc, yy, mm, dd)) return false;
    switch (c.kind) {
    case ClockKind::Simulated:
        // Advancing first banks the elapsed time, so only the date changes and the time of day
        // runs on.
        Advance(c);  // keeps the running time of day
        c.century = cc;
        c.year = yy;
        c.month = mm;
        c.day = dd;
        ++c.writes;
        return true;
    case ClockKind::Device:
        return RewriteRtc(c, [&](rtc_time& t) {
            t.tm_year = cc * 100 + yy - 1900;
            t.tm_mon = mm - 1;
            t.tm_mday = dd;
        });
    case ClockKind::None:
        break;
    }
    return false;
}

// The daylight byte is taken but never used.
bool SetClockTime(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t /*daylight*/) {
    ClockState& c = Configured();
    const int h = FromBcd(hours), m = FromBcd(minutes), s = FromBcd(seconds);
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return false;
    switch (c.kind) {
    case ClockKind::Simulated:
        Advance(c);
        c.secondOfDay = uint32_t(h * 3600 + m * 60 + s);
        // The base is reset to now, so counting starts again from the second just set.
        c.baseMs = HostMs(c);
        ++c.writes;
        return true;
    case ClockKind::Device:
        return RewriteRtc(c, [&](rtc_time& t) {
            t.tm_hour = h;
            t.tm_min = m;
            t.tm_sec = s;
        });
    case ClockKind::None:
        break;
    }
    return false;
}

// On failure the outputs are left as they were.
bool ReadClockDate(uint8_t* century, uint8_t* year, uint8_t* month, uint8_t* day) {
    ClockReading r;
    if (!ReadClock(&r)) return false;
    *century = ToBcd(r.century);
    *year = ToBcd(r.year);
    *month = ToBcd(r.month);
    *day = ToBcd(r.day);
    return true;
}

bool ReadClockTime(uint8_t* hours, uint8_t* minutes, uint8_t* seconds) {
    ClockReading r;
    if (!ReadClock(&r)) return false;
    *hours = ToBcd(r.hour);
    *minutes = ToBcd(r.minute);
    *seconds = ToBcd(r.second);
    return true;
}

bool RestoreClockFromSystemTime() {
    ClockState& c = Configured();
    const int64_t now = UnixTimeNow();
    switch (c.kind) {
    case ClockKind::Simulated:
        SetSimulated(c, LocalCivilTime(now));
        ++c.writes;
        return true;
    case ClockKind::Device: {
        // The system keeps the RTC in UTC unless its adjtime file says LOCAL (third line).
        bool local = false;
        // Only the third line of the adjtime file is read; a missing file reads as empty, which
        // means UTC.
        std::istringstream adj(ReadWholeHostFile("/etc/adjtime").value_or(""));
        std::string line;
        for (int i = 0; i < 3 && std::getline(adj, line); ++i)
            if (i == 2) local = line.rfind("LOCAL", 0) == 0;
        const time_t secs = time_t(now);
        struct tm tmv{};
        if (!(local ? ::localtime_r(&secs, &tmv) : ::gmtime_r(&secs, &tmv))) return false;
        rtc_time t{};
        t.tm_sec = tmv.tm_sec;
        t.tm_min = tmv.tm_min;
        t.tm_hour = tmv.tm_hour;
        t.tm_mday = tmv.tm_mday;
        t.tm_mon = tmv.tm_mon;
        t.tm_year = tmv.tm_year;
        RtcFd fd(c.device);
        if (!fd.Ok() || !fd.Write(t)) return false;
        ++c.writes;
        return true;
    }
    case ClockKind::None:
        break;
    }
    return false;
}

// A device clock counts seconds on the steady clock; every other kind counts HostMs, so it shares
// the simulated clock's timebase.
int64_t ClockSeconds() {
    if (Configured().kind == ClockKind::Device)
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return int64_t(HostMs(Clock()) / 1000);
}

// A device clock waits 20 ms on the steady clock; every other kind waits through the host's Sleep.
void ClockPause() {
    if (Configured().kind == ClockKind::Device)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    else
        Sleep(10);
}

}  // namespace corvane::host
