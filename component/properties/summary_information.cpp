// The Summary Information cache of the storage object: 17 entries in PROPID
// order, handed to the platform as one array by the load and the save.
#include <cstdio>

#include "foundation/constants.h"
#include "foundation/dates.h"
#include "properties/fixed_set.h"
#include "properties/property_entry.h"
#include "storage/storage_object.h"

using namespace kvprops;

namespace {

enum SummaryEntry : ULONG {
    kTitle, kSubject, kAuthor, kKeywords, kComments, kTemplate, kLastAuthor, kRevNumber, kEditTime,
    kLastPrinted, kCreated, kLastSaved, kPages, kWords, kCharacters, kAppName, kSecurity,
};

// PROPID 17 (the thumbnail) is not part of the cache.
const PROPID kSummaryIds[CkStorage::kSummaryEntries] = {
    PIDSI_TITLE,      PIDSI_SUBJECT,   PIDSI_AUTHOR,     PIDSI_KEYWORDS,     PIDSI_COMMENTS,  PIDSI_TEMPLATE,
    PIDSI_LASTAUTHOR, PIDSI_REVNUMBER, PIDSI_EDITTIME,   PIDSI_LASTPRINTED,  PIDSI_CREATE_DTM, PIDSI_LASTSAVE_DTM,
    PIDSI_PAGECOUNT,  PIDSI_WORDCOUNT, PIDSI_CHARCOUNT,  PIDSI_APPNAME,      PIDSI_DOC_SECURITY,
};
const VARTYPE kSummaryTags[CkStorage::kSummaryEntries] = {
    VT_LPSTR,    VT_LPSTR,    VT_LPSTR,    VT_LPSTR, VT_LPSTR, VT_LPSTR, VT_LPSTR, VT_LPSTR, VT_FILETIME,
    VT_FILETIME, VT_FILETIME, VT_FILETIME, VT_I4,    VT_I4,    VT_I4,    VT_LPSTR, VT_I4,
};
const kvprops::FixedSet kSummarySet = {&FMTID_SummaryInformation, kSummaryIds, CkStorage::kSummaryEntries,
                                       18};

// 100-nanosecond units in a minute.
constexpr ULONGLONG kUnitsPerMinute = 600000000ull;

ULONGLONG Now() {
    FILETIME now = {};
    CoFileTimeNow(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The decimal integer a revision text starts with: white space, one sign,
// digits, in 32-bit two's-complement arithmetic; 0 when there are no digits.
LONG LeadingInteger(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    ULONG value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) value = value * 10u + (text[i] - u'0');
    return static_cast<LONG>(negative ? 0u - value : value);
}

HRESULT StoreDecimal(PROPVARIANT& entry, LONG value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
    return StoreNarrowText(entry, digits);
}

}  // namespace

void CkStorage::ResetSummaryInformation() { SetDefaults(m_siProps, kSummaryTags, kSummaryEntries); }

HRESULT CkStorage::ReadSummaryDate(ULONG entry, DATE* retval, bool failureIsError) {
    if (retval == nullptr) return E_POINTER;
    ULONGLONG units = ReadFileTime(m_siProps[entry]);
    if (units == 0) {
        *retval = 0.0;
        return S_OK;
    }
    FILETIME time = {static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
    DATE date = 0;
    if (!FileTimeToDate(time, &date)) return failureIsError ? Error(kErrorOutOfMemory) : S_FALSE;
    *retval = date;
    return S_OK;
}

STDMETHODIMP CkStorage::siSetTitle(BSTR szTitle) try {
    return StoreText(m_siProps[kTitle], szTitle);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetTitle(BSTR* retval) try { return ReadText(m_siProps[kTitle], retval); } KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetSubject(BSTR szSubject) try {
    return StoreText(m_siProps[kSubject], szSubject);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetSubject(BSTR* retval) try {
    return ReadText(m_siProps[kSubject], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetAuthor(BSTR szAuthor) try {
    return StoreText(m_siProps[kAuthor], szAuthor);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetAuthor(BSTR* retval) try {
    return ReadText(m_siProps[kAuthor], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetKeywords(BSTR szKeywords) try {
    return StoreText(m_siProps[kKeywords], szKeywords);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetKeywords(BSTR* retval) try {
    return ReadText(m_siProps[kKeywords], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetComments(BSTR szComments) try {
    return StoreText(m_siProps[kComments], szComments);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetComments(BSTR* retval) try {
    return ReadText(m_siProps[kComments], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetTemplate(BSTR szTemplate) try {
    return StoreText(m_siProps[kTemplate], szTemplate);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetTemplate(BSTR* retval) try {
    return ReadText(m_siProps[kTemplate], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetLastAuthor(BSTR szLastAuthor) try {
    return StoreText(m_siProps[kLastAuthor], szLastAuthor);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetLastAuthor(BSTR* retval) try {
    return ReadText(m_siProps[kLastAuthor], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetApplication(BSTR szAppName) try {
    return StoreText(m_siProps[kAppName], szAppName);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetApplication(BSTR* retval) try {
    return ReadText(m_siProps[kAppName], retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::siIncrementRevNum() try {
    LONG revision = LeadingInteger(TextOf(m_siProps[kRevNumber]));
    return StoreDecimal(m_siProps[kRevNumber], static_cast<LONG>(static_cast<ULONG>(revision) + 1u));
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetRevNum(LONG lRevNum) try {
    return StoreDecimal(m_siProps[kRevNumber], lRevNum);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetRevNum(BSTR* retval) try {
    return ReadText(m_siProps[kRevNumber], retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::siStartEditTimer() try {
    CoFileTimeNow(&m_ftEditStart);
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::siAddEditTimerToTotal() try {
    ULONGLONG start = (static_cast<ULONGLONG>(m_ftEditStart.dwHighDateTime) << 32) | m_ftEditStart.dwLowDateTime;
    // A timer that was never started adds nothing; nor does a clock that
    // went back since the start (the difference would wrap to ages).
    ULONGLONG now = Now();
    if (start == 0 || now < start) return S_OK;
    StoreFileTime(m_siProps[kEditTime], ReadFileTime(m_siProps[kEditTime]) + (now - start));
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::siSetTotalEditTime(LONG lMinutesOpen) try {
    StoreFileTime(m_siProps[kEditTime], static_cast<ULONGLONG>(static_cast<ULONG>(lMinutesOpen)) * kUnitsPerMinute);
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::siGetTotalEditTime(LONG* retval) try {
    if (retval == nullptr) return E_POINTER;
    ULONGLONG minutes = ReadFileTime(m_siProps[kEditTime]) / 10000u / 1000u / 60u;
    *retval = static_cast<LONG>(static_cast<ULONG>(minutes));
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::siRecordPrintDate() try {
    StoreFileTime(m_siProps[kLastPrinted], Now());
    return S_OK;
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetLastPrintDate(DATE* retval) try {
    return ReadSummaryDate(kLastPrinted, retval, false);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siRecordCreateDate() try {
    StoreFileTime(m_siProps[kCreated], Now());
    return S_OK;
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetCreateDate(DATE* retval) try {
    return ReadSummaryDate(kCreated, retval, true);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siRecordSaveDate() try {
    StoreFileTime(m_siProps[kLastSaved], Now());
    return S_OK;
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetLastSaveDate(DATE* retval) try {
    return ReadSummaryDate(kLastSaved, retval, true);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::siSetNumberOfPages(LONG lNumPages) try {
    return StoreLong(m_siProps[kPages], lNumPages);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetNumberOfPages(LONG* retval) try {
    return ReadLong(m_siProps[kPages], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetNumberOfWords(LONG lNumWords) try {
    return StoreLong(m_siProps[kWords], lNumWords);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetNumberOfWords(LONG* retval) try {
    return ReadLong(m_siProps[kWords], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetNumberOfCharacters(LONG lNumChar) try {
    return StoreLong(m_siProps[kCharacters], lNumChar);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetNumberOfCharacters(LONG* retval) try {
    return ReadLong(m_siProps[kCharacters], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siSetSecurity(LONG lLevel) try {
    return StoreLong(m_siProps[kSecurity], lLevel);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::siGetSecurity(LONG* retval) try {
    return ReadLong(m_siProps[kSecurity], retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::siSaveSummaryInfo() try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    return SaveFixedSet(m_pStorage, kSummarySet, m_siProps);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::siOpenSummaryInfo(LONG* retval) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    if (retval == nullptr) return E_POINTER;
    return LoadFixedSet(m_pStorage, kSummarySet, m_siProps, retval);
} KVSTG_METHOD_GUARD
