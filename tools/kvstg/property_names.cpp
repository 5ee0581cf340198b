#include "property_names.h"

#include <cctype>

#include "names.h"

namespace kvstg {

const std::vector<StandardProperty>& StandardProperties() {
    using S = IkStorage;
    using K = StandardKind;
    const FMTID* si = &FMTID_SummaryInformation;
    const FMTID* dsi = &FMTID_DocSummaryInformation;
    auto text = [](const char* name, const FMTID* set, PROPID id, HRESULT (STDMETHODCALLTYPE S::*setter)(BSTR)) {
        return StandardProperty{name, set, id, K::Text, setter, nullptr, nullptr};
    };
    auto number = [](const char* name, const FMTID* set, PROPID id, HRESULT (STDMETHODCALLTYPE S::*setter)(LONG),
                     K kind = K::Number) { return StandardProperty{name, set, id, kind, nullptr, setter, nullptr}; };
    auto now = [](const char* name, PROPID id, HRESULT (STDMETHODCALLTYPE S::*record)()) {
        return StandardProperty{name, &FMTID_SummaryInformation, id, K::Now, nullptr, nullptr, record};
    };
    auto kept = [](const char* name, const FMTID* set, PROPID id) {
        return StandardProperty{name, set, id, K::ReadOnly, nullptr, nullptr, nullptr};
    };
    static const std::vector<StandardProperty> all = {
        text("title", si, PIDSI_TITLE, &S::siSetTitle),
        text("subject", si, PIDSI_SUBJECT, &S::siSetSubject),
        text("author", si, PIDSI_AUTHOR, &S::siSetAuthor),
        text("keywords", si, PIDSI_KEYWORDS, &S::siSetKeywords),
        text("comments", si, PIDSI_COMMENTS, &S::siSetComments),
        text("template", si, PIDSI_TEMPLATE, &S::siSetTemplate),
        text("lastauthor", si, PIDSI_LASTAUTHOR, &S::siSetLastAuthor),
        number("revnumber", si, PIDSI_REVNUMBER, &S::siSetRevNum),
        number("edittime", si, PIDSI_EDITTIME, &S::siSetTotalEditTime, K::Minutes),
        now("lastprinted", PIDSI_LASTPRINTED, &S::siRecordPrintDate),
        now("created", PIDSI_CREATE_DTM, &S::siRecordCreateDate),
        now("lastsaved", PIDSI_LASTSAVE_DTM, &S::siRecordSaveDate),
        number("pages", si, PIDSI_PAGECOUNT, &S::siSetNumberOfPages),
        number("words", si, PIDSI_WORDCOUNT, &S::siSetNumberOfWords),
        number("characters", si, PIDSI_CHARCOUNT, &S::siSetNumberOfCharacters),
        kept("thumbnail", si, PIDSI_THUMBNAIL),
        text("appname", si, PIDSI_APPNAME, &S::siSetApplication),
        number("security", si, PIDSI_DOC_SECURITY, &S::siSetSecurity),
        text("category", dsi, PIDDSI_CATEGORY, &S::dsiSetCategory),
        text("presformat", dsi, PIDDSI_PRESFORMAT, &S::dsiSetPresentationTarget),
        number("bytes", dsi, PIDDSI_BYTECOUNT, &S::dsiSetNumBytes),
        number("lines", dsi, PIDDSI_LINECOUNT, &S::dsiSetNumLines),
        number("paragraphs", dsi, PIDDSI_PARCOUNT, &S::dsiSetNumParagraphs),
        number("slides", dsi, PIDDSI_SLIDECOUNT, &S::dsiSetNumSlides),
        number("notes", dsi, PIDDSI_NOTECOUNT, &S::dsiSetNumNotes),
        number("hiddenslides", dsi, PIDDSI_HIDDENCOUNT, &S::dsiSetNumHiddenSlides),
        number("mmclips", dsi, PIDDSI_MMCLIPCOUNT, &S::dsiSetNumMMClips),
        number("scalecrop", dsi, PIDDSI_SCALE, &S::dsiSetScaleCrop, K::Flag),
        kept("headingpairs", dsi, PIDDSI_HEADINGPAIR),
        kept("docparts", dsi, PIDDSI_DOCPARTS),
        text("manager", dsi, PIDDSI_MANAGER, &S::dsiSetManager),
        text("company", dsi, PIDDSI_COMPANY, &S::dsiSetCompany),
        number("linksdirty", dsi, PIDDSI_LINKSDIRTY, &S::dsiSetLinksUpToDate, K::Flag),
    };
    return all;
}

const StandardProperty* FindStandard(const std::string& name) {
    for (const StandardProperty& p : StandardProperties()) {
        std::string own = p.name;
        if (own.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < own.size() && same; ++i) {
            same = own[i] == std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return &p;
    }
    return nullptr;
}

std::string StandardName(const FMTID& fmtid, PROPID id) {
    for (const StandardProperty& p : StandardProperties()) {
        if (*p.fmtid == fmtid && p.id == id) return p.name;
    }
    return "";
}

std::string SetTitle(const FMTID& fmtid) {
    if (fmtid == FMTID_SummaryInformation) return "Summary Information";
    if (fmtid == FMTID_DocSummaryInformation) return "Document Summary Information";
    if (fmtid == FMTID_UserDefinedProperties) return "User-defined properties";
    return "";
}

std::string SettableNames() {
    std::string names;
    for (const StandardProperty& p : StandardProperties()) {
        if (p.kind == StandardKind::ReadOnly) continue;
        if (!names.empty()) names += ' ';
        names += p.name;
    }
    return names;
}

KvComPtr<IPropertySetStorage> PropertySetsOf(IkStorage* storage, const std::string& where) {
    LONG_PTR address = 0;
    Check(storage->GetIStorage(&address), "props " + where);
    KvComPtr<IPropertySetStorage> sets;
    Check(reinterpret_cast<IStorage*>(address)->QueryInterface(IID_IPropertySetStorage, sets.out_void()),
          "props " + where);
    return sets;
}

namespace {

// The platform reads property sets of at most this size.
constexpr ULONGLONG kMaxSetBytes = ULONGLONG(16) << 20;

}  // namespace

std::u16string SetStreamName(const FMTID& fmtid) {
    if (fmtid == FMTID_UserDefinedProperties) return u"\x05" "DocumentSummaryInformation";
    OLECHAR name[CCH_MAX_PROPSTG_NAME + 1] = {};
    if (FAILED(FmtIdToPropStgName(&fmtid, name))) return std::u16string();
    return reinterpret_cast<const char16_t*>(name);
}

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

// "Not a valid compound file" would mislead for a set that is too large or
// damaged, a bare system error for a code page that cannot be converted.
std::string SetMessage(IPropertySetStorage* sets, const FMTID& fmtid, HRESULT hr) {
    const std::u16string stream = SetStreamName(fmtid);
    const std::string shown = stream.empty() ? ClassIdText(fmtid) : PrintName(stream);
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

}  // namespace kvstg
