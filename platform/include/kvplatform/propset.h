// Property-set storage: PROPVARIANT, property and property-set statistics,
// IPropertySetStorage / IPropertyStorage and their enumerators, the standard
// format ids and property ids, and the entry points.
//
// Names, slot orders, argument shapes, result codes and structure layouts are
// the platform's 64-bit ones (PROPVARIANT 24 bytes, type at offset 0, value at
// offset 8; a counted vector puts its count at offset 8 and its pointer at 16),
// so a binary client works unchanged. A PROPVARIANT owns what it points to:
// PropVariantClear frees it with the task allocator (CoTaskMemFree), strings
// of type VT_BSTR with SysFreeString. Names handed out in STATPROPSTG and by
// ReadPropertyNames belong to the caller, who frees them with CoTaskMemFree.
#pragma once

#include <kvplatform/automation.h>
#include <kvplatform/storage.h>

// ---- Property values ----------------------------------------------------

typedef struct tagBLOB {
    ULONG cbSize;
    BYTE* pBlobData;
} BLOB, *LPBLOB;

// Clipboard data (VT_CF): cbSize counts the 4-byte format tag plus the bytes
// at pClipData. ulClipFmt is -1 (a clipboard format number follows in the
// data), -2 (a Macintosh format), -3 (a FMTID follows), a positive count of
// the bytes of a format name, or 0 (no format).
typedef struct tagCLIPDATA {
    ULONG cbSize;
    LONG ulClipFmt;
    BYTE* pClipData;
} CLIPDATA;

typedef struct tagBSTRBLOB {
    ULONG cbSize;
    BYTE* pData;
} BSTRBLOB, *LPBSTRBLOB;

typedef struct tagVersionedStream {
    GUID guidVersion;
    IStream* pStream;
} VERSIONEDSTREAM, *LPVERSIONEDSTREAM;

typedef struct tagPROPVARIANT PROPVARIANT;

// Counted vectors (VT_VECTOR | type): a count and an array of elements.
#define KV_COUNTED_ARRAY(name, type) \
    typedef struct tag##name {       \
        ULONG cElems;                \
        type* pElems;                \
    } name

KV_COUNTED_ARRAY(CAC, CHAR);
KV_COUNTED_ARRAY(CAUB, UCHAR);
KV_COUNTED_ARRAY(CAI, SHORT);
KV_COUNTED_ARRAY(CAUI, USHORT);
KV_COUNTED_ARRAY(CAL, LONG);
KV_COUNTED_ARRAY(CAUL, ULONG);
KV_COUNTED_ARRAY(CAH, LARGE_INTEGER);
KV_COUNTED_ARRAY(CAUH, ULARGE_INTEGER);
KV_COUNTED_ARRAY(CAFLT, FLOAT);
KV_COUNTED_ARRAY(CADBL, DOUBLE);
KV_COUNTED_ARRAY(CABOOL, VARIANT_BOOL);
KV_COUNTED_ARRAY(CASCODE, SCODE);
KV_COUNTED_ARRAY(CACY, CY);
KV_COUNTED_ARRAY(CADATE, DATE);
KV_COUNTED_ARRAY(CAFILETIME, FILETIME);
KV_COUNTED_ARRAY(CACLSID, CLSID);
KV_COUNTED_ARRAY(CACLIPDATA, CLIPDATA);
KV_COUNTED_ARRAY(CABSTR, BSTR);
KV_COUNTED_ARRAY(CABSTRBLOB, BSTRBLOB);
KV_COUNTED_ARRAY(CALPSTR, LPSTR);
KV_COUNTED_ARRAY(CALPWSTR, LPWSTR);
KV_COUNTED_ARRAY(CAPROPVARIANT, PROPVARIANT);
#undef KV_COUNTED_ARRAY

__extension__ struct tagPROPVARIANT {  // (its one member is unnamed: see VARIANT)
    KV_UNNAMED union {
        KV_UNNAMED struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            KV_UNNAMED union {
                CHAR cVal;
                UCHAR bVal;
                SHORT iVal;
                USHORT uiVal;
                LONG lVal;
                ULONG ulVal;
                INT intVal;
                UINT uintVal;
                LARGE_INTEGER hVal;
                ULARGE_INTEGER uhVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                FILETIME filetime;
                CLSID* puuid;
                CLIPDATA* pclipdata;
                BSTR bstrVal;
                BSTRBLOB bstrblobVal;
                BLOB blob;
                LPSTR pszVal;
                LPWSTR pwszVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                IStream* pStream;
                IStorage* pStorage;
                LPVERSIONEDSTREAM pVersionedStream;
                LPSAFEARRAY parray;
                CAC cac;
                CAUB caub;
                CAI cai;
                CAUI caui;
                CAL cal;
                CAUL caul;
                CAH cah;
                CAUH cauh;
                CAFLT caflt;
                CADBL cadbl;
                CABOOL cabool;
                CASCODE cascode;
                CACY cacy;
                CADATE cadate;
                CAFILETIME cafiletime;
                CACLSID cauuid;
                CACLIPDATA caclipdata;
                CABSTR cabstr;
                CABSTRBLOB cabstrblob;
                CALPSTR calpstr;
                CALPWSTR calpwstr;
                CAPROPVARIANT capropvar;
                CHAR* pcVal;
                UCHAR* pbVal;
                SHORT* piVal;
                USHORT* puiVal;
                LONG* plVal;
                ULONG* pulVal;
                INT* pintVal;
                UINT* puintVal;
                FLOAT* pfltVal;
                DOUBLE* pdblVal;
                VARIANT_BOOL* pboolVal;
                DECIMAL* pdecVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                LPSAFEARRAY* pparray;
                PROPVARIANT* pvarVal;
            };
        };
        DECIMAL decVal;
    };
};
typedef PROPVARIANT* LPPROPVARIANT;

KV_STATIC_ASSERT(sizeof(PROPVARIANT) == 24, "PROPVARIANT layout");
KV_STATIC_ASSERT(offsetof(PROPVARIANT, lVal) == 8 && offsetof(PROPVARIANT, cal.pElems) == 16,
                 "PROPVARIANT layout");
KV_STATIC_ASSERT(sizeof(CLIPDATA) == 16 && sizeof(BLOB) == 16, "CLIPDATA and BLOB layout");

// ---- Naming properties -----------------------------------------------------

#define PRSPEC_INVALID 0xffffffff
#define PRSPEC_LPWSTR 0
#define PRSPEC_PROPID 1

typedef struct tagPROPSPEC {
    ULONG ulKind;
    KV_UNNAMED union {
        PROPID propid;
        LPOLESTR lpwstr;
    };
} PROPSPEC;

KV_STATIC_ASSERT(sizeof(PROPSPEC) == 16, "PROPSPEC layout");

// Reserved and special property ids.
#define PID_DICTIONARY 0x00000000
#define PID_CODEPAGE 0x00000001
#define PID_FIRST_USABLE 0x00000002
#define PID_FIRST_NAME_DEFAULT 0x00000fff
#define PID_LOCALE 0x80000000
#define PID_MODIFY_TIME 0x80000001
#define PID_SECURITY 0x80000002
#define PID_BEHAVIOR 0x80000003
#define PID_ILLEGAL 0xffffffff
#define PID_MIN_READONLY 0x80000000
#define PID_MAX_READONLY 0xbfffffff

// The Behavior property's flag: names in the dictionary compare case-sensitively.
#define PROPSET_BEHAVIOR_CASE_SENSITIVE 1

// Summary Information ({F29F85E0-4FF9-1068-AB91-08002B27B3D9}).
#define PIDSI_TITLE 0x00000002L
#define PIDSI_SUBJECT 0x00000003L
#define PIDSI_AUTHOR 0x00000004L
#define PIDSI_KEYWORDS 0x00000005L
#define PIDSI_COMMENTS 0x00000006L
#define PIDSI_TEMPLATE 0x00000007L
#define PIDSI_LASTAUTHOR 0x00000008L
#define PIDSI_REVNUMBER 0x00000009L
#define PIDSI_EDITTIME 0x0000000aL
#define PIDSI_LASTPRINTED 0x0000000bL
#define PIDSI_CREATE_DTM 0x0000000cL
#define PIDSI_LASTSAVE_DTM 0x0000000dL
#define PIDSI_PAGECOUNT 0x0000000eL
#define PIDSI_WORDCOUNT 0x0000000fL
#define PIDSI_CHARCOUNT 0x00000010L
#define PIDSI_THUMBNAIL 0x00000011L
#define PIDSI_APPNAME 0x00000012L
#define PIDSI_DOC_SECURITY 0x00000013L

// Document Summary Information ({D5CDD502-2E9C-101B-9397-08002B2CF9AE}).
#define PIDDSI_CATEGORY 0x00000002
#define PIDDSI_PRESFORMAT 0x00000003
#define PIDDSI_BYTECOUNT 0x00000004
#define PIDDSI_LINECOUNT 0x00000005
#define PIDDSI_PARCOUNT 0x00000006
#define PIDDSI_SLIDECOUNT 0x00000007
#define PIDDSI_NOTECOUNT 0x00000008
#define PIDDSI_HIDDENCOUNT 0x00000009
#define PIDDSI_MMCLIPCOUNT 0x0000000A
#define PIDDSI_SCALE 0x0000000B
#define PIDDSI_HEADINGPAIR 0x0000000C
#define PIDDSI_DOCPARTS 0x0000000D
#define PIDDSI_MANAGER 0x0000000E
#define PIDDSI_COMPANY 0x0000000F
#define PIDDSI_LINKSDIRTY 0x00000010

// ---- Statistics ------------------------------------------------------------

typedef struct tagSTATPROPSTG {
    LPOLESTR lpwstrName;
    PROPID propid;
    VARTYPE vt;
} STATPROPSTG;

typedef struct tagSTATPROPSETSTG {
    FMTID fmtid;
    CLSID clsid;
    DWORD grfFlags;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD dwOSVersion;
} STATPROPSETSTG;

KV_STATIC_ASSERT(sizeof(STATPROPSTG) == 16, "STATPROPSTG layout");
KV_STATIC_ASSERT(sizeof(STATPROPSETSTG) == 64, "STATPROPSETSTG layout");

// Property-set flags (IPropertySetStorage::Create, STATPROPSETSTG::grfFlags).
#define PROPSETFLAG_DEFAULT 0
#define PROPSETFLAG_NONSIMPLE 1
#define PROPSETFLAG_ANSI 2
#define PROPSETFLAG_UNBUFFERED 4
#define PROPSETFLAG_CASE_SENSITIVE 8

// The OS version field of a set whose writer gave none.
#define PROPSETHDR_OSVERSION_UNKNOWN 0xFFFFFFFF

// The longest stream or storage name a format id maps to (without the terminator).
#define CCH_MAX_PROPSTG_NAME 31

// ---- Interfaces ------------------------------------------------------------

#define KV_IEnumSTATPROPSTG_METHODS(M, M0, I)                                  \
    M(I, HRESULT, Next, (ULONG celt, STATPROPSTG* rgelt, ULONG* pceltFetched)) \
    M(I, HRESULT, Skip, (ULONG celt))                                          \
    M0(I, HRESULT, Reset)                                                      \
    M(I, HRESULT, Clone, (IEnumSTATPROPSTG** ppenum))
#define KV_IEnumSTATPROPSTG_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IEnumSTATPROPSTG_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IEnumSTATPROPSTG);
KV_INTERFACE(IEnumSTATPROPSTG, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IEnumSTATPROPSTG_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IEnumSTATPROPSTG_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IEnumSTATPROPSTG_Release(This) ((This)->lpVtbl->Release(This))
#define IEnumSTATPROPSTG_Next(This, ...) ((This)->lpVtbl->Next(This, __VA_ARGS__))
#define IEnumSTATPROPSTG_Skip(This, ...) ((This)->lpVtbl->Skip(This, __VA_ARGS__))
#define IEnumSTATPROPSTG_Reset(This) ((This)->lpVtbl->Reset(This))
#define IEnumSTATPROPSTG_Clone(This, ...) ((This)->lpVtbl->Clone(This, __VA_ARGS__))
#endif

#define KV_IEnumSTATPROPSETSTG_METHODS(M, M0, I)                                  \
    M(I, HRESULT, Next, (ULONG celt, STATPROPSETSTG* rgelt, ULONG* pceltFetched)) \
    M(I, HRESULT, Skip, (ULONG celt))                                             \
    M0(I, HRESULT, Reset)                                                         \
    M(I, HRESULT, Clone, (IEnumSTATPROPSETSTG** ppenum))
#define KV_IEnumSTATPROPSETSTG_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IEnumSTATPROPSETSTG_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IEnumSTATPROPSETSTG);
KV_INTERFACE(IEnumSTATPROPSETSTG, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IEnumSTATPROPSETSTG_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IEnumSTATPROPSETSTG_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IEnumSTATPROPSETSTG_Release(This) ((This)->lpVtbl->Release(This))
#define IEnumSTATPROPSETSTG_Next(This, ...) ((This)->lpVtbl->Next(This, __VA_ARGS__))
#define IEnumSTATPROPSETSTG_Skip(This, ...) ((This)->lpVtbl->Skip(This, __VA_ARGS__))
#define IEnumSTATPROPSETSTG_Reset(This) ((This)->lpVtbl->Reset(This))
#define IEnumSTATPROPSETSTG_Clone(This, ...) ((This)->lpVtbl->Clone(This, __VA_ARGS__))
#endif

#define KV_IPropertyStorage_METHODS(M, M0, I)                                                                  \
    M(I, HRESULT, ReadMultiple, (ULONG cpspec, const PROPSPEC rgpspec[], PROPVARIANT rgpropvar[]))             \
    M(I, HRESULT, WriteMultiple,                                                                               \
      (ULONG cpspec, const PROPSPEC rgpspec[], const PROPVARIANT rgpropvar[], PROPID propidNameFirst))         \
    M(I, HRESULT, DeleteMultiple, (ULONG cpspec, const PROPSPEC rgpspec[]))                                    \
    M(I, HRESULT, ReadPropertyNames, (ULONG cpropid, const PROPID rgpropid[], LPOLESTR rglpwstrName[]))        \
    M(I, HRESULT, WritePropertyNames, (ULONG cpropid, const PROPID rgpropid[], const LPOLESTR rglpwstrName[])) \
    M(I, HRESULT, DeletePropertyNames, (ULONG cpropid, const PROPID rgpropid[]))                               \
    M(I, HRESULT, Commit, (DWORD grfCommitFlags))                                                              \
    M0(I, HRESULT, Revert)                                                                                     \
    M(I, HRESULT, Enum, (IEnumSTATPROPSTG** ppenum))                                                           \
    M(I, HRESULT, SetTimes, (const FILETIME* pctime, const FILETIME* patime, const FILETIME* pmtime))          \
    M(I, HRESULT, SetClass, (REFCLSID clsid))                                                                  \
    M(I, HRESULT, Stat, (STATPROPSETSTG* pstatpsstg))
#define KV_IPropertyStorage_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IPropertyStorage_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IPropertyStorage);
KV_INTERFACE(IPropertyStorage, IUnknown);
typedef IPropertyStorage* LPPROPERTYSTORAGE;
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IPropertyStorage_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IPropertyStorage_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IPropertyStorage_Release(This) ((This)->lpVtbl->Release(This))
#define IPropertyStorage_ReadMultiple(This, ...) ((This)->lpVtbl->ReadMultiple(This, __VA_ARGS__))
#define IPropertyStorage_WriteMultiple(This, ...) ((This)->lpVtbl->WriteMultiple(This, __VA_ARGS__))
#define IPropertyStorage_DeleteMultiple(This, ...) ((This)->lpVtbl->DeleteMultiple(This, __VA_ARGS__))
#define IPropertyStorage_ReadPropertyNames(This, ...) ((This)->lpVtbl->ReadPropertyNames(This, __VA_ARGS__))
#define IPropertyStorage_WritePropertyNames(This, ...) ((This)->lpVtbl->WritePropertyNames(This, __VA_ARGS__))
#define IPropertyStorage_DeletePropertyNames(This, ...) ((This)->lpVtbl->DeletePropertyNames(This, __VA_ARGS__))
#define IPropertyStorage_Commit(This, ...) ((This)->lpVtbl->Commit(This, __VA_ARGS__))
#define IPropertyStorage_Revert(This) ((This)->lpVtbl->Revert(This))
#define IPropertyStorage_Enum(This, ...) ((This)->lpVtbl->Enum(This, __VA_ARGS__))
#define IPropertyStorage_SetTimes(This, ...) ((This)->lpVtbl->SetTimes(This, __VA_ARGS__))
#define IPropertyStorage_SetClass(This, ...) ((This)->lpVtbl->SetClass(This, __VA_ARGS__))
#define IPropertyStorage_Stat(This, ...) ((This)->lpVtbl->Stat(This, __VA_ARGS__))
#endif

#define KV_IPropertySetStorage_METHODS(M, M0, I)                                                         \
    M(I, HRESULT, Create,                                                                                \
      (REFFMTID rfmtid, const CLSID* pclsid, DWORD grfFlags, DWORD grfMode, IPropertyStorage** ppprstg)) \
    M(I, HRESULT, Open, (REFFMTID rfmtid, DWORD grfMode, IPropertyStorage** ppprstg))                    \
    M(I, HRESULT, Delete, (REFFMTID rfmtid))                                                             \
    M(I, HRESULT, Enum, (IEnumSTATPROPSETSTG** ppenum))
#define KV_IPropertySetStorage_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IPropertySetStorage_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IPropertySetStorage);
KV_INTERFACE(IPropertySetStorage, IUnknown);
typedef IPropertySetStorage* LPPROPERTYSETSTORAGE;
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IPropertySetStorage_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IPropertySetStorage_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IPropertySetStorage_Release(This) ((This)->lpVtbl->Release(This))
#define IPropertySetStorage_Create(This, ...) ((This)->lpVtbl->Create(This, __VA_ARGS__))
#define IPropertySetStorage_Open(This, ...) ((This)->lpVtbl->Open(This, __VA_ARGS__))
#define IPropertySetStorage_Delete(This, ...) ((This)->lpVtbl->Delete(This, __VA_ARGS__))
#define IPropertySetStorage_Enum(This, ...) ((This)->lpVtbl->Enum(This, __VA_ARGS__))
#endif

KVAPI const IID IID_IPropertyStorage;
KVAPI const IID IID_IPropertySetStorage;
KVAPI const IID IID_IEnumSTATPROPSTG;
KVAPI const IID IID_IEnumSTATPROPSETSTG;

// The standard sets. The Summary Information set lives in the stream
// "\005SummaryInformation"; the Document Summary Information set and the
// user-defined properties share "\005DocumentSummaryInformation", as its
// first and second section.
KVAPI const FMTID FMTID_SummaryInformation;
KVAPI const FMTID FMTID_DocSummaryInformation;
KVAPI const FMTID FMTID_UserDefinedProperties;

// ---- Entry points ----------------------------------------------------------

// Frees what the value owns and leaves it VT_EMPTY. A type a property value
// cannot hold (no value by reference, for one) is STG_E_INVALIDPARAMETER, and
// the value is zeroed without freeing anything.
KVAPI HRESULT PropVariantClear(PROPVARIANT* pvar);
// A deep copy into `pvarDest` (which is overwritten, not cleared first). A
// type a property value cannot hold is DISP_E_BADVARTYPE, `pvarDest` unchanged.
KVAPI HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);
KVAPI HRESULT FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars);
KV_INLINE void PropVariantInit(PROPVARIANT* pvar) { __builtin_memset(pvar, 0, sizeof(PROPVARIANT)); }

// The stream (or storage) name of a format id, with its leading \005; `oszName`
// holds at least CCH_MAX_PROPSTG_NAME + 1 units. The reverse mapping gives
// STG_E_INVALIDNAME for a name that no format id maps to.
KVAPI HRESULT FmtIdToPropStgName(const FMTID* pfmtid, LPOLESTR oszName);
KVAPI HRESULT PropStgNameToFmtId(const LPOLESTR oszName, FMTID* pfmtid);

// One property value in its serialized form, as a property set stores it: a
// 32-bit type, then the value padded to 4 bytes.
typedef struct tagSERIALIZEDPROPERTYVALUE {
    DWORD dwType;
    BYTE rgb[1];
} SERIALIZEDPROPERTYVALUE;

// The allocator StgConvertPropertyToVariant takes the memory of a value from:
// a table of two operations, without IUnknown.
#define KV_PMemoryAllocator_METHODS(M, M0, I) \
    M(I, void*, Allocate, (ULONG cbSize))     \
    M(I, void, Free, (void* pv))
#define KV_PMemoryAllocator_SLOTS(M, M0, I) KV_PMemoryAllocator_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(PMemoryAllocator);
KV_ROOT_INTERFACE(PMemoryAllocator);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define PMemoryAllocator_Allocate(This, ...) ((This)->lpVtbl->Allocate(This, __VA_ARGS__))
#define PMemoryAllocator_Free(This, ...) ((This)->lpVtbl->Free(This, __VA_ARGS__))
#endif

// Serializes `pvar` with texts in `CodePage` into `pprop`, which holds *pcb
// bytes; *pcb receives the size the value takes. Answers `pprop`, or NULL when
// it is NULL or too small (*pcb then says how much is needed) or when the value
// cannot be serialized (*pcb 0). `fReserved` must be FALSE; *pcIndirect, if
// asked for, is 0. (The platform raises an exception where this answers NULL
// with *pcb 0.)
KVAPI SERIALIZEDPROPERTYVALUE* StgConvertVariantToProperty(const PROPVARIANT* pvar, USHORT CodePage,
                                                           SERIALIZEDPROPERTYVALUE* pprop, ULONG* pcb, PROPID pid,
                                                           BOOLEAN fReserved, ULONG* pcIndirect);
// Reads a serialized value into `pvar`, its memory from `pma` (the task
// allocator when NULL; BSTRs stay BSTRs). Answers TRUE for an indirect
// property (VT_STREAM, VT_STORAGE, ...), whose PROPVARIANT then holds the name
// of the element with its value in pwszVal; FALSE otherwise, and for a value
// that cannot be read (left VT_EMPTY).
KVAPI BOOLEAN StgConvertPropertyToVariant(const SERIALIZEDPROPERTYVALUE* pprop, USHORT CodePage, PROPVARIANT* pvar,
                                          PMemoryAllocator* pma);

// Property-set storage over any storage (the engine's storages also answer
// IID_IPropertySetStorage themselves). The new object holds a reference to
// `pStorage`.
KVAPI HRESULT StgCreatePropSetStg(IStorage* pStorage, DWORD dwReserved, IPropertySetStorage** ppPropSetStg);
// One set over a stream (simple sets) the caller opened.
KVAPI HRESULT StgCreatePropStg(IUnknown* pUnk, REFFMTID fmtid, const CLSID* pclsid, DWORD grfFlags,
                               DWORD dwReserved, IPropertyStorage** ppPropStg);
KVAPI HRESULT StgOpenPropStg(IUnknown* pUnk, REFFMTID fmtid, DWORD grfFlags, DWORD dwReserved,
                             IPropertyStorage** ppPropStg);
