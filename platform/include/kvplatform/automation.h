// Automation data types: BSTR, CY, DECIMAL, VARIANT, SAFEARRAY, and the
// runtime calls that allocate, copy, coerce and free them.
//
// A BSTR points at UTF-16 units preceded by a 32-bit byte length and
// followed by a null unit; a null BSTR is the empty text. VARIANT is 24 bytes
// with the type at offset 0 and the value at offset 8. A VARIANT or a
// SAFEARRAY owns the strings, arrays and references it holds; clearing or
// destroying it releases them.
#pragma once

#include <kvplatform/unknown.h>

enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    VT_INT_PTR = 37,
    VT_UINT_PTR = 38,
    VT_FILETIME = 64,
    VT_BLOB = 65,
    VT_STREAM = 66,
    VT_STORAGE = 67,
    VT_STREAMED_OBJECT = 68,
    VT_STORED_OBJECT = 69,
    VT_BLOB_OBJECT = 70,
    VT_CF = 71,
    VT_CLSID = 72,
    VT_VERSIONED_STREAM = 73,
    VT_BSTR_BLOB = 0x0fff,
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_ILLEGAL = 0xffff,
    VT_ILLEGALMASKED = 0x0fff,
    VT_TYPEMASK = 0x0fff
};

typedef union tagCY {
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
} CY;

typedef struct tagDEC {
    USHORT wReserved;
    union {
        struct {
            BYTE scale;
            BYTE sign;
        };
        USHORT signscale;
    };
    ULONG Hi32;
    union {
        struct {
            ULONG Lo32;
            ULONG Mid32;
        };
        ULONGLONG Lo64;
    };
} DECIMAL;

#define DECIMAL_NEG ((BYTE)0x80)

struct IDispatch;
struct ITypeInfo;
struct tagSAFEARRAY;

// A user-defined record (VT_RECORD): the description of one structure, which
// creates, copies and clears instances of it. A VARIANT or an array holding
// records holds one reference to their description.
struct IRecordInfo : IUnknown {
    STDMETHOD(RecordInit)(PVOID pvNew) PURE;
    STDMETHOD(RecordClear)(PVOID pvExisting) PURE;
    STDMETHOD(RecordCopy)(PVOID pvExisting, PVOID pvNew) PURE;
    STDMETHOD(GetGuid)(GUID* pguid) PURE;
    STDMETHOD(GetName)(BSTR* pbstrName) PURE;
    STDMETHOD(GetSize)(ULONG* pcbSize) PURE;
    STDMETHOD(GetTypeInfo)(ITypeInfo** ppTypeInfo) PURE;
    STDMETHOD(GetField)(PVOID pvData, LPCOLESTR szFieldName, struct tagVARIANT* pvarField) PURE;
    STDMETHOD(GetFieldNoCopy)(PVOID pvData, LPCOLESTR szFieldName, struct tagVARIANT* pvarField,
                              PVOID* ppvDataCArray) PURE;
    STDMETHOD(PutField)(ULONG wFlags, PVOID pvData, LPCOLESTR szFieldName, struct tagVARIANT* pvarField) PURE;
    STDMETHOD(PutFieldNoCopy)(ULONG wFlags, PVOID pvData, LPCOLESTR szFieldName, struct tagVARIANT* pvarField) PURE;
    STDMETHOD(GetFieldNames)(ULONG* pcNames, BSTR* rgBstrNames) PURE;
    STDMETHOD_(BOOL, IsMatchingType)(IRecordInfo* pRecordInfo) PURE;
    STDMETHOD_(PVOID, RecordCreate)() PURE;
    STDMETHOD(RecordCreateCopy)(PVOID pvSource, PVOID* ppvDest) PURE;
    STDMETHOD(RecordDestroy)(PVOID pvRecord) PURE;
};

KVAPI const IID IID_IRecordInfo;

typedef struct tagVARIANT VARIANT;
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

struct tagVARIANT {
    union {
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                tagSAFEARRAY* parray;
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                FLOAT* pfltVal;
                DOUBLE* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                tagSAFEARRAY** pparray;
                VARIANT* pvarVal;
                PVOID byref;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL* pdecVal;
                CHAR* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
                struct {
                    PVOID pvRecord;
                    IRecordInfo* pRecInfo;
                };
            };
        };
        DECIMAL decVal;
    };
};

static_assert(sizeof(VARIANT) == 24, "VARIANT layout");

#define V_VT(X) ((X)->vt)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_UI1(X) ((X)->bVal)
#define V_I2(X) ((X)->iVal)
#define V_I4(X) ((X)->lVal)
#define V_I8(X) ((X)->llVal)
#define V_R4(X) ((X)->fltVal)
#define V_R8(X) ((X)->dblVal)
#define V_CY(X) ((X)->cyVal)
#define V_DATE(X) ((X)->date)
#define V_BSTR(X) ((X)->bstrVal)
#define V_DISPATCH(X) ((X)->pdispVal)
#define V_ERROR(X) ((X)->scode)
#define V_BOOL(X) ((X)->boolVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_ARRAY(X) ((X)->parray)
#define V_BYREF(X) ((X)->byref)
#define V_VARIANTREF(X) ((X)->pvarVal)
#define V_DECIMAL(X) ((X)->decVal)

typedef struct tagSAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;

static_assert(offsetof(SAFEARRAY, pvData) == 16 && offsetof(SAFEARRAY, rgsabound) == 24, "SAFEARRAY layout");

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800
#define FADF_RESERVED 0xF008

// VariantChangeType(Ex) flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_NEUTRAL 0x0000
#define LANG_ENGLISH_US 0x0409

// Strings.
KVAPI BSTR SysAllocString(const OLECHAR* psz);
KVAPI BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
KVAPI BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
KVAPI INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
KVAPI INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
KVAPI void SysFreeString(BSTR bstrString);
KVAPI UINT SysStringLen(BSTR pbstr);
KVAPI UINT SysStringByteLen(BSTR bstr);

// Variants.
KVAPI void VariantInit(VARIANTARG* pvarg);
KVAPI HRESULT VariantClear(VARIANTARG* pvarg);
KVAPI HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
KVAPI HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
KVAPI HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
KVAPI HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                  VARTYPE vt);

// Arrays.
KVAPI SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
KVAPI SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// pvExtra: the IRecordInfo of VT_RECORD elements (required), or the IID* of
// VT_UNKNOWN and VT_DISPATCH elements (null keeps the standard one).
KVAPI SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra);
KVAPI SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE vt, LONG lLbound, ULONG cElements, PVOID pvExtra);
KVAPI HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
KVAPI HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
KVAPI HRESULT SafeArrayAllocData(SAFEARRAY* psa);
KVAPI HRESULT SafeArrayDestroy(SAFEARRAY* psa);
KVAPI HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
KVAPI HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
KVAPI UINT SafeArrayGetDim(SAFEARRAY* psa);
KVAPI UINT SafeArrayGetElemsize(SAFEARRAY* psa);
KVAPI HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
KVAPI HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
KVAPI HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// The interface id of an array marked FADF_HAVEIID, and the record
// description of one marked FADF_RECORD (Get hands out a reference);
// E_INVALIDARG for an array without that mark.
KVAPI HRESULT SafeArraySetIID(SAFEARRAY* psa, REFGUID guid);
KVAPI HRESULT SafeArrayGetIID(SAFEARRAY* psa, GUID* pguid);
KVAPI HRESULT SafeArraySetRecordInfo(SAFEARRAY* psa, IRecordInfo* prinfo);
KVAPI HRESULT SafeArrayGetRecordInfo(SAFEARRAY* psa, IRecordInfo** prinfo);
KVAPI HRESULT SafeArrayLock(SAFEARRAY* psa);
KVAPI HRESULT SafeArrayUnlock(SAFEARRAY* psa);
KVAPI HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
KVAPI HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
KVAPI HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
KVAPI HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
KVAPI HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
KVAPI HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
KVAPI HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget);
KVAPI HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);

// Flags of the conversions from and to text and of the UDATE conversions.
#define VAR_TIMEVALUEONLY 0x00000001
#define VAR_DATEVALUEONLY 0x00000002
#define VAR_VALIDDATE 0x00000004
#define VAR_CALENDAR_HIJRI 0x00000008
#define VAR_LOCALBOOL 0x00000010
#define VAR_FORMAT_NOSUBSTITUTE 0x00000020
#define VAR_FOURDIGITYEARS 0x00000040
#define VAR_CALENDAR_THAI 0x00000080
#define VAR_CALENDAR_GREGORIAN 0x00000100
#define LOCALE_NOUSEROVERRIDE 0x80000000

// A date unpacked: its SYSTEMTIME (weekday included, milliseconds 0) and its
// day of the year, 1 for January 1.
typedef struct {
    SYSTEMTIME st;
    USHORT wDayOfYear;
} UDATE;

// VarDateFromUdate takes fields outside their ranges as SystemTimeToVariantTime
// does (datetime.h); E_INVALIDARG for a month past 12, a day past 31 or a
// date outside 0100-01-01 to 9999-12-31. VAR_TIMEVALUEONLY keeps only the
// time, VAR_DATEVALUEONLY only the date.
KVAPI HRESULT VarDateFromUdate(UDATE* pudateIn, ULONG dwFlags, DATE* pdateOut);
KVAPI HRESULT VarDateFromUdateEx(UDATE* pudateIn, LCID lcid, ULONG dwFlags, DATE* pdateOut);
KVAPI HRESULT VarUdateFromDate(DATE dateIn, ULONG dwFlags, UDATE* pudateOut);
