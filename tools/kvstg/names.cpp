#include "names.h"

#include <cstdio>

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
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : 3;
        if (extra) cp = c & (0x3F >> extra);
        ++i;
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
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

}  // namespace kvstg
