// Many client processes, each a machine of its own (host profile, fixed drive,
// identity file), register at the same moment against one store; then the machines
// change and register again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/process.h"
#include "tests/tmshare/machine_site.h"

namespace corvane {
namespace {

using testing_site::IdentityOf;
using testing_site::MachineSite;

constexpr int kMachines = 20;

struct Machine {
    std::string name;
    int nic;
    uint32_t serial;
};

class RegistrationStorm : public ::testing::Test {
protected:
    void SetUp() override {
        site.UseProfile("Version=95\nComputerName=ADMIN\n");
        site.WriteLibrary(IdentityOf(3));
        for (int i = 0; i < kMachines; ++i) {
            machines.push_back({"WS" + std::to_string(100 + i), i, 0x51000000u + uint32_t(i) * 0x10001u});
            std::filesystem::create_directories(site.Host("m" + std::to_string(i) + "/c"));
        }
    }

    std::string Profile(int i) {
        const Machine& m = machines[size_t(i)];
        std::string path = site.Host("m" + std::to_string(i) + "/host.ini");
        char nic[32];
        std::snprintf(nic, sizeof nic, "02:00:00:00:%02X:%02X", m.nic >> 8, m.nic & 0xFF);
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08X", m.serial);
        std::ofstream(path) << "[System]\nVersion=95\nComputerName=" << m.name << "\nUserName=user" << i
                            << "\n[Drives]\nC=fixed," << site.Host("m" + std::to_string(i) + "/c")
                            << ",serial=" << serial << "\nL=network," << site.Host("lib")
                            << ",\\\\SERVER\\LIB\n[Machine]\nNicAddress=" << nic
                            << "\nMemoryBytes=67108864\nCpuMhz=200\n[Time]\nSpeed=20\n";
        return path;
    }

    // Starts every machine at once; answers each one's number (-1 for a failure).
    std::vector<int> Round() {
        std::vector<long> pids;
        std::vector<std::string> outs;
        for (int i = 0; i < kMachines; ++i) {
            std::string out = site.Host("m" + std::to_string(i) + "/number");
            std::filesystem::remove(out);
            outs.push_back(out);
            pids.push_back(host::Spawn(std::string(CORVANE_BIN) + "/cv_register", {"L:\\", Profile(i), out}));
        }
        std::vector<int> numbers;
        for (int i = 0; i < kMachines; ++i) {
            int code = -1;
            EXPECT_GT(pids[size_t(i)], 0);
            EXPECT_TRUE(host::WaitProcess(pids[size_t(i)], 120000, &code)) << i;
            EXPECT_EQ(code, 0) << "machine " << i;
            int number = -1;
            std::ifstream(outs[size_t(i)]) >> number;
            numbers.push_back(code == 0 ? number : -1);
        }
        return numbers;
    }

    void ExpectCleanStore(int records) {
        ObjectPool pool = hDCOpenObjectPool("L:\\VIDUDU.MCH", kPoolRead, 1);
        ASSERT_NE(pool, nullptr);
        std::string fault;
        EXPECT_EQ(CheckMachineIndexes(pool, &fault), 1) << fault;
        MachineFileHeader h{};
        ASSERT_EQ(hDCReadObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
        EXPECT_EQ(GetU16(h.data() + mfh::kCount), records);
        hDCCloseObjectPool(pool, 100);
    }

    MachineSite site;
    std::vector<Machine> machines;
};

TEST_F(RegistrationStorm, EveryMachineItsOwnNumberAndKeepsIt) {
    std::vector<int> first = Round();
    std::set<int> distinct(first.begin(), first.end());
    EXPECT_EQ(distinct.size(), size_t(kMachines));
    EXPECT_EQ(*distinct.begin(), 1000);
    EXPECT_EQ(*distinct.rbegin(), 1000 + kMachines - 1);
    ExpectCleanStore(kMachines);

    EXPECT_EQ(Round(), first);  // a second round keeps every number
    ExpectCleanStore(kMachines);

    // The machines change. Groups of four: a new address; a new name; both (the
    // identity file names a record of another address and name, as a copied disk
    // would: a new number each); the identity file removed and a new address
    // (recognised by name and disks); the identity file removed and both changed
    // (not recognisable: a new number each).
    for (int i = 0; i < kMachines; ++i) {
        int group = i / 4;
        Machine& m = machines[size_t(i)];
        if (group == 0 || group == 2 || group == 3 || group == 4) m.nic += 0x100;
        if (group == 1 || group == 2 || group == 4) m.name = "RENAMED" + std::to_string(i);
        if (group >= 3) std::filesystem::remove(site.Host("m" + std::to_string(i) + "/c/CRV2000.ID"));
    }
    std::vector<int> changed = Round();
    std::set<int> fresh;
    for (int i = 0; i < kMachines; ++i) {
        if (i / 4 != 2 && i / 4 != 4) {
            EXPECT_EQ(changed[size_t(i)], first[size_t(i)]) << "machine " << i;
        } else {
            EXPECT_GE(changed[size_t(i)], 1000 + kMachines) << "machine " << i;
            fresh.insert(changed[size_t(i)]);
        }
    }
    EXPECT_EQ(fresh.size(), 8u);
    ExpectCleanStore(kMachines + 8);  // exactly the eight unrecognisable ones were added
}

}  // namespace
}  // namespace corvane
