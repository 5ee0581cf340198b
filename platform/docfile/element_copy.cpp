// Copies of element contents between storages, through the destination's
// public interface (so any IStorage can receive them) and the source's nodes.
//
// Trees are copied with an explicit work list, never by recursion: a file
// from elsewhere may nest storages deeply. Class ids, state bits and times
// go along with storages.
#include "docfile/objects.h"

#include <algorithm>
#include <vector>

namespace kvcfb {

namespace {
constexpr size_t kCopyChunk = 1 << 20;
}

HRESULT copy_stream_contents(StreamNode& src, IStream* dest) {
    ULARGE_INTEGER zero{};
    if (HRESULT hr = dest->SetSize(zero); FAILED(hr)) return hr;
    std::vector<uint8_t> buf;
    uint64_t size = src.size(), off = 0;
    while (off < size) {
        size_t want = size_t(std::min<uint64_t>(size - off, kCopyChunk));
        if (buf.size() < want) buf.resize(want);
        size_t got = 0;
        if (HRESULT hr = src.read(off, buf.data(), want, &got); FAILED(hr)) return hr;
        if (got == 0) break;
        ULONG put = 0;
        if (HRESULT hr = dest->Write(buf.data(), ULONG(got), &put); FAILED(hr)) return hr;
        off += got;
    }
    return S_OK;
}

HRESULT copy_storage_contents(StorageNode& top, IStorage* top_dest, DWORD ciid, const IID* iids, SNB snb) {
    bool skip_streams = false, skip_storages = false;
    for (DWORD i = 0; i < ciid; ++i) {
        if (iids[i] == IID_IStream) skip_streams = true;
        if (iids[i] == IID_IStorage) skip_storages = true;
    }
    const DWORD child_mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    struct Pair {
        Ref<StorageNode> src;
        ComRef<IStorage> dest;
        bool top;
    };
    std::vector<Pair> work;
    work.push_back({Ref<StorageNode>(&top), ComRef<IStorage>(top_dest), true});
    while (!work.empty()) {
        Pair p = std::move(work.back());
        work.pop_back();
        std::vector<ElementInfo> kids;
        if (HRESULT hr = p.src->list(kids); FAILED(hr)) return hr;
        for (const ElementInfo& k : kids) {
            // Without storages, only the top's streams are copied and the
            // names to leave out do not apply.
            if (p.top && snb && !skip_storages) {
                bool excluded = false;
                for (SNB s = snb; *s; ++s)
                    if (k.name == std::u16string(*s)) excluded = true;
                if (excluded) continue;
            }
            // A name with a NUL inside (read from another writer's file)
            // cannot be given to a new element: the copy would get another name.
            if (k.name.find(char16_t(0)) != std::u16string::npos) return STG_E_INVALIDNAME;
            if (k.type == 2) {
                if (skip_streams) continue;  // at every level: only the storages are copied
                Ref<StreamNode> s;
                if (HRESULT hr = p.src->open_stream(k.name, &s); FAILED(hr)) return hr;
                ComRef<IStream> d;
                HRESULT hr = p.dest->CreateStream(k.name.c_str(), child_mode | STGM_CREATE, 0, 0, d.put());
                if (FAILED(hr)) return hr;
                if (HRESULT hr2 = copy_stream_contents(*s, d.get()); FAILED(hr2)) return hr2;
            } else {
                if (skip_storages && p.top) continue;
                Ref<StorageNode> s;
                if (HRESULT hr = p.src->open_storage(k.name, &s); FAILED(hr)) return hr;
                ComRef<IStorage> d;
                HRESULT hr = p.dest->OpenStorage(k.name.c_str(), nullptr, child_mode, nullptr, 0, d.put());
                if (FAILED(hr)) hr = p.dest->CreateStorage(k.name.c_str(), child_mode | STGM_CREATE, 0, 0, d.put());
                if (FAILED(hr)) return hr;
                if (HRESULT hr2 = d->SetClass(k.clsid); FAILED(hr2)) return hr2;
                d->SetStateBits(k.state_bits, 0xFFFFFFFF);
                FILETIME c{DWORD(k.ctime), DWORD(k.ctime >> 32)}, m{DWORD(k.mtime), DWORD(k.mtime >> 32)};
                p.dest->SetElementTimes(k.name.c_str(), &c, nullptr, &m);
                work.push_back({s, d, false});
            }
        }
    }
    return S_OK;
}

}  // namespace kvcfb
