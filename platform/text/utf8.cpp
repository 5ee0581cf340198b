// UTF-8 (code page 65001) through the C library's iconv.
//
// Each thread keeps its own pair of converters (iconv state is not shared
// between threads) and resets them at the start of every call. Output goes
// through a small stack buffer, so asking for the size needed converts
// without a destination. An invalid or truncated sequence becomes U+FFFD
// (one per maximal invalid subpart), or fails the call in strict mode.
#include <kvplatform/codepage.h>
#include <kvplatform/hresult.h>

#include "text/code_page.h"
#include "text/iconv_handle.h"

#include <cerrno>
#include <cstring>

namespace kv::text {

namespace {

struct Utf8Converters {
    IconvHandle to_wide{kIconvUtf16, "UTF-8"};
    IconvHandle to_utf8{"UTF-8", kIconvUtf16};
};

Utf8Converters& converters() {
    thread_local Utf8Converters tls;
    return tls;
}

// Appends output units or bytes to the caller's buffer, or only counts them.
template <typename Unit>
struct Sink {
    Unit* dest;
    int capacity;
    int count = 0;

    bool put(const Unit* units, int n) {
        if (dest != nullptr) {
            int room = capacity - count;
            if (n > room) {
                std::memcpy(dest + count, units, static_cast<size_t>(room) * sizeof(Unit));
                count = capacity;
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return false;
            }
            std::memcpy(dest + count, units, static_cast<size_t>(n) * sizeof(Unit));
        }
        count += n;
        return true;
    }
};

// Bytes of the invalid sequence starting at `s`: a lead byte and as many
// continuation bytes as could still have belonged to it.
size_t invalid_length(const unsigned char* s, size_t left) {
    unsigned char b = s[0];
    size_t expected = (b >= 0xC2 && b <= 0xDF) ? 1 : (b >= 0xE0 && b <= 0xEF) ? 2 : (b >= 0xF0 && b <= 0xF4) ? 3 : 0;
    size_t n = 1;
    while (n <= expected && n < left && (s[n] & 0xC0) == 0x80) {
        // The second byte of E0, ED, F0 and F4 is narrower than 80-BF.
        if (n == 1 && ((b == 0xE0 && s[1] < 0xA0) || (b == 0xED && s[1] > 0x9F) || (b == 0xF0 && s[1] < 0x90) ||
                       (b == 0xF4 && s[1] > 0x8F)))
            break;
        ++n;
    }
    return n;
}

}  // namespace

int utf8_to_wide(const char* src, int count, char16_t* dest, int capacity, bool strict) {
    const IconvHandle& cd = converters().to_wide;
    if (!cd.ok()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    cd.reset();
    Sink<char16_t> sink{dest, capacity};
    char* in = const_cast<char*>(src);
    size_t in_left = static_cast<size_t>(count);
    char16_t chunk[256];
    while (in_left > 0) {
        char* out = reinterpret_cast<char*>(chunk);
        size_t out_left = sizeof(chunk);
        size_t r = iconv(cd.get(), &in, &in_left, &out, &out_left);
        int err = errno;
        if (!sink.put(chunk, static_cast<int>((sizeof(chunk) - out_left) / sizeof(char16_t)))) return -1;
        if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
        if (strict) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return -1;
        }
        static const char16_t replacement = 0xFFFD;
        if (!sink.put(&replacement, 1)) return -1;
        size_t skip = invalid_length(reinterpret_cast<const unsigned char*>(in), in_left);
        in += skip;
        in_left -= skip;
        cd.reset();
    }
    return sink.count;
}

int wide_to_utf8(const char16_t* src, int count, char* dest, int capacity, bool strict) {
    const IconvHandle& cd = converters().to_utf8;
    if (!cd.ok()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    cd.reset();
    Sink<char> sink{dest, capacity};
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(src));
    size_t in_left = static_cast<size_t>(count) * sizeof(char16_t);
    char chunk[512];
    while (in_left > 0) {
        char* out = chunk;
        size_t out_left = sizeof(chunk);
        size_t r = iconv(cd.get(), &in, &in_left, &out, &out_left);
        int err = errno;
        if (!sink.put(chunk, static_cast<int>(sizeof(chunk) - out_left))) return -1;
        if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
        // A surrogate without its partner.
        if (strict) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return -1;
        }
        static const char replacement[3] = {'\xEF', '\xBF', '\xBD'};
        if (!sink.put(replacement, 3)) return -1;
        in += sizeof(char16_t);
        in_left -= sizeof(char16_t);
        cd.reset();
    }
    return sink.count;
}

}  // namespace kv::text
