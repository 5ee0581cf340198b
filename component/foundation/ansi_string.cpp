#include "foundation/ansi_string.h"

#include <cstdlib>
#include <cstring>

namespace {

size_t WideLength(const OLECHAR* wide) {
    size_t n = 0;
    if (wide != nullptr) {
        while (wide[n] != 0) ++n;
    }
    return n;
}

// Bytes the narrow form of `units` wide units needs, terminator excluded.
int NarrowBytesNeeded(const OLECHAR* wide, int units) {
    if (units == 0) return 0;
    return WideCharToMultiByte(CP_ACP, 0, wide, units, nullptr, 0, nullptr, nullptr);
}

// The shared empty text: a header whose count of -1 marks it, then one null.
struct EmptyBuffer {
    LONG refs = -1;
    LONG length = 0;
    LONG capacity = 0;
    char text[4] = {0, 0, 0, 0};
};
EmptyBuffer g_emptyText;
static_assert(offsetof(EmptyBuffer, text) == 3 * sizeof(LONG), "the text follows the header");

}  // namespace

char* WideToAnsi(char* dest, const OLECHAR* wide, int destSize) {
    dest[0] = 0;
    WideCharToMultiByte(CP_ACP, 0, wide, -1, dest, destSize, nullptr, nullptr);
    return dest;
}

OLECHAR* AnsiToWide(OLECHAR* dest, const char* narrow, int destSize) {
    dest[0] = 0;
    MultiByteToWideChar(CP_ACP, 0, narrow, -1, dest, destSize);
    return dest;
}

AnsiText::AnsiText(const OLECHAR* wide) {
    if (wide == nullptr) return;
    int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) size = 1;
    char* dest = m_inline;
    if (size > static_cast<int>(sizeof(m_inline))) {
        m_heap.reset(new (std::nothrow) char[size]);
        if (!m_heap) {
            m_inline[0] = 0;
            m_text = m_inline;
            return;
        }
        dest = m_heap.get();
    }
    m_text = WideToAnsi(dest, wide, size);
}

WideText::WideText(const char* narrow) {
    if (narrow == nullptr) return;
    int units = static_cast<int>(std::strlen(narrow)) + 1;
    OLECHAR* dest = m_inline;
    if (units > static_cast<int>(sizeof(m_inline) / sizeof(m_inline[0]))) {
        m_heap.reset(new (std::nothrow) OLECHAR[units]);
        if (!m_heap) {
            m_inline[0] = 0;
            m_text = m_inline;
            return;
        }
        dest = m_heap.get();
    }
    m_text = AnsiToWide(dest, narrow, units);
}

char* CAnsiString::EmptyText() { return g_emptyText.text; }

CAnsiString::CAnsiString() : m_pText(EmptyText()) {}

CAnsiString::CAnsiString(const CAnsiString& other) : m_pText(other.m_pText) {
    if (header()->refs != -1) InterlockedIncrement(&header()->refs);
}

CAnsiString::~CAnsiString() { Release(); }

void CAnsiString::Release() {
    Header* h = header();
    if (h->refs != -1 && InterlockedDecrement(&h->refs) <= 0) std::free(h);
    m_pText = EmptyText();
}

void CAnsiString::Empty() {
    if (m_pText != EmptyText()) Release();
}

bool CAnsiString::MakePrivate(LONG capacity) {
    Header* h = header();
    if (h->refs == 1 && h->capacity >= capacity) return true;
    auto* fresh = static_cast<Header*>(std::malloc(sizeof(Header) + static_cast<size_t>(capacity) + 1));
    Release();
    if (fresh == nullptr) return false;
    fresh->refs = 1;
    fresh->length = 0;
    fresh->capacity = capacity;
    m_pText = reinterpret_cast<char*>(fresh + 1);
    m_pText[0] = 0;
    m_pText[capacity] = 0;
    return true;
}

CAnsiString& CAnsiString::operator=(const CAnsiString& other) {
    if (other.m_pText != m_pText) {
        CAnsiString keep(other);  // takes a share before ours is dropped
        Release();
        m_pText = keep.m_pText;
        keep.m_pText = EmptyText();
    }
    return *this;
}

CAnsiString& CAnsiString::operator=(const char* narrow) {
    LONG length = narrow ? static_cast<LONG>(std::strlen(narrow)) : 0;
    if (length == 0) {
        Empty();
        return *this;
    }
    Header* h = header();
    if (h->refs == 1 && h->capacity >= length) {
        std::memmove(m_pText, narrow, static_cast<size_t>(length));  // the source may be our own text
        m_pText[length] = 0;
        h->length = length;
        return *this;
    }
    // The new buffer is filled before the old one is dropped, so a source
    // inside the old buffer stays readable.
    auto* fresh = static_cast<Header*>(std::malloc(sizeof(Header) + static_cast<size_t>(length) + 1));
    if (fresh == nullptr) {
        Empty();
        return *this;
    }
    fresh->refs = 1;
    fresh->length = length;
    fresh->capacity = length;
    char* text = reinterpret_cast<char*>(fresh + 1);
    std::memcpy(text, narrow, static_cast<size_t>(length));
    text[length] = 0;
    Release();
    m_pText = text;
    return *this;
}

CAnsiString& CAnsiString::operator=(const OLECHAR* wide) {
    int units = static_cast<int>(WideLength(wide));
    if (units == 0) {
        Empty();
        return *this;
    }
    // Twice the units holds any single- or double-byte code page; a code
    // page with longer sequences asks for what it needs.
    LONG capacity = 2 * units;
    int needed = NarrowBytesNeeded(wide, units);
    if (needed > capacity) capacity = needed;
    if (!MakePrivate(capacity)) return *this;
    WideToAnsi(m_pText, wide, capacity + 1);
    LONG length = static_cast<LONG>(std::strlen(m_pText));
    m_pText[length] = 0;
    header()->length = length;
    return *this;
}

CAnsiString& CAnsiString::operator+=(char c) {
    Header* h = header();
    LONG length = h->length;
    if (h->refs == 1 && h->capacity >= length + 1) {
        m_pText[length] = c;
        m_pText[length + 1] = 0;
        h->length = length + 1;
        return *this;
    }
    auto* fresh = static_cast<Header*>(std::malloc(sizeof(Header) + static_cast<size_t>(length) + 2));
    if (fresh == nullptr) return *this;
    fresh->refs = 1;
    fresh->length = length + 1;
    fresh->capacity = length + 1;
    char* text = reinterpret_cast<char*>(fresh + 1);
    std::memcpy(text, m_pText, static_cast<size_t>(length));
    text[length] = c;
    text[length + 1] = 0;
    Release();
    m_pText = text;
    return *this;
}

BSTR CAnsiString::AllocSysString() const {
    LONG length = GetLength();
    int units = length == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, m_pText, length, nullptr, 0);
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (result != nullptr && units > 0) {
        MultiByteToWideChar(CP_ACP, 0, m_pText, length, result, units);
    }
    return result;
}
