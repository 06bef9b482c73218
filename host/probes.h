// Machine probes: what the platform tells about the workstation itself (drive types,
// volume serials and space, network names of drives, workgroup, adapter address,
// UUIDs, memory) and the processor probe (CPUID, flag register, coprocessor,
// time-stamp counter, performance counter, thread priority).
//
// Every machine probe reads its host-profile key first ([Machine], then [System]),
// so a profile pins the machine a test or a disk image describes:
//   ComputerName, UserName, Workgroup, NicAddress (12 hex digits, ':' or '-' allowed,
//   or "none"), Uuid (32 hex digits, or "fail"), MemoryBytes, CpuMhz, SmbConf (path of
//   the Samba configuration to read), and per drive in [DriveInfo]:
//   C=serial=1234ABCD,total=BYTES,free=BYTES,clusters=N,freeclusters=N,
//     sectorspercluster=N,bytespersector=N
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::host {

// Drive types as the platform reports them for a drive's root.
enum : int {
    kDriveUnknown = 0,
    kDriveNoRootDir = 1,
    kDriveRemovable = 2,
    kDriveFixed = 3,
    kDriveRemote = 4,
    kDriveCdRom = 5,
    kDriveRamDisk = 6,
};
int DriveType(char letter);

// The client's drive class of drive index 0 (A:) .. 25 (Z:): 1 none, 2 removable or
// RAM disk, 3 fixed, 4 network, 5 CD-ROM.
int DriveClassOf(int index);

// Volume serial number of a drive's file system; false when it has none to give.
bool VolumeSerial(char letter, uint32_t* serial);

// Space of a drive, in both forms the platform offers: bytes (the extended query) and
// clusters (the classic one; cluster counts are clamped to 32 bits).
struct DiskSpace {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t bytesPerSector = 0;
    uint32_t freeClusters = 0;
    uint32_t totalClusters = 0;
};
bool GetDiskSpace(char letter, DiskSpace* space);

// Network name (\\SERVER\VOL) of a network drive; false when it has none.
bool NetworkName(char letter, std::string* unc);

// Workgroup or domain. On the NT family the Samba configuration's workgroup stands
// for the workstation service; on the 95 family only the profile gives one.
bool Workgroup(bool ntFamily, std::string* name);

// Address of the adapter that stands for NetBIOS adapter 0: the first physical
// network interface (one with a device behind it). False when there is none.
bool AdapterAddress(std::array<uint8_t, 6>* address);

// A time-based UUID in its byte order (bytes 10..15 are the node). 0 on success.
int CreateUuid(std::array<uint8_t, 16>* uuid);

// Total physical memory in bytes.
bool PhysicalMemory(uint64_t* bytes);

// The host profile's value for a machine key ([Machine], then [System]); false when
// neither section has it.
bool MachineValue(const char* key, std::string* value);

// Why a profile value of a machine probe cannot be used ("not a number of bytes"),
// or empty when it can or the key is none of the probes'. A profile with such a
// value is refused as a whole, so no probe ever falls back in silence.
std::string MachineValueProblem(std::string_view key, std::string_view value);

// The processor. The machine's own implementation executes the instructions; tests
// install their own with SetCpuProbe to exercise the paths a modern processor never
// takes.
class CpuProbe {
public:
    virtual ~CpuProbe() = default;

    // Flag register: whether the bits of `mask` can be toggled, and what bits 12..15
    // read back as after trying to clear or to set them. The register is restored.
    virtual bool CanToggleFlags(uint32_t mask) = 0;
    virtual uint32_t FlagsAfterClearing(uint32_t mask) = 0;
    virtual uint32_t FlagsAfterSetting(uint32_t mask) = 0;
    // The zero flag is still set after 0x5555 / 2 (a 16-bit division).
    virtual bool DivisionKeepsZeroFlag() = 0;

    // CPUID: regs = eax, ebx, ecx, edx.
    virtual void Cpuid(uint32_t leaf, uint32_t regs[4]) = 0;
    // Low 32 bits of the time-stamp counter.
    virtual uint32_t TimeStamp() = 0;

    // The performance counter and its frequency (counts per second); false without one.
    virtual bool PerformanceFrequency(uint64_t* frequency) = 0;
    virtual uint64_t PerformanceCounter() = 0;

    // The calling thread's scheduling priority (the platform's own scale) and raising
    // it to time-critical; Set returns false when the platform refuses.
    virtual bool GetThreadPriority(int* priority) = 0;
    virtual bool SetThreadPriority(int priority) = 0;
    virtual int TimeCriticalPriority() = 0;

    // Executes bit-scan-forward on 0x80000000 `count` times.
    virtual void BitScanLoop(uint32_t count) = 0;

    // Coprocessor: status word stored after initialising (into a word preset to 0xFFFF)
    // and the control word after initialising; the environment is restored.
    virtual uint16_t FpuStatusAfterInit() = 0;
    virtual uint16_t FpuControlAfterInit() = 0;
    // +infinity and -infinity compare different (80387 and later).
    virtual bool FpuSignedInfinity() = 0;

    // The processor's recorded clock in MHz, where the system keeps one: the profile's
    // CpuMhz, else on the NT family the rated clock the kernel reports. False otherwise.
    virtual bool RecordedMhz(uint32_t* mhz) = 0;
};

// The current processor probe; SetCpuProbe(nullptr) restores the machine's own.
CpuProbe& Cpu();
void SetCpuProbe(CpuProbe* probe);

// The performance counter's frequency: the PC timer's 1,193,182 Hz.
constexpr uint64_t kPerformanceFrequency = 1193182;

}  // namespace corvane::host
