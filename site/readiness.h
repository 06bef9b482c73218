// Year-2000 readiness from the site database: every program marked by the
// compliance catalog (site/catalog.h), and every machine by its worst program
// together with its BIOS verdict. Marks are worked out when asked for, from the
// catalog table and the files and versions tables, so a new catalog counts at once.
//
// A machine's readiness is the worse of:
//   - its BIOS verdict: PASS is compliant, a FAIL is not compliant, NOT TESTED and
//     NOT TESTABLE are unknown;
//   - its programs: the worst program's status (not compliant, then unknown, then
//     compliant with upgrade, then compliant); a machine whose ingested scan is not
//     complete (under way, never run, or truncated at the result file's capacity)
//     has programs nobody has seen, so its programs are unknown at best.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "site/catalog.h"
#include "site/database.h"
#include "site/queries.h"
#include "tmshare/biosverdict.h"

namespace corvane::site {

// The catalog the database holds (loaded by cvadmin catalog import and by each
// cvadmin site). False with `error` when it cannot be read.
bool LoadCatalog(Database& db, Catalog* out, std::string* error);
// Replaces the database's catalog with `catalog` in one transaction: readers see
// the old one or the new one, never a part. Makes the schema when it is missing.
bool StoreCatalog(Database& db, const Catalog& catalog, std::string* error);

// One program (a file the machine's scan recorded) and its mark.
struct ProgramReadiness {
    int64_t fileIndex = 0;
    std::string path;     // DOS path, C:\APPS\TOOL.EXE
    std::string name;     // long name where there is one, else the short name
    int64_t size = -1;
    std::string version;  // dotted file version from the version data, empty without
    Compliance status = Compliance::Unknown;
    const CatalogRow* row = nullptr;  // the deciding row (product, vendor, note), null: none matched
};

// Every program of machine `machine`, in the order the scan recorded them. The rows
// point into `catalog`, which the caller keeps.
bool QueryProgramReadiness(Database& db, const Catalog& catalog, int64_t machine,
                           std::vector<ProgramReadiness>* out, std::string* error);

struct MachineReadiness {
    int64_t machine = 0;
    Y2kVerdict verdict = Y2kVerdict::NotTested;
    Compliance bios = Compliance::Unknown;      // the verdict on the catalog's scale
    bool scanComplete = false;                   // the ingested scan saw every program
    Compliance programs = Compliance::Unknown;  // the worst program's, capped as above
    Compliance readiness = Compliance::Unknown; // the worse of bios and programs
    std::array<int, 4> counts{};                 // programs by status, indexed by Compliance
};

Compliance VerdictCompliance(Y2kVerdict verdict);

// Every machine of the database, by machine number.
bool QueryMachineReadiness(Database& db, const Catalog& catalog, std::vector<MachineReadiness>* out,
                           std::string* error);

// The programs of the site as QuerySoftware lists them (by file name, and by
// product name where version data exists), each marked: columns kind, program,
// version, status, machines, note; with `filter.machines` kind, program, version,
// status, machine_number, computer_name, note. A program whose copies differ in
// status (by size, or by version within one product version) has a row for each.
// `statuses` keeps only those statuses (empty: all).
bool QuerySoftwareReadiness(Database& db, const Catalog& catalog, const SoftwareFilter& filter,
                            const std::vector<Compliance>& statuses, QueryResult* out, std::string* error);

}  // namespace corvane::site
