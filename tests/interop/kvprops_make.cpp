// kvprops-make: writes property sets into a new compound file through this
// platform, from a spec on standard input, so the interop tests keep one
// description of what was written and compare the peers' readings with it.
//
//   kvprops-make FILE < SPEC          a new file
//   kvprops-make --edit FILE < SPEC   changes to a file that exists
//
// SPEC lines (fields separated by tabs; texts are hex-encoded UTF-8):
//   set FMTID FLAGS          create a set (FLAGS as PROPSETFLAG_* bits)
//   open FMTID               open a set that exists
//   name ID TEXT             name a property
//   prop ID TYPE VALUE       write a value; TYPE is one of i1 ui1 i2 ui2 i4
//                            ui4 i8 ui8 r4 r8 bool cy date filetime error
//                            lpstr lpwstr bstr clsid blob cf vlpstr vi4
//                            vvariant (cf: FORMAT,HEX; vectors: items split
//                            by commas; vvariant items TYPE:VALUE)
//   end                      commit and release the set
//   raw NAME BYTES           a stream of the given bytes (NAME hex UTF-8,
//                            BYTES hex), for layouts this platform never writes
// VT_LPSTR texts go through the ANSI code page (KVSTG_ACP).
#include <kvplatform/platform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/utf.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "kvprops-make: %s\n", what.c_str());
    std::exit(1);
}

void check(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " failed: 0x%08X", unsigned(hr));
        fail(what + buf);
    }
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

template <class T>
T* task(size_t n) {
    return static_cast<T*>(CoTaskMemAlloc(n ? n * sizeof(T) : 1));
}

char* ansi(const std::string& hex_utf8) {
    std::u16string w = kvtest::u16(unhex(hex_utf8));
    int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(w.c_str()), -1, nullptr, 0, nullptr, nullptr);
    char* p = task<char>(size_t(n));
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(w.c_str()), -1, p, n, nullptr, nullptr);
    return p;
}

char16_t* wide(const std::string& hex_utf8) {
    std::u16string w = kvtest::u16(unhex(hex_utf8));
    char16_t* p = task<char16_t>(w.size() + 1);
    std::memcpy(p, w.c_str(), (w.size() + 1) * 2);
    return p;
}

GUID guid(const std::string& text) {
    GUID g;
    std::u16string w = kvtest::u16(text);
    check(CLSIDFromString(w.c_str(), &g), "guid " + text);
    return g;
}

// Fills `v` from TYPE and VALUE.
void parse_value(const std::string& type, const std::string& text, PROPVARIANT* v) {
    PropVariantInit(v);
    auto i64 = [&] { return std::stoll(text); };
    auto u64 = [&] { return std::stoull(text); };
    if (type == "i1") { v->vt = VT_I1; v->cVal = CHAR(i64()); }
    else if (type == "ui1") { v->vt = VT_UI1; v->bVal = UCHAR(u64()); }
    else if (type == "i2") { v->vt = VT_I2; v->iVal = SHORT(i64()); }
    else if (type == "ui2") { v->vt = VT_UI2; v->uiVal = USHORT(u64()); }
    else if (type == "bool") { v->vt = VT_BOOL; v->boolVal = VARIANT_BOOL(i64()); }
    else if (type == "i4") { v->vt = VT_I4; v->lVal = LONG(i64()); }
    else if (type == "ui4") { v->vt = VT_UI4; v->ulVal = ULONG(u64()); }
    else if (type == "error") { v->vt = VT_ERROR; v->ulVal = ULONG(u64()); }
    else if (type == "i8") { v->vt = VT_I8; v->hVal.QuadPart = i64(); }
    else if (type == "ui8") { v->vt = VT_UI8; v->uhVal.QuadPart = u64(); }
    else if (type == "cy") { v->vt = VT_CY; v->cyVal.int64 = i64(); }
    else if (type == "filetime") { v->vt = VT_FILETIME; v->uhVal.QuadPart = u64(); }
    else if (type == "r4") { v->vt = VT_R4; v->fltVal = std::stof(text); }
    else if (type == "r8") { v->vt = VT_R8; v->dblVal = std::stod(text); }
    else if (type == "date") { v->vt = VT_DATE; v->date = std::stod(text); }
    else if (type == "lpstr") { v->vt = VT_LPSTR; v->pszVal = ansi(text); }
    else if (type == "lpwstr") { v->vt = VT_LPWSTR; v->pwszVal = wide(text); }
    else if (type == "bstr") {
        v->vt = VT_BSTR;
        std::u16string w = kvtest::u16(unhex(text));
        v->bstrVal = SysAllocStringLen(w.data(), UINT(w.size()));
    } else if (type == "clsid") {
        v->vt = VT_CLSID;
        v->puuid = task<CLSID>(1);
        *v->puuid = guid(text);
    } else if (type == "blob") {
        std::string b = unhex(text);
        v->vt = VT_BLOB;
        v->blob.cbSize = ULONG(b.size());
        v->blob.pBlobData = task<BYTE>(b.size());
        std::memcpy(v->blob.pBlobData, b.data(), b.size());
    } else if (type == "cf") {
        auto parts = split(text, ',');
        std::string b = unhex(parts.at(1));
        v->vt = VT_CF;
        v->pclipdata = task<CLIPDATA>(1);
        v->pclipdata->cbSize = ULONG(4 + b.size());
        v->pclipdata->ulClipFmt = LONG(std::stol(parts.at(0)));
        v->pclipdata->pClipData = task<BYTE>(b.size());
        std::memcpy(v->pclipdata->pClipData, b.data(), b.size());
    } else if (type == "vlpstr") {
        auto items = split(text, ',');
        v->vt = VT_VECTOR | VT_LPSTR;
        v->calpstr.cElems = ULONG(items.size());
        v->calpstr.pElems = task<LPSTR>(items.size());
        for (size_t i = 0; i < items.size(); ++i) v->calpstr.pElems[i] = ansi(items[i]);
    } else if (type == "vi4") {
        auto items = split(text, ',');
        v->vt = VT_VECTOR | VT_I4;
        v->cal.cElems = ULONG(items.size());
        v->cal.pElems = task<LONG>(items.size());
        for (size_t i = 0; i < items.size(); ++i) v->cal.pElems[i] = LONG(std::stol(items[i]));
    } else if (type == "vvariant") {
        auto items = split(text, ',');
        v->vt = VT_VECTOR | VT_VARIANT;
        v->capropvar.cElems = ULONG(items.size());
        v->capropvar.pElems = task<PROPVARIANT>(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            size_t colon = items[i].find(':');
            parse_value(items[i].substr(0, colon), items[i].substr(colon + 1), &v->capropvar.pElems[i]);
        }
    } else {
        fail("unknown type " + type);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool edit = argc == 3 && std::strcmp(argv[1], "--edit") == 0;
    if (argc != 2 && !edit) fail("usage: kvprops-make [--edit] FILE < SPEC");
    std::u16string path = kvtest::u16(argv[argc - 1]);
    IStorage* root = nullptr;
    if (edit)
        check(StgOpenStorage(path.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &root), "open");
    else
        check(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &root),
              "create");
    IPropertySetStorage* pss = nullptr;
    check(root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&pss)), "property sets");
    IPropertyStorage* ps = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto f = split(line, '\t');
        if (f[0] == "set") {
            check(pss->Create(guid(f.at(1)), nullptr, DWORD(std::stoul(f.at(2))),
                              STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &ps),
                  "create set " + f[1]);
        } else if (f[0] == "open") {
            check(pss->Open(guid(f.at(1)), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &ps), "open set " + f[1]);
        } else if (f[0] == "name") {
            PROPID id = PROPID(std::stoul(f.at(1)));
            char16_t* n = wide(f.at(2));
            LPOLESTR names[1] = {n};
            check(ps->WritePropertyNames(1, &id, names), "name " + f[1]);
            CoTaskMemFree(n);
        } else if (f[0] == "prop") {
            PROPSPEC spec{};
            spec.ulKind = PRSPEC_PROPID;
            spec.propid = PROPID(std::stoul(f.at(1)));
            PROPVARIANT v;
            parse_value(f.at(2), f.size() > 3 ? f[3] : "", &v);
            check(ps->WriteMultiple(1, &spec, &v, PID_FIRST_USABLE), "prop " + f[1]);
            PropVariantClear(&v);
        } else if (f[0] == "raw") {
            std::u16string name = kvtest::u16(unhex(f.at(1)));
            std::string bytes = unhex(f.at(2));
            IStream* s = nullptr;
            check(root->CreateStream(name.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s),
                  "raw stream");
            check(s->Write(bytes.data(), ULONG(bytes.size()), nullptr), "raw write");
            s->Release();
        } else if (f[0] == "end") {
            check(ps->Commit(STGC_DEFAULT), "commit");
            ps->Release();
            ps = nullptr;
        } else {
            fail("unknown line " + line);
        }
    }
    if (ps) ps->Release();
    pss->Release();
    check(root->Commit(STGC_DEFAULT), "commit file");
    root->Release();
    return 0;
}
