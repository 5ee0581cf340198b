// What the property caches' loads and saves cost the storage: a storage
// object over a storage that counts each stream's writes shows that a save
// writes each set's stream once (a new set: its creation and that write),
// that a load writes nothing, and that a save whose write fails reports the
// failure and leaves the stored set as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/storage_object.h"

namespace {

struct Counts {
    std::map<std::basic_string<OLECHAR>, int> writes;  // Write calls per stream name
    int allowed = -1;                       // writes that may succeed (-1: all)
    bool Take(const std::basic_string<OLECHAR>& name) {
        ++writes[name];
        if (allowed == 0) return false;
        if (allowed > 0) --allowed;
        return true;
    }
};

// Reference counting shared by the two wrappers.
template <class I>
class Counted : public I {
public:
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual ~Counted() = default;
    ULONG refs_ = 1;
};

class CountingStream final : public Counted<IStream> {
public:
    CountingStream(IStream* inner, std::basic_string<OLECHAR> name, Counts& counts)
        : inner_(inner), name_(std::move(name)), counts_(counts) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcb) override { return inner_->Read(pv, cb, pcb); }
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcb) override {
        if (!counts_.Take(name_)) return STG_E_MEDIUMFULL;
        return inner_->Write(pv, cb, pcb);
    }
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
        return inner_->Seek(move, origin, pos);
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER size) override { return inner_->SetSize(size); }
    STDMETHOD(CopyTo)(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* r, ULARGE_INTEGER* w) override {
        return inner_->CopyTo(to, cb, r, w);
    }
    STDMETHOD(Commit)(DWORD flags) override { return inner_->Commit(flags); }
    STDMETHOD(Revert)() override { return inner_->Revert(); }
    STDMETHOD(LockRegion)(ULARGE_INTEGER o, ULARGE_INTEGER cb, DWORD t) override { return inner_->LockRegion(o, cb, t); }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER o, ULARGE_INTEGER cb, DWORD t) override {
        return inner_->UnlockRegion(o, cb, t);
    }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override { return inner_->Stat(st, flag); }
    STDMETHOD(Clone)(IStream** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }

private:
    ~CountingStream() override { inner_->Release(); }
    IStream* inner_;
    std::basic_string<OLECHAR> name_;
    Counts& counts_;
};

class CountingStorage final : public Counted<IStorage> {
public:
    CountingStorage(IStorage* inner, Counts& counts) : inner_(inner), counts_(counts) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IStorage) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // A platform whose StgCreatePropSetStg asks the storage itself for the
        // interface gets none (instead of asking again without end).
        if (riid == IID_IPropertySetStorage && !making_sets_) {
            making_sets_ = true;
            HRESULT hr = StgCreatePropSetStg(this, 0, reinterpret_cast<IPropertySetStorage**>(ppv));
            making_sets_ = false;
            return hr;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD(CreateStream)(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStream** out) override {
        return Wrap(inner_->CreateStream(name, mode, r1, r2, out), name, out);
    }
    STDMETHOD(OpenStream)(const OLECHAR* name, void* r1, DWORD mode, DWORD r2, IStream** out) override {
        return Wrap(inner_->OpenStream(name, r1, mode, r2, out), name, out);
    }
    STDMETHOD(CreateStorage)(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStorage** out) override {
        return inner_->CreateStorage(name, mode, r1, r2, out);
    }
    STDMETHOD(OpenStorage)(const OLECHAR* name, IStorage* prio, DWORD mode, SNB ex, DWORD r, IStorage** out) override {
        return inner_->OpenStorage(name, prio, mode, ex, r, out);
    }
    STDMETHOD(CopyTo)(DWORD n, const IID* ex, SNB snb, IStorage* to) override { return inner_->CopyTo(n, ex, snb, to); }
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
    ~CountingStorage() override { inner_->Release(); }
    HRESULT Wrap(HRESULT hr, const OLECHAR* name, IStream** out) {
        if (SUCCEEDED(hr)) *out = new CountingStream(*out, name, counts_);
        return hr;
    }
    IStorage* inner_;
    Counts& counts_;
    bool making_sets_ = false;
};

const OLECHAR kSummary[] = OLESTR("\005SummaryInformation");
const OLECHAR kDocSummary[] = OLESTR("\005DocumentSummaryInformation");

class PropertyWrites : public testing::Test {
protected:
    void SetUp() override {
        ILockBytes* bytes = nullptr;
        ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes));
        IStorage* inner = nullptr;
        ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(bytes, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                                     &inner));
        bytes->Release();
        storage_ = new CountingStorage(inner, counts_);
        ASSERT_EQ(S_OK, CreateStorageObject(&object_, &face_));
        object_->m_pStorage = storage_;  // the object's reference now
        object_->m_bValid = 1;
    }
    void TearDown() override {
        if (face_) face_->Release();
    }
    // The bytes of a set's stream as stored.
    std::string Stored(const OLECHAR* name) {
        IStream* stream = nullptr;
        if (FAILED(storage_->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream))) return "";
        std::string out(65536, '\0');
        ULONG got = 0;
        stream->Read(out.data(), ULONG(out.size()), &got);
        stream->Release();
        counts_.writes.clear();
        out.resize(got);
        return out;
    }
    HRESULT AddUser(const OLECHAR* name, LONG value) {
        BSTR n = SysAllocString(name);
        VARIANT v;
        v.vt = VT_I4;
        v.lVal = value;
        LONG count = 0;
        HRESULT hr = face_->dsiUserAdd(n, &v, &count);
        SysFreeString(n);
        return hr;
    }
    Counts counts_;
    CountingStorage* storage_ = nullptr;
    CkStorage* object_ = nullptr;
    IkStorage* face_ = nullptr;
};

TEST_F(PropertyWrites, EachSaveWritesEachSetStreamOnce) {
    BSTR title = SysAllocString(OLESTR("A title"));
    ASSERT_EQ(S_OK, face_->siSetTitle(title));
    SysFreeString(title);
    ASSERT_EQ(S_OK, face_->dsiSetNumLines(7));
    ASSERT_EQ(S_OK, AddUser(OLESTR("Alpha"), 1));
    ASSERT_EQ(S_OK, AddUser(OLESTR("Beta"), 2));

    // New sets: each creation's write and each save's (the user-defined set
    // is a second section of the Document Summary stream).
    ASSERT_EQ(S_OK, face_->siSaveSummaryInfo());
    ASSERT_EQ(S_OK, face_->dsiSaveDocSummaryInfo());
    ASSERT_EQ(S_OK, face_->dsiSaveUserSummaryInfo());
    EXPECT_LE(counts_.writes[kSummary], 2);
    EXPECT_LE(counts_.writes[kDocSummary], 4);

    // Loads write nothing; saves of existing sets write each stream once,
    // whatever the user-defined save deletes and renames on the way.
    counts_.writes.clear();
    LONG loaded = 0;
    ASSERT_EQ(S_OK, face_->siOpenSummaryInfo(&loaded));
    ASSERT_EQ(S_OK, face_->dsiOpenDocSummaryInfo(&loaded));
    ASSERT_EQ(S_OK, face_->dsiOpenUserSummaryInfo(&loaded));
    EXPECT_TRUE(counts_.writes.empty());
    LONG left = 0;
    ASSERT_EQ(S_OK, face_->dsiUserDelete(0, &left));
    ASSERT_EQ(S_OK, AddUser(OLESTR("Gamma"), 3));
    const std::map<const OLECHAR*, HRESULT (*)(IkStorage*)> saves = {
        {kSummary, [](IkStorage* s) { return s->siSaveSummaryInfo(); }},
        {kDocSummary, [](IkStorage* s) { return s->dsiSaveDocSummaryInfo(); }},
    };
    for (const auto& [stream, save] : saves) {
        counts_.writes.clear();
        ASSERT_EQ(S_OK, save(face_));
        EXPECT_EQ(1, counts_.writes[stream]) << std::string(stream + 1, stream + 8);
    }
    counts_.writes.clear();
    ASSERT_EQ(S_OK, face_->dsiSaveUserSummaryInfo());
    EXPECT_EQ(1, counts_.writes[kDocSummary]);

    // What the saves stored.
    ASSERT_EQ(S_OK, face_->dsiOpenUserSummaryInfo(&loaded));
    LONG count = 0;
    ASSERT_EQ(S_OK, face_->dsiUserCount(&count));
    EXPECT_EQ(2, count);
    BSTR name = nullptr;
    ASSERT_EQ(S_OK, face_->dsiUserDirectory(1, &name));
    EXPECT_EQ(std::basic_string<OLECHAR>(OLESTR("Gamma")), std::basic_string<OLECHAR>(name));
    SysFreeString(name);
}

TEST_F(PropertyWrites, AFailedSaveReportsItAndLeavesTheSetAsItWas) {
    ASSERT_EQ(S_OK, AddUser(OLESTR("Alpha"), 1));
    ASSERT_EQ(S_OK, AddUser(OLESTR("Beta"), 2));
    ASSERT_EQ(S_OK, face_->dsiSaveUserSummaryInfo());
    ASSERT_EQ(S_OK, face_->siSaveSummaryInfo());
    const std::string user = Stored(kDocSummary), summary = Stored(kSummary);

    LONG left = 0;
    ASSERT_EQ(S_OK, face_->dsiUserDelete(0, &left));
    ASSERT_EQ(S_OK, face_->siSetNumberOfPages(12));
    counts_.allowed = 0;
    EXPECT_EQ(STG_E_MEDIUMFULL, face_->dsiSaveUserSummaryInfo());
    EXPECT_EQ(STG_E_MEDIUMFULL, face_->siSaveSummaryInfo());
    counts_.allowed = -1;
    EXPECT_EQ(user, Stored(kDocSummary));
    EXPECT_EQ(summary, Stored(kSummary));

    // The caches still hold the change, and the next save stores it.
    ASSERT_EQ(S_OK, face_->dsiSaveUserSummaryInfo());
    LONG loaded = 0, count = 0;
    ASSERT_EQ(S_OK, face_->dsiOpenUserSummaryInfo(&loaded));
    ASSERT_EQ(S_OK, face_->dsiUserCount(&count));
    EXPECT_EQ(1, count);
}

}  // namespace
