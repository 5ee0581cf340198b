// BSTR: length-prefixed UTF-16 strings.
//
// A string is one heap block: four spare bytes (so the text is 8-byte
// aligned), the 32-bit byte length, the text, then at least a null unit.
// The byte length may be odd (SysAllocStringByteLen); the terminator then
// starts right after the last byte and a whole null unit follows it. A null
// BSTR is the empty text to every call here.
#include <kvplatform/automation.h>

#include "automation/bstr_block.h"

#include <cstdlib>
#include <cstring>

namespace kv::automation {

namespace {

// Blocks beyond this would overflow the 32-bit length with its overhead.
constexpr size_t kMaxBytes = 0x7FFFFFF0u;

size_t text_units(const OLECHAR* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

BSTR alloc_bstr_bytes(const void* data, size_t bytes) {
    if (bytes > kMaxBytes) return nullptr;
    // Three zero bytes end any length: a null byte after an odd count and a
    // whole null unit after it.
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + 3));
    if (block == nullptr) return nullptr;
    uint32_t length = static_cast<uint32_t>(bytes);
    std::memcpy(block + kPrefix - sizeof(length), &length, sizeof(length));
    unsigned char* text = block + kPrefix;
    if (data != nullptr)
        std::memcpy(text, data, bytes);
    else
        std::memset(text, 0, bytes);
    std::memset(text + bytes, 0, 3);
    return reinterpret_cast<BSTR>(text);
}

uint32_t bstr_bytes(BSTR s) {
    if (s == nullptr) return 0;
    uint32_t length;
    std::memcpy(&length, reinterpret_cast<unsigned char*>(s) - sizeof(length), sizeof(length));
    return length;
}

BSTR copy_bstr(BSTR s, bool* failed) {
    *failed = false;
    if (s == nullptr) return nullptr;
    BSTR copy = alloc_bstr_bytes(s, bstr_bytes(s));
    *failed = copy == nullptr;
    return copy;
}

}  // namespace kv::automation

using namespace kv::automation;

extern "C" {

KVAPI BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    return alloc_bstr_bytes(psz, text_units(psz) * sizeof(OLECHAR));
}

KVAPI BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    return alloc_bstr_bytes(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

KVAPI BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return alloc_bstr_bytes(psz, len); }

KVAPI INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (pbstr == nullptr) return FALSE;
    // The new text may lie inside the old string: copy before freeing.
    BSTR fresh = psz == nullptr ? nullptr : SysAllocString(psz);
    if (psz != nullptr && fresh == nullptr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

KVAPI INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (pbstr == nullptr) return FALSE;
    BSTR fresh = SysAllocStringLen(psz, len);
    if (fresh == nullptr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

KVAPI void SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr) std::free(reinterpret_cast<unsigned char*>(bstrString) - kPrefix);
}

KVAPI UINT SysStringLen(BSTR pbstr) { return bstr_bytes(pbstr) / sizeof(OLECHAR); }

KVAPI UINT SysStringByteLen(BSTR bstr) { return bstr_bytes(bstr); }

}  // extern "C"
