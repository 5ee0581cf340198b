// PROPVARIANT values and their plain Python forms (see property_values.h).
// Everything a built value points to is allocated as PropVariantClear frees
// it: the task allocator, BSTRs for VT_BSTR.
#include "property_values.h"

#include "file_text.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace kvpy {

namespace {

template <class T>
T* TaskAlloc(size_t count) {
    void* p = CoTaskMemAlloc(count ? count * sizeof(T) : 1);
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, count ? count * sizeof(T) : 1);
    return static_cast<T*>(p);
}

py::bytes Bytes(const void* data, size_t size) {
    return py::bytes(static_cast<const char*>(data), size);
}

py::object AnsiText(const char* text) {
    if (!text) return py::str("");
    std::u16string wide;
    size_t n = std::strlen(text);
    if (!TextFromPage(CP_ACP, text, n, &wide)) {
        // Not text of the ANSI code page after all: each byte as the character of that code.
        wide.assign(text, text + n);
    }
    return StrFromUtf16(wide);
}

py::object WideText(const OLECHAR* text) {
    if (!text) return py::str("");
    return StrFromUtf16(text, std::char_traits<char16_t>::length(text));
}

py::object ElementValue(VARTYPE et, const void* slot);

py::object ClipData(const CLIPDATA* cd) {
    if (!cd) return py::none();
    size_t size = cd->cbSize >= 4 ? cd->cbSize - 4 : 0;
    return py::make_tuple(py::int_(cd->ulClipFmt), cd->pClipData ? Bytes(cd->pClipData, size) : py::bytes());
}

py::object ScalarValue(const PROPVARIANT& v) {
    switch (v.vt) {
    case VT_EMPTY: case VT_NULL: return py::none();
    case VT_I1: return py::int_(int(v.cVal));
    case VT_UI1: return py::int_(unsigned(v.bVal));
    case VT_I2: return py::int_(int(v.iVal));
    case VT_UI2: return py::int_(unsigned(v.uiVal));
    case VT_I4: case VT_INT: case VT_ERROR: return py::int_(int32_t(v.lVal));
    case VT_UI4: case VT_UINT: return py::int_(uint32_t(v.ulVal));
    case VT_I8: return py::int_(int64_t(v.hVal.QuadPart));
    case VT_UI8: return py::int_(uint64_t(v.uhVal.QuadPart));
    case VT_R4: return py::float_(double(v.fltVal));
    case VT_R8: return py::float_(v.dblVal);
    case VT_DATE: return py::float_(v.date);
    case VT_CY: return py::int_(int64_t(v.cyVal.int64));
    case VT_DECIMAL:
        return py::make_tuple(int(v.decVal.scale), bool(v.decVal.sign & DECIMAL_NEG), uint32_t(v.decVal.Hi32),
                              uint64_t(v.decVal.Lo64));
    case VT_BOOL: return py::bool_(v.boolVal != 0);
    case VT_LPSTR: return AnsiText(v.pszVal);
    case VT_LPWSTR: return WideText(v.pwszVal);
    case VT_BSTR: return v.bstrVal ? StrFromUtf16(v.bstrVal, SysStringLen(v.bstrVal)) : py::str("");
    case VT_FILETIME: return py::int_((uint64_t(v.filetime.dwHighDateTime) << 32) | v.filetime.dwLowDateTime);
    case VT_CLSID: return v.puuid ? Bytes(v.puuid, 16) : py::object(py::none());
    case VT_BLOB: return v.blob.pBlobData ? Bytes(v.blob.pBlobData, v.blob.cbSize) : py::bytes();
    case VT_CF: return ClipData(v.pclipdata);
    default: return py::none();
    }
}

// A fixed-size element as a one-value PROPVARIANT, so that one switch reads both.
py::object ElementValue(VARTYPE et, const void* slot) {
    switch (et) {
    case VT_LPSTR: return AnsiText(*static_cast<const LPSTR*>(slot));
    case VT_LPWSTR: return WideText(*static_cast<const LPWSTR*>(slot));
    case VT_BSTR: {
        BSTR b = *static_cast<const BSTR*>(slot);
        return b ? StrFromUtf16(b, SysStringLen(b)) : py::str("");
    }
    case VT_CF: return ClipData(static_cast<const CLIPDATA*>(slot));
    case VT_CLSID: return Bytes(slot, 16);
    case VT_VARIANT: {
        const PROPVARIANT& inner = *static_cast<const PROPVARIANT*>(slot);
        return py::make_tuple(int(inner.vt), PlainValue(inner));
    }
    default: {
        PROPVARIANT one;
        PropVariantInit(&one);
        one.vt = et;
        size_t size = 0;
        switch (et) {
        case VT_I1: case VT_UI1: size = 1; break;
        case VT_I2: case VT_UI2: case VT_BOOL: size = 2; break;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: size = 4; break;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: case VT_FILETIME: size = 8; break;
        default: return py::none();
        }
        std::memcpy(&one.lVal, slot, size);
        return ScalarValue(one);
    }
    }
}

size_t ElementSize(VARTYPE et) {
    switch (et) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: case VT_FILETIME: return 8;
    case VT_CLSID: return 16;
    case VT_LPSTR: case VT_LPWSTR: case VT_BSTR: return sizeof(void*);
    case VT_CF: return sizeof(CLIPDATA);
    case VT_VARIANT: return sizeof(PROPVARIANT);
    default: return 0;
    }
}

// ---- Python to PROPVARIANT ---------------------------------------------

std::string TypeText(VARTYPE vt) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned(vt));
    return text;
}

[[noreturn]] void Refuse(VARTYPE vt, const char* needed) {
    throw py::type_error("a property of type " + TypeText(vt) + " needs " + needed);
}

template <class T>
T Integer(py::handle value, VARTYPE vt) {
    if (!PyLong_Check(value.ptr())) Refuse(vt, "an int");
    int overflow = 0;
    if constexpr (std::is_unsigned_v<T>) {
        if (PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1)
            throw py::value_error("a negative number does not fit an unsigned property type");
        unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        if (n > std::numeric_limits<T>::max()) throw py::value_error(std::to_string(n) + " is too large for the property's type");
        return T(n);
    } else {
        long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow || n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
            throw py::value_error(py::str(value).cast<std::string>() + " is out of the property type's range");
        return T(n);
    }
}

double Real(py::handle value, VARTYPE vt) {
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) Refuse(vt, "a number");
    return value.cast<double>();
}

char* AnsiCopy(py::handle value, VARTYPE vt) {
    if (!PyUnicode_Check(value.ptr())) Refuse(vt, "a str");
    std::string ansi = TextToPage(CP_ACP, Utf16FromStr(value));
    if (ansi.find('\0') != std::string::npos) throw py::value_error("a text property cannot hold a NUL character");
    char* out = TaskAlloc<char>(ansi.size() + 1);
    std::memcpy(out, ansi.data(), ansi.size());
    return out;
}

OLECHAR* WideCopy(py::handle value, VARTYPE vt) {
    if (!PyUnicode_Check(value.ptr())) Refuse(vt, "a str");
    std::u16string wide = Utf16FromStr(value);
    if (wide.find(u'\0') != std::u16string::npos) throw py::value_error("a text property cannot hold a NUL character");
    OLECHAR* out = TaskAlloc<OLECHAR>(wide.size() + 1);
    std::memcpy(out, wide.data(), wide.size() * 2);
    return out;
}

BSTR BstrCopy(py::handle value, VARTYPE vt) {
    if (!PyUnicode_Check(value.ptr())) Refuse(vt, "a str");
    std::u16string wide = Utf16FromStr(value);
    BSTR out = SysAllocStringLen(wide.data(), UINT(wide.size()));
    if (!out) throw std::bad_alloc();
    return out;
}

std::string_view BytesOf(py::handle value, VARTYPE vt) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(value.ptr()) || PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0)
        Refuse(vt, "bytes");
    return std::string_view(data, size_t(size));
}

void ClipFrom(py::handle value, CLIPDATA* out) {
    if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2) Refuse(VT_CF, "a (format, bytes) pair");
    py::tuple t = py::reinterpret_borrow<py::tuple>(value);
    out->ulClipFmt = Integer<LONG>(t[0], VT_CF);
    std::string_view data = BytesOf(t[1], VT_CF);
    out->pClipData = TaskAlloc<BYTE>(data.size());
    std::memcpy(out->pClipData, data.data(), data.size());
    out->cbSize = ULONG(data.size() + 4);
}

// One element of type `et` into `slot` (zeroed memory of ElementSize(et)).
void ElementFrom(VARTYPE et, py::handle value, void* slot) {
    switch (et) {
    case VT_I1: *static_cast<CHAR*>(slot) = Integer<int8_t>(value, et); return;
    case VT_UI1: *static_cast<UCHAR*>(slot) = Integer<uint8_t>(value, et); return;
    case VT_I2: *static_cast<SHORT*>(slot) = Integer<int16_t>(value, et); return;
    case VT_UI2: *static_cast<USHORT*>(slot) = Integer<uint16_t>(value, et); return;
    case VT_I4: case VT_INT: *static_cast<LONG*>(slot) = Integer<int32_t>(value, et); return;
    case VT_ERROR: {
        // Result codes are written either way round (0x80030002 or its signed form).
        if (PyLong_Check(value.ptr()) && PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GE) == 1)
            *static_cast<ULONG*>(slot) = Integer<uint32_t>(value, et);
        else
            *static_cast<LONG*>(slot) = Integer<int32_t>(value, et);
        return;
    }
    case VT_UI4: case VT_UINT: *static_cast<ULONG*>(slot) = Integer<uint32_t>(value, et); return;
    case VT_I8: *static_cast<LONGLONG*>(slot) = Integer<int64_t>(value, et); return;
    case VT_UI8: *static_cast<ULONGLONG*>(slot) = Integer<uint64_t>(value, et); return;
    case VT_CY: *static_cast<LONGLONG*>(slot) = Integer<int64_t>(value, et); return;
    case VT_FILETIME: {
        uint64_t units = Integer<uint64_t>(value, et);
        auto* ft = static_cast<FILETIME*>(slot);
        ft->dwLowDateTime = DWORD(units);
        ft->dwHighDateTime = DWORD(units >> 32);
        return;
    }
    case VT_R4: *static_cast<FLOAT*>(slot) = FLOAT(Real(value, et)); return;
    case VT_R8: *static_cast<DOUBLE*>(slot) = Real(value, et); return;
    case VT_DATE: *static_cast<DATE*>(slot) = Real(value, et); return;
    case VT_BOOL: *static_cast<VARIANT_BOOL*>(slot) = PyObject_IsTrue(value.ptr()) ? VARIANT_TRUE : VARIANT_FALSE; return;
    case VT_CLSID: {
        std::string_view b = BytesOf(value, et);
        if (b.size() != 16) throw py::value_error("a class id is 16 bytes");
        std::memcpy(slot, b.data(), 16);
        return;
    }
    case VT_LPSTR: *static_cast<LPSTR*>(slot) = AnsiCopy(value, et); return;
    case VT_LPWSTR: *static_cast<LPWSTR*>(slot) = WideCopy(value, et); return;
    case VT_BSTR: *static_cast<BSTR*>(slot) = BstrCopy(value, et); return;
    case VT_CF: ClipFrom(value, static_cast<CLIPDATA*>(slot)); return;
    case VT_VARIANT: {
        if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2)
            Refuse(et, "(type, value) pairs as elements");
        py::tuple pair = py::reinterpret_borrow<py::tuple>(value);
        auto* inner = static_cast<PROPVARIANT*>(slot);
        FromPlainValue(pair[0].cast<VARTYPE>(), pair[1], inner);
        return;
    }
    default:
        throw py::type_error("properties of type " + TypeText(et) + " cannot be written");
    }
}

}  // namespace

py::object PlainValue(const PROPVARIANT& v) {
    if (!(v.vt & VT_VECTOR)) return ScalarValue(v);
    const VARTYPE et = VARTYPE(v.vt & ~VT_VECTOR);
    const size_t size = ElementSize(et);
    if (size == 0) return py::none();
    py::list out;
    const auto* base = static_cast<const uint8_t*>(static_cast<const void*>(v.cac.pElems));
    for (ULONG i = 0; i < v.cac.cElems && base; ++i) out.append(ElementValue(et, base + i * size));
    return out;
}

void FromPlainValue(VARTYPE vt, py::handle value, PROPVARIANT* out) {
    PropVariantInit(out);
    // A half-built value is released whatever happens below.
    struct Guard {
        PROPVARIANT* v;
        bool armed = true;
        ~Guard() {
            if (armed) {
                PropVariantClear(v);
                PropVariantInit(v);
            }
        }
    } guard{out};
    if (vt & VT_VECTOR) {
        const VARTYPE et = VARTYPE(vt & ~VT_VECTOR);
        const size_t size = ElementSize(et);
        if (size == 0 || et == VT_EMPTY) throw py::type_error("vectors of type " + TypeText(et) + " cannot be written");
        if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) Refuse(vt, "a list");
        py::sequence items = py::reinterpret_borrow<py::sequence>(value);
        const size_t count = py::len(items);
        out->vt = vt;
        out->cac.pElems = reinterpret_cast<CHAR*>(TaskAlloc<uint8_t>(count * size));
        for (size_t i = 0; i < count; ++i) {
            ElementFrom(et, items[i], reinterpret_cast<uint8_t*>(out->cac.pElems) + i * size);
            out->cac.cElems = ULONG(i + 1);  // what is built so far is released on failure
        }
        guard.armed = false;
        return;
    }
    switch (vt) {
    case VT_EMPTY: case VT_NULL: out->vt = vt; break;
    case VT_DECIMAL: {
        if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 4) Refuse(vt, "(scale, negative, high, low)");
        py::tuple t = py::reinterpret_borrow<py::tuple>(value);
        DECIMAL d{};
        d.scale = Integer<uint8_t>(t[0], vt);
        if (d.scale > 28) throw py::value_error("a decimal has at most 28 digits after the point");
        d.sign = PyObject_IsTrue(t[1].ptr()) ? DECIMAL_NEG : 0;
        d.Hi32 = Integer<uint32_t>(t[2], vt);
        d.Lo64 = Integer<uint64_t>(t[3], vt);
        out->decVal = d;
        out->vt = VT_DECIMAL;
        break;
    }
    case VT_BLOB: {
        std::string_view b = BytesOf(value, vt);
        out->blob.pBlobData = TaskAlloc<BYTE>(b.size());
        std::memcpy(out->blob.pBlobData, b.data(), b.size());
        out->blob.cbSize = ULONG(b.size());
        out->vt = VT_BLOB;
        break;
    }
    case VT_CLSID: {
        out->puuid = TaskAlloc<CLSID>(1);
        out->vt = VT_CLSID;
        ElementFrom(VT_CLSID, value, out->puuid);
        break;
    }
    case VT_CF: {
        out->pclipdata = TaskAlloc<CLIPDATA>(1);
        out->vt = VT_CF;
        ClipFrom(value, out->pclipdata);
        break;
    }
    case VT_LPSTR: case VT_LPWSTR: case VT_BSTR:
        out->vt = vt;
        ElementFrom(vt, value, &out->pszVal);
        break;
    default:
        if (ElementSize(vt) == 0 || vt == VT_VARIANT) throw py::type_error("properties of type " + TypeText(vt) + " cannot be written");
        ElementFrom(vt, value, &out->lVal);
        out->vt = vt;
        break;
    }
    guard.armed = false;
}

}  // namespace kvpy
