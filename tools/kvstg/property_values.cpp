#include "property_values.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "directory_entry.h"
#include "names.h"

namespace kvstg {

std::string VarTypeName(VARTYPE vt) {
    static const std::map<VARTYPE, const char*> names = {
        {VT_EMPTY, "VT_EMPTY"},       {VT_NULL, "VT_NULL"},       {VT_I2, "VT_I2"},       {VT_I4, "VT_I4"},
        {VT_R4, "VT_R4"},             {VT_R8, "VT_R8"},           {VT_CY, "VT_CY"},       {VT_DATE, "VT_DATE"},
        {VT_BSTR, "VT_BSTR"},         {VT_ERROR, "VT_ERROR"},     {VT_BOOL, "VT_BOOL"},   {VT_VARIANT, "VT_VARIANT"},
        {VT_I1, "VT_I1"},             {VT_UI1, "VT_UI1"},         {VT_UI2, "VT_UI2"},     {VT_UI4, "VT_UI4"},
        {VT_I8, "VT_I8"},             {VT_UI8, "VT_UI8"},         {VT_INT, "VT_INT"},     {VT_UINT, "VT_UINT"},
        {VT_LPSTR, "VT_LPSTR"},       {VT_LPWSTR, "VT_LPWSTR"},   {VT_FILETIME, "VT_FILETIME"},
        {VT_BLOB, "VT_BLOB"},         {VT_STREAM, "VT_STREAM"},   {VT_STORAGE, "VT_STORAGE"},
        {VT_CF, "VT_CF"},             {VT_CLSID, "VT_CLSID"},
    };
    std::string prefix = (vt & VT_VECTOR) ? "VT_VECTOR|" : "";
    auto found = names.find(static_cast<VARTYPE>(vt & ~VT_VECTOR));
    if (found != names.end()) return prefix + found->second;
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", vt);
    return text;
}

namespace {

std::u16string FromAnsi(const char* text) {
    if (text == nullptr) return {};
    int size = static_cast<int>(std::strlen(text));
    if (size == 0) return {};
    int units = MultiByteToWideChar(CP_ACP, 0, text, size, nullptr, 0);
    std::u16string out(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0) MultiByteToWideChar(CP_ACP, 0, text, size, reinterpret_cast<LPWSTR>(out.data()), units);
    return out;
}

Shown Integer(int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return {text, text};
}

Shown TextValue(const std::u16string& text) { return {Utf8(text), JsonString(Utf8(text))}; }

// The elements of a counted vector, each shown as a value of `type`.
template <class T>
Shown Elements(ULONG count, const T* elements, VARTYPE type) {
    Shown out{"[", "["};
    for (ULONG i = 0; i < count; ++i) {
        PROPVARIANT one;
        PropVariantInit(&one);
        if constexpr (std::is_same_v<T, PROPVARIANT>) {
            one = elements[i];
        } else {
            one.vt = type;
            std::memcpy(&one.lVal, &elements[i], sizeof(T));
        }
        Shown shown = Show(one, false);
        out.text += (i ? ", " : "") + (one.vt == VT_LPSTR || one.vt == VT_LPWSTR ? JsonString(shown.text) : shown.text);
        out.json += (i ? ", " : "") + shown.json;
    }
    out.text += "]";
    out.json += "]";
    return out;
}

}  // namespace

Shown Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return {text, text};
    }
    // The shortest form that reads back the same.
    for (int digits = 1; digits <= 17; ++digits) {
        char shorter[40];
        std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
        if (std::strtod(shorter, nullptr) == value) {
            std::snprintf(text, sizeof text, "%s", shorter);
            break;
        }
    }
    return {text, std::isfinite(value) ? text : JsonString(text)};
}

Shown Show(const PROPVARIANT& v, bool duration) {
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
        return {"-", "null"};
    case VT_I1:
        return Integer(v.cVal);
    case VT_UI1:
        return Integer(v.bVal);
    case VT_I2:
        return Integer(v.iVal);
    case VT_UI2:
        return Integer(v.uiVal);
    case VT_I4:
    case VT_INT:
        return Integer(v.lVal);
    case VT_UI4:
    case VT_UINT:
        return Integer(v.ulVal);
    case VT_ERROR:
        return Integer(v.scode);
    case VT_I8:
        return Integer(v.hVal.QuadPart);
    case VT_UI8:
        return Number(static_cast<double>(v.uhVal.QuadPart));
    case VT_R4:
        return Number(v.fltVal);
    case VT_R8:
        return Number(v.dblVal);
    case VT_CY:
        return Number(static_cast<double>(v.cyVal.int64) / 10000);
    case VT_BOOL:
        return {v.boolVal ? "true" : "false", v.boolVal ? "true" : "false"};
    case VT_LPSTR:
        return TextValue(FromAnsi(v.pszVal));
    case VT_LPWSTR:
        return TextValue(v.pwszVal ? reinterpret_cast<const char16_t*>(v.pwszVal) : u"");
    case VT_BSTR:
        return TextValue(v.bstrVal ? std::u16string(reinterpret_cast<const char16_t*>(v.bstrVal),
                                                    SysStringLen(v.bstrVal))
                                   : u"");
    case VT_FILETIME: {
        uint64_t units = (static_cast<uint64_t>(v.filetime.dwHighDateTime) << 32) | v.filetime.dwLowDateTime;
        // The edit time counts minutes, as props set takes it.
        if (duration) return Number(static_cast<double>(units) / 600000000.0);
        if (units == 0) return {"-", "null"};
        std::string text = FileTimeIso(v.filetime);
        return {text, JsonString(text)};
    }
    case VT_DATE: {
        double seconds = std::round((v.date - 25569.0) * 86400.0);  // 1970-01-01 is day 25569
        std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm = {};
        char text[32] = "";
        if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return {text, JsonString(text)};
    }
    case VT_CLSID:
        if (v.puuid) return {ClassIdText(*v.puuid), JsonString(ClassIdText(*v.puuid))};
        return {"-", "null"};
    case VT_BLOB: {
        std::string text = "<" + std::to_string(v.blob.cbSize) + " bytes>";
        return {text, "{\"bytes\": " + std::to_string(v.blob.cbSize) + "}"};
    }
    case VT_CF: {
        ULONG size = v.pclipdata ? v.pclipdata->cbSize : 0;
        std::string text = "<clipboard data, " + std::to_string(size) + " bytes>";
        return {text, "{\"bytes\": " + std::to_string(size) + "}"};
    }
    case VT_VECTOR | VT_VARIANT:
        return Elements(v.capropvar.cElems, v.capropvar.pElems, VT_VARIANT);
    case VT_VECTOR | VT_LPSTR:
        return Elements(v.calpstr.cElems, v.calpstr.pElems, VT_LPSTR);
    case VT_VECTOR | VT_LPWSTR:
        return Elements(v.calpwstr.cElems, v.calpwstr.pElems, VT_LPWSTR);
    case VT_VECTOR | VT_I4:
        return Elements(v.cal.cElems, v.cal.pElems, VT_I4);
    case VT_VECTOR | VT_I2:
        return Elements(v.cai.cElems, v.cai.pElems, VT_I2);
    default: {
        std::string text = "<" + VarTypeName(v.vt) + ">";
        return {text, "{\"type\": " + JsonString(VarTypeName(v.vt)) + "}"};
    }
    }
}


}  // namespace kvstg
