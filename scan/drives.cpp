#include "scan/drives.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/codec.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/dosnames.h"
#include "host/env.h"
#include "host/probes.h"
#include "scan/filesrch.h"
#include "tmshare/tminv.h"

namespace corvane {

namespace {

constexpr const char* kSource = "Filesrch";

// Appends `item` to a comma-joined text unless the whole item would not fit.
void AppendItem(std::string& text, std::string_view item) {
    if (item.empty()) return;
    size_t extra = item.size() + (text.empty() ? 0 : 1);
    if (text.size() + extra > kRootTextSize - 1) return;
    if (!text.empty()) text += ',';
    text += item;
}

// The shares of the server list that are not named again: a share given twice (in
// any case, or once by the letter mapped to it) counts once, and a share inside
// another one of the list is walked as part of it.
std::vector<std::string> DistinctShares(const std::vector<std::string>& shares) {
    std::vector<std::string> distinct;
    for (size_t i = 0; i < shares.size(); ++i) {
        bool covered = false;
        for (size_t j = 0; j < shares.size() && !covered; ++j) {
            if (j == i || !WithinDosPath(shares[i], shares[j])) continue;
            // Inside another share, or the same share named again later.
            covered = !WithinDosPath(shares[j], shares[i]) || j < i;
        }
        if (!covered) distinct.push_back(shares[i]);
    }
    return distinct;
}

}  // namespace

int DriveClass(int index) {
    // The machine record and the walk class drives alike.
    return host::DriveClassOf(index);
}

std::string BuildRootText(const ClientState& client) {
    std::string text;
    if (client.RunFlags & ServerMode) {
        for (const std::string& share : DistinctShares(client.ServerList)) {
            std::string root = share;
            if (!root.empty() && root.back() != '\\') root += '\\';
            AppendItem(text, root);
        }
    } else {
        for (int i = 0; i < 26; ++i) {
            if (DriveClass(i) != kDriveFixed) continue;
            char root[] = {char('A' + i), ':', '\\', 0};
            AppendItem(text, root);
        }
    }
    if (text.empty()) {
        // No fixed drive: the current drive's root, unless the current directory
        // lies outside every drive of the machine (that letter is never scanned).
        std::string cwd = host::CurrentDosDir();
        if (cwd.size() >= 3 && cwd[1] == ':') {
            const host::DriveMap* d = host::Env::Current().Drive(UpperChar(cwd[0]));
            if (!d || d->scanned) AppendItem(text, cwd.substr(0, 3));
        }
    }
    return text;
}

namespace {

std::string WithoutTrailingBackslash(std::string_view path) {
    std::string p(path);
    if (!p.empty() && p.back() == '\\') p.pop_back();
    return p;
}

}  // namespace

int MapShares() {
    ClientState& c = Client();
    WalkState& w = Walk();
    // The server list is released whatever happens.
    std::vector<std::string> shares = DistinctShares(c.ServerList);
    c.ServerList.clear();

    SharedResultsPool results(10);
    ObjectPool pool = results.Get();
    if (!pool) return 0;

    std::array<uint8_t, kScanHeaderSize> header{};
    if (hDCReadObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize))
        return 0;

    std::vector<std::string> mapped;  // existing mappings, in number order
    std::vector<uint8_t> table;
    DropDamagedObject(pool, kShareMapId, sharemap::kMaxSize);
    const ObjectState state = ReadWholeObject(pool, kShareMapId, &table, sharemap::kMaxSize);
    if (state == ObjectState::Damaged) return 0;
    bool created = false;
    if (state == ObjectState::Missing) {
        if (hDCAllocObject(pool, sharemap::kEntrySize, kShareMapId) < 0) return 0;
        created = true;
    } else {
        for (size_t off = 0; off + sharemap::kEntrySize <= table.size(); off += sharemap::kEntrySize)
            mapped.emplace_back(FieldText(std::span<const uint8_t>(table.data() + off + sharemap::kPath,
                                                                   sharemap::kPathSize)));
    }
    const size_t existing = mapped.size();

    for (const std::string& share : shares) {
        bool already = std::any_of(mapped.begin(), mapped.end(), [&](const std::string& m) {
            return WithinDosPath(share, WithoutTrailingBackslash(m));
        });
        if (already) continue;
        std::string path = WithoutTrailingBackslash(share);
        if (mapped.size() < kMaxShareMappings && path.size() < sharemap::kPathSize) {
            mapped.push_back(path);
            continue;
        }
        StringListRemove(w.RootList, path);
        StringListRemove(w.RootList, path + "\\");
        std::string message = "Share " + share + " could not be scanned since there is no more available mappings.";
        CV_REPORT(kSource, message.c_str(), 1);
    }

    // A resumed walk may have begun every root and still hold directories of them.
    if (w.RootList.Count() == 0 && w.Stack.Count() == 0) return 0;

    PutU16(header.data() + scanhdr::kHeaderFlags,
           uint16_t(GetU16(header.data() + scanhdr::kHeaderFlags) | kHdrShareScans));
    const size_t added = mapped.size() - existing;
    if (mapped.empty()) {
        // An empty table stays absent: a zero-filled entry would read back as a
        // mapping that every path lies within.
        if (created) hDCFreeObject(pool, kShareMapId);
    } else if (added || created) {
        if (!hDCReAllocObject(pool, kShareMapId, uint32_t(mapped.size() * sharemap::kEntrySize)))
            return 0;
        std::vector<uint8_t> entries(added * sharemap::kEntrySize, 0);
        for (size_t k = 0; k < added; ++k) {
            std::span<uint8_t> e(entries.data() + k * sharemap::kEntrySize, sharemap::kEntrySize);
            CopyText(e.subspan(sharemap::kPath, sharemap::kPathSize), mapped[existing + k]);
            PutU16(e, sharemap::kNumber, uint16_t(existing + k));
        }
        if (added && hDCWriteObject(pool, kShareMapId, entries.data(),
                                    uint32_t(existing * sharemap::kEntrySize),
                                    uint32_t(entries.size())) != int32_t(entries.size()))
            return 0;
    }
    if (hDCWriteObject(pool, kScanHeaderId, header.data(), 0, kScanHeaderSize) != int32_t(kScanHeaderSize))
        return 0;
    return 1;
}

uint32_t PercentBudget(uint32_t usedKB, uint16_t percent) { return usedKB / 100 * percent; }

void AddScannedBytes(ScannedSize& scanned, uint32_t size) {
    scanned.kilobytes += size / 1024;
    scanned.remainder = uint16_t(scanned.remainder + size % 1024);
    if (scanned.remainder > 32768) {
        scanned.kilobytes += scanned.remainder / 1024;
        scanned.remainder %= 1024;
    }
}

}  // namespace corvane
