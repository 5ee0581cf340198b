// Small helpers shared by the compound-file verification programs (interop
// tools, corpus and fuzz replays, crash and share-mode tests, benchmarks).
// They use only the platform's public storage API, never engine internals.
#pragma once

#include <kvplatform/platform.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cfbtest {

// One interface reference: released on destruction, moved not copied.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) { reset(); p_ = std::exchange(o.p_, nullptr); }
        return *this;
    }
    ~Ref() { reset(); }
    void reset() { if (p_) std::exchange(p_, nullptr)->Release(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: drops the current reference first.
    T** put() { reset(); return &p_; }

private:
    T* p_ = nullptr;
};

// UTF-16 from UTF-8 and back (names in tools and tests).
std::u16string w(const std::string& utf8);
std::string narrow(const char16_t* utf16);
std::string narrow(const std::u16string& utf16);

// "STG_E_DOCFILECORRUPT", "S_OK", or "0x8003xxxx" for codes without a name here.
std::string hr_name(HRESULT hr);
// Inverse of hr_name for the names it knows; false if unknown.
bool hr_from_name(const std::string& name, HRESULT* out);

std::string sha256_hex(const void* data, size_t size);
std::string guid_string(const GUID& g);  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
GUID guid_from_string(const std::string& text);
uint64_t filetime_value(const FILETIME& ft);
FILETIME filetime_of(uint64_t v);

// Deterministic content: the same (seed, size) always gives the same bytes.
std::vector<uint8_t> pattern(uint64_t seed, size_t size);

// A JSON string literal of UTF-8 text.
std::string json_string(const std::string& utf8);
// One element as a JSON object (the form kvcfb-dump prints and peers.py reads).
struct Element;
std::string element_json(const Element& e, bool with_times);

// Whole-file helpers.
bool read_file(const std::string& path, std::vector<uint8_t>* out);
bool write_file(const std::string& path, const void* data, size_t size);

// One element as a client sees it; `path` joins names with '/'.
struct Element {
    std::string path;
    DWORD type = 0;
    uint64_t size = 0;
    GUID clsid{};
    DWORD state = 0;
    uint64_t ctime = 0, mtime = 0;
    std::string sha256;  // streams only
};

// Lists a storage tree depth-first, reading every stream. Children are
// opened with `child_mode`. Returns the first failure (and where it happened
// in *where), S_OK when everything was read.
HRESULT list_tree(IStorage* root, std::vector<Element>* out, std::string* where,
                  DWORD child_mode = STGM_READ | STGM_SHARE_EXCLUSIVE);

// Writes `data` as a new stream `name` of `parent` (replacing an old one).
HRESULT put_stream(IStorage* parent, const std::u16string& name, const void* data, size_t size);
// Reads the whole stream `name` of `parent`.
HRESULT get_stream(IStorage* parent, const std::u16string& name, std::vector<uint8_t>* out);

// A memory block holding `bytes`, as lock bytes.
HRESULT lockbytes_with(const void* data, size_t size, Ref<ILockBytes>* out);
// The current contents of lock bytes over a memory block.
HRESULT lockbytes_contents(ILockBytes* lb, std::vector<uint8_t>* out);

// Runs the structural checker on a file or lock bytes; collects its lines.
HRESULT check_file(const std::string& path, std::vector<std::string>* problems);
HRESULT check_lockbytes(ILockBytes* lb, std::vector<std::string>* problems);

}  // namespace cfbtest
