// Late-bound against early-bound calls of the component, in one run.
//
//   GetSize   IkStream::GetSize through IDispatch::Invoke (the dispatch
//             identifier looked up once, as scripting clients cache it) vs
//             the same call through the interface's table (target <= 5x)
//   Seek      a member with two arguments and a result, likewise
//   CreateWriteRelease
//             a script's commonest loop, late bound: CreateStream on the
//             root, VariantPut of a string, release the stream; with no
//             other stream object alive (so the interface's shared type
//             description goes with each stream) vs with one kept alive
//             (target <= 1.5x)
//
// Each iteration times a batch of early-bound calls and a batch of
// late-bound calls; the late-bound batch is the benchmark's time and the
// ratio is a counter. The module is registered in a throw-away registry
// (KVSTG_REGISTRY) and the stream lives in a memory block.
#include <benchmark/benchmark.h>

#include <kvplatform/platform.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "kvStg.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1000;
constexpr LONG kCreate = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void must(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "dispatch_bench: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
        std::exit(1);
    }
}

struct Component {
    Component() {
        registry = std::filesystem::temp_directory_path() / ("kvbench-registry-" + std::to_string(getpid()));
        setenv("KVSTG_REGISTRY", registry.c_str(), 1);
        CoInitialize(nullptr);
        module = LoadLibraryA(KVSTG_MODULE_PATH);
        if (!module) must(E_FAIL, "loading the module");
        auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
        must(registerServer(), "DllRegisterServer");
        must(CoCreateInstance(CLSID_kvStorage, nullptr, CLSCTX_INPROC_SERVER, IID_IkvStorage,
                              reinterpret_cast<void**>(&factory)),
             "creating the factory");
        must(factory->AllocateMemoryHandle(&block), "AllocateMemoryHandle");
        BSTR name = SysAllocString(u"bench");
        must(factory->CreateStorageMemory(name, kCreate, block, &root), "CreateStorageMemory");
        must(root->CreateStream(name, kCreate, &stream), "CreateStream");
        SysFreeString(name);
        must(stream->SetSize(4096), "SetSize");
    }
    ~Component() {
        stream->Release();
        root->Release();
        factory->DeallocateMemoryHandle(block);
        factory->Release();
        FreeLibrary(module);
        std::filesystem::remove(registry);
    }

    DISPID id_of(const char16_t* name, IDispatch* on = nullptr) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        must((on ? on : stream)->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), "GetIDsOfNames");
        return id;
    }

    std::filesystem::path registry;
    HMODULE module = nullptr;
    IkvStorage* factory = nullptr;
    IkStorage* root = nullptr;
    IkStream* stream = nullptr;
    LONG_PTR block = 0;
};

Component& component() {
    static Component c;
    return c;
}

// Times `early` and `late` batches each iteration and reports the ratio.
template <class Early, class Late>
void compare(benchmark::State& state, Early early, Late late) {
    double early_s = 0, late_s = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        for (int i = 0; i < kBatch; ++i) early();
        early_s += seconds_since(t);
        t = Clock::now();
        for (int i = 0; i < kBatch; ++i) late();
        double s = seconds_since(t);
        late_s += s;
        state.SetIterationTime(s);
    }
    double calls = double(state.iterations()) * kBatch;
    state.counters["early_ns"] = early_s / calls * 1e9;
    state.counters["late_ns"] = late_s / calls * 1e9;
    state.counters["ratio"] = late_s / early_s;
}

void GetSize(benchmark::State& state) {
    Component& c = component();
    DISPID id = c.id_of(u"GetSize");
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    compare(
        state,
        [&] {
            LONG size = 0;
            c.stream->GetSize(&size);
            benchmark::DoNotOptimize(size);
        },
        [&] {
            VARIANT result;
            VariantInit(&result);
            c.stream->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
            benchmark::DoNotOptimize(result.lVal);
        });
}
BENCHMARK(GetSize)->UseManualTime();

void Seek(benchmark::State& state) {
    Component& c = component();
    DISPID id = c.id_of(u"Seek");
    compare(
        state,
        [&] {
            LONG position = 0;
            c.stream->Seek(100, STREAM_SEEK_SET, &position);
            benchmark::DoNotOptimize(position);
        },
        [&] {
            VARIANT args[2];
            VariantInit(&args[0]);
            VariantInit(&args[1]);
            args[0].vt = VT_I4;  // last-first: the origin, then the move
            args[0].lVal = STREAM_SEEK_SET;
            args[1].vt = VT_I4;
            args[1].lVal = 100;
            DISPPARAMS params = {args, nullptr, 2, 0};
            VARIANT result;
            VariantInit(&result);
            c.stream->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
            benchmark::DoNotOptimize(result.lVal);
        });
}
BENCHMARK(Seek)->UseManualTime();

// CreateStream("loop", mode), VariantPut(-1, "...") and release, late bound.
void create_write_release(Component& c, DISPID create, DISPID put, BSTR name, BSTR text) {
    VARIANT args[2];
    args[0].vt = VT_I4;  // last-first: the mode, then the name
    args[0].lVal = kCreate;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = name;
    DISPPARAMS params = {args, nullptr, 2, 0};
    VARIANT made;
    VariantInit(&made);
    must(c.root->Invoke(create, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &made, nullptr, nullptr),
         "CreateStream");
    IDispatch* stream = made.pdispVal;
    VARIANT values[2];
    values[0].vt = VT_BSTR;
    values[0].bstrVal = text;
    values[1].vt = VT_I4;
    values[1].lVal = -1;
    DISPPARAMS put_params = {values, nullptr, 2, 0};
    must(stream->Invoke(put, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &put_params, nullptr, nullptr, nullptr),
         "VariantPut");
    stream->Release();
}

void CreateWriteRelease(benchmark::State& state) {
    Component& c = component();
    DISPID create = c.id_of(u"CreateStream", c.root);
    DISPID put = c.id_of(u"VariantPut");
    BSTR name = SysAllocString(u"loop");
    BSTR text = SysAllocString(u"a line of text a script writes");
    // The benchmark's own stream is released for the batch with none alive.
    c.stream->Release();
    c.stream = nullptr;
    constexpr int kLoops = 100;
    double alone_s = 0, kept_s = 0;
    IkStream* kept = nullptr;
    for (auto _ : state) {
        auto t = Clock::now();
        for (int i = 0; i < kLoops; ++i) create_write_release(c, create, put, name, text);
        double s = seconds_since(t);
        alone_s += s;
        state.SetIterationTime(s);
        BSTR other = SysAllocString(u"kept");
        must(c.root->CreateStream(other, kCreate, &kept), "CreateStream");
        SysFreeString(other);
        t = Clock::now();
        for (int i = 0; i < kLoops; ++i) create_write_release(c, create, put, name, text);
        kept_s += seconds_since(t);
        kept->Release();
    }
    SysFreeString(name);
    SysFreeString(text);
    BSTR again = SysAllocString(u"bench");
    must(c.root->CreateStream(again, kCreate, &c.stream), "CreateStream");
    SysFreeString(again);
    double loops = double(state.iterations()) * kLoops;
    state.counters["alone_us"] = alone_s / loops * 1e6;
    state.counters["kept_us"] = kept_s / loops * 1e6;
    state.counters["ratio"] = alone_s / kept_s;
}
BENCHMARK(CreateWriteRelease)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
