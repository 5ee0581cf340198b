// The engine against a peer (libgsf, a C library for the same format) and
// against plain files, in the same run, each figure a ratio:
//
//   LargeStream    write and read one 256 MiB stream: the engine vs plain file
//                  I/O with the same flushes (targets 1.05x write, 1.2x read)
//                  and vs the peer
//   SmallStreams   10,000 streams of 100 bytes created and read back: the
//                  peer's time over the engine's (targets 5x create, 10x read);
//                  transacted over direct creation (target 1.2x); the
//                  component's IkStorage::CreateStream and IkStream::PutBlock
//                  over the platform calls (target 1.3x)
//   OpenAndList    open and list the 10,000-element file: the engine vs the peer
//   Scaling        10k, 100k and 1M elements created, listed and read: time per
//                  element relative to 10k, beside log n relative to 10k
//                  (targets for 1M: created in 1.5 s, listed in 0.15 s)
//   PeakRss        peak resident memory of a process that opens and lists a
//                  1 GiB file (target 16 MiB) and a file of 1,000,000 elements
//                  (target 100 MiB)
//
// The cases of a comparison run interleaved, one after the other in each
// iteration, so a disturbance of the shared machine falls on both sides alike;
// each time is the median of the iterations, each ratio the median of the
// iterations' ratios, and both sides of a ratio are measured as often. The
// peer writes without flushing: its creation times are given both as it
// writes and with the flush that makes its file durable (fdatasync), which is
// the figure the engine's (with its commit's flushes) is compared with.
// Beside each time, the read and write system calls it made (/proc/self/io).
// Files go to KVSTG_BENCH_DIR (default: the temporary folder).
#include <benchmark/benchmark.h>

#include "bench_files.h"

#include <kvplatform/automation.h>
#include <kvplatform/storage.h>

#include "storage/storage_object.h"
#include "stream/stream_object.h"

#include <gsf/gsf.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1024 * 1024;
constexpr DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_DENY_WRITE;

// --- measuring ----------------------------------------------------------------

struct Cost {
    double s = 0;
    long reads = 0, writes = 0;
    double ms() const { return s * 1e3; }
};

void io_calls(long* r, long* w) {
    std::ifstream in("/proc/self/io");
    std::string key;
    long v;
    *r = *w = 0;
    while (in >> key >> v) {
        if (key == "syscr:") *r = v;
        if (key == "syscw:") *w = v;
    }
}

template <class F>
Cost measure(F f) {
    long r0, w0, r1, w1;
    io_calls(&r0, &w0);
    auto t = Clock::now();
    f();
    Cost c;
    c.s = std::chrono::duration<double>(Clock::now() - t).count();
    io_calls(&r1, &w1);
    c.reads = r1 - r0;
    c.writes = w1 - w0;
    return c;
}

// The runs of one case over the iterations; the figure is the median run's.
struct Series {
    std::vector<Cost> runs;
    void add(const Cost& c) { runs.push_back(c); }
    Cost median() const {
        if (runs.empty()) return Cost{};
        std::vector<Cost> sorted = runs;
        std::sort(sorted.begin(), sorted.end(), [](const Cost& a, const Cost& b) { return a.s < b.s; });
        return sorted[sorted.size() / 2];
    }
    // The time of run i (the iterations' ratios pair the runs of two series).
    double at(size_t i) const { return runs[i].s; }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The median of the iterations' ratios of two series measured side by side.
double median_ratio(const Series& num, const Series& den) {
    std::vector<double> r;
    for (size_t i = 0; i < num.runs.size() && i < den.runs.size(); ++i) r.push_back(num.at(i) / den.at(i));
    return median(r);
}

void report(benchmark::State& state, const std::string& what, const Cost& c) {
    state.counters[what + "_ms"] = c.ms();
    state.counters[what + "_rd_calls"] = double(c.reads);
    state.counters[what + "_wr_calls"] = double(c.writes);
}

std::string path_of(const std::string& name) { return kvbench::bench_dir("kvpeer") + "/" + name; }
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string item(int i) { return "item" + std::to_string(i); }

std::vector<uint8_t> bytes(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

const std::vector<uint8_t>& chunk() {
    static std::vector<uint8_t> c = bytes(kMiB, 42);
    return c;
}

void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// --- the engine -----------------------------------------------------------------

HRESULT engine_create(const std::string& path, DWORD extra, IStorage** out) {
    std::u16string n = u16(path);
    return StgCreateDocfile(n.c_str(), kRW | STGM_CREATE | extra, 0, out);
}

HRESULT engine_open(const std::string& path, IStorage** out) {
    std::u16string n = u16(path);
    return StgOpenStorage(n.c_str(), nullptr, kRead, nullptr, 0, out);
}

// One stream of `total` bytes, written a MiB at a time.
bool put_large(IStorage* root, const char16_t* name, size_t total) {
    IStream* stm = nullptr;
    bool ok = SUCCEEDED(root->CreateStream(name, kRW, 0, 0, &stm));
    for (size_t done = 0; ok && done < total; done += kMiB) ok = SUCCEEDED(stm->Write(chunk().data(), ULONG(kMiB), nullptr));
    if (stm) stm->Release();
    return ok;
}

// Streams item0 .. item<n-1> of `size` bytes each.
bool put_small(IStorage* root, int n, size_t size) {
    std::vector<uint8_t> data = bytes(size, 7);
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        IStream* stm = nullptr;
        std::u16string name = u16(item(i));
        ok = SUCCEEDED(root->CreateStream(name.c_str(), kRW, 0, 0, &stm)) &&
             SUCCEEDED(stm->Write(data.data(), ULONG(size), nullptr));
        if (stm) stm->Release();
    }
    return ok;
}

bool engine_write_large(const std::string& path, size_t total) {
    IStorage* root = nullptr;
    if (FAILED(engine_create(path, 0, &root))) return false;
    bool ok = put_large(root, u"data", total) && SUCCEEDED(root->Commit(STGC_DEFAULT));
    root->Release();
    return ok;
}

size_t engine_read_large(const std::string& path) {
    IStorage* root = nullptr;
    IStream* stm = nullptr;
    if (FAILED(engine_open(path, &root))) return 0;
    std::vector<uint8_t> buf(kMiB);
    size_t total = 0;
    if (SUCCEEDED(root->OpenStream(u"data", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stm))) {
        ULONG got = 0;
        while (SUCCEEDED(stm->Read(buf.data(), ULONG(kMiB), &got)) && got > 0) total += got;
        stm->Release();
    }
    root->Release();
    return total;
}

bool engine_write_small(const std::string& path, int n, DWORD extra) {
    IStorage* root = nullptr;
    if (FAILED(engine_create(path, extra, &root))) return false;
    bool ok = put_small(root, n, 100) && SUCCEEDED(root->Commit(STGC_DEFAULT));
    root->Release();
    return ok;
}

// Opens every stream by name and reads it.
int engine_read_small(IStorage* root, int n) {
    std::vector<uint8_t> buf(100);
    int good = 0;
    for (int i = 0; i < n; ++i) {
        IStream* stm = nullptr;
        std::u16string name = u16(item(i));
        ULONG got = 0;
        if (SUCCEEDED(root->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stm)) &&
            SUCCEEDED(stm->Read(buf.data(), 100, &got)) && got == 100)
            ++good;
        if (stm) stm->Release();
    }
    return good;
}

int engine_list(IStorage* root) {
    IEnumSTATSTG* en = nullptr;
    if (FAILED(root->EnumElements(0, nullptr, 0, &en))) return -1;
    STATSTG st[64];
    ULONG got = 0;
    int listed = 0;
    while (SUCCEEDED(en->Next(64, st, &got)) && got > 0) {
        for (ULONG k = 0; k < got; ++k) CoTaskMemFree(st[k].pwcsName);
        listed += int(got);
    }
    en->Release();
    return listed;
}

// The same small streams through the component's objects.
bool component_write_small(const std::string& path, int n) {
    CkStorage* object = nullptr;
    IkStorage* storage = nullptr;
    if (FAILED(CreateStorageObject(&object, &storage))) return false;
    std::u16string file = u16(path);
    BSTR fname = SysAllocString(file.c_str());
    bool ok = SUCCEEDED(storage->CreateStorageFile(fname, LONG(kRW | STGM_CREATE)));
    SysFreeString(fname);
    std::vector<uint8_t> data = bytes(100, 7);
    for (int i = 0; i < n && ok; ++i) {
        std::u16string name = u16(item(i));
        BSTR b = SysAllocString(name.c_str());
        IkStream* stm = nullptr;
        ok = SUCCEEDED(storage->CreateStream(b, LONG(kRW), &stm)) &&
             SUCCEEDED(stm->PutBlock(0, 100, reinterpret_cast<LONG_PTR>(data.data())));
        if (stm) stm->Release();
        SysFreeString(b);
    }
    ok = ok && SUCCEEDED(storage->Commit(0));
    storage->Release();
    return ok;
}

// --- the peer -------------------------------------------------------------------

struct GsfWriter {
    GsfOutput* sink = nullptr;
    GsfOutfile* ole = nullptr;
    explicit GsfWriter(const std::string& path) {
        sink = gsf_output_stdio_new(path.c_str(), nullptr);
        if (sink) ole = gsf_outfile_msole_new(sink);
    }
    bool put(const char* name, const void* data, size_t n, size_t repeat = 1) {
        GsfOutput* child = gsf_outfile_new_child(ole, name, FALSE);
        if (!child) return false;
        bool ok = true;
        for (size_t k = 0; k < repeat && ok; ++k) ok = gsf_output_write(child, n, static_cast<const guint8*>(data));
        gsf_output_close(child);
        g_object_unref(child);
        return ok;
    }
    ~GsfWriter() {
        if (ole) {
            gsf_output_close(GSF_OUTPUT(ole));
            g_object_unref(ole);
        }
        if (sink) g_object_unref(sink);
    }
};

struct GsfReader {
    GsfInput* in = nullptr;
    GsfInfile* ole = nullptr;
    explicit GsfReader(const std::string& path) {
        in = gsf_input_stdio_new(path.c_str(), nullptr);
        if (in) ole = gsf_infile_msole_new(in, nullptr);
    }
    ~GsfReader() {
        if (ole) g_object_unref(ole);
        if (in) g_object_unref(in);
    }
};

size_t gsf_read_child(GsfInput* child, std::vector<uint8_t>& buf) {
    size_t total = 0;
    for (gsf_off_t left = gsf_input_size(child); left > 0;) {
        size_t n = size_t(std::min<gsf_off_t>(left, gsf_off_t(buf.size())));
        if (!gsf_input_read(child, n, buf.data())) break;
        total += n;
        left -= gsf_off_t(n);
    }
    return total;
}

// Lists names and sizes, as a STATSTG listing does.
int gsf_list(GsfReader& r) {
    int n = gsf_infile_num_children(r.ole), listed = 0;
    for (int i = 0; i < n; ++i) {
        GsfInput* c = gsf_infile_child_by_index(r.ole, i);
        if (!c) continue;
        if (gsf_infile_name_by_index(r.ole, i) && gsf_input_size(c) >= 0) ++listed;
        g_object_unref(c);
    }
    return listed;
}

// --- plain files ------------------------------------------------------------------

// What the engine's creation and commit flush, around the same bytes.
void plain_write(const std::string& path, size_t total) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    std::vector<uint8_t> head(512, 0);
    if (pwrite(fd, head.data(), 512, 0) != 512) std::abort();
    fdatasync(fd);
    fdatasync(fd);
    for (size_t done = 0; done < total; done += kMiB)
        if (pwrite(fd, chunk().data(), kMiB, off_t(512 + done)) != ssize_t(kMiB)) std::abort();
    fdatasync(fd);
    if (pwrite(fd, head.data(), 512, 0) != 512) std::abort();
    fdatasync(fd);
    close(fd);
}

size_t plain_read(const std::string& path) {
    std::vector<uint8_t> buf(kMiB);
    int fd = open(path.c_str(), O_RDONLY);
    size_t total = 0;
    for (ssize_t n; (n = read(fd, buf.data(), kMiB)) > 0;) total += size_t(n);
    close(fd);
    return total;
}

// Makes a file the peer wrote durable, as the engine's commit makes its own.
void flush_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0 || fdatasync(fd) != 0) std::abort();
    close(fd);
}

// --- benchmarks --------------------------------------------------------------------

void LargeStream(benchmark::State& state) {
    const size_t total = size_t(state.range(0)) * kMiB;
    const std::string ours = path_of("large.cfb"), peer = path_of("large-gsf.cfb"), plain = path_of("large.bin");
    Series w_ours, w_peer, w_peer_flushed, w_plain, r_ours, r_peer, r_plain;
    for (auto _ : state) {
        w_plain.add(measure([&] { plain_write(plain, total); }));
        w_ours.add(measure([&] {
            if (!engine_write_large(ours, total)) fail(state, "engine write");
        }));
        Cost unflushed;
        w_peer_flushed.add(measure([&] {
            unflushed = measure([&] {
                GsfWriter g(peer);
                if (!g.ole || !g.put("data", chunk().data(), kMiB, total / kMiB)) fail(state, "gsf write");
            });
            flush_file(peer);
        }));
        w_peer.add(unflushed);
        r_plain.add(measure([&] { plain_read(plain); }));
        r_ours.add(measure([&] {
            if (engine_read_large(ours) != total) fail(state, "engine read");
        }));
        r_peer.add(measure([&] {
            GsfReader g(peer);
            GsfInput* c = g.ole ? gsf_infile_child_by_name(g.ole, "data") : nullptr;
            std::vector<uint8_t> buf(kMiB);
            if (!c || gsf_read_child(c, buf) != total) fail(state, "gsf read");
            if (c) g_object_unref(c);
        }));
        state.SetIterationTime(w_ours.runs.back().s);
    }
    report(state, "write", w_ours.median());
    report(state, "write_plain", w_plain.median());
    report(state, "write_gsf", w_peer.median());
    report(state, "write_gsf_flushed", w_peer_flushed.median());
    report(state, "read", r_ours.median());
    report(state, "read_plain", r_plain.median());
    report(state, "read_gsf", r_peer.median());
    // The engine and the plain file run back to back, so a flush the disk
    // makes slow in one iteration moves both sides of that iteration's ratio,
    // and no single iteration decides.
    state.counters["ratio_write_vs_plain"] = median_ratio(w_ours, w_plain);
    state.counters["ratio_read_vs_plain"] = median_ratio(r_ours, r_plain);
    state.counters["gsf_over_engine_large_write"] = median_ratio(w_peer_flushed, w_ours);
    state.counters["gsf_over_engine_large_read"] = median_ratio(r_peer, r_ours);
}

constexpr int kSmall = 10000;

void SmallStreams(benchmark::State& state) {
    const std::string direct = path_of("small.cfb"), tx = path_of("small-tx.cfb"), comp = path_of("small-comp.cfb"),
                      peer = path_of("small-gsf.cfb");
    std::vector<uint8_t> data = bytes(100, 7);
    Series c_direct, c_tx, c_comp, c_peer, c_peer_flushed, r_ours, r_peer;
    for (auto _ : state) {
        c_direct.add(measure([&] {
            if (!engine_write_small(direct, kSmall, 0)) fail(state, "engine create");
        }));
        c_tx.add(measure([&] {
            if (!engine_write_small(tx, kSmall, STGM_TRANSACTED)) fail(state, "engine transacted create");
        }));
        c_comp.add(measure([&] {
            if (!component_write_small(comp, kSmall)) fail(state, "component create");
        }));
        Cost unflushed;
        c_peer_flushed.add(measure([&] {
            unflushed = measure([&] {
                GsfWriter g(peer);
                for (int i = 0; i < kSmall; ++i)
                    if (!g.put(item(i).c_str(), data.data(), 100)) return fail(state, "gsf create");
            });
            flush_file(peer);
        }));
        c_peer.add(unflushed);
        r_ours.add(measure([&] {
            IStorage* root = nullptr;
            if (FAILED(engine_open(direct, &root))) return fail(state, "engine open");
            if (engine_read_small(root, kSmall) != kSmall) fail(state, "engine read back");
            root->Release();
        }));
        r_peer.add(measure([&] {
            GsfReader g(peer);
            if (!g.ole) return fail(state, "gsf open");
            std::vector<uint8_t> buf(100);
            int n = gsf_infile_num_children(g.ole), good = 0;
            for (int i = 0; i < n; ++i) {
                GsfInput* c = gsf_infile_child_by_index(g.ole, i);
                if (c && gsf_read_child(c, buf) == 100) ++good;
                if (c) g_object_unref(c);
            }
            if (good != kSmall) fail(state, "gsf read back");
        }));
        state.SetIterationTime(c_direct.runs.back().s);
    }
    report(state, "create", c_direct.median());
    report(state, "create_tx", c_tx.median());
    report(state, "create_component", c_comp.median());
    report(state, "create_gsf", c_peer.median());
    report(state, "create_gsf_flushed", c_peer_flushed.median());
    report(state, "read", r_ours.median());
    report(state, "read_gsf", r_peer.median());
    state.counters["gsf_over_engine_create"] = median_ratio(c_peer_flushed, c_direct);
    state.counters["gsf_over_engine_read"] = median_ratio(r_peer, r_ours);
    state.counters["ratio_tx_vs_direct"] = median_ratio(c_tx, c_direct);
    state.counters["ratio_component_vs_platform"] = median_ratio(c_comp, c_direct);
}

void OpenAndList(benchmark::State& state) {
    const std::string ours = path_of("list.cfb"), peer = path_of("list-gsf.cfb");
    if (!engine_write_small(ours, kSmall, 0)) return fail(state, "engine create");
    {
        GsfWriter g(peer);
        std::vector<uint8_t> data = bytes(100, 7);
        for (int i = 0; i < kSmall; ++i) g.put(item(i).c_str(), data.data(), 100);
    }
    Series c_ours, c_peer;
    for (auto _ : state) {
        c_ours.add(measure([&] {
            IStorage* root = nullptr;
            if (FAILED(engine_open(ours, &root))) return fail(state, "engine open");
            if (engine_list(root) != kSmall) fail(state, "engine list");
            root->Release();
        }));
        c_peer.add(measure([&] {
            GsfReader g(peer);
            if (!g.ole || gsf_list(g) != kSmall) fail(state, "gsf list");
        }));
        state.SetIterationTime(c_ours.runs.back().s);
    }
    report(state, "open_list", c_ours.median());
    report(state, "open_list_gsf", c_peer.median());
    state.counters["gsf_over_engine"] = median_ratio(c_peer, c_ours);
}

// Created (direct), listed and read back at 10k, 100k and 1M elements, each
// size as often as the others, in rounds that take every size in turn. The
// 1M file stays for PeakRss.
void Scaling(benchmark::State& state) {
    const int sizes[] = {10000, 100000, 1000000};
    constexpr int kRounds = 3;
    for (auto _ : state) {
        Series create[3], list[3], read[3];
        for (int round = 0; round < kRounds; ++round) {
            for (int k = 0; k < 3; ++k) {
                const int n = sizes[k];
                const std::string path = path_of("scale" + std::to_string(n) + ".cfb");
                create[k].add(measure([&] {
                    if (!engine_write_small(path, n, 0)) fail(state, "create");
                }));
                IStorage* root = nullptr;
                if (FAILED(engine_open(path, &root))) return fail(state, "open");
                list[k].add(measure([&] {
                    if (engine_list(root) != n) fail(state, "list");
                }));
                read[k].add(measure([&] {
                    if (engine_read_small(root, n) != n) fail(state, "read");
                }));
                root->Release();
            }
        }
        for (int k = 0; k < 3; ++k) {
            const int n = sizes[k];
            const std::string name = std::to_string(n / 1000) + "k";
            report(state, "create_" + name, create[k].median());
            state.counters["list_" + name + "_ms"] = list[k].median().ms();
            state.counters["read_" + name + "_ms"] = read[k].median().ms();
            // Time per element relative to 10k, beside log n relative to 10k:
            // growth as n log n at most keeps the first at or below the second.
            std::vector<double> per;
            for (int r = 0; r < kRounds; ++r) {
                auto sum = [&](int j) { return create[j].at(size_t(r)) + list[j].at(size_t(r)) + read[j].at(size_t(r)); };
                per.push_back(sum(k) / n / (sum(0) / sizes[0]));
            }
            state.counters["per_element_vs_10k_" + name] = median(per);
            state.counters["log_n_vs_10k_" + name] = std::log(double(n)) / std::log(double(sizes[0]));
        }
        state.SetIterationTime(1);
    }
}

// Runs this program on `path` in a child (`how`: list, or open every
// stream at once), which tells its own peak resident memory and address
// space (VmHWM and VmPeak: a new program's, not counting the parent's pages
// before exec).
bool child_peaks(const std::string& how, const std::string& path, double* rss_mib, double* ms, double* vm_mib = nullptr) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cmd = "'" + self + "' '--" + how + "=" + path + "'";
    auto t = Clock::now();
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) return false;
    long kib = -1, vm = -1;
    if (std::fscanf(out, "peak_rss_kib %ld peak_vm_kib %ld", &kib, &vm) != 2) kib = -1;
    int status = pclose(out);
    *ms = std::chrono::duration<double>(Clock::now() - t).count() * 1e3;
    *rss_mib = double(kib) / 1024.0;
    if (vm_mib) *vm_mib = double(vm) / 1024.0;
    return kib > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long own_status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Streams of 5,000 bytes (each a chain of regular sectors) beside one of
// 64 MiB, for the memory of many streams open at once.
constexpr int kOpenStreams = 3000;
bool write_open_all_file(const std::string& path) {
    IStorage* root = nullptr;
    if (FAILED(engine_create(path, 0, &root))) return false;
    bool ok = put_small(root, kOpenStreams, 5000) && put_large(root, u"big", 64 * kMiB) &&
              SUCCEEDED(root->Commit(STGC_DEFAULT));
    root->Release();
    return ok;
}

// Opens every stream of the file at once and reads a byte of each.
int open_all(const std::string& path) {
    IStorage* root = nullptr;
    if (FAILED(engine_open(path, &root))) return -1;
    std::vector<IStream*> open;
    IEnumSTATSTG* en = nullptr;
    if (SUCCEEDED(root->EnumElements(0, nullptr, 0, &en))) {
        STATSTG st;
        while (en->Next(1, &st, nullptr) == S_OK) {
            IStream* stm = nullptr;
            uint8_t b;
            if (SUCCEEDED(root->OpenStream(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stm)) &&
                SUCCEEDED(stm->Read(&b, 1, nullptr)))
                open.push_back(stm);
            else if (stm)
                stm->Release();
            CoTaskMemFree(st.pwcsName);
        }
        en->Release();
    }
    const int n = int(open.size());
    for (IStream* stm : open) stm->Release();
    root->Release();
    return n;
}

void PeakRss(benchmark::State& state) {
    const std::string big = path_of("rss-1g.cfb"), many = path_of("scale1000000.cfb"), tiny = path_of("rss-tiny.cfb"),
                      streams = path_of("rss-streams.cfb");
    if (!engine_write_large(big, 1024 * kMiB)) return fail(state, "1 GiB file");
    if (!write_open_all_file(streams)) return fail(state, "streams file");
    if (!std::filesystem::exists(many) && !engine_write_small(many, 1000000, 0)) return fail(state, "1M file");
    if (!engine_write_small(tiny, 1, 0)) return fail(state, "tiny file");
    for (auto _ : state) {
        double rss, ms, vm, base_vm;
        if (!child_peaks("open-and-list", tiny, &rss, &ms, &base_vm)) return fail(state, "tiny");
        state.counters["baseline_rss_MiB"] = rss;
        // Memory and address space grow with what the open streams hold,
        // not with the size of the file around them.
        if (!child_peaks("open-all", streams, &rss, &ms, &vm)) return fail(state, "streams");
        state.counters["open_3000_streams_rss_MiB"] = rss;
        state.counters["open_3000_streams_vm_over_baseline_MiB"] = vm - base_vm;
        if (!child_peaks("open-and-list", big, &rss, &ms)) return fail(state, "1 GiB");
        state.counters["1GiB_rss_MiB"] = rss;
        state.counters["1GiB_open_list_ms"] = ms;
        if (!child_peaks("open-and-list", many, &rss, &ms)) return fail(state, "1M");
        state.counters["1M_rss_MiB"] = rss;
        state.counters["1M_open_list_ms"] = ms;
        state.SetIterationTime(ms / 1e3);
    }
}

BENCHMARK(LargeStream)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(SmallStreams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(OpenAndList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Scaling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(PeakRss)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// One engine operation alone, for `strace -c`: --one=CASE DIR, where CASE is
// small-create, small-create-tx, small-read, large-write, large-read or
// open-list (the read cases use the file the write case left in DIR);
// small-create-timed is small-create that prints its seconds (for the Python
// benchmark).
int run_one(const std::string& what, const std::string& dir) {
    const std::string small = dir + "/one-small.cfb", large = dir + "/one-large.cfb";
    if (what == "small-create") return engine_write_small(small, kSmall, 0) ? 0 : 1;
    if (what == "small-create-timed") {
        Cost c = measure([&] { engine_write_small(small, kSmall, 0); });
        std::printf("%.6f\n", c.s);
        return 0;
    }
    if (what == "small-create-tx") return engine_write_small(small, kSmall, STGM_TRANSACTED) ? 0 : 1;
    if (what == "large-write") return engine_write_large(large, 256 * kMiB) ? 0 : 1;
    if (what == "large-read") return engine_read_large(large) == 256 * kMiB ? 0 : 1;
    IStorage* root = nullptr;
    if (FAILED(engine_open(small, &root))) return 1;
    int got = what == "small-read" ? engine_read_small(root, kSmall) : what == "open-list" ? engine_list(root) : -1;
    root->Release();
    return got == kSmall ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strncmp(argv[1], "--one=", 6) == 0) return run_one(argv[1] + 6, argv[2]);
    const std::string child = "--open-and-list=";
    if (argc == 2 && std::strncmp(argv[1], child.c_str(), child.size()) == 0) {
        IStorage* root = nullptr;
        if (FAILED(engine_open(argv[1] + child.size(), &root))) return 1;
        int listed = engine_list(root);
        root->Release();
        std::printf("peak_rss_kib %ld peak_vm_kib %ld\n", own_status_kib("VmHWM:"), own_status_kib("VmPeak:"));
        return listed > 0 ? 0 : 1;
    }
    const std::string all = "--open-all=";
    if (argc == 2 && std::strncmp(argv[1], all.c_str(), all.size()) == 0) {
        const int opened = open_all(argv[1] + all.size());
        std::printf("peak_rss_kib %ld peak_vm_kib %ld\n", own_status_kib("VmHWM:"), own_status_kib("VmPeak:"));
        return opened == kOpenStreams + 1 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
