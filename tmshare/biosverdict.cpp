/*
 * Turns the BIOS clock-test bits of a machine record into a verdict and the text shown for it.
 * When the tested bit is set, the result comes from the test bits whatever the Windows NT bit
 * says, and only an untested record falls back to that bit.
 */
#include "tmshare/biosverdict.h"

namespace corvane {
namespace {

constexpr uint16_t kTested = 0x01;
constexpr uint16_t kCenturyRolls = 0x02;
constexpr uint16_t kLeapDayKnown = 0x04;
constexpr uint16_t kWindowsNt = 0x10;

}  // namespace

Y2kVerdict DecodeY2kVerdict(uint16_t biosFlags) {
    // A test that ran decides, also one run for a Windows NT machine by the 16-bit client.
    if (biosFlags & kTested) {
        // The century is checked before the leap day. For example, 0x01 alone gives FailCentury,
        // 0x03 gives FailLeapDay and 0x07 passes.
        if (!(biosFlags & kCenturyRolls)) return Y2kVerdict::FailCentury;
        if (!(biosFlags & kLeapDayKnown)) return Y2kVerdict::FailLeapDay;
        return Y2kVerdict::Pass;
    }
    return (biosFlags & kWindowsNt) ? Y2kVerdict::NotTestable : Y2kVerdict::NotTested;
}

const char* Y2kVerdictText(Y2kVerdict verdict) {
    switch (verdict) {
        case Y2kVerdict::Pass: return "PASS";
        case Y2kVerdict::FailCentury: return "FAIL (century does not roll)";
        case Y2kVerdict::FailLeapDay: return "FAIL (29 February 2000 unknown)";
        case Y2kVerdict::NotTested: return "NOT TESTED";
        case Y2kVerdict::NotTestable: return "NOT TESTABLE (Windows NT family)";
    }
    // Reached only for a value outside the enum.
    return "NOT TESTED";
}

}  // namespace corvane
