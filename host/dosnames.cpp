#include "host/dosnames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "common/text.h"
#include "host/env.h"
#include "host/syscalls.h"

namespace corvane::host {
namespace {

// Lower-case letters pass, so IsValidShortName accepts "readme.txt", and its alias is the
// upper-cased form; bytes above 0x7F never pass.
bool IsShortNameChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

// Characters a DOS path component cannot carry.
bool HasDosInvalidChar(std::string_view name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
            return true;
    return false;
}

// A long name's characters as a short name takes them: upper case, blanks and dots
// dropped, + , ; = [ ] turned into '_', anything else DOS cannot hold left out.
std::string ShortNamePart(std::string_view part) {
    std::string out;
    for (char c : part) {
        if (IsShortNameChar(c))
            out += UpperChar(c);
        else if (std::string_view("+,;=[]").find(c) != std::string_view::npos)
            out += '_';
    }
    return out;
}

struct DosPathParts {
    std::string root;                     // "C:" or "\\SERVER\VOL"
    std::vector<std::string> components;  // resolved, no "." or ".."
    bool trailingSeparator = false;
};

// Empty segments are dropped, so "\A\\B\" gives ["A","B"] and "" gives nothing.
std::vector<std::string> SplitBackslash(std::string_view s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t sep = s.find('\\', pos);
        if (sep == std::string_view::npos) sep = s.size();
        if (sep > pos) out.emplace_back(s.substr(pos, sep - pos));
        pos = sep + 1;
    }
    return out;
}

// A ".." at the root is dropped, so C:\.. stays C:\.
void Push(std::vector<std::string>& comps, const std::string& c) {
    if (c == ".") return;
    if (c == "..") {
        if (!comps.empty()) comps.pop_back();
        return;
    }
    comps.push_back(c);
}

// Declared ahead because CwdParts calls it; CwdParts passes useCwd=false, so the recursion stops
// after one level.
DosPathParts ParseFull(std::string_view dosPath, bool useCwd);

DosPathParts CwdParts() {
    return ParseFull(CurrentDosDir(), false);
}

DosPathParts ParseFull(std::string_view dosPathIn, bool useCwd) {
    std::string p(dosPathIn);
    std::replace(p.begin(), p.end(), '/', '\\');
    DosPathParts parts;
    parts.trailingSeparator = !p.empty() && p.back() == '\\';
    std::string_view rest;
    // UNC roots never use the current directory, and "." and ".." apply only below the volume:
    // "\\srv\vol\a\..\b" gives root "\\srv\vol" and ["b"].
    if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        std::vector<std::string> c = SplitBackslash(std::string_view(p).substr(2));
        parts.root = "\\\\" + (c.size() > 0 ? c[0] : std::string()) + "\\" +
                     (c.size() > 1 ? c[1] : std::string());
        for (size_t i = 2; i < c.size(); ++i) Push(parts.components, c[i]);
        if (c.size() <= 2) parts.trailingSeparator = false;
        return parts;
    }
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
        // The letter's case is kept; drive lookups upper-case it later.
        parts.root = p.substr(0, 2);
        if (p.size() >= 3 && p[2] == '\\') {
            rest = std::string_view(p).substr(3);
        } else {
            // Drive-relative: against the current directory when it is on that drive.
            if (useCwd) {
                // With the current directory C:\X, "D:FOO" becomes D:\FOO, while "C:FOO" becomes
                // C:\X\FOO.
                DosPathParts cwd = CwdParts();
                if (EqualNoCase(cwd.root, parts.root)) parts.components = cwd.components;
            }
            rest = std::string_view(p).substr(2);
        }
    } else if (!p.empty() && p[0] == '\\') {
        // Only the root of the current directory is taken; when the current directory has no DOS
        // form the root stays empty.
        if (useCwd) parts.root = CwdParts().root;
        rest = std::string_view(p).substr(1);
    } else {
        if (useCwd) {
            DosPathParts cwd = CwdParts();
            parts.root = cwd.root;
            parts.components = cwd.components;
        }
        rest = p;
    }
    for (const std::string& c : SplitBackslash(rest)) Push(parts.components, c);
    // Without this, Join would write "C:\\" for "C:\".
    if (parts.components.empty()) parts.trailingSeparator = false;
    return parts;
}

std::string Join(const DosPathParts& parts) {
    std::string out = parts.root;
    // A drive root carries its backslash itself; a UNC root gets one before each component:
    // {"C:",[A,B]} gives C:\A\B, {"\\S\V",[A]} gives \\S\V\A.
    if (parts.root.size() == 2) out += '\\';  // drive root
    for (size_t i = 0; i < parts.components.size(); ++i) {
        if (i > 0 || parts.root.size() != 2) out += '\\';
        out += parts.components[i];
    }
    if (parts.trailingSeparator) out += '\\';
    return out;
}

std::string JoinHost(const std::string& dir, std::string_view name) {
    // Avoids a double slash when the directory is "/".
    if (dir.empty() || dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

bool HostExists(const std::string& path) {
    struct stat st {};
    // lstat, so a dangling symbolic link still counts as existing.
    return Sys().lstat(path.c_str(), &st) == 0;
}

// The host name of one DOS component inside `hostDir`: the exact name when it
// exists, else the first name equal without regard to case in byte order, else the
// name whose alias it is, else the component as written (a name to be created).
std::optional<std::string> ResolveComponent(const std::string& hostDir, const std::string& comp) {
    // An embedded NUL would cut the name short at c_str.
    if (comp.find('\0') != std::string::npos) return std::nullopt;
    // The exact name costs one lstat and needs no listing.
    if (HostExists(JoinHost(hostDir, comp))) return comp;
    std::vector<std::string> names;
    if (ListHostDirectory(hostDir, &names)) {
        for (const std::string& n : names)
            if (EqualNoCase(n, comp)) return n;
        // A valid 8.3 name's alias is its own upper-cased form, which the loop above already
        // matched; only generated aliases contain '~', so the listing is aliased only then.
        if (comp.find('~') != std::string::npos) {
            std::vector<std::string> aliases = ShortNamesOf(names);
            for (size_t i = 0; i < names.size(); ++i)
                if (EqualNoCase(aliases[i], comp)) return names[i];
        }
    }
    // A failed listing also ends here, keeping the component as written.
    if (HasDosInvalidChar(comp)) return std::nullopt;
    return comp;
}

std::string HostCwd() {
    std::string buf(4096, '\0');
    // When getcwd fails the root "/" stands in.
    if (!::getcwd(buf.data(), buf.size())) return "/";
    return std::string(buf.c_str());
}

// Lexically normalised absolute host path.
std::string NormalizeHost(std::string_view hostPath) {
    // Purely lexical: symbolic links are not followed and ".." above the root is dropped, so
    // "/a/./b/../c/" becomes "/a/c".
    std::string abs =
        hostPath.starts_with("/") ? std::string(hostPath) : HostCwd() + "/" + std::string(hostPath);
    std::vector<std::string> comps;
    size_t pos = 0;
    while (pos <= abs.size()) {
        size_t sep = abs.find('/', pos);
        if (sep == std::string::npos) sep = abs.size();
        std::string c = abs.substr(pos, sep - pos);
        if (c == "..") {
            if (!comps.empty()) comps.pop_back();
        } else if (!c.empty() && c != ".") {
            comps.push_back(c);
        }
        pos = sep + 1;
    }
    std::string out;
    for (const std::string& c : comps) out += "/" + c;
    return out.empty() ? "/" : out;
}

}  // namespace

bool IsValidShortName(std::string_view name) {
    // Examples: "README.TXT" and "readme.txt" pass; ".PROFILE", "NAME." and "A.B.C" (the extension
    // "B.C" holds a dot) fail.
    if (name.empty() || name.front() == '.') return false;
    size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string_view::npos && ext.empty()) return false;
    for (char c : base)
        if (!IsShortNameChar(c)) return false;
    for (char c : ext)
        if (!IsShortNameChar(c)) return false;
    return true;
}

std::vector<std::string> ShortNamesOf(const std::vector<std::string>& sortedNames) {
    std::vector<std::string> aliases(sortedNames.size());
    std::set<std::string> taken;
    std::vector<bool> generate(sortedNames.size(), false);
    // Valid 8.3 names are reserved before any alias is generated, so a generated alias never takes
    // a name a file already holds. Of "README.TXT" and "readme.txt", byte order puts the
    // upper-case one first; it keeps its name and the other becomes README~1.TXT.
    for (size_t i = 0; i < sortedNames.size(); ++i) {
        const std::string& n = sortedNames[i];
        if (IsValidShortName(n) && taken.insert(Upper(n)).second)
            aliases[i] = Upper(n);
        else
            generate[i] = true;
    }
    std::map<std::string, int> nextNumber;  // per base + extension
    for (size_t i = 0; i < sortedNames.size(); ++i) {
        if (!generate[i]) continue;
        std::string_view n = sortedNames[i];
        while (!n.empty() && n.front() == '.') n.remove_prefix(1);
        // The last dot starts the extension and the other dots are dropped: "my.long.name.html"
        // gives base MYLONG, extension HTM, alias MYLONG~1.HTM.
        size_t dot = n.rfind('.');
        std::string base = ShortNamePart(n.substr(0, dot));
        std::string ext =
            dot == std::string_view::npos ? std::string() : ShortNamePart(n.substr(dot + 1));
        if (base.empty()) base = "_";
        base = base.substr(0, 6);
        ext = ext.substr(0, 3);
        // One counter per base and extension, kept across names and retries, so numbers follow the
        // byte order of the long names.
        int& number = nextNumber[base + "." + ext];
        while (true) {
            ++number;
            std::string tail = "~" + std::to_string(number);
            // A longer tail shortens the base to keep eight characters: the tenth alias is
            // MYLON~10.HTM.
            std::string alias = base.substr(0, 8 - std::min<size_t>(8, tail.size())) + tail;
            if (!ext.empty()) alias += "." + ext;
            // A number whose alias an existing file already holds, such as a real MYLONG~1.HTM, is
            // skipped.
            if (taken.insert(alias).second) {
                aliases[i] = alias;
                break;
            }
        }
    }
    return aliases;
}

namespace {

// Reads the names of `dir` and closes it. A listing that breaks off fails whole: a
// part of it would pass for the directory's full contents.
bool ListAndClose(DIR* dir, std::vector<std::string>* names) {
    names->clear();
    if (!dir) return false;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart.
        errno = 0;
        struct dirent* e = Sys().readdir(dir);
        if (!e) break;
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names->emplace_back(n);
    }
    // Read before closedir, which may change errno.
    const bool whole = errno == 0;
    Sys().closedir(dir);
    if (!whole) {
        names->clear();
        return false;
    }
    // Byte order is what ShortNamesOf and ResolveComponent need for stable aliases.
    std::sort(names->begin(), names->end());
    return true;
}

}  // namespace

bool ListHostDirectory(const std::string& hostDir, std::vector<std::string>* names) {
    return ListAndClose(Sys().opendir(hostDir.c_str()), names);
}

bool ListHostDirectory(int dirFd, std::vector<std::string>* names) {
    // The listing reads through a duplicate, closed with it; `dirFd` stays open.
    const int own = Sys().dupFd(dirFd);
    if (own < 0) return false;
    DIR* dir = Sys().fdopendir(own);
    // On failure the duplicate is closed here; ListAndClose then fails on the null directory.
    if (!dir) Sys().close(own);
    return ListAndClose(dir, names);
}

namespace {

// The host directory of the share a UNC path lies in. A network name may go deeper
// than \\SERVER\VOL (an NFS export such as server:/export/home): the longest name
// that begins the path at a component boundary is the share, and `*inside` is the
// number of `components` it takes up; the rest lies inside it.
const std::string* FindShare(const std::string& root, const std::vector<std::string>& components,
                             size_t* inside) {
    const Env& env = Env::Current();
    // k runs from all components down to none and stops when it wraps past zero. For root
    // \\STORE\EXPORT, components [HOME,ME,X] and a share \\STORE\EXPORT\HOME, k=1 matches and
    // *inside is 1. At each length, shares are tried before the network names of drives.
    for (size_t k = components.size(); k != size_t(-1); --k) {
        std::string name = root;
        for (size_t i = 0; i < k; ++i) name += "\\" + components[i];
        *inside = k;
        for (const ShareMap& s : env.Shares())
            if (EqualNoCase(s.unc, name)) return &s.hostRoot;
        for (const DriveMap& d : env.Drives())
            if (!d.networkName.empty() && EqualNoCase(d.networkName, name)) return &d.hostRoot;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> ToHostPath(std::string_view dosPath) {
    DosPathParts parts = ParseFull(dosPath, true);
    const Env& env = Env::Current();
    std::string cur;
    if (parts.root.size() == 2) {
        const DriveMap* d = env.Drive(parts.root[0]);
        if (!d) return std::nullopt;
        cur = d->hostRoot;
    } else {
        size_t inside = 0;
        const std::string* hostRoot = FindShare(parts.root, parts.components, &inside);
        if (!hostRoot) return std::nullopt;
        cur = *hostRoot;
        // The components the share covers are already in its host root.
        parts.components.erase(parts.components.begin(), parts.components.begin() + long(inside));
    }
    // A missing component is kept as written, and the ones after it resolve against a directory
    // that cannot be listed, so they are kept as written too.
    for (const std::string& comp : parts.components) {
        auto name = ResolveComponent(cur, comp);
        if (!name) return std::nullopt;
        cur = JoinHost(cur, *name);
    }
    return cur;
}

std::string ToDosPath(std::string_view hostPath) {
    const std::string path = NormalizeHost(hostPath);
    const DriveMap* d = Env::Current().DriveForHostPath(path);
    if (!d) return {};
    std::string out = std::string(1, d->letter) + ":\\";
    std::string dir = d->hostRoot;
    std::string_view rest =
        std::string_view(path).substr(d->hostRoot == "/" ? 1 : d->hostRoot.size());
    bool first = true;
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t sep = rest.find('/', pos);
        if (sep == std::string_view::npos) sep = rest.size();
        std::string comp(rest.substr(pos, sep - pos));
        pos = sep + 1;
        if (comp.empty()) continue;
        if (!first) out += '\\';
        first = false;
        // A host name that a DOS path cannot carry is reached by its alias.
        out += HasDosInvalidChar(comp) ? ShortName(dir, comp) : comp;
        dir = JoinHost(dir, comp);
    }
    return out;
}

std::string FullDosPath(std::string_view dosPath) {
    return Join(ParseFull(dosPath, true));
}

std::string CurrentDosDir() {
    std::string dos = ToDosPath(HostCwd());
    // Keeps "C:\" whole and strips the trailing backslash from anything longer.
    if (dos.size() > 3 && dos.back() == '\\') dos.pop_back();
    return dos;
}

std::string ProgramDosPath() {
    std::string buf(4096, '\0');
    // readlink writes no terminating NUL, so the string is cut to the n bytes read.
    ssize_t n = Sys().readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    buf.resize(size_t(n));
    return ToDosPath(buf);
}

std::string ShortName(std::string_view hostDir, std::string_view longName) {
    std::vector<std::string> names;
    ListHostDirectory(std::string(hostDir), &names);
    std::string name(longName);
    auto it = std::lower_bound(names.begin(), names.end(), name);
    // A name not in the listing is inserted at its sorted place, so a file about to be created
    // gets the alias it will have while the directory is otherwise unchanged.
    if (it == names.end() || *it != name) it = names.insert(it, name);
    std::vector<std::string> aliases = ShortNamesOf(names);
    return aliases[size_t(it - names.begin())];
}


size_t DosRootLength(std::string_view dosPath) {
    if (dosPath.size() >= 3 && dosPath[1] == ':' && dosPath[2] == '\\') return 3;
    if (dosPath.size() >= 2 && dosPath[1] == ':') return 2;
    // Examples: "C:\X" gives 3, "C:X" 2, a relative "X" 0, and "\\SRV" without a volume its whole
    // length.
    if (!dosPath.starts_with("\\\\")) return 0;
    const size_t server = dosPath.find('\\', 2);
    if (server == std::string_view::npos) return dosPath.size();
    // \\SERVER\VOL, then each component below it with the place where it ends.
    size_t at = std::min(dosPath.find('\\', server + 1), dosPath.size());
    const std::string root(dosPath.substr(0, at));
    std::vector<std::string> components;
    // ends[k] is where the k-th component below \\SERVER\VOL ends, and ends[0] is the end of VOL
    // itself.
    std::vector<size_t> ends = {at};
    while (at < dosPath.size()) {
        const size_t from = at + 1;
        at = std::min(dosPath.find('\\', from), dosPath.size());
        // Doubled backslashes make empty segments, which are skipped.
        if (at == from) continue;
        components.emplace_back(dosPath.substr(from, at - from));
        ends.push_back(at);
    }
    size_t inside = 0;
    const size_t end = FindShare(root, components, &inside) ? ends[inside] : ends.front();
    // "\\STORE\EXPORT\HOME\A" with the share \\STORE\EXPORT\HOME mapped has ends [14,19,21] and
    // inside 1, so end is 19 and the result 20, taking in the backslash after HOME.
    return end < dosPath.size() ? end + 1 : end;
}

}  // namespace corvane::host
