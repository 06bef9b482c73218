// The year-2000 verdict of a machine, decoded from the BIOS test flags that the
// machine record keeps (biosFlags): what an administrator reads instead of bits.
#pragma once

#include <cstdint>

namespace corvane {

enum class Y2kVerdict {
    Pass,         // the clock rolled into 2000 and knew 29 February 2000
    FailCentury,  // the century did not roll
    FailLeapDay,  // the century rolled, 29 February 2000 was not known
    NotTested,    // the clock test has not run on this machine
    NotTestable,  // Windows NT family: the test was handed over or not run
};

Y2kVerdict DecodeY2kVerdict(uint16_t biosFlags);
// "PASS", "FAIL (century does not roll)", "FAIL (29 February 2000 unknown)",
// "NOT TESTED", "NOT TESTABLE (Windows NT family)".
const char* Y2kVerdictText(Y2kVerdict verdict);

}  // namespace corvane
