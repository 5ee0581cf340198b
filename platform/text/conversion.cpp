// MultiByteToWideChar, WideCharToMultiByte, the lead-byte tests and the
// double-byte test of the ANSI code page (GetSystemMetrics).
//
// Argument rules are the platform's: a source length of -1 converts up to
// and including the terminator, a destination size of 0 asks for the size
// needed, a destination too small fails with ERROR_INSUFFICIENT_BUFFER
// (after filling what fits), and a failure returns 0 with the last error
// set. Single- and double-byte pages are table driven and never allocate.
// A lead byte is never paired with the terminator or a byte below 0x40,
// so a broken double-byte character cannot swallow a delimiter.
#include <kvplatform/codepage.h>
#include <kvplatform/hresult.h>

#include "text/code_page.h"

#include <cstring>

namespace kv::text {

namespace {

int fail(DWORD error) {
    SetLastError(error);
    return 0;
}

int bytes_to_wide(const CodePage& cp, const ByteTables& t, const BYTE* src, int count, char16_t* dest,
                  int capacity, bool strict) {
    int written = 0;
    for (int i = 0; i < count;) {
        BYTE b = src[i];
        char16_t unit = t.single[b];
        int used = 1;
        if (t.pairs != nullptr && cp.is_lead(b)) {
            BYTE trail = (i + 1 < count) ? src[i + 1] : 0;
            if (trail >= 0x40) {
                used = 2;
                unit = t.pairs[(b - 0x80) * 256 + trail];
            }
        }
        if (unit == kUndefined) {
            if (strict) return fail(ERROR_NO_UNICODE_TRANSLATION);
            unit = 0xFFFD;
        }
        i += used;
        if (dest != nullptr) {
            if (written >= capacity) return fail(ERROR_INSUFFICIENT_BUFFER);
            dest[written] = unit;
        }
        ++written;
    }
    return written;
}

int wide_to_bytes(const ByteTables& t, const char16_t* src, int count, BYTE* dest,
                  int capacity, const BYTE* fallback, int fallback_size, BOOL* used_default) {
    int written = 0;
    bool defaulted = false;
    for (int i = 0; i < count; ++i) {
        char16_t unit = src[i];
        BYTE bytes[2];
        const BYTE* out = bytes;
        int size = 1;
        uint16_t encoding = t.from_wide[unit];
        if (unit == 0) {
            bytes[0] = 0;
        } else if (encoding != 0) {
            if (encoding > 0xFF) {
                bytes[0] = static_cast<BYTE>(encoding >> 8);
                bytes[1] = static_cast<BYTE>(encoding);
                size = 2;
            } else {
                bytes[0] = static_cast<BYTE>(encoding);
            }
        } else {
            // One default character per character: a surrogate pair counts once.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count && src[i + 1] >= 0xDC00 && src[i + 1] < 0xE000) ++i;
            out = fallback;
            size = fallback_size;
            defaulted = true;
        }
        if (dest != nullptr) {
            if (written + size > capacity) {
                for (int k = 0; written < capacity && k < size; ++k) dest[written++] = out[k];
                if (used_default != nullptr) *used_default = defaulted;
                return fail(ERROR_INSUFFICIENT_BUFFER);
            }
            for (int k = 0; k < size; ++k) dest[written + k] = out[k];
        }
        written += size;
    }
    if (used_default != nullptr) *used_default = defaulted;
    return written;
}

int wide_length(const char16_t* s) {
    int n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

}  // namespace kv::text

using namespace kv::text;

extern "C" {

KVAPI int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                              LPWSTR lpWideCharStr, int cchWideChar) {
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    const kv::text::CodePage* cp = find_code_page(CodePage);
    if (cp == nullptr) return fail(ERROR_INVALID_PARAMETER);
    DWORD allowed = cp->kind == PageKind::Utf8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
    if ((dwFlags & ~allowed) != 0) return fail(ERROR_INVALID_FLAGS);
    int count = cbMultiByte == -1 ? static_cast<int>(std::strlen(lpMultiByteStr)) + 1 : cbMultiByte;
    char16_t* dest = cchWideChar == 0 ? nullptr : lpWideCharStr;
    bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;

    if (cp->kind == PageKind::Utf8) {
        int n = utf8_to_wide(lpMultiByteStr, count, dest, cchWideChar, strict);
        return n < 0 ? 0 : n;
    }
    const ByteTables* tables = cp->tables();
    if (tables == nullptr) return fail(ERROR_INVALID_PARAMETER);
    return bytes_to_wide(*cp, *tables, reinterpret_cast<const BYTE*>(lpMultiByteStr), count, dest, cchWideChar,
                         strict);
}

KVAPI int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                              LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                              LPBOOL lpUsedDefaultChar) {
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    const kv::text::CodePage* cp = find_code_page(CodePage);
    if (cp == nullptr) return fail(ERROR_INVALID_PARAMETER);
    int count = cchWideChar == -1 ? wide_length(lpWideCharStr) + 1 : cchWideChar;
    char* dest = cbMultiByte == 0 ? nullptr : lpMultiByteStr;

    if (cp->kind == PageKind::Utf8) {
        if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) return fail(ERROR_INVALID_FLAGS);
        // UTF-8 has a form for every character: there is no default to use.
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) return fail(ERROR_INVALID_PARAMETER);
        int n = wide_to_utf8(lpWideCharStr, count, dest, cbMultiByte, (dwFlags & WC_ERR_INVALID_CHARS) != 0);
        return n < 0 ? 0 : n;
    }
    if ((dwFlags & ~static_cast<DWORD>(WC_NO_BEST_FIT_CHARS)) != 0) return fail(ERROR_INVALID_FLAGS);
    const ByteTables* tables = cp->tables();
    if (tables == nullptr) return fail(ERROR_INVALID_PARAMETER);

    // The default character is one character of the page: one byte, or a
    // lead and a trail byte on a double-byte page.
    BYTE fallback[2] = {'?', 0};
    int fallback_size = 1;
    if (lpDefaultChar != nullptr) {
        fallback[0] = static_cast<BYTE>(lpDefaultChar[0]);
        if (cp->is_lead(fallback[0]) && lpDefaultChar[1] != 0) {
            fallback[1] = static_cast<BYTE>(lpDefaultChar[1]);
            fallback_size = 2;
        }
    }
    return wide_to_bytes(*tables, lpWideCharStr, count, reinterpret_cast<BYTE*>(dest), cbMultiByte, fallback,
                         fallback_size, lpUsedDefaultChar);
}

KVAPI BOOL IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar) {
    const kv::text::CodePage* cp = find_code_page(CodePage);
    if (cp == nullptr) return fail(ERROR_INVALID_PARAMETER);
    return cp->is_lead(TestChar) ? TRUE : FALSE;
}

KVAPI BOOL IsDBCSLeadByte(BYTE TestChar) { return IsDBCSLeadByteEx(CP_ACP, TestChar); }

KVAPI int GetSystemMetrics(int nIndex) {
    if (nIndex != SM_DBCSENABLED) return 0;
    const kv::text::CodePage* cp = find_code_page(CP_ACP);
    return cp != nullptr && cp->kind == kv::text::PageKind::DoubleByte ? 1 : 0;
}

}  // extern "C"
