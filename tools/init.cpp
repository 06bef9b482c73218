// cvadmin init DIR [--vav DIR2]: creates a site library in DIR: VIDUDU.LIB with a fresh
// identity, VIDUDU.OPT with the options a new site wants, VIDUDU.INI naming the library,
// and a VAV.INI naming that VIDUDU.INI (also written to DIR2 when given, e.g. beside
// the client program).
#include <array>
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

int InitCommand(const std::vector<std::string>& args) {
    std::string dir, vavDir;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--vav" && i + 1 < args.size())
            vavDir = args[++i];
        else if (!args[i].empty() && args[i][0] != '-' && dir.empty())
            dir = args[i];
        else
            return Fail("usage: cvadmin init DIR [--vav DIR]");
    }
    if (dir.empty()) return Fail("usage: cvadmin init DIR [--vav DIR]");

    std::string site;
    if (SiteDirectory(dir, &site)) return 1;
    if (host::Exists(site + kLibraryFileName))
        return Fail(dir + ": already holds a site library (" + kLibraryFileName + "); nothing changed");
    std::string vavSite;
    if (!vavDir.empty() && SiteDirectory(vavDir, &vavSite)) return 1;

    if (!WritePool(site + kLibraryFileName, kLibraryHeaderId, NewLibraryHeader()))
        return Fail(dir + ": cannot write " + kLibraryFileName);
    if (!WritePool(site + kOptionsFileName, kClientOptionsId, NewSiteOptions()))
        return Fail(dir + ": cannot write " + kOptionsFileName);
    std::string viduduIni = site + kViduduIni;
    if (!host::WriteProfileString(kSection, "Library", site, viduduIni))
        return Fail(dir + ": cannot write " + kViduduIni);
    for (const std::string& where : {site, vavSite}) {
        if (where.empty()) continue;
        if (!host::WriteProfileString(kSection, kViduduIni, viduduIni, where + kVavIni))
            return Fail(where + kVavIni + ": cannot be written");
    }
    std::printf("Site created in %s\n", site.c_str());
    return 0;
}

const CommandRegistrar kInit("init", InitCommand, "init DIR [--vav DIR]  create a site library");

}  // namespace
}  // namespace corvane::tools
