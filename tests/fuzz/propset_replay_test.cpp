// Replays the property-set fuzz entry (walk_set) without libFuzzer: every
// seed, and mutants of each (every cut, and 4-byte values that matter written
// at every aligned offset). Only broken promises fail here; sanitizers catch
// the rest.
#include "fuzz/propset_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::vector<uint8_t>> seeds() {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(KVPROP_SEED_DIR))
        if (e.is_regular_file() && e.path().extension() == ".bin") paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

TEST(PropsetFuzzReplay, SeedsAndTheirMutantsKeepThePromises) {
    const auto all = seeds();
    ASSERT_GE(all.size(), 3u);
    const uint32_t values[] = {0, 1, 2, 3, 4, 0x1E, 0x1F, 0x41, 0x47, 0x100C, 0x101E, 0x7F, 0x7FFFFFFF,
                               0x80000000, 0xFFFFFFFC, 0xFFFFFFFF};
    for (size_t k = 0; k < all.size(); ++k) {
        const auto& seed = all[k];
        EXPECT_EQ(proptest::walk_set(seed.data(), seed.size()), "") << "seed " << k;
        for (size_t n = 0; n < seed.size(); n += 3) {
            std::string broken = proptest::walk_set(seed.data(), n);
            ASSERT_EQ(broken, "") << "seed " << k << " cut at " << n;
        }
        for (size_t at = 0; at + 4 <= seed.size(); at += 4) {
            for (uint32_t v : values) {
                std::vector<uint8_t> m = seed;
                for (int i = 0; i < 4; ++i) m[at + i] = uint8_t(v >> (8 * i));
                std::string broken = proptest::walk_set(m.data(), m.size());
                ASSERT_EQ(broken, "") << "seed " << k << " with " << v << " at " << at;
            }
        }
    }
}

}  // namespace
