// Whole inventory runs under conditions a site meets now and then: a file-size limit,
// a memory limit, damaged result files, special files where data files are expected,
// and a client killed in the middle of its writes.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "tests/shell/run_site.h"

namespace corvane::testing {
namespace {

// The log of a site whose reporting records every level in C:\SITE\tm.log.
void LogEverything(const RunSite& site) {
    WriteWholeFile(site.C("SITE/VIDUDU.INI"),
                   ReadWholeFile(site.C("SITE/VIDUDU.INI")) +
                       "[Tallymark Advanced Options]\r\nErrorReporting=1\r\nAssertLevel=4\r\n");
}

TEST(AdverseRun, AFileSizeLimitFailsWritesTheRunEndsByItselfAndTheNextCompletes) {
    // Below the store's first records, and below a new result file.
    for (rlim_t limit : {rlim_t(4096), rlim_t(20000)}) {
        RunSite site("95", "[Time]\nSpeed=50\n");
        site.MakeTree(2);
        LogEverything(site);
        StartOptions limited;
        limited.fileSizeLimit = limit;
        const int code = RunSite::Wait(site.Start({}, "", limited));
        EXPECT_GE(code, 0) << limit;
        EXPECT_LT(code, 128) << limit << ": ended by a signal";
        // Nothing the failed writes left stands in the way of the next run.
        EXPECT_EQ(site.Run({}), 0) << limit;
        Inventory inv = site.Read(site.FirstMachine());
        EXPECT_TRUE(inv.complete) << limit;
        ExpectTree(inv, 2);
    }
}

}  // namespace
}  // namespace corvane::testing
