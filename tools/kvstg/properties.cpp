// kvstg props: the property sets of a storage. Reading lists every property
// of every set through the platform's property-set storage (not only what
// the component's caches hold), each with its stored type; `props set`
// (property_edit.cpp) changes one.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "names.h"
#include "property_names.h"
#include "property_text.h"
#include "property_values.h"
#include "session.h"

namespace kvstg {

namespace {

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

std::string GuidText(const GUID& guid) { return ClassIdText(guid); }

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
        // The type shown is the stored one: a text the platform hands out in
        // UTF-16 because the ANSI code page cannot hold it is still a VT_LPSTR.
        if (FAILED(hr)) {
            std::string why = hr == HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)
                                  ? "not convertible from code page " + std::to_string(set.codePage)
                                  : MessageFor(hr);
            p.value = {"<" + why + ">", "null"};
        } else {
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
        // Columns by what the names take on a terminal, not by their bytes.
        size_t width = 4;
        for (const Property& p : set.properties) width = std::max(width, DisplayWidth(p.name));
        for (const Property& p : set.properties) {
            std::printf("  %5u  %s  %-18s %s\n", static_cast<unsigned>(p.id), PadTo(p.name, width).c_str(),
                        VarTypeName(p.type).c_str(), p.value.text.c_str());
        }
    }
}

// The sets as `props --json` gives them: one object per property.
std::string SetsJson(const std::vector<Set>& sets) {
    std::string out = "[";
    bool first = true;
    for (const Set& set : sets) {
        std::string codePage = set.codePage ? std::to_string(set.codePage) : "null";
        for (const Property& p : set.properties) {
            out += std::string(first ? "" : ",") + "\n  {\"set\": " + JsonString(set.stream) +
                   ", \"section\": " + JsonString(GuidText(set.fmtid)) + ", \"codepage\": " + codePage +
                   ", \"propid\": " + std::to_string(p.id) +
                   ", \"name\": " + (p.name.empty() ? "null" : JsonString(p.name)) +
                   ", \"type\": " + JsonString(VarTypeName(p.type)) + ", \"value\": " + p.value.json + "}";
            first = false;
        }
    }
    return out + (first ? "" : "\n") + "]";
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

std::string PropertySetsJson(IPropertySetStorage* sets, const std::string& where, std::vector<Failure>* failures) {
    return SetsJson(ReadSets(sets, where, failures));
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
    std::vector<Set> sets = ReadSets(PropertySetsOf(storage.get(), where).get(), where, &failures);
    if (p.has("--json")) {
        std::printf("%s\n", SetsJson(sets).c_str());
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
