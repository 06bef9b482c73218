/*
 * Tests the scanner's two growable containers. StringList keeps strings through a pointer array
 * and a text area: Add does nothing before Init, the array grows by 96 entries, the area grows in
 * 512-byte steps, and Remove drops every entry equal to its argument ignoring case while keeping
 * the order of the rest. DirStack keeps path entries with 16-bit tags in one block that grows by
 * the capacity given at Init, and pops them in exact reverse order. A separate cursor reads the
 * stack bottom first through Next and Rewind, and a fixed-item mode stores each path cut to
 * itemSize bytes plus two bytes for the tag.
 */
#include "scan/scanlists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// Entries are copied through At in index order, so comparisons cover both content and order.
std::vector<std::string> Entries(const StringList& list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < list.Count(); ++i) out.emplace_back(list.At(i));
    return out;
}

TEST(StringList, GrowsPointerArrayAndAreaKeepingEveryEntryReadable) {
    StringList list;
    ASSERT_EQ(StringListInit(list), 1);
    EXPECT_EQ(list.PointerCapacity(), 96u);
    EXPECT_EQ(list.AreaSize(), 512u);

    std::vector<std::string> added;
    for (int i = 0; i < 200; ++i) {
        added.push_back("C:\\DIRECTORY" + std::to_string(i) + "\\");
        StringListAdd(list, added.back());
        // Index 95 is the 96th entry, the last that fits the first array.
        if (i == 95) {
            EXPECT_EQ(list.PointerCapacity(), 96u) << "96 entries still fit the first array";
        }
        if (i == 96) {
            EXPECT_EQ(list.PointerCapacity(), 192u) << "the 97th entry grows it by 96";
        }
    }
    EXPECT_GT(list.AreaSize(), 512u);
    EXPECT_EQ(list.AreaSize() % 512, 0u) << "the area grows in 512-byte steps";
    EXPECT_EQ(Entries(list), added);
    StringListFree(list);
}

// A 1500-byte string is larger than one 512-byte growth step, yet the area must still leave room
// for a terminator after the last entry.
TEST(StringList, StringLongerThanOneGrowthStepStillFits) {
    StringList list;
    ASSERT_EQ(StringListInit(list), 1);
    StringListAdd(list, "first");
    std::string big(1500, 'x');
    StringListAdd(list, big);
    StringListAdd(list, "last");
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"first", big, "last"}));
    EXPECT_GE(list.AreaSize(), list.AreaUsed() + 1);
    StringListFree(list);
}

TEST(StringList, RemoveDropsEveryEqualEntryIgnoringCaseAndKeepsOrder) {
    struct Case {
        std::vector<std::string> before;
        std::string remove;
        std::vector<std::string> after;
    };
    // The cases cover a UNC path matched regardless of case, a missing entry, an empty list and a
    // list made only of matches. Remove returns 1 in every one of them.
    const Case cases[] = {
        {{"\\\\SRV\\VOL\\", "C:\\", "\\\\srv\\vol\\", "D:\\"}, "\\\\Srv\\Vol\\", {"C:\\", "D:\\"}},
        {{"A", "B", "C"}, "b", {"A", "C"}},
        {{"A", "B"}, "X", {"A", "B"}},
        {{}, "A", {}},
        {{"A", "A", "A"}, "a", {}},
    };
    for (const Case& c : cases) {
        StringList list;
        ASSERT_EQ(StringListInit(list), 1);
        for (const auto& s : c.before) StringListAdd(list, s);
        EXPECT_EQ(StringListRemove(list, c.remove), 1);
        EXPECT_EQ(Entries(list), c.after) << "removing " << c.remove;
        // The list stays usable after a removal.
        StringListAdd(list, "Z");
        auto expect = c.after;
        expect.push_back("Z");
        EXPECT_EQ(Entries(list), expect);
        StringListFree(list);
    }
}

// At on an empty list returns an empty string, and Free returns 0.
TEST(StringList, FreeEmptiesAndAddWithoutInitIsIgnored) {
    StringList list;
    StringListAdd(list, "ignored");
    EXPECT_EQ(list.Count(), 0u);
    ASSERT_EQ(StringListInit(list), 1);
    StringListAdd(list, "x");
    EXPECT_EQ(StringListFree(list), 0);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_FALSE(list.IsInitialised());
    EXPECT_EQ(list.At(0), "");
}

struct Pushed {
    std::string path;
    uint16_t tag;
};

// Every third entry gets the tag 0xFFFF, and path lengths vary with i % 7 so that entries of
// different sizes sit next to each other.
TEST(DirStack, PopsInExactReverseOrderWithTagsAcrossGrowth) {
    DirStack stack;
    ASSERT_EQ(DirStackInit(stack, -1, 256), 1);
    EXPECT_EQ(stack.BlockSize(), 256u);
    std::vector<Pushed> pushed;
    for (int i = 0; i < 40; ++i) {
        pushed.push_back({"C:\\SOME\\DEEPER\\PATH" + std::string(size_t(i % 7), 'x') + std::to_string(i),
                          uint16_t(i % 3 == 0 ? 0xFFFF : i)});
        const char* stored = DirStackPush(stack, pushed.back().path, pushed.back().tag);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(std::string(stored), pushed.back().path);
    }
    EXPECT_GT(stack.BlockSize(), 256u);
    EXPECT_EQ(stack.BlockSize() % 256, 0u) << "grows by the capacity given at init";
    EXPECT_EQ(stack.Count(), 40u);
    for (int i = 39; i >= 0; --i) {
        DirItem item;
        ASSERT_EQ(DirStackPop(stack, &item), 1) << i;
        EXPECT_EQ(item.path, pushed[size_t(i)].path);
        EXPECT_EQ(item.tag, pushed[size_t(i)].tag);
    }
    DirItem item;
    // Popping an empty stack returns 0, and after the last pop no bytes are in use.
    EXPECT_EQ(DirStackPop(stack, &item), 0);
    EXPECT_EQ(stack.UsedBytes(), 0u);
    DirStackFree(stack);
}

TEST(DirStack, EntryLargerThanOneGrowthStepGrowsUntilItFits) {
    DirStack stack;
    ASSERT_EQ(DirStackInit(stack, -1, 256), 1);
    ASSERT_NE(DirStackPush(stack, "C:\\A", 1), nullptr);
    // Each entry takes its path length plus 4 bytes, so a 260-character path is more than one
    // 256-byte step. The 700-character path needs several steps in a single push.
    std::string longPath(260, 'p');  // entry of 264 bytes
    ASSERT_NE(DirStackPush(stack, longPath, 2), nullptr);
    std::string longer(700, 'q');
    ASSERT_NE(DirStackPush(stack, longer, 3), nullptr);
    EXPECT_GT(stack.BlockSize(), stack.UsedBytes());
    DirItem item;
    ASSERT_EQ(DirStackPop(stack, &item), 1);
    EXPECT_EQ(item.path, longer);
    ASSERT_EQ(DirStackPop(stack, &item), 1);
    EXPECT_EQ(item.path, longPath);
    EXPECT_EQ(item.tag, 2);
    ASSERT_EQ(DirStackPop(stack, &item), 1);
    EXPECT_EQ(item.path, "C:\\A");
    DirStackFree(stack);
}

TEST(DirStack, ZeroLengthPathsTakeFourBytesAndPopCleanly) {
    DirStack stack;
    ASSERT_EQ(DirStackInit(stack, -1, 256), 1);
    // Empty entries directly below and above non-empty ones: the backward marker scan
    // must find each entry's start.
    const std::vector<Pushed> seq = {{"", 7}, {"C:\\X", 0}, {"", 0xFFFF}, {"", 5}, {"D:\\", 9}};
    size_t bytes = 0;
    for (const auto& p : seq) {
        ASSERT_NE(DirStackPush(stack, p.path, p.tag), nullptr);
        // For example, "C:\X" adds 8 bytes and an empty path adds 4.
        bytes += p.path.size() + 4;
        EXPECT_EQ(stack.UsedBytes(), bytes);
    }
    for (size_t i = seq.size(); i-- > 0;) {
        DirItem item;
        ASSERT_EQ(DirStackPop(stack, &item), 1);
        EXPECT_EQ(item.path, seq[i].path) << i;
        EXPECT_EQ(item.tag, seq[i].tag) << i;
    }
    DirStackFree(stack);
}

// The two pops remove "C:\D" and then "C:\C", so item holds "C:\C" and Next reads the three
// remaining entries from the bottom.
TEST(DirStack, NextReadsRemainingEntriesBottomFirstAfterPops) {
    DirStack stack;
    ASSERT_EQ(DirStackInit(stack, -1, 256), 1);
    for (const char* p : {"C:\\", "C:\\A", "C:\\A\\B", "C:\\C", "C:\\D"}) DirStackPush(stack, p, 0);
    DirItem item;
    DirStackPop(stack, &item);
    DirStackPop(stack, &item);
    EXPECT_EQ(item.path, "C:\\C");
    std::vector<std::string> seen;
    while (DirStackNext(stack, &item)) seen.push_back(item.path);
    EXPECT_EQ(seen, (std::vector<std::string>{"C:\\", "C:\\A", "C:\\A\\B"}));
    EXPECT_EQ(DirStackNext(stack, &item), 0) << "stays at the end";
    EXPECT_EQ(stack.Count(), 3u) << "reading removes nothing";
}

TEST(DirStack, NextCursorNeverLandsInsideANewerEntry) {
    DirStack stack;
    ASSERT_EQ(DirStackInit(stack, -1, 256), 1);
    DirStackPush(stack, "C:\\LONGER\\PATH", 1);
    DirItem item;
    ASSERT_EQ(DirStackNext(stack, &item), 1);
    DirStackPop(stack, &item);
    DirStackPush(stack, "C:\\A", 2);
    DirStackPush(stack, "C:\\QUITE\\A\\LONG\\ONE", 3);
    std::vector<std::string> seen;
    while (DirStackNext(stack, &item)) seen.push_back(item.path);
    // The cursor was put back to the end of the stack when its entry was popped.
    EXPECT_EQ(seen, (std::vector<std::string>{"C:\\A", "C:\\QUITE\\A\\LONG\\ONE"}));
    // Rewind starts the cursor at the bottom again, so both entries are read a second time.
    DirStackRewind(stack);
    seen.clear();
    while (DirStackNext(stack, &item)) seen.push_back(item.path);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(DirStack, FixedItemModes) {
    struct Case {
        int32_t itemSize;
        uint32_t capacity;
        size_t initialBlock;
    };
    // In fixed mode each entry takes itemSize + 2 bytes, so with itemSize 8 the 50 pushes use 500
    // bytes and each pops back as "abcdefgh". An itemSize of 0 stores only tags.
    const Case cases[] = {{0, 4, 4}, {4, 256, 256}, {8, 8, 16}, {10, 3, 20}};
    for (const Case& c : cases) {
        DirStack stack;
        ASSERT_EQ(DirStackInit(stack, c.itemSize, c.capacity), 1);
        EXPECT_EQ(stack.BlockSize(), c.initialBlock) << c.itemSize;
        for (uint16_t t = 1; t <= 50; ++t) ASSERT_NE(DirStackPush(stack, "abcdefghijkl", t), nullptr);
        EXPECT_EQ(stack.UsedBytes(), 50u * (size_t(c.itemSize) + 2));
        for (uint16_t t = 50; t >= 1; --t) {
            DirItem item;
            ASSERT_EQ(DirStackPop(stack, &item), 1);
            EXPECT_EQ(item.tag, t);
            EXPECT_EQ(item.path, std::string("abcdefghijkl").substr(0, size_t(c.itemSize)));
        }
        DirStackFree(stack);
    }
}

// Init again keeps the grown block but empties it, so neither Pop nor Next finds anything.
TEST(DirStack, InitReusesALargeEnoughBlockAndResetsIt) {
    DirStack stack;
    ASSERT_EQ(DirStackInit(stack, -1, 256), 1);
    for (int i = 0; i < 100; ++i) DirStackPush(stack, "C:\\SOMETHING", 0);
    size_t grown = stack.BlockSize();
    ASSERT_EQ(DirStackInit(stack, -1, 256), 1);
    EXPECT_EQ(stack.BlockSize(), grown);
    EXPECT_EQ(stack.Count(), 0u);
    DirItem item;
    EXPECT_EQ(DirStackPop(stack, &item), 0);
    EXPECT_EQ(DirStackNext(stack, &item), 0);
}

TEST(DirStack, RefusesWhatItCannotHold) {
    DirStack stack;
    // Pushing before Init returns null.
    EXPECT_EQ(DirStackPush(stack, "C:\\", 0), nullptr) << "no block yet";
    ASSERT_EQ(DirStackInit(stack, -1, 256), 1);
    EXPECT_EQ(DirStackPush(stack, std::string("C:\\A\0B", 6), 0), nullptr)
        << "a NUL inside a path would break the pop's marker scan";
    EXPECT_EQ(stack.Count(), 0u);
    DirStackFree(stack);
    EXPECT_FALSE(stack.IsInitialised());
}

}  // namespace
}  // namespace corvane
