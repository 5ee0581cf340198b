// UTF-16 and code-page texts for the file layer (see file_text.h).
#include "file_text.h"

#include <cstring>

namespace kvpy {

py::str StrFromUtf16(const char16_t* text, size_t length) {
    int little = -1;  // a leading U+FEFF is a character of the name, not a byte-order mark
    PyObject* s = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text), Py_ssize_t(length * 2), "surrogatepass",
                                        &little);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::u16string Utf16FromStr(py::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) throw py::type_error("a text (str) is needed");
    // Straight from the string's own storage: code points below 0x10000
    // (lone surrogates included) are one unit, the others a pair.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::u16string out;
    out.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x10000) {
            out.push_back(char16_t(c));
        } else {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::string TextToPage(UINT cp, const std::u16string& text) {
    if (text.empty()) return {};
    if (cp == 1200) return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    int n = WideCharToMultiByte(cp, 0, reinterpret_cast<LPCWSTR>(text.data()), int(text.size()), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(cp, 0, reinterpret_cast<LPCWSTR>(text.data()), int(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

bool TextFromPage(UINT cp, const char* data, size_t size, std::u16string* out) {
    out->clear();
    if (size == 0) return true;
    if (cp == 1200) {
        out->assign(size / 2, u'\0');
        std::memcpy(out->data(), data, out->size() * 2);
        return size % 2 == 0;
    }
    int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, data, int(size), nullptr, 0);
    if (n <= 0) return false;
    out->assign(size_t(n), u'\0');
    MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, data, int(size), reinterpret_cast<LPWSTR>(out->data()), n);
    return true;
}

bool TextFits(UINT cp, const std::u16string& text) {
    if (cp == 1200 || text.empty()) return true;
    std::string bytes = TextToPage(cp, text);
    std::u16string back;
    return !bytes.empty() && TextFromPage(cp, bytes.data(), bytes.size(), &back) && back == text;
}

}  // namespace kvpy
