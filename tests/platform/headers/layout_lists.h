// What the C and the C++ reading of the public headers must agree on, as
// lists that layout_c.c and layout_test.cpp expand each in its own language:
// the interfaces (every slot of each), the structures with their fields, and
// the base types. A new interface or structure of the headers belongs here.
#pragma once

#define KV_LAYOUT_INTERFACES(X) \
    X(IUnknown)                 \
    X(IClassFactory)            \
    X(IMalloc)                  \
    X(IErrorInfo)               \
    X(ICreateErrorInfo)         \
    X(ISupportErrorInfo)        \
    X(ISequentialStream)        \
    X(IStream)                  \
    X(IEnumSTATSTG)             \
    X(IStorage)                 \
    X(ILockBytes)               \
    X(IRecordInfo)              \
    X(IDispatch)                \
    X(ITypeComp)                \
    X(ITypeInfo)                \
    X(ITypeLib)                 \
    X(IEnumSTATPROPSTG)         \
    X(IEnumSTATPROPSETSTG)      \
    X(IPropertyStorage)         \
    X(IPropertySetStorage)      \
    X(PMemoryAllocator)         \
    X(IPersist)                 \
    X(IPersistStream)           \
    X(IPersistStreamInit)       \
    X(IPicture)                 \
    X(IPictureDisp)

// Integer types: size, alignment and signedness.
#define KV_LAYOUT_INTEGERS(X)                                                                                   \
    X(BYTE) X(WORD) X(DWORD) X(DWORDLONG) X(LONG) X(ULONG) X(SHORT) X(USHORT) X(INT) X(UINT) X(BOOL) X(BOOLEAN) \
    X(LONGLONG) X(ULONGLONG) X(LONG64) X(ULONG64) X(INT_PTR) X(UINT_PTR) X(LONG_PTR) X(ULONG_PTR) X(DWORD_PTR)  \
    X(SIZE_T) X(CHAR) X(UCHAR) X(WCHAR) X(OLECHAR) X(HRESULT) X(LCID) X(LANGID) X(SCODE) X(DISPID) X(MEMBERID)  \
    X(VARTYPE) X(VARIANT_BOOL) X(PROPID) X(FLOAT) X(DOUBLE) X(DATE) X(CLIPFORMAT) X(LSTATUS) X(REGSAM) X(HFILE)

// Other types and structures: size and alignment.
#define KV_LAYOUT_TYPES(X)                                                                                  \
    X(HGLOBAL) X(HINSTANCE) X(HKEY) X(HWND) X(HANDLE) X(BSTR) X(LPOLESTR) X(SNB) X(GUID) X(IID) X(CLSID)    \
    X(FMTID) X(LARGE_INTEGER) X(ULARGE_INTEGER) X(FILETIME) X(SYSTEMTIME) X(STATSTG) X(STGOPTIONS)          \
    X(CRITICAL_SECTION) X(OFSTRUCT) X(KV_RESOURCE) X(KV_RESOURCE_DIRECTORY) X(LPFNGETCLASSOBJECT) X(CY)     \
    X(DECIMAL) X(VARIANT) X(SAFEARRAYBOUND) X(SAFEARRAY) X(UDATE) X(NUMPARSE) X(DISPPARAMS) X(EXCEPINFO)    \
    X(CALLCONV) X(TYPEKIND) X(FUNCKIND) X(INVOKEKIND) X(VARKIND) X(SYSKIND) X(DESCKIND) X(TYPEDESC)         \
    X(ARRAYDESC) X(IDLDESC) X(PARAMDESCEX) X(PARAMDESC) X(ELEMDESC) X(TYPEATTR) X(FUNCDESC) X(VARDESC)      \
    X(TLIBATTR) X(BINDPTR) X(BLOB) X(CLIPDATA) X(BSTRBLOB) X(VERSIONEDSTREAM) X(CAC) X(CAUB) X(CAI) X(CAUI) \
    X(CAL) X(CAUL) X(CAH) X(CAUH) X(CAFLT) X(CADBL) X(CABOOL) X(CASCODE) X(CACY) X(CADATE) X(CAFILETIME)    \
    X(CACLSID) X(CACLIPDATA) X(CABSTR) X(CABSTRBLOB) X(CALPSTR) X(CALPWSTR) X(CAPROPVARIANT) X(PROPVARIANT) \
    X(PROPSPEC) X(STATPROPSTG) X(STATPROPSETSTG) X(SERIALIZEDPROPERTYVALUE) X(RECT) X(HDC) X(OLE_HANDLE)

// Fields: offset and size.
#define KV_LAYOUT_FIELDS(X)                                                                                      \
    X(GUID, Data1) X(GUID, Data2) X(GUID, Data3) X(GUID, Data4)                                                  \
    X(LARGE_INTEGER, u.LowPart) X(LARGE_INTEGER, u.HighPart) X(LARGE_INTEGER, QuadPart)                          \
    X(ULARGE_INTEGER, u.LowPart) X(ULARGE_INTEGER, u.HighPart) X(ULARGE_INTEGER, QuadPart)                       \
    X(FILETIME, dwLowDateTime) X(FILETIME, dwHighDateTime)                                                       \
    X(SYSTEMTIME, wYear) X(SYSTEMTIME, wMonth) X(SYSTEMTIME, wDayOfWeek) X(SYSTEMTIME, wDay)                     \
    X(SYSTEMTIME, wHour) X(SYSTEMTIME, wMinute) X(SYSTEMTIME, wSecond) X(SYSTEMTIME, wMilliseconds)              \
    X(STATSTG, pwcsName) X(STATSTG, type) X(STATSTG, cbSize) X(STATSTG, mtime) X(STATSTG, ctime)                 \
    X(STATSTG, atime) X(STATSTG, grfMode) X(STATSTG, grfLocksSupported) X(STATSTG, clsid)                        \
    X(STATSTG, grfStateBits) X(STATSTG, reserved)                                                                \
    X(STGOPTIONS, usVersion) X(STGOPTIONS, reserved) X(STGOPTIONS, ulSectorSize) X(STGOPTIONS, pwcsTemplateFile) \
    X(OFSTRUCT, cBytes) X(OFSTRUCT, fFixedDisk) X(OFSTRUCT, nErrCode) X(OFSTRUCT, szPathName)                    \
    X(KV_RESOURCE, typeName) X(KV_RESOURCE, typeNumber) X(KV_RESOURCE, id) X(KV_RESOURCE, data)                  \
    X(KV_RESOURCE, size) X(KV_RESOURCE_DIRECTORY, count) X(KV_RESOURCE_DIRECTORY, entries)                       \
    X(CY, Lo) X(CY, Hi) X(CY, int64)                                                                             \
    X(DECIMAL, wReserved) X(DECIMAL, scale) X(DECIMAL, sign) X(DECIMAL, signscale) X(DECIMAL, Hi32)              \
    X(DECIMAL, Lo32) X(DECIMAL, Mid32) X(DECIMAL, Lo64)                                                          \
    X(VARIANT, vt) X(VARIANT, wReserved1) X(VARIANT, wReserved2) X(VARIANT, wReserved3) X(VARIANT, llVal)        \
    X(VARIANT, lVal) X(VARIANT, bVal) X(VARIANT, iVal) X(VARIANT, fltVal) X(VARIANT, dblVal)                     \
    X(VARIANT, boolVal) X(VARIANT, scode) X(VARIANT, cyVal) X(VARIANT, date) X(VARIANT, bstrVal)                 \
    X(VARIANT, punkVal) X(VARIANT, pdispVal) X(VARIANT, parray) X(VARIANT, pbVal) X(VARIANT, pvarVal)            \
    X(VARIANT, byref) X(VARIANT, cVal) X(VARIANT, uiVal) X(VARIANT, ulVal) X(VARIANT, ullVal)                    \
    X(VARIANT, intVal) X(VARIANT, uintVal) X(VARIANT, pdecVal) X(VARIANT, pvRecord) X(VARIANT, pRecInfo)         \
    X(VARIANT, decVal)                                                                                           \
    X(SAFEARRAYBOUND, cElements) X(SAFEARRAYBOUND, lLbound) X(SAFEARRAY, cDims) X(SAFEARRAY, fFeatures)          \
    X(SAFEARRAY, cbElements) X(SAFEARRAY, cLocks) X(SAFEARRAY, pvData) X(SAFEARRAY, rgsabound)                   \
    X(UDATE, st) X(UDATE, wDayOfYear)                                                                            \
    X(NUMPARSE, cDig) X(NUMPARSE, dwInFlags) X(NUMPARSE, dwOutFlags) X(NUMPARSE, cchUsed)                        \
    X(NUMPARSE, nBaseShift) X(NUMPARSE, nPwr10)                                                                  \
    X(DISPPARAMS, rgvarg) X(DISPPARAMS, rgdispidNamedArgs) X(DISPPARAMS, cArgs) X(DISPPARAMS, cNamedArgs)        \
    X(EXCEPINFO, wCode) X(EXCEPINFO, wReserved) X(EXCEPINFO, bstrSource) X(EXCEPINFO, bstrDescription)           \
    X(EXCEPINFO, bstrHelpFile) X(EXCEPINFO, dwHelpContext) X(EXCEPINFO, pvReserved)                              \
    X(EXCEPINFO, pfnDeferredFillIn) X(EXCEPINFO, scode)                                                          \
    X(TYPEDESC, lptdesc) X(TYPEDESC, lpadesc) X(TYPEDESC, hreftype) X(TYPEDESC, vt)                              \
    X(ARRAYDESC, tdescElem) X(ARRAYDESC, cDims) X(ARRAYDESC, rgbounds)                                           \
    X(IDLDESC, dwReserved) X(IDLDESC, wIDLFlags) X(PARAMDESCEX, cBytes) X(PARAMDESCEX, varDefaultValue)          \
    X(PARAMDESC, pparamdescex) X(PARAMDESC, wParamFlags) X(ELEMDESC, tdesc) X(ELEMDESC, idldesc)                 \
    X(ELEMDESC, paramdesc)                                                                                       \
    X(TYPEATTR, guid) X(TYPEATTR, lcid) X(TYPEATTR, dwReserved) X(TYPEATTR, memidConstructor)                    \
    X(TYPEATTR, memidDestructor) X(TYPEATTR, lpstrSchema) X(TYPEATTR, cbSizeInstance) X(TYPEATTR, typekind)      \
    X(TYPEATTR, cFuncs) X(TYPEATTR, cVars) X(TYPEATTR, cImplTypes) X(TYPEATTR, cbSizeVft)                        \
    X(TYPEATTR, cbAlignment) X(TYPEATTR, wTypeFlags) X(TYPEATTR, wMajorVerNum) X(TYPEATTR, wMinorVerNum)         \
    X(TYPEATTR, tdescAlias) X(TYPEATTR, idldescType)                                                             \
    X(FUNCDESC, memid) X(FUNCDESC, lprgscode) X(FUNCDESC, lprgelemdescParam) X(FUNCDESC, funckind)               \
    X(FUNCDESC, invkind) X(FUNCDESC, callconv) X(FUNCDESC, cParams) X(FUNCDESC, cParamsOpt) X(FUNCDESC, oVft)    \
    X(FUNCDESC, cScodes) X(FUNCDESC, elemdescFunc) X(FUNCDESC, wFuncFlags)                                       \
    X(VARDESC, memid) X(VARDESC, lpstrSchema) X(VARDESC, oInst) X(VARDESC, lpvarValue) X(VARDESC, elemdescVar)   \
    X(VARDESC, wVarFlags) X(VARDESC, varkind)                                                                    \
    X(TLIBATTR, guid) X(TLIBATTR, lcid) X(TLIBATTR, syskind) X(TLIBATTR, wMajorVerNum)                           \
    X(TLIBATTR, wMinorVerNum) X(TLIBATTR, wLibFlags)                                                             \
    X(BINDPTR, lpfuncdesc) X(BINDPTR, lpvardesc) X(BINDPTR, lptcomp)                                             \
    X(BLOB, cbSize) X(BLOB, pBlobData) X(CLIPDATA, cbSize) X(CLIPDATA, ulClipFmt) X(CLIPDATA, pClipData)         \
    X(BSTRBLOB, cbSize) X(BSTRBLOB, pData) X(VERSIONEDSTREAM, guidVersion) X(VERSIONEDSTREAM, pStream)           \
    X(CAUL, cElems) X(CAUL, pElems) X(CAPROPVARIANT, cElems) X(CAPROPVARIANT, pElems)                            \
    X(PROPVARIANT, vt) X(PROPVARIANT, wReserved1) X(PROPVARIANT, wReserved2) X(PROPVARIANT, wReserved3)          \
    X(PROPVARIANT, cVal) X(PROPVARIANT, bVal) X(PROPVARIANT, iVal) X(PROPVARIANT, lVal) X(PROPVARIANT, hVal)     \
    X(PROPVARIANT, fltVal) X(PROPVARIANT, dblVal) X(PROPVARIANT, boolVal) X(PROPVARIANT, cyVal)                  \
    X(PROPVARIANT, date) X(PROPVARIANT, filetime) X(PROPVARIANT, puuid) X(PROPVARIANT, pclipdata)                \
    X(PROPVARIANT, bstrVal) X(PROPVARIANT, bstrblobVal) X(PROPVARIANT, blob) X(PROPVARIANT, blob.pBlobData)      \
    X(PROPVARIANT, pszVal) X(PROPVARIANT, pwszVal) X(PROPVARIANT, punkVal) X(PROPVARIANT, pStream)               \
    X(PROPVARIANT, pStorage) X(PROPVARIANT, pVersionedStream) X(PROPVARIANT, parray) X(PROPVARIANT, cal)         \
    X(PROPVARIANT, cal.pElems) X(PROPVARIANT, cadbl.cElems) X(PROPVARIANT, capropvar.pElems)                     \
    X(PROPVARIANT, pvarVal) X(PROPVARIANT, decVal)                                                               \
    X(PROPSPEC, ulKind) X(PROPSPEC, propid) X(PROPSPEC, lpwstr)                                                  \
    X(STATPROPSTG, lpwstrName) X(STATPROPSTG, propid) X(STATPROPSTG, vt)                                         \
    X(STATPROPSETSTG, fmtid) X(STATPROPSETSTG, clsid) X(STATPROPSETSTG, grfFlags) X(STATPROPSETSTG, mtime)       \
    X(STATPROPSETSTG, ctime) X(STATPROPSETSTG, atime) X(STATPROPSETSTG, dwOSVersion)                             \
    X(SERIALIZEDPROPERTYVALUE, dwType) X(SERIALIZEDPROPERTYVALUE, rgb)                                           \
    X(RECT, left) X(RECT, top) X(RECT, right) X(RECT, bottom)
