// Helpers of the compound-file verification programs (see cfb_util.h).
#include "interop/cfb_util.h"

#include "support/utf.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace cfbtest {

std::u16string w(const std::string& s) { return kvtest::u16(s); }

std::string narrow(const std::u16string& s) { return kvtest::u8(s); }

std::string narrow(const char16_t* s) { return s ? narrow(std::u16string(s)) : std::string(); }

namespace {
struct NamedCode {
    const char* name;
    HRESULT hr;
};
#define KVCFB_CODE(x) {#x, x}
const NamedCode kCodes[] = {
    KVCFB_CODE(S_OK), KVCFB_CODE(S_FALSE), KVCFB_CODE(E_UNEXPECTED), KVCFB_CODE(E_NOTIMPL),
    KVCFB_CODE(E_OUTOFMEMORY), KVCFB_CODE(E_INVALIDARG), KVCFB_CODE(E_NOINTERFACE), KVCFB_CODE(E_POINTER),
    KVCFB_CODE(E_FAIL), KVCFB_CODE(E_ACCESSDENIED),
    KVCFB_CODE(STG_E_INVALIDFUNCTION), KVCFB_CODE(STG_E_FILENOTFOUND), KVCFB_CODE(STG_E_PATHNOTFOUND),
    KVCFB_CODE(STG_E_TOOMANYOPENFILES), KVCFB_CODE(STG_E_ACCESSDENIED), KVCFB_CODE(STG_E_INVALIDHANDLE),
    KVCFB_CODE(STG_E_INSUFFICIENTMEMORY), KVCFB_CODE(STG_E_INVALIDPOINTER), KVCFB_CODE(STG_E_NOMOREFILES),
    KVCFB_CODE(STG_E_DISKISWRITEPROTECTED), KVCFB_CODE(STG_E_SEEKERROR), KVCFB_CODE(STG_E_WRITEFAULT),
    KVCFB_CODE(STG_E_READFAULT), KVCFB_CODE(STG_E_SHAREVIOLATION), KVCFB_CODE(STG_E_LOCKVIOLATION),
    KVCFB_CODE(STG_E_FILEALREADYEXISTS), KVCFB_CODE(STG_E_INVALIDPARAMETER), KVCFB_CODE(STG_E_MEDIUMFULL),
    KVCFB_CODE(STG_E_PROPSETMISMATCHED), KVCFB_CODE(STG_E_ABNORMALAPIEXIT), KVCFB_CODE(STG_E_INVALIDHEADER),
    KVCFB_CODE(STG_E_INVALIDNAME), KVCFB_CODE(STG_E_UNKNOWN), KVCFB_CODE(STG_E_UNIMPLEMENTEDFUNCTION),
    KVCFB_CODE(STG_E_INVALIDFLAG), KVCFB_CODE(STG_E_INUSE), KVCFB_CODE(STG_E_NOTCURRENT),
    KVCFB_CODE(STG_E_REVERTED), KVCFB_CODE(STG_E_CANTSAVE), KVCFB_CODE(STG_E_OLDFORMAT),
    KVCFB_CODE(STG_E_OLDDLL), KVCFB_CODE(STG_E_SHAREREQUIRED), KVCFB_CODE(STG_E_NOTFILEBASEDSTORAGE),
    KVCFB_CODE(STG_E_EXTANTMARSHALLINGS), KVCFB_CODE(STG_E_DOCFILECORRUPT), KVCFB_CODE(STG_E_BADBASEADDRESS),
    KVCFB_CODE(STG_E_DOCFILETOOLARGE), KVCFB_CODE(STG_E_NOTSIMPLEFORMAT), KVCFB_CODE(STG_E_INCOMPLETE),
    KVCFB_CODE(STG_E_TERMINATED), KVCFB_CODE(STG_S_CONVERTED),
};
#undef KVCFB_CODE
}  // namespace

std::string hr_name(HRESULT hr) {
    for (const auto& c : kCodes) {
        if (c.hr == hr) return c.name;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
    return buf;
}

bool hr_from_name(const std::string& name, HRESULT* out) {
    for (const auto& c : kCodes) {
        if (name == c.name) {
            *out = c.hr;
            return true;
        }
    }
    return false;
}

std::string sha256_hex(const void* data, size_t size) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string guid_string(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

GUID guid_from_string(const std::string& text) {
    GUID g{};
    unsigned d[11] = {};
    std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
                &d[6], &d[7], &d[8], &d[9], &d[10]);
    g.Data1 = d[0];
    g.Data2 = WORD(d[1]);
    g.Data3 = WORD(d[2]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = BYTE(d[3 + i]);
    return g;
}

uint64_t filetime_value(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

FILETIME filetime_of(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }

std::vector<uint8_t> pattern(uint64_t seed, size_t size) {
    // xorshift64*: cheap, and no two sectors of a stream look alike.
    std::vector<uint8_t> out(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x1234567ull;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        uint64_t v = x * 0x2545F4914F6CDD1Dull;
        std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
    }
    return out;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string element_json(const Element& e, bool with_times) {
    std::string s = "{\"path\": " + json_string(e.path) + ", \"type\": \"" +
                    (e.type == STGTY_STREAM ? "stream" : e.type == STGTY_STORAGE ? "storage" : "other") +
                    "\", \"clsid\": \"" + guid_string(e.clsid) + "\", \"state\": " + std::to_string(e.state);
    if (e.type == STGTY_STREAM) s += ", \"size\": " + std::to_string(e.size) + ", \"sha256\": \"" + e.sha256 + "\"";
    if (with_times) s += ", \"ctime\": " + std::to_string(e.ctime) + ", \"mtime\": " + std::to_string(e.mtime);
    return s + "}";
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

namespace {
HRESULT read_whole(IStream* stm, uint64_t expected, std::vector<uint8_t>* out) {
    out->clear();
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stm->Read(buf.data(), ULONG(buf.size()), &got);
        if (FAILED(hr)) return hr;
        out->insert(out->end(), buf.begin(), buf.begin() + got);
        if (got == 0 || out->size() > expected) break;
    }
    return S_OK;
}
}  // namespace

HRESULT list_tree(IStorage* root, std::vector<Element>* out, std::string* where, DWORD child_mode) {
    // Depth first; every ancestor of the storage being listed stays open,
    // since releasing a storage reverts what was opened below it.
    struct Frame {
        Ref<IStorage> stg;
        Ref<IEnumSTATSTG> en;
        std::string prefix;
    };
    std::vector<Frame> stack;
    root->AddRef();
    stack.push_back({Ref<IStorage>(root), Ref<IEnumSTATSTG>(), ""});
    while (!stack.empty()) {
        Frame& cur = stack.back();
        HRESULT hr;
        if (!cur.en) {
            hr = cur.stg->EnumElements(0, nullptr, 0, cur.en.put());
            if (FAILED(hr)) {
                *where = "EnumElements " + cur.prefix;
                return hr;
            }
        }
        STATSTG st{};
        ULONG got = 0;
        hr = cur.en->Next(1, &st, &got);
        if (FAILED(hr)) {
            *where = "Next in " + cur.prefix;
            return hr;
        }
        if (got == 0) {
            stack.pop_back();
            continue;
        }
        std::u16string name = st.pwcsName ? st.pwcsName : u"";
        CoTaskMemFree(st.pwcsName);
        Element e;
        e.path = cur.prefix + narrow(name);
        e.type = st.type;
        e.size = st.cbSize.QuadPart;
        e.clsid = st.clsid;
        e.state = st.grfStateBits;
        e.ctime = filetime_value(st.ctime);
        e.mtime = filetime_value(st.mtime);
        if (st.type == STGTY_STREAM) {
            Ref<IStream> stm;
            hr = cur.stg->OpenStream(name.c_str(), nullptr, child_mode, 0, stm.put());
            if (FAILED(hr)) {
                *where = "OpenStream " + e.path;
                return hr;
            }
            std::vector<uint8_t> data;
            hr = read_whole(stm.get(), e.size, &data);
            if (FAILED(hr)) {
                *where = "Read " + e.path;
                return hr;
            }
            if (data.size() != e.size) {
                *where = "Read " + e.path + ": " + std::to_string(data.size()) + " bytes, Stat says " +
                         std::to_string(e.size);
                return E_UNEXPECTED;
            }
            e.sha256 = sha256_hex(data.data(), data.size());
            out->push_back(e);
        } else if (st.type == STGTY_STORAGE) {
            Ref<IStorage> sub;
            hr = cur.stg->OpenStorage(name.c_str(), nullptr, child_mode, nullptr, 0, sub.put());
            if (FAILED(hr)) {
                *where = "OpenStorage " + e.path;
                return hr;
            }
            STATSTG sst{};
            if (SUCCEEDED(sub->Stat(&sst, STATFLAG_NONAME))) {
                e.clsid = sst.clsid;
                e.state = sst.grfStateBits;
            }
            out->push_back(e);
            stack.push_back({std::move(sub), Ref<IEnumSTATSTG>(), e.path + "/"});  // `cur` is not used after this
        } else {
            out->push_back(e);
        }
    }
    return S_OK;
}

HRESULT put_stream(IStorage* parent, const std::u16string& name, const void* data, size_t size) {
    Ref<IStream> stm;
    HRESULT hr = parent->CreateStream(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0,
                                      stm.put());
    if (FAILED(hr)) return hr;
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ULONG chunk = ULONG(std::min<size_t>(size, 1u << 20));
        ULONG written = 0;
        hr = stm->Write(p, chunk, &written);
        if (FAILED(hr)) return hr;
        if (written != chunk) return STG_E_WRITEFAULT;
        p += chunk;
        size -= chunk;
    }
    return S_OK;
}

HRESULT get_stream(IStorage* parent, const std::u16string& name, std::vector<uint8_t>* out) {
    Ref<IStream> stm;
    HRESULT hr = parent->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.put());
    if (FAILED(hr)) return hr;
    STATSTG st{};
    hr = stm->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    return read_whole(stm.get(), st.cbSize.QuadPart, out);
}

HRESULT lockbytes_with(const void* data, size_t size, Ref<ILockBytes>* out) {
    HRESULT hr = CreateILockBytesOnHGlobal(nullptr, TRUE, out->put());
    if (FAILED(hr)) return hr;
    if (size == 0) return S_OK;
    ULARGE_INTEGER at{};
    ULONG written = 0;
    hr = (*out)->WriteAt(at, data, ULONG(size), &written);
    if (FAILED(hr)) return hr;
    return written == size ? S_OK : STG_E_WRITEFAULT;
}

HRESULT lockbytes_contents(ILockBytes* lb, std::vector<uint8_t>* out) {
    STATSTG st{};
    HRESULT hr = lb->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    out->assign(size_t(st.cbSize.QuadPart), 0);
    ULONG got = 0;
    ULARGE_INTEGER at{};
    hr = lb->ReadAt(at, out->data(), ULONG(out->size()), &got);
    if (FAILED(hr)) return hr;
    out->resize(got);
    return S_OK;
}

namespace {
void collect(void* context, const char* problem) {
    static_cast<std::vector<std::string>*>(context)->push_back(problem ? problem : "");
}
}  // namespace

HRESULT check_file(const std::string& path, std::vector<std::string>* problems) {
    std::u16string name = w(path);
    return KvCheckCompoundFile(name.c_str(), collect, problems);
}

HRESULT check_lockbytes(ILockBytes* lb, std::vector<std::string>* problems) {
    return KvCheckCompoundFileOnILockBytes(lb, collect, problems);
}

}  // namespace cfbtest
