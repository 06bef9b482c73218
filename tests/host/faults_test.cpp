/*
 * Tests the fault layer that makes one chosen host system call fail. A fault text such as
 * "pwrite:3:ENOSPC" names a call kind, which call of that kind to fail, and the error, where
 * "short" stands for a short transfer. ParseFault turns the text into a Fault, ArmFault arms it,
 * FaultDelivered reports whether the armed call was reached, and CallCounts counts calls by kind.
 * The tests also cover the syscall table that Sys() exposes, forcing written files to disk, the
 * instance lock, and arming from the environment. TearDown undoes both kinds of injection after
 * every test.
 */
#include "host/faults.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/dosnames.h"
#include "host/file.h"
#include "host/process.h"
#include "host/syscalls.h"
#include "tests/host/fixture.h"

namespace corvane::host {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// TearDown runs even when an assertion ends a test early. It disarms any fault and puts back the
// system call table, so neither reaches the next test.
class Faults : public ::testing::Test {
protected:
    void TearDown() override {
        DisarmFaults();
        RestoreSysCalls();
    }
    TempDir tmp_;
};

// Views a string's bytes as the span WriteAt takes, without copying. The span is valid only while
// s lives, which is the whole call for a temporary built from a literal.
std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One host operation on a fresh directory; true when it reports success.
using Operation = std::function<bool(const TempDir&)>;

// Both the content every operation expects to find and write, and the size of ReadAll's buffer.
const std::string kText = "twenty-six letters a to z";

// The operations below expect old.txt to hold kText and new.txt to be absent. Each returns false
// at the first step that reports failure.
bool OpenExisting(const TempDir& dir) {
    File f;
    return f.OpenHost(dir / "old.txt", Access::Read, Share::Read);
}

bool CreateFile(const TempDir& dir) {
    File f;
    return f.OpenHost(dir / "new.txt", Access::ReadWrite, Share::None, Disposition::CreateNew);
}

// Succeeds only if a single ReadAt returns the whole text. A short read that the host layer did
// not continue therefore shows up as a failure here.
bool ReadAll(const TempDir& dir) {
    File f;
    if (!f.OpenHost(dir / "old.txt", Access::Read, Share::Read)) return false;
    std::string buf(kText.size(), '\0');
    const long long n = f.ReadAt(0, {reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
    return n == (long long)kText.size() && buf == kText;
}

// The fixture reads the text back, so a short write that went unreported still fails this check.
bool WriteAll(const TempDir& dir) {
    File f;
    if (!f.OpenHost(dir / "new.txt", Access::ReadWrite, Share::None, Disposition::CreateNew))
        return false;
    return f.WriteAt(0, Bytes(kText)) && ReadText(dir / "new.txt") == kText;
}

bool Shorten(const TempDir& dir) {
    File f;
    return f.OpenHost(dir / "old.txt", Access::ReadWrite, Share::None) && f.SetSize(3);
}

// The file is flushed and closed before ForceWrittenFiles, so both fsync and open faults can
// strike here.
bool FlushAndForce(const TempDir& dir) {
    File f;
    if (!f.OpenHost(dir / "new.txt", Access::ReadWrite, Share::None, Disposition::CreateNew) ||
        !f.WriteAt(0, Bytes(kText)) || !f.Flush())
        return false;
    f.Close();
    return ForceWrittenFiles();
}

bool Move(const TempDir& dir) {
    return MoveFile(ToDosPath(dir / "old.txt"), ToDosPath(dir / "moved.txt"));
}

bool Delete(const TempDir& dir) {
    return DeleteFile(ToDosPath(dir / "old.txt"));
}

// A fresh directory holds only old.txt, so three names are listed.
bool List(const TempDir& dir) {
    DirEnum e;
    if (!e.OpenHost(dir.path())) return false;
    DirEntry entry;
    int names = 0;
    while (e.Next(&entry)) ++names;
    return names == 3;  // ".", ".." and old.txt
}

struct InjectedCase {
    const char* fault;
    Operation operation;
    bool succeeds;  // the operation still reports success (the fault was absorbed)
    bool keepsOld = false;  // old.txt is as it was after the failure
};

// Every kind fails its operation with a hard error; interrupted and short transfers
// are retried within the operation and leave the data whole.
const InjectedCase kInjected[] = {
    {"open:1:EACCES", OpenExisting, false},
    {"open:1:ENOSPC", CreateFile, false},
    {"open:1:EINTR", OpenExisting, true},
    {"read:1:EIO", ReadAll, false},
    {"read:1:EINTR", ReadAll, true},
    {"read:1:short", ReadAll, true},
    {"pwrite:1:ENOSPC", WriteAll, false},
    {"pwrite:1:EIO", WriteAll, false},
    {"pwrite:1:EINTR", WriteAll, true},
    {"pwrite:1:short", WriteAll, true},
    {"truncate:1:EIO", Shorten, false, true},
    {"truncate:1:EINTR", Shorten, true},
    {"fsync:1:EIO", FlushAndForce, false},
    {"fsync:1:EINTR", FlushAndForce, true},
    {"rename:1:EACCES", Move, false, true},
    {"unlink:1:EIO", Delete, false, true},
    {"list:1:EIO", List, false},
};

// Each case first runs its operation on one clean directory to show it works unarmed. It then runs
// again on a second clean directory with the fault armed, so any difference comes from the fault
// alone. FaultDelivered must hold in both the failing and the retried cases, which shows the armed
// call was actually reached. keepsOld checks that a failed truncate, rename or unlink leaves
// old.txt untouched.
TEST_F(Faults, EachKindFailsItsOperationOrIsRetried) {
    for (const InjectedCase& c : kInjected) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        WriteText(dir / "old.txt", kText);
        ASSERT_TRUE(c.operation(dir)) << "without the failure";
        TempDir again;
        WriteText(again / "old.txt", kText);
        // A malformed fault text stops the case here instead of arming nothing.
        auto fault = ParseFault(c.fault);
        ASSERT_TRUE(fault);
        ArmFault(*fault);
        EXPECT_EQ(c.operation(again), c.succeeds);
        EXPECT_TRUE(FaultDelivered());
        DisarmFaults();
        if (c.keepsOld) {
            EXPECT_EQ(ReadText(again / "old.txt"), kText);
        }
    }
}

// What the sweep rests on: a counting run sees every call of a kind, so arming the
// last of them fails the operation, and one past the last is never reached.
TEST_F(Faults, CountedCallsAreTheOnesThatFail) {
    const struct {
        CallKind kind;
        Operation operation;
    } cases[] = {
        {CallKind::Open, WriteAll},         {CallKind::PWrite, WriteAll},
        {CallKind::Read, ReadAll},          {CallKind::Fsync, FlushAndForce},
        {CallKind::Truncate, Shorten},      {CallKind::List, List},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(CallKindName(c.kind)));
        TempDir counted;
        WriteText(counted / "old.txt", kText);
        // Counting is started, the operation runs, and the per-kind count is read before
        // DisarmFaults.
        StartCounting();
        ASSERT_TRUE(c.operation(counted));
        const uint64_t calls = CallCounts()[size_t(c.kind)];
        DisarmFaults();
        ASSERT_GT(calls, 0u);

        TempDir last;
        WriteText(last / "old.txt", kText);
        // If the operation made, say, 2 calls of this kind, arming nth 2 must fail it. Arming nth
        // 3 is never reached, so the operation succeeds and nothing is delivered.
        ArmFault({c.kind, calls, EIO});
        EXPECT_FALSE(c.operation(last));
        EXPECT_TRUE(FaultDelivered());
        DisarmFaults();

        TempDir beyond;
        WriteText(beyond / "old.txt", kText);
        ArmFault({c.kind, calls + 1, EIO});
        EXPECT_TRUE(c.operation(beyond));
        EXPECT_FALSE(FaultDelivered());
    }
}

// Forcing names each file the disk refused and why: a failed forced write, or a failed
// reopen before it. A file removed since it was written has nothing left to force,
// and an interrupted reopen is made again.
TEST_F(Faults, ForcingNamesTheFilesTheDiskRefused) {
    const struct {
        const char* fault;  // none: no failure
        bool removed;       // the file is gone before it is forced
        const char* why;    // empty when everything was forced
    } cases[] = {
        {nullptr, false, ""},
        {"fsync:1:EIO", false, "Input/output error"},
        {"fsync:1:ENOSPC", false, "No space left on device"},
        {"open:1:EIO", false, "Input/output error"},
        {"open:1:EINTR", false, ""},
        {nullptr, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "none");
        TempDir dir;
        File f;
        // The file is written, flushed and closed first, so forcing has to handle it after the
        // handle is gone.
        ASSERT_TRUE(f.OpenHost(dir / "new.txt", Access::ReadWrite, Share::None, Disposition::CreateNew));
        ASSERT_TRUE(f.WriteAt(0, Bytes(kText)) && f.Flush());
        f.Close();
        if (c.removed) std::filesystem::remove(dir / "new.txt");
        if (c.fault) ArmFault(*ParseFault(c.fault));
        std::vector<UnforcedFile> refused;
        // Success is expected exactly when why is empty. On a refusal, refused is expected to hold
        // one entry with the host path and the error's text.
        EXPECT_EQ(ForceWrittenFiles(&refused), *c.why == 0);
        DisarmFaults();
        if (*c.why == 0) {
            EXPECT_TRUE(refused.empty());
        } else {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].hostPath, (dir / "new.txt"));
            EXPECT_EQ(refused[0].why, c.why);
        }
        // This second call runs with nothing armed and still succeeds after a refusal, so a
        // refused file is not tried again.
        EXPECT_TRUE(ForceWrittenFiles()) << "a file is forced once";
    }
}

// The single-instance lock tells another instance only by that instance's lock: a lock
// file that cannot be made lets the program run.
TEST_F(Faults, InstanceLockWithoutALockFile) {
    // The lock file is expected under this directory, which keeps it inside the test's scratch
    // space.
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1), 0);
    for (int error : {EIO, EACCES, ENOSPC, EINTR}) {
        SCOPED_TRACE(ErrorName(error));
        // With the first open failing, the first lock still reports Held. For EINTR the open is
        // retried and the lock is really taken, so the second instance is refused. For the other
        // errors no lock file exists, so the second instance gets it. Both locks end with the loop
        // body, before the next error is tried.
        ArmFault({CallKind::Open, 1, error});
        InstanceLock first("cvfaults");
        EXPECT_TRUE(first.Held());
        DisarmFaults();
        InstanceLock second("cvfaults");
        EXPECT_EQ(second.Held(), error != EINTR) << "only a lock really taken excludes";
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

// The second pwrite fails and the third succeeds, so an armed fault fires once and not on every
// later call. All three calls are counted while the fault is armed.
TEST_F(Faults, OnlyTheNthCallFails) {
    File f;
    ASSERT_TRUE(f.OpenHost(tmp_ / "three.txt", Access::ReadWrite, Share::None,
                           Disposition::CreateNew));
    ArmFault({CallKind::PWrite, 2, ENOSPC});
    EXPECT_TRUE(f.WriteAt(0, Bytes("one ")));
    EXPECT_FALSE(f.WriteAt(4, Bytes("two ")));
    EXPECT_TRUE(f.WriteAt(8, Bytes("three")));
    EXPECT_EQ(CallCounts()[size_t(CallKind::PWrite)], 3u);
}

// Stands in for the pwrite entry of the table: it reports EIO through errno and -1, the way the
// system call does.
ssize_t FailingPwrite(int, const void*, size_t, off_t) {
    errno = EIO;
    return -1;
}

TEST_F(Faults, ATestReplacesOneEntryOfTheTable) {
    File f;
    ASSERT_TRUE(
        f.OpenHost(tmp_ / "f.txt", Access::ReadWrite, Share::None, Disposition::CreateNew));
    // Only the pwrite entry is swapped. ReadAt still goes through the system read and returns 0
    // from the empty file. After RestoreSysCalls, writes reach the file again.
    Sys().pwrite = FailingPwrite;
    EXPECT_FALSE(f.WriteAt(0, Bytes(kText)));
    uint8_t byte = 0;
    EXPECT_EQ(f.ReadAt(0, {&byte, 1}), 0);  // the other entries are the system's
    RestoreSysCalls();
    EXPECT_TRUE(f.WriteAt(0, Bytes(kText)));
    EXPECT_EQ(ReadText(tmp_ / "f.txt"), kText);
}

// Every text that parses must come back unchanged from FaultText. These texts are rejected: nth of
// 0, a missing or non-numeric nth, no error field, an unknown kind or error name, an extra field,
// and empty text.
TEST_F(Faults, FaultTexts) {
    const struct {
        const char* text;
        std::optional<Fault> parsed;
    } cases[] = {
        {"pwrite:3:ENOSPC", Fault{CallKind::PWrite, 3, ENOSPC}},
        {"read:12:short", Fault{CallKind::Read, 12, kShortTransfer}},
        {"list:1:EACCES", Fault{CallKind::List, 1, EACCES}},
        {"fsync:2:EINTR", Fault{CallKind::Fsync, 2, EINTR}},
        {"open:0:EIO", std::nullopt},
        {"open:x:EIO", std::nullopt},
        {"open::EIO", std::nullopt},
        {"open:1", std::nullopt},
        {"seek:1:EIO", std::nullopt},
        {"open:1:EWHAT", std::nullopt},
        {"open:1:EIO:more", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = ParseFault(c.text);
        ASSERT_EQ(f.has_value(), c.parsed.has_value());
        if (!f) continue;
        EXPECT_EQ(f->kind, c.parsed->kind);
        EXPECT_EQ(f->nth, c.parsed->nth);
        EXPECT_EQ(f->error, c.parsed->error);
        EXPECT_EQ(FaultText(*f), c.text);
    }
}

// ArmFromEnvironment arms the fault from CORVANE_FAULT and removes the variable. Afterwards a text
// that does not parse arms nothing, so the next write succeeds.
TEST_F(Faults, ArmedFromTheEnvironmentWhichTheProgramsItStartsDoNotInherit) {
    ASSERT_EQ(::setenv("CORVANE_FAULT", "pwrite:1:EIO", 1), 0);
    ArmFromEnvironment();
    EXPECT_EQ(std::getenv("CORVANE_FAULT"), nullptr);
    File f;
    ASSERT_TRUE(
        f.OpenHost(tmp_ / "f.txt", Access::ReadWrite, Share::None, Disposition::CreateNew));
    EXPECT_FALSE(f.WriteAt(0, Bytes(kText)));
    EXPECT_TRUE(FaultDelivered());

    ASSERT_EQ(::setenv("CORVANE_FAULT", "no such fault", 1), 0);
    DisarmFaults();
    ArmFromEnvironment();
    EXPECT_TRUE(f.WriteAt(0, Bytes(kText)));
}

}  // namespace
}  // namespace corvane::host
