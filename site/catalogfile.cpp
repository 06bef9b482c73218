/*
 * Reads and writes the site library's catalog file. ReadSiteCatalog finds the library directory
 * and treats a missing catalog file as an empty catalog. Otherwise it reads the file with
 * ReadWhole under a size cap and hands the text to ParseCatalog. WriteSiteCatalog renders the
 * catalog as CSV into a scratch file opened without sharing, flushes it, and then replaces the
 * catalog file with it. ReadHostFile offers the same capped whole-file read for any host path.
 */
#include "site/catalogfile.h"

#include <span>

#include "host/file.h"
#include "site/ingest.h"
#include "tmshare/library.h"

namespace corvane::site {
namespace {

// A catalog is a few thousand rows at most; a file far past that is not one.
constexpr size_t kMostBytes = 64u << 20;

// Fails before allocating when the reported size exceeds limit, so an oversized file costs no
// memory. A read that returns anything other than the full size also fails. `bytes` is assigned
// only on success.
bool ReadWhole(host::File& f, size_t limit, std::string* bytes) {
    uint64_t size = 0;
    if (!f.Size(&size) || size > limit) return false;
    std::string data(size_t(size), '\0');
    const long long n = f.ReadAt(0, std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    if (n != (long long)size) return false;
    *bytes = std::move(data);
    return true;
}

}  // namespace

// Uses OpenHost on a host path, while ReadSiteCatalog uses Open on a path built from the library
// directory. The && short-circuit means nothing is read when the open fails.
bool ReadHostFile(const std::string& hostPath, size_t limit, std::string* bytes) {
    host::File f;
    return f.OpenHost(hostPath, host::Access::Read, host::Share::Read) && ReadWhole(f, limit, bytes);
}

bool ReadSiteCatalog(const std::string& siteDir, Catalog* out, std::string* error) {
    const std::string library = SiteLibraryDirectory(siteDir);
    if (library.empty() || !host::IsDirectory(library)) {
        *error = siteDir + ": not a site library directory";
        return false;
    }
    const std::string path = library + kCatalogFileName;
    // A library without a catalog file is not an error: the caller gets an empty catalog and true.
    if (!host::Exists(path)) {
        *out = Catalog{};
        return true;
    }
    host::File f;
    std::string text;
    if (!f.Open(path, host::Access::Read, host::Share::Read) || !ReadWhole(f, kMostBytes, &text)) {
        *error = std::string(kCatalogFileName) + ": cannot be read";
        return false;
    }
    CatalogProblem problem;
    // ParseCatalog fills problem.line and problem.reason, which form the "line N: reason" part of
    // the error.
    if (!ParseCatalog(text, out, &problem)) {
        *error = std::string(kCatalogFileName) + ", line " + std::to_string(problem.line) + ": " + problem.reason;
        return false;
    }
    return true;
}

bool WriteSiteCatalog(const std::string& siteDir, const Catalog& catalog, std::string* error) {
    const std::string library = SiteLibraryDirectory(siteDir);
    // Writing requires the library file itself to exist, which is a stricter test than
    // ReadSiteCatalog's directory check.
    if (library.empty() || !host::Exists(library + kLibraryFileName)) {
        *error = siteDir + ": not a site library (no " + kLibraryFileName + ")";
        return false;
    }
    // One scratch name: a second import at the same moment finds it held and stops.
    const std::string scratch = library + "CATALOG.TMP", text = CatalogCsv(catalog);
    host::File f;
    // CreateAlways truncates any leftover scratch file. Share::None makes a concurrent opener fail
    // with a sharing violation, which gets its own message.
    if (!f.Open(scratch, host::Access::ReadWrite, host::Share::None, host::Disposition::CreateAlways)) {
        *error = std::string("CATALOG.TMP: cannot be written") +
                 (f.LastError() == host::FileError::SharingViolation ? " (another import is under way)" : "");
        return false;
    }
    const bool written = f.WriteAt(0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) && f.Flush();
    // Closed before ReplaceFile, so the scratch file is no longer held open when it moves onto the
    // catalog.
    f.Close();
    // If the write, the flush or the replace fails, the scratch file is deleted and the existing
    // catalog is untouched.
    if (!written || !host::ReplaceFile(scratch, library + kCatalogFileName)) {
        host::DeleteFile(scratch);
        *error = std::string(kCatalogFileName) + ": cannot be replaced; the old catalog stays";
        return false;
    }
    return true;
}

}  // namespace corvane::site
