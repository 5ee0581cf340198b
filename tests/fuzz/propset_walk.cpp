#include "fuzz/propset_walk.h"

#include "propset/set_format.h"
#include "propset/value_codec.h"

#include <kvplatform/platform.h>

#include <cstring>
#include <vector>

namespace proptest {
namespace {

std::string hr_text(const char* what, HRESULT hr) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s: 0x%08X", what, unsigned(hr));
    return buf;
}

// Bytes that parsed, as the stream of a storage in memory that their first
// format id names, opened, enumerated, read and changed as a client would.
std::string walk_interfaces(const uint8_t* data, size_t size) {
    ILockBytes* lb = nullptr;
    IStorage* root = nullptr;
    IStream* s = nullptr;
    IPropertySetStorage* pss = nullptr;
    IPropertyStorage* ps = nullptr;
    std::string broken;
    // The set the stream says it holds (a wrong one gives STG_E_FILENOTFOUND).
    FMTID fmtid = FMTID_SummaryInformation;
    if (size >= 44) {
        fmtid.Data1 = uint32_t(data[28]) | uint32_t(data[29]) << 8 | uint32_t(data[30]) << 16 | uint32_t(data[31]) << 24;
        fmtid.Data2 = uint16_t(data[32] | data[33] << 8);
        fmtid.Data3 = uint16_t(data[34] | data[35] << 8);
        std::memcpy(fmtid.Data4, data + 36, 8);
    }
    OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
    FmtIdToPropStgName(&fmtid, name);
    if (FAILED(CreateILockBytesOnHGlobal(nullptr, TRUE, &lb)) ||
        FAILED(StgCreateDocfileOnILockBytes(lb, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &root)) ||
        FAILED(root->CreateStream(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                  0, &s)) ||
        FAILED(s->Write(data, ULONG(size), nullptr))) {
        broken = "setting up a storage failed";
    }
    if (s) s->Release();
    if (broken.empty() && FAILED(root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&pss))))
        broken = "no IPropertySetStorage";
    if (broken.empty()) {
        HRESULT hr = pss->Open(fmtid, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &ps);
        // The user-defined set is only ever a second section.
        if (FAILED(hr) && !(fmtid == FMTID_UserDefinedProperties && hr == STG_E_FILENOTFOUND))
            broken = hr_text("a set that parses did not open", hr);
    }
    if (ps) {
        IEnumSTATPROPSTG* en = nullptr;
        if (SUCCEEDED(ps->Enum(&en))) {
            STATPROPSTG st;
            std::vector<PROPSPEC> specs;
            while (en->Next(1, &st, nullptr) == S_OK) {
                PROPSPEC spec{};
                spec.ulKind = PRSPEC_PROPID;
                spec.propid = st.propid;
                specs.push_back(spec);
                CoTaskMemFree(st.lpwstrName);
            }
            en->Release();
            for (const PROPSPEC& spec : specs) {
                PROPVARIANT v;
                if (SUCCEEDED(ps->ReadMultiple(1, &spec, &v))) PropVariantClear(&v);
            }
            // A change and a rewrite of whatever was there.
            PROPSPEC title{};
            title.ulKind = PRSPEC_PROPID;
            title.propid = PIDSI_TITLE;
            PROPVARIANT t;
            PropVariantInit(&t);
            t.vt = VT_LPWSTR;
            t.pwszVal = const_cast<LPWSTR>(u"fuzz");
            HRESULT hr = ps->WriteMultiple(1, &title, &t, PID_FIRST_USABLE);
            if (FAILED(hr) && hr != STG_E_MEDIUMFULL) broken = hr_text("rewriting a set that opened", hr);
        }
        ps->Release();
    }
    if (pss) pss->Release();
    if (root) root->Release();
    if (lb) lb->Release();
    return broken;
}

}  // namespace

std::string walk_set(const uint8_t* data, size_t size) {
    kvprop::SetImage image;
    HRESULT hr = kvprop::parse_set(data, size, &image);
    if (FAILED(hr)) return hr == STG_E_INVALIDHEADER ? std::string() : hr_text("parse refused with", hr);
    for (const kvprop::Section& s : image.sections) {
        for (const kvprop::RawProperty& p : s.properties) {
            if (!kvprop::is_known_type(s.type_of(p))) continue;
            PROPVARIANT v;
            hr = kvprop::decode_value(s.value(p), p.size, s.code_page(), &v);
            if (hr == HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)) continue;
            if (FAILED(hr)) return hr_text("a measured value did not decode", hr);
            PROPVARIANT copy;
            if (FAILED(PropVariantCopy(&copy, &v))) return "a decoded value did not copy";
            kvprop::Bytes again;
            hr = kvprop::encode_value(v, s.code_page(), &again);
            PropVariantClear(&v);
            PropVariantClear(&copy);
            if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION))
                return hr_text("a decoded value did not encode", hr);
        }
    }
    kvprop::Bytes first, second, third;
    if (FAILED(hr = kvprop::serialise_set(image, &first))) return hr_text("serialising what parsed", hr);
    kvprop::SetImage reread;
    if (FAILED(hr = kvprop::parse_set(first.data(), first.size(), &reread))) return hr_text("re-reading our own", hr);
    for (kvprop::Section& s : reread.sections) s.changed = true;
    if (FAILED(hr = kvprop::serialise_set(reread, &second))) return hr_text("rewriting every section", hr);
    kvprop::SetImage rewritten;
    if (FAILED(hr = kvprop::parse_set(second.data(), second.size(), &rewritten)))
        return hr_text("re-reading a rewrite", hr);
    for (kvprop::Section& s : rewritten.sections) s.changed = true;
    if (FAILED(hr = kvprop::serialise_set(rewritten, &third))) return hr_text("rewriting again", hr);
    if (third != second) return "a rewrite of a rewrite differs";
    return size <= 65536 ? walk_interfaces(data, size) : std::string();
}

}  // namespace proptest
