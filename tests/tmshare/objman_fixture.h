// Shared fixture of the pool tests: a private temporary directory mapped as drive
// C: through a host profile, fresh pool-layer and diagnostics state, and helpers
// that look at the raw bytes of a pool file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/codec.h"
#include "diag/initterm.h"
#include "host/env.h"
#include "tmshare/objman.h"
#include "tmshare/poolcheck.h"

namespace corvane::pooltest {

namespace fs = std::filesystem;

// A second open of a pool while a first is held, in this process or another: only
// readers share. Readers open with share value 1, writers with 0.
struct ShareCase {
    uint32_t held, asked;
    bool opens;
};
inline constexpr ShareCase kShareCases[] = {
    {kPoolRead, kPoolRead, true},
    {kPoolRead, kPoolReadWrite, false},
    {kPoolReadWrite, kPoolRead, false},
    {kPoolReadWrite, kPoolReadWrite, false},
};
inline uint32_t ShareFor(uint32_t access) { return access == kPoolRead ? 1 : 0; }

inline fs::path MakeTempDir(const char* tag) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() /
                     (std::string("cvpool-") + tag + "-" + std::to_string(rd()) + std::to_string(attempt));
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
    }
    return {};
}

inline std::vector<uint8_t> ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One slot as written in a file.
struct RawSlot {
    uint32_t length, pos;
    int16_t id;
};

// A pool file image built by hand: header fields and slots, data bytes behind.
inline std::vector<uint8_t> BuildPool(uint32_t freeSpace, uint32_t tablePos, int16_t numObj,
                                      const std::vector<RawSlot>& slots, size_t fileSize) {
    std::vector<uint8_t> b(std::max<size_t>(fileSize, kPoolHeaderSize), 0);
    PutU16(b.data() + kHdrReserved, 0);
    PutU16(b.data() + kHdrVersion, 1);
    PutU32(b.data() + kHdrFreeSpace, freeSpace);
    PutU32(b.data() + kHdrObjTablePos, tablePos);
    PutI16(b.data() + kHdrNumObj, numObj);
    for (size_t i = 0; i < slots.size(); ++i) {
        size_t at = tablePos + i * kObjectEntrySize;
        if (at + kObjectEntrySize > b.size()) break;
        PutU32(b.data() + at + kEntLength, slots[i].length);
        PutU32(b.data() + at + kEntObjPos, slots[i].pos);
        PutI16(b.data() + at + kEntId, slots[i].id);
    }
    b.resize(fileSize);
    return b;
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : v) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return v;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir("t");
        ASSERT_FALSE(dir_.empty());
        profile_ = dir_ / "host.ini";
        root_ = dir_ / "c";
        fs::create_directory(root_);
        MapDriveC();
        Objman() = ObjmanState{};
        Diag() = DiagState{};
    }
    // Maps C: to root_ through the host profile.
    void MapDriveC() {
        std::ofstream(profile_) << "[System]\nVersion=95\nComputerName=PC042\n[Drives]\nC=fixed,"
                                << root_.string() << "\n";
        std::string error;
        ASSERT_TRUE(host::Env::Load(profile_.string(), &error)) << error;
    }
    void TearDown() override {
        Objman().guiSerialize = 0;
        Objman().midOperationHook = nullptr;
        for (int i = 0; i < 64 && !Objman().handles.empty(); ++i)
            hDCCloseObjectPool(Objman().handles.back().get(), 100);
        Objman() = ObjmanState{};
        Diag() = DiagState{};
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::remove_all(dir_, ec);
    }

    fs::path Host(const std::string& name) const { return root_ / name; }
    static std::string Dos(const std::string& name) { return "C:\\" + name; }

    std::string Check(const std::string& name) const {
        PoolImage image;
        std::string error;
        if (!ReadPoolImageHost(Host(name).string(), &image, &error)) return "unreadable: " + error;
        return CheckPoolImage(image);
    }
    uint32_t HeaderU32(const std::string& name, size_t off) const {
        auto b = ReadBytes(Host(name));
        return b.size() >= off + 4 ? GetU32(b.data() + off) : 0xDEADBEEF;
    }
    int16_t NumObj(const std::string& name) const {
        auto b = ReadBytes(Host(name));
        return b.size() >= kPoolHeaderSize ? GetI16(b.data() + kHdrNumObj) : -999;
    }
    // The slot holding `id` in the file, or a slot with id -2 when there is none.
    RawSlot SlotOf(const std::string& name, int16_t id) const {
        auto b = ReadBytes(Host(name));
        if (b.size() < kPoolHeaderSize) return {0, 0, -2};
        uint32_t pos = GetU32(b.data() + kHdrObjTablePos);
        int16_t n = GetI16(b.data() + kHdrNumObj);
        for (int i = 0; i < n && pos + (i + 1) * kObjectEntrySize <= b.size(); ++i) {
            const uint8_t* p = b.data() + pos + i * kObjectEntrySize;
            if (GetI16(p + kEntId) == id) return {GetU32(p + kEntLength), GetU32(p + kEntObjPos), id};
        }
        return {0, 0, -2};
    }
    std::vector<uint8_t> ReadObject(ObjectPool pool, ObjectId id) {
        int32_t size = hDCGetObjectSize(pool, id);
        if (size <= 0) return {};
        std::vector<uint8_t> v(static_cast<size_t>(size), 0);
        int32_t got = hDCReadObject(pool, id, v.data(), 0, uint32_t(size));
        v.resize(got < 0 ? 0 : size_t(got));
        return v;
    }
    // Allocates an object and fills it with `data`.
    bool Put(ObjectPool pool, ObjectId id, const std::vector<uint8_t>& data) {
        if (hDCAllocObject(pool, uint32_t(data.size()), id) != id) return false;
        return data.empty() || hDCWriteObject(pool, id, data.data(), 0, uint32_t(data.size())) ==
                                   int32_t(data.size());
    }

    fs::path dir_, profile_;
    fs::path root_;  // host directory of drive C:
};

}  // namespace corvane::pooltest
