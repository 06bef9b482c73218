// Whole client runs over a generated tree, as a site would see them:
//  - high impact: a complete cvscan32 run against find over the same tree, warm
//    cache (goal: at most 3x). The run includes the registration's start delay of
//    0.5 to 1.5 s that spreads machines started together; a second run with every
//    wait made 1,000 times shorter shows the work alone;
//  - low impact: the processor time the client uses during a stretch of continuous
//    low-impact scanning, from the process's own usage (goal: at most 2 % of one core),
//    beside what a bare 10 ms timer loop costs on this machine in the same stretch.
// Usage: bench_run [FILES [LOW_IMPACT_SECONDS]]   (defaults 20000 and 120)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Directories of ten files each, one in four a program.
void Generate(const fs::path& root, int files) {
    static const char* kExt[] = {".exe", ".txt", ".dat", ".hlp"};
    for (int i = 0; i < files; ++i) {
        fs::path dir = root / ("dir" + std::to_string(i / 1000)) / ("sub" + std::to_string(i / 10));
        if (i % 10 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("file" + std::to_string(i) + kExt[i % 4])) << "x";
    }
}

// The host profile: drive C: = `root`; `speed` above 1 shortens every wait.
void WriteProfile(const fs::path& root, int speed) {
    std::ofstream(root.parent_path() / "host.ini")
        << "[System]\nVersion=95\nComputerName=BENCH\n[Machine]\nNicAddress=00A0C9000001\nCpuMhz="
           "200\n"
        << "[Drives]\nC=fixed," << root.string() << "\n"
        << (speed > 1 ? "[Time]\nSpeed=" + std::to_string(speed) + "\n" : "");
}

// A site on drive C: = `root`, with the clock test and configuration capture off.
bool MakeSite(const fs::path& root, const std::string& bin) {
    fs::create_directories(root / "SITE");
    WriteProfile(root, 1);
    setenv("CORVANE_HOST", (root.parent_path() / "host.ini").c_str(), 1);
    setenv("CORVANE_UI", "silent", 1);
    setenv("XDG_RUNTIME_DIR", root.parent_path().c_str(), 1);
    std::string site = "'" + (root / "SITE").string() + "'";
    return Shell("'" + bin + "/cvadmin' init " + site + " >/dev/null") == 0 &&
           Shell("'" + bin + "/cvadmin' options " + site +
                 " --set biosTest=0 --set systemFiles=0 --set rescanInterval=0 >/dev/null") == 0;
}

pid_t StartClient(const fs::path& root, const std::string& bin, const char* option) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir((root / "SITE").c_str()) != 0) _exit(120);
        std::string prog = bin + "/cvscan32";
        execl(prog.c_str(), prog.c_str(), "-n", option, static_cast<char*>(nullptr));
        _exit(121);
    }
    return pid;
}

// A bare loop woken every 10 ms, as the low-impact client is: what the wake-ups
// alone cost on this machine.
pid_t StartTimerLoop() {
    pid_t pid = fork();
    if (pid == 0) {
        const struct timespec period { 0, 10000000 };
        while (true) ::ppoll(nullptr, 0, &period, nullptr);
    }
    return pid;
}

double TimeRun(const fs::path& root, const std::string& bin) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = StartClient(root, bin, "-d65535");
    int status = 0;
    waitpid(pid, &status, 0);
    return Seconds(t0);
}

// User and system time of a running process, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    int lowSeconds = argc > 2 ? std::atoi(argv[2]) : 120;
    std::string bin = CORVANE_BENCH_BIN;
    fs::path top = fs::temp_directory_path() / ("cvbench-run-" + std::to_string(getpid()));
    fs::path root = top / "c";
    fs::create_directories(root / "tree");
    Generate(root / "tree", files);
    if (!MakeSite(root, bin)) {
        std::fprintf(stderr, "bench_run: cannot create the site\n");
        return 1;
    }

    // Warm the cache, then the reference and the client over the same tree.
    std::string find = "find '" + root.string() + "' -xdev -printf '%s %T@ %p\\n' > /dev/null 2>&1";
    Shell(find);
    auto t0 = std::chrono::steady_clock::now();
    Shell(find);
    double findTime = Seconds(t0);
    const double runTime = TimeRun(root, bin);
    WriteProfile(root, 1000);
    const double workTime = TimeRun(root, bin);
    WriteProfile(root, 1);
    std::printf("high impact: %d files, find %.2f s\n", files, findTime);
    std::printf("  whole run            %.2f s, ratio %.1fx (goal <= 3x)\n", runTime,
                runTime / findTime);
    std::printf(
        "  waits 1000x shorter  %.2f s, ratio %.1fx (the start delay of 0.5-1.5 s left out)\n",
        workTime, workTime / findTime);

    // Low impact: one entry per 10 ms tick; the run is ended by a session end.
    pid_t pid = StartClient(root, bin, "-w");
    pid_t loop = StartTimerLoop();
    std::this_thread::sleep_for(std::chrono::seconds(lowSeconds));
    const double cpu = CpuSeconds(pid);
    const double loopCpu = CpuSeconds(loop);
    int status = 0;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    kill(loop, SIGKILL);
    waitpid(loop, &status, 0);
    const double share = 100.0 * cpu / lowSeconds;
    std::printf("low impact: %.2f s of processor time in %d s = %.2f %% of one core, ratio to goal %.2f (goal <= 2 %%)\n",
                cpu, lowSeconds, share, share / 2.0);
    std::printf("  a bare 10 ms timer loop in the same stretch: %.2f %% of one core\n",
                100.0 * loopCpu / lowSeconds);

    std::error_code ec;
    fs::remove_all(top, ec);
    return 0;
}
