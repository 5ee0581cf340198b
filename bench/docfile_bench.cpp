// Compound-file engine benchmarks. Each measures the engine and a reference
// in the same run and reports the ratio as a counter, so a figure never
// depends on a number from another machine or another day:
//
//   SequentialWrite/Read   a 256 MiB stream vs a plain 256 MiB file written with
//                          the same flushes (targets 1.05x write, 1.2x read)
//   SmallStreams           10,000 streams of 100 bytes created, listed and read
//                          back vs 10,000 plain files of 100 bytes (created
//                          without flushes; the engine's creation is given
//                          with its commit's flushes and without)
//   OpenAndList            open and list a file of 10,000 elements vs listing
//                          (and stat-ing) a folder of 10,000 files
//   CommitCost             a 1 KiB transacted change committed in a 1 GiB file
//                          vs in a 16 MiB file (target 1.2x)
//   OpenForWriting         opening a 1 GiB file for writing (which first
//                          checks that no two chains share a sector) vs
//                          opening it for reading
//   StreamWriteOnly/ReadOnly  the engine's half of the sequential case alone,
//                          for `strace -c`
//
// The two sides of a ratio run interleaved, once each per iteration, and the
// ratio is the median of the iterations' ratios: a disturbance of the shared
// machine then moves both sides of one iteration, and no iteration decides.
// Files go to KVSTG_BENCH_DIR (default: the temporary folder).
#include "interop/cfb_util.h"

#include <benchmark/benchmark.h>

#include "bench_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

using namespace cfbtest;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunk = kMiB;
constexpr DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string path_of(const std::string& name) { return kvbench::bench_dir("kvbench") + "/" + name; }

const std::vector<uint8_t>& chunk() {
    static std::vector<uint8_t> c = pattern(42, kChunk);
    return c;
}

void check(HRESULT hr, benchmark::State& state, const char* what) {
    if (FAILED(hr)) state.SkipWithError((std::string(what) + ": " + hr_name(hr)).c_str());
}

// --- sequential --------------------------------------------------------------

// The same bytes with the flushes the engine's creation and commit make: the
// new file's header flushed (twice), then the data, a flush, the header last
// and a flush.
double plain_write(const std::string& path, size_t total) {
    auto t = Clock::now();
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    std::vector<uint8_t> head(512, 0);
    if (pwrite(fd, head.data(), 512, 0) != 512) std::abort();
    fdatasync(fd);
    fdatasync(fd);
    for (size_t done = 0; done < total; done += kChunk) {
        if (pwrite(fd, chunk().data(), kChunk, off_t(512 + done)) != ssize_t(kChunk)) std::abort();
    }
    fdatasync(fd);
    if (pwrite(fd, head.data(), 512, 0) != 512) std::abort();
    fdatasync(fd);
    close(fd);
    return seconds_since(t);
}

double plain_read(const std::string& path) {
    std::vector<uint8_t> buf(kChunk);
    auto t = Clock::now();
    int fd = open(path.c_str(), O_RDONLY);
    while (read(fd, buf.data(), kChunk) > 0) {
    }
    close(fd);
    return seconds_since(t);
}

double stream_write(const std::string& path, size_t total, benchmark::State& state) {
    auto t = Clock::now();
    Ref<IStorage> root;
    std::u16string name = w(path);
    check(StgCreateDocfile(name.c_str(), kRW | STGM_CREATE, 0, root.put()), state, "StgCreateDocfile");
    if (!root) return 0;
    Ref<IStream> stm;
    check(root->CreateStream(u"data", kRW, 0, 0, stm.put()), state, "CreateStream");
    if (!stm) return 0;
    for (size_t done = 0; done < total; done += kChunk) {
        ULONG written = 0;
        check(stm->Write(chunk().data(), ULONG(kChunk), &written), state, "Write");
    }
    stm.reset();
    check(root->Commit(STGC_DEFAULT), state, "Commit");
    root.reset();
    return seconds_since(t);
}

double stream_read(const std::string& path, benchmark::State& state) {
    std::vector<uint8_t> buf(kChunk);
    auto t = Clock::now();
    Ref<IStorage> root;
    std::u16string name = w(path);
    check(StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), state,
          "StgOpenStorage");
    if (!root) return 0;
    Ref<IStream> stm;
    check(root->OpenStream(u"data", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.put()), state, "OpenStream");
    if (!stm) return 0;
    for (;;) {
        ULONG got = 0;
        if (FAILED(stm->Read(buf.data(), ULONG(kChunk), &got)) || got == 0) break;
    }
    return seconds_since(t);
}

// Times a plain-file pass and a stream pass each iteration (the stream pass
// is the benchmark's time) and reports the median speeds and the median of
// the iterations' ratios.
template <class Plain, class Stream>
void SequentialRatio(benchmark::State& state, const char* ratio_name, size_t total, Plain plain_pass,
                     Stream stream_pass) {
    std::vector<double> plain, stg, ratios;
    for (auto _ : state) {
        plain.push_back(plain_pass());
        stg.push_back(stream_pass());
        ratios.push_back(stg.back() / plain.back());
        state.SetIterationTime(stg.back());
    }
    state.counters["plain_MiB_s"] = double(total) / kMiB / median(plain);
    state.counters["stream_MiB_s"] = double(total) / kMiB / median(stg);
    state.counters[ratio_name] = median(ratios);
    state.SetBytesProcessed(int64_t(total) * state.iterations());
}

void SequentialWrite(benchmark::State& state) {
    const size_t total = size_t(state.range(0)) * kMiB;
    SequentialRatio(
        state, "ratio_write_vs_plain", total, [&] { return plain_write(path_of("plain.bin"), total); },
        [&] { return stream_write(path_of("stream.cfb"), total, state); });
}

void SequentialRead(benchmark::State& state) {
    const size_t total = size_t(state.range(0)) * kMiB;
    plain_write(path_of("plain.bin"), total);
    stream_write(path_of("stream.cfb"), total, state);
    SequentialRatio(
        state, "ratio_read_vs_plain", total, [&] { return plain_read(path_of("plain.bin")); },
        [&] { return stream_read(path_of("stream.cfb"), state); });
}

void StreamWriteOnly(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(stream_write(path_of("stream.cfb"), size_t(state.range(0)) * kMiB, state));
}

void StreamReadOnly(benchmark::State& state) {
    stream_write(path_of("stream.cfb"), size_t(state.range(0)) * kMiB, state);
    for (auto _ : state) state.SetIterationTime(stream_read(path_of("stream.cfb"), state));
}

// --- many small elements -----------------------------------------------------

std::u16string element_name(int i) { return u"item" + w(std::to_string(i)); }

// Creates the file of n small streams, committing with `commit_flags`.
double small_create(const std::string& path, int n, DWORD commit_flags, benchmark::State& state) {
    std::vector<uint8_t> data = pattern(7, 100);
    auto t = Clock::now();
    Ref<IStorage> root;
    std::u16string name = w(path);
    check(StgCreateDocfile(name.c_str(), kRW | STGM_CREATE, 0, root.put()), state, "StgCreateDocfile");
    if (!root) return 0;
    for (int i = 0; i < n; ++i) check(put_stream(root.get(), element_name(i), data.data(), 100), state, "put");
    check(root->Commit(commit_flags), state, "Commit");
    root.reset();
    return seconds_since(t);
}

void SmallStreams(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<uint8_t> data = pattern(7, 100), buf(100);
    std::vector<double> create, create_flushed, list, readback, plain_create, plain_list, plain_read_s;
    for (auto _ : state) {
        // The engine, with its commit's flushes and without them (the plain
        // files are not flushed; creating the file still flushes its header).
        std::string path = path_of("small.cfb");
        create_flushed.push_back(small_create(path, n, STGC_DEFAULT, state));
        create.push_back(small_create(path, n, STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE, state));
        Ref<IStorage> root;
        std::u16string name = w(path);
        check(StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), state,
              "StgOpenStorage");
        if (!root) return;
        auto t = Clock::now();
        Ref<IEnumSTATSTG> en;
        root->EnumElements(0, nullptr, 0, en.put());
        STATSTG st[64];
        ULONG got = 0;
        int listed = 0;
        while (SUCCEEDED(en->Next(64, st, &got)) && got > 0) {
            for (ULONG k = 0; k < got; ++k) CoTaskMemFree(st[k].pwcsName);
            listed += int(got);
        }
        list.push_back(seconds_since(t));
        if (listed != n) state.SkipWithError("listing is incomplete");
        t = Clock::now();
        for (int i = 0; i < n; ++i) {
            Ref<IStream> stm;
            root->OpenStream(element_name(i).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.put());
            ULONG r = 0;
            if (!stm || FAILED(stm->Read(buf.data(), 100, &r)) || r != 100) state.SkipWithError("read back failed");
        }
        readback.push_back(seconds_since(t));
        root.reset();

        // Plain files in a folder.
        std::string folder = path_of("small.d");
        std::filesystem::remove_all(folder);
        t = Clock::now();
        mkdir(folder.c_str(), 0755);
        for (int i = 0; i < n; ++i) {
            int fd = open((folder + "/item" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (write(fd, data.data(), 100) != 100) std::abort();
            close(fd);
        }
        plain_create.push_back(seconds_since(t));
        t = Clock::now();
        DIR* d = opendir(folder.c_str());
        while (readdir(d)) {
        }
        closedir(d);
        plain_list.push_back(seconds_since(t));
        t = Clock::now();
        for (int i = 0; i < n; ++i) {
            int fd = open((folder + "/item" + std::to_string(i)).c_str(), O_RDONLY);
            if (read(fd, buf.data(), 100) != 100) std::abort();
            close(fd);
        }
        plain_read_s.push_back(seconds_since(t));
    }
    auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> r;
        for (size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
        return median(r);
    };
    state.counters["create_ms"] = median(create) * 1e3;
    state.counters["create_flushed_ms"] = median(create_flushed) * 1e3;
    state.counters["list_ms"] = median(list) * 1e3;
    state.counters["read_ms"] = median(readback) * 1e3;
    state.counters["ratio_create"] = ratio(create, plain_create);
    state.counters["ratio_create_flushed"] = ratio(create_flushed, plain_create);
    state.counters["ratio_list"] = ratio(list, plain_list);
    state.counters["ratio_read"] = ratio(readback, plain_read_s);
}

void OpenAndList(benchmark::State& state) {
    const int n = int(state.range(0));
    std::string path = path_of("many.cfb");
    std::string folder = path_of("many.d");
    {
        Ref<IStorage> root;
        std::u16string name = w(path);
        check(StgCreateDocfile(name.c_str(), kRW | STGM_CREATE, 0, root.put()), state, "StgCreateDocfile");
        if (!root) return;
        std::vector<uint8_t> data = pattern(3, 100);
        for (int i = 0; i < n; ++i) {
            if (i % 10 == 9) {
                Ref<IStorage> sub;
                root->CreateStorage(element_name(i).c_str(), kRW, 0, 0, sub.put());
            } else {
                put_stream(root.get(), element_name(i), data.data(), 100);
            }
        }
        check(root->Commit(STGC_DEFAULT), state, "Commit");
        std::filesystem::remove_all(folder);
        mkdir(folder.c_str(), 0755);
        for (int i = 0; i < n; ++i) close(open((folder + "/item" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    std::vector<double> stg, ratios;
    for (auto _ : state) {
        auto t = Clock::now();
        Ref<IStorage> root;
        std::u16string name = w(path);
        StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put());
        if (!root) return state.SkipWithError("open failed");
        Ref<IEnumSTATSTG> en;
        root->EnumElements(0, nullptr, 0, en.put());
        STATSTG st[64];
        ULONG got = 0;
        int listed = 0;
        while (SUCCEEDED(en->Next(64, st, &got)) && got > 0) {
            for (ULONG k = 0; k < got; ++k) CoTaskMemFree(st[k].pwcsName);
            listed += int(got);
        }
        en.reset();
        root.reset();
        stg.push_back(seconds_since(t));
        state.SetIterationTime(stg.back());
        if (listed != n) state.SkipWithError("listing is incomplete");
        // A folder listing that also learns each entry's size, as STATSTG does.
        t = Clock::now();
        DIR* d = opendir(folder.c_str());
        int dfd = dirfd(d);
        while (dirent* e = readdir(d)) {
            struct stat sb;
            fstatat(dfd, e->d_name, &sb, 0);
        }
        closedir(d);
        ratios.push_back(stg.back() / seconds_since(t));
    }
    state.counters["open_list_ms"] = median(stg) * 1e3;
    state.counters["ratio_vs_folder"] = median(ratios);
}

// --- commit cost ---------------------------------------------------------------

void make_big(const std::string& path, size_t total, benchmark::State& state) {
    Ref<IStorage> root;
    std::u16string name = w(path);
    check(StgCreateDocfile(name.c_str(), kRW | STGM_CREATE, 0, root.put()), state, "StgCreateDocfile");
    if (!root) return;
    Ref<IStream> stm;
    root->CreateStream(u"data", kRW, 0, 0, stm.put());
    for (size_t done = 0; done < total; done += kChunk) {
        ULONG written = 0;
        stm->Write(chunk().data(), ULONG(kChunk), &written);
    }
    stm.reset();
    // A few hundred small elements too, so the directory is not trivial.
    std::vector<uint8_t> data = pattern(5, 300);
    for (int i = 0; i < 300; ++i) put_stream(root.get(), element_name(i), data.data(), data.size());
    check(root->Commit(STGC_DEFAULT), state, "Commit");
}

double one_commit(const std::string& path, size_t total, std::mt19937_64& rng, benchmark::State& state) {
    Ref<IStorage> root;
    std::u16string name = w(path);
    check(StgOpenStorage(name.c_str(), nullptr, STGM_TRANSACTED | kRW, nullptr, 0, root.put()), state,
          "StgOpenStorage");
    if (!root) return 0;
    Ref<IStream> stm;
    root->OpenStream(u"data", nullptr, kRW, 0, stm.put());
    if (!stm) return 0;
    std::vector<uint8_t> change = pattern(rng(), 1024);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(rng() % (total - 1024));
    stm->Seek(at, STREAM_SEEK_SET, nullptr);
    ULONG written = 0;
    stm->Write(change.data(), 1024, &written);
    stm.reset();
    // Only the commit itself is timed.
    auto t = Clock::now();
    check(root->Commit(STGC_DEFAULT), state, "Commit");
    double s = seconds_since(t);
    return s;
}

void CommitCost(benchmark::State& state) {
    const size_t small = 16 * kMiB, big = 1024 * kMiB;
    make_big(path_of("commit16.cfb"), small, state);
    make_big(path_of("commit1g.cfb"), big, state);
    std::mt19937_64 rng(9);
    std::vector<double> t_small, t_big, ratios;
    for (auto _ : state) {
        // Interleaved, so drift in the machine affects both alike.
        t_small.push_back(one_commit(path_of("commit16.cfb"), small, rng, state));
        t_big.push_back(one_commit(path_of("commit1g.cfb"), big, rng, state));
        ratios.push_back(t_big.back() / t_small.back());
        state.SetIterationTime(t_big.back());
    }
    state.counters["commit_16MiB_ms"] = median(t_small) * 1e3;
    state.counters["commit_1GiB_ms"] = median(t_big) * 1e3;
    state.counters["ratio"] = median(ratios);
}

void OpenForWriting(benchmark::State& state) {
    const std::string path = path_of("commit1g.cfb");
    make_big(path, 1024 * kMiB, state);
    std::u16string name = w(path);
    auto open_once = [&](DWORD mode) {
        auto t = Clock::now();
        Ref<IStorage> root;
        check(StgOpenStorage(name.c_str(), nullptr, mode, nullptr, 0, root.put()), state, "StgOpenStorage");
        root.reset();
        return seconds_since(t);
    };
    std::vector<double> t_read, t_write;
    for (auto _ : state) {
        t_read.push_back(open_once(STGM_READ | STGM_SHARE_DENY_WRITE));
        t_write.push_back(open_once(STGM_TRANSACTED | kRW));
        state.SetIterationTime(t_write.back());
    }
    state.counters["open_read_ms"] = median(t_read) * 1e3;
    state.counters["open_write_ms"] = median(t_write) * 1e3;
}

BENCHMARK(SequentialWrite)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(SequentialRead)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(SmallStreams)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(OpenAndList)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(CommitCost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(OpenForWriting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(StreamWriteOnly)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StreamReadOnly)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
