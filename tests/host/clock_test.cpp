/*
 * Tests of the real-time clock layer, whose profile [Clock] section picks a simulated clock, a
 * device or no clock. The layer sets and reads time and date as BCD bytes. ClockTest loads each
 * profile with [Time] Speed=100 and resets the shared ClockState, whose writes counter records how
 * many settings reached the clock. TearDown resets that state again so nothing carries into the
 * next test. The tests check rollover of the simulated clock with its CenturyRolls and LeapDay
 * switches, refusal of invalid values, restoring from the system time, the no-clock cases and the
 * BCD helpers.
 */
#include "host/clock.h"

#include <filesystem>
#include <string>

#include "common/dosdate.h"
#include "fixture.h"
#include "host/process.h"

namespace corvane::host {
namespace {

using testing::HostEnvironment;
using testing::LoadProfile;

class ClockTest : public HostEnvironment {
protected:
    void TearDown() override {
        Clock() = ClockState{};
        HostEnvironment::TearDown();
    }
    void UseClock(const std::string& clock) {
        LoadProfile(tmp_, clock + "\n[Time]\nSpeed=100\n");
        // The state is cleared after the load, so an earlier case's date and write count do not
        // carry over into this one.
        Clock() = ClockState{};
    }
    // Lets more than four whole seconds of the clock's time pass.
    static void WaitPast() {
        // Polls with ClockPause until the clock's own second count goes past t0 + 4. Started from
        // 23:59:57, this takes the clock over midnight before the next read.
        const int64_t t0 = ClockSeconds();
        while (ClockSeconds() <= t0 + 4) ClockPause();
    }
    struct Date {
        int century, year, month, day;
        bool operator==(const Date&) const = default;
    };
    // A failed read is reported, and it yields all-zero fields because the outputs start at 0.
    static Date Read() {
        uint8_t c = 0, y = 0, m = 0, d = 0;
        EXPECT_TRUE(ReadClockDate(&c, &y, &m, &d));
        return {FromBcd(c), FromBcd(y), FromBcd(m), FromBcd(d)};
    }
};

TEST_F(ClockTest, SimulatedClockRollsOverMidnight) {
    struct Case {
        const char* name;
        std::string faults;
        Date set, after;
    };
    // faults holds extra [Clock] lines. CenturyRolls=no keeps century 19 after 1999. LeapDay=no
    // drops 29 February only in 2000, as the 2004 case shows. The 1900 case checks that a century
    // year is not a leap year.
    const Case cases[] = {
        {"into 2000", "", {19, 99, 12, 31}, {20, 0, 1, 1}},
        {"century stays", "CenturyRolls=no", {19, 99, 12, 31}, {19, 0, 1, 1}},
        {"leap day 2000", "", {20, 0, 2, 28}, {20, 0, 2, 29}},
        {"leap day missing", "LeapDay=no", {20, 0, 2, 28}, {20, 0, 3, 1}},
        {"29 February to March", "", {20, 0, 2, 29}, {20, 0, 3, 1}},
        {"1900 is no leap year", "", {19, 0, 2, 28}, {19, 0, 3, 1}},
        {"2004 is one, also without the 2000 leap day", "LeapDay=no", {20, 4, 2, 28}, {20, 4, 2, 29}},
        {"2001 is none", "", {20, 1, 2, 28}, {20, 1, 3, 1}},
        {"end of April", "", {19, 98, 4, 30}, {19, 98, 5, 1}},
        {"within a month", "CenturyRolls=no\nLeapDay=no", {19, 98, 6, 14}, {19, 98, 6, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseClock("[Clock]\nSimulated=yes\n" + c.faults);
        ASSERT_TRUE(ClockAvailable());
        ASSERT_TRUE(SetClockTime(0x12, 0x00, 0x00, 0));
        ASSERT_TRUE(SetClockDate(ToBcd(c.set.century), ToBcd(c.set.year), ToBcd(c.set.month), ToBcd(c.set.day)));
        EXPECT_EQ(Read(), c.set);
        // Three seconds before midnight, so the wait that follows moves the date forward by
        // exactly one day.
        ASSERT_TRUE(SetClockTime(0x23, 0x59, 0x57, 0));
        WaitPast();
        EXPECT_EQ(Read(), c.after);
        uint8_t h = 0xFF, m = 0xFF, s = 0xFF;
        ASSERT_TRUE(ReadClockTime(&h, &m, &s));
        EXPECT_EQ(h, 0x00);
        EXPECT_EQ(m, 0x00);
        EXPECT_GE(FromBcd(s), 1);  // at least four seconds after 23:59:57
    }
}

TEST_F(ClockTest, InvalidValuesAreRefusedAndChangeNothing) {
    UseClock("[Clock]\nSimulated=yes\n");
    ASSERT_TRUE(SetClockDate(0x19, 0x98, 0x06, 0x14));
    ASSERT_TRUE(SetClockTime(0x10, 0x00, 0x00, 0));
    // The date and time set above are both counted. None of the refused calls below may add to the
    // count.
    const uint32_t writes = Clock().writes;
    struct Case {
        uint8_t c, y, m, d;
    };
    // Each date is wrong in one way: century 0x1A or year 0x9F is not BCD, month 13 or 0, day 32
    // or 0, 29 February in 1999 or 2001, or 31 April.
    const Case dates[] = {{0x1A, 0x99, 0x12, 0x31}, {0x19, 0x9F, 0x12, 0x31}, {0x19, 0x99, 0x13, 0x01},
                          {0x19, 0x99, 0x00, 0x01}, {0x19, 0x99, 0x01, 0x32}, {0x19, 0x99, 0x01, 0x00},
                          {0x19, 0x99, 0x02, 0x29}, {0x20, 0x01, 0x02, 0x29}, {0x19, 0x99, 0x04, 0x31}};
    for (const Case& d : dates) EXPECT_FALSE(SetClockDate(d.c, d.y, d.m, d.d)) << int(d.m) << "/" << int(d.d);
    struct Time {
        uint8_t h, m, s;
    };
    // Hour 24, minute 60, second 60, and an hour of 0x1A, which is not BCD.
    const Time times[] = {{0x24, 0x00, 0x00}, {0x23, 0x60, 0x00}, {0x23, 0x59, 0x60}, {0x1A, 0x00, 0x00}};
    for (const Time& t : times) EXPECT_FALSE(SetClockTime(t.h, t.m, t.s, 0)) << int(t.h);
    EXPECT_EQ(Clock().writes, writes);
    EXPECT_EQ(Read(), (Date{19, 98, 6, 14}));
}

TEST_F(ClockTest, RestorePutsTheSystemsDateBack) {
    UseClock("[Clock]\nSimulated=yes\nCenturyRolls=no\n");
    ASSERT_TRUE(SetClockDate(0x19, 0x99, 0x12, 0x31));
    ASSERT_TRUE(RestoreClockFromSystemTime());
    const CivilTime now = LocalCivilTime(UnixTimeNow());
    const Date d = Read();
    EXPECT_EQ(d.century * 100 + d.year, now.year);
    EXPECT_EQ(d.month, now.month);
    // The two writes are the SetClockDate above and the restore itself.
    EXPECT_EQ(Clock().writes, 2u);
}

TEST_F(ClockTest, ThereIsNoClockUnlessOneIsNamed) {
    struct Case {
        const char* name;
        std::string profile;
    };
    const Case cases[] = {
        {"no clock section", ""},
        {"simulation switched off", "[Clock]\nSimulated=no\n"},
        // A device named by the profile is one when the client starts; the clock
        // behind it may still not answer, or the device may be gone by then.
        {"a device that is no clock", "[Clock]\nDevice=/dev/null\n"},
        {"a device gone after the start", "[Clock]\nDevice=" + tmp_.path() + "/rtc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The link is made before every load and removed after it, so the last case names a device
        // that is present at load time and gone when used.
        std::filesystem::create_symlink("/dev/null", tmp_ / "rtc");
        UseClock(c.profile);
        std::filesystem::remove(tmp_ / "rtc");
        EXPECT_FALSE(ClockAvailable());
        EXPECT_EQ(CurrentClockKind(), ClockKind::None);
        uint8_t a = 0, b = 0, d = 0, e = 0;
        EXPECT_FALSE(SetClockDate(0x19, 0x99, 0x12, 0x31));
        EXPECT_FALSE(SetClockTime(0x23, 0x59, 0x57, 0));
        EXPECT_FALSE(ReadClockDate(&a, &b, &d, &e));
        EXPECT_FALSE(RestoreClockFromSystemTime());
        // Since there is no clock, no call may reach one, and the write count stays at zero.
        EXPECT_EQ(Clock().writes, 0u);
    }
}

TEST_F(ClockTest, BcdConversions) {
    struct Case {
        int value;
        uint8_t bcd;
    };
    const Case cases[] = {{0, 0x00}, {9, 0x09}, {10, 0x10}, {19, 0x19}, {59, 0x59}, {99, 0x99}};
    for (const Case& c : cases) {
        EXPECT_EQ(ToBcd(c.value), c.bcd);
        EXPECT_EQ(FromBcd(c.bcd), c.value);
    }
    // Valid BCD has both nibbles from 0 to 9. A nibble from A to F makes FromBcd return -1.
    for (uint8_t bad : {0x0A, 0xA0, 0x1F, 0xFF}) EXPECT_EQ(FromBcd(bad), -1) << int(bad);
}

}  // namespace
}  // namespace corvane::host
