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

namespace corvane::tools {
namespace {

std::string Hex(uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, unsigned(v));
    return b;
}

std::string Field(const uint8_t* rec, size_t off, size_t n) {
    return std::string(FieldText(std::span<const uint8_t>(rec + off, n)));
}

int32_t ObjectSize(ObjectPool pool, int id) { return id > 0 && id <= 0x7FFF ? hDCGetObjectSize(pool, ObjectId(id)) : -1; }

int PrintRequests(const InventoryView& view, bool json, std::string* out, std::string* error) {
    RequestList ver, str;
    if (!ReadRequestList(view.pool, kVersionListId, verrec::kSize, &ver, error) ||
        !ReadRequestList(view.pool, kStringsListId, strrec::kSize, &str, error))
        return 0;
    const bool verDone = ver.flags & kStampCleared, strDone = str.flags & kStampCleared;
    if (!json) {
        *out += "version requests: " + std::to_string(ver.count) + (verDone ? ", done" : ", pending") + ", dated " +
                DosDateText(ver.date) + "\n";
        if (ver.present < ver.count) *out += "  (only " + std::to_string(ver.present) + " records present)\n";
        for (size_t i = 0; i < ver.present; ++i) {
            const uint8_t* r = ver.records.data() + i * verrec::kSize;
            const uint16_t id = GetU16(r + verrec::kDataId);
            *out += "  " + Field(r, verrec::kPath, verrec::kPathSize);
            std::string ln = Field(r, verrec::kLongName, verrec::kLongNameSize);
            if (!ln.empty()) *out += "  long name \"" + ln + "\"";
            *out += "\n    version " + DottedVersion(GetU32(r + verrec::kFileVersionMS), GetU32(r + verrec::kFileVersionLS)) +
                    "  CRC-32 " + Hex(GetU32(r + verrec::kCrc), 8) + "  flags " + Hex(r[verrec::kFlags], 2);
            if (id == 0 || id == kNoDataObject) *out += "  no data object";
            else
                *out += "  object " + std::to_string(id) + " (" + std::to_string(ObjectSize(view.pool, id)) +
                        " bytes: strings " + std::to_string(GetU16(r + verrec::kBlockLength)) + " at " +
                        std::to_string(GetU32(r + verrec::kBlockOffset)) + ", imports " +
                        std::to_string(GetU16(r + verrec::kImportsLength)) + " at " +
                        std::to_string(GetU32(r + verrec::kImportsOffset)) + ")";
            *out += "\n";
        }
        *out += "strings requests: " + std::to_string(str.count) + (strDone ? ", done" : ", pending") + ", dated " +
                DosDateText(str.date) + "\n";
        if (str.present < str.count) *out += "  (only " + std::to_string(str.present) + " records present)\n";
        for (size_t i = 0; i < str.present; ++i) {
            const uint8_t* r = str.records.data() + i * strrec::kSize;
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
    auto idJson = [](int id) { return id > 0 && id != kNoDataObject ? std::to_string(id) : std::string("null"); };
    auto sizeJson = [&](int id) {
        int32_t s = ObjectSize(view.pool, id);
        return s >= 0 && id != kNoDataObject ? std::to_string(s) : std::string("null");
    };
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
                ",\"flags\":" + std::to_string(r[verrec::kFlags]) + "}";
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

const InventorySectionRegistrar kRequestsSection("--requests", "requests", PrintRequests,
                                                 "the version and strings request lists");

}  // namespace
}  // namespace corvane::tools
