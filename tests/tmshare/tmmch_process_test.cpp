// The machine store as whole client processes meet it: each machine is a process of
// its own (host profile, fixed drive, identity file) registering in one library
// directory, on a file system that refuses the no-replace rename, against a busy
// store, and on stores that earlier runs or damage left inconsistent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/process.h"
#include "tests/tmshare/machine_site.h"

namespace corvane {
namespace {

using testing_site::IdentityOf;
using testing_site::MachineSite;

namespace fs = std::filesystem;

constexpr double kSpeed = 50;  // waits run this many times faster than on a real site

bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

struct Machine {
    std::string name;
    std::string nic;  // as the profile gives it; "000000000000" is an unknown address
    uint32_t serial;
};

struct Outcome {
    int code = -1;
    int number = -1;
};

class StoreProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        site.UseProfile("Version=95\nComputerName=ADMIN\n");
        site.WriteLibrary(IdentityOf(7));
    }

    std::string Dir(int i) const { return site.Host("m" + std::to_string(i)); }

    std::string Profile(int i, const Machine& m) {
        fs::create_directories(Dir(i) + "/c");
        std::string path = Dir(i) + "/host.ini";
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08X", m.serial);
        std::ofstream(path) << "[System]\nVersion=95\nComputerName=" << m.name << "\nUserName=user" << i
                            << "\n[Drives]\nC=fixed," << Dir(i) << "/c,serial=" << serial << "\nL=network,"
                            << library << ",\\\\SERVER\\LIB\n[Machine]\nNicAddress=" << m.nic
                            << "\nMemoryBytes=67108864\nCpuMhz=200\n[Time]\nSpeed=" << kSpeed << "\n";
        return path;
    }

    // Starts machine i's registration, behind `wrapper` (a command and its
    // arguments that run the helper, e.g. under strace).
    long Start(int i, const Machine& m, const std::vector<std::string>& wrapper = {}) {
        std::string out = Dir(i) + "/number";
        std::vector<std::string> args = wrapper;
        args.insert(args.end(), {std::string(CORVANE_BIN) + "/cv_register", "L:\\", Profile(i, m), out});
        fs::remove(out);
        std::string program = args.front();
        args.erase(args.begin());
        if (program.find('/') == std::string::npos) program = "/usr/bin/" + program;
        return host::Spawn(program, args);
    }

    Outcome Finish(int i, long pid) {
        Outcome r;
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(host::WaitProcess(pid, 120000, &r.code)) << "machine " << i;
        std::ifstream(Dir(i) + "/number") >> r.number;
        return r;
    }

    // Registers every machine at once; answers their outcomes in order.
    std::vector<Outcome> Round(const std::vector<Machine>& machines, const std::vector<std::string>& wrapper = {}) {
        std::vector<long> pids;
        for (size_t i = 0; i < machines.size(); ++i) pids.push_back(Start(int(i), machines[i], wrapper));
        std::vector<Outcome> out;
        for (size_t i = 0; i < machines.size(); ++i) out.push_back(Finish(int(i), pids[i]));
        return out;
    }

    // The store's records as (number, computer name), and its index check.
    std::multimap<int, std::string> Records(std::string* fault = nullptr) {
        std::multimap<int, std::string> r;
        ObjectPool pool = hDCOpenObjectPool("L:\\VIDUDU.MCH", kPoolRead, 1);
        EXPECT_NE(pool, nullptr);
        if (!pool) return r;
        MachineFileHeader h{};
        EXPECT_EQ(hDCReadObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
        for (uint32_t k = 0; k < GetU16(h.data() + mfh::kCount); ++k) {
            MachineRecord m{};
            EXPECT_EQ(hDCReadObject(pool, kMachineRecordsId, m.data(), k * 603, 603), 603);
            r.emplace(GetI16(m.data()), reinterpret_cast<const char*>(m.data() + mi::kComputerName));
        }
        std::vector<std::string> faults;
        if (fault && !CheckMachineIndexes(pool, &faults)) *fault = faults.empty() ? "?" : faults.front();
        hDCCloseObjectPool(pool, 100);
        return r;
    }

    std::vector<std::string> TemporaryStores() {
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(site.Host("lib")))
            if (e.path().extension() == ".TMP") left.push_back(e.path().filename().string());
        return left;
    }

    MachineSite site;
    std::string library = site.Host("lib");  // host directory of the machines' L:
};

std::vector<Machine> Workstations(int n) {
    std::vector<Machine> v;
    for (int i = 0; i < n; ++i) {
        char nic[24];
        std::snprintf(nic, sizeof nic, "0200000000%02X", unsigned(i + 1) & 0xFF);
        v.push_back({"WS" + std::to_string(100 + i), nic, 0x61000000u + uint32_t(i) * 0x10001u});
    }
    return v;
}

// A file system whose rename does not take the no-replace flag (as network clients
// answer EINVAL): the store is still created once, and every machine registers.
TEST_F(StoreProcesses, StoreIsCreatedWhereRenameRefusesItsFlag) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed: the refused rename cannot be simulated";
    const std::vector<std::string> refuse = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2",
                                             "-e", "inject=renameat2:error=EINVAL"};
    for (int machines : {1, 6}) {
        SCOPED_TRACE(std::to_string(machines) + " machines at once");
        fs::remove(site.Host("lib/VIDUDU.MCH"));
        for (int i = 0; i < machines; ++i) fs::remove(Dir(i) + "/c/CRV2000.ID");
        std::vector<Outcome> out = Round(Workstations(machines), refuse);
        std::set<int> numbers;
        for (const Outcome& o : out) {
            EXPECT_EQ(o.code, 0);
            numbers.insert(o.number);
        }
        EXPECT_EQ(numbers.size(), size_t(machines));
        EXPECT_EQ(*numbers.begin(), 1000);
        EXPECT_EQ(*numbers.rbegin(), 1000 + machines - 1);
        std::string fault;
        EXPECT_EQ(Records(&fault).size(), size_t(machines));
        EXPECT_EQ(fault, "");
        EXPECT_EQ(TemporaryStores(), std::vector<std::string>{});
    }
}

// The same on a real network mount, when this machine has one: CORVANE_NETWORK_DIR
// names a directory on an NFS or SMB mount.
TEST_F(StoreProcesses, StoreOnARealNetworkMount) {
    const char* dir = std::getenv("CORVANE_NETWORK_DIR");
    if (!dir || !*dir) {
        std::ifstream known("/proc/filesystems");
        std::string kinds((std::istreambuf_iterator<char>(known)), std::istreambuf_iterator<char>());
        const bool kernel = std::regex_search(kinds, std::regex(R"(\b(nfs4?|cifs|smb3)\b)"));
        GTEST_SKIP() << (kernel ? "no network mount given"
                                : "this kernel offers no network file system (neither nfs nor cifs)")
                     << ": set CORVANE_NETWORK_DIR to a directory on an NFS or SMB mount to run this case";
    }
    char tmpl[] = "cvnet-XXXXXX";
    library = std::string(dir) + "/" + tmpl;
    ASSERT_NE(::mkdtemp(library.data()), nullptr) << library;
    fs::copy_file(site.Host("lib/VIDUDU.LIB"), library + "/VIDUDU.LIB");
    std::vector<Outcome> out = Round(Workstations(6));
    std::set<int> numbers;
    for (const Outcome& o : out) {
        EXPECT_EQ(o.code, 0);
        numbers.insert(o.number);
    }
    EXPECT_EQ(numbers.size(), 6u);
    size_t temporaries = 0;
    for (auto& e : fs::directory_iterator(library)) temporaries += e.path().extension() == ".TMP";
    EXPECT_EQ(temporaries, 0u);
    fs::remove_all(library);
}

// A store held by another machine: three openings of four attempts each, a wait
// between attempts but none after the last, so the waits add up to 18.5 to 28.5 s
// of site time together with the start delay.
TEST_F(StoreProcesses, BusyStoreWaitsOnlyBetweenAttempts) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed: the waits cannot be read";
    Machine m = Workstations(1).front();
    ASSERT_EQ(Round({m}).front().code, 0);  // the store exists
    ObjectPool held = hDCOpenObjectPool("L:\\VIDUDU.MCH", kPoolReadWrite, 0);
    ASSERT_NE(held, nullptr);
    const std::string trace = site.Host("sleeps.txt");
    Outcome o = Finish(0, Start(0, m, {"strace", "-f", "-qq", "-o", trace, "-e", "trace=clock_nanosleep,nanosleep"}));
    hDCCloseObjectPool(held, 100);
    EXPECT_EQ(o.code, 1);

    std::ifstream in(trace);
    std::string line;
    int waits = 0;
    double seconds = 0;
    const std::regex request(R"(\{tv_sec=(\d+), tv_nsec=(\d+)\})");
    while (std::getline(in, line)) {
        std::smatch s;
        if (!std::regex_search(line, s, request)) continue;
        ++waits;
        seconds += double(std::stoll(s[1])) + double(std::stoll(s[2])) / 1e9;
    }
    EXPECT_EQ(waits, 1 + 3 * 3);
    EXPECT_GE(seconds * kSpeed, 18.5 - 0.01);
    EXPECT_LE(seconds * kSpeed, 28.5 + 0.01);
}

}  // namespace
}  // namespace corvane
