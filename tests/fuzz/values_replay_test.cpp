// Replays the stream-value and picture fuzz entries without libFuzzer: every
// seed (the stream seeds, the picture files of the stream tests), and mutants
// of each (cuts, and 4-byte values that matter written at every offset).
// Only broken promises fail here; sanitizers catch the rest.
#include "fuzz/picture_walk.h"
#include "fuzz/stream_values_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Walk = std::function<std::string(const uint8_t*, size_t)>;

std::vector<std::pair<std::string, std::vector<uint8_t>>> files_in(const char* folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file() && e.path().extension() != ".py") paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        out.emplace_back(p.filename().string(),
                         std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    return out;
}

// The seed, every cut of it (in `cut_step` steps), and the values written
// over it at every `value_step`-th offset.
void replay(const char* folder, const Walk& walk, size_t cut_step, size_t value_step) {
    const auto seeds = files_in(folder);
    ASSERT_GE(seeds.size(), 3u);
    const uint32_t values[] = {0, 1, 2, 3, 8, 0x2003, 0x200C, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (const auto& [name, seed] : seeds) {
        ASSERT_EQ(walk(seed.data(), seed.size()), "") << name;
        for (size_t n = 0; n < seed.size(); n += cut_step) ASSERT_EQ(walk(seed.data(), n), "") << name << " cut at " << n;
        for (size_t at = 0; at + 4 <= seed.size(); at += value_step) {
            for (uint32_t v : values) {
                std::vector<uint8_t> m = seed;
                for (int i = 0; i < 4; ++i) m[at + i] = uint8_t(v >> (8 * i));
                ASSERT_EQ(walk(m.data(), m.size()), "") << name << " with " << v << " at " << at;
            }
        }
    }
}

TEST(StreamValuesFuzzReplay, SeedsAndTheirMutantsKeepThePromises) {
    replay(KVSTREAM_SEED_DIR, streamtest::walk_stream_values, 1, 1);
}

TEST(PictureFuzzReplay, PicturesAndTheirMutantsKeepThePromises) {
    replay(KVPICTURE_SEED_DIR, picturetest::walk_picture, 7, 4);
}

}  // namespace
