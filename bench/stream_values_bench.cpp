// Typed values against plain stream transfers, in the same run, reported as
// ratios so a figure never depends on another machine or another day:
//
//   DoubleArray   VariantPut and VariantGet of a 1,000,000-element double
//                 array (8 MB) through the stream object vs the platform
//                 stream's own Write and Read of the same 8 MB, into a new
//                 buffer as a client reading an array needs (target 1.2x:
//                 one transfer each way, no work per element). A new array
//                 is zero-filled, so the read is also timed into a zero-filled
//                 buffer (ratio_get_zeroed).
//   Fields        PutString/GetString of 10,000 short fields vs Write/Read of
//                 the same bytes in one block (target 5x: each field is one
//                 stream write and one read ahead, given back with one seek).
//                 floor_ratio: the stream calls and strings the members
//                 cannot do without, made directly, against the same block
//
// Both streams live in one compound file in KVSTG_BENCH_DIR (default: the
// temporary folder). Build with -DKVSTG_BENCH=ON in Release for figures.
#include <benchmark/benchmark.h>

#include "bench_files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "stream/stream_object.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr ULONG kDoubles = 1000000;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

LARGE_INTEGER Zero() {
    LARGE_INTEGER z;
    z.QuadPart = 0;
    return z;
}

// One compound file with a plain stream and a stream object over another.
struct Streams {
    explicit Streams(benchmark::State& state) {
        dir = kvbench::bench_base() / ("kvvalues-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::string path = (dir / "values.cfb").string();
        std::u16string name(path.begin(), path.end());
        IStream* values = nullptr;
        if (FAILED(StgCreateDocfile(name.c_str(), kRW | STGM_CREATE, 0, &storage)) ||
            FAILED(storage->CreateStream(u"plain", kRW, 0, 0, &plain)) ||
            FAILED(storage->CreateStream(u"values", kRW, 0, 0, &values)) ||
            FAILED(CreateStreamObject(&object, &face))) {
            state.SkipWithError("cannot create the streams");
            return;
        }
        object->m_pStream = values;  // the object owns this reference now
        object->m_bValid = 1;
    }
    ~Streams() {
        if (face) face->Release();
        if (plain) plain->Release();
        if (storage) storage->Release();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    IStorage* storage = nullptr;
    IStream* plain = nullptr;
    CkStream* object = nullptr;
    IkStream* face = nullptr;
};

void DoubleArray(benchmark::State& state) {
    Streams s(state);
    if (s.face == nullptr) return;
    VARIANT value;
    value.vt = VT_ARRAY | VT_R8;
    value.parray = SafeArrayCreateVector(VT_R8, 0, kDoubles);
    double* data = nullptr;
    SafeArrayAccessData(value.parray, reinterpret_cast<void**>(&data));
    for (ULONG i = 0; i < kDoubles; ++i) data[i] = i * 0.5;
    const ULONG bytes = kDoubles * sizeof(double);

    double plainWrite = 0, plainRead = 0, plainReadZeroed = 0, put = 0, get = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        s.plain->Seek(Zero(), STREAM_SEEK_SET, nullptr);
        if (FAILED(s.plain->Write(data, bytes, nullptr))) state.SkipWithError("Write");
        plainWrite += SecondsSince(t);

        t = Clock::now();
        s.plain->Seek(Zero(), STREAM_SEEK_SET, nullptr);
        std::unique_ptr<double[]> buffer(new double[kDoubles]);
        ULONG got = 0;
        if (FAILED(s.plain->Read(buffer.get(), bytes, &got)) || got != bytes) state.SkipWithError("Read");
        benchmark::DoNotOptimize(buffer[kDoubles - 1]);
        buffer.reset();
        plainRead += SecondsSince(t);

        // The same into a zero-filled buffer, as a new array's memory is.
        t = Clock::now();
        s.plain->Seek(Zero(), STREAM_SEEK_SET, nullptr);
        {
            std::vector<double> zeroed(kDoubles);
            s.plain->Read(zeroed.data(), bytes, &got);
            benchmark::DoNotOptimize(zeroed.back());
        }
        plainReadZeroed += SecondsSince(t);

        t = Clock::now();
        if (s.face->VariantPut(0, &value) != S_OK) state.SkipWithError("VariantPut");
        const double p = SecondsSince(t);
        put += p;

        t = Clock::now();
        VARIANT back;
        VariantInit(&back);
        if (s.face->VariantGet(0, &back) != S_OK) state.SkipWithError("VariantGet");
        const double* read = back.vt == (VT_ARRAY | VT_R8) ? static_cast<const double*>(back.parray->pvData) : nullptr;
        if (read == nullptr || read[kDoubles - 1] != data[kDoubles - 1]) state.SkipWithError("VariantGet's data");
        VariantClear(&back);
        double g = SecondsSince(t);
        get += g;
        state.SetIterationTime(p + g);
    }
    SafeArrayUnaccessData(value.parray);
    VariantClear(&value);
    const double it = double(state.iterations());
    state.counters["plain_write_ms"] = plainWrite / it * 1e3;
    state.counters["plain_read_ms"] = plainRead / it * 1e3;
    state.counters["put_ms"] = put / it * 1e3;
    state.counters["get_ms"] = get / it * 1e3;
    state.counters["ratio_put"] = put / plainWrite;
    state.counters["ratio_get"] = get / plainRead;
    state.counters["ratio_get_zeroed"] = get / plainReadZeroed;
    state.counters["ratio"] = (put + get) / (plainWrite + plainRead);
}

void Fields(benchmark::State& state) {
    Streams s(state);
    if (s.face == nullptr) return;
    const int count = 10000;
    BSTR text = SysAllocString(u"field value");
    std::string block;
    for (int i = 0; i < count; ++i) block += "\"field value\",";
    constexpr ULONG kFieldBytes = 14;  // "field value",
    double plain = 0, fields = 0, floor = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        s.plain->Seek(Zero(), STREAM_SEEK_SET, nullptr);
        s.plain->Write(block.data(), ULONG(block.size()), nullptr);
        s.plain->Seek(Zero(), STREAM_SEEK_SET, nullptr);
        std::string back(block.size(), '\0');
        ULONG got = 0;
        s.plain->Read(back.data(), ULONG(back.size()), &got);
        plain += SecondsSince(t);

        t = Clock::now();
        s.object->m_pStream->Seek(Zero(), STREAM_SEEK_SET, nullptr);
        for (int i = 0; i < count; ++i) s.face->PutString(text, VT_BSTR, 1);
        s.object->m_pStream->Seek(Zero(), STREAM_SEEK_SET, nullptr);
        for (int i = 0; i < count; ++i) {
            BSTR field = nullptr;
            s.face->GetString(&field);
            SysFreeString(field);
        }
        double f = SecondsSince(t);
        fields += f;
        state.SetIterationTime(f);

        // What the members cannot do without: PutString's one stream write a
        // field (a full disk shows at the call that meets it), GetString's
        // read ahead and seek back over what it did not take (the seek
        // pointer is exact after every call) and the string it hands out.
        t = Clock::now();
        s.plain->Seek(Zero(), STREAM_SEEK_SET, nullptr);
        for (int i = 0; i < count; ++i) s.plain->Write(block.data(), ULONG(kFieldBytes), nullptr);
        s.plain->Seek(Zero(), STREAM_SEEK_SET, nullptr);
        for (int i = 0; i < count; ++i) {
            char ahead[256];
            s.plain->Read(ahead, sizeof ahead, &got);
            LARGE_INTEGER over;
            over.QuadPart = -static_cast<LONGLONG>(got > kFieldBytes ? got - kFieldBytes : 0);
            s.plain->Seek(over, STREAM_SEEK_CUR, nullptr);
            BSTR field = SysAllocStringLen(text, SysStringLen(text));
            SysFreeString(field);
        }
        floor += SecondsSince(t);
    }
    SysFreeString(text);
    state.counters["ratio"] = fields / plain;
    state.counters["floor_ratio"] = floor / plain;
    state.counters["fields_per_s"] = 2.0 * count * double(state.iterations()) / fields;
}

}  // namespace

BENCHMARK(DoubleArray)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(Fields)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
