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
    KV_UNNAMED struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
} CY;

typedef struct tagDEC {
    USHORT wReserved;
    KV_UNNAMED union {
        KV_UNNAMED struct {
            BYTE scale;
            BYTE sign;
        };
        USHORT signscale;
    };
    ULONG Hi32;
    KV_UNNAMED union {
        KV_UNNAMED struct {
            ULONG Lo32;
            ULONG Mid32;
        };
        ULONGLONG Lo64;
    };
} DECIMAL;

#define DECIMAL_NEG ((BYTE)0x80)

KV_FORWARD_INTERFACE(IDispatch);
KV_FORWARD_INTERFACE(ITypeInfo);
struct tagSAFEARRAY;
struct tagVARIANT;

// A user-defined record (VT_RECORD): the description of one structure, which
// creates, copies and clears instances of it. A VARIANT or an array holding
// records holds one reference to their description.
#define KV_IRecordInfo_METHODS(M, M0, I)                                                                             \
    M(I, HRESULT, RecordInit, (PVOID pvNew))                                                                         \
    M(I, HRESULT, RecordClear, (PVOID pvExisting))                                                                   \
    M(I, HRESULT, RecordCopy, (PVOID pvExisting, PVOID pvNew))                                                       \
    M(I, HRESULT, GetGuid, (GUID* pguid))                                                                            \
    M(I, HRESULT, GetName, (BSTR* pbstrName))                                                                        \
    M(I, HRESULT, GetSize, (ULONG* pcbSize))                                                                         \
    M(I, HRESULT, GetTypeInfo, (ITypeInfo** ppTypeInfo))                                                             \
    M(I, HRESULT, GetField, (PVOID pvData, LPCOLESTR szFieldName, struct tagVARIANT* pvarField))                     \
    M(I, HRESULT, GetFieldNoCopy,                                                                                    \
      (PVOID pvData, LPCOLESTR szFieldName, struct tagVARIANT* pvarField, PVOID* ppvDataCArray))                     \
    M(I, HRESULT, PutField, (ULONG wFlags, PVOID pvData, LPCOLESTR szFieldName, struct tagVARIANT* pvarField))       \
    M(I, HRESULT, PutFieldNoCopy, (ULONG wFlags, PVOID pvData, LPCOLESTR szFieldName, struct tagVARIANT* pvarField)) \
    M(I, HRESULT, GetFieldNames, (ULONG* pcNames, BSTR* rgBstrNames))                                                \
    M(I, BOOL, IsMatchingType, (IRecordInfo* pRecordInfo))                                                           \
    M0(I, PVOID, RecordCreate)                                                                                       \
    M(I, HRESULT, RecordCreateCopy, (PVOID pvSource, PVOID* ppvDest))                                                \
    M(I, HRESULT, RecordDestroy, (PVOID pvRecord))
#define KV_IRecordInfo_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IRecordInfo_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IRecordInfo);
KV_INTERFACE(IRecordInfo, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IRecordInfo_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IRecordInfo_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IRecordInfo_Release(This) ((This)->lpVtbl->Release(This))
#define IRecordInfo_RecordInit(This, ...) ((This)->lpVtbl->RecordInit(This, __VA_ARGS__))
#define IRecordInfo_RecordClear(This, ...) ((This)->lpVtbl->RecordClear(This, __VA_ARGS__))
#define IRecordInfo_RecordCopy(This, ...) ((This)->lpVtbl->RecordCopy(This, __VA_ARGS__))
#define IRecordInfo_GetGuid(This, ...) ((This)->lpVtbl->GetGuid(This, __VA_ARGS__))
#define IRecordInfo_GetName(This, ...) ((This)->lpVtbl->GetName(This, __VA_ARGS__))
#define IRecordInfo_GetSize(This, ...) ((This)->lpVtbl->GetSize(This, __VA_ARGS__))
#define IRecordInfo_GetTypeInfo(This, ...) ((This)->lpVtbl->GetTypeInfo(This, __VA_ARGS__))
#define IRecordInfo_GetField(This, ...) ((This)->lpVtbl->GetField(This, __VA_ARGS__))
#define IRecordInfo_GetFieldNoCopy(This, ...) ((This)->lpVtbl->GetFieldNoCopy(This, __VA_ARGS__))
#define IRecordInfo_PutField(This, ...) ((This)->lpVtbl->PutField(This, __VA_ARGS__))
#define IRecordInfo_PutFieldNoCopy(This, ...) ((This)->lpVtbl->PutFieldNoCopy(This, __VA_ARGS__))
#define IRecordInfo_GetFieldNames(This, ...) ((This)->lpVtbl->GetFieldNames(This, __VA_ARGS__))
#define IRecordInfo_IsMatchingType(This, ...) ((This)->lpVtbl->IsMatchingType(This, __VA_ARGS__))
#define IRecordInfo_RecordCreate(This) ((This)->lpVtbl->RecordCreate(This))
#define IRecordInfo_RecordCreateCopy(This, ...) ((This)->lpVtbl->RecordCreateCopy(This, __VA_ARGS__))
#define IRecordInfo_RecordDestroy(This, ...) ((This)->lpVtbl->RecordDestroy(This, __VA_ARGS__))
#endif

KVAPI const IID IID_IRecordInfo;

typedef struct tagVARIANT VARIANT;
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

// (__extension__: C99 asks for a named member, and the one member is unnamed.)
__extension__ struct tagVARIANT {
    KV_UNNAMED union {
        KV_UNNAMED struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            KV_UNNAMED union {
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
                struct tagSAFEARRAY* parray;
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
                struct tagSAFEARRAY** pparray;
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
                KV_UNNAMED struct {
                    PVOID pvRecord;
                    IRecordInfo* pRecInfo;
                };
            };
        };
        DECIMAL decVal;
    };
};

KV_STATIC_ASSERT(sizeof(VARIANT) == 24, "VARIANT layout");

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

KV_STATIC_ASSERT(offsetof(SAFEARRAY, pvData) == 16 && offsetof(SAFEARRAY, rgsabound) == 24, "SAFEARRAY layout");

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

// Numbers parsed from text, in two steps: VarParseNumFromStr scans the text
// into digits and flags, VarNumFromParseNum makes the value of a type chosen
// among those allowed.
typedef struct {
    INT cDig;          // in: room in the digit array; out: digits stored
    ULONG dwInFlags;   // NUMPRS_* the text may use
    ULONG dwOutFlags;  // NUMPRS_* it used, and NUMPRS_NEG, NUMPRS_INEXACT
    INT cchUsed;       // characters taken
    INT nBaseShift;    // 0 for decimal digits, 4 for &H, 3 for &O
    INT nPwr10;        // decimal exponent of the digits
} NUMPARSE;

#define NUMPRS_LEADING_WHITE 0x0001
#define NUMPRS_TRAILING_WHITE 0x0002
#define NUMPRS_LEADING_PLUS 0x0004
#define NUMPRS_TRAILING_PLUS 0x0008
#define NUMPRS_LEADING_MINUS 0x0010
#define NUMPRS_TRAILING_MINUS 0x0020
#define NUMPRS_HEX_OCT 0x0040
#define NUMPRS_PARENS 0x0080
#define NUMPRS_DECIMAL 0x0100
#define NUMPRS_THOUSANDS 0x0200
#define NUMPRS_CURRENCY 0x0400
#define NUMPRS_EXPONENT 0x0800
#define NUMPRS_USE_ALL 0x1000
#define NUMPRS_STD 0x1FFF
#define NUMPRS_NEG 0x10000
#define NUMPRS_INEXACT 0x20000

// The types VarNumFromParseNum may choose (one bit per VARTYPE).
#define VTBIT_I1 (1 << VT_I1)
#define VTBIT_UI1 (1 << VT_UI1)
#define VTBIT_I2 (1 << VT_I2)
#define VTBIT_UI2 (1 << VT_UI2)
#define VTBIT_I4 (1 << VT_I4)
#define VTBIT_UI4 (1 << VT_UI4)
#define VTBIT_I8 (1 << VT_I8)
#define VTBIT_UI8 (1 << VT_UI8)
#define VTBIT_R4 (1 << VT_R4)
#define VTBIT_R8 (1 << VT_R8)
#define VTBIT_CY (1 << VT_CY)
#define VTBIT_DECIMAL (1 << VT_DECIMAL)

// DISP_E_TYPEMISMATCH for text that is no number under np->dwInFlags, with
// the separators and currency symbol of lcid.
KVAPI HRESULT VarParseNumFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, NUMPARSE* pnumprs, BYTE* rgbDig);
// The value in the first allowed type that holds it: a whole number in the
// smallest integer type (I1, UI1, I2, UI2, I4, UI4, I8, UI8; &H and &O digits
// as bits of that width), else R4 while it holds the magnitude, R8, CY,
// DECIMAL, else an integer type rounded half to even. DISP_E_OVERFLOW when
// no allowed type holds it.
KVAPI HRESULT VarNumFromParseNum(NUMPARSE* pnumprs, BYTE* rgbDig, ULONG dwVtBits, VARIANT* pvar);

// The conversions between two types, each as VariantChangeType converts a
// VARIANT: Var<target>From<source>. Sources Cy and Dec
// are a CY value and a DECIMAL pointer, Str a string read in lcid with VAR_*
// flags (a null string is DISP_E_TYPEMISMATCH), Disp an object's default
// member (a null object is DISP_E_BADVARTYPE). Var<type>FromInt and
// VarIntFrom<type> are the 32-bit ones (an INT is a LONG here).

KVAPI HRESULT VarUI1FromI2(SHORT in, BYTE* pOut);
KVAPI HRESULT VarUI1FromI4(LONG in, BYTE* pOut);
KVAPI HRESULT VarUI1FromI8(LONG64 in, BYTE* pOut);
KVAPI HRESULT VarUI1FromR4(FLOAT in, BYTE* pOut);
KVAPI HRESULT VarUI1FromR8(DOUBLE in, BYTE* pOut);
KVAPI HRESULT VarUI1FromCy(CY in, BYTE* pOut);
KVAPI HRESULT VarUI1FromDate(DATE in, BYTE* pOut);
KVAPI HRESULT VarUI1FromBool(VARIANT_BOOL in, BYTE* pOut);
KVAPI HRESULT VarUI1FromI1(CHAR in, BYTE* pOut);
KVAPI HRESULT VarUI1FromUI2(USHORT in, BYTE* pOut);
KVAPI HRESULT VarUI1FromUI4(ULONG in, BYTE* pOut);
KVAPI HRESULT VarUI1FromUI8(ULONG64 in, BYTE* pOut);
KVAPI HRESULT VarUI1FromDec(const DECIMAL* pdecIn, BYTE* pOut);
KVAPI HRESULT VarUI1FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, BYTE* pOut);
KVAPI HRESULT VarUI1FromDisp(IDispatch* pdispIn, LCID lcid, BYTE* pOut);

KVAPI HRESULT VarI2FromUI1(BYTE in, SHORT* pOut);
KVAPI HRESULT VarI2FromI4(LONG in, SHORT* pOut);
KVAPI HRESULT VarI2FromI8(LONG64 in, SHORT* pOut);
KVAPI HRESULT VarI2FromR4(FLOAT in, SHORT* pOut);
KVAPI HRESULT VarI2FromR8(DOUBLE in, SHORT* pOut);
KVAPI HRESULT VarI2FromCy(CY in, SHORT* pOut);
KVAPI HRESULT VarI2FromDate(DATE in, SHORT* pOut);
KVAPI HRESULT VarI2FromBool(VARIANT_BOOL in, SHORT* pOut);
KVAPI HRESULT VarI2FromI1(CHAR in, SHORT* pOut);
KVAPI HRESULT VarI2FromUI2(USHORT in, SHORT* pOut);
KVAPI HRESULT VarI2FromUI4(ULONG in, SHORT* pOut);
KVAPI HRESULT VarI2FromUI8(ULONG64 in, SHORT* pOut);
KVAPI HRESULT VarI2FromDec(const DECIMAL* pdecIn, SHORT* pOut);
KVAPI HRESULT VarI2FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, SHORT* pOut);
KVAPI HRESULT VarI2FromDisp(IDispatch* pdispIn, LCID lcid, SHORT* pOut);

KVAPI HRESULT VarI4FromUI1(BYTE in, LONG* pOut);
KVAPI HRESULT VarI4FromI2(SHORT in, LONG* pOut);
KVAPI HRESULT VarI4FromI8(LONG64 in, LONG* pOut);
KVAPI HRESULT VarI4FromR4(FLOAT in, LONG* pOut);
KVAPI HRESULT VarI4FromR8(DOUBLE in, LONG* pOut);
KVAPI HRESULT VarI4FromCy(CY in, LONG* pOut);
KVAPI HRESULT VarI4FromDate(DATE in, LONG* pOut);
KVAPI HRESULT VarI4FromBool(VARIANT_BOOL in, LONG* pOut);
KVAPI HRESULT VarI4FromI1(CHAR in, LONG* pOut);
KVAPI HRESULT VarI4FromUI2(USHORT in, LONG* pOut);
KVAPI HRESULT VarI4FromUI4(ULONG in, LONG* pOut);
KVAPI HRESULT VarI4FromUI8(ULONG64 in, LONG* pOut);
KVAPI HRESULT VarI4FromDec(const DECIMAL* pdecIn, LONG* pOut);
KVAPI HRESULT VarI4FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, LONG* pOut);
KVAPI HRESULT VarI4FromDisp(IDispatch* pdispIn, LCID lcid, LONG* pOut);

KVAPI HRESULT VarI8FromUI1(BYTE in, LONG64* pOut);
KVAPI HRESULT VarI8FromI2(SHORT in, LONG64* pOut);
KVAPI HRESULT VarI8FromI4(LONG in, LONG64* pOut);
KVAPI HRESULT VarI8FromR4(FLOAT in, LONG64* pOut);
KVAPI HRESULT VarI8FromR8(DOUBLE in, LONG64* pOut);
KVAPI HRESULT VarI8FromCy(CY in, LONG64* pOut);
KVAPI HRESULT VarI8FromDate(DATE in, LONG64* pOut);
KVAPI HRESULT VarI8FromBool(VARIANT_BOOL in, LONG64* pOut);
KVAPI HRESULT VarI8FromI1(CHAR in, LONG64* pOut);
KVAPI HRESULT VarI8FromUI2(USHORT in, LONG64* pOut);
KVAPI HRESULT VarI8FromUI4(ULONG in, LONG64* pOut);
KVAPI HRESULT VarI8FromUI8(ULONG64 in, LONG64* pOut);
KVAPI HRESULT VarI8FromDec(const DECIMAL* pdecIn, LONG64* pOut);
KVAPI HRESULT VarI8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, LONG64* pOut);
KVAPI HRESULT VarI8FromDisp(IDispatch* pdispIn, LCID lcid, LONG64* pOut);

KVAPI HRESULT VarR4FromUI1(BYTE in, FLOAT* pOut);
KVAPI HRESULT VarR4FromI2(SHORT in, FLOAT* pOut);
KVAPI HRESULT VarR4FromI4(LONG in, FLOAT* pOut);
KVAPI HRESULT VarR4FromI8(LONG64 in, FLOAT* pOut);
KVAPI HRESULT VarR4FromR8(DOUBLE in, FLOAT* pOut);
KVAPI HRESULT VarR4FromCy(CY in, FLOAT* pOut);
KVAPI HRESULT VarR4FromDate(DATE in, FLOAT* pOut);
KVAPI HRESULT VarR4FromBool(VARIANT_BOOL in, FLOAT* pOut);
KVAPI HRESULT VarR4FromI1(CHAR in, FLOAT* pOut);
KVAPI HRESULT VarR4FromUI2(USHORT in, FLOAT* pOut);
KVAPI HRESULT VarR4FromUI4(ULONG in, FLOAT* pOut);
KVAPI HRESULT VarR4FromUI8(ULONG64 in, FLOAT* pOut);
KVAPI HRESULT VarR4FromDec(const DECIMAL* pdecIn, FLOAT* pOut);
KVAPI HRESULT VarR4FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, FLOAT* pOut);
KVAPI HRESULT VarR4FromDisp(IDispatch* pdispIn, LCID lcid, FLOAT* pOut);

KVAPI HRESULT VarR8FromUI1(BYTE in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromI2(SHORT in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromI4(LONG in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromI8(LONG64 in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromR4(FLOAT in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromCy(CY in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromDate(DATE in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromBool(VARIANT_BOOL in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromI1(CHAR in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromUI2(USHORT in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromUI4(ULONG in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromUI8(ULONG64 in, DOUBLE* pOut);
KVAPI HRESULT VarR8FromDec(const DECIMAL* pdecIn, DOUBLE* pOut);
KVAPI HRESULT VarR8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DOUBLE* pOut);
KVAPI HRESULT VarR8FromDisp(IDispatch* pdispIn, LCID lcid, DOUBLE* pOut);

KVAPI HRESULT VarCyFromUI1(BYTE in, CY* pOut);
KVAPI HRESULT VarCyFromI2(SHORT in, CY* pOut);
KVAPI HRESULT VarCyFromI4(LONG in, CY* pOut);
KVAPI HRESULT VarCyFromI8(LONG64 in, CY* pOut);
KVAPI HRESULT VarCyFromR4(FLOAT in, CY* pOut);
KVAPI HRESULT VarCyFromR8(DOUBLE in, CY* pOut);
KVAPI HRESULT VarCyFromDate(DATE in, CY* pOut);
KVAPI HRESULT VarCyFromBool(VARIANT_BOOL in, CY* pOut);
KVAPI HRESULT VarCyFromI1(CHAR in, CY* pOut);
KVAPI HRESULT VarCyFromUI2(USHORT in, CY* pOut);
KVAPI HRESULT VarCyFromUI4(ULONG in, CY* pOut);
KVAPI HRESULT VarCyFromUI8(ULONG64 in, CY* pOut);
KVAPI HRESULT VarCyFromDec(const DECIMAL* pdecIn, CY* pOut);
KVAPI HRESULT VarCyFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, CY* pOut);
KVAPI HRESULT VarCyFromDisp(IDispatch* pdispIn, LCID lcid, CY* pOut);

KVAPI HRESULT VarDateFromUI1(BYTE in, DATE* pOut);
KVAPI HRESULT VarDateFromI2(SHORT in, DATE* pOut);
KVAPI HRESULT VarDateFromI4(LONG in, DATE* pOut);
KVAPI HRESULT VarDateFromI8(LONG64 in, DATE* pOut);
KVAPI HRESULT VarDateFromR4(FLOAT in, DATE* pOut);
KVAPI HRESULT VarDateFromR8(DOUBLE in, DATE* pOut);
KVAPI HRESULT VarDateFromCy(CY in, DATE* pOut);
KVAPI HRESULT VarDateFromBool(VARIANT_BOOL in, DATE* pOut);
KVAPI HRESULT VarDateFromI1(CHAR in, DATE* pOut);
KVAPI HRESULT VarDateFromUI2(USHORT in, DATE* pOut);
KVAPI HRESULT VarDateFromUI4(ULONG in, DATE* pOut);
KVAPI HRESULT VarDateFromUI8(ULONG64 in, DATE* pOut);
KVAPI HRESULT VarDateFromDec(const DECIMAL* pdecIn, DATE* pOut);
KVAPI HRESULT VarDateFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DATE* pOut);
KVAPI HRESULT VarDateFromDisp(IDispatch* pdispIn, LCID lcid, DATE* pOut);

KVAPI HRESULT VarBoolFromUI1(BYTE in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromI2(SHORT in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromI4(LONG in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromI8(LONG64 in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromR4(FLOAT in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromR8(DOUBLE in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromCy(CY in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromDate(DATE in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromI1(CHAR in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromUI2(USHORT in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromUI4(ULONG in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromUI8(ULONG64 in, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromDec(const DECIMAL* pdecIn, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, VARIANT_BOOL* pOut);
KVAPI HRESULT VarBoolFromDisp(IDispatch* pdispIn, LCID lcid, VARIANT_BOOL* pOut);

KVAPI HRESULT VarI1FromUI1(BYTE in, CHAR* pOut);
KVAPI HRESULT VarI1FromI2(SHORT in, CHAR* pOut);
KVAPI HRESULT VarI1FromI4(LONG in, CHAR* pOut);
KVAPI HRESULT VarI1FromI8(LONG64 in, CHAR* pOut);
KVAPI HRESULT VarI1FromR4(FLOAT in, CHAR* pOut);
KVAPI HRESULT VarI1FromR8(DOUBLE in, CHAR* pOut);
KVAPI HRESULT VarI1FromCy(CY in, CHAR* pOut);
KVAPI HRESULT VarI1FromDate(DATE in, CHAR* pOut);
KVAPI HRESULT VarI1FromBool(VARIANT_BOOL in, CHAR* pOut);
KVAPI HRESULT VarI1FromUI2(USHORT in, CHAR* pOut);
KVAPI HRESULT VarI1FromUI4(ULONG in, CHAR* pOut);
KVAPI HRESULT VarI1FromUI8(ULONG64 in, CHAR* pOut);
KVAPI HRESULT VarI1FromDec(const DECIMAL* pdecIn, CHAR* pOut);
KVAPI HRESULT VarI1FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, CHAR* pOut);
KVAPI HRESULT VarI1FromDisp(IDispatch* pdispIn, LCID lcid, CHAR* pOut);

KVAPI HRESULT VarUI2FromUI1(BYTE in, USHORT* pOut);
KVAPI HRESULT VarUI2FromI2(SHORT in, USHORT* pOut);
KVAPI HRESULT VarUI2FromI4(LONG in, USHORT* pOut);
KVAPI HRESULT VarUI2FromI8(LONG64 in, USHORT* pOut);
KVAPI HRESULT VarUI2FromR4(FLOAT in, USHORT* pOut);
KVAPI HRESULT VarUI2FromR8(DOUBLE in, USHORT* pOut);
KVAPI HRESULT VarUI2FromCy(CY in, USHORT* pOut);
KVAPI HRESULT VarUI2FromDate(DATE in, USHORT* pOut);
KVAPI HRESULT VarUI2FromBool(VARIANT_BOOL in, USHORT* pOut);
KVAPI HRESULT VarUI2FromI1(CHAR in, USHORT* pOut);
KVAPI HRESULT VarUI2FromUI4(ULONG in, USHORT* pOut);
KVAPI HRESULT VarUI2FromUI8(ULONG64 in, USHORT* pOut);
KVAPI HRESULT VarUI2FromDec(const DECIMAL* pdecIn, USHORT* pOut);
KVAPI HRESULT VarUI2FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, USHORT* pOut);
KVAPI HRESULT VarUI2FromDisp(IDispatch* pdispIn, LCID lcid, USHORT* pOut);

KVAPI HRESULT VarUI4FromUI1(BYTE in, ULONG* pOut);
KVAPI HRESULT VarUI4FromI2(SHORT in, ULONG* pOut);
KVAPI HRESULT VarUI4FromI4(LONG in, ULONG* pOut);
KVAPI HRESULT VarUI4FromI8(LONG64 in, ULONG* pOut);
KVAPI HRESULT VarUI4FromR4(FLOAT in, ULONG* pOut);
KVAPI HRESULT VarUI4FromR8(DOUBLE in, ULONG* pOut);
KVAPI HRESULT VarUI4FromCy(CY in, ULONG* pOut);
KVAPI HRESULT VarUI4FromDate(DATE in, ULONG* pOut);
KVAPI HRESULT VarUI4FromBool(VARIANT_BOOL in, ULONG* pOut);
KVAPI HRESULT VarUI4FromI1(CHAR in, ULONG* pOut);
KVAPI HRESULT VarUI4FromUI2(USHORT in, ULONG* pOut);
KVAPI HRESULT VarUI4FromUI8(ULONG64 in, ULONG* pOut);
KVAPI HRESULT VarUI4FromDec(const DECIMAL* pdecIn, ULONG* pOut);
KVAPI HRESULT VarUI4FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, ULONG* pOut);
KVAPI HRESULT VarUI4FromDisp(IDispatch* pdispIn, LCID lcid, ULONG* pOut);

KVAPI HRESULT VarUI8FromUI1(BYTE in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromI2(SHORT in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromI4(LONG in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromI8(LONG64 in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromR4(FLOAT in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromR8(DOUBLE in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromCy(CY in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromDate(DATE in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromBool(VARIANT_BOOL in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromI1(CHAR in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromUI2(USHORT in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromUI4(ULONG in, ULONG64* pOut);
KVAPI HRESULT VarUI8FromDec(const DECIMAL* pdecIn, ULONG64* pOut);
KVAPI HRESULT VarUI8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, ULONG64* pOut);
KVAPI HRESULT VarUI8FromDisp(IDispatch* pdispIn, LCID lcid, ULONG64* pOut);

KVAPI HRESULT VarDecFromUI1(BYTE in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromI2(SHORT in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromI4(LONG in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromI8(LONG64 in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromR4(FLOAT in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromR8(DOUBLE in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromCy(CY in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromDate(DATE in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromBool(VARIANT_BOOL in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromI1(CHAR in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromUI2(USHORT in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromUI4(ULONG in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromUI8(ULONG64 in, DECIMAL* pOut);
KVAPI HRESULT VarDecFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DECIMAL* pOut);
KVAPI HRESULT VarDecFromDisp(IDispatch* pdispIn, LCID lcid, DECIMAL* pOut);

// Text of every type in lcid: a boolean is its word ("True", "False"), a
// date with VAR_DATEVALUEONLY or VAR_TIMEVALUEONLY one part of it.
KVAPI HRESULT VarBstrFromUI1(BYTE in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromI2(SHORT in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromI4(LONG in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromI8(LONG64 in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromR4(FLOAT in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromR8(DOUBLE in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromCy(CY in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromDate(DATE in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromBool(VARIANT_BOOL in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromI1(CHAR in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromUI2(USHORT in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromUI4(ULONG in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromUI8(ULONG64 in, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromDec(const DECIMAL* pdecIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
KVAPI HRESULT VarBstrFromDisp(IDispatch* pdispIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);

#define VarUI1FromInt VarUI1FromI4
#define VarUI1FromUint VarUI1FromUI4
#define VarI2FromInt VarI2FromI4
#define VarI2FromUint VarI2FromUI4
#define VarI8FromInt VarI8FromI4
#define VarI8FromUint VarI8FromUI4
#define VarR4FromInt VarR4FromI4
#define VarR4FromUint VarR4FromUI4
#define VarR8FromInt VarR8FromI4
#define VarR8FromUint VarR8FromUI4
#define VarCyFromInt VarCyFromI4
#define VarCyFromUint VarCyFromUI4
#define VarDateFromInt VarDateFromI4
#define VarDateFromUint VarDateFromUI4
#define VarBoolFromInt VarBoolFromI4
#define VarBoolFromUint VarBoolFromUI4
#define VarI1FromInt VarI1FromI4
#define VarI1FromUint VarI1FromUI4
#define VarUI2FromInt VarUI2FromI4
#define VarUI2FromUint VarUI2FromUI4
#define VarUI4FromInt VarUI4FromI4
#define VarUI8FromInt VarUI8FromI4
#define VarUI8FromUint VarUI8FromUI4
#define VarDecFromInt VarDecFromI4
#define VarDecFromUint VarDecFromUI4
#define VarIntFromUI1 VarI4FromUI1
#define VarUintFromUI1 VarUI4FromUI1
#define VarIntFromI2 VarI4FromI2
#define VarUintFromI2 VarUI4FromI2
#define VarIntFromI8 VarI4FromI8
#define VarUintFromI8 VarUI4FromI8
#define VarIntFromR4 VarI4FromR4
#define VarUintFromR4 VarUI4FromR4
#define VarIntFromR8 VarI4FromR8
#define VarUintFromR8 VarUI4FromR8
#define VarIntFromCy VarI4FromCy
#define VarUintFromCy VarUI4FromCy
#define VarIntFromDate VarI4FromDate
#define VarUintFromDate VarUI4FromDate
#define VarIntFromBool VarI4FromBool
#define VarUintFromBool VarUI4FromBool
#define VarIntFromI1 VarI4FromI1
#define VarUintFromI1 VarUI4FromI1
#define VarIntFromUI2 VarI4FromUI2
#define VarUintFromUI2 VarUI4FromUI2
#define VarIntFromUI4 VarI4FromUI4
#define VarIntFromUI8 VarI4FromUI8
#define VarUintFromUI8 VarUI4FromUI8
#define VarIntFromDec VarI4FromDec
#define VarUintFromDec VarUI4FromDec
#define VarIntFromStr VarI4FromStr
#define VarUintFromStr VarUI4FromStr
#define VarIntFromDisp VarI4FromDisp
#define VarUintFromDisp VarUI4FromDisp
#define VarBstrFromInt VarBstrFromI4
#define VarBstrFromUint VarBstrFromUI4
#define VarIntFromUint VarI4FromUI4
#define VarUintFromInt VarUI4FromI4

// Variant arithmetic, logic and comparison. The result type follows the
// platform's promotion of the two operand types; VT_NULL gives VT_NULL
// (Null And False is False, Null Or True is True); VT_EMPTY counts as 0, or
// as "" beside text in VarAdd, which then concatenates. Text is read as a
// number in the user's locale. An integer result that overflows its type
// moves on to the next one (UI1, I2, I4, then R8; I8 to R8); currency,
// decimal and date results that overflow, and a double that leaves the
// finite range, are DISP_E_OVERFLOW. Operands are read through one
// reference and an object's default member; *pvarResult is written, not
// cleared, and may be one of the operands. VarAdd, VarSub and VarMul refuse
// VT_I1, VT_UI2, VT_UI4, VT_UI8, VT_INT and VT_UINT with DISP_E_BADVARTYPE,
// as the platform does.
KVAPI HRESULT VarAdd(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarSub(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarMul(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
// DISP_E_DIVBYZERO for a zero divisor, DISP_E_OVERFLOW for 0 / 0.
KVAPI HRESULT VarDiv(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
// Both operands rounded (half to even) to the result's integer type first.
KVAPI HRESULT VarIdiv(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarMod(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarPow(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarNeg(LPVARIANT pvarIn, LPVARIANT pvarResult);
KVAPI HRESULT VarAbs(LPVARIANT pvarIn, LPVARIANT pvarResult);
// Towards zero (Fix) and towards minus infinity (Int), keeping the type.
KVAPI HRESULT VarFix(LPVARIANT pvarIn, LPVARIANT pvarResult);
KVAPI HRESULT VarInt(LPVARIANT pvarIn, LPVARIANT pvarResult);
// Half to even at cDecimals places (0 or more).
KVAPI HRESULT VarRound(LPVARIANT pvarIn, int cDecimals, LPVARIANT pvarResult);
KVAPI HRESULT VarAnd(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarOr(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarXor(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarEqv(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarImp(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);
KVAPI HRESULT VarNot(LPVARIANT pvarIn, LPVARIANT pvarResult);
// Both operands as text (a boolean as its word, Null and Empty as ""); Null
// & Null is Null.
KVAPI HRESULT VarCat(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult);

typedef BSTR* LPBSTR;
// A null BSTR is the empty text.
KVAPI HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, LPBSTR pbstrResult);

// The comparisons answer one of these (as an HRESULT).
#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3

// The text comparison flags VarCmp and VarBstrCmp take.
#ifndef NORM_IGNORECASE
#define NORM_IGNORECASE 0x00000001
#define NORM_IGNORENONSPACE 0x00000002
#define NORM_IGNORESYMBOLS 0x00000004
#define NORM_IGNOREKANATYPE 0x00010000
#define NORM_IGNOREWIDTH 0x00020000
#endif

// Numbers sort below text; texts compare as words sort (case last, lower
// case first); Null gives VARCMP_NULL.
KVAPI HRESULT VarCmp(LPVARIANT pvarLeft, LPVARIANT pvarRight, LCID lcid, ULONG dwFlags);
KVAPI HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);
