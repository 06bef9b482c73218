// `cvadmin inventory FILE --requests`: the version and strings request lists with
// what the client filled in.
#include <cstdio>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/text.h"
#include "tmshare/invread.h"
#include "tmshare/tminv.h"
#include "tmshare/verdata.h"
#include "tools/inventory.h"
#include "verinfo/strinfo.h"
#include "verinfo/verinfo.h"

namespace corvane::tools {
namespace {

// The '*' width takes the digit count from digits. For example, (0x1A, 2) gives "0x1A" and (5, 8)
// gives "0x00000005"; a value wider than digits is not cut.
std::string Hex(uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, unsigned(v));
    return b;
}

// What a version record's data object holds: the decoded strings and the imports.
struct VersionData {
    std::vector<VersionString> strings;
    std::vector<std::string> imports;
};

// Returns empty strings and imports when there is no usable object: an id of 0, kNoDataObject,
// above 0x7FFF, or an object that does not read as Sound.
VersionData ReadVersionData(ObjectPool pool, const uint8_t* r) {
    VersionData d;
    const uint16_t id = GetU16(r + verrec::kDataId);
    std::vector<uint8_t> obj;
    if (id == 0 || id == kNoDataObject || id > 0x7FFF || ReadWholeObject(pool, ObjectId(id), &obj) != ObjectState::Sound)
        return d;
    // Locates a part by the record's offset and length fields. A part that would run past the
    // object's end becomes an empty span; for example, offset 100 with length 40 in a 120-byte
    // object. The 64-bit sum cannot wrap.
    auto part = [&](size_t offsetField, size_t lengthField) {
        const uint64_t at = GetU32(r + offsetField), n = GetU16(r + lengthField);
        return at + n <= obj.size() ? std::span<const uint8_t>(obj).subspan(size_t(at), size_t(n))
                                    : std::span<const uint8_t>();
    };
    // Each part is decoded only when its bit is set in the record's flag byte.
    if (r[verrec::kFlags] & kVerHasBlock) d.strings = DecodeStringInfo(part(verrec::kBlockOffset, verrec::kBlockLength));
    if (r[verrec::kFlags] & kVerHasImports) d.imports = SplitImportList(part(verrec::kImportsOffset, verrec::kImportsLength));
    return d;
}

// Text of a fixed-size field of a record, as FieldText reads it.
std::string Field(const uint8_t* rec, size_t off, size_t n) {
    return std::string(FieldText(std::span<const uint8_t>(rec + off, n)));
}

// Ids outside 1..0x7FFF give -1 without asking the pool.
int32_t ObjectSize(ObjectPool pool, int id) { return id > 0 && id <= 0x7FFF ? hDCGetObjectSize(pool, ObjectId(id)) : -1; }

int PrintRequests(const InventoryView& view, bool json, std::string* out, std::string* error) {
    // Both lists must read. On failure ReadRequestList leaves its message in error, and the whole
    // inventory fails.
    RequestList ver, str;
    if (!ReadRequestList(view.pool, kVersionListId, verrec::kSize, &ver, error) ||
        !ReadRequestList(view.pool, kStringsListId, strrec::kSize, &str, error))
        return 0;
    std::vector<VersionData> data;
    // Data objects are read once, up front; data[i] lines up with record i for both outputs.
    for (size_t i = 0; i < ver.present; ++i) data.push_back(ReadVersionData(view.pool, ver.records.data() + i * verrec::kSize));
    // A list counts as done when its stamp carries the cleared flag.
    const bool verDone = ver.flags & kStampCleared, strDone = str.flags & kStampCleared;
    if (!json) {
        *out += "version requests: " + std::to_string(ver.count) + (verDone ? ", done" : ", pending") + ", dated " +
                DosDateText(ver.date) + "\n";
        // count is what the stamp claims and present is how many records were loaded; only the
        // present records are listed.
        if (ver.present < ver.count) *out += "  (only " + std::to_string(ver.present) + " records present)\n";
        for (size_t i = 0; i < ver.present; ++i) {
            const uint8_t* r = ver.records.data() + i * verrec::kSize;
            const uint16_t id = GetU16(r + verrec::kDataId);
            *out += "  " + Field(r, verrec::kPath, verrec::kPathSize);
            std::string ln = Field(r, verrec::kLongName, verrec::kLongNameSize);
            if (!ln.empty()) *out += "  long name \"" + ln + "\"";
            *out += "\n    version " + DottedVersion(GetU32(r + verrec::kFileVersionMS), GetU32(r + verrec::kFileVersionLS)) +
                    "  CRC-32 " + Hex(GetU32(r + verrec::kCrc), 8) + "  flags " + Hex(r[verrec::kFlags], 2);
            // Version data ids are read unsigned, and both 0 and kNoDataObject mean no object.
            if (id == 0 || id == kNoDataObject) *out += "  no data object";
            else
                *out += "  object " + std::to_string(id) + " (" + std::to_string(ObjectSize(view.pool, id)) +
                        " bytes: strings " + std::to_string(GetU16(r + verrec::kBlockLength)) + " at " +
                        std::to_string(GetU32(r + verrec::kBlockOffset)) + ", imports " +
                        std::to_string(GetU16(r + verrec::kImportsLength)) + " at " +
                        std::to_string(GetU32(r + verrec::kImportsOffset)) + ")";
            *out += "\n" + VersionStringsText(data[i].strings, "    ");
            if (!data[i].imports.empty()) {
                *out += "    imports:";
                for (const std::string& name : data[i].imports) *out += " " + name;
                *out += "\n";
            }
        }
        *out += "strings requests: " + std::to_string(str.count) + (strDone ? ", done" : ", pending") + ", dated " +
                DosDateText(str.date) + "\n";
        if (str.present < str.count) *out += "  (only " + std::to_string(str.present) + " records present)\n";
        for (size_t i = 0; i < str.present; ++i) {
            const uint8_t* r = str.records.data() + i * strrec::kSize;
            // Strings data ids are read signed, and 0 or any negative value means no object.
            const int16_t id = GetI16(r + strrec::kDataId);
            *out += "  " + Field(r, strrec::kPath, strrec::kPathSize);
            std::string ln = Field(r, strrec::kLongName, strrec::kLongNameSize);
            if (!ln.empty()) *out += "  long name \"" + ln + "\"";
            *out += "\n    CRC-32 " + Hex(GetU32(r + strrec::kCrc), 8);
            if (id <= 0) *out += "  no strings object";
            else *out += "  object " + std::to_string(id) + " (" + std::to_string(ObjectSize(view.pool, id)) + " bytes)";
            *out += "\n";
        }
        return 1;
    }
    // Null for a non-positive id or kNoDataObject, otherwise the id as a number.
    auto idJson = [](int id) { return id > 0 && id != kNoDataObject ? std::to_string(id) : std::string("null"); };
    // Null when ObjectSize reports a negative size, or for kNoDataObject.
    auto sizeJson = [&](int id) {
        int32_t s = ObjectSize(view.pool, id);
        return s >= 0 && id != kNoDataObject ? std::to_string(s) : std::string("null");
    };
    // Stamp members shared by both lists. A date of 0 becomes null, but 0xFFFF still becomes the
    // string "unknown".
    auto stampJson = [](const RequestList& l, bool done) {
        return "\"count\":" + std::to_string(l.count) + ",\"present\":" + std::to_string(l.present) +
               ",\"date\":" + (l.date ? JsonString(DosDateText(l.date)) : std::string("null")) +
               ",\"flags\":" + std::to_string(l.flags) + ",\"done\":" + (done ? "true" : "false");
    };
    *out += "{\"version\":{" + stampJson(ver, verDone) + ",\"records\":[";
    for (size_t i = 0; i < ver.present; ++i) {
        const uint8_t* r = ver.records.data() + i * verrec::kSize;
        const uint16_t id = GetU16(r + verrec::kDataId);
        *out += std::string(i ? "," : "") + "{\"path\":" + JsonString(Field(r, verrec::kPath, verrec::kPathSize)) +
                ",\"longName\":" + JsonString(Field(r, verrec::kLongName, verrec::kLongNameSize)) +
                ",\"fileVersionHigh\":" + std::to_string(GetU32(r + verrec::kFileVersionMS)) +
                ",\"fileVersionLow\":" + std::to_string(GetU32(r + verrec::kFileVersionLS)) +
                ",\"crc32\":" + std::to_string(GetU32(r + verrec::kCrc)) + ",\"object\":" + idJson(id) +
                ",\"objectSize\":" + sizeJson(id) +
                ",\"stringInfoOffset\":" + std::to_string(GetU32(r + verrec::kBlockOffset)) +
                ",\"stringInfoLength\":" + std::to_string(GetU16(r + verrec::kBlockLength)) +
                ",\"importsOffset\":" + std::to_string(GetU32(r + verrec::kImportsOffset)) +
                ",\"importsLength\":" + std::to_string(GetU16(r + verrec::kImportsLength)) +
                ",\"flags\":" + std::to_string(r[verrec::kFlags]) +
                ",\"fileVersion\":" + JsonString(DottedVersion(GetU32(r + verrec::kFileVersionMS), GetU32(r + verrec::kFileVersionLS))) +
                ",\"strings\":" + VersionStringsJson(data[i].strings) + ",\"imports\":[";
        for (size_t k = 0; k < data[i].imports.size(); ++k) *out += (k ? "," : "") + JsonString(data[i].imports[k]);
        *out += "]}";
    }
    *out += "]},\"strings\":{" + stampJson(str, strDone) + ",\"records\":[";
    for (size_t i = 0; i < str.present; ++i) {
        const uint8_t* r = str.records.data() + i * strrec::kSize;
        const int16_t id = GetI16(r + strrec::kDataId);
        *out += std::string(i ? "," : "") + "{\"path\":" + JsonString(Field(r, strrec::kPath, strrec::kPathSize)) +
                ",\"longName\":" + JsonString(Field(r, strrec::kLongName, strrec::kLongNameSize)) +
                ",\"crc32\":" + std::to_string(GetU32(r + strrec::kCrc)) + ",\"object\":" + idJson(id) +
                ",\"objectSize\":" + (id > 0 ? sizeJson(id) : std::string("null")) + "}";
    }
    *out += "]}}";
    return 1;
}

}  // namespace

// One line per string. The table name appears only in the JSON form.
std::string VersionStringsText(const std::vector<VersionString>& strings, const std::string& indent) {
    std::string out;
    for (const VersionString& v : strings) out += indent + v.key + ": " + v.value + "\n";
    return out;
}

// JSON array of {"table","name","value"} objects, all escaped by JsonString.
std::string VersionStringsJson(const std::vector<VersionString>& strings) {
    std::string out = "[";
    for (size_t i = 0; i < strings.size(); ++i)
        out += std::string(i ? "," : "") + "{\"table\":" + JsonString(strings[i].table) +
               ",\"name\":" + JsonString(strings[i].key) + ",\"value\":" + JsonString(strings[i].value) + "}";
    return out + "]";
}

namespace {

// Registers --requests, with no argument words.
const InventorySectionRegistrar kRequestsSection("--requests", "requests", PrintRequests,
                                                 "the version and strings request lists");

}  // namespace
}  // namespace corvane::tools
