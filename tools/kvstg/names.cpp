#include "names.h"

#include <locale.h>

#include <cstdio>
#include <cwchar>

#include "session.h"

namespace kvstg {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::u16string Utf16(const std::string& s) {
    if (s.empty()) return {};
    int size = static_cast<int>(s.size());
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), size, nullptr, 0);
    if (units <= 0) {
        std::string shown;
        for (unsigned char b : s) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, b < 0x20 || b > 0x7E ? "\\x%02X" : "%c", b);
            shown += escaped;
        }
        throw Failure("arguments", "'" + shown + "' is not valid UTF-8");
    }
    std::u16string out(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), size, reinterpret_cast<LPWSTR>(out.data()), units);
    return out;
}

std::string Utf8(const std::u16string& s) {
    if (s.empty()) return {};
    auto wide = reinterpret_cast<LPCWSTR>(s.data());
    int units = static_cast<int>(s.size());
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, units, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::vector<std::u16string> SplitPath(const std::string& path) {
    std::vector<std::u16string> names;
    std::string current;
    auto finish = [&] {
        if (!current.empty()) names.push_back(Utf16(current));
        current.clear();
    };
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '/') {
            finish();
        } else if (c == '%') {
            int high = i + 1 < path.size() ? HexValue(path[i + 1]) : -1;
            int low = i + 2 < path.size() ? HexValue(path[i + 2]) : -1;
            if (high < 0 || low < 0) throw Failure("path", "'" + path + "': % must be followed by two hex digits");
            int value = high * 16 + low;
            // Names end at a null character; one inside would cut the name short.
            if (value == 0) throw Failure("path", "'" + path + "': %00 cannot be part of a name");
            // The character with that code, encoded as UTF-8 like the rest.
            current += Utf8(std::u16string(1, static_cast<char16_t>(value)));
            i += 2;
        } else {
            current += c;
        }
    }
    finish();
    return names;
}

std::string PrintName(const std::u16string& name) {
    std::string out;
    std::u16string plain;  // a run printed as it is (surrogate pairs stay together)
    for (char16_t c : name) {
        if (c < 0x20 || c == '%' || c == '/' || c == 0x7F) {
            out += Utf8(plain);
            plain.clear();
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(c));
            out += escaped;
        } else {
            plain.push_back(c);
        }
    }
    return out + Utf8(plain);
}

std::string PrintPath(const std::vector<std::u16string>& path) {
    if (path.empty()) return "/";
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) out += '/';
        out += PrintName(path[i]);
    }
    return out;
}

std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

size_t DisplayWidth(const std::string& utf8) {
    // The C library's character widths, in its UTF-8 locale whatever the
    // process's own locale is.
    static locale_t utf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::u16string units = Utf16(utf8);
    locale_t before = utf8Locale ? uselocale(utf8Locale) : static_cast<locale_t>(0);
    size_t width = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        int w = utf8Locale ? wcwidth(static_cast<wchar_t>(c)) : 1;
        width += w > 0 ? static_cast<size_t>(w) : 0;
    }
    if (utf8Locale) uselocale(before);
    return width;
}

std::string PadTo(const std::string& utf8, size_t width) {
    size_t used = DisplayWidth(utf8);
    return used >= width ? utf8 : utf8 + std::string(width - used, ' ');
}

}  // namespace kvstg
