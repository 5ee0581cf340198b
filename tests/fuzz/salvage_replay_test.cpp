// The salvage's reading of bytes as they stand (tools/kvstg/raw_recovery.h)
// over the damaged corpus and mutants of it, under the sanitizers: no read
// outside the bytes, no unbounded memory, and what it reads of a sound file
// is all of its streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "raw_recovery.h"

namespace {

std::vector<uint8_t> Bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SalvageReplay, CorpusAndMutantsReadWithinTheirBytes) {
    std::mt19937 random(28);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KVSTG_CORPUS_DIR)) {
        if (entry.path().extension() != ".cfb") continue;
        std::vector<uint8_t> bytes = Bytes(entry.path());
        ++files;
        kvstg::ReadAllAsSalvage(kvstg::RawFile(bytes.data(), bytes.size()));
        for (int m = 0; m < 40 && !bytes.empty(); ++m) {
            std::vector<uint8_t> mutant = bytes;
            for (int flips = 0; flips < 8; ++flips) mutant[random() % mutant.size()] ^= uint8_t(1u << (random() % 8));
            if (m % 4 == 0) mutant.resize(random() % mutant.size());  // cut short as well
            kvstg::ReadAllAsSalvage(kvstg::RawFile(mutant.data(), mutant.size()));
        }
    }
    EXPECT_GT(files, 50u);
}

TEST(SalvageReplay, ASoundFileGivesEveryStream) {
    // good_v3.cfb holds streams of 0, 700, 300, 5000, 100 and 2000 bytes.
    std::vector<uint8_t> bytes = Bytes(std::filesystem::path(KVSTG_CORPUS_DIR) / "good_v3.cfb");
    kvstg::RawFile raw(bytes.data(), bytes.size());
    kvstg::RawRecovery recovery(raw, 0);
    ASSERT_TRUE(recovery.HasRoot());
    std::vector<kvstg::Loss> lost;
    uint64_t total = 0;
    size_t streams = 0;
    for (const kvstg::Placed& p : recovery.Place(&lost)) {
        if (p.index == kvstg::kNoStream || recovery.entry(p.index).type != 2) continue;
        ++streams;
        EXPECT_EQ("", recovery.ReadStream(p.index, [&](const uint8_t*, size_t n) { total += n; }));
    }
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(6u, streams);
    EXPECT_EQ(8100u, total);
}

}  // namespace
