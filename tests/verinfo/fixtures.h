// Test fixtures for the executable version reader: version resources in both
// layouts, NE and LE files built byte by byte, and PE files built at test time with
// the mingw-w64 cross toolchain. Header-only so that every test program that needs
// an executable can include it.
#pragma once


#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/codec.h"

namespace corvane::fixtures {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = (base / ("cvverinfo-" + std::to_string(rd()))).string();
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Put16(Bytes& b, size_t off, uint16_t v) {
    if (b.size() < off + 2) b.resize(off + 2);
    PutU16(b.data() + off, v);
}
inline void Put32(Bytes& b, size_t off, uint32_t v) {
    if (b.size() < off + 4) b.resize(off + 4);
    PutU32(b.data() + off, v);
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void AppendText(Bytes& b, const std::string& s, bool nul = true) {
    b.insert(b.end(), s.begin(), s.end());
    if (nul) b.push_back(0);
}
inline void Pad(Bytes& b, size_t align) {
    while (b.size() % align) b.push_back(0);
}
inline Bytes Wide(const std::string& s, bool nul = true) {
    Bytes r;
    for (char c : s) {
        r.push_back(uint8_t(c));
        r.push_back(0);
    }
    if (nul) r.insert(r.end(), {0, 0});
    return r;
}
// Position of `needle` in `hay` from `from`, or npos.
inline size_t Find(const Bytes& hay, const Bytes& needle, size_t from = 0) {
    if (needle.empty() || hay.size() < needle.size()) return std::string::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (std::equal(needle.begin(), needle.end(), hay.begin() + long(i))) return i;
    return std::string::npos;
}

// The fixed version record's thirteen fields.
struct FixedFields {
    uint32_t signature = 0xFEEF04BD, strucVersion = 0x00010000;
    uint32_t fileMS = 0x00010002, fileLS = 0x00030004;
    uint32_t productMS = 0x00050006, productLS = 0x00070008;
    uint32_t flagsMask = 0x3F, flags = 0, os = 0x00040004, type = 1, subtype = 0;
    uint32_t dateMS = 0, dateLS = 0;
    Bytes Encode() const {
        Bytes b;
        for (uint32_t v : {signature, strucVersion, fileMS, fileLS, productMS, productLS, flagsMask,
                           flags, os, type, subtype, dateMS, dateLS})
            Put32(b, b.size(), v);
        return b;
    }
};

// One block of a version resource: 16-bit layout (u16 length, u16 value length,
// single-byte key) or 32-bit layout (plus u16 type, UTF-16 key); 4-byte alignment.
inline Bytes VerBlock(bool wide, const std::string& key, const Bytes& value,
                      const std::vector<Bytes>& children = {}, uint16_t type = 0) {
    Bytes b(wide ? 6 : 4, 0);
    if (wide) Append(b, Wide(key));
    else AppendText(b, key);
    Pad(b, 4);
    Append(b, value);
    for (const Bytes& c : children) {
        Pad(b, 4);
        Append(b, c);
    }
    PutU16(b.data(), uint16_t(b.size()));
    PutU16(b.data() + 2, uint16_t(value.size()));
    if (wide) PutU16(b.data() + 4, type);
    return b;
}

inline Bytes StringFileInfoBlock(bool wide, const std::string& company = "Fixture Works") {
    auto text = [&](const std::string& s) { return wide ? Wide(s) : [&] { Bytes t; AppendText(t, s); return t; }(); };
    Bytes table = VerBlock(wide, "040904E4", {},
                           {VerBlock(wide, "CompanyName", text(company), {}, 1),
                            VerBlock(wide, "FileVersion", text("1.2.3.4"), {}, 1)});
    return VerBlock(wide, "StringFileInfo", {}, {table}, 1);
}

inline Bytes VarFileInfoBlock(bool wide) {
    return VerBlock(wide, "VarFileInfo", {}, {VerBlock(wide, "Translation", {0x09, 0x04, 0xE4, 0x04})}, 1);
}

// A whole version resource; `varFirst` puts VarFileInfo before StringFileInfo.
inline Bytes VersionResource(bool wide, const FixedFields& fixed = {}, bool varFirst = false,
                             bool withStrings = true) {
    std::vector<Bytes> children;
    if (withStrings) children.push_back(StringFileInfoBlock(wide));
    Bytes var = VarFileInfoBlock(wide);
    if (varFirst) children.insert(children.begin(), var);
    else children.push_back(var);
    return VerBlock(wide, "VS_VERSION_INFO", fixed.Encode(), children);
}

// Where the string-information block of `resource` (placed at `at` in `file`) is,
// as the reader should hand it out: from its key, as long as its child.
struct ExpectedBlock {
    size_t keyPos = 0;
    uint16_t length = 0;
};
inline ExpectedBlock FindStringBlock(const Bytes& file, bool wide, size_t from = 0) {
    Bytes key = wide ? Wide("StringFileInfo", false) : Bytes{'S', 't', 'r', 'i', 'n', 'g', 'F', 'i', 'l', 'e', 'I', 'n', 'f', 'o', 0};
    size_t k = Find(file, key, from);
    if (k == std::string::npos) return {};
    size_t header = wide ? 6 : 4;
    return {k, GetU16(file.data() + k - header)};
}
inline Bytes Slice(const Bytes& b, size_t from, size_t n) {
    Bytes r(n, 0);
    for (size_t i = 0; i < n && from + i < b.size(); ++i) r[i] = b[from + i];
    return r;
}

// An MS-DOS header pointing at a new header at 0x80.
inline Bytes MzStub(uint32_t newHeader = 0x80, uint16_t relocOffset = 0x40) {
    Bytes b(newHeader, 0);
    b[0] = 'M';
    b[1] = 'Z';
    PutU16(b.data() + 24, relocOffset);
    PutU32(b.data() + 60, newHeader);
    return b;
}

// ---- NE -----------------------------------------------------------------------------

struct NeSpec {
    std::optional<Bytes> version;   // the version resource, or none
    bool namedVersionType = false;  // "VS_FILE_INFO" as a type name instead of id 16
    bool otherTypeFirst = true;     // an icon type with two resources before it
    bool noResources = false;       // resource table offset equal to the resident names'
    uint16_t shift = 4;
    std::vector<std::string> importedNames{"KERNEL", "_DEBUG", "USER", "GDI"};
    uint16_t modRefCount = 3;
};

inline Bytes BuildNe(const NeSpec& s) {
    constexpr size_t kNe = 0x80;
    Bytes f = MzStub(kNe);
    Bytes ne(64, 0);
    ne[0] = 'N';
    ne[1] = 'E';
    // Tables behind the header, offsets relative to it.
    Bytes tables;
    const size_t segTab = 64;
    tables.resize(8);  // one segment entry
    const size_t resTab = 64 + tables.size();

    struct Type {
        uint16_t id;
        std::vector<std::pair<uint16_t, uint16_t>> names;  // unit offset, unit length
    };
    std::vector<Type> types;
    const uint32_t unit = 1u << s.shift;
    // Resource data goes at the end, aligned; offsets are patched once known.
    Bytes res;
    if (!s.noResources) {
        // Table size: shift, types, terminator, type names, terminator byte.
        size_t typeCount = (s.otherTypeFirst ? 1 : 0) + (s.version ? 1 : 0);
        size_t entries = (s.otherTypeFirst ? 2 : 0) + (s.version ? 1 : 0);
        size_t namesAt = 2 + 8 * typeCount + 12 * entries + 2;
        if (s.otherTypeFirst) types.push_back({0x8003, {{0, 1}, {0, 1}}});
        if (s.version) types.push_back({uint16_t(s.namedVersionType ? namesAt : 0x8010), {{0, 1}}});
        Bytes table;
        Put16(table, 0, s.shift);
        for (const Type& t : types) {
            size_t at = table.size();
            Put16(table, at, t.id);
            Put16(table, at + 2, uint16_t(t.names.size()));
            Put32(table, at + 4, 0);
            table.resize(at + 8 + 12 * t.names.size(), 0);
        }
        Put16(table, table.size(), 0);
        if (s.namedVersionType) {
            table.push_back(12);
            AppendText(table, "VS_FILE_INFO", false);
        }
        table.push_back(0);
        Append(tables, table);
    }
    const size_t resNames = 64 + tables.size();
    tables.push_back(7);
    AppendText(tables, "FIXTURE", false);
    tables.insert(tables.end(), {0, 0, 0});
    const size_t modRefTab = 64 + tables.size();
    // Module references point into the imported-name table.
    size_t impOff = 1;
    for (uint16_t i = 0; i < s.modRefCount; ++i) {
        Put16(tables, tables.size(), uint16_t(impOff));
        if (i < s.importedNames.size()) impOff += 1 + s.importedNames[i].size();
    }
    const size_t impTab = 64 + tables.size();
    tables.push_back(0);
    for (const std::string& n : s.importedNames) {
        tables.push_back(uint8_t(n.size()));
        AppendText(tables, n, false);
    }
    tables.push_back(0);
    const size_t entryTab = 64 + tables.size();
    tables.insert(tables.end(), {0, 0});
    const size_t nonResFile = kNe + 64 + tables.size();
    tables.push_back(7);
    AppendText(tables, "Fixture", false);
    tables.insert(tables.end(), {0, 0, 0});

    PutU16(ne.data() + 4, uint16_t(entryTab));
    PutU16(ne.data() + 28, 1);  // segments
    PutU16(ne.data() + 30, s.modRefCount);
    PutU16(ne.data() + 34, uint16_t(segTab));
    PutU16(ne.data() + 36, uint16_t(s.noResources ? resNames : resTab));
    PutU16(ne.data() + 38, uint16_t(resNames));
    PutU16(ne.data() + 40, uint16_t(modRefTab));
    PutU16(ne.data() + 42, uint16_t(impTab));
    PutU32(ne.data() + 44, uint32_t(nonResFile));
    PutU16(ne.data() + 50, s.shift);
    ne[54] = 2;  // Windows
    Append(f, ne);
    Append(f, tables);

    if (!s.noResources) {
        // Lay out resource data: the icons, then the version resource.
        size_t entryPos = kNe + resTab + 2;
        for (const Type& t : types) {
            for (size_t i = 0; i < t.names.size(); ++i) {
                while (f.size() % unit) f.push_back(0);
                Bytes data = (t.id == 0x8003) ? Bytes(20, uint8_t(0x11 * (i + 1))) : *s.version;
                size_t units = (data.size() + unit - 1) / unit;
                size_t e = entryPos + 8 + 12 * i;
                PutU16(f.data() + e, uint16_t(f.size() / unit));
                PutU16(f.data() + e + 2, uint16_t(units));
                PutU16(f.data() + e + 4, 0x0030);
                PutU16(f.data() + e + 6, uint16_t(0x8001 + i));
                Append(f, data);
                f.resize(f.size() + (units * unit - data.size()), 0);
            }
            entryPos += 8 + 12 * t.names.size();
        }
    }
    return f;
}

// ---- LE -----------------------------------------------------------------------------

// An LE file of `total` bytes with the given payloads placed at their offsets.
inline Bytes BuildLe(size_t total, const std::vector<std::pair<size_t, Bytes>>& placed) {
    Bytes f = MzStub(0x80);
    f.resize(std::max<size_t>(total, 0x80 + 64), 0);
    f[0x80] = 'L';
    f[0x81] = 'E';
    for (const auto& [at, bytes] : placed) {
        if (f.size() < at + bytes.size()) f.resize(at + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), f.begin() + long(at));
    }
    return f;
}

// ---- PE (mingw-w64) -----------------------------------------------------------------

inline bool HaveMingw() {
    return std::system("command -v i686-w64-mingw32-gcc >/dev/null 2>&1 && "
                       "command -v x86_64-w64-mingw32-gcc >/dev/null 2>&1 && "
                       "command -v i686-w64-mingw32-windres >/dev/null 2>&1 && "
                       "command -v x86_64-w64-mingw32-objcopy >/dev/null 2>&1") == 0;
}
constexpr char kNoMingw[] =
    "mingw-w64 cross toolchain not installed (scripts/deps.sh installs it); PE fixtures skipped";

inline const char kPeProgram[] =
    "#include <windows.h>\n"
    "int main(void) { MessageBoxA(0, \"x\", \"y\", 0); return GetTickCount() == 0; }\n";

inline std::string RcVersion(bool varFirst) {
    std::string sfi =
        "  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904b0\"\n    BEGIN\n"
        "      VALUE \"CompanyName\", \"Fixture Works\"\n"
        "      VALUE \"FileDescription\", \"Reader fixture\"\n    END\n  END\n";
    std::string vfi = "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\n";
    return "1 VERSIONINFO\nFILEVERSION 1,2,3,4\nPRODUCTVERSION 5,6,7,8\nFILEFLAGSMASK 0x3f\n"
           "FILEFLAGS 0\nFILEOS 0x40004\nFILETYPE 1\nFILESUBTYPE 0\nBEGIN\n" +
           (varFirst ? vfi + sfi : sfi + vfi) + "END\n";
}
inline const char kRcDataOnly[] = "7 RCDATA\nBEGIN\n  \"fixture data\\0\"\nEND\n";

struct PeSpec {
    int bits = 32;
    std::string rc;               // resource script, empty for none
    bool importsRenamed = false;  // the import tables in a section not named .idata
};

// Builds `name` in `dir`; false (with the tool output in `log`) when a tool failed.
inline bool BuildPe(const std::string& dir, const std::string& name, const PeSpec& s,
                    std::string* log = nullptr) {
    const std::string prefix = s.bits == 64 ? "x86_64-w64-mingw32-" : "i686-w64-mingw32-";
    const std::string c = dir + "/" + name + ".c", rc = dir + "/" + name + ".rc",
                      res = dir + "/" + name + ".res.o", exe = dir + "/" + name,
                      out = dir + "/" + name + ".log";
    WriteText(c, kPeProgram);
    std::string cmd;
    if (!s.rc.empty()) {
        WriteText(rc, s.rc);
        cmd += prefix + "windres '" + rc + "' -O coff -o '" + res + "' && ";
    }
    cmd += prefix + "gcc -s -O1 -o '" + exe + "' '" + c + "'" + (s.rc.empty() ? "" : " '" + res + "'");
    if (s.importsRenamed)
        cmd += " && x86_64-w64-mingw32-objcopy --rename-section .idata=.imptab '" + exe + "'";
    int rcode = std::system(("(" + cmd + ") >'" + out + "' 2>&1").c_str());
    if (log) {
        Bytes l = ReadFile(out);
        log->assign(l.begin(), l.end());
    }
    return rcode == 0;
}

// The imported module names in file order, as binutils' objdump lists them.
inline std::vector<std::string> ObjdumpDllNames(const std::string& exe) {
    std::vector<std::string> names;
    FILE* p = popen(("x86_64-w64-mingw32-objdump -p '" + exe + "' 2>/dev/null").c_str(), "r");
    if (!p) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        auto at = l.find("DLL Name: ");
        if (at == std::string::npos) continue;
        std::string n = l.substr(at + 10);
        while (!n.empty() && (n.back() == '\n' || n.back() == '\r' || n.back() == ' ')) n.pop_back();
        names.push_back(n);
    }
    pclose(p);
    return names;
}

}  // namespace corvane::fixtures

namespace corvane::fixtures {

// A hand-made PE image: signature, file header without optional header, and the
// given sections laid out at their raw offsets.
struct PeSection {
    std::string name;
    uint32_t va = 0, raw = 0;
    Bytes data;
};
inline Bytes BuildPeBytes(const std::vector<PeSection>& sections) {
    Bytes f = MzStub(0x80);
    f.resize(0x80 + 24, 0);
    f[0x80] = 'P';
    f[0x81] = 'E';
    PutU16(f.data() + 0x84, 0x014C);
    PutU16(f.data() + 0x86, uint16_t(sections.size()));
    PutU16(f.data() + 0x94, 0);  // no optional header
    for (const PeSection& s : sections) {
        Bytes h(40, 0);
        std::copy(s.name.begin(), s.name.begin() + long(std::min<size_t>(8, s.name.size())), h.begin());
        PutU32(h.data() + 8, uint32_t(s.data.size()));
        PutU32(h.data() + 12, s.va);
        PutU32(h.data() + 16, uint32_t(s.data.size()));
        PutU32(h.data() + 20, s.raw);
        Append(f, h);
    }
    if (f.size() < 0x80 + 64) f.resize(0x80 + 64, 0);
    for (const PeSection& s : sections) {
        if (f.size() < s.raw + s.data.size()) f.resize(s.raw + s.data.size(), 0);
        std::copy(s.data.begin(), s.data.end(), f.begin() + long(s.raw));
    }
    return f;
}

// An import section at `va`: one descriptor per name, then the names.
inline Bytes ImportSection(uint32_t va, const std::vector<std::string>& names) {
    Bytes d(20 * (names.size() + 1), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        PutU32(d.data() + 20 * i + 12, uint32_t(va + d.size()));
        AppendText(d, names[i]);
    }
    return d;
}

// A hand-made PE image whose .rsrc section ends with the version resource `res`
// (root, name and language directories, one data entry), behind an .idata section
// naming `imports`.
inline Bytes BuildPeWithVersion(const Bytes& res, const std::vector<std::string>& imports = {"KERNEL32.dll"}) {
    constexpr uint32_t kRsrcVa = 0x3000, kIdataVa = 0x2000;
    Bytes rsrc(0x58, 0);
    PutU16(rsrc.data() + 14, 1);                 // root: one id entry
    PutU32(rsrc.data() + 16, 16);                // the version type
    PutU32(rsrc.data() + 20, 0x80000018);        // -> name level
    PutU16(rsrc.data() + 0x18 + 14, 1);
    PutU32(rsrc.data() + 0x18 + 16, 1);
    PutU32(rsrc.data() + 0x18 + 20, 0x80000030);  // -> language level
    PutU16(rsrc.data() + 0x30 + 14, 1);
    PutU32(rsrc.data() + 0x30 + 16, 0x409);
    PutU32(rsrc.data() + 0x30 + 20, 0x48);        // -> data entry
    PutU32(rsrc.data() + 0x48, kRsrcVa + 0x58);
    PutU32(rsrc.data() + 0x4C, uint32_t(res.size()));
    Append(rsrc, res);
    return BuildPeBytes({{".idata", kIdataVa, 0x100, ImportSection(kIdataVa, imports)}, {".rsrc", kRsrcVa, 0x200, rsrc}});
}

// `file` cut `into` bytes behind the key of its string-information block, so that
// the block runs past the end of the file.
inline Bytes CutInsideStringBlock(const Bytes& file, bool wide, size_t into = 40) {
    ExpectedBlock b = FindStringBlock(file, wide);
    return Bytes(file.begin(), file.begin() + long(b.keyPos + into));
}

}  // namespace corvane::fixtures
