// cvadmin exeinfo FILE... [--json]: what the client's version reader finds in program
// files: the format, the result of the version step and of the import step, the fixed
// version record, the string-information block's length and CRC-32, the imports.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/crc32.h"
#include "host/file.h"
#include "tools/commands.h"
#include "tools/inventory.h"
#include "verinfo/verinfo.h"
#include "verinfo/strinfo.h"

namespace corvane::tools {
namespace {

// One field of the fixed version record: its byte offset, its label in the text output and its key
// in the JSON output.
struct FieldName {
    size_t offset;
    const char* text;  // for the text form
    const char* json;
};
// Both output forms print the fields in this order, each read as a 32-bit value at its offset in
// the fixed record.
constexpr FieldName kFields[] = {
    {kFfiSignature, "signature", "signature"},
    {kFfiStrucVersion, "structure version", "structureVersion"},
    {kFfiFileVersionMS, "file version high", "fileVersionHigh"},
    {kFfiFileVersionLS, "file version low", "fileVersionLow"},
    {kFfiProductVersionMS, "product version high", "productVersionHigh"},
    {kFfiProductVersionLS, "product version low", "productVersionLow"},
    {kFfiFileFlagsMask, "file flags mask", "fileFlagsMask"},
    {kFfiFileFlags, "file flags", "fileFlags"},
    {kFfiFileOS, "target system", "fileOS"},
    {kFfiFileType, "file type", "fileType"},
    {kFfiFileSubtype, "file subtype", "fileSubtype"},
    {kFfiFileDateMS, "file date high", "fileDateHigh"},
    {kFfiFileDateLS, "file date low", "fileDateLow"},
};

// The default branch covers ExeFormat::None and any other value, printing "none".
const char* FormatName(ExeFormat f) {
    switch (f) {
        case ExeFormat::NE: return "NE";
        case ExeFormat::LE: return "LE";
        case ExeFormat::PE: return "PE";
        default: return "none";
    }
}

// Formats 0x and eight upper-case hex digits: for example, 4660 gives "0x00001234". The 16-byte
// buffer holds those 10 characters and the NUL.
std::string Hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(v));
    return b;
}

// Holds everything ReadVersionInfoFrom fills in for one file. The fixed record starts zeroed, so a
// file without one prints all zeros.
struct Finding {
    ExeReport report;
    std::array<uint8_t, kFixedFileInfoSize> fixed{};
    std::vector<uint8_t> block, imports;
    uint16_t blockLength = 0, importsLength = 0;
};

// Text form: the file name on its own line, then the findings indented two spaces and the record's
// fields four.
std::string Text(const std::string& file, const Finding& f) {
    const uint8_t* x = f.fixed.data();
    std::string out = file + "\n";
    out += std::string("  format: ") + FormatName(f.report.format) + "\n";
    out += "  version step: " + std::to_string(f.report.versionResult) + "\n";
    out += "  import step: " + std::to_string(f.report.importResult) + "\n";
    out += "  fixed record:\n";
    for (const FieldName& n : kFields) out += std::string("    ") + n.text + ": " + Hex8(GetU32(x + n.offset)) + "\n";
    // The high and low words together give the dotted version, for both the file version and the
    // product version.
    out += "    file version: " + DottedVersion(GetU32(x + kFfiFileVersionMS), GetU32(x + kFfiFileVersionLS)) + "\n";
    out += "    product version: " + DottedVersion(GetU32(x + kFfiProductVersionMS), GetU32(x + kFfiProductVersionLS)) + "\n";
    // The length shown is the one the reader reported, while the CRC-32 is computed over the bytes
    // held in block.
    out += "  string information: " + std::to_string(f.blockLength) + " bytes, CRC-32 " +
           Hex8(Crc32(f.block)) + "\n";
    out += VersionStringsText(DecodeStringInfo(f.block), "    ");
    out += "  imports:";
    // All import names go on one line, each preceded by a space.
    for (const std::string& name : SplitImportList(f.imports)) out += " " + name;
    return out + "\n";
}

// JSON form: one object per file, with the record's fields in decimal where the text form shows
// hex.
std::string Json(const std::string& file, const Finding& f) {
    const uint8_t* x = f.fixed.data();
    std::string out = "{\"file\":" + JsonString(file) + ",\"format\":" + JsonString(FormatName(f.report.format)) +
                      ",\"versionResult\":" + std::to_string(f.report.versionResult) +
                      ",\"importResult\":" + std::to_string(f.report.importResult) + ",\"fixed\":{";
    // A comma goes before every field except the first.
    for (size_t i = 0; i < std::size(kFields); ++i)
        out += std::string(i ? "," : "") + "\"" + kFields[i].json + "\":" + std::to_string(GetU32(x + kFields[i].offset));
    out += "},\"fileVersion\":" + JsonString(DottedVersion(GetU32(x + kFfiFileVersionMS), GetU32(x + kFfiFileVersionLS)));
    out += ",\"productVersion\":" +
           JsonString(DottedVersion(GetU32(x + kFfiProductVersionMS), GetU32(x + kFfiProductVersionLS)));
    out += ",\"stringInfo\":{\"length\":" + std::to_string(f.blockLength) +
           ",\"crc32\":" + std::to_string(Crc32(f.block)) +
           "},\"strings\":" + VersionStringsJson(DecodeStringInfo(f.block)) + ",\"imports\":[";
    const auto names = SplitImportList(f.imports);
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + JsonString(names[i]);
    return out + "]}";
}

// Each argument beginning with '-' must be --json, and all the others are files. An unreadable
// file fails but the loop goes on, so the exit code is 1 once any file fails. Results are
// collected and written in one piece at the end, so error messages on standard error come before
// all of them.
int ExeinfoCommand(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> files;
    for (const std::string& a : args) {
        if (a == "--json") json = true;
        else if (!a.empty() && a[0] == '-') return UsageFail("exeinfo: unknown option '" + a + "'");
        else files.push_back(a);
    }
    if (files.empty()) return UsageFail("exeinfo: a program file is needed");

    int code = 0;
    // With --json the results form one array, opened here and closed after the loop.
    std::string out = json ? "[" : "";
    bool first = true;
    for (const std::string& file : files) {
        host::File f;
        // Share::ReadWrite lets other programs keep the file open, and a missing file gets its own
        // message.
        if (!f.OpenHost(file, host::Access::Read, host::Share::ReadWrite)) {
            code = Fail(file + (f.LastError() == host::FileError::NotFound ? ": no such file" : ": cannot be read"));
            continue;
        }
        uint64_t size = 0;
        // A one-byte read at offset 0 makes a directory fail here rather than in the version
        // reader.
        std::array<uint8_t, 1> probe{};
        if (!f.Size(&size) || f.ReadAt(0, probe) < 0) {
            code = Fail(file + ": cannot be read (a directory?)");
            continue;
        }
        Finding found;
        FileExeSource source(f);
        ReadVersionInfoFrom(source, found.fixed, &found.block, &found.blockLength, &found.imports,
                            &found.importsLength, &found.report);
        // A file with no program header still gets its zeroed entry in the output, but the exit
        // code becomes 1.
        if (found.report.format == ExeFormat::None)
            code = Fail(file + ": not a program file with an NE, LE or PE header");
        if (json) {
            out += (first ? "" : ",") + Json(file, found);
        } else {
            out += Text(file, found);
        }
        // first is cleared only after an entry is added, so a file skipped by continue never
        // causes a leading comma.
        first = false;
    }
    if (json) out += "]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return code;
}

// Registered without a details function, so help shows the usage line alone.
const CommandRegistrar kExeinfo("exeinfo", ExeinfoCommand,
                                "exeinfo FILE... [--json]  version information and imports of program files");

}  // namespace
}  // namespace corvane::tools
