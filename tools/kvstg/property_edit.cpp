// kvstg props set: changes one property, in one transaction of the file. A
// standard property goes through the component's caches (its setters are in
// the table of property_names.h); a user-defined one is written through the
// platform's property-set storage with the type asked for, so reals and
// exact times can be stored, and everything else in the set stays as it is.
//
// Texts are stored in the code page of the set they go into. The platform
// carries VT_LPSTR texts in the ANSI code page, so when the set's code page
// is another one the command runs again with UTF-8 as its ANSI code page:
// then every text of the set (the new one and those it keeps) passes whole,
// and only a text the set's own code page cannot hold is refused.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "names.h"
#include "property_names.h"
#include "session.h"

namespace kvstg {

namespace {

constexpr LONG kSetMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

const char* const kTypes = "text, integer, real, bool, date or filetime";

LONG ParseLong(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        throw Failure("props set", "'" + text + "' is no whole number for " + what);
    }
    return static_cast<LONG>(value);
}

double ParseReal(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != 0 || errno == ERANGE || !std::isfinite(value)) {
        throw Failure("props set", "'" + text + "' is no real number for " + what);
    }
    return value;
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

// "2024-05-17", "2024-05-17T10:20:30" (UTC, a trailing Z allowed) and, with
// `fraction`, seconds to seven decimals: a FILETIME count. With `fraction`, a
// bare count of 100 ns since 1601 is taken too.
uint64_t ParseTime(const std::string& text, const std::string& what, bool fraction) {
    const std::string forms = fraction ? " (YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS.fffffffZ or a count of 100 ns since 1601)"
                                       : " (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ)";
    auto refuse = [&] { return Failure("props set", "'" + text + "' is no date for " + what + forms); };
    if (fraction && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        unsigned long long units = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == ERANGE) throw refuse();
        return units;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) throw refuse();
    std::string rest = text.substr(10);
    uint64_t units = 0;
    if (!rest.empty()) {
        int more = 0;
        if (std::sscanf(rest.c_str(), "T%2d:%2d:%2d%n", &h, &mi, &s, &more) != 3 || more != 9) throw refuse();
        rest = rest.substr(9);
        if (fraction && !rest.empty() && rest[0] == '.') {
            size_t digits = rest.find_first_not_of("0123456789", 1);
            if (digits == std::string::npos) digits = rest.size();
            if (digits < 2 || digits > 8) throw refuse();
            std::string part = rest.substr(1, digits - 1);
            units = std::strtoull((part + std::string(7 - part.size(), '0')).c_str(), nullptr, 10);
            rest = rest.substr(digits);
        }
        if (!rest.empty() && rest != "Z") throw refuse();
    }
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int monthDays = mo >= 1 && mo <= 12 ? kMonthDays[mo - 1] + (mo == 2 && leap) : 0;
    if (y < 1601 || d < 1 || d > monthDays || h > 23 || mi > 59 || s > 59) throw refuse();
    // 1601-01-01 lies 134774 days before 1970-01-01.
    int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + 134774;
    return (static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(h * 3600 + mi * 60 + s)) * 10000000 + units;
}

// Whether the platform converts texts of code page `codePage` at all.
bool Convertible(UINT codePage) {
    const WCHAR probe[] = {u'A'};
    return codePage == 1200 || WideCharToMultiByte(codePage, 0, probe, 1, nullptr, 0, nullptr, nullptr) > 0;
}

// Whether code page `codePage` holds every character of `utf8`.
bool CodePageHolds(UINT codePage, const std::string& utf8) {
    if (codePage == 1200 || codePage == CP_UTF8) return true;
    std::u16string wide = Utf16(utf8);
    if (wide.empty()) return true;
    auto units = reinterpret_cast<LPCWSTR>(wide.data());
    int n = static_cast<int>(wide.size());
    int bytes = WideCharToMultiByte(codePage, 0, units, n, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    std::string narrow(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(codePage, 0, units, n, narrow.data(), bytes, nullptr, nullptr);
    int back = MultiByteToWideChar(codePage, 0, narrow.data(), bytes, nullptr, 0);
    std::u16string again(static_cast<size_t>(back > 0 ? back : 0), u'\0');
    if (back > 0) MultiByteToWideChar(codePage, 0, narrow.data(), bytes, reinterpret_cast<LPWSTR>(again.data()), back);
    return again == wide;
}

// Runs this command again with UTF-8 as the ANSI code page.
[[noreturn]] void RunAgainInUtf8(const Args& args) {
    std::vector<std::string> words = {"kvstg", "props"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    setenv("KVSTG_ACP", "65001", 1);
    std::fflush(nullptr);
    execv("/proc/self/exe", argv.data());
    throw Failure("props set", std::string("cannot run again for the set's code page: ") + std::strerror(errno));
}

// Dictionary names compare without regard to case (ASCII and Latin-1 letters).
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char16_t c) -> char16_t {
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
        return c;
    };
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

void SetStandard(IkStorage* storage, const StandardProperty& p, const std::string& value, const std::string& where) {
    const bool summary = *p.fmtid == FMTID_SummaryInformation;
    const std::string title = SetTitle(*p.fmtid);
    KvComPtr<IPropertySetStorage> sets = PropertySetsOf(storage, where);
    LONG loaded = 0;
    CheckSet(summary ? storage->siOpenSummaryInfo(&loaded) : storage->dsiOpenDocSummaryInfo(&loaded), sets.get(),
             *p.fmtid, "props set " + where + ": load " + title);
    HRESULT hr = S_OK;
    const std::string what = p.name;
    switch (p.kind) {
    case StandardKind::Text: {
        KvBstr text = Text(value);
        hr = (storage->*p.setText)(text.get());
        break;
    }
    case StandardKind::Number:
        hr = (storage->*p.setNumber)(ParseLong(value, what));
        break;
    case StandardKind::Minutes: {
        LONG minutes = ParseLong(value, what + " (minutes)");
        if (minutes < 0) throw Failure("props set", "'" + value + "' is no number of minutes for " + what);
        hr = (storage->*p.setNumber)(minutes);
        break;
    }
    case StandardKind::Flag:
        hr = (storage->*p.setNumber)(ParseBool(value, what) ? -1 : 0);
        break;
    case StandardKind::Now:
        if (value != "now") throw Failure("props set", what + " can only be recorded as 'now'");
        hr = (storage->*p.record)();
        break;
    case StandardKind::ReadOnly:
        throw Failure("props set", what + " is kept as it is stored; kvstg does not set it");
    }
    Check(hr, "props set " + what);
    CheckSet(summary ? storage->siSaveSummaryInfo() : storage->dsiSaveDocSummaryInfo(), sets.get(), *p.fmtid,
             "props set " + where + ": save " + title);
}

// The value of a user-defined property as the platform takes it. A text
// points into `ansi`, which must outlive it.
PROPVARIANT UserValue(const std::string& type, const std::string& value, const std::string& what, std::string* ansi) {
    PROPVARIANT v;
    PropVariantInit(&v);
    if (type == "text") {
        std::u16string wide = Utf16(value);
        int size = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, nullptr, 0, nullptr,
                                       nullptr);
        ansi->assign(static_cast<size_t>(size > 0 ? size : 1), '\0');
        if (size > 0) {
            WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, ansi->data(), size, nullptr,
                                nullptr);
        }
        v.vt = VT_LPSTR;
        v.pszVal = ansi->data();
    } else if (type == "integer") {
        v.vt = VT_I4;
        v.lVal = ParseLong(value, what);
    } else if (type == "real") {
        v.vt = VT_R8;
        v.dblVal = ParseReal(value, what);
    } else if (type == "bool") {
        v.vt = VT_BOOL;
        v.boolVal = ParseBool(value, what) ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        uint64_t units = ParseTime(value, what, type == "filetime");
        v.vt = VT_FILETIME;
        v.filetime.dwLowDateTime = static_cast<DWORD>(units);
        v.filetime.dwHighDateTime = static_cast<DWORD>(units >> 32);
    }
    return v;
}

// Writes the user-defined property `name`: in place where a property of that
// name (in any letter case) exists, which keeps its name and PROPID, else
// under the PROPID after the highest one of the set (3 at least, where the
// component's list begins).
void SetUserDefined(IkStorage* storage, const std::string& name, const std::string& type, const std::string& value,
                    const std::string& where) {
    std::string what = "'" + name + "'";
    std::string ansi;
    PROPVARIANT v = UserValue(type, value, what, &ansi);
    KvComPtr<IPropertySetStorage> sets = PropertySetsOf(storage, where);
    KvComPtr<IPropertyStorage> set;
    HRESULT hr = sets->Open(FMTID_UserDefinedProperties, kSetMode, set.out());
    if (hr == STG_E_FILENOTFOUND) {
        hr = sets->Create(FMTID_UserDefinedProperties, nullptr, PROPSETFLAG_ANSI, kSetMode | STGM_CREATE, set.out());
    }
    CheckSet(hr, sets.get(), FMTID_UserDefinedProperties, "props set " + where + ": load user-defined properties");
    std::u16string wanted = Utf16(name);
    PROPID id = 0, highest = 2;
    KvComPtr<IEnumSTATPROPSTG> list;
    Check(set->Enum(list.out()), "props set " + where + ": list the user-defined properties");
    STATPROPSTG stat = {};
    ULONG fetched = 0;
    while (list->Next(1, &stat, &fetched) == S_OK && fetched == 1) {
        if (stat.propid < PID_MIN_READONLY && stat.propid > highest) highest = stat.propid;
        if (id == 0 && stat.lpwstrName != nullptr &&
            SameName(reinterpret_cast<const char16_t*>(stat.lpwstrName), wanted)) {
            id = stat.propid;
        }
        CoTaskMemFree(stat.lpwstrName);
        stat = {};
    }
    if (id == 0) {
        id = highest + 1;
        LPOLESTR names[] = {reinterpret_cast<LPOLESTR>(wanted.data())};
        Check(set->WritePropertyNames(1, &id, names), "props set " + name);
    }
    PROPSPEC spec = {};
    spec.ulKind = PRSPEC_PROPID;
    spec.propid = id;
    CheckSet(set->WriteMultiple(1, &spec, &v, PID_FIRST_USABLE), sets.get(), FMTID_UserDefinedProperties,
             "props set " + name);
    CheckSet(set->Commit(STGC_DEFAULT), sets.get(), FMTID_UserDefinedProperties,
             "props set " + where + ": save user-defined properties");
}

}  // namespace

int RunPropsSet(const Args& args) {
    Parsed p = Parse("props", args,
                     {"--type=text", "--type=integer", "--type=real", "--type=bool", "--type=date", "--type=filetime",
                      "--type=number", "--type=boolean", "--custom"},
                     4, 5);
    // "set FILE [PATH] NAME VALUE"
    const std::vector<std::string>& o = p.operands;
    if (o[0] != "set") throw UsageError("props", "usage: kvstg props set [--type=T | --custom] FILE [PATH] NAME VALUE");
    std::string file = o[1];
    std::string pathText = o.size() == 5 ? o[2] : "";
    std::string name = o[o.size() - 2], value = o[o.size() - 1];
    // A type, like --custom, makes NAME a user-defined property.
    std::string type;
    bool custom = false;
    for (const std::string& option : p.options) {
        if (option.rfind("--type=", 0) == 0) type = option.substr(7);
        custom = true;
    }
    if (type == "number") type = "integer";
    if (type == "boolean") type = "bool";
    if (type.empty()) type = "text";
    const StandardProperty* standard = custom ? nullptr : FindStandard(name);
    const FMTID& fmtid = standard ? *standard->fmtid : FMTID_UserDefinedProperties;
    const bool text = standard ? standard->kind == StandardKind::Text : type == "text";
    Path path = SplitPath(pathText);
    std::string where = file + (path.empty() ? "" : " " + PrintPath(path));

    // The code page the text goes into: the set's, or for a new set the ANSI
    // code page (which new sets take).
    UINT existing = 0;
    {
        Session session;
        OpenedStorage root = session.OpenFile(file, Access::Read);
        OpenedStorage storage = session.OpenStorage(root, path, Access::Read);
        existing = SetCodePage(PropertySetsOf(storage.get(), where).get(), fmtid);
    }
    const UINT ansi = GetACP();
    // A set in a code page the platform cannot convert is left to the save,
    // which says so.
    if (existing != 0 && !Convertible(existing)) existing = 0;
    if (text && !CodePageHolds(existing ? existing : ansi, value)) {
        std::string target = existing ? "the set's code page " + std::to_string(existing)
                                      : "the ANSI code page " + std::to_string(ansi) + " (which a new set takes; see KVSTG_ACP)";
        throw Failure("props set", name + ": '" + value + "' has characters " + target + " cannot hold");
    }
    if (existing != 0 && existing != ansi && ansi != CP_UTF8) RunAgainInUtf8(args);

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

}  // namespace kvstg
