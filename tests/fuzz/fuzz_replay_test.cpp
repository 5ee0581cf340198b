// Replays the fuzz target's entry (walk_bytes) without libFuzzer: every
// corpus file, every reproducer kept in regressions/, and a fixed set of
// mutants of the corpus (truncations, flipped header fields, overwritten
// links). Only broken promises fail here; sanitizers catch the rest.
#include "fuzz/cfb_walk.h"
#include "interop/cfb_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

using namespace cfbtest;

std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (const char* dir : {KVCFB_CORPUS_DIR, KVCFB_REGRESSION_DIR}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            if (e.is_regular_file() && e.path().extension() != ".tsv" && e.path().extension() != ".md") {
                out.push_back(e.path().string());
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

void expect_promises_kept(const std::vector<uint8_t>& bytes, const std::string& what) {
    WalkOutcome out = walk_bytes(bytes.data(), bytes.size());
    EXPECT_TRUE(out.violations.empty()) << what << "\n" << describe(out);
}

TEST(FuzzReplay, CorpusAndRegressionsKeepThePromises) {
    auto files = inputs();
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(read_file(path, &bytes)) << path;
        expect_promises_kept(bytes, path);
    }
}

// Mutants of the small corpus files: each changes 4 bytes at a place that
// matters (header fields, FAT and directory links) or cuts the file.
TEST(FuzzReplay, MutantsKeepThePromises) {
    const uint32_t values[] = {0, 1, 2, 0x7F, 0xFFFFFFFA, 0xFFFFFFFB, 0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE,
                               0xFFFFFFFF, 0x00800000, 0x7FFFFFFF};
    uint64_t rng = 12345;
    auto next = [&] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    size_t mutants = 0;
    for (const auto& path : inputs()) {
        std::vector<uint8_t> base;
        ASSERT_TRUE(read_file(path, &base));
        if (base.size() <= 1024 || base.size() > 64 * 1024) continue;
        std::vector<size_t> spots;
        for (size_t off = 0x18; off < 0x4C + 4 * 4; off += 2) spots.push_back(off);  // header fields
        for (int k = 0; k < 24; ++k) spots.push_back(512 + (next() % (base.size() - 512)) / 4 * 4);
        for (size_t spot : spots) {
            if (spot + 4 > base.size()) continue;
            std::vector<uint8_t> m = base;
            uint32_t v = values[next() % (sizeof values / sizeof values[0])];
            std::memcpy(m.data() + spot, &v, 4);
            ++mutants;
            expect_promises_kept(m, path + " with 0x" + std::to_string(v) + " at " + std::to_string(spot));
        }
        for (size_t cut : {base.size() - 1, base.size() - 100, base.size() / 2 + 7, size_t(513)}) {
            std::vector<uint8_t> m(base.begin(), base.begin() + std::min(cut, base.size()));
            ++mutants;
            expect_promises_kept(m, path + " cut at " + std::to_string(cut));
        }
    }
    EXPECT_GT(mutants, 0u) << "no corpus file small enough to mutate";
}

}  // namespace
