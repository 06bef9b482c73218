// A short run of the pool fuzz target's driver: sound and damaged pool images under
// random operation sequences.
#include "fuzz/pool.cpp"
#include "tests/tmshare/objman_fixture.h"

namespace corvane::pooltest {
namespace {

class PoolFuzzTest : public PoolTest {};

TEST_F(PoolFuzzTest, RandomImagesAndOperations) {
    // Seed images: a new pool, and one with objects, dead space and a grown table.
    std::vector<std::vector<uint8_t>> seeds;
    ASSERT_EQ(hDCNewObjectPool(Dos("SEED.POL"), nullptr), 1);
    seeds.push_back(ReadBytes(Host("SEED.POL")));
    ObjectPool pool = nullptr;
    ASSERT_EQ(hDCNewObjectPool(Dos("SEED.POL"), &pool), 1);
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(Put(pool, ObjectId(i * 3), Pattern(size_t(5 + i * 40), uint32_t(i))));
    ASSERT_EQ(hDCFreeObject(pool, 6), 1);
    ASSERT_EQ(hDCReAllocObject(pool, 3, 900), 1);
    ASSERT_EQ(hDCCloseObjectPool(pool, 100), 1);
    seeds.push_back(ReadBytes(Host("SEED.POL")));
    ASSERT_EQ(Check("SEED.POL"), "");

    std::mt19937 rng(1234);
    int runs = 150;
    if (const char* env = std::getenv("CORVANE_POOL_FUZZ_RUNS")) runs = std::max(1, std::atoi(env));
    for (int run = 0; run < runs; ++run) {
        std::vector<uint8_t> image = seeds[rng() % seeds.size()];
        const int kind = int(rng() % 4);
        if (kind == 1) {  // damage a few bytes of header or table
            for (int k = 1 + int(rng() % 4); k > 0; --k) image[rng() % std::min<size_t>(image.size(), 200)] = uint8_t(rng());
        } else if (kind == 2) {  // cut the file short
            image.resize(rng() % image.size());
        } else if (kind == 3) {  // random bytes
            image.resize(rng() % 300);
            for (auto& c : image) c = uint8_t(rng());
        }
        std::vector<uint8_t> input = {uint8_t(image.size()), uint8_t(image.size() >> 8)};
        input.insert(input.end(), image.begin(), image.end());
        for (int k = int(rng() % 40); k > 0; --k) {
            uint8_t op[8];
            for (auto& c : op) c = uint8_t(rng());
            op[0] = uint8_t(rng() % 8);
            op[1] = uint8_t(rng() % 40);  // mostly ids that exist
            op[2] = (rng() % 8) ? 0 : uint8_t(rng());
            input.insert(input.end(), op, op + 8);
        }
        SCOPED_TRACE(testing::Message() << "run " << run << ", kind " << kind);
        ASSERT_EQ(poolfuzz::RunPoolFuzzInput(input.data(), input.size(), Dos("FUZZ.POL")), "");
        ASSERT_EQ(Objman().guiSerialize, 0);
    }
}

}  // namespace
}  // namespace corvane::pooltest
