// Property-set benchmarks. Each measures the property-set storage and a plain
// stream moving the same bytes in the same run, in the same compound file in
// memory, and reports the ratio as a counter:
//
//   WriteReadThousand   create a set of 1,000 named properties (texts,
//                       integers, times), commit, open it again and read all
//                       1,000 back, vs writing the set's bytes to a plain
//                       stream and reading them back (target 10x)
//   ChangeOneOfThousand open a set of 1,000, change one property, commit,
//                       vs rewriting a plain stream of the set's size
//                       (target 10x)
#include <kvplatform/platform.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kCreate = STGM_CREATE | kRW;
constexpr ULONG kCount = 1000;
const FMTID kSet = {0x6b765374, 0x5052, 0x4f50, {'b', 'e', 'n', 'c', 'h', 's', 'e', 't'}};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s failed: 0x%08X\n", what, unsigned(hr));
        std::abort();
    }
}

// The 1,000 values and names, made once.
struct Thousand {
    std::vector<PROPSPEC> specs;
    std::vector<PROPID> ids;
    std::vector<PROPVARIANT> values;
    std::vector<std::u16string> names;
    std::vector<LPOLESTR> name_ptrs;
    std::vector<std::string> texts;

    Thousand() {
        texts.reserve(kCount);
        names.reserve(kCount);
        for (ULONG i = 0; i < kCount; ++i) {
            PROPID id = 2 + i;
            ids.push_back(id);
            PROPSPEC s{};
            s.ulKind = PRSPEC_PROPID;
            s.propid = id;
            specs.push_back(s);
            PROPVARIANT v;
            PropVariantInit(&v);
            switch (i % 3) {
            case 0:
                texts.push_back("Property text number " + std::to_string(i));
                v.vt = VT_LPSTR;
                v.pszVal = texts.back().data();
                break;
            case 1:
                v.vt = VT_I4;
                v.lVal = LONG(i * 7919);
                break;
            default:
                v.vt = VT_FILETIME;
                v.uhVal.QuadPart = 133444736000000000ULL + i;
                break;
            }
            values.push_back(v);
            std::string n = "Name " + std::to_string(i);
            names.emplace_back(n.begin(), n.end());
        }
        for (auto& n : names) name_ptrs.push_back(n.data());
    }
};

const Thousand& thousand() {
    static Thousand t;
    return t;
}

IStorage* memory_storage() {
    ILockBytes* lb = nullptr;
    check(CreateILockBytesOnHGlobal(nullptr, TRUE, &lb), "lock bytes");
    IStorage* root = nullptr;
    check(StgCreateDocfileOnILockBytes(lb, kCreate, 0, &root), "storage");
    lb->Release();
    return root;
}

IPropertySetStorage* sets_of(IStorage* root) {
    IPropertySetStorage* pss = nullptr;
    check(root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&pss)), "property sets");
    return pss;
}

void write_set(IPropertySetStorage* pss) {
    const Thousand& t = thousand();
    IPropertyStorage* ps = nullptr;
    check(pss->Create(kSet, nullptr, PROPSETFLAG_ANSI, kCreate | STGM_TRANSACTED, &ps), "create set");
    check(ps->WritePropertyNames(kCount, t.ids.data(), t.name_ptrs.data()), "names");
    check(ps->WriteMultiple(kCount, t.specs.data(), t.values.data(), PID_FIRST_USABLE), "values");
    check(ps->Commit(STGC_DEFAULT), "commit");
    ps->Release();
}

void read_set(IPropertySetStorage* pss) {
    const Thousand& t = thousand();
    IPropertyStorage* ps = nullptr;
    check(pss->Open(kSet, kRW, &ps), "open set");
    std::vector<PROPVARIANT> back(kCount);
    check(ps->ReadMultiple(kCount, t.specs.data(), back.data()), "read");
    benchmark::DoNotOptimize(back.data());
    FreePropVariantArray(kCount, back.data());
    ps->Release();
}

std::vector<uint8_t> set_bytes(IStorage* root) {
    OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
    FmtIdToPropStgName(&kSet, name);
    IStream* s = nullptr;
    check(root->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s), "open set stream");
    STATSTG st{};
    s->Stat(&st, STATFLAG_NONAME);
    std::vector<uint8_t> bytes(size_t(st.cbSize.QuadPart));
    ULONG got = 0;
    s->Read(bytes.data(), ULONG(bytes.size()), &got);
    s->Release();
    return bytes;
}

void plain_write(IStorage* root, const std::vector<uint8_t>& bytes) {
    IStream* s = nullptr;
    check(root->CreateStream(u"plain", kCreate, 0, 0, &s), "plain stream");
    check(s->Write(bytes.data(), ULONG(bytes.size()), nullptr), "plain write");
    check(s->Commit(STGC_DEFAULT), "plain commit");
    s->Release();
}

void plain_read(IStorage* root, std::vector<uint8_t>* into) {
    IStream* s = nullptr;
    check(root->OpenStream(u"plain", nullptr, kRW, 0, &s), "plain open");
    ULONG got = 0;
    check(s->Read(into->data(), ULONG(into->size()), &got), "plain read");
    benchmark::DoNotOptimize(into->data());
    s->Release();
}

void report(benchmark::State& state, double props, double plain, size_t bytes) {
    double it = double(state.iterations());
    state.counters["props_us"] = props / it * 1e6;
    state.counters["plain_us"] = plain / it * 1e6;
    state.counters["ratio"] = props / plain;
    state.counters["set_bytes"] = double(bytes);
}

void WriteReadThousand(benchmark::State& state) {
    IStorage* root = memory_storage();
    IPropertySetStorage* pss = sets_of(root);
    write_set(pss);
    std::vector<uint8_t> bytes = set_bytes(root), scratch(bytes.size());
    double props = 0, plain = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        plain_write(root, bytes);
        plain_read(root, &scratch);
        plain += seconds_since(t);
        t = Clock::now();
        write_set(pss);
        read_set(pss);
        double s = seconds_since(t);
        props += s;
        state.SetIterationTime(s);
    }
    report(state, props, plain, bytes.size());
    pss->Release();
    root->Release();
}

void ChangeOneOfThousand(benchmark::State& state) {
    IStorage* root = memory_storage();
    IPropertySetStorage* pss = sets_of(root);
    write_set(pss);
    std::vector<uint8_t> bytes = set_bytes(root);
    PROPSPEC one{};
    one.ulKind = PRSPEC_PROPID;
    one.propid = 2 + kCount / 2;
    LONG counter = 0;
    double props = 0, plain = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        plain_write(root, bytes);
        plain += seconds_since(t);
        t = Clock::now();
        IPropertyStorage* ps = nullptr;
        check(pss->Open(kSet, kRW | STGM_TRANSACTED, &ps), "open set");
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_I4;
        v.lVal = ++counter;
        check(ps->WriteMultiple(1, &one, &v, PID_FIRST_USABLE), "change");
        check(ps->Commit(STGC_DEFAULT), "commit");
        ps->Release();
        double s = seconds_since(t);
        props += s;
        state.SetIterationTime(s);
    }
    report(state, props, plain, bytes.size());
    pss->Release();
    root->Release();
}

}  // namespace

BENCHMARK(WriteReadThousand)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(ChangeOneOfThousand)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
