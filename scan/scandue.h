// Scan scheduling (source module Filesrch): whether a file scan is due in this run.
#pragma once

#include <cstdint>

namespace corvane {

// 1: a scan begins now (resumed or new) and is marked begun in the result file;
// 0: no scan this run, or a failure. Uses the shared result pool, opening it when
// it is closed; the pool stays open for the steps that follow.
int ScanDue();

// The MS-DOS date `value` days, weeks (unit 1) or calendar months (unit 2) before
// the given local date, with the calendar normalised as the C runtime does
// (31 March less one month is 3 March, 15 January less one month is 15 December).
uint16_t RescanThresholdDate(int year, int month, int day, uint16_t value, uint16_t unit);

}  // namespace corvane
