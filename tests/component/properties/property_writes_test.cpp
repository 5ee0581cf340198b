// What the property caches' loads and saves cost the storage: a storage
// object over a storage that counts each stream's writes shows that a save
// writes each set's stream once (a new set: its creation and that write),
// that a load writes nothing, and that a save whose write fails reports the
// failure and leaves the stored set as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/storage_object.h"
#include "support/forwarding.h"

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

class CountingStream final : public kvtest::ForwardingStream {
public:
    CountingStream(IStream* inner, std::basic_string<OLECHAR> name, Counts& counts)
        : ForwardingStream(inner), name_(std::move(name)), counts_(counts) {}
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcb) override {
        if (!counts_.Take(name_)) return STG_E_MEDIUMFULL;
        return inner_->Write(pv, cb, pcb);
    }

private:
    std::basic_string<OLECHAR> name_;
    Counts& counts_;
};

class CountingStorage final : public kvtest::ForwardingStorage {
public:
    CountingStorage(IStorage* inner, Counts& counts) : ForwardingStorage(inner), counts_(counts) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        // A platform whose StgCreatePropSetStg asks the storage itself for the
        // interface gets none (instead of asking again without end).
        if (riid == IID_IPropertySetStorage && !making_sets_) {
            making_sets_ = true;
            HRESULT hr = StgCreatePropSetStg(this, 0, reinterpret_cast<IPropertySetStorage**>(ppv));
            making_sets_ = false;
            return hr;
        }
        return ForwardingStorage::QueryInterface(riid, ppv);
    }

private:
    IStream* wrap(IStream* opened, const OLECHAR* name) override { return new CountingStream(opened, name, counts_); }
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
        inner->Release();  // the counting storage's now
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
