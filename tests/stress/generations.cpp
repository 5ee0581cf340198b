// The generation sequence of the crash tests (see generations.h).
#include "stress/generations.h"

#include "interop/cfb_util.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace cfbtest {
namespace {

const DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
const size_t kLogBlock = 1500;
const int kItemsKept = 3;

std::vector<uint8_t> small_of(int g) { return pattern(10ull * g + 1, 100 + size_t(g) * 37 % 3000); }
std::vector<uint8_t> big_of(int g) { return pattern(10ull * g + 2, 20000 + size_t(g % 5) * 7000); }
std::vector<uint8_t> item_of(int k) { return pattern(2000 + k, 500 + size_t(k) * 53 % 4000); }
std::vector<uint8_t> generation_bytes(int g) {
    std::vector<uint8_t> v(8);
    uint64_t x = uint64_t(g);
    std::memcpy(v.data(), &x, 8);
    return v;
}
size_t bulk_slice(int g, size_t bulk) { return (size_t(g) * 7919 * 1024) % (bulk - 1024); }
GUID items_class(int g) {
    GUID c{};
    c.Data1 = DWORD(g);
    c.Data2 = 0x4B56;
    return c;
}
std::u16string item_name(int k) { return u"i" + w(std::to_string(k)); }
std::u16string renamed_name(int g) { return u"renamed" + w(std::to_string(g)); }

std::vector<uint8_t> log_of(int g) {
    std::vector<uint8_t> out = pattern(999, 4096);
    for (int k = 1; k <= g; ++k) {
        auto block = pattern(1000 + k, kLogBlock);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

std::vector<uint8_t> bulk_of(int g, size_t bulk) {
    std::vector<uint8_t> out = pattern(4000, bulk);
    for (int k = 1; k <= g; ++k) {
        auto slice = pattern(4000 + k, 1024);
        std::memcpy(out.data() + bulk_slice(k, bulk), slice.data(), 1024);
    }
    return out;
}

HRESULT write_at(IStorage* parent, const std::u16string& name, uint64_t offset, const std::vector<uint8_t>& data) {
    Ref<IStream> stm;
    HRESULT hr = parent->OpenStream(name.c_str(), nullptr, kRW, 0, stm.put());
    if (FAILED(hr)) return hr;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    hr = stm->Seek(at, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    hr = stm->Write(data.data(), ULONG(data.size()), &written);
    return FAILED(hr) ? hr : written == data.size() ? S_OK : STG_E_WRITEFAULT;
}

#define KV_TRY(expr, what)            \
    do {                              \
        HRESULT hr_ = (expr);         \
        if (FAILED(hr_)) {            \
            *where = (what);          \
            return hr_;               \
        }                             \
    } while (0)

}  // namespace

HRESULT apply_generation(IStorage* root, int g, const GenerationShape& shape, std::string* where) {
    auto gen = generation_bytes(g);
    auto small = small_of(g);
    auto big = big_of(g);
    Ref<IStorage> items;
    if (g == 0) {
        auto log = log_of(0);
        KV_TRY(put_stream(root, u"log", log.data(), log.size()), "create log");
        KV_TRY(root->CreateStorage(u"items", kRW | STGM_CREATE, 0, 0, items.put()), "create items");
        if (shape.bulk_size) {
            auto bulk = bulk_of(0, shape.bulk_size);
            KV_TRY(put_stream(root, u"bulk", bulk.data(), bulk.size()), "create bulk");
        }
    } else {
        KV_TRY(root->OpenStorage(u"items", nullptr, kRW, nullptr, 0, items.put()), "open items");
        auto block = pattern(1000 + g, kLogBlock);
        KV_TRY(write_at(root, u"log", 4096 + uint64_t(g - 1) * kLogBlock, block), "append log");
        if (shape.bulk_size) {
            KV_TRY(write_at(root, u"bulk", bulk_slice(g, shape.bulk_size), pattern(4000 + g, 1024)), "bulk slice");
        }
        KV_TRY(items->RenameElement(renamed_name(g - 1).c_str(), renamed_name(g).c_str()), "rename");
        if (g - kItemsKept >= 0) KV_TRY(items->DestroyElement(item_name(g - kItemsKept).c_str()), "destroy item");
    }
    KV_TRY(put_stream(root, u"generation", gen.data(), gen.size()), "write generation");
    KV_TRY(put_stream(root, u"small", small.data(), small.size()), "write small");
    KV_TRY(put_stream(root, u"big", big.data(), big.size()), "write big");
    auto item = item_of(g);
    KV_TRY(put_stream(items.get(), item_name(g), item.data(), item.size()), "create item");
    if (g == 0) {
        auto r = pattern(3000, 777);
        KV_TRY(put_stream(items.get(), renamed_name(0), r.data(), r.size()), "create renamed");
    }
    KV_TRY(items->SetClass(items_class(g)), "SetClass");
    KV_TRY(root->SetStateBits(DWORD(g), 0xFFFFFFFF), "SetStateBits");
    return S_OK;
}

int read_generation(IStorage* root, const GenerationShape& shape, std::string* why) {
    std::vector<uint8_t> data;
    HRESULT hr = get_stream(root, u"generation", &data);
    if (FAILED(hr) || data.size() != 8) {
        *why = "stream 'generation': " + hr_name(hr) + ", " + std::to_string(data.size()) + " bytes";
        return -1;
    }
    uint64_t g64;
    std::memcpy(&g64, data.data(), 8);
    int g = int(g64);
    auto expect = [&](IStorage* parent, const std::u16string& name, const std::vector<uint8_t>& want) {
        std::vector<uint8_t> got;
        HRESULT r = get_stream(parent, name, &got);
        if (FAILED(r)) {
            *why = "generation " + std::to_string(g) + ": stream " + narrow(name) + ": " + hr_name(r);
            return false;
        }
        if (got != want) {
            *why = "generation " + std::to_string(g) + ": stream " + narrow(name) + " holds " +
                   std::to_string(got.size()) + " bytes that differ from the " + std::to_string(want.size()) +
                   " expected";
            return false;
        }
        return true;
    };
    auto names_of = [&](IStorage* stg, std::set<std::u16string>* out) {
        Ref<IEnumSTATSTG> en;
        if (FAILED(stg->EnumElements(0, nullptr, 0, en.put()))) return false;
        STATSTG st{};
        ULONG got = 0;
        while (en->Next(1, &st, &got) == S_OK && got == 1) {
            out->insert(st.pwcsName);
            CoTaskMemFree(st.pwcsName);
        }
        return true;
    };
    std::set<std::u16string> top, want_top = {u"generation", u"small", u"big", u"log", u"items"};
    if (shape.bulk_size) want_top.insert(u"bulk");
    if (!names_of(root, &top) || top != want_top) {
        *why = "generation " + std::to_string(g) + ": the root lists " + std::to_string(top.size()) + " elements";
        return -1;
    }
    if (!expect(root, u"small", small_of(g)) || !expect(root, u"big", big_of(g)) || !expect(root, u"log", log_of(g))) {
        return -1;
    }
    if (shape.bulk_size && !expect(root, u"bulk", bulk_of(g, shape.bulk_size))) return -1;
    STATSTG st{};
    root->Stat(&st, STATFLAG_NONAME);
    if (st.grfStateBits != DWORD(g)) {
        *why = "generation " + std::to_string(g) + ": root state bits " + std::to_string(st.grfStateBits);
        return -1;
    }
    Ref<IStorage> items;
    hr = root->OpenStorage(u"items", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, items.put());
    if (FAILED(hr)) {
        *why = "generation " + std::to_string(g) + ": items: " + hr_name(hr);
        return -1;
    }
    std::set<std::u16string> listed, want = {renamed_name(g)};
    for (int k = std::max(0, g - kItemsKept + 1); k <= g; ++k) want.insert(item_name(k));
    if (!names_of(items.get(), &listed) || listed != want) {
        *why = "generation " + std::to_string(g) + ": items lists " + std::to_string(listed.size()) +
               " elements, expected " + std::to_string(want.size());
        return -1;
    }
    for (int k = std::max(0, g - kItemsKept + 1); k <= g; ++k) {
        if (!expect(items.get(), item_name(k), item_of(k))) return -1;
    }
    if (!expect(items.get(), renamed_name(g), pattern(3000, 777))) return -1;
    items->Stat(&st, STATFLAG_NONAME);
    if (st.clsid != items_class(g)) {
        *why = "generation " + std::to_string(g) + ": items class " + guid_string(st.clsid);
        return -1;
    }
    return g;
}

}  // namespace cfbtest
