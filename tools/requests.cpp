// cvadmin requests RESULTFILE --version PATH [--long NAME] | --strings PATH [--long NAME] ...
// Places version and strings requests in a machine's result file as the site's
// processing does: each record behind the list's last one, the count in the stamp
// raised and the done flag cleared, so that the client fulfils them on its next run.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/text.h"
#include "host/dosnames.h"
#include "host/file.h"
#include "tmshare/tminv.h"
#include "tmshare/verdata.h"
#include "tmshare/invread.h"
#include "tools/commands.h"
#include "tools/inventory.h"

namespace corvane::tools {
namespace {

struct Request {
    bool version = true;
    std::string path, longName;
};

int RequestsCommand(const std::vector<std::string>& args) {
    std::string file;
    std::vector<Request> requests;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--version" || a == "--strings") {
            if (i + 1 >= args.size()) return UsageFail(a + " needs a DOS path");
            requests.push_back({a == "--version", args[++i], ""});
        } else if (a == "--long") {
            if (requests.empty() || i + 1 >= args.size()) return UsageFail("--long follows --version PATH or --strings PATH and takes a name");
            requests.back().longName = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return UsageFail("requests: unknown option '" + a + "'");
        } else if (file.empty()) {
            file = a;
        } else {
            return UsageFail("requests: one result file at a time");
        }
    }
    if (file.empty() || requests.empty()) return UsageFail("requests: a result file and a --version or --strings PATH are needed");

    // The fields are fixed: a value that does not fit is refused, not cut into
    // another file's name.
    for (const Request& r : requests) {
        const size_t longMax = (r.version ? verrec::kLongNameSize : strrec::kLongNameSize) - 1;
        if (r.path.empty() || r.path.size() > verrec::kPathSize - 1)
            return Fail("path '" + r.path + "' must have 1 to 255 characters");
        if (r.longName.size() > longMax)
            return Fail("long name '" + r.longName + "' is longer than " + std::to_string(longMax) + " characters");
    }

    const std::string dos = host::ToDosPath(file);
    if (dos.empty() || !host::Exists(dos)) return Fail(file + ": no such file");
    if (host::IsDirectory(dos)) return Fail(file + ": is a directory, not a result file");
    ObjectPool pool = hDCOpenObjectPool(dos, kPoolReadWrite, 0);
    if (!pool) return Fail(file + ": cannot be opened for writing (unreadable, in use, or not a pool file)");
    // Only a command that placed its requests compacts the file: a damaged one is left
    // as it was found.
    struct Closer {
        ObjectPool p;
        uint16_t compactPercent = 100;
        ~Closer() { hDCCloseObjectPool(p, compactPercent); }
    } closer{pool};
    std::array<uint8_t, kScanHeaderSize> header{};
    if (hDCReadObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize) ||
        GetU16(header, scanhdr::kFormatVersion) < kInventoryFormatVersion)
        return Fail(file + ": not a Corvane result file");
    // Records behind a damaged list would go where nothing reads them, or past the
    // end of the file: the command says what is damaged and places nothing.
    RequestList lists[2];
    for (const bool version : {true, false}) {
        const ObjectId list = version ? kVersionListId : kStringsListId;
        RequestList& held = lists[version ? 0 : 1];
        std::string error;
        if (!ReadRequestList(pool, list, version ? verrec::kSize : strrec::kSize, &held, &error))
            return Fail(file + ": damaged result file: " + error);
        if (held.present < held.count)
            return Fail(file + ": damaged result file: request list " + std::to_string(list) + " counts " +
                        std::to_string(held.count) + " records but holds " + std::to_string(held.present));
    }

    // A list the client has fulfilled holds results, not requests: a new round starts
    // it anew, since the client fulfils every record of a list that is not done. The
    // earlier records and their data objects go; they are read before with
    // cvadmin inventory --requests.
    for (const bool version : {true, false}) {
        bool asked = false;
        for (const Request& r : requests) asked |= r.version == version;
        const ObjectId list = version ? kVersionListId : kStringsListId;
        const size_t size = version ? verrec::kSize : strrec::kSize;
        const RequestList& held = lists[version ? 0 : 1];
        if (!asked || !(held.flags & kStampCleared) || held.count == 0) continue;
        for (size_t i = 0; i < held.present; ++i) {
            const uint8_t* rec = held.records.data() + i * size;
            const int id = version ? GetU16(rec + verrec::kDataId) : GetI16(rec + strrec::kDataId);
            if (id > 0 && id <= 0x7FFF && id != kNoDataObject) hDCFreeObject(pool, ObjectId(id));
        }
        std::array<uint8_t, stamp::kSize> st{};
        if (!hDCReAllocObject(pool, list, stamp::kSize) ||
            hDCWriteObject(pool, list, st.data(), 0, stamp::kSize) != int32_t(stamp::kSize))
            return Fail(file + ": the " + (version ? "version" : "strings") + " list cannot be started anew");
        std::printf("%s list: the %u fulfilled requests of %s were removed with their data; a new round begins\n",
                    version ? "version" : "strings", unsigned(held.count), DosDateText(held.date).c_str());
    }

    for (const Request& r : requests) {
        const size_t size = r.version ? verrec::kSize : strrec::kSize;
        const ObjectId list = r.version ? kVersionListId : kStringsListId;
        std::vector<uint8_t> rec(size, 0);
        CopyText(std::span<uint8_t>(rec.data() + verrec::kPath, verrec::kPathSize), r.path);
        CopyText(std::span<uint8_t>(rec.data() + verrec::kLongName,
                                    r.version ? verrec::kLongNameSize : strrec::kLongNameSize),
                 r.longName);
        if (!AppendRequestRecords(pool, list, size, rec))
            return Fail(file + ": the " + (r.version ? "version" : "strings") + " list cannot take another record");
        std::array<uint8_t, 2> count{};
        hDCReadObject(pool, list, count.data(), stamp::kCount, 2);
        std::printf("%s request %u: %s%s%s\n", r.version ? "version" : "strings", unsigned(GetU16(count.data())),
                    r.path.c_str(), r.longName.empty() ? "" : " long name ", r.longName.c_str());
    }
    closer.compactPercent = 0;
    return 0;
}

const CommandRegistrar kRequests("requests", RequestsCommand,
                                 "requests RESULTFILE --version PATH [--long NAME] | --strings PATH [--long NAME] ...  "
                                 "ask the client for version information or text of files");

}  // namespace
}  // namespace corvane::tools
