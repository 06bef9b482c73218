// A site generator for tests and benchmarks: machines registered in the site's
// machine store and a result file for each, with a realistic directory tree,
// version and strings data, a BIOS text and captured configuration files, all
// written through the records layer's writers as clients would leave them. The
// site library itself (VIDUDU.LIB, VIDUDU.OPT) is made by `cvadmin init` first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::site {

struct GeneratorOptions {
    int machines = 10;
    int files = 200;          // file records per machine
    uint32_t seed = 1;
    bool hostileNames = false;  // long names with quotes, non-ASCII and invalid UTF-8
    bool variety = true;        // some machines mid-scan, some never scanned, some last
                                // scanned long ago, mixed verdicts
};

// Adds `machines` machines to the site and writes their result files; the numbers
// they were given go to `numbers`. False with `error` set on the first failure.
bool GenerateSite(const std::string& siteDir, const GeneratorOptions& options, std::vector<int>* numbers,
                  std::string* error);

// A rescan of one machine: its result file gets a new complete set with `files`
// records drawn from `seed`, as the client's next scan would leave it.
bool RescanMachine(const std::string& siteDir, int number, int files, uint32_t seed, std::string* error);

// Takes a machine out of the store: the store is written again without its record.
bool RemoveMachine(const std::string& siteDir, int number, std::string* error);

// What a generated machine's scan looks like, by its position in the run.
enum class GeneratedScan { Complete, Truncated, UnderWay, Never };
GeneratedScan GeneratedScanOf(int position, bool variety);
// How many days before the run a generated machine's last complete scan is dated
// (with variety; 0: the day of the run).
int GeneratedCompletionAge(int position);

}  // namespace corvane::site
