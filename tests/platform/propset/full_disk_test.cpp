// A property-set write that fails part of the way: the sets live in a
// storage whose streams sit on a disk that is nearly full (a write past a
// stream's end takes room, and once the room is gone writes what fits and
// fails; bytes inside the stream can always be written again). Every request
// that fails, at every amount of room, leaves the set's stream byte for byte
// as it was: Create adding a section to the shared stream, a direct change,
// a transacted Commit (which can then be retried or reverted).
#include "propset_util.h"

#include <atomic>
#include <functional>

using namespace kvtest;

namespace {

// The disk's free room, shared by every stream of the storage.
struct Disk {
    uint64_t room = UINT64_MAX;
};

class NearlyFullStream final : public IStream {
public:
    NearlyFullStream(IStream* inner, Disk* disk) : inner_(inner), disk_(disk) { inner_->AddRef(); }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG n = --refs_;
        if (n == 0) {
            inner_->Release();
            delete this;
        }
        return n;
    }
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* got) override { return inner_->Read(pv, cb, got); }
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* put) override {
        ULARGE_INTEGER at{}, size{};
        LARGE_INTEGER none{};
        inner_->Seek(none, STREAM_SEEK_CUR, &at);
        STATSTG st{};
        inner_->Stat(&st, STATFLAG_NONAME);
        size = st.cbSize;
        const uint64_t end = at.QuadPart + cb;
        const uint64_t grows = end > size.QuadPart ? end - std::max(at.QuadPart, size.QuadPart) : 0;
        ULONG fits = cb;
        HRESULT result = S_OK;
        if (grows > disk_->room) {
            fits = ULONG(cb - (grows - disk_->room));
            result = STG_E_MEDIUMFULL;
        }
        ULONG done = 0;
        if (fits > 0) {
            if (HRESULT hr = inner_->Write(pv, fits, &done); FAILED(hr)) return hr;
        }
        const uint64_t now = at.QuadPart + done;
        if (now > size.QuadPart) disk_->room -= now - std::max(at.QuadPart, size.QuadPart);
        if (put) *put = done;
        return result;
    }
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
        return inner_->Seek(move, origin, pos);
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER size) override {
        STATSTG st{};
        inner_->Stat(&st, STATFLAG_NONAME);
        if (size.QuadPart > st.cbSize.QuadPart && size.QuadPart - st.cbSize.QuadPart > disk_->room)
            return STG_E_MEDIUMFULL;
        if (size.QuadPart > st.cbSize.QuadPart) disk_->room -= size.QuadPart - st.cbSize.QuadPart;
        return inner_->SetSize(size);
    }
    STDMETHOD(CopyTo)(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* r, ULARGE_INTEGER* w) override {
        return inner_->CopyTo(to, cb, r, w);
    }
    STDMETHOD(Commit)(DWORD flags) override { return inner_->Commit(flags); }
    STDMETHOD(Revert)() override { return inner_->Revert(); }
    STDMETHOD(LockRegion)(ULARGE_INTEGER o, ULARGE_INTEGER n, DWORD t) override { return inner_->LockRegion(o, n, t); }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER o, ULARGE_INTEGER n, DWORD t) override {
        return inner_->UnlockRegion(o, n, t);
    }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override { return inner_->Stat(st, flag); }
    STDMETHOD(Clone)(IStream**) override { return E_NOTIMPL; }

private:
    ~NearlyFullStream() = default;
    IStream* inner_;
    Disk* disk_;
    std::atomic<ULONG> refs_{1};
};

// A storage whose streams are on the nearly full disk; everything else is
// the inner storage's.
class NearlyFullStorage final : public IStorage {
public:
    NearlyFullStorage(IStorage* inner, Disk* disk) : inner_(inner), disk_(disk) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IStorage) {
            *ppv = static_cast<IStorage*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override { return --refs_; }  // lives on the test's stack
    STDMETHOD(CreateStream)(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStream** out) override {
        return wrap(inner_->CreateStream(name, mode, r1, r2, out), out);
    }
    STDMETHOD(OpenStream)(const OLECHAR* name, void* r1, DWORD mode, DWORD r2, IStream** out) override {
        return wrap(inner_->OpenStream(name, r1, mode, r2, out), out);
    }
    STDMETHOD(CreateStorage)(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStorage** out) override {
        return inner_->CreateStorage(name, mode, r1, r2, out);
    }
    STDMETHOD(OpenStorage)(const OLECHAR* name, IStorage* p, DWORD mode, SNB x, DWORD r, IStorage** out) override {
        return inner_->OpenStorage(name, p, mode, x, r, out);
    }
    STDMETHOD(CopyTo)(DWORD n, const IID* iids, SNB x, IStorage* to) override { return inner_->CopyTo(n, iids, x, to); }
    STDMETHOD(MoveElementTo)(const OLECHAR* name, IStorage* to, const OLECHAR* as, DWORD flags) override {
        return inner_->MoveElementTo(name, to, as, flags);
    }
    STDMETHOD(Commit)(DWORD flags) override { return inner_->Commit(flags); }
    STDMETHOD(Revert)() override { return inner_->Revert(); }
    STDMETHOD(EnumElements)(DWORD r1, void* r2, DWORD r3, IEnumSTATSTG** out) override {
        return inner_->EnumElements(r1, r2, r3, out);
    }
    STDMETHOD(DestroyElement)(const OLECHAR* name) override { return inner_->DestroyElement(name); }
    STDMETHOD(RenameElement)(const OLECHAR* from, const OLECHAR* to) override { return inner_->RenameElement(from, to); }
    STDMETHOD(SetElementTimes)(const OLECHAR* name, const FILETIME* c, const FILETIME* a, const FILETIME* m) override {
        return inner_->SetElementTimes(name, c, a, m);
    }
    STDMETHOD(SetClass)(REFCLSID clsid) override { return inner_->SetClass(clsid); }
    STDMETHOD(SetStateBits)(DWORD bits, DWORD mask) override { return inner_->SetStateBits(bits, mask); }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override { return inner_->Stat(st, flag); }

private:
    HRESULT wrap(HRESULT hr, IStream** out) {
        if (FAILED(hr)) return hr;
        IStream* inner = *out;
        *out = new NearlyFullStream(inner, disk_);
        inner->Release();
        return hr;
    }
    IStorage* inner_;
    Disk* disk_;
    std::atomic<ULONG> refs_{1};
};

std::vector<uint8_t> stream_bytes(IStorage* root, const char16_t* name) {
    Ptr<IStream> s;
    if (FAILED(root->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()))) return {};
    STATSTG st{};
    s->Stat(&st, STATFLAG_NONAME);
    std::vector<uint8_t> out(size_t(st.cbSize.QuadPart));
    ULONG got = 0;
    if (!out.empty()) s->Read(out.data(), ULONG(out.size()), &got);
    return out;
}

// Properties 2 .. count+1 of the set, texts long enough to make it grow.
HRESULT write_texts(IPropertyStorage* ps, int count, int seed) {
    std::vector<std::string> texts;
    std::vector<PROPSPEC> specs;
    std::vector<PROPVARIANT> values(static_cast<size_t>(count));
    texts.reserve(static_cast<size_t>(count));  // the values point into them
    for (int i = 0; i < count; ++i) {
        texts.push_back("text " + std::to_string(seed) + "." + std::to_string(i) + std::string(size_t(20 + i), 'x'));
        specs.push_back(by_id(PROPID(2 + i)));
        PropVariantInit(&values[size_t(i)]);
        values[size_t(i)].vt = VT_LPSTR;
        values[size_t(i)].pszVal = texts.back().data();
    }
    return ps->WriteMultiple(ULONG(count), specs.data(), values.data(), 100);
}

const char16_t* const kDsi = u"\005DocumentSummaryInformation";

// One request against a storage holding a Document Summary set of a few
// properties; `request` runs it with the room the disk has left.
void sweep(const char* what, const std::function<HRESULT(IPropertySetStorage*, Disk&, uint64_t)>& request) {
    SCOPED_TRACE(what);
    int failed = 0;
    for (uint64_t room = 0;; room += 7) {
        Ptr<IStorage> inner = memory_storage();
        {
            Ptr<IPropertyStorage> ps;
            ASSERT_EQ(property_sets(inner.get())->Create(FMTID_DocSummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate,
                                                         ps.put()),
                      S_OK);
            ASSERT_EQ(write_texts(ps.get(), 3, 1), S_OK);
        }
        const std::vector<uint8_t> before = stream_bytes(inner.get(), kDsi);
        Disk disk;
        NearlyFullStorage storage(inner.get(), &disk);
        Ptr<IPropertySetStorage> sets;
        ASSERT_EQ(StgCreatePropSetStg(&storage, 0, sets.put()), S_OK);
        HRESULT hr = request(sets.get(), disk, room);
        ASSERT_TRUE(hr == S_OK || hr == STG_E_MEDIUMFULL) << std::hex << hr;
        if (hr == S_OK) break;
        ++failed;
        EXPECT_EQ(stream_bytes(inner.get(), kDsi), before) << "room " << room;
    }
    EXPECT_GT(failed, 3);
}

TEST(PropertySetFullDisk, AFailedRequestLeavesTheStreamAsItWas) {
    sweep("Create adding the user-defined section to the shared stream", [](IPropertySetStorage* sets, Disk& disk,
                                                                            uint64_t room) {
        disk.room = room;
        Ptr<IPropertyStorage> ps;
        return sets->Create(FMTID_UserDefinedProperties, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put());
    });
    sweep("a direct change", [](IPropertySetStorage* sets, Disk& disk, uint64_t room) {
        Ptr<IPropertyStorage> ps;
        EXPECT_EQ(sets->Open(FMTID_DocSummaryInformation, kRW, ps.put()), S_OK);
        disk.room = room;
        HRESULT hr = write_texts(ps.get(), 12, 2);
        disk.room = UINT64_MAX;  // the set's release finds room again
        return hr;
    });
    sweep("a transacted Commit", [](IPropertySetStorage* sets, Disk& disk, uint64_t room) {
        Ptr<IPropertyStorage> ps;
        EXPECT_EQ(sets->Open(FMTID_DocSummaryInformation, kRW | STGM_TRANSACTED, ps.put()), S_OK);
        EXPECT_EQ(write_texts(ps.get(), 12, 3), S_OK);
        disk.room = room;
        HRESULT hr = ps->Commit(STGC_DEFAULT);
        if (hr != S_OK) {
            // The set goes back to what the stream holds.
            EXPECT_EQ(ps->Revert(), S_OK);
            PROPSPEC spec = by_id(2);
            Pv v;
            EXPECT_EQ(ps->ReadMultiple(1, &spec, &v), S_OK);
            EXPECT_EQ(v.v.vt, VT_LPSTR);
            if (v.v.vt == VT_LPSTR) {
                EXPECT_EQ(std::string(v.v.pszVal).rfind("text 1.0", 0), 0u);
            }
        }
        return hr;
    });
}

}  // namespace
