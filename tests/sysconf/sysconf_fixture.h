// A small machine for the configuration capture and the BIOS test: a fixed drive C:
// with a Windows directory, the library on network drive L:, a host profile written
// per test, and the process state reset around each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/dosdate.h"
#include "host/file.h"
#include "host/process.h"
#include "diag/initterm.h"
#include "host/clock.h"
#include "host/env.h"
#include "sysconf/biostest.h"
#include "tmshare/clientstate.h"
#include "tmshare/objman.h"
#include "tmshare/tminv.h"
#include "tmshare/tmmch.h"

namespace corvane::sysconf_testing {

inline void ResetState() {
    Objman() = ObjmanState{};
    Client() = ClientState{};
    Diag() = DiagState{};
    Tminv() = TminvState{};
    Sysconf() = SysconfState{};
    host::Clock() = host::ClockState{};
}

class Machine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvsysconf-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(Host("c/WINDOWS/SYSTEM"));
        std::filesystem::create_directories(Host("lib"));
        ResetState();
    }
    void TearDown() override {
        if (Client().ResultsPool) CloseInventoryFile(Client().ResultsPool, 0);
        ResetState();
        host::Env::Load("", nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string Host(const std::string& rel) const { return root_ + "/" + rel; }

    // Loads a profile for the 95 family (or `version`), with `extra` sections, and a
    // client state for machine 1000 with the library on L:.
    void UseProfile(const std::string& extra, const std::string& version = "95",
                    const std::string& systemExtra = "") {
        std::ofstream out(Host("host.ini"));
        out << "[System]\nVersion=" << version << "\nComputerName=PC042\nWindowsDir=C:\\WINDOWS\n"
            << systemExtra << "\n[Drives]\nC=fixed," << Host("c") << "\nL=network," << Host("lib")
            << ",\\\\SERVER\\LIB\n"
            << extra << "\n";
        out.close();
        std::string error;
        ASSERT_TRUE(host::Env::Load(Host("host.ini"), &error)) << error;
        host::Clock() = host::ClockState{};
        Client().LibraryDirectory = "L:\\";
        PutI16(Client().MachineInfo.data() + mi::kMachineNumber, 1000);
        Client().RunFlags = version == "NT" ? WinNT : version == "3x" ? Win3x : Win95;
    }

    static void WriteFile(const std::string& path, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Sets a file's last-write time to `unixSeconds`.
    static void SetTime(const std::string& path, int64_t unixSeconds) {
        using namespace std::chrono;
        std::filesystem::last_write_time(
            path, file_clock::from_sys(sys_seconds{seconds{unixSeconds}}));
    }

    // Opens the machine's result file for reading objects back.
    ObjectPool OpenResults() {
        return hDCOpenObjectPool("L:\\F1000.Y2K", kPoolRead, 1);
    }
    static std::vector<uint8_t> ReadObject(ObjectPool pool, ObjectId id) {
        int32_t size = hDCGetObjectSize(pool, id);
        std::vector<uint8_t> bytes(size > 0 ? size_t(size) : 0);
        if (size > 0) {
            EXPECT_EQ(hDCReadObject(pool, id, bytes.data(), 0, uint32_t(size)), size);
        }
        return bytes;
    }
    // Object `id` of the result file, or nullopt-like empty with `exists` false.
    std::vector<uint8_t> ResultObject(ObjectId id, bool* exists = nullptr) {
        ObjectPool pool = OpenResults();
        EXPECT_NE(pool, nullptr);
        if (!pool) return {};
        if (exists) *exists = hDCGetObjectSize(pool, id) >= 0;
        std::vector<uint8_t> bytes = ReadObject(pool, id);
        hDCCloseObjectPool(pool, 0);
        return bytes;
    }

    std::string root_;
};

}  // namespace corvane::sysconf_testing
