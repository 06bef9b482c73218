// A writer killed at random moments: the pool still opens, every invariant holds,
// and every object whose operation had returned reads back as written.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "tests/tmshare/objman_fixture.h"

namespace corvane::pooltest {
namespace {

enum Op : uint8_t { kOpen = 1, kAlloc, kWrite, kResize, kFree, kClose };
enum Phase : uint8_t { kBegin = 1, kEnd = 2 };

// One log record, written with one write() before and after each operation.
struct LogRecord {
    uint8_t phase;
    uint8_t op;
    int16_t id;
    uint32_t a;  // length, version or percentage
};

struct Obj {
    uint32_t size = 0;
    uint32_t seed = 0;   // content is Pattern(sizeAtWrite, seed)
    uint32_t known = 0;  // leading bytes whose content is known
};
using Model = std::map<int16_t, Obj>;

constexpr int16_t kMaxId = 60;

uint32_t RandomLength(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0: return rng() % 3;
        case 1: return 1 + rng() % 300;
        case 2: return 1 + rng() % 5000;
        default: return 1 + rng() % 70000;
    }
}

// The child: random cycles of open, operations and close, for ever.
[[noreturn]] void RunWriter(const std::string& dosPool, int logFd, Model model, uint32_t seed) {
    std::mt19937 rng(seed);
    uint32_t version = seed * 1000;
    // Half the writers move data through a small buffer, as when memory is short:
    // moves then take long enough for kills to land inside them.
    if (seed % 2) Objman().moveBufferLimit = 256;
    auto log = [&](Phase phase, Op op, int16_t id, uint32_t a) {
        LogRecord r{phase, op, id, a};
        if (write(logFd, &r, sizeof r) != ssize_t(sizeof r)) _exit(20);
    };
    for (;;) {
        log(kBegin, kOpen, 0, 0);
        ObjectPool pool = hDCOpenObjectPool(dosPool, kPoolReadWrite, 0);
        if (!pool) _exit(21);
        log(kEnd, kOpen, 0, 0);
        const int ops = 1 + int(rng() % 12);
        for (int i = 0; i < ops; ++i) {
            const int16_t id = int16_t(rng() % (kMaxId + 1));
            auto it = model.find(id);
            if (it == model.end()) {
                const uint32_t len = RandomLength(rng);
                log(kBegin, kAlloc, id, len);
                if (hDCAllocObject(pool, len, id) != id) _exit(22);
                log(kEnd, kAlloc, id, len);
                model[id] = Obj{len, 0, 0};
                if (len) {  // callers fill an object right after allocating it
                    const uint32_t s = ++version;
                    const auto bytes = Pattern(len, s);
                    log(kBegin, kWrite, id, s);
                    if (hDCWriteObject(pool, id, bytes.data(), 0, len) != int32_t(len)) _exit(23);
                    log(kEnd, kWrite, id, s);
                    model[id] = Obj{len, s, len};
                }
                continue;
            }
            Obj& o = it->second;
            switch (rng() % 4) {
                case 0:
                case 1: {
                    if (o.size == 0) break;
                    const uint32_t s = ++version;
                    const auto bytes = Pattern(o.size, s);
                    log(kBegin, kWrite, id, s);
                    if (hDCWriteObject(pool, id, bytes.data(), 0, o.size) != int32_t(o.size)) _exit(23);
                    log(kEnd, kWrite, id, s);
                    o.seed = s;
                    o.known = o.size;
                    break;
                }
                case 2: {
                    const uint32_t len = RandomLength(rng);
                    log(kBegin, kResize, id, len);
                    if (hDCReAllocObject(pool, id, len) != 1) _exit(24);
                    log(kEnd, kResize, id, len);
                    o.size = len;
                    o.known = std::min(o.known, len);
                    break;
                }
                default:
                    log(kBegin, kFree, id, 0);
                    if (hDCFreeObject(pool, id) != 1) _exit(25);
                    log(kEnd, kFree, id, 0);
                    model.erase(it);
                    break;
            }
        }
        static const uint16_t kPercents[] = {0, 10, 20, 30, 100};
        const uint16_t pct = kPercents[rng() % 5];
        log(kBegin, kClose, 0, pct);
        if (hDCCloseObjectPool(pool, pct) != 1) _exit(26);
        log(kEnd, kClose, 0, pct);
    }
}

// Opens held by another process exclude as the share modes say.
TEST_F(PoolTest, OpensAcrossProcessesShareOrExclude) {
    ASSERT_EQ(hDCNewObjectPool(Dos("X.POL"), nullptr), 1);
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "other process " << c.held << ", we " << c.asked);
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ObjectPool p = hDCOpenObjectPool(Dos("X.POL"), c.held, ShareFor(c.held));
            const char state = p ? 'y' : 'n';
            if (write(ready[1], &state, 1) != 1) _exit(2);
            char byte;
            if (read(done[0], &byte, 1) != 1) _exit(3);
            _exit(p && hDCCloseObjectPool(p, 100) == 1 ? 0 : 4);
        }
        close(ready[1]);
        close(done[0]);
        char state = 0;
        ASSERT_EQ(read(ready[0], &state, 1), 1);
        ASSERT_EQ(state, 'y');
        ObjectPool ours = hDCOpenObjectPool(Dos("X.POL"), c.asked, ShareFor(c.asked));
        EXPECT_EQ(ours != nullptr, c.opens);
        if (ours) {
            EXPECT_EQ(hDCCloseObjectPool(ours, 100), 1);
        }
        EXPECT_TRUE(Objman().registry.empty());
        ASSERT_EQ(write(done[1], "x", 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        close(ready[0]);
        close(done[1]);
        // Once the other process has let go, the file opens for writing.
        ObjectPool after = hDCOpenObjectPool(Dos("X.POL"), kPoolReadWrite, 0);
        EXPECT_NE(after, nullptr);
        if (after) {
            EXPECT_EQ(hDCCloseObjectPool(after, 100), 1);
        }
    }
}

class PoolCrashTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // On a memory file system the flush at close costs nothing, so the kills
        // spread over the operations instead of piling up in the flush.
        std::error_code ec;
        if (fs::is_directory("/dev/shm", ec)) {
            fs::path shm = fs::path("/dev/shm") / ("cvpool-" + dir_.filename().string());
            if (fs::create_directory(shm, ec)) {
                root_ = shm;
                MapDriveC();
            }
        }
    }
};

TEST_F(PoolCrashTest, KilledWriterLosesNothingThatWasDone) {
    int kills = 30;
    if (const char* env = std::getenv("CORVANE_POOL_KILLS")) kills = std::max(1, std::atoi(env));
    const std::string pool = Dos("CRASH.POL");
    ASSERT_EQ(hDCNewObjectPool(pool, nullptr), 1);
    const fs::path logPath = dir_ / "ops.log";
    std::mt19937 rng(20240601u + unsigned(kills));
    Model model;
    int midOperation = 0;
    std::map<int, int> hits;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE(testing::Message() << "kill " << round);
        ASSERT_TRUE(Objman().handles.empty());
        const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ASSERT_GE(logFd, 0);
        const uint32_t seed = rng();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) RunWriter(pool, logFd, model, seed);
        close(logFd);
        usleep(useconds_t(rng() % 30000));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, code "
                                         << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        // Replay what had returned; keep the operation that was under way.
        const auto raw = ReadBytes(logPath);
        const size_t count = raw.size() / sizeof(LogRecord);
        std::vector<LogRecord> records(count);
        if (count) std::memcpy(records.data(), raw.data(), count * sizeof(LogRecord));
        bool inFlight = false;
        LogRecord pending{};
        for (const LogRecord& r : records) {
            if (r.phase == kBegin) {
                inFlight = true;
                pending = r;
                continue;
            }
            inFlight = false;
            switch (r.op) {
                case kAlloc: model[r.id] = Obj{r.a, 0, 0}; break;
                case kWrite: model[r.id].seed = r.a; model[r.id].known = model[r.id].size; break;
                case kResize:
                    model[r.id].size = r.a;
                    model[r.id].known = std::min(model[r.id].known, r.a);
                    break;
                case kFree: model.erase(r.id); break;
                default: break;
            }
        }
        if (inFlight && pending.op != kOpen) ++midOperation;
        if (inFlight) ++hits[pending.op];

        // Straight after the kill the table and the objects already lie soundly.
        {
            PoolImage image;
            std::string error;
            ASSERT_TRUE(ReadPoolImageHost(Host("CRASH.POL").string(), &image, &error)) << error;
            ASSERT_EQ(CheckPoolImage(image, PoolCheck::Layout), "");
        }
        // A writer's open settles the count of dead space; then every invariant holds.
        ObjectPool w = hDCOpenObjectPool(pool, kPoolReadWrite, 0);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(hDCCloseObjectPool(w, 100), 1);
        ASSERT_EQ(Check("CRASH.POL"), "");

        ObjectPool r = hDCOpenObjectPool(pool, kPoolRead, 1);
        ASSERT_NE(r, nullptr);
        const bool pendingOp = inFlight && pending.op >= kAlloc && pending.op <= kFree;
        for (int16_t id = 0; id <= kMaxId; ++id) {
            SCOPED_TRACE(testing::Message() << "object " << id);
            const int32_t size = hDCGetObjectSize(r, id);
            auto it = model.find(id);
            const bool touched = pendingOp && pending.id == id;
            if (touched && pending.op == kAlloc) {
                if (size >= 0) {
                    EXPECT_EQ(uint32_t(size), pending.a);
                    model[id] = Obj{uint32_t(size), 0, 0};
                }
                continue;
            }
            if (it == model.end()) {
                EXPECT_EQ(size, -1);
                continue;
            }
            Obj& o = it->second;
            if (touched && pending.op == kFree && size == -1) {
                model.erase(it);
                continue;
            }
            if (touched && pending.op == kResize) {
                ASSERT_TRUE(uint32_t(size) == o.size || uint32_t(size) == pending.a) << size;
                o.size = uint32_t(size);
                o.known = std::min({o.known, o.size, pending.a});
            }
            ASSERT_EQ(size, int32_t(o.size));
            if (touched && pending.op == kWrite) {
                o.known = 0;  // the write had not returned: any mix of old and new
                continue;
            }
            const auto bytes = ReadObject(r, id);
            ASSERT_EQ(bytes.size(), o.size);
            if (o.known) {
                // The generator's first bytes depend on the seed alone.
                const auto expect = Pattern(o.known, o.seed);
                EXPECT_TRUE(std::equal(expect.begin(), expect.end(), bytes.begin())) << "content lost";
            }
        }
        ASSERT_EQ(hDCCloseObjectPool(r, 100), 1);
    }
    for (auto [op, n] : hits) std::printf("op %d: %d kills\n", op, n);
    // The kills must have hit operations, not only idle moments between them.
    EXPECT_GT(midOperation, 0);
}

}  // namespace
}  // namespace corvane::pooltest
