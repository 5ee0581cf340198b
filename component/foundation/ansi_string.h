// Narrow text in the ANSI code page: the conversions to and from wide text,
// and CAnsiString, the holder in which objects keep their names.
//
// CAnsiString is one pointer to its text; in front of the text lies a header
// of three 32-bit integers (reference count, length, capacity). The text has
// a null byte at `length` and another at `capacity`. One static empty text
// (count -1) is shared by every empty holder and never written or freed. A
// holder never changes a buffer it shares: it copies it first.
#pragma once

#include <memory>

#include "foundation/platform.h"

// Writes a null at the destination's start, then converts `wide` up to and
// including its first null unit. `destSize` counts bytes. Returns `dest`.
char* WideToAnsi(char* dest, const OLECHAR* wide, int destSize);
// Writes a null unit at the destination's start, then converts `narrow` up
// to and including its first null byte. `destSize` counts units.
OLECHAR* AnsiToWide(OLECHAR* dest, const char* narrow, int destSize);

// A narrow copy of wide text for the length of one call: on the stack for
// names and paths, on the heap only for longer text. A null source gives a
// null result.
class AnsiText {
public:
    explicit AnsiText(const OLECHAR* wide);
    AnsiText(const AnsiText&) = delete;
    AnsiText& operator=(const AnsiText&) = delete;
    const char* get() const { return m_text; }

private:
    char m_inline[2 * MAX_PATH + 2];
    std::unique_ptr<char[]> m_heap;
    const char* m_text = nullptr;
};

// A wide copy of narrow text for the length of one call.
class WideText {
public:
    explicit WideText(const char* narrow);
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;
    const OLECHAR* get() const { return m_text; }

private:
    OLECHAR m_inline[MAX_PATH + 1];
    std::unique_ptr<OLECHAR[]> m_heap;
    const OLECHAR* m_text = nullptr;
};

class CAnsiString {
public:
    CAnsiString();
    CAnsiString(const CAnsiString& other);
    ~CAnsiString();

    CAnsiString& operator=(const CAnsiString& other);
    // Copies narrow text up to its first null byte; null gives the empty text.
    CAnsiString& operator=(const char* narrow);
    // Converts wide text up to its first null unit; a null BSTR gives the
    // empty text.
    CAnsiString& operator=(const OLECHAR* wide);
    // Appends one byte.
    CAnsiString& operator+=(char c);

    void Empty();
    // A new BSTR of the whole text (all `length` bytes, embedded nulls
    // included); empty text gives an empty, non-null BSTR; null when the
    // allocation fails.
    BSTR AllocSysString() const;

    LONG GetLength() const { return header()->length; }
    const char* GetText() const { return m_pText; }
    operator const char*() const { return m_pText; }

private:
    struct Header {
        LONG refs;
        LONG length;
        LONG capacity;
    };

    Header* header() const { return reinterpret_cast<Header*>(m_pText - sizeof(Header)); }
    static char* EmptyText();
    // Drops this holder's share of its buffer (the empty text is never touched).
    void Release();
    // Makes the buffer private with room for `capacity` bytes: a shared or
    // too small buffer is replaced by a new one of exactly `capacity`.
    // Returns false when memory is exhausted (the holder is then empty).
    bool MakePrivate(LONG capacity);

    char* m_pText;
};
