// The registry file's text form, and the key tree it describes.
//
// The file is UTF-8 text, one entry per line:
//
//   kvstg-registry 1                      the header, first of all entries
//   key "CLSID" "{...}" "InprocServer32"  a key: its path below HKEY_CLASSES_ROOT,
//                                         one quoted name per level
//   value "" sz "/opt/kv/libkvStg.so"     a value of the key above ("" = default)
//   value "ThreadingModel" sz "Apartment"
//   value "Count" dword 42                REG_DWORD, decimal
//   value "Blob" binary 00ff10            REG_BINARY, hexadecimal bytes
//   value "Path" expand_sz "%HOME%/x"     REG_EXPAND_SZ
//   value "Raw" type 7 610000             any other type: its number, then bytes
//
// Blank lines and lines starting with '#' are ignored. A quoted string escapes
// '\\', '"', \n, \r, \t, other control characters as \xHH and unpaired
// UTF-16 surrogates as \uHHHH; all other characters stand as themselves.
// Every key is written on its own line (empty keys too), parents first;
// the writer sorts children by upper-cased name.
#include "registry/registry_store.h"

#include "com/text_util.h"

#include <cstring>

namespace kv::reg {

namespace {

constexpr std::string_view kHeader = "kvstg-registry";
constexpr int kVersion = 1;

std::u16string upper(std::u16string_view name) { return kv::ascii_upper(name); }

void append_quoted(std::string& out, std::u16string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == u'\\') out += "\\\\";
        else if (c == u'"') out += "\\\"";
        else if (c == u'\n') out += "\\n";
        else if (c == u'\r') out += "\\r";
        else if (c == u'\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c >= 0xD800 && c < 0xE000) {
            bool paired = c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000;
            if (paired) {
                out += kv::utf8_from_utf16(text.substr(i, 2));
                ++i;
            } else {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
            }
        } else {
            out += kv::utf8_from_utf16(text.substr(i, 1));
        }
    }
    out += '"';
}

void append_hex(std::string& out, const std::vector<BYTE>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (bytes.empty()) return;
    out += ' ';
    for (BYTE b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
}

void append_value(std::string& out, const Value& v) {
    out += "value ";
    append_quoted(out, v.name);
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
        out += v.type == REG_SZ ? " sz " : " expand_sz ";
        append_quoted(out, v.text);
    } else if (v.type == REG_DWORD && v.bytes.size() == 4) {
        uint32_t n = uint32_t(v.bytes[0]) | uint32_t(v.bytes[1]) << 8 | uint32_t(v.bytes[2]) << 16 |
                     uint32_t(v.bytes[3]) << 24;
        out += " dword " + std::to_string(n);
    } else if (v.type == REG_BINARY) {
        out += " binary";
        append_hex(out, v.bytes);
    } else {
        out += " type " + std::to_string(v.type);
        append_hex(out, v.bytes);
    }
    out += '\n';
}

void append_key(std::string& out, const Key& key, std::vector<const std::u16string*>& path) {
    out += "key";
    for (const std::u16string* name : path) {
        out += ' ';
        append_quoted(out, *name);
    }
    out += '\n';
    for (const Value& v : key.values) append_value(out, v);
    for (const auto& [folded, child] : key.children) {
        path.push_back(&child->name);
        append_key(out, *child, path);
        path.pop_back();
    }
}

// One line split into words and quoted strings.
struct Token {
    bool quoted;
    std::u16string text;  // quoted strings decoded; words as ASCII
};

// Decodes one multi-byte UTF-8 character at s[*i]; false for anything malformed.
bool decode_utf8_strict(std::string_view s, size_t* i, std::u16string* out) {
    unsigned char c = s[*i];
    size_t extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    if (extra == 0 || *i + extra >= s.size()) return false;
    char32_t cp = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        unsigned char cc = s[*i + k];
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out->push_back(char16_t(0xD800 + (cp >> 10)));
        out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
        out->push_back(char16_t(cp));
    }
    *i += extra + 1;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool tokenize(std::string_view line, std::vector<Token>* tokens, std::string* error) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c != '"') {
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '"') {
                if (static_cast<unsigned char>(line[i]) >= 0x80 || static_cast<unsigned char>(line[i]) < 0x20) {
                    *error = "unexpected character outside quotes";
                    return false;
                }
                ++i;
            }
            std::string_view word = line.substr(start, i - start);
            tokens->push_back(Token{false, std::u16string(word.begin(), word.end())});
            continue;
        }
        ++i;  // opening quote
        Token t{true, {}};
        bool closed = false;
        while (i < line.size()) {
            unsigned char ch = line[i];
            if (ch == '"') {
                closed = true;
                ++i;
                break;
            }
            if (ch == '\\') {
                if (i + 1 >= line.size()) break;
                char e = line[i + 1];
                i += 2;
                switch (e) {
                case '\\': t.text += u'\\'; break;
                case '"': t.text += u'"'; break;
                case 'n': t.text += u'\n'; break;
                case 'r': t.text += u'\r'; break;
                case 't': t.text += u'\t'; break;
                case 'x':
                case 'u': {
                    size_t digits = e == 'x' ? 2 : 4;
                    if (i + digits > line.size()) {
                        *error = "incomplete escape";
                        return false;
                    }
                    unsigned v = 0;
                    for (size_t k = 0; k < digits; ++k) {
                        int d = hex_digit(line[i + k]);
                        if (d < 0) {
                            *error = "bad hexadecimal digit in escape";
                            return false;
                        }
                        v = v * 16 + unsigned(d);
                    }
                    i += digits;
                    t.text += char16_t(v);
                    break;
                }
                default: *error = std::string("unknown escape \\") + e; return false;
                }
                continue;
            }
            if (ch < 0x20 || ch == 0x7F) {
                *error = "unescaped control character in a string";
                return false;
            }
            if (ch < 0x80) {
                t.text += char16_t(ch);
                ++i;
                continue;
            }
            if (!decode_utf8_strict(line, &i, &t.text)) {
                *error = "invalid UTF-8 in a string";
                return false;
            }
        }
        if (!closed) {
            *error = "unterminated string";
            return false;
        }
        tokens->push_back(std::move(t));
    }
    return true;
}

bool is_word(const Token& t, std::u16string_view w) { return !t.quoted && t.text == w; }

bool parse_number(const Token& t, uint64_t max, uint64_t* out) {
    if (t.quoted || t.text.empty() || t.text.size() > 20) return false;
    uint64_t v = 0;
    for (char16_t c : t.text) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + uint64_t(c - u'0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

bool parse_hex(const std::vector<Token>& tokens, size_t at, std::vector<BYTE>* out) {
    if (at == tokens.size()) return true;  // no bytes
    if (at + 1 != tokens.size() || tokens[at].quoted) return false;
    const std::u16string& h = tokens[at].text;
    if (h.size() % 2) return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        int hi = h[i] < 0x80 ? hex_digit(char(h[i])) : -1;
        int lo = h[i + 1] < 0x80 ? hex_digit(char(h[i + 1])) : -1;
        if (hi < 0 || lo < 0) return false;
        out->push_back(BYTE(hi * 16 + lo));
    }
    return true;
}

bool parse_value(const std::vector<Token>& tokens, Value* v, std::string* error) {
    if (tokens.size() < 3 || !tokens[1].quoted || tokens[2].quoted) {
        *error = "a value needs a quoted name and a kind";
        return false;
    }
    v->name = tokens[1].text;
    const Token& kind = tokens[2];
    if (is_word(kind, u"sz") || is_word(kind, u"expand_sz")) {
        if (tokens.size() != 4 || !tokens[3].quoted) {
            *error = "a string value needs one quoted string";
            return false;
        }
        v->type = is_word(kind, u"sz") ? REG_SZ : REG_EXPAND_SZ;
        v->text = tokens[3].text;
        if (v->text.find(u'\0') != std::u16string::npos) {
            *error = "a string value holds a null character";
            return false;
        }
        return true;
    }
    if (is_word(kind, u"dword")) {
        uint64_t n;
        if (tokens.size() != 4 || !parse_number(tokens[3], 0xFFFFFFFFu, &n)) {
            *error = "a dword value needs one decimal number up to 4294967295";
            return false;
        }
        v->type = REG_DWORD;
        v->bytes = {BYTE(n), BYTE(n >> 8), BYTE(n >> 16), BYTE(n >> 24)};
        return true;
    }
    if (is_word(kind, u"binary")) {
        v->type = REG_BINARY;
        if (!parse_hex(tokens, 3, &v->bytes)) {
            *error = "a binary value needs hexadecimal bytes";
            return false;
        }
        return true;
    }
    if (is_word(kind, u"type")) {
        uint64_t n;
        if (tokens.size() < 4 || !parse_number(tokens[3], 0xFFFFFFFFu, &n) || n == REG_SZ || n == REG_EXPAND_SZ) {
            *error = "'type' needs a type number (not a string type) and hexadecimal bytes";
            return false;
        }
        v->type = DWORD(n);
        if (!parse_hex(tokens, 4, &v->bytes)) {
            *error = "bad hexadecimal bytes";
            return false;
        }
        return true;
    }
    *error = "unknown value kind '" + kv::utf8_from_utf16(kind.text) + "'";
    return false;
}

}  // namespace

Key::Key(const Key& other) : name(other.name), values(other.values) {
    for (const auto& [folded, child] : other.children) children.emplace(folded, std::make_unique<Key>(*child));
}

const Key* Key::child(std::u16string_view n) const {
    auto it = children.find(upper(n));
    return it == children.end() ? nullptr : it->second.get();
}

Key* Key::child(std::u16string_view n) {
    auto it = children.find(upper(n));
    return it == children.end() ? nullptr : it->second.get();
}

Key* Key::add_child(std::u16string_view n) {
    auto [it, inserted] = children.try_emplace(upper(n));
    if (inserted) {
        it->second = std::make_unique<Key>();
        it->second->name = std::u16string(n);
    }
    return it->second.get();
}

bool Key::remove_child(std::u16string_view n) { return children.erase(upper(n)) != 0; }

const Value* Key::value(std::u16string_view n) const {
    for (const Value& v : values)
        if (kv::equal_ascii_nocase(v.name, n)) return &v;
    return nullptr;
}

Value* Key::value(std::u16string_view n) {
    for (Value& v : values)
        if (kv::equal_ascii_nocase(v.name, n)) return &v;
    return nullptr;
}

bool Key::set_value(Value v) {
    if (Value* existing = value(v.name)) {
        if (existing->type == v.type && existing->text == v.text && existing->bytes == v.bytes) return false;
        v.name = existing->name;  // the name keeps the case it was first given
        *existing = std::move(v);
    } else {
        values.push_back(std::move(v));
    }
    return true;
}

bool Key::remove_value(std::u16string_view n) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (kv::equal_ascii_nocase(it->name, n)) {
            values.erase(it);
            return true;
        }
    }
    return false;
}

const Key* find(const Key& root, const Path& path) {
    const Key* k = &root;
    for (const auto& name : path)
        if (!(k = k->child(name))) return nullptr;
    return k;
}

Key* find(Key& root, const Path& path) {
    Key* k = &root;
    for (const auto& name : path)
        if (!(k = k->child(name))) return nullptr;
    return k;
}

std::string serialize(const Key& root) {
    std::string out;
    out += "# kvStg class registry. Each \"key\" line names a key below HKEY_CLASSES_ROOT\n";
    out += "# (one quoted name per level); the \"value\" lines after it are its values.\n";
    out += std::string(kHeader) + " " + std::to_string(kVersion) + "\n";
    if (!root.values.empty()) {
        out += "key\n";
        for (const Value& v : root.values) append_value(out, v);
    }
    std::vector<const std::u16string*> path;
    for (const auto& [folded, child] : root.children) {
        path.push_back(&child->name);
        append_key(out, *child, path);
        path.pop_back();
    }
    return out;
}

bool parse(std::string_view text, Key* root, std::string* error) {
    bool header_seen = false;
    Key* current = nullptr;
    size_t line_no = 0;
    size_t pos = 0;
    auto fail = [&](const std::string& what) {
        *error = "line " + std::to_string(line_no) + ": " + what;
        return false;
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        if (line.find('\0') != std::string_view::npos) return fail("null byte in the file");
        std::vector<Token> tokens;
        std::string why;
        if (!tokenize(line, &tokens, &why)) return fail(why);
        if (!header_seen) {
            if (tokens.size() != 2 || !is_word(tokens[0], u"kvstg-registry"))
                return fail("not a kvStg registry file (no 'kvstg-registry' header)");
            uint64_t version;
            if (!parse_number(tokens[1], 1000, &version) || version != kVersion)
                return fail("unsupported registry format version '" + kv::utf8_from_utf16(tokens[1].text) + "'");
            header_seen = true;
            continue;
        }
        if (is_word(tokens[0], u"key")) {
            current = root;
            for (size_t i = 1; i < tokens.size(); ++i) {
                const Token& t = tokens[i];
                if (!t.quoted) return fail("key names must be quoted");
                if (t.text.empty()) return fail("empty key name");
                if (t.text.find(u'\\') != std::u16string::npos) return fail("key name holds a backslash");
                if (t.text.find(u'\0') != std::u16string::npos) return fail("key name holds a null character");
                current = current->add_child(t.text);
            }
            continue;
        }
        if (is_word(tokens[0], u"value")) {
            if (!current) return fail("a value before any key");
            Value v;
            if (!parse_value(tokens, &v, &why)) return fail(why);
            if (current->value(v.name)) return fail("value \"" + kv::utf8_from_utf16(v.name) + "\" appears twice");
            current->values.push_back(std::move(v));
            continue;
        }
        return fail("unknown entry '" + kv::utf8_from_utf16(tokens[0].text) + "'");
    }
    if (!header_seen) {
        line_no = line_no ? line_no : 1;
        return fail(text.empty() ? "empty file (no 'kvstg-registry' header)"
                                 : "not a kvStg registry file (no 'kvstg-registry' header)");
    }
    return true;
}

}  // namespace kv::reg
