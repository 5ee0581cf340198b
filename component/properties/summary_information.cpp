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

STDMETHODIMP CkStorage::siSetTitle(BSTR szTitle) { return StoreText(m_siProps[kTitle], szTitle); }
STDMETHODIMP CkStorage::siGetTitle(BSTR* retval) { return ReadText(m_siProps[kTitle], retval); }
STDMETHODIMP CkStorage::siSetSubject(BSTR szSubject) { return StoreText(m_siProps[kSubject], szSubject); }
STDMETHODIMP CkStorage::siGetSubject(BSTR* retval) { return ReadText(m_siProps[kSubject], retval); }
STDMETHODIMP CkStorage::siSetAuthor(BSTR szAuthor) { return StoreText(m_siProps[kAuthor], szAuthor); }
STDMETHODIMP CkStorage::siGetAuthor(BSTR* retval) { return ReadText(m_siProps[kAuthor], retval); }
STDMETHODIMP CkStorage::siSetKeywords(BSTR szKeywords) { return StoreText(m_siProps[kKeywords], szKeywords); }
STDMETHODIMP CkStorage::siGetKeywords(BSTR* retval) { return ReadText(m_siProps[kKeywords], retval); }
STDMETHODIMP CkStorage::siSetComments(BSTR szComments) { return StoreText(m_siProps[kComments], szComments); }
STDMETHODIMP CkStorage::siGetComments(BSTR* retval) { return ReadText(m_siProps[kComments], retval); }
STDMETHODIMP CkStorage::siSetTemplate(BSTR szTemplate) { return StoreText(m_siProps[kTemplate], szTemplate); }
STDMETHODIMP CkStorage::siGetTemplate(BSTR* retval) { return ReadText(m_siProps[kTemplate], retval); }
STDMETHODIMP CkStorage::siSetLastAuthor(BSTR szLastAuthor) {
    return StoreText(m_siProps[kLastAuthor], szLastAuthor);
}
STDMETHODIMP CkStorage::siGetLastAuthor(BSTR* retval) { return ReadText(m_siProps[kLastAuthor], retval); }
STDMETHODIMP CkStorage::siSetApplication(BSTR szAppName) { return StoreText(m_siProps[kAppName], szAppName); }
STDMETHODIMP CkStorage::siGetApplication(BSTR* retval) { return ReadText(m_siProps[kAppName], retval); }

STDMETHODIMP CkStorage::siIncrementRevNum() {
    LONG revision = LeadingInteger(TextOf(m_siProps[kRevNumber]));
    return StoreDecimal(m_siProps[kRevNumber], static_cast<LONG>(static_cast<ULONG>(revision) + 1u));
}
STDMETHODIMP CkStorage::siSetRevNum(LONG lRevNum) { return StoreDecimal(m_siProps[kRevNumber], lRevNum); }
STDMETHODIMP CkStorage::siGetRevNum(BSTR* retval) { return ReadText(m_siProps[kRevNumber], retval); }

STDMETHODIMP CkStorage::siStartEditTimer() {
    CoFileTimeNow(&m_ftEditStart);
    return S_OK;
}

STDMETHODIMP CkStorage::siAddEditTimerToTotal() {
    ULONGLONG start = (static_cast<ULONGLONG>(m_ftEditStart.dwHighDateTime) << 32) | m_ftEditStart.dwLowDateTime;
    // A timer that was never started adds nothing; nor does a clock that
    // went back since the start (the difference would wrap to ages).
    ULONGLONG now = Now();
    if (start == 0 || now < start) return S_OK;
    StoreFileTime(m_siProps[kEditTime], ReadFileTime(m_siProps[kEditTime]) + (now - start));
    return S_OK;
}

STDMETHODIMP CkStorage::siSetTotalEditTime(LONG lMinutesOpen) {
    StoreFileTime(m_siProps[kEditTime], static_cast<ULONGLONG>(static_cast<ULONG>(lMinutesOpen)) * kUnitsPerMinute);
    return S_OK;
}

STDMETHODIMP CkStorage::siGetTotalEditTime(LONG* retval) {
    if (retval == nullptr) return E_POINTER;
    ULONGLONG minutes = ReadFileTime(m_siProps[kEditTime]) / 10000u / 1000u / 60u;
    *retval = static_cast<LONG>(static_cast<ULONG>(minutes));
    return S_OK;
}

STDMETHODIMP CkStorage::siRecordPrintDate() {
    StoreFileTime(m_siProps[kLastPrinted], Now());
    return S_OK;
}
STDMETHODIMP CkStorage::siGetLastPrintDate(DATE* retval) { return ReadSummaryDate(kLastPrinted, retval, false); }
STDMETHODIMP CkStorage::siRecordCreateDate() {
    StoreFileTime(m_siProps[kCreated], Now());
    return S_OK;
}
STDMETHODIMP CkStorage::siGetCreateDate(DATE* retval) { return ReadSummaryDate(kCreated, retval, true); }
STDMETHODIMP CkStorage::siRecordSaveDate() {
    StoreFileTime(m_siProps[kLastSaved], Now());
    return S_OK;
}
STDMETHODIMP CkStorage::siGetLastSaveDate(DATE* retval) { return ReadSummaryDate(kLastSaved, retval, true); }

STDMETHODIMP CkStorage::siSetNumberOfPages(LONG lNumPages) { return StoreLong(m_siProps[kPages], lNumPages); }
STDMETHODIMP CkStorage::siGetNumberOfPages(LONG* retval) { return ReadLong(m_siProps[kPages], retval); }
STDMETHODIMP CkStorage::siSetNumberOfWords(LONG lNumWords) { return StoreLong(m_siProps[kWords], lNumWords); }
STDMETHODIMP CkStorage::siGetNumberOfWords(LONG* retval) { return ReadLong(m_siProps[kWords], retval); }
STDMETHODIMP CkStorage::siSetNumberOfCharacters(LONG lNumChar) {
    return StoreLong(m_siProps[kCharacters], lNumChar);
}
STDMETHODIMP CkStorage::siGetNumberOfCharacters(LONG* retval) { return ReadLong(m_siProps[kCharacters], retval); }
STDMETHODIMP CkStorage::siSetSecurity(LONG lLevel) { return StoreLong(m_siProps[kSecurity], lLevel); }
STDMETHODIMP CkStorage::siGetSecurity(LONG* retval) { return ReadLong(m_siProps[kSecurity], retval); }

STDMETHODIMP CkStorage::siSaveSummaryInfo() {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    return SaveFixedSet(m_pStorage, kSummarySet, m_siProps);
}

STDMETHODIMP CkStorage::siOpenSummaryInfo(LONG* retval) {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    if (retval == nullptr) return E_POINTER;
    return LoadFixedSet(m_pStorage, kSummarySet, m_siProps, retval);
}
