// Code-page conversions for property sets, through the platform's own
// conversion calls (which hold the tables of every supported page).
#include "propset/set_text.h"

#include <kvplatform/codepage.h>

#include <climits>

namespace kvprop {

namespace {

// Code pages whose first 128 bytes are ASCII, one byte a character: a text
// of ASCII alone converts unit for unit, without the conversion tables.
bool ascii_compatible(UINT cp) {
    if (cp == CP_ACP) cp = GetACP();
    return (cp >= 1250 && cp <= 1258) || cp == 65001 || cp == 20127 || (cp >= 28591 && cp <= 28605);
}

}  // namespace

bool text_from_page(UINT cp, const uint8_t* data, size_t size, std::u16string* out) {
    out->clear();
    if (size == 0) return true;
    if (cp == kCodePageUnicode) {
        if (size % 2) return false;
        out->resize(size / 2);
        for (size_t i = 0; i < size / 2; ++i) (*out)[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
        return true;
    }
    if (ascii_compatible(cp)) {
        size_t i = 0;
        while (i < size && data[i] < 0x80) ++i;
        if (i == size) {
            out->resize(size);
            for (size_t k = 0; k < size; ++k) (*out)[k] = char16_t(data[k]);
            return true;
        }
    }
    if (size > size_t(INT_MAX)) return false;
    const LPCSTR in = reinterpret_cast<LPCSTR>(data);
    int n = MultiByteToWideChar(cp, 0, in, int(size), nullptr, 0);
    if (n <= 0) return false;
    out->resize(size_t(n));
    return MultiByteToWideChar(cp, 0, in, int(size), reinterpret_cast<LPWSTR>(out->data()), n) == n;
}

bool text_to_page(UINT cp, std::u16string_view text, Bytes* out) {
    out->clear();
    if (text.empty()) return true;
    if (cp == kCodePageUnicode) {
        out->reserve(text.size() * 2);
        for (char16_t c : text) {
            out->push_back(uint8_t(c));
            out->push_back(uint8_t(c >> 8));
        }
        return true;
    }
    if (ascii_compatible(cp)) {
        size_t i = 0;
        while (i < text.size() && text[i] < 0x80) ++i;
        if (i == text.size()) {
            out->assign(text.begin(), text.end());
            return true;
        }
    }
    if (text.size() > size_t(INT_MAX / 4)) return false;
    const LPCWSTR in = reinterpret_cast<LPCWSTR>(text.data());
    int n = WideCharToMultiByte(cp, 0, in, int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out->resize(size_t(n));
    return WideCharToMultiByte(cp, 0, in, int(text.size()), reinterpret_cast<LPSTR>(out->data()), n, nullptr,
                               nullptr) == n;
}

bool text_from_ansi(std::string_view text, std::u16string* out) {
    return text_from_page(CP_ACP, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
}

bool text_to_ansi(std::u16string_view text, std::string* out) {
    Bytes b;
    if (!text_to_page(CP_ACP, text, &b)) return false;
    out->assign(b.begin(), b.end());
    return true;
}

}  // namespace kvprop
