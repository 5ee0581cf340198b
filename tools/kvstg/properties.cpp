// kvstg props: the property sets of a storage. Reading lists every property
// of every set through the platform's property-set storage (not only what
// the component's caches hold); `props set` changes one property through the
// component's caches, in one transaction of the file.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>

#include "commands.h"
#include "names.h"
#include "property_text.h"
#include "session.h"

namespace kvstg {

namespace {

// ---- What a property is called and how its value reads --------------------

const char* const kSummaryNames[] = {nullptr,      nullptr,     "title",     "subject",     "author",
                                     "keywords",   "comments",  "template",  "lastauthor",  "revnumber",
                                     "edittime",   "lastprinted", "created", "lastsaved",   "pages",
                                     "words",      "characters", "thumbnail", "appname",    "security"};
const char* const kDocSummaryNames[] = {nullptr,      nullptr,       "category", "presformat", "bytes",
                                        "lines",      "paragraphs",  "slides",   "notes",      "hiddenslides",
                                        "mmclips",    "scalecrop",   "headingpairs", "docparts", "manager",
                                        "company",    "linksdirty"};

std::string SetTitle(const FMTID& fmtid) {
    if (fmtid == FMTID_SummaryInformation) return "Summary Information";
    if (fmtid == FMTID_DocSummaryInformation) return "Document Summary Information";
    if (fmtid == FMTID_UserDefinedProperties) return "User-defined properties";
    return "";
}

std::string StandardName(const FMTID& fmtid, PROPID id) {
    const char* name = nullptr;
    if (fmtid == FMTID_SummaryInformation && id < std::size(kSummaryNames)) name = kSummaryNames[id];
    if (fmtid == FMTID_DocSummaryInformation && id < std::size(kDocSummaryNames)) name = kDocSummaryNames[id];
    return name ? name : "";
}

std::string TypeName(VARTYPE vt) {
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

std::u16string FromAnsi(const char* text) {
    if (text == nullptr) return {};
    int size = static_cast<int>(std::strlen(text));
    if (size == 0) return {};
    int units = MultiByteToWideChar(CP_ACP, 0, text, size, nullptr, 0);
    std::u16string out(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0) MultiByteToWideChar(CP_ACP, 0, text, size, reinterpret_cast<LPWSTR>(out.data()), units);
    return out;
}

std::string FileTimeText(const FILETIME& time) {
    uint64_t units = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // Seconds between 1601-01-01 and 1970-01-01.
    constexpr int64_t kEpochGap = 11644473600;
    std::time_t seconds = static_cast<std::time_t>(static_cast<int64_t>(units / 10000000) - kEpochGap);
    std::tm tm = {};
    if (gmtime_r(&seconds, &tm) == nullptr) return "";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A value as text (readable) and as JSON.
struct Shown {
    std::string text;
    std::string json;
};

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

Shown Integer(int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return {text, text};
}

Shown TextValue(const std::u16string& text) { return {Utf8(text), JsonString(Utf8(text))}; }

Shown Show(const PROPVARIANT& v, bool duration);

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
        if (duration) {
            uint64_t s = units / 10000000;
            char text[48];
            std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", s / 3600, unsigned(s / 60 % 60), unsigned(s % 60));
            return {text, Integer(static_cast<int64_t>(s)).json};
        }
        if (units == 0) return {"-", "null"};
        std::string text = FileTimeText(v.filetime);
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
        std::string text = "<" + TypeName(v.vt) + ">";
        return {text, "{\"type\": " + JsonString(TypeName(v.vt)) + "}"};
    }
    }
}

// ---- Reading every set ---------------------------------------------------

struct Property {
    PROPID id;
    std::string name;
    VARTYPE type;
    Shown value;
};

struct Set {
    std::string stream;  // the stream that holds it, as the tool prints names
    FMTID fmtid;
    UINT codePage = 0;
    std::vector<Property> properties;
};

KvComPtr<IPropertySetStorage> SetsOf(IkStorage* storage, const std::string& where) {
    LONG_PTR address = 0;
    Check(storage->GetIStorage(&address), "props " + where);
    KvComPtr<IPropertySetStorage> sets;
    Check(reinterpret_cast<IStorage*>(address)->QueryInterface(IID_IPropertySetStorage, sets.out_void()),
          "props " + where);
    return sets;
}

std::string GuidText(const GUID& guid) { return ClassIdText(guid); }

// The platform reads property sets of at most this size.
constexpr ULONGLONG kMaxSetBytes = ULONGLONG(16) << 20;

// The element that holds the set `fmtid` (the user-defined set shares the
// Document Summary Information stream).
std::u16string SetStreamName(const FMTID& fmtid) {
    if (fmtid == FMTID_UserDefinedProperties) return u"\x05" "DocumentSummaryInformation";
    OLECHAR name[CCH_MAX_PROPSTG_NAME + 1] = {};
    if (FAILED(FmtIdToPropStgName(&fmtid, name))) return std::u16string();
    return reinterpret_cast<const char16_t*>(name);
}

// The code page the set `fmtid` declares (0 when it cannot be read).
UINT SetCodePage(IPropertySetStorage* sets, const FMTID& fmtid) {
    KvComPtr<IPropertyStorage> set;
    if (FAILED(sets->Open(fmtid, STGM_READ | STGM_SHARE_EXCLUSIVE, set.out()))) return 0;
    PROPSPEC spec = {};
    spec.ulKind = PRSPEC_PROPID;
    spec.propid = PID_CODEPAGE;
    PROPVARIANT value;
    PropVariantInit(&value);
    UINT codePage = 0;
    if (set->ReadMultiple(1, &spec, &value) == S_OK && (value.vt == VT_I2 || value.vt == VT_UI2)) codePage = value.uiVal;
    PropVariantClear(&value);
    return codePage;
}

// What a failure on the set `fmtid` means, where the platform's code alone
// would mislead ("not a valid compound file" for a set that is too large or
// damaged, a bare system error for a code page that cannot be converted).
std::string SetMessage(IPropertySetStorage* sets, const FMTID& fmtid, HRESULT hr) {
    const std::u16string stream = SetStreamName(fmtid);
    const std::string shown = stream.empty() ? GuidText(fmtid) : PrintName(stream);
    if (hr == STG_E_INVALIDHEADER && !stream.empty()) {
        KvComPtr<IStorage> storage;
        KvComPtr<IStream> bytes;
        STATSTG st = {};
        if (SUCCEEDED(sets->QueryInterface(IID_IStorage, storage.out_void())) &&
            SUCCEEDED(storage->OpenStream(reinterpret_cast<const OLECHAR*>(stream.c_str()), nullptr,
                                          STGM_READ | STGM_SHARE_EXCLUSIVE, 0, bytes.out())) &&
            SUCCEEDED(bytes->Stat(&st, STATFLAG_NONAME)) && st.cbSize.QuadPart > kMaxSetBytes) {
            return "the property set " + shown + " holds " + std::to_string(st.cbSize.QuadPart) +
                   " bytes, more than the 16 MiB (16777216 bytes) a property set may hold";
        }
        return "the property set " + shown + " is damaged: its bytes are no valid property set";
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)) {
        UINT codePage = SetCodePage(sets, fmtid);
        return "the texts of the property set " + shown + " cannot be converted between its code page " +
               (codePage != 0 ? std::to_string(codePage) : std::string("(unknown)")) + " and the ANSI code page " +
               std::to_string(GetACP());
    }
    return MessageFor(hr);
}

void CheckSet(HRESULT hr, IPropertySetStorage* sets, const FMTID& fmtid, const std::string& operation) {
    if (FAILED(hr)) throw Failure(operation, SetMessage(sets, fmtid, hr), hr);
}

Set ReadSet(IPropertySetStorage* sets, const FMTID& fmtid, const std::string& where) {
    Set set;
    set.fmtid = fmtid;
    if (std::u16string stream = SetStreamName(fmtid); !stream.empty()) set.stream = PrintName(stream);
    KvComPtr<IPropertyStorage> storage;
    CheckSet(sets->Open(fmtid, STGM_READ | STGM_SHARE_EXCLUSIVE, storage.out()), sets, fmtid,
             "props " + where + ": open set " + GuidText(fmtid));
    PROPSPEC codePage = {};
    codePage.ulKind = PRSPEC_PROPID;
    codePage.propid = PID_CODEPAGE;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (storage->ReadMultiple(1, &codePage, &value) == S_OK && (value.vt == VT_I2 || value.vt == VT_UI2)) {
        set.codePage = value.uiVal;
    }
    PropVariantClear(&value);

    KvComPtr<IEnumSTATPROPSTG> list;
    Check(storage->Enum(list.out()), "props " + where + ": list set " + GuidText(fmtid));
    STATPROPSTG stat = {};
    ULONG fetched = 0;
    while (list->Next(1, &stat, &fetched) == S_OK && fetched == 1) {
        Property p;
        p.id = stat.propid;
        p.type = stat.vt;
        p.name = stat.lpwstrName ? Utf8(reinterpret_cast<const char16_t*>(stat.lpwstrName)) : StandardName(fmtid, stat.propid);
        CoTaskMemFree(stat.lpwstrName);
        stat = {};
        if (p.id == PID_CODEPAGE || p.id == PID_DICTIONARY) continue;
        PROPSPEC spec = {};
        spec.ulKind = PRSPEC_PROPID;
        spec.propid = p.id;
        PropVariantInit(&value);
        HRESULT hr = storage->ReadMultiple(1, &spec, &value);
        if (FAILED(hr)) {
            std::string why = hr == HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)
                                  ? "not convertible from code page " + std::to_string(set.codePage)
                                  : MessageFor(hr);
            p.value = {"<" + why + ">", "null"};
        } else {
            p.type = value.vt;
            bool duration = fmtid == FMTID_SummaryInformation && p.id == PIDSI_EDITTIME;
            p.value = Show(value, duration);
        }
        PropVariantClear(&value);
        set.properties.push_back(std::move(p));
    }
    return set;
}

// Every set of the storage; a set that cannot be read is named in `failures`
// and the others are still shown.
std::vector<Set> ReadSets(IPropertySetStorage* sets, const std::string& where, std::vector<Failure>* failures) {
    std::vector<FMTID> fmtids;
    KvComPtr<IEnumSTATPROPSETSTG> list;
    Check(sets->Enum(list.out()), "props " + where);
    STATPROPSETSTG stat = {};
    ULONG fetched = 0;
    while (list->Next(1, &stat, &fetched) == S_OK && fetched == 1) fmtids.push_back(stat.fmtid);
    // The standard sets are asked for by name too: the user-defined
    // properties share the Document Summary Information stream (a platform
    // that lists streams does not name them apart), and a listing passes over
    // a stream that holds no readable set, which is then reported.
    for (const FMTID* standard : {&FMTID_SummaryInformation, &FMTID_DocSummaryInformation,
                                  &FMTID_UserDefinedProperties}) {
        bool listed = false;
        for (const FMTID& f : fmtids) listed = listed || f == *standard;
        if (listed) continue;
        KvComPtr<IPropertyStorage> set;
        HRESULT hr = sets->Open(*standard, STGM_READ | STGM_SHARE_EXCLUSIVE, set.out());
        if (SUCCEEDED(hr)) {
            fmtids.push_back(*standard);
        } else if (hr != STG_E_FILENOTFOUND) {
            failures->emplace_back("props " + where + ": open set " + GuidText(*standard),
                                   SetMessage(sets, *standard, hr), hr);
        }
    }
    std::vector<Set> out;
    for (const FMTID& f : fmtids) {
        try {
            out.push_back(ReadSet(sets, f, where));
        } catch (const Failure& failure) {
            failures->push_back(failure);
        }
    }
    return out;
}

void PrintReadable(const std::vector<Set>& sets) {
    bool first = true;
    for (const Set& set : sets) {
        if (!first) std::printf("\n");
        first = false;
        std::string title = SetTitle(set.fmtid);
        std::printf("%s %s%s%s", set.stream.c_str(), GuidText(set.fmtid).c_str(), title.empty() ? "" : " ",
                    title.c_str());
        if (set.codePage != 0) std::printf(" (code page %u)", set.codePage);
        std::printf("\n");
        size_t width = 4;
        for (const Property& p : set.properties) width = std::max(width, p.name.size());
        for (const Property& p : set.properties) {
            std::printf("  %5u  %-*s  %-18s %s\n", static_cast<unsigned>(p.id), static_cast<int>(width),
                        p.name.c_str(), TypeName(p.type).c_str(), p.value.text.c_str());
        }
    }
}

void PrintJson(const std::vector<Set>& sets) {
    std::printf("[");
    bool first = true;
    for (const Set& set : sets) {
        for (const Property& p : set.properties) {
            std::printf("%s\n  {\"set\": %s, \"section\": %s, \"propid\": %u, \"name\": %s, \"type\": %s, \"value\": %s}",
                        first ? "" : ",", JsonString(set.stream).c_str(), JsonString(GuidText(set.fmtid)).c_str(),
                        static_cast<unsigned>(p.id), p.name.empty() ? "null" : JsonString(p.name).c_str(),
                        JsonString(TypeName(p.type)).c_str(), p.value.json.c_str());
            first = false;
        }
    }
    std::printf("%s]\n", first ? "" : "\n");
}

// ---- Changing one property -----------------------------------------------

enum class SetKind { Summary, DocSummary };

struct Standard {
    const char* name;
    SetKind set;
    // Stores the operand's value in the cache, through the component.
    std::function<HRESULT(IkStorage*, const std::string&)> store;
};

LONG ParseLong(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        throw Failure("props set", "'" + text + "' is no whole number for " + what);
    }
    return static_cast<LONG>(value);
}

bool ParseBool(const std::string& text, const std::string& what) {
    for (const char* t : {"true", "yes", "on", "1", "-1"}) {
        if (text == t) return true;
    }
    for (const char* f : {"false", "no", "off", "0"}) {
        if (text == f) return false;
    }
    throw Failure("props set", "'" + text + "' is no truth value for " + what + " (true or false)");
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "2024-05-17", "2024-05-17T10:20:30" or the same with a trailing Z: a DATE
// that shows UTC, as the component stores dates.
DATE ParseDate(const std::string& text, const std::string& what) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used);
    bool ok = n == 3 && static_cast<size_t>(used) == text.size();
    if (n == 3 && !ok) {
        int more = 0;
        ok = std::sscanf(text.c_str() + used, "T%2d:%2d:%2d%n", &h, &mi, &s, &more) == 3 &&
             (text.substr(static_cast<size_t>(used + more)).empty() || text.substr(static_cast<size_t>(used + more)) == "Z");
    }
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int monthDays = mo >= 1 && mo <= 12 ? kMonthDays[mo - 1] + (mo == 2 && leap) : 0;
    if (!ok || d < 1 || d > monthDays || h > 23 || mi > 59 || s > 59) {
        throw Failure("props set", "'" + text + "' is no date for " + what + " (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ)");
    }
    // 1970-01-01 is day 25569 of the Automation calendar.
    return static_cast<double>(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + 25569) +
           (h * 3600 + mi * 60 + s) / 86400.0;
}

// The component keeps texts in the ANSI code page: a text that code page
// cannot hold is refused rather than stored with characters replaced.
void CheckAnsi(const std::string& utf8, const std::string& what) {
    std::u16string wide = Utf16(utf8);
    if (wide.empty()) return;
    auto units = reinterpret_cast<LPCWSTR>(wide.data());
    int n = static_cast<int>(wide.size());
    int bytes = WideCharToMultiByte(CP_ACP, 0, units, n, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, units, n, ansi.data(), bytes, nullptr, nullptr);
    if (FromAnsi(ansi.c_str()) != wide) {
        throw Failure("props set", what + ": '" + utf8 + "' has characters the ANSI code page " +
                                       std::to_string(GetACP()) + " cannot hold (see KVSTG_ACP)");
    }
}

HRESULT SetText(IkStorage* s, HRESULT (STDMETHODCALLTYPE IkStorage::*set)(BSTR), const std::string& v) {
    CheckAnsi(v, "text");
    KvBstr text = Text(v);
    return (s->*set)(text.get());
}

const std::vector<Standard>& Standards() {
    using S = IkStorage;
    auto text = [](HRESULT (STDMETHODCALLTYPE S::*set)(BSTR)) {
        return [set](IkStorage* s, const std::string& v) { return SetText(s, set, v); };
    };
    auto number = [](HRESULT (STDMETHODCALLTYPE S::*set)(LONG), const char* what) {
        return [set, what](IkStorage* s, const std::string& v) { return (s->*set)(ParseLong(v, what)); };
    };
    auto flag = [](HRESULT (STDMETHODCALLTYPE S::*set)(LONG), const char* what) {
        return [set, what](IkStorage* s, const std::string& v) { return (s->*set)(ParseBool(v, what) ? -1 : 0); };
    };
    auto now = [](HRESULT (STDMETHODCALLTYPE S::*record)(), const char* what) {
        return [record, what](IkStorage* s, const std::string& v) {
            if (v != "now") throw Failure("props set", std::string(what) + " can only be recorded as 'now'");
            return (s->*record)();
        };
    };
    static const std::vector<Standard> all = {
        {"title", SetKind::Summary, text(&S::siSetTitle)},
        {"subject", SetKind::Summary, text(&S::siSetSubject)},
        {"author", SetKind::Summary, text(&S::siSetAuthor)},
        {"keywords", SetKind::Summary, text(&S::siSetKeywords)},
        {"comments", SetKind::Summary, text(&S::siSetComments)},
        {"template", SetKind::Summary, text(&S::siSetTemplate)},
        {"lastauthor", SetKind::Summary, text(&S::siSetLastAuthor)},
        {"revnumber", SetKind::Summary, number(&S::siSetRevNum, "revnumber")},
        {"edittime", SetKind::Summary, number(&S::siSetTotalEditTime, "edittime (minutes)")},
        {"lastprinted", SetKind::Summary, now(&S::siRecordPrintDate, "lastprinted")},
        {"created", SetKind::Summary, now(&S::siRecordCreateDate, "created")},
        {"lastsaved", SetKind::Summary, now(&S::siRecordSaveDate, "lastsaved")},
        {"pages", SetKind::Summary, number(&S::siSetNumberOfPages, "pages")},
        {"words", SetKind::Summary, number(&S::siSetNumberOfWords, "words")},
        {"characters", SetKind::Summary, number(&S::siSetNumberOfCharacters, "characters")},
        {"appname", SetKind::Summary, text(&S::siSetApplication)},
        {"security", SetKind::Summary, number(&S::siSetSecurity, "security")},
        {"category", SetKind::DocSummary, text(&S::dsiSetCategory)},
        {"presformat", SetKind::DocSummary, text(&S::dsiSetPresentationTarget)},
        {"manager", SetKind::DocSummary, text(&S::dsiSetManager)},
        {"company", SetKind::DocSummary, text(&S::dsiSetCompany)},
        {"bytes", SetKind::DocSummary, number(&S::dsiSetNumBytes, "bytes")},
        {"lines", SetKind::DocSummary, number(&S::dsiSetNumLines, "lines")},
        {"paragraphs", SetKind::DocSummary, number(&S::dsiSetNumParagraphs, "paragraphs")},
        {"slides", SetKind::DocSummary, number(&S::dsiSetNumSlides, "slides")},
        {"notes", SetKind::DocSummary, number(&S::dsiSetNumNotes, "notes")},
        {"hiddenslides", SetKind::DocSummary, number(&S::dsiSetNumHiddenSlides, "hiddenslides")},
        {"mmclips", SetKind::DocSummary, number(&S::dsiSetNumMMClips, "mmclips")},
        {"scalecrop", SetKind::DocSummary, flag(&S::dsiSetScaleCrop, "scalecrop")},
        {"linksdirty", SetKind::DocSummary, flag(&S::dsiSetLinksUpToDate, "linksdirty")},
    };
    return all;
}

void SetStandard(IkStorage* storage, const Standard& standard, const std::string& value, const std::string& where) {
    LONG loaded = 0;
    KvComPtr<IPropertySetStorage> sets = SetsOf(storage, where);
    if (standard.set == SetKind::Summary) {
        CheckSet(storage->siOpenSummaryInfo(&loaded), sets.get(), FMTID_SummaryInformation,
                 "props set " + where + ": load Summary Information");
        Check(standard.store(storage, value), "props set " + std::string(standard.name));
        CheckSet(storage->siSaveSummaryInfo(), sets.get(), FMTID_SummaryInformation,
                 "props set " + where + ": save Summary Information");
    } else {
        CheckSet(storage->dsiOpenDocSummaryInfo(&loaded), sets.get(), FMTID_DocSummaryInformation,
                 "props set " + where + ": load Document Summary Information");
        Check(standard.store(storage, value), "props set " + std::string(standard.name));
        CheckSet(storage->dsiSaveDocSummaryInfo(), sets.get(), FMTID_DocSummaryInformation,
                 "props set " + where + ": save Document Summary Information");
    }
}

bool SameName(const std::u16string& a, BSTR b) {
    std::u16string other = b ? reinterpret_cast<const char16_t*>(b) : u"";
    if (a.size() != other.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (fold(a[i]) != fold(other[i])) return false;
    }
    return true;
}

void SetUserDefined(IkStorage* storage, const std::string& name, const std::string& type, const std::string& value,
                    const std::string& where) {
    VARIANT v;
    VariantInit(&v);
    KvBstr text = Text(value);
    std::string what = "'" + name + "'";
    if (type == "text") {
        CheckAnsi(value, what);
        v.vt = VT_BSTR;
        v.bstrVal = text.get();
    } else if (type == "number") {
        v.vt = VT_I4;
        v.lVal = ParseLong(value, what + " (user-defined numbers are whole 32-bit numbers)");
    } else if (type == "boolean") {
        v.vt = VT_BOOL;
        v.boolVal = ParseBool(value, what) ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (type == "date") {
        v.vt = VT_DATE;
        v.date = ParseDate(value, what);
    } else {
        throw Failure("props set", "unknown --type " + type + " (number, boolean, date or text)");
    }
    LONG loaded = 0, count = 0;
    KvComPtr<IPropertySetStorage> sets = SetsOf(storage, where);
    CheckSet(storage->dsiOpenUserSummaryInfo(&loaded), sets.get(), FMTID_UserDefinedProperties,
             "props set " + where + ": load user-defined properties");
    Check(storage->dsiUserCount(&count), "props set");
    std::u16string wanted = Utf16(name);
    KvBstr bname = Text(name);
    // Names compare without regard to case; a property found keeps its own.
    LONG found = -1;
    KvBstr existing;
    for (LONG i = 0; i < count && found < 0; ++i) {
        Check(storage->dsiUserDirectory(i, existing.out()), "props set");
        if (SameName(wanted, existing.get())) found = i;
    }
    if (found >= 0) {
        Check(storage->dsiUserSet(found, existing.get(), &v), "props set " + name);
    } else {
        Check(storage->dsiUserAdd(bname.get(), &v, &count), "props set " + name);
    }
    CheckSet(storage->dsiSaveUserSummaryInfo(), sets.get(), FMTID_UserDefinedProperties,
             "props set " + where + ": save user-defined properties");
}

int RunPropsSet(const Args& args) {
    Parsed p = Parse("props", args, {"--type=number", "--type=boolean", "--type=date", "--type=text", "--custom"}, 4, 5);
    // "set FILE [PATH] NAME VALUE"
    const std::vector<std::string>& o = p.operands;
    std::string file = o[1];
    std::string pathText = o.size() == 5 ? o[2] : "";
    std::string name = o[o.size() - 2], value = o[o.size() - 1];
    std::string type = "text";
    for (const std::string& option : p.options) {
        if (option.rfind("--type=", 0) == 0) type = option.substr(7);
    }
    // A type, like --custom, makes NAME a user-defined property.
    bool custom = false;
    for (const std::string& option : p.options) custom = custom || option != "--json";
    const Standard* standard = nullptr;
    if (!custom) {
        for (const Standard& s : Standards()) {
            if (name == s.name) standard = &s;
        }
    }
    Path path = SplitPath(pathText);
    std::string where = file + (path.empty() ? "" : " " + PrintPath(path));
    Session session;
    OpenedStorage root = session.OpenFile(file, Access::Write);
    OpenedStorage storage = session.OpenStorage(root, path, Access::Write);
    if (standard) {
        SetStandard(storage.get(), *standard, value, where);
    } else {
        SetUserDefined(storage.get(), name, type, value, where);
    }
    storage.reset();
    session.Commit(root.get(), file);
    return 0;
}

}  // namespace

std::vector<PropertySetFile> PropertySetFiles(IStorage* storage) {
    std::vector<PropertySetFile> files;
    KvComPtr<IPropertySetStorage> sets;
    if (FAILED(storage->QueryInterface(IID_IPropertySetStorage, sets.out_void()))) return files;
    std::vector<Failure> failures;
    std::vector<Set> read;
    try {
        read = ReadSets(sets.get(), "", &failures);
    } catch (const Failure&) {
        return files;
    }
    for (const Set& set : read) {
        PropertySetFile file;
        file.name = set.fmtid == FMTID_UserDefinedProperties ? "UserDefinedProperties"
                    : set.stream.rfind("%05", 0) == 0     ? set.stream.substr(3)
                                                          : set.stream;
        for (const Property& p : set.properties) {
            std::string name = p.name.empty() ? "#" + std::to_string(p.id) : p.name;
            file.text += name + " = " + p.value.text + "\n";
        }
        files.push_back(std::move(file));
    }
    return files;
}

int RunProps(const Args& args) {
    if (!args.empty() && args[0] == "set") return RunPropsSet(args);
    Parsed p = Parse("props", args, {"--json"}, 1, 2);
    Path path = p.operands.size() > 1 ? SplitPath(p.operands[1]) : Path{};
    std::string where = p.operands[0] + (path.empty() ? "" : " " + PrintPath(path));
    Session session;
    OpenedStorage root = session.OpenFile(p.operands[0], Access::Read);
    OpenedStorage storage = session.OpenStorage(root, path, Access::Read);
    std::vector<Failure> failures;
    std::vector<Set> sets = ReadSets(SetsOf(storage.get(), where).get(), where, &failures);
    if (p.has("--json")) {
        PrintJson(sets);
    } else {
        PrintReadable(sets);
    }
    if (failures.empty()) return 0;
    // What could not be read, after what could (the last one as the command's error).
    for (size_t i = 0; i + 1 < failures.size(); ++i) {
        std::fprintf(stderr, "kvstg: %s: 0x%08X: %s\n", failures[i].operation.c_str(),
                     static_cast<unsigned>(failures[i].code), failures[i].what());
    }
    std::fflush(stdout);
    throw failures.back();
}

}  // namespace kvstg
