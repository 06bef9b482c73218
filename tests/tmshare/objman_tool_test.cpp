// cvadmin pool check and dump on real files.
#include <cstdio>

#include "tests/tmshare/objman_fixture.h"

namespace corvane::pooltest {
namespace {

struct ToolRun {
    int code;
    std::string output;
};

// Runs cvadmin through the shell with stderr folded into stdout by 2>&1, so error messages can be
// matched in output. Reading stops when fread returns 0. The exit code is bits 8 to 15 of the
// pclose status, as WEXITSTATUS reads them on POSIX systems: a status of 256 gives code 1. A
// failed popen or pclose gives -1.
ToolRun Cvadmin(const std::string& args) {
    const std::string cmd = std::string(CORVANE_BIN) + "/cvadmin " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, {}};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    return {status >= 0 ? (status >> 8) & 0xFF : -1, out};
}

class PoolToolTest : public PoolTest {};

TEST_F(PoolToolTest, CheckNamesTheFirstBrokenInvariant) {
    ObjectPool pool = nullptr;
    // GOOD.POL is built through the library and closed, so the first case checks a file the
    // library wrote itself.
    ASSERT_EQ(hDCNewObjectPool(Dos("GOOD.POL"), &pool), 1);
    ASSERT_TRUE(Put(pool, 4100, Pattern(12, 1)));
    ASSERT_TRUE(Put(pool, 7, Pattern(40, 2)));
    ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
    // free7 holds seven free slots with ID -1. The slots lambda appends them to the used slots and
    // then truncates to exactly 8. One used slot plus seven free ones gives 8; two used slots give
    // 9, cut to 8. Every built table therefore has the 8 entries that iNumObj claims.
    const std::vector<RawSlot> free7(7, RawSlot{0, 0, -1});
    auto slots = [&](std::vector<RawSlot> used) {
        used.insert(used.end(), free7.begin(), free7.end());
        used.resize(8, RawSlot{0, 0, -1});
        return used;
    };
    struct Case {
        const char* what;
        std::string file;
        std::vector<uint8_t> bytes;  // written unless empty and `file` exists
        int code;
        const char* says;
    };
    // The first object sits at 94, right after the 14-byte header and the 8-entry table. The last
    // argument is the file length. FREE.POL: 10 bytes at 94 fill a 104-byte file exactly, yet the
    // header claims 3 free. SORT.POL lists ID 9 before ID 3. DUP.POL gives ID 3 to two slots whose
    // extents do not collide. END.POL: 50 bytes at 94 end at 144, past 104. TAB.POL is 50 bytes
    // long, too short for the table. OVER.POL: 10 bytes at 94 end at 104, so the object at 99
    // overlaps it.
    const Case cases[] = {
        {"a sound pool", "GOOD.POL", {}, 0, "pool ok"},
        {"missing file", "NONE.POL", {}, 1, "no such file"},
        {"not a pool", "SHORT.BIN", {1, 2, 3}, 1, "not a pool file (shorter than the 14-byte header)"},
        {"free space miscounted", "FREE.POL", BuildPool(3, 14, 8, slots({{10, 94, 1}}), 104), 1, "ulFreeSpace is 3"},
        {"unsorted", "SORT.POL", BuildPool(0, 14, 8, slots({{5, 94, 9}, {5, 99, 3}}), 104), 1, "out of order"},
        {"duplicate", "DUP.POL", BuildPool(0, 14, 8, slots({{5, 94, 3}, {5, 99, 3}}), 104), 1, "occurs twice"},
        {"object past the end", "END.POL", BuildPool(0, 14, 8, slots({{50, 94, 1}}), 104), 1, "past the end of the file"},
        {"table past the end", "TAB.POL", BuildPool(0, 14, 8, {}, 50), 1, "object table"},
        {"overlap", "OVER.POL", BuildPool(0, 14, 8, slots({{10, 94, 1}, {10, 99, 2}}), 109), 1, "overlap"},
        {"version", "VER.POL", [] {
             // A sound empty pool of header plus table only, whose version byte alone is changed,
             // so the check must fail on the version and nothing else.
             auto b = BuildPool(0, 14, 8, std::vector<RawSlot>(8, RawSlot{0, 0, -1}), 94);
             b[kHdrVersion] = 2;
             return b;
         }(), 1, "uVersion is 2"},
    };
    // SCOPED_TRACE labels each failure with its case. Files are written only for cases that bring
    // bytes: GOOD.POL already exists and NONE.POL must stay missing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.bytes.empty()) WriteBytes(Host(c.file), c.bytes);
        const ToolRun r = Cvadmin("pool check " + Host(c.file).string());
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

TEST_F(PoolToolTest, DumpShowsHeaderAndTable) {
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("D.POL"), &pool), 1);
    ASSERT_TRUE(Put(pool, 4100, Pattern(12, 1)));
    ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
    const std::string file = Host("D.POL").string();
    const ToolRun text = Cvadmin("pool dump " + file);
    EXPECT_EQ(text.code, 0) << text.output;
    // The text dump prints header fields, then one line per slot (ID, length, position), then the
    // check result.
    EXPECT_NE(text.output.find("iNumObj       8\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("  4100         12         94\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("check         ok\n"), std::string::npos) << text.output;
    const ToolRun json = Cvadmin("pool dump " + file + " --json");
    EXPECT_EQ(json.code, 0) << json.output;
    EXPECT_NE(json.output.find("\"header\": {\"uReserved\": 0, \"uVersion\": 1, \"ulFreeSpace\": 0, "
                               "\"ulObjTablePos\": 14, \"iNumObj\": 8}"),
              std::string::npos)
        << json.output;
    // Slot 0 holds the object stored with ID 4100. Slot 7 is the last free slot, after which the
    // JSON array and object close.
    EXPECT_NE(json.output.find("{\"slot\": 0, \"ID\": 4100, \"ulLength\": 12, \"ulObjPos\": 94}"), std::string::npos)
        << json.output;
    EXPECT_NE(json.output.find("{\"slot\": 7, \"ID\": -1, \"ulLength\": 0, \"ulObjPos\": 0}\n  ]\n}\n"),
              std::string::npos)
        << json.output;

    struct Bad {
        std::string args;
        const char* says;
        int code;  // 2 for a wrong command line
    };
    // This table claims 30000 entries in a 50-byte file, so dump must refuse it as not a pool file
    // rather than read past the end.
    WriteBytes(Host("TAB.POL"), BuildPool(0, 14, 30000, {}, 50));
    // Problems with the file give exit code 1; a missing FILE, an extra argument or an unknown
    // subcommand give 2.
    const Bad bad[] = {
        {"pool dump " + Host("NONE.POL").string(), "no such file", 1},
        {"pool dump " + Host("TAB.POL").string(), "not a pool file", 1},
        {"pool dump", "needs a FILE", 2},
        {"pool check", "takes one FILE", 2},
        {"pool frobnicate " + file, "usage", 2},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args);
        const ToolRun r = Cvadmin(b.args);
        EXPECT_EQ(r.code, b.code);
        EXPECT_NE(r.output.find(b.says), std::string::npos) << r.output;
    }
}

}  // namespace
}  // namespace corvane::pooltest
