// The compliance catalog's home: CATALOG.CSV in the site library, beside VIDUDU.LIB.
// Clients never read it; cvadmin writes it whole through a scratch file that takes
// its place in one step, so a reader sees the old catalog or the new one.
#pragma once

#include <string>

#include "site/catalog.h"

namespace corvane::site {

constexpr char kCatalogFileName[] = "CATALOG.CSV";

// Reads the catalog of the site library `siteDir` (a host path): an empty catalog
// when the site has none. False with `error` ("CATALOG.CSV, line N: reason") when
// the file cannot be read or holds a bad row.
bool ReadSiteCatalog(const std::string& siteDir, Catalog* out, std::string* error);

// Stores `catalog` as the site's CATALOG.CSV. False with `error`; the old file is
// then left as it was.
bool WriteSiteCatalog(const std::string& siteDir, const Catalog& catalog, std::string* error);

// A whole file of the host (at most `limit` bytes). False when it cannot be read or
// is larger.
bool ReadHostFile(const std::string& hostPath, size_t limit, std::string* bytes);

}  // namespace corvane::site
