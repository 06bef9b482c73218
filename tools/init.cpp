// cvadmin init DIR [--library DOSDIR] [--vav DIR2] [--force]: creates a site library in
// DIR: VIDUDU.LIB with a fresh identity, VIDUDU.OPT with the options a new site wants,
// VIDUDU.INI naming the library as the clients see it (--library, else DIR's own DOS
// path), and a VAV.INI naming that VIDUDU.INI (also written to DIR2 when given, e.g.
// beside the client program). An existing VIDUDU.OPT is replaced only with --force.
#include <array>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/codec.h"
#include "host/dosnames.h"
#include "host/file.h"
#include "host/profile.h"
#include "tmshare/library.h"
#include "tools/commands.h"

namespace corvane::tools {
namespace {

constexpr char kSection[] = "Tallymark";
constexpr char kViduduIni[] = "VIDUDU.INI";
constexpr char kVavIni[] = "VAV.INI";
constexpr char kNewSiteExtensions[] = "EXE COM DLL";
constexpr uint32_t kEveryConfigFile = 0x7FF;  // the eleven configuration files
constexpr uint16_t kStopAndResume = 1;
constexpr uint16_t kUnitWeeks = 1;

std::string WithBackslash(std::string dir) {
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    return dir;
}

// A host directory as the DOS directory of the site, created when missing.
int SiteDirectory(const std::string& hostDir, std::string* dosDir) {
    *dosDir = host::ToDosPath(hostDir);
    if (dosDir->empty()) return Fail(hostDir + ": not reachable as a DOS path");
    if (!host::IsDirectory(*dosDir)) {
        if (host::Exists(*dosDir)) return Fail(hostDir + ": not a directory");
        if (!host::CreateDirectory(*dosDir)) return Fail(hostDir + ": cannot create the directory");
    }
    *dosDir = WithBackslash(*dosDir);
    return 0;
}

bool WritePool(const std::string& dosPath, ObjectId id, const std::vector<uint8_t>& object) {
    ObjectPool pool = nullptr;
    if (!hDCNewObjectPool(dosPath, &pool) || !pool) return false;
    bool ok = hDCAllocObject(pool, uint32_t(object.size()), id) == id &&
              hDCWriteObject(pool, id, object.data(), 0, uint32_t(object.size())) == int32_t(object.size());
    hDCCloseObjectPool(pool, 0);
    if (!ok) host::DeleteFile(dosPath);
    return ok;
}

std::vector<uint8_t> NewLibraryHeader() {
    std::vector<uint8_t> header(kLibraryHeaderSize, 0);
    PutU16(header, libhdr::kSignature, kLibrarySignature);
    PutU16(header, libhdr::kVersion, kLibraryFormatVersion);
    std::random_device rd;
    for (size_t i = 0; i < kLibraryIdentitySize; ++i) header[libhdr::kIdentity + i] = uint8_t(rd());
    return header;
}

std::vector<uint8_t> NewSiteOptions() {
    std::array<uint8_t, kClientOptionsFixedSize> fixed{};
    PutU16(fixed, opt::kLoaded, 1);
    PutU16(fixed, opt::kScanEnabled, 1);
    PutU16(fixed, opt::kHighImpact, 1);  // no limit is on: high impact until finished
    PutU16(fixed, opt::kAfterHighImpact, kStopAndResume);
    PutU16(fixed, opt::kRescanValue, 1);
    PutU16(fixed, opt::kRescanUnit, kUnitWeeks);
    PutU16(fixed, opt::kBiosTest, 1);
    PutU32(fixed, opt::kSystemFilesMask, kEveryConfigFile);
    std::vector<uint8_t> object;
    MakeOptionsObject(fixed, kNewSiteExtensions, &object);
    return object;
}

// The files of a new site, built in a scratch directory inside the site directory
// and moved into place only when all of them are written: a failure leaves no half
// site. The library file moves last, so a site is there only when all of it is.
struct Built {
    std::string scratch;  // DOS directory, with a backslash
    std::vector<std::string> names;
    ~Built() {
        if (scratch.empty()) return;
        for (const std::string& n : names) host::DeleteFile(scratch + n);
        host::RemoveDirectory(scratch.substr(0, scratch.size() - 1));
    }
};

int InitCommand(const std::vector<std::string>& args) {
    std::string dir, vavDir, library;
    bool force = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--vav" || args[i] == "--library") {
            if (i + 1 >= args.size()) return UsageFail(args[i] + " takes a directory");
            std::string& into = args[i] == "--vav" ? vavDir : library;
            into = args[++i];
        } else if (args[i] == "--force") {
            force = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return UsageFail("init: unknown option '" + args[i] + "'");
        } else if (dir.empty()) {
            dir = args[i];
        } else {
            return UsageFail("init: one site directory at a time");
        }
    }
    if (dir.empty()) return UsageFail("init: a site directory is needed");
    // The library as the clients see it: a drive or share path of theirs.
    if (!library.empty()) {
        const bool drive = library.size() >= 2 && library[1] == ':' && std::isalpha((unsigned char)library[0]);
        const bool share = library.rfind("\\\\", 0) == 0 && library.size() > 2;
        if (!drive && !share)
            return UsageFail("--library takes the site as the clients see it, a drive (S:\\) or share (\\\\SERVER\\VOL\\SITE\\) path, not '" + library + "'");
        if (library.size() == 2) library += '\\';
        library = WithBackslash(library);
    }

    std::string site;
    if (SiteDirectory(dir, &site)) return 1;
    if (host::Exists(site + kLibraryFileName))
        return Fail(dir + ": already holds a site library (" + kLibraryFileName + "); nothing changed");
    if (host::Exists(site + kOptionsFileName) && !force)
        return Fail(dir + ": already holds " + kOptionsFileName + "; nothing changed (--force replaces it)");
    std::string vavSite;
    if (!vavDir.empty() && SiteDirectory(vavDir, &vavSite)) return 1;
    if (library.empty()) library = site;

    Built b;
    for (int n = 0; b.scratch.empty(); ++n) {
        const std::string candidate = site + "CVINIT" + std::to_string(n) + ".TMP";
        if (host::Exists(candidate)) continue;
        if (!host::CreateDirectory(candidate)) return Fail(dir + ": cannot create a scratch directory");
        b.scratch = candidate + "\\";
    }
    const std::string viduduIni = library + kViduduIni;
    b.names = {kOptionsFileName, kViduduIni, kVavIni, kLibraryFileName};
    if (!WritePool(b.scratch + kLibraryFileName, kLibraryHeaderId, NewLibraryHeader()))
        return Fail(dir + ": cannot write " + kLibraryFileName);
    if (!WritePool(b.scratch + kOptionsFileName, kClientOptionsId, NewSiteOptions()))
        return Fail(dir + ": cannot write " + kOptionsFileName);
    if (!host::WriteProfileString(kSection, "Library", library, b.scratch + kViduduIni))
        return Fail(dir + ": cannot write " + kViduduIni);
    if (!host::WriteProfileString(kSection, kViduduIni, viduduIni, b.scratch + kVavIni))
        return Fail(dir + ": cannot write " + kVavIni);

    std::vector<std::string> placed;
    auto undo = [&] {
        for (const std::string& n : placed) host::MoveFile(site + n, b.scratch + n);
    };
    for (const std::string& n : b.names) {
        if (n == kOptionsFileName && force) host::DeleteFile(site + n);
        // VIDUDU.INI and VAV.INI are written anew: they name this library.
        if (n != kOptionsFileName && n != kLibraryFileName && host::Exists(site + n)) host::DeleteFile(site + n);
        if (!host::MoveFile(b.scratch + n, site + n)) {
            undo();
            return Fail(dir + ": cannot move " + n + " into place; nothing changed");
        }
        placed.push_back(n);
    }
    if (!vavSite.empty() && vavSite != site &&
        !host::WriteProfileString(kSection, kViduduIni, viduduIni, vavSite + kVavIni))
        return Fail(vavSite + kVavIni + ": cannot be written");
    std::printf("Site created in %s; clients find it as %s\n", site.c_str(), library.c_str());
    return 0;
}

const CommandRegistrar kInit("init", InitCommand,
                             "init DIR [--library DOSDIR] [--vav DIR] [--force]  create a site library");

}  // namespace
}  // namespace corvane::tools
