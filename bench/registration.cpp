// Machine registration as the store grows, an index rebuild of a large store, and
// the full-size reliability run.
//   bench_registration                 registration at 100, 1,000 and 10,000 machines
//                                      (ratio against 100: goal within 2x), and a
//                                      rebuild of the four indexes against a plain
//                                      copy of the same store file
//   bench_registration --storm [N]     N client processes (default 200), each its own
//                                      machine, register at once, again, then change
//   bench_registration --client LIBDIR PROFILE OUTFILE   (one client of the storm)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/text.h"
#include "host/dosnames.h"
#include "host/env.h"
#include "host/file.h"
#include "host/process.h"
#include "misc/tmchid/machine.h"
#include "tmshare/library.h"
#include "tmshare/objman.h"
#include "tmshare/tmmch.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A fresh site in a private temporary directory: C: at root/c, network drive L: at root/lib as the
// library directory, and a library pool holding only a header object. The destructor deletes the
// whole tree, so each benchmark starts with nothing but that header.
struct Site {
    std::string root;
    std::string profile;
    Site() {
        char tmpl[] = "/tmp/cvbench-XXXXXX";
        // mkdtemp rewrites the XXXXXX in `tmpl` in place; if it fails, the fixed /tmp/cvbench is
        // used instead.
        root = ::mkdtemp(tmpl) ? tmpl : "/tmp/cvbench";
        fs::create_directories(root + "/c");
        fs::create_directories(root + "/lib");
        profile = root + "/host.ini";
        std::ofstream(profile) << "[System]\nVersion=95\nComputerName=BENCH\n[Drives]\nC=fixed," << root
                               << "/c,serial=0BE0C0DE\nL=network," << root << "/lib,\\\\SERVER\\LIB\n";
        std::string error;
        if (!host::Env::Load(profile, &error)) std::fprintf(stderr, "%s\n", error.c_str());
        Client().LibraryDirectory = "L:\\";
        ObjectPool pool = nullptr;
        hDCNewObjectPool("L:\\VIDUDU.LIB", &pool);
        hDCAllocObject(pool, kLibraryHeaderSize, kLibraryHeaderId);
        std::vector<uint8_t> h(kLibraryHeaderSize, 0);
        PutU16(h.data() + libhdr::kSignature, kLibrarySignature);
        PutU16(h.data() + libhdr::kVersion, kLibraryFormatVersion);
        for (int i = 0; i < 16; ++i) h[libhdr::kIdentity + size_t(i)] = uint8_t(i * 13);
        hDCWriteObject(pool, kLibraryHeaderId, h.data(), 0, kLibraryHeaderSize);
        hDCCloseObjectPool(pool, 100);
    }
    ~Site() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Builds record `i` deterministically. For example, i = 3 gives the name WS23757 (3 * 7919 =
// 23757), the address 02:00:00:00:00:03 and the value 0x10000003. Because 7919 and 100000 share no
// factor, the names are distinct for every i below 100000.
MachineRecord Machine(int i) {
    MachineRecord m{};
    char name[24];
    std::snprintf(name, sizeof name, "WS%05d", (i * 7919) % 100000);
    CopyText(std::span<uint8_t>(m).subspan(mi::kComputerName, mi::kNameSize), name);
    CopyText(std::span<uint8_t>(m).subspan(mi::kUserName, mi::kNameSize), "USER");
    const uint8_t nic[6] = {0x02, 0, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    std::copy(nic, nic + 6, m.begin() + mi::kNicAddress);
    PutU32(m.data() + de::Offset(2) + de::kKindOrSerial, 0x10000000u + uint32_t(i));
    return m;
}

// Adds machines until the store holds `target`, 500 to an open of the store (each
// close compacts the store as a client's would).
void GrowTo(int* have, int target) {
    while (*have < target) {
        MachineFileHeader h{};
        ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
        if (!pool) return;
        // Batches hold at most 500 machines: growing from 100 to 1000 opens the store at 100 and
        // again at 600.
        int stop = std::min(target, *have + 500);
        for (; *have < stop; ++*have) {
        MachineRecord m = Machine(*have);
        int32_t number = AllocateMachineNumber(pool, h);
        // The number is stored as 16 bits before the add. A negative number or a failed add stops
        // growth, with *have counting only the machines actually added.
        PutI16(m.data() + mi::kMachineNumber, int16_t(number));
        if (number < 0 || !AddMachineRecord(pool, m)) {
                std::fprintf(stderr, "adding machine %d failed (number %d)\n", *have, int(number));
                hDCCloseObjectPool(pool, 10);
                return;
            }
        }
        hDCCloseObjectPool(pool, 10);
    }
}

// Mean time of registering new machines and of registering known ones (recognised
// by address), with the store at its present size.
void Measure(int* have, double* newMs, double* knownMs, int* failures) {
    const int rounds = 20;
    auto a = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Removing C:\CRV2000.ID means every registration starts without that file. New machines
        // are taken from index *have on, so each one is a machine the store has not seen.
        fs::remove(host::ToHostPath("C:\\CRV2000.ID").value_or(""));
        MachineRecord m = Machine(*have);
        // The expected number is 1000 plus the machine's index, following the order in which
        // GrowTo and this loop add machines; *have grows even when a registration fails.
        if (!RegisterMachine(m) || GetI16(m.data() + mi::kMachineNumber) != 1000 + *have) ++*failures;
        ++*have;
    }
    auto b = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        fs::remove(host::ToHostPath("C:\\CRV2000.ID").value_or(""));
        // This spreads the picks over the store: with *have = 120, i = 5 picks 185 % 120 = 65.
        int known = i * 37 % *have;
        MachineRecord m = Machine(known);
        if (!RegisterMachine(m) || GetI16(m.data() + mi::kMachineNumber) != 1000 + known) ++*failures;
    }
    auto c = Clock::now();
    *newMs = Ms(a, b) / rounds;
    *knownMs = Ms(b, c) / rounds;
}

// With both start delays set to 0, the timings hold only registration work. Each measurement adds
// 20 machines, so the next GrowTo starts from 120 or 1,020; index rebuilds are timed at the end.
int Growth() {
    Site site;
    Tmmch().startDelayBaseMs = 0;
    Tmmch().startDelaySpreadMs = 0;
    int have = 0;
    double base = 0;
    std::printf("%-10s %14s %16s %8s\n", "machines", "new (ms)", "known (ms)", "ratio");
    for (int size : {100, 1000, 10000}) {
        auto a = Clock::now();
        GrowTo(&have, size);
        auto b = Clock::now();
        double added = 0, known = 0;
        int failures = 0;
        Measure(&have, &added, &known, &failures);
        // The first row's sum is the base, so its ratio prints 1.00 and later rows show growth
        // against it.
        if (size == 100) base = added + known;
        std::printf("%-10d %14.3f %16.3f %8.2f   (filled in %.0f ms, %d wrong registrations)\n", size,
                    added, known, (added + known) / base, Ms(a, b), failures);
    }

    // Rebuild of all four indexes against a plain copy of the same store file.
    std::string store = "L:\\VIDUDU.MCH";
    auto a = Clock::now();
    host::CopyFile(store, "L:\\COPY.MCH", false);
    auto b = Clock::now();
    MachineFileHeader h{};
    ObjectPool pool = OpenMachineFile(kPoolReadWrite, 0, &h);
    auto c = Clock::now();
    int ok = RebuildIndexes(pool, h);
    auto d = Clock::now();
    std::string fault;
    int clean = CheckMachineIndexes(pool, &fault);
    hDCCloseObjectPool(pool, 100);
    // The record count comes from the header that OpenMachineFile filled in; the 0.001 ms floor
    // keeps the ratio finite.
    std::printf("\nrebuild of 4 indexes over %u records: %.1f ms (%s, %s); plain copy of the store: %.1f ms; "
                "ratio %.1f\n",
                unsigned(GetU16(h.data() + mfh::kCount)), Ms(c, d), ok ? "ok" : "FAILED",
                clean ? "clean" : fault.c_str(), Ms(a, b), Ms(c, d) / std::max(Ms(a, b), 0.001));
    // Runs the same rebuild again with rebuildMemoryBytes limited to 64 KB, on the store the first
    // rebuild left behind.
    Tmmch().rebuildMemoryBytes = 64 * 1024;
    pool = OpenMachineFile(kPoolReadWrite, 0, &h);
    auto e = Clock::now();
    ok = RebuildIndexes(pool, h);
    auto f = Clock::now();
    clean = CheckMachineIndexes(pool, &fault);
    hDCCloseObjectPool(pool, 100);
    std::printf("the same through runs of 64 KB merged in object 5001: %.1f ms (%s, %s); ratio to the copy %.1f\n",
                Ms(e, f), ok ? "ok" : "FAILED", clean ? "clean" : fault.c_str(), Ms(e, f) / std::max(Ms(a, b), 0.001));
    return 0;
}

// One storm client: loads its own profile, identifies its machine, registers it against the shared
// library and writes the number it got to `out`. It exits with 2 when the profile fails to load
// and with 1 when identifying or registering fails.
int ClientRun(const char* libDir, const char* profile, const char* out) {
    std::string error;
    if (!host::Env::Load(profile, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    Client().LibraryDirectory = libDir;
    Client().RunFlags |= Win95;
    if (!IdentifyMachine(&Client().MachineInfo) || !RegisterMachine(Client().MachineInfo)) return 1;
    std::ofstream(out) << GetI16(Client().MachineInfo.data() + mi::kMachineNumber) << "\n";
    return 0;
}

struct StormMachine {
    std::string name;
    int nic;
    bool identityFile = true;
};

// Gives n machines their own C: under root/m<i>, all sharing root/lib as L:. Three rounds follow
// with every client started at once: a first registration, a repeat that should keep every number,
// and a round after the changes.
int Storm(const char* self, int n) {
    Site site;
    std::vector<StormMachine> machines;
    for (int i = 0; i < n; ++i) {
        machines.push_back({"WS" + std::to_string(1000 + i), i});
        fs::create_directories(site.root + "/m" + std::to_string(i) + "/c");
    }
    // Each round rewrites every profile from `machines` and spawns all clients before waiting on
    // any. After they all end, it opens the store read-only to check its indexes.
    auto round = [&](const char* title) {
        std::vector<long> pids;
        auto a = Clock::now();
        for (int i = 0; i < n; ++i) {
            std::string dir = site.root + "/m" + std::to_string(i);
            char nic[32];
            // Only the low 16 bits of `nic` reach the address: 0x105 gives 02:00:00:00:01:05, and
            // adding 0x100 changes the fifth byte.
            std::snprintf(nic, sizeof nic, "02:00:00:00:%02X:%02X", (machines[size_t(i)].nic >> 8) & 0xFF,
                          machines[size_t(i)].nic & 0xFF);
            std::ofstream(dir + "/host.ini") << "[System]\nVersion=95\nComputerName=" << machines[size_t(i)].name
                                             << "\n[Drives]\nC=fixed," << dir << "/c,serial=" << std::hex
                                             << (0x52000000 + i * 0x10001) << std::dec << "\nL=network," << site.root
                                             << "/lib,\\\\SERVER\\LIB\n[Machine]\nNicAddress=" << nic
                                             << "\nMemoryBytes=67108864\nCpuMhz=200\n";
            // With the old number file removed, a client that writes nothing leaves -1 in
            // `numbers` rather than last round's value.
            fs::remove(dir + "/number");
            pids.push_back(host::Spawn(self, {"--client", "L:\\", dir + "/host.ini", dir + "/number"}));
        }
        std::vector<int> numbers;
        int failed = 0;
        for (int i = 0; i < n; ++i) {
            int code = -1;
            // A failed spawn (pid 0 or less), a failed wait or a nonzero exit each count as one
            // failure; the number file is read either way.
            if (pids[size_t(i)] <= 0 || !host::WaitProcess(pids[size_t(i)], 600000, &code) || code != 0) ++failed;
            int number = -1;
            std::ifstream(site.root + "/m" + std::to_string(i) + "/number") >> number;
            numbers.push_back(number);
        }
        auto b = Clock::now();
        std::set<int> distinct(numbers.begin(), numbers.end());
        MachineFileHeader h{};
        ObjectPool pool = OpenMachineFile(kPoolRead, 1, &h);
        std::string fault;
        int clean = pool ? CheckMachineIndexes(pool, &fault) : 0;
        if (pool) hDCCloseObjectPool(pool, 100);
        std::printf("%-34s %6.0f ms  failed %d, distinct numbers %zu (%d..%d), records %u, indexes %s\n", title,
                    Ms(a, b), failed, distinct.size(), *distinct.begin(), *distinct.rbegin(),
                    unsigned(GetU16(h.data() + mfh::kCount)), clean ? "clean" : fault.c_str());
        return numbers;
    };
    std::vector<int> first = round("first round");
    std::vector<int> second = round("second round");
    int moved = 0;
    for (int i = 0; i < n; ++i) moved += first[size_t(i)] != second[size_t(i)];
    std::printf("numbers changed in the second round: %d (expected 0)\n", moved);

    // Five kinds of change, one machine in five each.
    for (int i = 0; i < n; ++i) {
        int kind = i % 5;
        if (kind == 0 || kind == 2 || kind == 3 || kind == 4) machines[size_t(i)].nic += 0x100;
        if (kind == 1 || kind == 2 || kind == 4) machines[size_t(i)].name = "NEW" + std::to_string(i);
        if (kind >= 3) fs::remove(site.root + "/m" + std::to_string(i) + "/c/CRV2000.ID");
    }
    std::vector<int> third = round("after the changes");
    const char* kinds[] = {"new address", "new name", "new address and name", "no identity file, new address",
                           "no identity file, new address and name"};
    for (int kind = 0; kind < 5; ++kind) {
        int kept = 0, total = 0;
        // Kind k covers i = k, k + 5, and so on. A machine counts as kept when its third-round
        // number equals its first, and only kind 4 is expected to get new numbers.
        for (int i = kind; i < n; i += 5, ++total) kept += third[size_t(i)] == first[size_t(i)];
        std::printf("  %-42s kept %d of %d, duplicates created %d (expected %d)\n", kinds[kind], kept, total,
                    total - kept, kind == 4 ? total : 0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--client") return ClientRun(argv[2], argv[3], argv[4]);
    // The storm gives its children the path of this executable from /proc/self/exe, so each child
    // runs this program with --client.
    if (argc >= 2 && std::string(argv[1]) == "--storm") return Storm(fs::read_symlink("/proc/self/exe").c_str(), argc >= 3 ? std::atoi(argv[2]) : 200);
    return Growth();
}
