// The machine store as whole client processes meet it: each machine is a process of
// its own (host profile, fixed drive, identity file) registering in one library
// directory, on a file system that refuses the no-replace rename, against a busy
// store, and on stores that earlier runs or damage left inconsistent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/process.h"
#include "tests/support/cvadmin.h"
#include "host/dosnames.h"
#include "tests/tmshare/machine_site.h"

namespace corvane {
namespace {

using testing_site::IdentityOf;
using testing_site::MachineSite;

namespace fs = std::filesystem;

constexpr double kSpeed = 50;  // waits run this many times faster than on a real site

bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The helper run under strace with `options`. The leak checker of a sanitizer build
// cannot work under a tracer, so the traced helper runs without it.
std::vector<std::string> Traced(std::initializer_list<std::string> options) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> args = {"strace", "-E",
                                     "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
    args.insert(args.end(), options);
    return args;
}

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
    long Start(int i, const Machine& m, const std::vector<std::string>& wrapper = {},
               const std::vector<std::string>& options = {}) {
        std::string out = Dir(i) + "/number";
        std::vector<std::string> args = wrapper;
        args.insert(args.end(), {std::string(CORVANE_BIN) + "/cv_register", "L:\\", Profile(i, m), out});
        args.insert(args.end(), options.begin(), options.end());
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
    const std::vector<std::string> refuse =
        Traced({"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL"});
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
        // /proc/filesystems: one file system per line, its name after a tab.
        std::ifstream known("/proc/filesystems");
        bool kernel = false;
        for (std::string line; std::getline(known, line);) {
            const std::string kind = line.substr(line.rfind('\t') + 1);
            kernel = kernel || kind == "nfs" || kind == "nfs4" || kind == "cifs" || kind == "smb3";
        }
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
    Outcome o = Finish(0, Start(0, m, Traced({"-f", "-qq", "-o", trace, "-e", "trace=clock_nanosleep,nanosleep"})));
    hDCCloseObjectPool(held, 100);
    EXPECT_EQ(o.code, 1);

    std::ifstream in(trace);
    std::string line;
    int waits = 0;
    double seconds = 0;
    while (std::getline(in, line)) {
        // clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=30000000}, ...
        const size_t at = line.find("{tv_sec=");
        long long sec = 0, nsec = 0;
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, "{tv_sec=%lld, tv_nsec=%lld}", &sec, &nsec) != 2)
            continue;
        ++waits;
        seconds += double(sec) + double(nsec) / 1e9;
    }
    EXPECT_EQ(waits, 1 + 3 * 3);
    EXPECT_GE(seconds * kSpeed, 18.5 - 0.01);
    EXPECT_LE(seconds * kSpeed, 28.5 + 0.01);
}

// ---- damaged stores ----

enum class Damage {
    NumberEntriesSwapped,  // two entries of the number index point at each other's record
    NameEntriesSwapped,    // the same in the name index
    CountShort,            // the header counts one record less than the store holds
    CountLong,             // the header counts one record more
    RecordsLost,           // the records object is gone, header and indexes remain
    IndexCountShort,       // an index marked valid counts one entry less
    NumberTwice,           // two records carry one number
};

// Spoils the store in place, as a crash or another writer could leave it.
void Spoil(Damage d) {
    ObjectPool pool = hDCOpenObjectPool("L:\\VIDUDU.MCH", kPoolReadWrite, 0);
    ASSERT_NE(pool, nullptr);
    MachineFileHeader h{};
    ASSERT_EQ(hDCReadObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
    auto swapOffsets = [&](ObjectId index, int a, int b) {
        IndexKey k;
        ASSERT_TRUE(IndexKeyOf(index, &k));
        const uint32_t size = uint32_t(k.EntrySize());
        std::vector<uint8_t> ea(size), eb(size);
        ASSERT_EQ(hDCReadObject(pool, index, ea.data(), 6 + a * size, size), int32_t(size));
        ASSERT_EQ(hDCReadObject(pool, index, eb.data(), 6 + b * size, size), int32_t(size));
        std::swap_ranges(ea.begin() + long(k.width), ea.end(), eb.begin() + long(k.width));
        ASSERT_EQ(hDCWriteObject(pool, index, ea.data(), 6 + a * size, size), int32_t(size));
        ASSERT_EQ(hDCWriteObject(pool, index, eb.data(), 6 + b * size, size), int32_t(size));
    };
    const uint16_t count = GetU16(h.data() + mfh::kCount);
    switch (d) {
        case Damage::NumberEntriesSwapped: swapOffsets(kNumberIndexId, 1, 2); break;
        case Damage::NameEntriesSwapped: swapOffsets(kNameIndexId, 0, 3); break;
        case Damage::CountShort: PutU16(h.data() + mfh::kCount, uint16_t(count - 1)); break;
        case Damage::CountLong: PutU16(h.data() + mfh::kCount, uint16_t(count + 1)); break;
        case Damage::RecordsLost: ASSERT_EQ(hDCFreeObject(pool, kMachineRecordsId), 1); break;
        case Damage::IndexCountShort: {
            uint8_t ih[6];
            ASSERT_EQ(hDCReadObject(pool, kNicIndexId, ih, 0, 6), 6);
            PutU16(ih + 2, uint16_t(GetU16(ih + 2) - 1));
            ASSERT_EQ(hDCWriteObject(pool, kNicIndexId, ih, 0, 6), 6);
            break;
        }
        case Damage::NumberTwice: {
            uint8_t number[2];
            ASSERT_EQ(hDCReadObject(pool, kMachineRecordsId, number, 0, 2), 2);
            ASSERT_EQ(hDCWriteObject(pool, kMachineRecordsId, number, 603, 2), 2);
            ASSERT_EQ(RebuildIndexes(pool, h), 1);
            break;
        }
    }
    ASSERT_EQ(hDCWriteObject(pool, kMachineHeaderId, h.data(), 0, 12), 12);
    hDCCloseObjectPool(pool, 100);
}

class DamagedStore : public StoreProcesses {
protected:
    testsupport::CommandOutcome Check() {
        return testsupport::RunCvadmin(site.Host("host.ini"), {"machines", site.Host("lib"), "--check"},
                                       site.Host(""));
    }

    // Five machines registered; answers their numbers.
    std::vector<int> Registered() {
        fs::remove(site.Host("lib/VIDUDU.MCH"));
        for (int i = 0; i < 6; ++i) fs::remove(Dir(i) + "/c/CRV2000.ID");
        std::vector<int> numbers;
        for (const Outcome& o : Round(Workstations(5))) numbers.push_back(o.number);
        return numbers;
    }
};

TEST_F(DamagedStore, CheckNamesTheFault) {
    struct Case {
        Damage damage;
        const char* fault;
    } cases[] = {
        {Damage::NumberEntriesSwapped, "index 5002 entry 1 points at a record with another key"},
        {Damage::NameEntriesSwapped, "index 5006 entry 0 points at a record with another key"},
        {Damage::CountShort, "the header counts 4 records, the store holds 5"},
        {Damage::CountLong, "the header counts 6 records, the store holds 5"},
        {Damage::RecordsLost, "the header counts 5 records, the store holds 0"},
        {Damage::IndexCountShort, "index 5005 has 4 entries for 5 records"},
        {Damage::NumberTwice, "machine number 1000 is held by 2 records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Registered();
        testsupport::CommandOutcome clean = Check();
        EXPECT_EQ(clean.code, 0) << clean.err;
        EXPECT_NE(clean.out.find("5 machines, indexes clean"), std::string::npos) << clean.out;
        Spoil(c.damage);
        testsupport::CommandOutcome r = Check();
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("clean"), std::string::npos) << r.out;
    }
}

// After each damage, the five machines (one of them without its identity file) and
// a new one register at once: every machine keeps its record and its number, the
// new one gets the next, no number is held twice, and the store checks clean.
TEST_F(DamagedStore, RegistrationsRepairAndLoseNothing) {
    struct Case {
        const char* name;
        Damage damage;
        bool recordsKept;  // false: the damage itself took the records
    } cases[] = {
        {"number entries swapped", Damage::NumberEntriesSwapped, true},
        {"name entries swapped", Damage::NameEntriesSwapped, true},
        {"count one short", Damage::CountShort, true},
        {"count one long", Damage::CountLong, true},
        {"records lost", Damage::RecordsLost, false},
        {"an index counts one short", Damage::IndexCountShort, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> before = Registered();
        Spoil(c.damage);
        // One machine lost its identity file and has a new adapter: it is recognised
        // by its name and disks (or is new after a loss).
        fs::remove(Dir(3) + "/c/CRV2000.ID");
        std::vector<Machine> machines = Workstations(6);
        machines[3].nic = "0200000000F3";
        std::vector<Outcome> after = Round(machines);
        std::set<int> numbers;
        std::multimap<int, std::string> expected;
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].code, 0) << "machine " << i;
            numbers.insert(after[i].number);
            expected.emplace(after[i].number, machines[i].name);
            if (i < 5 && (c.recordsKept || i != 3)) {
                EXPECT_EQ(after[i].number, before[i]) << "machine " << i;
            }
        }
        EXPECT_EQ(numbers.size(), 6u);
        if (c.recordsKept) {
            EXPECT_EQ(after[5].number, 1005);
        }
        std::string fault;
        EXPECT_EQ(Records(&fault), expected);
        EXPECT_EQ(fault, "");
        testsupport::CommandOutcome r = Check();
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

// Registrations killed at each write on a damaged store: after every kill the
// next registrations succeed, and nothing is lost or held twice.
TEST_F(DamagedStore, KilledRegistrationsLeaveAStoreTheNextRunMends) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed: no kill can be placed at a write";
    std::vector<int> before = Registered();
    Spoil(Damage::NumberEntriesSwapped);
    Spoil(Damage::CountShort);
    const std::string spoiled = site.Host("spoiled.MCH");
    fs::copy_file(site.Host("lib/VIDUDU.MCH"), spoiled);
    std::vector<Machine> machines = Workstations(6);
    auto restore = [&] {
        fs::copy_file(spoiled, site.Host("lib/VIDUDU.MCH"), fs::copy_options::overwrite_existing);
        fs::remove(Dir(5) + "/c/CRV2000.ID");
        fs::remove(Dir(3) + "/c/CRV2000.ID");
    };
    // How many writes an undisturbed registration of the new machine makes here.
    restore();
    const std::string trace = site.Host("writes.txt");
    ASSERT_EQ(Finish(5, Start(5, machines[5], Traced({"-f", "-qq", "-o", trace, "-e", "trace=pwrite64,write"}))).code,
              0);
    std::ifstream in(trace);
    int writes = 0;
    for (std::string line; std::getline(in, line);) writes += line.find("write") != std::string::npos;
    ASSERT_GT(writes, 3);
    for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n));
        restore();
        const std::string at = "inject=pwrite64,write:signal=KILL:when=" + std::to_string(n);
        Outcome killed = Finish(5, Start(5, machines[5], Traced({"-f", "-qq", "-o", "/dev/null", "-e", at})));
        EXPECT_NE(killed.code, 1);
        Outcome newcomer = Finish(5, Start(5, machines[5]));
        Outcome known = Finish(3, Start(3, machines[3]));
        EXPECT_EQ(newcomer.code, 0);
        EXPECT_EQ(known.code, 0);
        EXPECT_EQ(known.number, before[3]);
        // A kill between handing out a number and adding the record leaves that
        // number unused: it is never handed out again.
        EXPECT_GE(newcomer.number, 1005);
        std::multimap<int, std::string> expected;
        for (int i = 0; i < 5; ++i) expected.emplace(before[size_t(i)], machines[size_t(i)].name);
        expected.emplace(newcomer.number, machines[5].name);
        std::string fault;
        EXPECT_EQ(Records(&fault), expected);
        EXPECT_EQ(fault, "");
    }
}

// ---- identity ----

std::array<uint8_t, kIdentitySlotsSize> SlotsOf(const std::string& hostPath) {
    std::array<uint8_t, kIdentitySlotsSize> slots{};
    std::ifstream in(hostPath, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The identity file is a pool: read it through the pool layer by a DOS path.
    ObjectPool pool = hDCOpenObjectPool(host::ToDosPath(hostPath), kPoolRead, 1);
    EXPECT_NE(pool, nullptr) << hostPath << " (" << bytes.size() << " bytes)";
    if (pool) {
        EXPECT_EQ(hDCReadObject(pool, kIdentitySlotsId, slots.data(), 0, kIdentitySlotsSize),
                  int32_t(kIdentitySlotsSize));
        hDCCloseObjectPool(pool, 100);
    }
    return slots;
}

// A disk copied to another PC brings the original's identity file along. The copy
// keeps that number only while it still looks like that machine; when both its
// address and its name differ (both known) it is registered as a new machine.
TEST_F(StoreProcesses, ClonedDiskIsANewMachine) {
    struct Case {
        const char* name;
        const char* nic;
        const char* computer;
        bool newMachine;
    } cases[] = {
        {"new address only", "02000000BB17", "PC003", false},
        {"new name only", "02000000AA03", "PC017", false},
        {"new address and name", "02000000BB17", "PC017", true},
        {"new name, unknown address", "000000000000", "PC017", false},
    };
    const Machine original{"PC003", "02000000AA03", 0x33330003};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(site.Host("lib/VIDUDU.MCH"));
        fs::remove(site.Host("lib/TM.LOG"));
        for (int i = 0; i < 2; ++i) fs::remove(Dir(i) + "/c/CRV2000.ID");
        Outcome first = Finish(0, Start(0, original));
        ASSERT_EQ(first.code, 0);
        fs::create_directories(Dir(1) + "/c");
        fs::copy_file(Dir(0) + "/c/CRV2000.ID", Dir(1) + "/c/CRV2000.ID");
        const Machine clone{c.computer, c.nic, original.serial};  // the same volume, copied
        Outcome copy = Finish(1, Start(1, clone, {}, {"--log", "L:\\TM.LOG"}));
        ASSERT_EQ(copy.code, 0);
        EXPECT_EQ(copy.number, c.newMachine ? first.number + 1 : first.number);
        EXPECT_EQ(GetI16(SlotsOf(Dir(1) + "/c/CRV2000.ID").data()), copy.number);
        std::ifstream logFile(site.Host("lib/TM.LOG"));
        std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
        if (c.newMachine) {
            EXPECT_NE(log.find("Level=1,..\\..\\..\\tmshare\\Tmmch"), std::string::npos) << log;
            EXPECT_NE(log.find("machine " + std::to_string(first.number)), std::string::npos) << log;
            EXPECT_NE(log.find("as machine " + std::to_string(copy.number)), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        // The original still has its own record and number.
        Outcome again = Finish(0, Start(0, original));
        EXPECT_EQ(again.number, first.number);
        std::multimap<int, std::string> expected{{first.number, "PC003"}};
        if (c.newMachine) expected.emplace(copy.number, "PC017");
        std::string fault;
        EXPECT_EQ(Records(&fault), expected);
        EXPECT_EQ(fault, "");
    }
}

// Machines without a network adapter that lost their identity files are found
// again by name and disks, run after run; an unknown address matches nothing.
TEST_F(StoreProcesses, MachinesWithoutAnAddressKeepTheirNumbers) {
    std::vector<Machine> machines = {{"NONIC1", "000000000000", 0x71000001},
                                     {"NONIC2", "000000000000", 0x71000002},
                                     {"NONIC3", "000000000000", 0x71000003}};
    std::vector<int> first;
    for (int i = 0; i < 3; ++i) first.push_back(Finish(i, Start(i, machines[size_t(i)])).number);
    EXPECT_EQ(first, (std::vector<int>{1000, 1001, 1002}));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) {
            fs::remove(Dir(i) + "/c/CRV2000.ID");
            Outcome o = Finish(i, Start(i, machines[size_t(i)]));
            EXPECT_EQ(o.code, 0);
            EXPECT_EQ(o.number, first[size_t(i)]) << "round " << round << ", machine " << i;
        }
    }
    EXPECT_EQ(Records().size(), 3u);
}

// A share server scanned under the name of a workstation and that workstation
// keep two records, whichever registers first, run after run.
TEST_F(StoreProcesses, ServerAndWorkstationOfOneNameKeepTheirOwnRecords) {
    const Machine workstation{"FILESRV", "02000000CC01", 0x44440001};
    for (bool serverFirst : {false, true}) {
        SCOPED_TRACE(serverFirst ? "server first" : "workstation first");
        fs::remove(site.Host("lib/VIDUDU.MCH"));
        fs::remove(Dir(0) + "/c/CRV2000.ID");
        auto runServer = [&] { return Finish(1, Start(1, workstation, {}, {"--server", "FILESRV"})); };
        auto runWorkstation = [&] { return Finish(0, Start(0, workstation)); };
        Outcome a = serverFirst ? runServer() : runWorkstation();
        Outcome b = serverFirst ? runWorkstation() : runServer();
        ASSERT_EQ(a.code, 0);
        ASSERT_EQ(b.code, 0);
        EXPECT_NE(a.number, b.number);
        const int server = serverFirst ? a.number : b.number, station = serverFirst ? b.number : a.number;
        for (int round = 0; round < 2; ++round) {
            fs::remove(Dir(0) + "/c/CRV2000.ID");  // found by its address and name
            EXPECT_EQ(runServer().number, server);
            EXPECT_EQ(runWorkstation().number, station);
        }
        ObjectPool pool = hDCOpenObjectPool("L:\\VIDUDU.MCH", kPoolRead, 1);
        ASSERT_NE(pool, nullptr);
        for (int k = 0; k < 2; ++k) {
            MachineRecord m{};
            ASSERT_EQ(hDCReadObject(pool, kMachineRecordsId, m.data(), uint32_t(k) * 603, 603), 603);
            const bool isServer = GetU32(m.data() + mi::kRecordFlags) & kRecordServer;
            EXPECT_EQ(GetI16(m.data()), isServer ? server : station);
            // The workstation's record keeps its address and disk.
            if (!isServer) {
                EXPECT_EQ(GetU32(m.data() + de::Offset(2) + de::kKindOrSerial), workstation.serial);
                EXPECT_EQ(m[mi::kNicAddress + 5], 0x01);
            }
        }
        hDCCloseObjectPool(pool, 100);
        EXPECT_EQ(Records().size(), 2u);
    }
}

}  // namespace
}  // namespace corvane
