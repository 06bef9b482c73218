#include <gtest/gtest.h>

#include "common/dosdate.h"
#include "scan/scandue.h"

namespace corvane {
namespace {

TEST(RescanThreshold, IntervalArithmetic) {
    struct Case {
        int y, m, d;
        uint16_t value, unit;
        int wy, wm, wd;
    } cases[] = {
        {2000, 3, 15, 10, 0, 2000, 3, 5},    // days
        {2000, 3, 1, 1, 0, 2000, 2, 29},     // across the leap day
        {2000, 3, 15, 2, 1, 2000, 3, 1},     // two weeks
        {2000, 1, 15, 1, 2, 1999, 12, 15},   // a month back across the year
        {1999, 3, 31, 1, 2, 1999, 3, 3},     // 31 February normalised into March
        {2000, 3, 31, 1, 2, 2000, 3, 2},     // ... in a leap year
        {2001, 1, 10, 13, 2, 1999, 12, 10},  // more than a year of months
        {2000, 6, 1, 0, 0, 2000, 6, 1},      // no interval: today
    };
    for (const Case& c : cases)
        EXPECT_EQ(RescanThresholdDate(c.y, c.m, c.d, c.value, c.unit), PackDosDate(c.wy, c.wm, c.wd))
            << c.y << "-" << c.m << "-" << c.d << " less " << c.value << " unit " << c.unit;
}

TEST(RescanThreshold, DueAfterTheIntervalSinceCompletion) {
    // Two weeks: completed 10 days ago is not due, 15 days ago is.
    const uint16_t threshold = RescanThresholdDate(2000, 3, 20, 2, 1);
    EXPECT_LT(threshold, PackDosDate(2000, 3, 10));   // not due: completion after the threshold
    EXPECT_GE(threshold, PackDosDate(2000, 3, 5));    // due
}

}  // namespace
}  // namespace corvane
