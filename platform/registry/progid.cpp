// ProgIDs and class ids through the registry's keys:
//   CLSID\{clsid}\ProgID        default value: the class's ProgID
//   <ProgID>\CLSID              default value: the class id in braces
//   <ProgID>\CurVer             default value: the current versioned ProgID,
//                               followed when the key has no CLSID of its own
#include "com/text_util.h"
#include "registry/registry_store.h"
#include "com/entry_guard.h"

#include <kvplatform/registry.h>
#include <kvplatform/unknown.h>

#include <cstring>

namespace {

using kv::reg::Key;

// The default text value of `key`, empty when there is none.
std::u16string default_text(const Key* key) {
    if (!key) return std::u16string();
    const kv::reg::Value* v = key->value(u"");
    return v && v->is_text() ? v->text : std::u16string();
}

constexpr int kMaxCurVerHops = 8;

}  // namespace

extern "C" {

KVAPI HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) try {
    if (!lplpszProgID) return E_INVALIDARG;
    *lplpszProgID = nullptr;
    kv::reg::clear_message();
    kv::reg::Snapshot snap = kv::reg::read();
    if (snap.status != ERROR_SUCCESS) return kv::reg::hresult_for(snap.status, REGDB_E_READREGDB);
    OLECHAR braced[39];
    StringFromGUID2(clsid, braced, 39);
    std::u16string progid = default_text(kv::reg::find(*snap.root, {u"CLSID", braced, u"ProgID"}));
    if (progid.empty()) return REGDB_E_CLASSNOTREG;
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((progid.size() + 1) * sizeof(OLECHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::memcpy(out, progid.c_str(), (progid.size() + 1) * sizeof(OLECHAR));
    *lplpszProgID = out;
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) try {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = GUID_NULL;
    kv::reg::clear_message();
    std::u16string progid = lpszProgID;
    // A ProgID is one key name: a path would reach into other keys.
    if (progid.empty() || progid.find(u'\\') != std::u16string::npos) return CO_E_CLASSSTRING;
    kv::reg::Snapshot snap = kv::reg::read();
    if (snap.status != ERROR_SUCCESS) return kv::reg::hresult_for(snap.status, REGDB_E_READREGDB);
    for (int hop = 0; hop <= kMaxCurVerHops; ++hop) {
        const Key* key = snap.root->child(progid);
        if (!key) return CO_E_CLASSSTRING;
        std::u16string text = default_text(key->child(u"CLSID"));
        if (!text.empty()) {
            GUID g;
            if (text[0] != u'{' || FAILED(CLSIDFromString(text.c_str(), &g))) return CO_E_CLASSSTRING;
            *lpclsid = g;
            return S_OK;
        }
        progid = default_text(key->child(u"CurVer"));
        if (progid.empty() || progid.find(u'\\') != std::u16string::npos) return CO_E_CLASSSTRING;
    }
    return CO_E_CLASSSTRING;  // a CurVer chain that does not end
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

}  // extern "C"
