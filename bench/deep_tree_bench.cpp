// Deep trees: storages nested thousands deep, as writers that nest without
// limit leave them. Every walk of the engine over them must cost in
// proportion to the number of elements, never to its square:
//
//   NestedCommit/N   N storages created one inside the other in a transacted
//                    root and committed, then opened again level by level;
//                    the counter per_level_us is the cost of one level, which
//                    stays flat as N grows (10x deeper, about 10x the time)
//
// Files go to KVSTG_BENCH_DIR (default: the temporary folder).
#include "interop/cfb_util.h"

#include <benchmark/benchmark.h>

#include "bench_files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace cfbtest;
using Clock = std::chrono::steady_clock;

constexpr DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

std::string bench_file() { return (kvbench::bench_base() / ("kvbench-deep-" + std::to_string(getpid()) + ".cfb")).string(); }

void NestedCommit(benchmark::State& state) {
    const int depth = int(state.range(0));
    const std::string path = bench_file();
    const std::u16string name = w(path);
    for (auto _ : state) {
        auto t = Clock::now();
        {
            Ref<IStorage> root;
            if (FAILED(StgCreateDocfile(name.c_str(), STGM_CREATE | kRW | STGM_TRANSACTED, 0, root.put()))) std::abort();
            std::vector<Ref<IStorage>> chain;
            IStorage* at = root.get();
            for (int i = 0; i < depth; ++i) {
                Ref<IStorage> next;
                if (FAILED(at->CreateStorage(u"d", kRW, 0, 0, next.put()))) std::abort();
                chain.push_back(std::move(next));
                at = chain.back().get();
            }
            if (FAILED(root->Commit(STGC_DEFAULT))) std::abort();
        }
        {
            Ref<IStorage> root;
            if (FAILED(StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put())))
                std::abort();
            std::vector<Ref<IStorage>> chain;
            IStorage* at = root.get();
            for (int i = 0; i < depth; ++i) {
                Ref<IStorage> next;
                if (FAILED(at->OpenStorage(u"d", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, next.put())))
                    std::abort();
                chain.push_back(std::move(next));
                at = chain.back().get();
            }
        }
        double s = std::chrono::duration<double>(Clock::now() - t).count();
        state.SetIterationTime(s);
        state.counters["per_level_us"] = s * 1e6 / depth;
    }
    std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(NestedCommit)->Arg(2000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
