// Crash safety against power loss. The crash tests kill a writer, which keeps
// whatever the kernel was given; a power loss also loses what was written
// since the last flush, in any order and part of it. A writer commits known
// generations into a store that logs its writes and flushes
// (power_loss_store.h); the medium is then rebuilt as it may be after a
// power loss at every step of the run, several ways each (every pending
// write kept, every one lost, random mixes with torn writes), and each image
// must pass the checker and hold the last generation whose commit returned
// or the one being committed: never a mix, never less. A flush missing or
// out of its place in a commit fails this test.
#include "interop/cfb_util.h"
#include "stress/generations.h"
#include "stress/power_loss_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace {

using namespace cfbtest;
using kvtest::ImageStore;
using kvtest::PowerLossStore;

struct Config {
    const char* name;
    ULONG sector_size;
    size_t bulk_size;
    bool direct;
    int ways = 10;  // images per step: every pending write kept, every one lost, random mixes
};

void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

// The file holding generation 0, as bytes.
std::vector<uint8_t> generation_zero(const std::string& path, const Config& c) {
    Ref<IStorage> root;
    std::u16string name = w(path);
    const DWORD mode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    STGOPTIONS opt{};
    opt.usVersion = 1;
    opt.ulSectorSize = c.sector_size;
    EXPECT_EQ(StgCreateStorageEx(name.c_str(), mode, STGFMT_DOCFILE, 0, &opt, nullptr, IID_IStorage,
                                 reinterpret_cast<void**>(root.put())),
              S_OK);
    if (!root) return {};
    std::string where;
    EXPECT_EQ(apply_generation(root.get(), 0, GenerationShape{c.bulk_size}, &where), S_OK) << where;
    EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The generation an image holds, or -1 with the reason.
int generation_of(std::vector<uint8_t> bytes, const Config& c, std::string* why) {
    ImageStore image(std::move(bytes));
    std::vector<std::string> problems;
    HRESULT check = KvCheckCompoundFileOnILockBytes(
        &image, [](void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); },
        &problems);
    if (check != S_OK) {
        *why = "checker: " + hr_name(check) + (problems.empty() ? "" : ": " + problems.front());
        return -1;
    }
    Ref<IStorage> root;
    HRESULT hr = StgOpenStorageOnILockBytes(&image, nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put());
    if (FAILED(hr)) {
        *why = "open: " + hr_name(hr);
        return -1;
    }
    return read_generation(root.get(), GenerationShape{c.bulk_size}, why);
}

class PowerLoss : public testing::TestWithParam<Config> {};

TEST_P(PowerLoss, EveryStepOfACommitLeavesTheOldOrTheNewGeneration) {
    const Config& c = GetParam();
    const GenerationShape shape{c.bulk_size};
    const int generations = 3;
    kvtest::TempDir dir;
    PowerLossStore store(generation_zero(dir.file("gen0.cfb"), c));
    ASSERT_FALSE(HasFatalFailure());

    // The run: each commit's end, as a step of the log.
    std::vector<size_t> committed_at;
    {
        Ref<IStorage> root;
        const DWORD mode = c.direct ? STGM_READWRITE | STGM_SHARE_EXCLUSIVE
                                    : STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
        ASSERT_EQ(StgOpenStorageOnILockBytes(&store, nullptr, mode, nullptr, 0, root.put()), S_OK);
        for (int g = 1; g <= generations; ++g) {
            std::string where;
            ASSERT_EQ(apply_generation(root.get(), g, shape, &where), S_OK) << where;
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            committed_at.push_back(store.log().size());
        }
    }
    const size_t steps = store.log().size();

    std::mt19937_64 rng(17);
    int images = 0, old_held = 0, new_held = 0;
    std::vector<std::string> failures;
    for (size_t step = 0; step <= steps && failures.size() < 5; ++step) {
        int done = 0;  // generations whose commit returned before this step
        while (done < generations && committed_at[size_t(done)] <= step) ++done;
        for (int way = 0; way < c.ways; ++way) {
            const auto loss = way == 0 ? PowerLossStore::Loss::keep_all
                              : way == 1 ? PowerLossStore::Loss::drop_all
                                         : PowerLossStore::Loss::random;
            std::string why;
            const int found = generation_of(store.image_at(step, loss, rng), c, &why);
            ++images;
            if (found == done) {
                ++old_held;
            } else if (found == done + 1 && done < generations) {
                ++new_held;
            } else {
                failures.push_back("power lost before step " + std::to_string(step) + " of " + std::to_string(steps) +
                                   " (way " + std::to_string(way) + ", " + std::to_string(done) +
                                   " commits returned): the medium holds generation " + std::to_string(found) +
                                   (found < 0 ? " (" + why + ")" : ""));
                break;
            }
        }
    }
    std::printf("%s: %zu steps, %zu flushes, %d images: %d held the last committed generation, %d the next one\n",
                c.name, steps, store.flushes(), images, old_held, new_held);
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
    // Not vacuous: some images caught a commit after its header went out.
    EXPECT_GT(new_held, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, PowerLoss,
                         testing::Values(Config{"v3", 512, 0, false}, Config{"v4", 4096, 0, false},
                                         Config{"v3_direct", 512, 0, true}, Config{"v4_direct", 4096, 0, true},
                                         Config{"v3_difat", 512, 8 * 1024 * 1024 + 100, false, 4},
                                         Config{"v3_difat_direct", 512, 8 * 1024 * 1024 + 100, true, 4}),
                         [](const testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
