// Object pools: numbered variable-length objects in one file, an object table at
// the front, data appended at the end, dead space squeezed out when the writer
// closes. The file is the authority: every change to the table or the header is
// written back before an operation returns.
//
// Crash behaviour: the steps of every operation are ordered so that a process
// killed between any two of them leaves a pool whose objects are all intact and
// whose only possible defect is dead space the header does not count yet (a file
// extension made before the table recorded it, a cut made after the header). The
// next writer to open the pool counts that space (SettleFreeSpace).
#include "tmshare/objman.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

#include "common/codec.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/dosnames.h"
#include "tmshare/poolcheck.h"

namespace corvane {
namespace {

constexpr std::string_view kSource = "..\\..\\..\\tmshare\\Objman";
constexpr uint16_t kGuardTripped = 0xFFFF;
// The table never grows to 64,512 bytes or beyond; the last growth stops at 6,451 slots.
constexpr uint32_t kGrowLimitBytes = 64512;
constexpr uint16_t kMaxGrownSlots = 6451;
constexpr uint64_t kMaxPoolOffset = 0xFFFFFFFFull;
constexpr uint16_t kCompactKeepFree = 8;

enum class Lookup { Read, Write };

// Reports with the calling convention of every reporter, with the caller's line.
void Report(int line, const char* message, int level) {
    if (!Diag().errorReporting) return;
    ++Diag().reportCount;
    ReportError(kSource, line, message, level, 1, 0);
}

// Holds the guard for the length of one public operation.
class PoolCall {
public:
    explicit PoolCall(int line) : entered_(EnterPoolCall(line) != 0) {}
    ~PoolCall() {
        if (entered_) {
            Objman().current = nullptr;
            LeavePoolCall();
        }
    }
    PoolCall(const PoolCall&) = delete;
    PoolCall& operator=(const PoolCall&) = delete;
    bool Refused() const { return !entered_; }

private:
    bool entered_;
};

bool FileSize(host::File& file, uint64_t* size) { return file.Size(size); }

// Selects the pool of a live handle; with `withTable` the cached table is loaded.
PoolHandle* Select(ObjectPool pool, bool withTable);

bool LoadTable(PoolHandle& h) {
    PoolDescriptor& d = *h.desc;
    if (d.tableLoaded) return true;
    const int16_t n = d.NumObj();
    const uint64_t pos = d.ObjTablePos();
    // A table that overlaps the header, is larger than one block may hold, or
    // reaches past the end of the file is not loaded: every object call then fails.
    if (n < 0 || size_t(n) * kObjectEntrySize > kMaxTableBytes || pos < kPoolHeaderSize) return false;
    uint64_t size = 0;
    if (!FileSize(h.file, &size)) return false;
    const size_t bytes = size_t(n) * kObjectEntrySize;
    if (pos + bytes > size) return false;
    std::vector<uint8_t> raw(bytes);
    if (bytes && h.file.ReadAt(pos, raw) != static_cast<long long>(bytes)) return false;
    d.hObjTable.assign(size_t(n), PoolSlot{});
    for (size_t i = 0; i < size_t(n); ++i) {
        const size_t at = i * kObjectEntrySize;
        PoolSlot& s = d.hObjTable[i];
        s.ulLength = GetU32(raw.data() + at + kEntLength);
        s.ulObjPos = GetU32(raw.data() + at + kEntObjPos);
        s.ID = GetI16(raw.data() + at + kEntId);
        s.home = uint16_t(i);
    }
    d.tableLoaded = true;
    return true;
}

// Forgets the cached table and re-reads the header, so that after a failed step
// the next operation works from the file again.
void DropCache(PoolHandle& h) {
    h.desc->tableLoaded = false;
    h.desc->hObjTable.clear();
    std::array<uint8_t, kPoolHeaderSize> header{};
    if (h.file.ReadAt(0, header) == static_cast<long long>(kPoolHeaderSize)) h.desc->header = header;
}

std::vector<uint8_t> EncodeTable(const std::vector<PoolSlot>& slots, size_t count) {
    std::vector<uint8_t> raw(count * kObjectEntrySize);
    for (size_t i = 0; i < count && i < slots.size(); ++i) {
        uint8_t* p = raw.data() + i * kObjectEntrySize;
        PutU32(p + kEntLength, slots[i].ulLength);
        PutU32(p + kEntObjPos, slots[i].ulObjPos);
        PutI16(p + kEntId, slots[i].ID);
    }
    return raw;
}

// Writes the iNumObj slots of the cached table at ulObjTablePos.
bool WriteTable(PoolHandle& h) {
    PoolDescriptor& d = *h.desc;
    const int16_t n = d.NumObj();
    if (n < 0 || size_t(n) > d.hObjTable.size()) return false;
    std::vector<uint8_t> raw = EncodeTable(d.hObjTable, size_t(n));
    if (!h.file.WriteAt(d.ObjTablePos(), raw)) return false;
    for (size_t i = 0; i < size_t(n); ++i) d.hObjTable[i].home = uint16_t(i);
    return true;
}

bool WriteHeader(PoolHandle& h) { return h.file.WriteAt(0, h.desc->header); }

// Table first, header second: a process killed between the two leaves a table the
// old header still describes correctly apart from uncounted dead space.
bool WriteTableAndHeader(PoolHandle& h) { return WriteTable(h) && WriteHeader(h); }

// Ends a change of the table: on disk, or the cache is dropped so that the next call
// reads what the file holds. 1 or 0.
int CommitTable(PoolHandle& h) {
    if (WriteTableAndHeader(h)) return 1;
    DropCache(h);
    return 0;
}

// Index of the first slot whose ID is -1 or >= id, or the table size.
size_t FirstSlotAtOrAbove(const std::vector<PoolSlot>& t, size_t n, ObjectId id) {
    size_t i = 0;
    while (i < n && !(t[i].ID == kFreeSlotId || t[i].ID >= id)) ++i;
    return i;
}

// AccessObject: index of the slot holding `id`, or -1.
int AccessObject(Lookup kind, ObjectPool pool, ObjectId id) {
    if (id < 0) return -1;
    PoolHandle* h = Select(pool, true);
    if (!h) return -1;
    if (kind == Lookup::Write && h->desc->iOpenCount >= 0) return -1;
    const auto& t = h->desc->hObjTable;
    const size_t i = FirstSlotAtOrAbove(t, t.size(), id);
    if (i < t.size() && t[i].ID == id) return int(i);
    return -1;
}

// An object whose data lies wholly inside the file and behind the table. Only such
// objects are written to or moved, so a damaged table never leads a write outside
// the file's own objects or a move of bytes that do not exist.
bool ObjectInFile(PoolHandle& h, const PoolSlot& s) {
    uint64_t size = 0;
    if (!FileSize(h.file, &size)) return false;
    const uint64_t tableEnd =
        uint64_t(h.desc->ObjTablePos()) + uint64_t(std::max<int16_t>(h.desc->NumObj(), 0)) * kObjectEntrySize;
    return s.ulObjPos >= tableEnd && uint64_t(s.ulObjPos) + s.ulLength <= size;
}

// FindSpace: file offset for `length` bytes at the end of the file, or 0. `oldEnd`
// receives the length of the file before it was extended, so a caller whose later
// step fails can take the extension back.
uint32_t FindSpace(PoolHandle& h, uint32_t length, const PoolSlot* slot, uint64_t* oldEnd) {
    uint64_t end = 0;
    if (!FileSize(h.file, &end)) return 0;
    *oldEnd = end;
    if (slot && uint64_t(slot->ulObjPos) + slot->ulLength == end && length >= slot->ulLength) {
        if (uint64_t(slot->ulObjPos) + length > kMaxPoolOffset) return 0;
        if (!ChangePoolSize(h.file, end + (length - slot->ulLength))) return 0;
        return slot->ulObjPos;
    }
    // Offsets and lengths are 32-bit in the file.
    if (end + length > kMaxPoolOffset || end == 0) return 0;
    if (!ChangePoolSize(h.file, end + length)) return 0;
    return uint32_t(end);
}

// Puts the file back to the length it had before a step that failed.
void TakeBackExtension(PoolHandle& h, uint64_t oldEnd) {
    uint64_t now = 0;
    if (FileSize(h.file, &now) && now > oldEnd) h.file.SetSize(oldEnd);
}

bool SlotLess(const PoolSlot& a, const PoolSlot& b, int mode) {
    if (a.Free() != b.Free()) return b.Free();
    if (a.Free()) return false;
    return mode == 0 ? a.ID < b.ID : a.ulObjPos < b.ulObjPos;
}

int GrowObjectTable(PoolHandle& h) {
    PoolDescriptor& d = *h.desc;
    const int16_t n16 = d.NumObj();
    if (n16 < 0) return 0;
    const uint32_t n = uint32_t(n16);
    const uint16_t savedGrowBy = d.uGrowBy;
    uint32_t g = d.uGrowBy;
    if (kObjectEntrySize * (n + g) >= kGrowLimitBytes) {
        if (kObjectEntrySize * (n + 1) >= kGrowLimitBytes) return 0;
        g = kMaxGrownSlots - n;
        d.uGrowBy = uint16_t(g);
    }
    d.hObjTable.resize(n, PoolSlot{});
    d.hObjTable.resize(n + g, PoolSlot{});
    // Slots above n are not yet part of the table on disk.
    for (size_t i = n; i < n + g; ++i) d.hObjTable[i].home = uint16_t(i);

    SortObjectTable(d, 1);
    const uint64_t tableEnd = uint64_t(d.ObjTablePos()) + uint64_t(n + g) * kObjectEntrySize;
    bool ok = true;
    uint64_t size = 0;
    if (!FileSize(h.file, &size)) ok = false;
    if (ok && tableEnd > kMaxPoolOffset) ok = false;
    if (ok && tableEnd > size) {
        if (!ChangePoolSize(h.file, tableEnd)) {
            TakeBackExtension(h, size);
            ok = false;
        } else {
            d.SetFreeSpace(d.FreeSpace() + uint32_t(tableEnd - size));
        }
    }
    for (size_t i = 0; ok && i < d.hObjTable.size(); ++i) {
        PoolSlot& s = d.hObjTable[i];
        if (s.Free() || s.ulObjPos >= tableEnd) break;
        // An object beyond the end of the file has nothing to move; growing over it
        // would take bytes that are not its own.
        uint64_t fileNow = 0;
        if (!FileSize(h.file, &fileNow) || uint64_t(s.ulObjPos) + s.ulLength > fileNow) {
            ok = false;
            break;
        }
        uint64_t oldEnd = 0;
        const uint32_t to = FindSpace(h, s.ulLength, nullptr, &oldEnd);
        if (!to || !MoveBlock(h.file, s.ulObjPos, s.ulLength, to)) {
            TakeBackExtension(h, oldEnd);
            ok = false;
            break;
        }
        s.ulObjPos = to;
        d.SetFreeSpace(d.FreeSpace() + s.ulLength);
    }
    if (ok) {
        d.SetNumObj(int16_t(n + g));
        d.SetFreeSpace(d.FreeSpace() - kObjectEntrySize * g);
    } else {
        // The added slots are all free and sort last; they are not kept.
        d.hObjTable.resize(n);
    }
    SortObjectTable(d, 0);
    const bool written = WriteTableAndHeader(h);
    d.uGrowBy = savedGrowBy;
    if (!written) ok = false;
    return ok ? 1 : 0;
}

// Writes one slot's ulObjPos in place: a single small write, so a slot always
// names either the old or the new copy of its object.
bool WriteSlotPos(PoolHandle& h, const PoolSlot& s) {
    uint8_t b[4];
    PutU32(b, s.ulObjPos);
    return h.file.WriteAt(uint64_t(h.desc->ObjTablePos()) + uint64_t(s.home) * kObjectEntrySize + kEntObjPos,
                          std::span<const uint8_t>(b, 4));
}

int CompactPool(PoolHandle& h) {
    if (!LoadTable(h)) return 0;
    PoolDescriptor& d = *h.desc;
    uint64_t size = 0;
    if (!FileSize(h.file, &size)) return 0;
    {
        // Squeezing a damaged pool would only scramble it further.
        std::array<uint8_t, kPoolHeaderSize> header = d.header;
        std::vector<uint8_t> raw = EncodeTable(d.hObjTable, d.hObjTable.size());
        if (!CheckPoolLayout(header, raw, size, PoolCheck::Layout).empty()) return 0;
    }
    for (size_t i = 0; i < d.hObjTable.size(); ++i) d.hObjTable[i].home = uint16_t(i);

    SortObjectTable(d, 1);
    size_t k = 0;
    while (k < d.hObjTable.size() && d.hObjTable[d.hObjTable.size() - 1 - k].Free()) ++k;
    if (k > kCompactKeepFree) {
        const size_t drop = k - kCompactKeepFree;
        d.SetNumObj(int16_t(d.NumObj() - int(drop)));
        d.hObjTable.resize(d.hObjTable.size() - drop);
        // The dropped slots' bytes are dead space from now on.
        d.SetFreeSpace(d.FreeSpace() + uint32_t(drop * kObjectEntrySize));
        if (!WriteHeader(h)) {
            DropCache(h);
            return 0;
        }
    }
    uint64_t dest = uint64_t(d.ObjTablePos()) + uint64_t(d.NumObj()) * kObjectEntrySize;
    const uint64_t scratch = size;  // room past the end for objects that move onto themselves
    bool ok = true;
    // While an object's only sure copy lies past the old end, the end stays.
    bool parked = false;
    for (PoolSlot& s : d.hObjTable) {
        if (s.Free()) break;
        if (s.ulObjPos != dest) {
            if (dest + s.ulLength > s.ulObjPos && s.ulLength) {
                // The object would overwrite its own old copy while the slot still
                // names it: park it past the end of the file first.
                uint64_t now = 0;
                if (scratch + s.ulLength > kMaxPoolOffset || !FileSize(h.file, &now) ||
                    (now < scratch + s.ulLength && !ChangePoolSize(h.file, scratch + s.ulLength)) ||
                    !MoveBlock(h.file, s.ulObjPos, s.ulLength, uint32_t(scratch))) {
                    ok = false;
                    break;
                }
                parked = true;
                s.ulObjPos = uint32_t(scratch);
                if (!WriteSlotPos(h, s)) {
                    ok = false;
                    break;
                }
            }
            if (!MoveBlock(h.file, s.ulObjPos, s.ulLength, uint32_t(dest))) {
                ok = false;
                break;
            }
            s.ulObjPos = uint32_t(dest);
            if (!WriteSlotPos(h, s)) {
                ok = false;
                break;
            }
            parked = false;
        }
        dest += s.ulLength;
    }
    if (ok) {
        d.SetFreeSpace(0);
        // Header before the cut: in between, the file only has uncounted dead space.
        if (!WriteHeader(h) || !ChangePoolSize(h.file, dest)) ok = false;
    } else if (!parked) {
        TakeBackExtension(h, size);
    }
    SortObjectTable(d, 0);
    if (!WriteTableAndHeader(h)) ok = false;
    if (!ok) DropCache(h);
    return ok ? 1 : 0;
}

// Counts dead space that a writer killed in the middle of an operation left
// uncounted. Only a pool whose table is otherwise sound is touched, and only when
// the file holds more dead bytes than the header says: that is the one state an
// interrupted operation can leave; anything else is damage and is left as found.
void SettleFreeSpace(PoolHandle& h) {
    if (!LoadTable(h)) return;
    PoolDescriptor& d = *h.desc;
    uint64_t size = 0;
    if (!FileSize(h.file, &size)) return;
    std::vector<uint8_t> raw = EncodeTable(d.hObjTable, d.hObjTable.size());
    if (!CheckPoolLayout(d.header, raw, size, PoolCheck::Layout).empty()) return;
    uint64_t used = 0;
    for (const PoolSlot& s : d.hObjTable)
        if (!s.Free()) used += s.ulLength;
    const uint64_t accounted = kPoolHeaderSize + uint64_t(d.NumObj()) * kObjectEntrySize + used;
    if (accounted > size) return;
    const uint64_t dead = size - accounted;
    if (dead <= d.FreeSpace() || dead > kMaxPoolOffset) return;
    d.SetFreeSpace(uint32_t(dead));
    if (!WriteHeader(h)) DropCache(h);
}

PoolHandle* Select(ObjectPool pool, bool withTable) {
    ObjmanState& s = Objman();
    if (!pool) return nullptr;
    auto it = std::find_if(s.handles.begin(), s.handles.end(),
                           [pool](const std::unique_ptr<PoolHandle>& h) { return h.get() == pool; });
    if (it == s.handles.end() || !pool->desc) return nullptr;
    s.current = pool;
    if (withTable && !LoadTable(*pool)) return nullptr;
    return pool;
}

PoolDescriptor* FindDescriptor(std::string_view fullPath) {
    for (auto& d : Objman().registry)
        if (FieldText(std::span<const char>(d->szFullPath)) == fullPath) return d.get();
    return nullptr;
}

void RemoveDescriptor(PoolDescriptor* d) {
    auto& reg = Objman().registry;
    for (size_t i = 0; i < reg.size(); ++i) {
        if (reg[i].get() != d) continue;
        if (i + 1 != reg.size()) std::swap(reg[i], reg.back());
        reg.pop_back();
        break;
    }
    if (reg.empty()) reg.shrink_to_fit();
}

void RemoveHandle(PoolHandle* h) {
    auto& hs = Objman().handles;
    for (size_t i = 0; i < hs.size(); ++i) {
        if (hs[i].get() != h) continue;
        if (i + 1 != hs.size()) std::swap(hs[i], hs.back());
        hs.pop_back();
        break;
    }
}

// Registers an open file: the descriptor it shares or a new one, and the handle.
ObjectPool Register(host::File&& file, const std::string& fullPath, uint32_t access) {
    if (access != kPoolRead && access != kPoolReadWrite) return nullptr;
    if (fullPath.size() > kMaxFullPath) return nullptr;
    PoolDescriptor* d = FindDescriptor(fullPath);
    std::unique_ptr<PoolDescriptor> fresh;
    if (d) {
        if (access != kPoolRead || d->iOpenCount <= 0) return nullptr;
    } else {
        fresh = std::make_unique<PoolDescriptor>();
        // A file shorter than the header reads as zeros past its end.
        if (file.ReadAt(0, fresh->header) < 0) return nullptr;
        fresh->uGrowBy = 8;
        fresh->uSortThreshold = 512;
        fresh->iOpenCount = access == kPoolRead ? 1 : -1;
        CopyText(std::span<char>(fresh->szFullPath), fullPath);
        d = fresh.get();
    }
    auto handle = std::make_unique<PoolHandle>();
    handle->file = std::move(file);
    handle->desc = d;
    if (fresh)
        Objman().registry.push_back(std::move(fresh));
    else
        ++d->iOpenCount;
    ObjectPool result = handle.get();
    Objman().handles.push_back(std::move(handle));
    return result;
}

host::Share ShareOf(uint32_t share) {
    // Windows share bits: 1 others may read, 2 others may write.
    switch (share & 3u) {
        case 0: return host::Share::None;
        case 1: return host::Share::Read;
        default: return host::Share::ReadWrite;
    }
}

}  // namespace

// ---------------------------------------------------------------------------

uint32_t PoolDescriptor::FreeSpace() const { return GetU32(header.data() + kHdrFreeSpace); }
uint32_t PoolDescriptor::ObjTablePos() const { return GetU32(header.data() + kHdrObjTablePos); }
int16_t PoolDescriptor::NumObj() const { return GetI16(header.data() + kHdrNumObj); }
void PoolDescriptor::SetFreeSpace(uint32_t v) { PutU32(header.data() + kHdrFreeSpace, v); }
void PoolDescriptor::SetNumObj(int16_t v) { PutI16(header.data() + kHdrNumObj, v); }

ObjmanState& Objman() {
    static ObjmanState state;
    return state;
}

const PoolDescriptor* PoolDescriptorOf(ObjectPool pool) {
    for (const auto& h : Objman().handles)
        if (h.get() == pool) return h->desc;
    return nullptr;
}

int EnterPoolCall(int line) {
    ObjmanState& s = Objman();
    if (s.guiSerialize == kGuardTripped) return 0;
    ++s.guiSerialize;
    if (s.guiSerialize == 1) return 1;
    char message[64];
    std::snprintf(message, sizeof message, "%s guiSerialize = %u", "Reentrantcy Error",
                  unsigned(s.guiSerialize));
    Report(line, message, 3);
    s.guiSerialize = kGuardTripped;
    return 0;
}

void LeavePoolCall() {
    ObjmanState& s = Objman();
    if (s.guiSerialize == kGuardTripped)
        s.guiSerialize = 0;
    else if (s.guiSerialize)
        --s.guiSerialize;
}

int ChangePoolSize(host::File& file, uint64_t size) {
    uint64_t current = 0;
    int ok = file.Size(&current) ? 1 : 0;
    if (ok) {
        if (Objman().midOperationHook) Objman().midOperationHook();
        ok = file.SetSize(size) ? 1 : 0;
    }
    if (Objman().guiSerialize == kGuardTripped) {
        // A nested call ran while this one was on its way: it was refused, and
        // this one must not carry on as if the pool were still its own.
        Report(__LINE__, "Reentrantcy Error", 1);
        Objman().guiSerialize = 1;
        return 0;
    }
    return ok;
}

int MoveBlock(host::File& file, uint32_t from, uint32_t length, uint32_t to) {
    if (from == to) return 1;
    uint64_t size = 0;
    if (!file.Size(&size)) return 0;
    // Bytes past the end of the file do not exist and are not moved.
    if (uint64_t(from) >= size)
        length = 0;
    else if (uint64_t(from) + length > size)
        length = uint32_t(size - from);
    if (length == 0) return 1;

    uint32_t bufSize = std::min<uint32_t>(std::max<uint32_t>(Objman().moveBufferLimit, 2), kMoveBufferSize);
    std::unique_ptr<uint8_t[]> buffer;
    while (!buffer && bufSize >= 2) {
        buffer.reset(new (std::nothrow) uint8_t[bufSize]);
        if (!buffer) bufSize /= 2;
    }
    if (!buffer) return 0;

    // Positioned reads and writes go straight to the file, so a chunk read always
    // sees the chunk written before it; no flush is needed between chunks.
    const bool backwards = length > bufSize && from < to && to < uint64_t(from) + length;
    uint32_t remaining = length;
    uint32_t done = 0;  // bytes moved from the start (forwards) or the end (backwards)
    while (remaining) {
        const uint32_t chunk = std::min(remaining, bufSize);
        const uint64_t src = backwards ? uint64_t(from) + remaining - chunk : uint64_t(from) + done;
        const uint64_t dst = backwards ? uint64_t(to) + remaining - chunk : uint64_t(to) + done;
        const long long got = file.ReadAt(src, std::span<uint8_t>(buffer.get(), chunk));
        if (got < 0) return 0;
        if (got == 0) break;
        // Backwards, a short read would leave a hole between chunks.
        if (backwards && uint32_t(got) != chunk) return 0;
        if (!file.WriteAt(dst, std::span<const uint8_t>(buffer.get(), size_t(got)))) return 0;
        remaining -= uint32_t(got);
        done += uint32_t(got);
    }
    return 1;
}

void SortObjectTable(PoolDescriptor& desc, int mode) {
    auto& t = desc.hObjTable;
    const size_t n = t.size();
    if (n < desc.uSortThreshold) {
        for (size_t pass = 0; pass + 1 < n; ++pass) {
            const size_t limit = n - 1 - pass;
            for (size_t j = 0; j < limit; ++j) {
                if (t[j].Free()) break;
                if (SlotLess(t[j + 1], t[j], mode)) std::swap(t[j], t[j + 1]);
            }
        }
        return;
    }
    std::sort(t.begin(), t.end(), [mode](const PoolSlot& a, const PoolSlot& b) { return SlotLess(a, b, mode); });
}

int CheckPoolLock(std::string_view dosPath, int force) {
    if (!force && std::min(Diag().assertLevel, Diag().errorLockLibrary) == 0) return 0;
    if (dosPath.empty()) return 0;
    const size_t slash = dosPath.rfind('\\');
    if (slash == std::string_view::npos) return 0;
    std::string lock(dosPath.substr(0, slash + 1));
    lock += "POOLLOCK.RW";
    return host::Exists(lock) ? 1 : 0;
}

int hDCNewObjectPool(std::string_view dosPath, ObjectPool* pool) {
    PoolCall call(__LINE__);
    if (call.Refused()) return 0;
    if (pool) *pool = nullptr;
    const std::string full = host::FullDosPath(dosPath);
    if (full.empty() || full.size() > kMaxFullPath) return 0;
    // A pool this process holds open is not replaced under its handles.
    if (FindDescriptor(full)) return 0;
    host::File file;
    if (!file.Open(full, host::Access::ReadWrite, host::Share::None, host::Disposition::CreateAlways)) return 0;

    std::array<uint8_t, kPoolHeaderSize> header{};
    PutU16(header.data() + kHdrReserved, 0);
    PutU16(header.data() + kHdrVersion, 1);
    PutU32(header.data() + kHdrFreeSpace, 0);
    PutU32(header.data() + kHdrObjTablePos, kPoolHeaderSize);
    PutI16(header.data() + kHdrNumObj, int16_t(kNewPoolSlots));
    bool ok = file.WriteAt(0, header);
    std::array<uint8_t, kObjectEntrySize> freeSlot{};
    PutI16(freeSlot.data() + kEntId, kFreeSlotId);
    for (uint32_t i = 0; ok && i < kNewPoolSlots; ++i)
        ok = file.WriteAt(kPoolHeaderSize + i * kObjectEntrySize, freeSlot);
    if (ok) ok = ChangePoolSize(file, kNewPoolSize) != 0;
    if (!ok) {
        file.Close();
        host::DeleteFile(full);
        return 0;
    }
    if (!pool) {
        file.Close();
        return 1;
    }
    ObjectPool h = Register(std::move(file), full, kPoolReadWrite);
    if (!h) {
        host::DeleteFile(full);
        return 0;
    }
    *pool = h;
    return 1;
}

ObjectPool hDCOpenObjectPool(std::string_view dosPath, uint32_t access, uint32_t share) {
    PoolCall call(__LINE__);
    if (call.Refused()) return nullptr;
    if (CheckPoolLock(dosPath, 0)) return nullptr;
    const std::string full = host::FullDosPath(dosPath);
    if (full.empty() || full.size() > kMaxFullPath) return nullptr;
    if (access != kPoolRead && access != kPoolReadWrite) return nullptr;
    host::File file;
    if (!file.Open(full, access == kPoolRead ? host::Access::Read : host::Access::ReadWrite, ShareOf(share),
                   host::Disposition::OpenExisting))
        return nullptr;
    ObjectPool h = Register(std::move(file), full, access);
    if (h && access == kPoolReadWrite) SettleFreeSpace(*h);
    return h;
}

int hDCCloseObjectPool(ObjectPool pool, uint16_t compactPercent) {
    int result = 1;
    std::string compactPath;
    {
        PoolCall call(__LINE__);
        if (call.Refused()) return 0;
        PoolHandle* h = Select(pool, false);
        if (!h) return 0;
        PoolDescriptor* d = h->desc;
        --d->iOpenCount;
        if (d->iOpenCount < 1) {
            uint64_t size = 0;
            if (!h->file.Size(&size)) {
                result = 0;
            } else if (size > 0 && d->iOpenCount < 0 &&
                       uint64_t(compactPercent) <= (100ull * d->FreeSpace()) / size) {
                compactPath = FieldText(std::span<const char>(d->szFullPath));
            }
            RemoveDescriptor(d);
            h->desc = nullptr;
        }
        h->file.Flush();
        h->file.Close();
        RemoveHandle(h);
    }
    if (!compactPath.empty()) {
        ObjectPool again = hDCOpenObjectPool(compactPath, kPoolReadWrite, 0);
        if (again) {
            if (EnterPoolCall(__LINE__)) {
                PoolHandle* h = Select(again, true);
                if (!h || !CompactPool(*h)) again->desc->SetFreeSpace(0);
                Objman().current = nullptr;
                LeavePoolCall();
            } else {
                again->desc->SetFreeSpace(0);
            }
            hDCCloseObjectPool(again, 100);
        }
    }
    return result;
}

int32_t hDCAllocObject(ObjectPool pool, uint32_t length, ObjectId id) {
    PoolCall call(__LINE__);
    if (call.Refused()) return -1;
    PoolHandle* h = Select(pool, true);
    if (!h || h->desc->iOpenCount >= 0) return -1;
    PoolDescriptor& d = *h->desc;

    // Where the new slot goes and which id it gets.
    auto place = [&](size_t* at, uint32_t* newId) -> bool {
        const auto& t = d.hObjTable;
        const size_t n = t.size();
        if (id >= 0) {
            const size_t i = FirstSlotAtOrAbove(t, n, id);
            if (i < n && t[i].ID == id) return false;
            *at = i;
            *newId = uint32_t(id);
            return true;
        }
        uint32_t want = uint16_t(-int32_t(id));
        size_t i = 0;
        while (i < n && uint16_t(t[i].ID) < want) ++i;
        while (i < n && uint16_t(t[i].ID) == want && want < 0xFFFF) {
            ++want;
            ++i;
        }
        *at = i;
        *newId = want;
        return true;
    };
    size_t at = 0;
    uint32_t newId = 0;
    if (!place(&at, &newId)) return -1;
    // Ids above 32,767 would be stored as negative ids, 0xFFFF as a free slot.
    if (newId > 0x7FFF) return -1;
    if (d.hObjTable.empty() || !d.hObjTable.back().Free()) {
        if (!GrowObjectTable(*h)) {
            DropCache(*h);
            return -1;
        }
        if (!place(&at, &newId) || newId > 0x7FFF) return -1;
    }
    if (at >= d.hObjTable.size()) return -1;
    uint64_t oldEnd = 0;
    const uint32_t offset = FindSpace(*h, length, nullptr, &oldEnd);
    if (!offset) {
        TakeBackExtension(*h, oldEnd);
        return -1;
    }
    auto& t = d.hObjTable;
    for (size_t i = t.size() - 1; i > at; --i) t[i] = t[i - 1];
    t[at] = PoolSlot{length, offset, ObjectId(newId), 0};
    if (!WriteTable(*h)) {
        TakeBackExtension(*h, oldEnd);
        DropCache(*h);
        return -1;
    }
    return int32_t(ObjectId(newId));
}

int32_t hDCReadObject(ObjectPool pool, ObjectId id, void* buffer, uint32_t offset, uint32_t count) {
    PoolCall call(__LINE__);
    if (call.Refused()) return -1;
    const int i = AccessObject(Lookup::Read, pool, id);
    if (i < 0) return -1;
    const PoolSlot s = pool->desc->hObjTable[size_t(i)];
    if (offset >= s.ulLength) return -1;
    uint32_t n = std::min(count, s.ulLength - offset);
    n = std::min<uint32_t>(n, INT32_MAX);
    if (n == 0) return 0;
    if (!buffer) return -1;
    const long long got =
        pool->file.ReadAt(uint64_t(s.ulObjPos) + offset, std::span<uint8_t>(static_cast<uint8_t*>(buffer), n));
    return got < 0 ? -1 : int32_t(got);
}

int32_t hDCWriteObject(ObjectPool pool, ObjectId id, const void* buffer, uint32_t offset, uint32_t count) {
    PoolCall call(__LINE__);
    if (call.Refused()) return -1;
    if (count == 0) return 0;
    const int i = AccessObject(Lookup::Write, pool, id);
    if (i < 0) return -1;
    const PoolSlot s = pool->desc->hObjTable[size_t(i)];
    if (uint64_t(offset) + count > s.ulLength) return -1;
    if (!buffer || count > uint32_t(INT32_MAX) || !ObjectInFile(*pool, s)) return -1;
    if (!pool->file.WriteAt(uint64_t(s.ulObjPos) + offset,
                            std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), count)))
        return -1;
    return int32_t(count);
}

int hDCReAllocObject(ObjectPool pool, ObjectId id, uint32_t newLength) {
    PoolCall call(__LINE__);
    if (call.Refused()) return 0;
    const int i = AccessObject(Lookup::Write, pool, id);
    if (i < 0) return 0;
    PoolHandle& h = *pool;
    PoolDescriptor& d = *h.desc;
    PoolSlot& s = d.hObjTable[size_t(i)];
    if (newLength <= s.ulLength) {
        d.SetFreeSpace(d.FreeSpace() + (s.ulLength - newLength));
        s.ulLength = newLength;
    } else {
        if (!ObjectInFile(h, s)) return 0;
        uint64_t oldEnd = 0;
        const uint32_t offset = FindSpace(h, newLength, &s, &oldEnd);
        if (!offset || !MoveBlock(h.file, s.ulObjPos, s.ulLength, offset)) {
            // The extension holds nothing that the table records: take it back so
            // the free-space count stays true.
            TakeBackExtension(h, oldEnd);
            return 0;
        }
        if (offset != s.ulObjPos) d.SetFreeSpace(d.FreeSpace() + s.ulLength);
        s.ulLength = newLength;
        s.ulObjPos = offset;
    }
    return CommitTable(h);
}

int hDCFreeObject(ObjectPool pool, ObjectId id) {
    PoolCall call(__LINE__);
    if (call.Refused()) return 0;
    const int i = AccessObject(Lookup::Write, pool, id);
    if (i < 0) return 0;
    PoolHandle& h = *pool;
    PoolDescriptor& d = *h.desc;
    auto& t = d.hObjTable;
    // A damaged length reaching past the file frees only the bytes the file holds.
    uint64_t size = 0;
    const PoolSlot& s = t[size_t(i)];
    const uint64_t inFile = FileSize(h.file, &size) && s.ulObjPos < size
                                ? std::min<uint64_t>(s.ulLength, size - s.ulObjPos)
                                : 0;
    d.SetFreeSpace(d.FreeSpace() + uint32_t(inFile));
    for (size_t j = size_t(i); j + 1 < t.size(); ++j) t[j] = t[j + 1];
    t.back() = PoolSlot{};
    // The table goes first: the slot and its bytes leave the count together.
    return CommitTable(h);
}

bool PlaceNewPool(std::string_view tempPath, std::string_view path,
                  const std::function<bool(ObjectPool)>& fill, uint16_t compactPercent) {
    ObjectPool pool = nullptr;
    if (!hDCNewObjectPool(tempPath, &pool) || !pool) return false;
    const bool ok = fill(pool);
    const bool closed = hDCCloseObjectPool(pool, compactPercent) != 0;
    if (ok && closed && host::MoveFile(tempPath, path)) return true;
    host::DeleteFile(tempPath);
    return ok && closed && host::Exists(path);  // another process's pool is in place
}

ObjectState MeasureObject(ObjectPool pool, ObjectId id, uint32_t* length, uint32_t maximum) {
    *length = 0;
    PoolSlot slot;
    bool inFile = false;
    {
        PoolCall call(__LINE__);
        if (call.Refused()) return ObjectState::Missing;
        const int i = AccessObject(Lookup::Read, pool, id);
        if (i < 0) return ObjectState::Missing;
        slot = pool->desc->hObjTable[size_t(i)];
        inFile = ObjectInFile(*pool, slot);
    }
    if (inFile && slot.ulLength <= maximum && slot.ulLength <= uint32_t(INT32_MAX)) {
        *length = slot.ulLength;
        return ObjectState::Sound;
    }
    char message[kMaxFullPath + 96];
    std::snprintf(message, sizeof message, "Object %d of %s is damaged: %lu bytes recorded.", int(id),
                  pool->desc->szFullPath.data(), static_cast<unsigned long>(slot.ulLength));
    Report(__LINE__, message, 1);
    return ObjectState::Damaged;
}

ObjectState ReadWholeObject(ObjectPool pool, ObjectId id, std::vector<uint8_t>* bytes, uint32_t maximum) {
    bytes->clear();
    uint32_t length = 0;
    const ObjectState state = MeasureObject(pool, id, &length, maximum);
    if (state != ObjectState::Sound || length == 0) return state;
    try {
        bytes->assign(length, 0);
    } catch (const std::bad_alloc&) {
        return ObjectState::Damaged;
    }
    if (hDCReadObject(pool, id, bytes->data(), 0, length) != int32_t(length)) {
        bytes->clear();
        return ObjectState::Damaged;
    }
    return ObjectState::Sound;
}

ObjectState DropDamagedObject(ObjectPool pool, ObjectId id, uint32_t maximum) {
    uint32_t length = 0;
    const ObjectState state = MeasureObject(pool, id, &length, maximum);
    if (state != ObjectState::Damaged) return state;
    return hDCFreeObject(pool, id) ? ObjectState::Missing : ObjectState::Damaged;
}

int32_t hDCGetObjectSize(ObjectPool pool, ObjectId id) {
    PoolCall call(__LINE__);
    if (call.Refused()) return -1;
    const int i = AccessObject(Lookup::Read, pool, id);
    if (i < 0) return -1;
    const uint32_t len = pool->desc->hObjTable[size_t(i)].ulLength;
    return len > uint32_t(INT32_MAX) ? -1 : int32_t(len);
}

}  // namespace corvane
