// A property-set write that fails part of the way: the sets live in a
// storage whose streams sit on a disk that is nearly full (a write past a
// stream's end takes room, and once the room is gone writes what fits and
// fails; bytes inside the stream can always be written again). Every request
// that fails, at every amount of room, leaves the set's stream byte for byte
// as it was: Create adding a section to the shared stream, a direct change,
// a transacted Commit (which can then be retried or reverted).
#include "propset_util.h"
#include "support/forwarding.h"

#include <functional>

using namespace kvtest;

namespace {

// The disk's free room, shared by every stream of the storage.
struct Disk {
    uint64_t room = UINT64_MAX;
};

class NearlyFullStream final : public ForwardingStream {
public:
    NearlyFullStream(IStream* inner, Disk* disk) : ForwardingStream(inner), disk_(disk) {}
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
    STDMETHOD(SetSize)(ULARGE_INTEGER size) override {
        STATSTG st{};
        inner_->Stat(&st, STATFLAG_NONAME);
        if (size.QuadPart > st.cbSize.QuadPart && size.QuadPart - st.cbSize.QuadPart > disk_->room)
            return STG_E_MEDIUMFULL;
        if (size.QuadPart > st.cbSize.QuadPart) disk_->room -= size.QuadPart - st.cbSize.QuadPart;
        return inner_->SetSize(size);
    }

private:
    Disk* disk_;
};

// A storage whose streams are on the nearly full disk; everything else is
// the inner storage's.
class NearlyFullStorage final : public ForwardingStorage {
public:
    NearlyFullStorage(IStorage* inner, Disk* disk) : ForwardingStorage(inner), disk_(disk) {}

private:
    IStream* wrap(IStream* opened, const OLECHAR*) override { return new NearlyFullStream(opened, disk_); }
    Disk* disk_;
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
