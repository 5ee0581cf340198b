// The storage object's property caches against the platform's property-set
// calls they stand on, in the same run, reported as ratios:
//
//   SummaryRoundTrip  siSaveSummaryInfo + siOpenSummaryInfo of a filled cache
//                     vs one WriteMultiple + ReadMultiple of the same 17
//                     values on the set opened the same way (target 1.2x: the
//                     cache adds one open per call and no work per entry)
//   UserRoundTrip     dsiSaveUserSummaryInfo + dsiOpenUserSummaryInfo of 100
//                     named entries vs writing the same names and values
//                     through IPropertyStorage directly (names, values,
//                     commit) and reading them back (target 1.5x)
//   UserDefined/N     N dsiUserAdd calls, a save and a load, as time per entry
//                     (no target of its own; the per-entry time at 5000 beside
//                     the one at 100 shows whether a step grows faster than
//                     the list)
//
// The file lives in KVSTG_BENCH_DIR (default: the temporary folder). Build
// with -DKVSTG_BENCH=ON in Release for figures.
#include <benchmark/benchmark.h>

#include "bench_files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "storage/storage_object.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr LONG kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A storage object on a new compound file.
struct Document {
    explicit Document(benchmark::State& state) {
        dir = kvbench::bench_base() / ("kvprops-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::string path = (dir / "props.cfb").string();
        std::u16string name(path.begin(), path.end());
        BSTR file = SysAllocString(name.c_str());
        bool ok = SUCCEEDED(CreateStorageObject(&object, &face)) &&
                  SUCCEEDED(face->CreateStorageFile(file, kRW | STGM_CREATE));
        SysFreeString(file);
        if (!ok) state.SkipWithError("cannot create the document");
    }
    ~Document() {
        if (face) face->Release();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    CkStorage* object = nullptr;
    IkStorage* face = nullptr;
};

void SummaryRoundTrip(benchmark::State& state) {
    Document d(state);
    if (d.face == nullptr) return;
    BSTR text = SysAllocString(u"A title of an ordinary length");
    using TextSetter = HRESULT (STDMETHODCALLTYPE IkStorage::*)(BSTR);
    for (TextSetter set : {&IkStorage::siSetTitle, &IkStorage::siSetSubject, &IkStorage::siSetAuthor,
                      &IkStorage::siSetKeywords, &IkStorage::siSetComments, &IkStorage::siSetTemplate,
                      &IkStorage::siSetLastAuthor, &IkStorage::siSetApplication}) {
        (d.face->*set)(text);
    }
    SysFreeString(text);
    d.face->siSetRevNum(12);
    d.face->siSetTotalEditTime(90);
    d.face->siRecordCreateDate();
    d.face->siRecordSaveDate();
    d.face->siSetNumberOfPages(5);
    if (FAILED(d.face->siSaveSummaryInfo())) {
        state.SkipWithError("cannot save");
        return;
    }
    IPropertySetStorage* sets = nullptr;
    d.object->m_pStorage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets));
    PROPSPEC specs[CkStorage::kSummaryEntries];
    for (ULONG i = 0; i < CkStorage::kSummaryEntries; ++i) {
        specs[i].ulKind = PRSPEC_PROPID;
        specs[i].propid = i < 15 ? i + 2 : i + 3;
    }
    double cache = 0, plain = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        LONG loaded = 0;
        d.face->siSaveSummaryInfo();
        d.face->siOpenSummaryInfo(&loaded);
        cache += SecondsSince(t);

        t = Clock::now();
        IPropertyStorage* ps = nullptr;
        sets->Open(FMTID_SummaryInformation, kRW, &ps);
        ps->WriteMultiple(CkStorage::kSummaryEntries, specs, d.object->m_siProps, 18);
        ps->Commit(STGC_DEFAULT);
        ps->Release();
        sets->Open(FMTID_SummaryInformation, kRW, &ps);
        PROPVARIANT values[CkStorage::kSummaryEntries] = {};
        ps->ReadMultiple(CkStorage::kSummaryEntries, specs, values);
        FreePropVariantArray(CkStorage::kSummaryEntries, values);
        ps->Release();
        plain += SecondsSince(t);
    }
    sets->Release();
    state.counters["us_cache"] = cache / static_cast<double>(state.iterations()) * 1e6;
    state.counters["us_plain"] = plain / static_cast<double>(state.iterations()) * 1e6;
    state.counters["ratio"] = cache / plain;
}
BENCHMARK(SummaryRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void UserRoundTrip(benchmark::State& state) {
    Document d(state);
    if (d.face == nullptr) return;
    constexpr ULONG kEntries = 100;
    std::vector<std::u16string> names;
    std::vector<LPOLESTR> name_ptrs;
    std::vector<PROPID> ids;
    std::vector<PROPSPEC> specs;
    std::vector<PROPVARIANT> values;
    names.reserve(kEntries);
    for (ULONG i = 0; i < kEntries; ++i) {
        std::u16string text = u"Property ";
        for (char c : std::to_string(i)) text += static_cast<char16_t>(c);
        names.push_back(text);
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_I4;
        value.lVal = LONG(i);
        BSTR name = SysAllocString(text.c_str());
        LONG count = 0;
        d.face->dsiUserAdd(name, &value, &count);
        SysFreeString(name);
        ids.push_back(i + 3);
        PROPSPEC spec{};
        spec.ulKind = PRSPEC_PROPID;
        spec.propid = i + 3;
        specs.push_back(spec);
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_I4;
        v.lVal = LONG(i);
        values.push_back(v);
    }
    for (auto& n : names) name_ptrs.push_back(n.data());
    if (FAILED(d.face->dsiSaveUserSummaryInfo())) {
        state.SkipWithError("cannot save");
        return;
    }
    IPropertySetStorage* sets = nullptr;
    d.object->m_pStorage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets));
    double cache = 0, plain = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        LONG loaded = 0;
        d.face->dsiSaveUserSummaryInfo();
        d.face->dsiOpenUserSummaryInfo(&loaded);
        cache += SecondsSince(t);

        t = Clock::now();
        IPropertyStorage* ps = nullptr;
        sets->Open(FMTID_UserDefinedProperties, kRW, &ps);
        ps->WritePropertyNames(kEntries, ids.data(), name_ptrs.data());
        ps->WriteMultiple(kEntries, specs.data(), values.data(), kEntries + 3);
        ps->Commit(STGC_DEFAULT);
        ps->Release();
        sets->Open(FMTID_UserDefinedProperties, kRW, &ps);
        std::vector<LPOLESTR> back_names(kEntries);
        ps->ReadPropertyNames(kEntries, ids.data(), back_names.data());
        for (LPOLESTR n : back_names) CoTaskMemFree(n);
        std::vector<PROPVARIANT> back(kEntries);
        ps->ReadMultiple(kEntries, specs.data(), back.data());
        FreePropVariantArray(kEntries, back.data());
        ps->Release();
        plain += SecondsSince(t);
    }
    sets->Release();
    state.counters["us_cache"] = cache / static_cast<double>(state.iterations()) * 1e6;
    state.counters["us_plain"] = plain / static_cast<double>(state.iterations()) * 1e6;
    state.counters["ratio"] = cache / plain;
}
BENCHMARK(UserRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void UserDefined(benchmark::State& state) {
    const LONG n = static_cast<LONG>(state.range(0));
    double add = 0, save = 0, load = 0;
    for (auto _ : state) {
        Document d(state);
        if (d.face == nullptr) return;
        auto t = Clock::now();
        for (LONG i = 0; i < n; ++i) {
            std::u16string text = u"Property ";
            for (char c : std::to_string(i)) text += static_cast<char16_t>(c);
            BSTR name = SysAllocString(text.c_str());
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_I4;
            value.lVal = i;
            LONG count = 0;
            d.face->dsiUserAdd(name, &value, &count);
            SysFreeString(name);
        }
        add += SecondsSince(t);
        t = Clock::now();
        d.face->dsiSaveUserSummaryInfo();
        save += SecondsSince(t);
        t = Clock::now();
        LONG loaded = 0;
        d.face->dsiOpenUserSummaryInfo(&loaded);
        load += SecondsSince(t);
    }
    double per = static_cast<double>(state.iterations()) * n / 1e6;
    state.counters["us_add_per_entry"] = add / per;
    state.counters["us_save_per_entry"] = save / per;
    state.counters["us_load_per_entry"] = load / per;
}
BENCHMARK(UserDefined)->Arg(100)->Arg(1000)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
