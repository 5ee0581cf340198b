// IPropertySetStorage over any IStorage, its IEnumSTATPROPSETSTG, and the
// entry points StgCreatePropSetStg, StgCreatePropStg and StgOpenPropStg.
//
// Each set is the stream its format id names (FmtIdToPropStgName), or for a
// non-simple set a storage of that name with the set in its "CONTENTS"
// stream (values that are streams or storages of their own are kept as
// they are, not opened). The Document Summary set and the user-defined set
// share one stream, as its first and second section: creating one keeps the
// other byte for byte. The engine's storages hand this object out as a
// tear-off whose identity is the storage.
#include "propset/propset_objects.h"

#include "com/entry_guard.h"
#include "com/unknown_object.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace kvprop {
namespace {

constexpr DWORD kKnownSetFlags = PROPSETFLAG_NONSIMPLE | PROPSETFLAG_ANSI | PROPSETFLAG_UNBUFFERED |
                                 PROPSETFLAG_CASE_SENSITIVE;


// The mode of the set's stream: the access of the request, always exclusive
// (the set object is the stream's only user); transactions are the set's own.
DWORD stream_mode(DWORD mode) { return (mode & 3) | STGM_SHARE_EXCLUSIVE; }

std::u16string stream_name(REFFMTID fmtid) {
    OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
    FmtIdToPropStgName(&fmtid, name);
    return std::u16string(name);
}

// The section a format id lives in within its stream's sections.
size_t section_index(REFFMTID fmtid, const SetImage& image) {
    for (size_t i = 0; i < image.sections.size(); ++i)
        if (image.sections[i].fmtid == fmtid) return i;
    return SIZE_MAX;
}

Section new_section(REFFMTID fmtid, DWORD flags) {
    Section s;
    s.fmtid = fmtid;
    s.put(PID_CODEPAGE, code_page_value((flags & PROPSETFLAG_ANSI) ? GetACP() : kCodePageUnicode));
    if (flags & PROPSETFLAG_CASE_SENSITIVE) {
        Bytes b;
        Writer w(&b);
        w.u16(VT_UI4);
        w.u16(0);
        w.u32(1);
        s.put(PID_BEHAVIOR, std::move(b));
    }
    s.changed = true;
    return s;
}

// The size of a stream, or false when it cannot say.
bool stream_size(IStream* stream, ULONGLONG* size) {
    STATSTG st{};
    if (FAILED(stream->Stat(&st, STATFLAG_NONAME))) return false;
    *size = st.cbSize.QuadPart;
    return true;
}

// The first `n` bytes of a stream: what writing `n` bytes over it from the
// start can change, so that putting them back (and the old size) undoes it.
HRESULT read_prefix(IStream* stream, size_t n, Bytes* out) {
    out->clear();
    LARGE_INTEGER zero{};
    if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    try {
        out->resize(n);
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    if (n == 0) return S_OK;
    ULONG got = 0;
    if (HRESULT hr = stream->Read(out->data(), ULONG(n), &got); FAILED(hr)) return hr;
    return got == n ? S_OK : STG_E_READFAULT;
}

// An empty stream holds no set (what a creation that could not be taken
// back leaves at worst).
HRESULT load(IStream* stream, SetImage* image, Bytes* raw = nullptr) {
    Bytes bytes;
    if (HRESULT hr = read_set_stream(stream, &bytes); FAILED(hr)) return hr;
    if (bytes.empty()) return STG_E_FILENOTFOUND;
    if (HRESULT hr = parse_set(bytes.data(), bytes.size(), image); FAILED(hr)) return hr;
    if (raw) *raw = std::move(bytes);
    return S_OK;
}

// The set in the element `name`. Its name says which set its first section
// holds: a first section that carries another format id (a writer's slip, a
// Summary Information id in the Document Summary stream) is the named set
// all the same. The user-defined section, never named by a stream of its own,
// keeps its id wherever it stands.
HRESULT load_named(IStream* stream, const std::u16string& name, SetImage* image, Bytes* raw = nullptr) {
    if (HRESULT hr = load(stream, image, raw); FAILED(hr)) return hr;
    FMTID named;
    if (image->sections.empty() || FAILED(PropStgNameToFmtId(const_cast<LPOLESTR>(name.c_str()), &named)))
        return S_OK;
    Section& first = image->sections[0];
    if (first.fmtid != FMTID_UserDefinedProperties && section_index(named, *image) == SIZE_MAX) first.fmtid = named;
    return S_OK;
}

class SetEnum final : public kv::UnknownObject<kv::Face<IEnumSTATPROPSETSTG, IID_IEnumSTATPROPSETSTG>> {
public:
    explicit SetEnum(std::vector<STATPROPSETSTG> items) : items_(std::move(items)) {}

    // As the platform's: Next may leave the count out whatever celt is, and
    // a Skip past the end skips what is left and answers S_OK.
    STDMETHOD(Next)(ULONG celt, STATPROPSETSTG* rgelt, ULONG* pceltFetched) override try {
        if (!rgelt) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(mutex_);
        ULONG n = 0;
        for (; n < celt && next_ < items_.size(); ++n) rgelt[n] = items_[next_++];
        if (pceltFetched) *pceltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Skip)(ULONG celt) override try {
        std::lock_guard<std::mutex> g(mutex_);
        size_t left = items_.size() - next_;
        next_ += celt < left ? celt : left;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Reset)() override try {
        std::lock_guard<std::mutex> g(mutex_);
        next_ = 0;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Clone)(IEnumSTATPROPSETSTG** ppenum) override try {
        if (!ppenum) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(mutex_);
        auto* e = new (std::nothrow) SetEnum(items_);
        if (!e) return STG_E_INSUFFICIENTMEMORY;
        e->next_ = next_;
        *ppenum = e;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

private:
    std::mutex mutex_;
    std::vector<STATPROPSETSTG> items_;
    size_t next_ = 0;
};

// Holds the references of a SetPlace while a set is being opened or made.
struct HeldPlace : SetPlace {
    HeldPlace() = default;
    HeldPlace(const HeldPlace&) = delete;
    HeldPlace& operator=(const HeldPlace&) = delete;
    ~HeldPlace() {
        if (stream) stream->Release();
        if (own) own->Release();
    }
};

constexpr const OLECHAR* kContents = u"CONTENTS";

class PropertySetStorage final : public IPropertySetStorage {
public:
    PropertySetStorage(IStorage* storage, bool tear_off) : storage_(storage), tear_off_(tear_off) {
        storage_->AddRef();
    }
    PropertySetStorage(const PropertySetStorage&) = delete;
    PropertySetStorage& operator=(const PropertySetStorage&) = delete;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IPropertySetStorage || (!tear_off_ && riid == IID_IUnknown)) {
            *ppv = static_cast<IPropertySetStorage*>(this);
            AddRef();
            return S_OK;
        }
        // A tear-off is a face of its storage: every other question is the storage's.
        if (tear_off_) return storage_->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            storage_->Release();
            delete this;
        }
        return left;
    }

    STDMETHOD(Create)(REFFMTID rfmtid, const CLSID* pclsid, DWORD grfFlags, DWORD grfMode,
                      IPropertyStorage** ppprstg) override try {
        if (!ppprstg) return STG_E_INVALIDPOINTER;
        *ppprstg = nullptr;
        if (grfFlags & ~kKnownSetFlags) return STG_E_INVALIDFLAG;
        // A new set is read and written, by this opening alone.
        constexpr DWORD kOther = STGM_PRIORITY | STGM_DELETEONRELEASE | STGM_CONVERT | STGM_SIMPLE |
                                 STGM_DIRECT_SWMR | STGM_NOSNAPSHOT;
        if ((grfMode & 3) != STGM_READWRITE || (grfMode & 0x70) != STGM_SHARE_EXCLUSIVE || (grfMode & kOther))
            return STG_E_INVALIDFLAG;
        const bool shared = rfmtid == FMTID_DocSummaryInformation || rfmtid == FMTID_UserDefinedProperties;
        const bool nonsimple = grfFlags & PROPSETFLAG_NONSIMPLE;
        // The shared stream is the office programs' layout: always simple.
        if (nonsimple && shared) return STG_E_INVALIDFLAG;

        HeldPlace place;
        place.parent = storage_;
        place.name = stream_name(rfmtid);
        SetImage image;
        HRESULT hr = open_place(place.name, grfMode, &place);
        bool existing = SUCCEEDED(hr);
        if (!existing && hr != STG_E_FILENOTFOUND) return hr;
        // An empty stream is no set: it is taken as it is.
        ULONGLONG old_size = 0;
        bool sized = existing && stream_size(place.stream, &old_size);
        const bool empty = sized && old_size == 0;
        // Only the shared stream's other section is kept: another set is
        // replaced whole, so its old bytes are never parsed.
        bool readable = existing && shared && !empty && SUCCEEDED(load_named(place.stream, place.name, &image));
        // Without STGM_CREATE an existing set is kept, unless the set is the
        // missing section of the shared stream.
        bool adds_section = shared && readable && section_index(rfmtid, image) == SIZE_MAX;
        if (existing && !empty && !(grfMode & STGM_CREATE) && !adds_section) return STG_E_FILEALREADYEXISTS;
        if (existing && !adds_section && bool(place.own) != nonsimple) {
            // A set of the other kind is replaced by one of the kind asked for.
            if (place.stream) place.stream->Release();
            if (place.own) place.own->Release();
            place.stream = nullptr;
            place.own = nullptr;
            existing = readable = sized = false;
        }
        Section fresh = new_section(rfmtid, grfFlags);
        size_t index;
        if (shared && readable) {
            // The other section of the shared stream stays as it is; the
            // Document Summary set goes first, the user-defined set after it.
            index = section_index(rfmtid, image);
            if (index != SIZE_MAX) {
                image.sections[index] = std::move(fresh);
            } else if (rfmtid == FMTID_DocSummaryInformation) {
                image.sections.insert(image.sections.begin(), std::move(fresh));
                index = 0;
            } else {
                image.sections.push_back(std::move(fresh));
                index = image.sections.size() - 1;
            }
            if (image.sections.size() > 2) return STG_E_INVALIDHEADER;
        } else {
            image = SetImage{};
            image.os_version = kOsVersion;
            if (rfmtid == FMTID_UserDefinedProperties) {
                // The user-defined set is the second section: the first is an
                // empty Document Summary set.
                image.sections.push_back(new_section(FMTID_DocSummaryInformation, grfFlags));
                index = 1;
            } else {
                index = 0;
            }
            image.sections.push_back(std::move(fresh));
        }
        image.clsid = pclsid ? *pclsid : GUID_NULL;
        if (grfFlags & PROPSETFLAG_CASE_SENSITIVE) image.version = 1;

        // Everything that needs memory of its own is done before a new
        // element is made, so that a failure leaves nothing behind.
        Bytes bytes;
        if (FAILED(hr = serialise_set(image, &bytes))) return hr;
        SetImage written;  // what is written becomes the stream's content: sections "as read"
        if (FAILED(hr = parse_set(bytes.data(), bytes.size(), &written))) return hr;
        Bytes stored = bytes;
        // A set this request made and could not finish is not left behind
        // (emptied first: should the element not go for want of memory, an
        // empty stream is no set).
        struct Unmake {
            HeldPlace& place;
            IStorage* storage;
            bool armed;
            ~Unmake() {
                if (!armed) return;
                ULARGE_INTEGER none{};
                if (place.stream) place.stream->SetSize(none);
                if (place.stream) place.stream->Release();
                if (place.own) place.own->Release();
                place.stream = nullptr;
                place.own = nullptr;
                storage->DestroyElement(place.name.c_str());
            }
        } unmake{place, storage_, !existing};
        if (!existing) {
            hr = make_place(place.name, grfMode, nonsimple, &place);
            if (FAILED(hr)) return hr;
        }

        // What of the old set the write can change, put back (with the old
        // size) should writing the new set fail: the bytes it covers.
        Bytes before;
        const bool restorable =
            sized && SUCCEEDED(read_prefix(place.stream, size_t(std::min<ULONGLONG>(old_size, bytes.size())), &before));
        IPropertyStorage* made = nullptr;
        hr = make_property_storage(place, std::move(written), index, grfMode, std::move(stored), &made);
        if (SUCCEEDED(hr)) {
            hr = write_set_stream(place.stream, bytes);
            if (FAILED(hr) && restorable) write_set_stream(place.stream, before, old_size);  // the old set, as it was
        }
        if (SUCCEEDED(hr) && place.own) hr = place.own->SetClass(image.clsid);
        if (FAILED(hr)) {
            if (made) made->Release();  // before the element goes: it holds the stream open
            return hr;
        }
        unmake.armed = false;
        *ppprstg = made;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Open)(REFFMTID rfmtid, DWORD grfMode, IPropertyStorage** ppprstg) override try {
        if (!ppprstg) return STG_E_INVALIDPOINTER;
        *ppprstg = nullptr;
        HeldPlace place;
        place.parent = storage_;
        place.name = stream_name(rfmtid);
        if (HRESULT hr = open_place(place.name, grfMode, &place); FAILED(hr)) return hr;
        SetImage image;
        Bytes stored;
        if (HRESULT hr = load_named(place.stream, place.name, &image, &stored); FAILED(hr)) return hr;
        size_t index = section_index(rfmtid, image);
        if (index == SIZE_MAX) return STG_E_FILENOTFOUND;
        return make_property_storage(place, std::move(image), index, grfMode, std::move(stored), ppprstg);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Delete)(REFFMTID rfmtid) override try {
        const std::u16string name = stream_name(rfmtid);
        if (rfmtid != FMTID_UserDefinedProperties) return storage_->DestroyElement(name.c_str());
        // The user-defined set leaves its stream; the Document Summary set stays.
        HeldPlace place;
        if (HRESULT hr = open_place(name, STGM_READWRITE, &place); FAILED(hr)) return hr;
        SetImage image;
        HRESULT hr = load_named(place.stream, name, &image);
        if (SUCCEEDED(hr) && section_index(rfmtid, image) == SIZE_MAX) hr = STG_E_FILENOTFOUND;
        if (FAILED(hr)) return hr;
        if (image.sections.size() == 1) {
            // The set was the stream's only section: the stream goes.
            place.stream->Release();
            place.stream = nullptr;
            return storage_->DestroyElement(name.c_str());
        }
        image.sections.erase(image.sections.begin() + long(section_index(rfmtid, image)));
        Bytes bytes;
        if (FAILED(hr = serialise_set(image, &bytes))) return hr;
        return write_set_stream(place.stream, bytes);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Enum)(IEnumSTATPROPSETSTG** ppenum) override try {
        if (!ppenum) return STG_E_INVALIDPOINTER;
        *ppenum = nullptr;
        IEnumSTATSTG* elements = nullptr;
        if (HRESULT hr = storage_->EnumElements(0, nullptr, 0, &elements); FAILED(hr)) return hr;
        std::vector<STATPROPSETSTG> sets;
        STATSTG st;
        while (elements->Next(1, &st, nullptr) == S_OK) {
            FMTID fmtid;
            bool is_set = (st.type == STGTY_STREAM || st.type == STGTY_STORAGE) && st.pwcsName &&
                          st.pwcsName[0] == 5 && SUCCEEDED(PropStgNameToFmtId(st.pwcsName, &fmtid));
            if (is_set) add_sets(st, &sets);
            CoTaskMemFree(st.pwcsName);
        }
        elements->Release();
        auto* e = new (std::nothrow) SetEnum(std::move(sets));
        if (!e) return STG_E_INSUFFICIENTMEMORY;
        *ppenum = e;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

private:
    ~PropertySetStorage() = default;

    // Opens the set stored under `name`: a stream, or a storage holding a
    // "CONTENTS" stream. STG_E_FILENOTFOUND when there is neither.
    HRESULT open_place(const std::u16string& name, DWORD mode, SetPlace* place) {
        HRESULT hr = storage_->OpenStream(name.c_str(), nullptr, stream_mode(mode), 0, &place->stream);
        if (hr != STG_E_FILENOTFOUND) return hr;
        hr = storage_->OpenStorage(name.c_str(), nullptr, stream_mode(mode), nullptr, 0, &place->own);
        if (FAILED(hr)) return hr;
        return place->own->OpenStream(kContents, nullptr, stream_mode(mode), 0, &place->stream);
    }

    HRESULT make_place(const std::u16string& name, DWORD mode, bool nonsimple, SetPlace* place) {
        const DWORD create = stream_mode(mode) | STGM_CREATE;
        if (!nonsimple) return storage_->CreateStream(name.c_str(), create, 0, 0, &place->stream);
        HRESULT hr = storage_->CreateStorage(name.c_str(), create, 0, 0, &place->own);
        if (FAILED(hr)) return hr;
        return place->own->CreateStream(kContents, create, 0, 0, &place->stream);
    }

    // The sets of one element that holds a property set (others are skipped).
    void add_sets(const STATSTG& st, std::vector<STATPROPSETSTG>* sets) {
        HeldPlace place;
        if (FAILED(open_place(st.pwcsName, STGM_READ, &place))) return;
        SetImage image;
        if (FAILED(load_named(place.stream, st.pwcsName, &image))) return;
        for (const Section& s : image.sections) {
            STATPROPSETSTG p{};
            p.fmtid = s.fmtid;
            p.clsid = image.clsid;
            p.grfFlags = s.code_page() == kCodePageUnicode ? 0 : PROPSETFLAG_ANSI;
            if (s.case_sensitive()) p.grfFlags |= PROPSETFLAG_CASE_SENSITIVE;
            if (place.own) p.grfFlags |= PROPSETFLAG_NONSIMPLE;
            p.mtime = st.mtime;
            p.ctime = st.ctime;
            p.atime = st.atime;
            p.dwOSVersion = image.os_version;
            sets->push_back(p);
        }
    }

    std::atomic<ULONG> refs_{1};
    IStorage* storage_;
    bool tear_off_;
};

}  // namespace

HRESULT make_property_set_storage(IStorage* storage, bool tear_off, void** out) {
    *out = nullptr;
    auto* p = new (std::nothrow) PropertySetStorage(storage, tear_off);
    if (!p) return E_OUTOFMEMORY;
    *out = static_cast<IPropertySetStorage*>(p);
    return S_OK;
}

}  // namespace kvprop

extern "C" {

HRESULT StgCreatePropSetStg(IStorage* pStorage, DWORD dwReserved, IPropertySetStorage** ppPropSetStg) try {
    if (!ppPropSetStg) return E_INVALIDARG;
    *ppPropSetStg = nullptr;
    if (!pStorage || dwReserved) return E_INVALIDARG;
    return kvprop::make_property_set_storage(pStorage, false, reinterpret_cast<void**>(ppPropSetStg));
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

// One set in a stream the caller holds, with no storage around it.
HRESULT StgCreatePropStg(IUnknown* pUnk, REFFMTID fmtid, const CLSID* pclsid, DWORD grfFlags, DWORD dwReserved,
                         IPropertyStorage** ppPropStg) try {
    if (!ppPropStg) return E_INVALIDARG;
    *ppPropStg = nullptr;
    if (!pUnk || dwReserved) return E_INVALIDARG;
    if (grfFlags & ~kvprop::kKnownSetFlags) return STG_E_INVALIDFLAG;
    if (grfFlags & PROPSETFLAG_NONSIMPLE) return STG_E_UNIMPLEMENTEDFUNCTION;
    IStream* stream = nullptr;
    if (FAILED(pUnk->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)))) return E_INVALIDARG;
    kvprop::SetImage image;
    image.os_version = kvprop::kOsVersion;
    image.clsid = pclsid ? *pclsid : GUID_NULL;
    if (grfFlags & PROPSETFLAG_CASE_SENSITIVE) image.version = 1;
    image.sections.push_back(kvprop::new_section(fmtid, grfFlags));
    kvprop::Bytes bytes;
    HRESULT hr = kvprop::serialise_set(image, &bytes);
    if (SUCCEEDED(hr)) hr = kvprop::write_set_stream(stream, bytes);
    kvprop::SetImage written;
    if (SUCCEEDED(hr)) hr = kvprop::parse_set(bytes.data(), bytes.size(), &written);
    kvprop::SetPlace place;
    place.stream = stream;
    if (SUCCEEDED(hr))
        hr = kvprop::make_property_storage(place, std::move(written), 0, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                           std::move(bytes), ppPropStg);
    stream->Release();
    return hr;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

HRESULT StgOpenPropStg(IUnknown* pUnk, REFFMTID fmtid, DWORD grfFlags, DWORD dwReserved,
                       IPropertyStorage** ppPropStg) try {
    if (!ppPropStg) return E_INVALIDARG;
    *ppPropStg = nullptr;
    if (!pUnk || dwReserved) return E_INVALIDARG;
    if (grfFlags & PROPSETFLAG_NONSIMPLE) return STG_E_UNIMPLEMENTEDFUNCTION;
    IStream* stream = nullptr;
    if (FAILED(pUnk->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)))) return E_INVALIDARG;
    kvprop::SetImage image;
    kvprop::Bytes stored;
    HRESULT hr = kvprop::load(stream, &image, &stored);
    if (SUCCEEDED(hr)) {
        size_t index = kvprop::section_index(fmtid, image);
        kvprop::SetPlace place;
        place.stream = stream;
        hr = index == SIZE_MAX ? STG_E_FILENOTFOUND
                               : kvprop::make_property_storage(place, std::move(image), index,
                                                               STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                                               std::move(stored), ppPropStg);
    }
    stream->Release();
    return hr;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

}  // extern "C"
