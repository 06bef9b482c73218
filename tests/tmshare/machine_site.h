// A site for the machine store's tests: a temporary host with a fixed drive C:, a
// library directory on L: with its VIDUDU.LIB, and the process state reset around
// each test. Shared by the store's and the identification's tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/codec.h"
#include "common/text.h"
#include "diag/initterm.h"
#include "host/env.h"
#include "host/probes.h"
#include "tmshare/clientstate.h"
#include "tmshare/library.h"
#include "tmshare/objman.h"
#include "tmshare/tmmch.h"

namespace corvane::testing_site {

// Byte i is seed+7i, taken modulo 256. Seed 1 gives 1, 8, 15 and onward. Two seeds that differ by
// less than 256 differ in every byte.
inline std::array<uint8_t, 16> IdentityOf(uint8_t seed) {
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(seed + i * 7);
    return id;
}

// All five state blocks are replaced, and then the start delay base and spread are set to 0. This
// overrides whatever TmmchState{} gives them.
inline void ResetProcessState() {
    Objman() = ObjmanState{};
    Client() = ClientState{};
    Diag() = DiagState{};
    MachineId() = MachineIdState{};
    Tmmch() = TmmchState{};
    Tmmch().startDelayBaseMs = 0;
    Tmmch().startDelaySpreadMs = 0;
}

// The site owns a temporary host tree under /tmp with c and lib subdirectories. Copying is deleted
// because the destructor removes that tree, and a copy would remove it twice.
class MachineSite {
public:
    MachineSite() {
        char tmpl[] = "/tmp/cvmch-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        root_ = made ? made : "";
        std::filesystem::create_directories(root_ + "/c");
        std::filesystem::create_directories(root_ + "/lib");
        ResetProcessState();
    }
    // Resets state, loads a profile with an empty path and ignores its error, then removes the
    // tree. The error_code overload keeps the removal from throwing.
    ~MachineSite() {
        ResetProcessState();
        std::string error;
        host::Env::Load("", &error);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    MachineSite(const MachineSite&) = delete;
    MachineSite& operator=(const MachineSite&) = delete;

    const std::string& Root() const { return root_; }
    // Maps a relative name to its host path under the root.
    std::string Host(const std::string& rel) const { return root_ + "/" + rel; }

    // Writes the host profile (C: fixed with `serial`, L: the library share, plus
    // `extra` lines) and loads it. `drives` may add lines to [Drives].
    void UseProfile(const std::string& system, const std::string& drives = "",
                    const std::string& extra = "", const std::string& serial = "1234ABCD") {
        // C: becomes a fixed drive on root/c with the given serial. L: becomes a network drive on
        // root/lib named \\SERVER\LIB. The `drives` and `extra` lines are appended after these.
        std::ofstream out(Host("host.ini"));
        out << "[System]\n" << system << "\n"
            << "[Drives]\n"
            << "C=fixed," << Host("c") << ",serial=" << serial << "\n"
            << "L=network," << Host("lib") << ",\\\\SERVER\\LIB\n"
            << drives << "\n"
            << extra << "\n";
        out.close();
        std::string error;
        // If loading fails, ASSERT returns from this function early, and the library directory is
        // left unset.
        ASSERT_TRUE(host::Env::Load(Host("host.ini"), &error)) << error;
        Client().LibraryDirectory = "L:\\";
    }

    // VIDUDU.LIB with the given identity (and signature/version to spoil it).
    void WriteLibrary(const std::array<uint8_t, 16>& identity, uint16_t version = kLibraryFormatVersion) {
        ObjectPool pool = nullptr;
        ASSERT_TRUE(hDCNewObjectPool("L:\\VIDUDU.LIB", &pool));
        ASSERT_EQ(hDCAllocObject(pool, kLibraryHeaderSize, kLibraryHeaderId), kLibraryHeaderId);
        std::array<uint8_t, kLibraryHeaderSize> h{};
        PutU16(h.data() + libhdr::kSignature, kLibrarySignature);
        PutU16(h.data() + libhdr::kVersion, version);
        std::copy(identity.begin(), identity.end(), h.begin() + libhdr::kIdentity);
        ASSERT_EQ(hDCWriteObject(pool, kLibraryHeaderId, h.data(), 0, kLibraryHeaderSize),
                  int32_t(kLibraryHeaderSize));
        ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
    }

    // VIDUDU.OPT with a word at offset 422.
    void WriteOptions(uint16_t neverRecognise) {
        ObjectPool pool = nullptr;
        ASSERT_TRUE(hDCNewObjectPool("L:\\VIDUDU.OPT", &pool));
        ASSERT_EQ(hDCAllocObject(pool, kClientOptionsFixedSize, kClientOptionsId), kClientOptionsId);
        std::array<uint8_t, kClientOptionsFixedSize> o{};
        PutU16(o.data() + opt::kLoaded, 1);
        PutU16(o.data() + opt::kNeverRecognise, neverRecognise);
        ASSERT_EQ(hDCWriteObject(pool, kClientOptionsId, o.data(), 0, kClientOptionsFixedSize),
                  int32_t(kClientOptionsFixedSize));
        ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
    }

private:
    std::string root_;
};

// A machine record as identification would leave it.
inline MachineRecord MakeMachine(const std::string& name, std::array<uint8_t, 6> nic,
                                 std::initializer_list<uint32_t> serials, const std::string& sms = "") {
    // User and domain are always ALICE and WORKGROUP. The serials fill drive entries from index 2
    // upward, so two serials land in entries 2 and 3.
    MachineRecord m{};
    CopyText(std::span<uint8_t>(m).subspan(mi::kComputerName, mi::kNameSize), name);
    CopyText(std::span<uint8_t>(m).subspan(mi::kUserName, mi::kNameSize), "ALICE");
    CopyText(std::span<uint8_t>(m).subspan(mi::kDomain, mi::kDomainSize), "WORKGROUP");
    CopyText(std::span<uint8_t>(m).subspan(mi::kSmsId, mi::kSmsIdSize), sms);
    std::copy(nic.begin(), nic.end(), m.begin() + mi::kNicAddress);
    int drive = 2;
    for (uint32_t s : serials) PutU32(m.data() + de::Offset(drive++) + de::kKindOrSerial, s);
    PutU16(m.data() + mi::kCpuType, 6);
    PutU16(m.data() + mi::kCpuMhz, 200);
    // The memory field holds 64 << 20 = 67108864 bytes.
    PutU32(m.data() + mi::kPhysicalMemory, 64u << 20);
    return m;
}

// Reads the signed machine number that the store assigns into the record.
inline int16_t NumberOf(const MachineRecord& m) { return GetI16(m.data() + mi::kMachineNumber); }

}  // namespace corvane::testing_site
