#include "variants.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "com_object.h"

namespace kvpy {

namespace {

// DATE counts days from 1899-12-30; before it, the whole days count back
// while the fraction still counts forward through the day.
constexpr int kMaxDepth = 64;

// Kept for the life of the process and never released: the interpreter is
// gone by the time static objects are destroyed.
py::object DateTimeModule() {
    static py::object* module = new py::object(py::module_::import("datetime"));
    return *module;
}

py::object DecimalClass() {
    static py::object* cls = new py::object(py::module_::import("decimal").attr("Decimal"));
    return *cls;
}

// A number the target type cannot hold: OverflowError, naming the range, as
// Python's own conversions to fixed-size numbers do.
[[noreturn]] void OutOfRange(const char* what, py::handle value, const char* range) {
    std::string text = std::string(what) + " out of range: " + py::repr(value).cast<std::string>() + " (" + range + ")";
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    throw py::error_already_set();
}

constexpr char kIntegerRange[] = "integers run from -9223372036854775808 to 9223372036854775807";
constexpr char kCurrencyRange[] = "currency runs from -922337203685477.5808 to 922337203685477.5807";
constexpr char kDateRange[] = "dates run from 100-01-01 to 9999-12-31";

py::object DateFromDouble(double date) {
    if (!std::isfinite(date) || date < -657434.0 || date > 2958465.999999)
        throw py::value_error("date out of range: " + std::to_string(date));
    double whole = std::trunc(date);
    double fraction = std::fabs(date - whole);
    long long milliseconds = std::llround(fraction * 86400000.0);
    py::object dt = DateTimeModule();
    py::object base = dt.attr("datetime")(1899, 12, 30);
    py::object timedelta = dt.attr("timedelta");
    return base + timedelta(py::arg("days") = (long long)whole) + timedelta(py::arg("milliseconds") = milliseconds);
}

double DoubleFromDate(py::handle value) {
    py::object dt = DateTimeModule();
    py::object base = dt.attr("datetime")(1899, 12, 30);
    py::object naive = py::reinterpret_borrow<py::object>(value);
    if (!value.attr("tzinfo").is_none()) naive = value.attr("replace")(py::arg("tzinfo") = py::none());
    // A DATE before the year 100 is no date to the runtime.
    if (naive < dt.attr("datetime")(100, 1, 1)) OutOfRange("date", value, kDateRange);
    py::object delta = naive - base;
    long long days = delta.attr("days").cast<long long>();
    double seconds = delta.attr("seconds").cast<double>() + delta.attr("microseconds").cast<double>() / 1e6;
    double fraction = seconds / 86400.0;
    // timedelta keeps the days negative and the seconds positive, as DATE
    // does: 1899-12-29 06:00 is -1 day + 6 h, DATE -1.25.
    return days >= 0 ? double(days) + fraction : double(days) - fraction;
}

// Currency is a 64-bit count of ten-thousandths; the value is rounded to the
// nearest (half to even) first.
LONGLONG CurrencyFrom(py::handle value) {
    if (value.attr("is_nan")().cast<bool>())
        throw py::value_error("a currency value must be a number, not " + py::repr(value).cast<std::string>());
    // Far outside first: the scaling below may not overflow the decimal context.
    if (value.attr("copy_abs")() > DecimalClass()("1e16")) OutOfRange("currency", value, kCurrencyRange);
    py::int_ scaled(value.attr("scaleb")(4).attr("to_integral_value")());
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(scaled.ptr(), &overflow);
    if (overflow) OutOfRange("currency", value, kCurrencyRange);
    return v;
}

py::object DecimalFromDec(const DECIMAL& d) {
    // 96-bit magnitude, scale, sign.
    py::int_ hi(uint64_t(d.Hi32));
    py::object magnitude = (hi.attr("__lshift__")(64)).attr("__or__")(py::int_(uint64_t(d.Lo64)));
    py::object result = DecimalClass()(magnitude).attr("scaleb")(-int(d.scale));
    if (d.sign & DECIMAL_NEG) result = -result;
    return result;
}

py::object ArrayClass() {
    static py::object* cls = new py::object(py::module_::import("array").attr("array"));
    return *cls;
}

VARTYPE ArrayTypeOf(const std::string& typecode, size_t itemsize) {
    if (typecode == "b") return VT_I1;
    if (typecode == "B") return VT_UI1;
    if (typecode == "h") return VT_I2;
    if (typecode == "H") return VT_UI2;
    if ((typecode == "i" || typecode == "l") && itemsize == 4) return VT_I4;
    if ((typecode == "I" || typecode == "L") && itemsize == 4) return VT_UI4;
    if ((typecode == "l" || typecode == "q") && itemsize == 8) return VT_I8;
    if ((typecode == "L" || typecode == "Q") && itemsize == 8) return VT_UI8;
    if (typecode == "f") return VT_R4;
    if (typecode == "d") return VT_R8;
    return VT_EMPTY;
}

SAFEARRAY* VectorOf(VARTYPE vt, size_t count) {
    if (count > std::numeric_limits<ULONG>::max()) throw py::value_error("array too long");
    SAFEARRAY* array = SafeArrayCreateVector(vt, 0, ULONG(count));
    if (!array) throw std::bad_alloc();
    return array;
}

void ToVariantAt(py::handle value, VARIANT* out, int depth);

void SequenceToVariant(py::handle value, VARIANT* out, int depth) {
    if (depth > kMaxDepth) throw py::value_error("lists nested too deeply");
    py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    size_t count = py::len(items);
    SAFEARRAY* array = VectorOf(VT_VARIANT, count);
    VARIANT* elements = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&elements));
    try {
        for (size_t i = 0; i < count; ++i) ToVariantAt(items[i], &elements[i], depth + 1);
    } catch (...) {
        SafeArrayUnaccessData(array);
        SafeArrayDestroy(array);
        throw;
    }
    SafeArrayUnaccessData(array);
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
}

void BytesToVariant(const char* data, size_t size, VARIANT* out) {
    SAFEARRAY* array = VectorOf(VT_UI1, size);
    void* target = nullptr;
    SafeArrayAccessData(array, &target);
    if (size) std::memcpy(target, data, size);
    SafeArrayUnaccessData(array);
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = array;
}

void ToVariantAt(py::handle value, VARIANT* out, int depth) {
    if (value.is_none()) {
        out->vt = VT_NULL;
    } else if (py::isinstance<py::bool_>(value)) {
        out->vt = VT_BOOL;
        out->boolVal = value.cast<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (py::isinstance<py::int_>(value)) {
        long long n;
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow) OutOfRange("integer", value, kIntegerRange);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (n >= std::numeric_limits<LONG>::min() && n <= std::numeric_limits<LONG>::max()) {
            out->vt = VT_I4;
            out->lVal = LONG(n);
        } else {
            out->vt = VT_I8;
            out->llVal = n;
        }
    } else if (py::isinstance<py::float_>(value)) {
        out->vt = VT_R8;
        out->dblVal = value.cast<double>();
    } else if (py::isinstance<py::str>(value)) {
        std::u16string text = ToWide(value);
        out->bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
        if (!out->bstrVal) throw std::bad_alloc();
        out->vt = VT_BSTR;
    } else if (PyBytes_Check(value.ptr())) {
        // Before the date and decimal tests, which look their classes up.
        BytesToVariant(PyBytes_AS_STRING(value.ptr()), size_t(PyBytes_GET_SIZE(value.ptr())), out);
    } else if (py::isinstance(value, DateTimeModule().attr("datetime"))) {
        out->vt = VT_DATE;
        out->date = DoubleFromDate(value);
    } else if (py::isinstance(value, DecimalClass())) {
        out->vt = VT_CY;
        out->cyVal.int64 = CurrencyFrom(value);
    } else if (py::isinstance<py::bytearray>(value)) {
        BytesToVariant(PyByteArray_AsString(value.ptr()), size_t(PyByteArray_Size(value.ptr())), out);
    } else if (py::isinstance<ComObject>(value)) {
        ComObject& object = value.cast<ComObject&>();
        if (object.HasDispatch()) {
            out->vt = VT_DISPATCH;
            out->pdispVal = object.Dispatch();
            out->pdispVal->AddRef();
        } else {
            out->vt = VT_UNKNOWN;
            out->punkVal = object.Unknown();
            out->punkVal->AddRef();
        }
    } else if (py::hasattr(value, "_oleobj_")) {
        ToVariantAt(value.attr("_oleobj_"), out, depth);
    } else if (py::isinstance(value, ArrayClass())) {
        std::string typecode = value.attr("typecode").cast<std::string>();
        size_t itemsize = value.attr("itemsize").cast<size_t>();
        VARTYPE vt = ArrayTypeOf(typecode, itemsize);
        if (vt == VT_EMPTY) throw py::type_error("an array of typecode '" + typecode + "' has no VARIANT form");
        py::buffer buffer = py::reinterpret_borrow<py::buffer>(value);
        py::buffer_info info = buffer.request();
        SAFEARRAY* array = VectorOf(vt, size_t(info.size));
        void* target = nullptr;
        SafeArrayAccessData(array, &target);
        if (info.size) std::memcpy(target, info.ptr, size_t(info.size) * itemsize);
        SafeArrayUnaccessData(array);
        out->vt = VT_ARRAY | vt;
        out->parray = array;
    } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        SequenceToVariant(value, out, depth);
    } else {
        throw py::type_error(std::string("a value of type ") + py::str(value.get_type().attr("__name__")).cast<std::string>() +
                             " has no VARIANT form");
    }
}

py::object ScalarFrom(VARTYPE vt, const void* p);

py::object ArrayFrom(SAFEARRAY* array, VARTYPE vt) {
    if (!array) return py::none();
    UINT dims = SafeArrayGetDim(array);
    if (dims == 0) return py::tuple();
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) throw py::value_error("the array cannot be read");
    struct Unaccess {
        SAFEARRAY* a;
        ~Unaccess() { SafeArrayUnaccessData(a); }
    } unaccess{array};
    size_t elementSize = SafeArrayGetElemsize(array);
    // Bounds are stored last dimension first; the first index varies fastest.
    std::vector<ULONG> counts(dims);
    size_t total = 1;
    for (UINT d = 0; d < dims; ++d) {
        counts[d] = array->rgsabound[dims - 1 - d].cElements;
        total *= counts[d];
    }
    if (vt == VT_UI1 && dims == 1) return py::bytes(static_cast<const char*>(data), total);
    // One dimension at a time, the outermost being the first.
    std::vector<py::object> flat;
    flat.reserve(total);
    for (size_t i = 0; i < total; ++i) flat.push_back(ScalarFrom(vt, static_cast<const char*>(data) + i * elementSize));
    std::function<py::object(UINT, size_t, size_t)> build = [&](UINT d, size_t offset, size_t stride) -> py::object {
        py::tuple t(counts[d]);
        for (ULONG i = 0; i < counts[d]; ++i) {
            if (d + 1 == dims) {
                t[i] = flat[offset + i * stride];
            } else {
                t[i] = build(d + 1, offset + i * stride, stride * counts[d]);
            }
        }
        return t;
    };
    return build(0, 0, 1);
}

py::object ScalarFrom(VARTYPE vt, const void* p) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL: return py::none();
        case VT_I1: return py::int_(*static_cast<const signed char*>(p));
        case VT_UI1: return py::int_(*static_cast<const unsigned char*>(p));
        case VT_I2: return py::int_(*static_cast<const SHORT*>(p));
        case VT_UI2: return py::int_(*static_cast<const USHORT*>(p));
        case VT_I4:
        case VT_INT:
        case VT_ERROR: return py::int_(*static_cast<const LONG*>(p));
        case VT_UI4:
        case VT_UINT: return py::int_(*static_cast<const ULONG*>(p));
        case VT_I8: return py::int_(*static_cast<const LONGLONG*>(p));
        case VT_UI8: return py::int_(*static_cast<const ULONGLONG*>(p));
        case VT_R4: return py::float_(*static_cast<const FLOAT*>(p));
        case VT_R8: return py::float_(*static_cast<const DOUBLE*>(p));
        case VT_BOOL: return py::bool_(*static_cast<const VARIANT_BOOL*>(p) != VARIANT_FALSE);
        case VT_DATE: return DateFromDouble(*static_cast<const DATE*>(p));
        case VT_CY: return DecimalClass()(py::int_(static_cast<const CY*>(p)->int64)).attr("scaleb")(-4);
        case VT_DECIMAL: return DecimalFromDec(*static_cast<const DECIMAL*>(p));
        case VT_BSTR: {
            BSTR text = *static_cast<const BSTR*>(p);
            return FromWide(text, text ? SysStringLen(text) : 0);
        }
        case VT_DISPATCH:
        case VT_UNKNOWN: {
            IUnknown* unknown = *static_cast<IUnknown* const*>(p);
            if (unknown) unknown->AddRef();
            return Wrap(unknown);
        }
        case VT_VARIANT: return FromVariant(*static_cast<const VARIANT*>(p));
        default: throw py::type_error("a VARIANT of type " + std::to_string(vt) + " has no Python form");
    }
}

}  // namespace

py::str FromWide(const OLECHAR* text, size_t length) {
    PyObject* s = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text), Py_ssize_t(length * 2), "surrogatepass",
                                        nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::u16string ToWide(py::handle text) {
    PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "surrogatepass");
    if (!bytes) throw py::error_already_set();
    py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
    std::string_view raw = owned.cast<std::string_view>();
    std::u16string out(raw.size() / 2, u'\0');
    std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
}

void ToVariant(py::handle value, VARIANT* out) { ToVariantAt(value, out, 0); }

py::object FromVariant(const VARIANT& in) {
    VARTYPE vt = in.vt;
    if (vt & VT_BYREF) {
        VARTYPE base = VARTYPE(vt & ~VT_BYREF);
        if (!in.byref) return py::none();
        if (base & VT_ARRAY) {
            SAFEARRAY* array = *static_cast<SAFEARRAY* const*>(in.byref);
            return ArrayFrom(array, VARTYPE(base & ~VT_ARRAY));
        }
        return ScalarFrom(base, in.byref);
    }
    if (vt & VT_ARRAY) return ArrayFrom(in.parray, VARTYPE(vt & ~VT_ARRAY));
    if (vt == VT_DECIMAL) return DecimalFromDec(in.decVal);
    return ScalarFrom(vt, &in.llVal);
}

}  // namespace kvpy
