// Code-page conversions for property sets, through the platform's own
// conversion calls (which hold the tables of every supported page).
#include "propset/set_text.h"

#include <kvplatform/codepage.h>

#include <climits>

namespace kvprop {

// The pages whose first 128 bytes are ASCII, one byte a character.
bool ascii_compatible(UINT cp) {
    if (cp == CP_ACP) cp = GetACP();
    return (cp >= 1250 && cp <= 1258) || cp == 65001 || cp == 20127 || (cp >= 28591 && cp <= 28605);
}

bool append_text_from_page(UINT cp, const uint8_t* data, size_t size, std::u16string* out) {
    if (size == 0) return true;
    const size_t at = out->size();
    if (cp == kCodePageUnicode) {
        if (size % 2) return false;
        out->resize(at + size / 2);
        char16_t* to = out->data() + at;
        for (size_t i = 0; i < size / 2; ++i) to[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
        return true;
    }
    if (ascii_compatible(cp)) {
        size_t i = 0;
        while (i < size && data[i] < 0x80) ++i;
        if (i == size) {
            out->resize(at + size);
            char16_t* to = out->data() + at;
            for (size_t k = 0; k < size; ++k) to[k] = char16_t(data[k]);
            return true;
        }
    }
    if (size > size_t(INT_MAX)) return false;
    const LPCSTR in = reinterpret_cast<LPCSTR>(data);
    int n = MultiByteToWideChar(cp, 0, in, int(size), nullptr, 0);
    if (n <= 0) return false;
    out->resize(at + size_t(n));
    if (MultiByteToWideChar(cp, 0, in, int(size), reinterpret_cast<LPWSTR>(out->data() + at), n) == n) return true;
    out->resize(at);
    return false;
}

bool append_text_to_page(UINT cp, std::u16string_view text, Bytes* out) {
    if (text.empty()) return true;
    const size_t at = out->size();
    if (cp == kCodePageUnicode) {
        out->resize(at + text.size() * 2);
        uint8_t* to = out->data() + at;
        for (size_t i = 0; i < text.size(); ++i) {
            to[2 * i] = uint8_t(text[i]);
            to[2 * i + 1] = uint8_t(text[i] >> 8);
        }
        return true;
    }
    if (ascii_compatible(cp)) {
        size_t i = 0;
        while (i < text.size() && text[i] < 0x80) ++i;
        if (i == text.size()) {
            out->insert(out->end(), text.begin(), text.end());
            return true;
        }
    }
    if (text.size() > size_t(INT_MAX / 4)) return false;
    const LPCWSTR in = reinterpret_cast<LPCWSTR>(text.data());
    int n = WideCharToMultiByte(cp, 0, in, int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out->resize(at + size_t(n));
    if (WideCharToMultiByte(cp, 0, in, int(text.size()), reinterpret_cast<LPSTR>(out->data() + at), n, nullptr,
                            nullptr) == n)
        return true;
    out->resize(at);
    return false;
}

bool text_from_page(UINT cp, const uint8_t* data, size_t size, std::u16string* out) {
    out->clear();
    return append_text_from_page(cp, data, size, out);
}

bool text_to_page(UINT cp, std::u16string_view text, Bytes* out) {
    out->clear();
    return append_text_to_page(cp, text, out);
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
