// cvadmin's view of what the capture and the BIOS test stored, run as a process.
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "sysconf/util.h"
#include "sysconf_fixture.h"

namespace corvane {
namespace {

using sysconf_testing::Machine;

// Runs the cvadmin tool against a result file that the capture code has filled.
class InventoryToolTest : public Machine {
protected:
    // Runs cvadmin with the machine's profile; returns its exit code and output.
    int Admin(const std::string& args, std::string* out) {
        // CORVANE_HOST points the tool at this test's host.ini, and lib/F1000.Y2K is the host path
        // behind L:\F1000.Y2K. Single quotes keep each temporary path one shell word, and 2>&1
        // captures the error messages too.
        const std::string cmd = "CORVANE_HOST='" + Host("host.ini") + "' '" + std::string(CORVANE_BIN) +
                                "/cvadmin' inventory '" + Host("lib/F1000.Y2K") + "' " + args + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return -1;
        char buf[4096];
        out->clear();
        // Reads until fread returns 0, so output of any length is collected.
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
        const int status = ::pclose(p);
        // A tool killed by a signal reports -1, so it can never match the expected codes 0, 1 or
        // 2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A result file with WIN.INI (two platforms), an interrupted CONFIG.SYS and a
    // captured BIOS text.
    void Populate() {
        // A 64 KiB image, all zero except the two strings the BIOS listing must show.
        std::string rom(0x10000, '\0');
        rom.replace(0x200, 14, "Copyright 1998");
        rom.replace(0x400, 11, "AwardBIOS 4");
        WriteFile(Host("rom.bin"), rom);
        // The Bios section has the BIOS test read rom.bin instead of a device.
        UseProfile("[Bios]\nDevice=none\nImage=" + Host("rom.bin") + "\n[Clock]\nSimulated=yes\n[Time]\nSpeed=1000\n");
        winIni_.assign(40000, 'w');
        // Every 97th byte is a letter, so a shifted or truncated extract fails the byte
        // comparison.
        for (size_t i = 0; i < winIni_.size(); i += 97) winIni_[i] = char('A' + i % 26);
        WriteFile(Host("c/WINDOWS/WIN.INI"), winIni_);
        // The tool shows this stamp as 2000-02-10 02:00:00.
        SetTime(Host("c/WINDOWS/WIN.INI"), 946684800 + 86400 * 40 + 7200);
        // Bit 1 selects WIN.INI only.
        Client().SystemFilesMask = 0x002;
        ASSERT_EQ(SaveSystemFiles(), 1);
        // The second save under NT adds a second WIN.INI entry; the switch back to Win95 makes the
        // later CONFIG.SYS entry a Windows 95 one.
        Client().RunFlags = WinNT;
        ASSERT_EQ(SaveSystemFiles(), 1);
        Client().RunFlags = Win95;
        std::array<uint8_t, 11> bios{};
        ASSERT_EQ(RunBiosTest(bios), 1);
        // CONFIG.SYS: its first chunk only.
        WriteFile(Host("c/CONFIG.SYS"), std::string(40000, 'c'));
        Client().ResultsPool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
        ASSERT_NE(Client().ResultsPool, nullptr);
        SystemFileWork work;
        work.chunk.assign(kSystemChunkSize, 0);
        uint32_t length = 0, size = 0, time = 0, remaining = 0;
        // Index 7 is CONFIG.SYS; 40000 bytes need more than one 32768-byte chunk, so storing only
        // this chunk leaves the entry incomplete.
        ASSERT_EQ(ReadSystemFileChunk(7, work, &length, &size, &time, &remaining), 1);
        ASSERT_EQ(StoreSystemFileChunk(7, std::span<const uint8_t>(work.chunk.data(), length), size, time, remaining), 1);
        CloseInventoryFile(Client().ResultsPool, 0);
        // Nulled so TearDown does not close the pool a second time.
        Client().ResultsPool = nullptr;
    }
    // Kept so the extract test can compare the extracted copy with it.
    std::string winIni_;
};

TEST_F(InventoryToolTest, BiosAndSystemFilesAreListed) {
    Populate();
    std::string out;
    ASSERT_EQ(Admin("--bios --sysfiles", &out), 0) << out;
    EXPECT_NE(out.find("BIOS text: 2 runs, 28 bytes\n  Copyright 1998\n  AwardBIOS 4\n"), std::string::npos) << out;
    // Three entries: WIN.INI under two platforms and the interrupted CONFIG.SYS.
    EXPECT_NE(out.find("System files: 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  WIN.INI      Windows 95  2000-02-10 02:00:00      40000 bytes  complete"), std::string::npos)
        << out;
    EXPECT_NE(out.find("  WIN.INI      Windows NT  2000-02-10 02:00:00      40000 bytes  complete"), std::string::npos)
        << out;
    EXPECT_NE(out.find("  CONFIG.SYS   Windows 95"), std::string::npos) << out;
    // The listing gives the full file size even though only part of the copy is stored.
    EXPECT_NE(out.find("40000 bytes  incomplete"), std::string::npos) << out;

    ASSERT_EQ(Admin("--json --bios --sysfiles", &out), 0) << out;
    EXPECT_NE(out.find("\"bios\":[\"Copyright 1998\",\"AwardBIOS 4\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"name\":\"CONFIG.SYS\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"complete\":false"), std::string::npos) << out;
}

TEST_F(InventoryToolTest, ExtractWritesTheCopyByteForByte) {
    Populate();
    std::string out;
    ASSERT_EQ(Admin("--sysfiles", &out), 0) << out;
    const size_t at = out.find("Windows NT");
    ASSERT_NE(at, std::string::npos) << out;
    const size_t obj = out.find("object ", at);
    // The id is the rest of the line after the "object " that follows the NT entry, which is seven
    // characters long.
    const std::string id = out.substr(obj + 7, out.find('\n', obj) - obj - 7);
    ASSERT_EQ(Admin("--extract " + id + " '" + Host("out.ini") + "'", &out), 0) << out;
    EXPECT_NE(out.find("Extracted object " + id + " (WIN.INI, 40000 bytes)"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(Host("out.ini")), winIni_);
}

TEST_F(InventoryToolTest, BadRequestsFailWithAMessage) {
    Populate();
    // A command line missing an argument is a usage error (2); the rest fail (1).
    struct Case {
        std::string args, message;
        int code;
    };
    const Case cases[] = {
        {"--extract 65 '" + Host("x") + "'", "object 65 is no captured system file", 1},
        {"--extract abc '" + Host("x") + "'", "'abc' is no object id", 1},
        {"--extract 71", "--extract takes 2 arguments", 2},
        {"--extract 71 '" + Host("no/such/dir/x") + "'", "cannot be written", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        // A missing argument exits with 2, the other failures with 1, and each case must print its
        // message.
        EXPECT_EQ(Admin(c.args, &out), c.code);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST_F(InventoryToolTest, AFileWithoutCaptureSaysSo) {
    // No Bios section, and only an empty inventory file is created, so both listings report none.
    UseProfile("");
    ObjectPool pool = OpenInventoryFile(Client().MachineInfo, kInventoryWrite, {});
    ASSERT_NE(pool, nullptr);
    CloseInventoryFile(pool, 0);
    std::string out;
    ASSERT_EQ(Admin("--bios --sysfiles", &out), 0) << out;
    EXPECT_NE(out.find("BIOS text: none\n"), std::string::npos) << out;
    EXPECT_NE(out.find("System files: none\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane
