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
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        char32_t cp = extra <= 0 ? c : c & (0x3F >> extra);
        bool valid = extra >= 0 && i + static_cast<size_t>(extra) < s.size();
        for (int k = 1; valid && k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points beyond Unicode are not UTF-8 either.
        static const char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (valid && extra > 0) valid = cp >= kLeast[extra] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!valid) {
            std::string shown;
            for (unsigned char b : s) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, b < 0x20 || b > 0x7E ? "\\x%02X" : "%c", b);
                shown += escaped;
            }
            throw Failure("arguments", "'" + shown + "' is not valid UTF-8");
        }
        i += static_cast<size_t>(extra) + 1;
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

}  // namespace kvstg
