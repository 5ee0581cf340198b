// IPropertySetStorage over any IStorage, its IEnumSTATPROPSETSTG, and the
// entry points StgCreatePropSetStg, StgCreatePropStg and StgOpenPropStg.
//
// Each set is the stream its format id names (FmtIdToPropStgName). The
// Document Summary set and the user-defined set share one stream, as its
// first and second section: creating one keeps the other byte for byte, and
// the user-defined set is found only in a second section. The engine's
// storages hand this object out as a tear-off whose identity is the storage.
#include "propset/propset_objects.h"

#include "com/unknown_object.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace kvprop {
namespace {

constexpr DWORD kKnownSetFlags = PROPSETFLAG_NONSIMPLE | PROPSETFLAG_ANSI | PROPSETFLAG_UNBUFFERED |
                                 PROPSETFLAG_CASE_SENSITIVE;

bool mode_writes(DWORD mode) { return (mode & 3) == STGM_WRITE || (mode & 3) == STGM_READWRITE; }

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
    if (fmtid == FMTID_UserDefinedProperties)
        return image.sections.size() == 2 && image.sections[1].fmtid == fmtid ? 1 : SIZE_MAX;
    return !image.sections.empty() && image.sections[0].fmtid == fmtid ? 0 : SIZE_MAX;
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

HRESULT load(IStream* stream, SetImage* image) {
    Bytes bytes;
    if (HRESULT hr = read_set_stream(stream, &bytes); FAILED(hr)) return hr;
    return parse_set(bytes.data(), bytes.size(), image);
}

class SetEnum final : public kv::UnknownObject<kv::Face<IEnumSTATPROPSETSTG, IID_IEnumSTATPROPSETSTG>> {
public:
    explicit SetEnum(std::vector<STATPROPSETSTG> items) : items_(std::move(items)) {}

    STDMETHOD(Next)(ULONG celt, STATPROPSETSTG* rgelt, ULONG* pceltFetched) override {
        if (!rgelt || (celt != 1 && !pceltFetched)) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(mutex_);
        ULONG n = 0;
        for (; n < celt && next_ < items_.size(); ++n) rgelt[n] = items_[next_++];
        if (pceltFetched) *pceltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHOD(Skip)(ULONG celt) override {
        std::lock_guard<std::mutex> g(mutex_);
        size_t left = items_.size() - next_;
        next_ += celt < left ? celt : left;
        return celt <= left ? S_OK : S_FALSE;
    }
    STDMETHOD(Reset)() override {
        std::lock_guard<std::mutex> g(mutex_);
        next_ = 0;
        return S_OK;
    }
    STDMETHOD(Clone)(IEnumSTATPROPSETSTG** ppenum) override {
        if (!ppenum) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(mutex_);
        auto* e = new (std::nothrow) SetEnum(items_);
        if (!e) return STG_E_INSUFFICIENTMEMORY;
        e->next_ = next_;
        *ppenum = e;
        return S_OK;
    }

private:
    std::mutex mutex_;
    std::vector<STATPROPSETSTG> items_;
    size_t next_ = 0;
};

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
                      IPropertyStorage** ppprstg) override {
        if (!ppprstg) return STG_E_INVALIDPOINTER;
        *ppprstg = nullptr;
        if (grfFlags & ~kKnownSetFlags) return STG_E_INVALIDFLAG;
        // Sets stored as storages (with streams as values) are not made here.
        if (grfFlags & PROPSETFLAG_NONSIMPLE) return STG_E_UNIMPLEMENTEDFUNCTION;
        if (!mode_writes(grfMode)) return STG_E_INVALIDFLAG;
        const std::u16string name = stream_name(rfmtid);
        const bool shared = rfmtid == FMTID_DocSummaryInformation || rfmtid == FMTID_UserDefinedProperties;

        IStream* stream = nullptr;
        SetImage image;
        HRESULT hr = storage_->OpenStream(name.c_str(), nullptr, stream_mode(grfMode), 0, &stream);
        bool existing = SUCCEEDED(hr);
        if (!existing && hr != STG_E_FILENOTFOUND) return hr;
        bool readable = existing && SUCCEEDED(load(stream, &image));
        // Without STGM_CREATE an existing stream is kept, unless the set is
        // the missing section of the shared stream.
        bool adds_section = shared && readable && section_index(rfmtid, image) == SIZE_MAX;
        if (existing && !(grfMode & STGM_CREATE) && !adds_section) {
            stream->Release();
            return STG_E_FILEALREADYEXISTS;
        }
        if (!existing) {
            hr = storage_->CreateStream(name.c_str(), stream_mode(grfMode) | STGM_CREATE, 0, 0, &stream);
            if (FAILED(hr)) return hr;
        }

        Section fresh = new_section(rfmtid, grfFlags);
        size_t index;
        if (shared && readable) {
            // The other section of the shared stream stays as it is.
            if (rfmtid == FMTID_UserDefinedProperties) {
                image.sections.resize(1);
                image.sections.push_back(std::move(fresh));
                index = 1;
            } else {
                image.sections[0] = std::move(fresh);
                index = 0;
            }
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

        Bytes bytes;
        hr = serialise_set(image, &bytes);
        if (SUCCEEDED(hr)) hr = write_set_stream(stream, bytes);
        if (SUCCEEDED(hr)) {
            // What was written is now the stream's content: sections are "as read".
            SetImage written;
            hr = parse_set(bytes.data(), bytes.size(), &written);
            if (SUCCEEDED(hr))
                hr = make_property_storage(stream, storage_, name, std::move(written), index, grfMode, ppprstg);
        }
        stream->Release();
        return hr;
    }

    STDMETHOD(Open)(REFFMTID rfmtid, DWORD grfMode, IPropertyStorage** ppprstg) override {
        if (!ppprstg) return STG_E_INVALIDPOINTER;
        *ppprstg = nullptr;
        const std::u16string name = stream_name(rfmtid);
        IStream* stream = nullptr;
        HRESULT hr = storage_->OpenStream(name.c_str(), nullptr, stream_mode(grfMode), 0, &stream);
        if (FAILED(hr)) return hr;
        SetImage image;
        hr = load(stream, &image);
        if (SUCCEEDED(hr)) {
            size_t index = section_index(rfmtid, image);
            hr = index == SIZE_MAX ? STG_E_FILENOTFOUND
                                   : make_property_storage(stream, storage_, name, std::move(image), index, grfMode,
                                                           ppprstg);
        }
        stream->Release();
        return hr;
    }

    STDMETHOD(Delete)(REFFMTID rfmtid) override {
        const std::u16string name = stream_name(rfmtid);
        if (rfmtid != FMTID_UserDefinedProperties) return storage_->DestroyElement(name.c_str());
        // The user-defined set leaves its stream; the Document Summary set stays.
        IStream* stream = nullptr;
        HRESULT hr = storage_->OpenStream(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stream);
        if (FAILED(hr)) return hr;
        SetImage image;
        hr = load(stream, &image);
        if (SUCCEEDED(hr) && section_index(rfmtid, image) == SIZE_MAX) hr = STG_E_FILENOTFOUND;
        if (SUCCEEDED(hr)) {
            image.sections.resize(1);
            Bytes bytes;
            hr = serialise_set(image, &bytes);
            if (SUCCEEDED(hr)) hr = write_set_stream(stream, bytes);
        }
        stream->Release();
        return hr;
    }

    STDMETHOD(Enum)(IEnumSTATPROPSETSTG** ppenum) override {
        if (!ppenum) return STG_E_INVALIDPOINTER;
        *ppenum = nullptr;
        IEnumSTATSTG* elements = nullptr;
        if (HRESULT hr = storage_->EnumElements(0, nullptr, 0, &elements); FAILED(hr)) return hr;
        std::vector<STATPROPSETSTG> sets;
        STATSTG st;
        while (elements->Next(1, &st, nullptr) == S_OK) {
            FMTID fmtid;
            bool is_set = st.type == STGTY_STREAM && st.pwcsName && st.pwcsName[0] == 5 &&
                          SUCCEEDED(PropStgNameToFmtId(st.pwcsName, &fmtid));
            if (is_set) add_sets(st, &sets);
            CoTaskMemFree(st.pwcsName);
        }
        elements->Release();
        auto* e = new (std::nothrow) SetEnum(std::move(sets));
        if (!e) return STG_E_INSUFFICIENTMEMORY;
        *ppenum = e;
        return S_OK;
    }

private:
    ~PropertySetStorage() = default;

    // The sets of one stream that parses as a property set (others are skipped).
    void add_sets(const STATSTG& st, std::vector<STATPROPSETSTG>* sets) {
        IStream* stream = nullptr;
        if (FAILED(storage_->OpenStream(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream))) return;
        SetImage image;
        if (SUCCEEDED(load(stream, &image))) {
            for (const Section& s : image.sections) {
                STATPROPSETSTG p{};
                p.fmtid = s.fmtid;
                p.clsid = image.clsid;
                p.grfFlags = s.code_page() == kCodePageUnicode ? 0 : PROPSETFLAG_ANSI;
                if (s.case_sensitive()) p.grfFlags |= PROPSETFLAG_CASE_SENSITIVE;
                p.mtime = st.mtime;
                p.ctime = st.ctime;
                p.atime = st.atime;
                p.dwOSVersion = image.os_version;
                sets->push_back(p);
            }
        }
        stream->Release();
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

HRESULT StgCreatePropSetStg(IStorage* pStorage, DWORD dwReserved, IPropertySetStorage** ppPropSetStg) {
    if (!ppPropSetStg) return E_INVALIDARG;
    *ppPropSetStg = nullptr;
    if (!pStorage || dwReserved) return E_INVALIDARG;
    return kvprop::make_property_set_storage(pStorage, false, reinterpret_cast<void**>(ppPropSetStg));
}

// One set in a stream the caller holds, with no storage around it.
HRESULT StgCreatePropStg(IUnknown* pUnk, REFFMTID fmtid, const CLSID* pclsid, DWORD grfFlags, DWORD dwReserved,
                         IPropertyStorage** ppPropStg) {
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
    if (SUCCEEDED(hr))
        hr = kvprop::make_property_storage(stream, nullptr, std::u16string(), std::move(written), 0,
                                           STGM_READWRITE | STGM_SHARE_EXCLUSIVE, ppPropStg);
    stream->Release();
    return hr;
}

HRESULT StgOpenPropStg(IUnknown* pUnk, REFFMTID fmtid, DWORD grfFlags, DWORD dwReserved,
                       IPropertyStorage** ppPropStg) {
    if (!ppPropStg) return E_INVALIDARG;
    *ppPropStg = nullptr;
    if (!pUnk || dwReserved) return E_INVALIDARG;
    if (grfFlags & PROPSETFLAG_NONSIMPLE) return STG_E_UNIMPLEMENTEDFUNCTION;
    IStream* stream = nullptr;
    if (FAILED(pUnk->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)))) return E_INVALIDARG;
    kvprop::SetImage image;
    HRESULT hr = kvprop::load(stream, &image);
    if (SUCCEEDED(hr)) {
        size_t index = kvprop::section_index(fmtid, image);
        hr = index == SIZE_MAX ? STG_E_FILENOTFOUND
                               : kvprop::make_property_storage(stream, nullptr, std::u16string(), std::move(image),
                                                               index, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                                               ppPropStg);
    }
    stream->Release();
    return hr;
}

}  // extern "C"
