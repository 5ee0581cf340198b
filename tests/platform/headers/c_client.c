// A C program on the platform's public headers, written as C code for the
// platform's structured storage is: interfaces through lpVtbl and the call
// macros, GUIDs by address, values through the unnamed members of VARIANT
// and PROPVARIANT. It builds a compound file on disk and one on a byte array
// it implements itself (the engine calling C code) and reads both back,
// writes and reads property sets, and works with SAFEARRAYs and VARIANTs.
//   c_client FILE     exit status 0 when every check holds
#define COBJMACROS
#include <kvplatform/platform.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)
#define CHECK_HR(expected, call)                                                              \
    do {                                                                                      \
        HRESULT hr_ = (call);                                                                 \
        if (hr_ != (HRESULT)(expected)) {                                                     \
            fprintf(stderr, "%s:%d: %s gave 0x%08X, not 0x%08X\n", __FILE__, __LINE__, #call, \
                    (unsigned)hr_, (unsigned)(expected));                                     \
            ++failures;                                                                       \
        }                                                                                     \
    } while (0)

// ASCII text as OLECHAR units (C99 has no literal of 16-bit units); each
// call has its own buffer among a few.
static const OLECHAR* W(const char* text) {
    static OLECHAR buffers[8][MAX_PATH];
    static int next = 0;
    OLECHAR* out = buffers[next++ % 8];
    size_t i = 0;
    for (; text[i] && i + 1 < MAX_PATH; ++i) out[i] = (OLECHAR)(unsigned char)text[i];
    out[i] = 0;
    return out;
}

static int same_text(const OLECHAR* a, const char* b) {
    size_t i = 0;
    for (; a[i] && b[i]; ++i)
        if (a[i] != (OLECHAR)(unsigned char)b[i]) return 0;
    return a[i] == 0 && b[i] == 0;
}

static const CLSID kClass = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
static const char kText[] = "written by a C program";

// ---- A byte array in the program's memory, as ILockBytes ------------------

typedef struct {
    ILockBytes iface;  // first, so that the interface pointer is the object's
    LONG refs;
    BYTE* data;
    ULONG size;
    ULONG capacity;
    int flushes;
} MemoryBytes;

static MemoryBytes* memory_of(ILockBytes* This) { return (MemoryBytes*)This; }

static HRESULT STDMETHODCALLTYPE memory_QueryInterface(ILockBytes* This, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_ILockBytes)) {
        *ppv = This;
        ILockBytes_AddRef(This);
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE memory_AddRef(ILockBytes* This) { return (ULONG)++memory_of(This)->refs; }
static ULONG STDMETHODCALLTYPE memory_Release(ILockBytes* This) { return (ULONG)--memory_of(This)->refs; }

static HRESULT memory_grow(MemoryBytes* m, ULONG size) {
    if (size > m->capacity) {
        ULONG capacity = size * 2;
        BYTE* data = (BYTE*)realloc(m->data, capacity);
        if (!data) return STG_E_MEDIUMFULL;
        memset(data + m->capacity, 0, capacity - m->capacity);
        m->data = data;
        m->capacity = capacity;
    }
    if (size > m->size) m->size = size;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE memory_ReadAt(ILockBytes* This, ULARGE_INTEGER offset, void* pv, ULONG cb,
                                              ULONG* read) {
    MemoryBytes* m = memory_of(This);
    ULONG n = 0;
    if (offset.QuadPart < m->size) {
        n = m->size - (ULONG)offset.QuadPart;
        if (n > cb) n = cb;
        memcpy(pv, m->data + offset.QuadPart, n);
    }
    if (read) *read = n;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE memory_WriteAt(ILockBytes* This, ULARGE_INTEGER offset, const void* pv, ULONG cb,
                                               ULONG* written) {
    MemoryBytes* m = memory_of(This);
    HRESULT hr = memory_grow(m, (ULONG)offset.QuadPart + cb);
    if (FAILED(hr)) return hr;
    memcpy(m->data + offset.QuadPart, pv, cb);
    if (written) *written = cb;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE memory_Flush(ILockBytes* This) {
    ++memory_of(This)->flushes;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE memory_SetSize(ILockBytes* This, ULARGE_INTEGER cb) {
    MemoryBytes* m = memory_of(This);
    HRESULT hr = memory_grow(m, (ULONG)cb.QuadPart);
    m->size = (ULONG)cb.QuadPart;
    return hr;
}
static HRESULT STDMETHODCALLTYPE memory_LockRegion(ILockBytes* This, ULARGE_INTEGER offset, ULARGE_INTEGER cb,
                                                  DWORD type) {
    (void)This, (void)offset, (void)cb, (void)type;
    return STG_E_INVALIDFUNCTION;  // no locks: the engine then relies on its own
}
static HRESULT STDMETHODCALLTYPE memory_UnlockRegion(ILockBytes* This, ULARGE_INTEGER offset, ULARGE_INTEGER cb,
                                                    DWORD type) {
    (void)This, (void)offset, (void)cb, (void)type;
    return STG_E_INVALIDFUNCTION;
}
static HRESULT STDMETHODCALLTYPE memory_Stat(ILockBytes* This, STATSTG* stat, DWORD flag) {
    (void)flag;
    memset(stat, 0, sizeof *stat);
    stat->type = STGTY_LOCKBYTES;
    stat->cbSize.QuadPart = memory_of(This)->size;
    return S_OK;
}

static ILockBytesVtbl memory_vtbl = {memory_QueryInterface, memory_AddRef,      memory_Release,
                                     memory_ReadAt,         memory_WriteAt,     memory_Flush,
                                     memory_SetSize,        memory_LockRegion, memory_UnlockRegion,
                                     memory_Stat};

// ---- Storages and streams --------------------------------------------------

// Writes a storage "Docs" with a stream "Text" and the class id, and commits.
static void write_tree(IStorage* root) {
    IStorage* docs = NULL;
    IStream* stream = NULL;
    ULONG written = 0;
    STATSTG stat;
    LARGE_INTEGER start;
    ULARGE_INTEGER position;
    CHECK_HR(S_OK, IStorage_CreateStorage(root, W("Docs"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &docs));
    if (!docs) return;
    CHECK_HR(S_OK, IStorage_CreateStream(docs, W("Text"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
    if (stream) {
        CHECK_HR(S_OK, IStream_Write(stream, kText, sizeof kText - 1, &written));
        CHECK(written == sizeof kText - 1);
        start.QuadPart = 9;
        CHECK_HR(S_OK, IStream_Seek(stream, start, STREAM_SEEK_SET, &position));
        CHECK(position.QuadPart == 9);
        CHECK_HR(S_OK, IStream_Stat(stream, &stat, STATFLAG_DEFAULT));
        CHECK(stat.type == STGTY_STREAM && stat.cbSize.QuadPart == sizeof kText - 1);
        CHECK(same_text(stat.pwcsName, "Text"));
        CoTaskMemFree(stat.pwcsName);
        IStream_Release(stream);
    }
    CHECK_HR(S_OK, WriteClassStg(docs, &kClass));
    CHECK_HR(S_OK, IStorage_Commit(docs, STGC_DEFAULT));
    IStorage_Release(docs);
    CHECK_HR(S_OK, IStorage_Commit(root, STGC_DEFAULT));
}

// Reads back what write_tree wrote, through enumeration and by name.
static void read_tree(IStorage* root) {
    IEnumSTATSTG* elements = NULL;
    STATSTG stat;
    ULONG fetched = 0;
    IStorage* docs = NULL;
    IStream* stream = NULL;
    CLSID clsid;
    char text[64] = {0};
    ULONG read = 0;
    CHECK_HR(S_OK, IStorage_EnumElements(root, 0, NULL, 0, &elements));
    if (elements) {
        CHECK_HR(S_OK, IEnumSTATSTG_Next(elements, 1, &stat, &fetched));
        CHECK(fetched == 1 && stat.type == STGTY_STORAGE && same_text(stat.pwcsName, "Docs"));
        CHECK(IsEqualCLSID(&stat.clsid, &kClass));
        CoTaskMemFree(stat.pwcsName);
        CHECK_HR(S_FALSE, IEnumSTATSTG_Next(elements, 1, &stat, &fetched));
        CHECK(fetched == 0);
        IEnumSTATSTG_Release(elements);
    }
    CHECK_HR(STG_E_FILENOTFOUND,
             IStorage_OpenStorage(root, W("Missing"), NULL, STGM_READ | STGM_SHARE_EXCLUSIVE, NULL, 0, &docs));
    CHECK(docs == NULL);
    CHECK_HR(S_OK, IStorage_OpenStorage(root, W("Docs"), NULL, STGM_READ | STGM_SHARE_EXCLUSIVE, NULL, 0, &docs));
    if (!docs) return;
    CHECK_HR(S_OK, ReadClassStg(docs, &clsid));
    CHECK(IsEqualCLSID(&clsid, &kClass));
    CHECK_HR(S_OK, IStorage_OpenStream(docs, W("Text"), NULL, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream));
    if (stream) {
        CHECK_HR(S_OK, IStream_Read(stream, text, sizeof text, &read));
        CHECK(read == sizeof kText - 1 && memcmp(text, kText, read) == 0);
        IStream_Release(stream);
    }
    IStorage_Release(docs);
}

static void storage_on_disk(const char* path) {
    OLECHAR name[MAX_PATH];
    IStorage* root = NULL;
    CHECK(MultiByteToWideChar(CP_UTF8, 0, path, -1, name, MAX_PATH) > 0);
    CHECK_HR(S_OK, StgCreateDocfile(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &root));
    if (!root) return;
    write_tree(root);
    CHECK(IStorage_Release(root) == 0);
    CHECK_HR(S_OK, StgIsStorageFile(name));
    root = NULL;
    CHECK_HR(S_OK, StgOpenStorage(name, NULL, STGM_READ | STGM_SHARE_DENY_WRITE, NULL, 0, &root));
    if (!root) return;
    read_tree(root);
    IStorage_Release(root);
}

static void storage_on_own_bytes(void) {
    MemoryBytes bytes = {{&memory_vtbl}, 1, NULL, 0, 0, 0};
    ILockBytes* lockbytes = &bytes.iface;
    IStorage* root = NULL;
    static const BYTE signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    CHECK_HR(S_OK, StgCreateDocfileOnILockBytes(lockbytes, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                                &root));
    if (!root) return;
    write_tree(root);
    IStorage_Release(root);
    CHECK(bytes.size >= 512 && memcmp(bytes.data, signature, sizeof signature) == 0);
    CHECK(bytes.flushes > 0);
    CHECK_HR(S_OK, StgIsStorageILockBytes(lockbytes));
    root = NULL;
    CHECK_HR(S_OK, StgOpenStorageOnILockBytes(lockbytes, NULL, STGM_READ | STGM_SHARE_DENY_WRITE, NULL, 0, &root));
    if (root) {
        read_tree(root);
        IStorage_Release(root);
    }
    CHECK(bytes.refs == 1);  // every reference the engine took is given back
    free(bytes.data);
}

// A stream over global memory, and the GUID text.
static void stream_on_global_memory(void) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 0);
    IStream* stream = NULL;
    HGLOBAL held = NULL;
    ULONG written = 0;
    OLECHAR text[40];
    CHECK(block != NULL);
    CHECK_HR(S_OK, CreateStreamOnHGlobal(block, TRUE, &stream));
    if (!stream) return;
    CHECK_HR(S_OK, IStream_Write(stream, kText, sizeof kText, &written));
    CHECK_HR(S_OK, GetHGlobalFromStream(stream, &held));
    CHECK(held == block && GlobalSize(held) >= sizeof kText);
    CHECK(memcmp(GlobalLock(held), kText, sizeof kText) == 0);
    GlobalUnlock(held);
    IStream_Release(stream);
    CHECK(StringFromGUID2(&IID_IStorage, text, 40) == 39);
    CHECK(same_text(text, "{0000000B-0000-0000-C000-000000000046}"));
#ifdef OLESTR  // from C11 on
    CHECK(same_text(OLESTR("Docs"), "Docs"));
#endif
}

// ---- Property sets ---------------------------------------------------------

static const FMTID kNamedSet = {0x0FEDCBA9, 0x8765, 0x4321, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}};

static void write_properties(IPropertySetStorage* sets) {
    IPropertyStorage* summary = NULL;
    IPropertyStorage* named = NULL;
    PROPSPEC specs[3];
    PROPVARIANT values[3];
    FILETIME saved = {0x12345678, 0x01D00000};
    char title[] = "A title from C";
    CHECK_HR(S_OK, IPropertySetStorage_Create(sets, &FMTID_SummaryInformation, NULL, PROPSETFLAG_DEFAULT,
                                              STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &summary));
    if (!summary) return;
    specs[0].ulKind = specs[1].ulKind = specs[2].ulKind = PRSPEC_PROPID;
    specs[0].propid = PIDSI_TITLE;
    specs[1].propid = PIDSI_PAGECOUNT;
    specs[2].propid = PIDSI_LASTSAVE_DTM;
    PropVariantInit(&values[0]);
    values[0].vt = VT_LPSTR;
    values[0].pszVal = title;
    PropVariantInit(&values[1]);
    values[1].vt = VT_I4;
    values[1].lVal = 12;
    PropVariantInit(&values[2]);
    values[2].vt = VT_FILETIME;
    values[2].filetime = saved;
    CHECK_HR(S_OK, IPropertyStorage_WriteMultiple(summary, 3, specs, values, PID_FIRST_USABLE));
    CHECK_HR(S_OK, IPropertyStorage_Commit(summary, STGC_DEFAULT));
    IPropertyStorage_Release(summary);

    // A property known by its name only: the set's dictionary gives it an id.
    CHECK_HR(S_OK, IPropertySetStorage_Create(sets, &kNamedSet, NULL, PROPSETFLAG_DEFAULT,
                                              STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &named));
    if (!named) return;
    specs[0].ulKind = PRSPEC_LPWSTR;
    specs[0].lpwstr = (LPOLESTR)W("Budget");
    PropVariantInit(&values[0]);
    values[0].vt = VT_R8;
    values[0].dblVal = 12.5;
    CHECK_HR(S_OK, IPropertyStorage_WriteMultiple(named, 1, specs, values, PID_FIRST_USABLE));
    CHECK_HR(S_OK, IPropertyStorage_Commit(named, STGC_DEFAULT));
    IPropertyStorage_Release(named);
}

static void read_properties(IPropertySetStorage* sets) {
    IPropertyStorage* summary = NULL;
    IPropertyStorage* named = NULL;
    IEnumSTATPROPSTG* properties = NULL;
    IEnumSTATPROPSETSTG* all_sets = NULL;
    STATPROPSTG stat[4];
    STATPROPSETSTG set_stat[4];
    ULONG fetched = 0, i;
    PROPSPEC specs[3];
    PROPVARIANT values[3];
    int summary_seen = 0, named_seen = 0;
    CHECK_HR(STG_E_FILENOTFOUND,
             IPropertySetStorage_Open(sets, &FMTID_DocSummaryInformation, STGM_READ | STGM_SHARE_EXCLUSIVE, &summary));
    CHECK(summary == NULL);
    CHECK_HR(S_OK, IPropertySetStorage_Open(sets, &FMTID_SummaryInformation, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                            &summary));
    if (!summary) return;
    specs[0].ulKind = specs[1].ulKind = specs[2].ulKind = PRSPEC_PROPID;
    specs[0].propid = PIDSI_TITLE;
    specs[1].propid = PIDSI_PAGECOUNT;
    specs[2].propid = PIDSI_AUTHOR;  // never written
    CHECK_HR(S_OK, IPropertyStorage_ReadMultiple(summary, 3, specs, values));
    CHECK(values[0].vt == VT_LPSTR && strcmp(values[0].pszVal, "A title from C") == 0);
    CHECK(values[1].vt == VT_I4 && values[1].lVal == 12);
    CHECK(values[2].vt == VT_EMPTY);
    CHECK_HR(S_OK, FreePropVariantArray(3, values));
    CHECK(values[0].vt == VT_EMPTY && values[0].pszVal == NULL);
    CHECK_HR(S_OK, IPropertyStorage_Enum(summary, &properties));
    if (properties) {
        CHECK_HR(S_FALSE, IEnumSTATPROPSTG_Next(properties, 4, stat, &fetched));
        CHECK(fetched == 3);
        for (i = 0; i < fetched; ++i) {
            CHECK(stat[i].lpwstrName == NULL);
            if (stat[i].propid == PIDSI_LASTSAVE_DTM) CHECK(stat[i].vt == VT_FILETIME);
        }
        IEnumSTATPROPSTG_Release(properties);
    }
    IPropertyStorage_Release(summary);

    CHECK_HR(S_OK, IPropertySetStorage_Open(sets, &kNamedSet, STGM_READ | STGM_SHARE_EXCLUSIVE, &named));
    if (named) {
        specs[0].ulKind = PRSPEC_LPWSTR;
        specs[0].lpwstr = (LPOLESTR)W("budget");  // names compare without regard to case
        CHECK_HR(S_OK, IPropertyStorage_ReadMultiple(named, 1, specs, values));
        CHECK(values[0].vt == VT_R8 && values[0].dblVal == 12.5);
        PropVariantClear(&values[0]);
        IPropertyStorage_Release(named);
    }

    CHECK_HR(S_OK, IPropertySetStorage_Enum(sets, &all_sets));
    if (!all_sets) return;
    CHECK_HR(S_FALSE, IEnumSTATPROPSETSTG_Next(all_sets, 4, set_stat, &fetched));
    CHECK(fetched == 2);
    for (i = 0; i < fetched; ++i) {
        summary_seen += IsEqualGUID(&set_stat[i].fmtid, &FMTID_SummaryInformation);
        named_seen += IsEqualGUID(&set_stat[i].fmtid, &kNamedSet);
    }
    CHECK(summary_seen == 1 && named_seen == 1);
    IEnumSTATPROPSETSTG_Release(all_sets);
}

// Property sets in a compound file in global memory, through the storage's
// own IPropertySetStorage; the summary set's stream has its standard name.
static void property_sets(void) {
    ILockBytes* memory = NULL;
    IStorage* root = NULL;
    IPropertySetStorage* sets = NULL;
    IStream* stream = NULL;
    static const char kSummaryName[] = "?SummaryInformation";
    OLECHAR name[32];
    CHECK_HR(S_OK, CreateILockBytesOnHGlobal(NULL, TRUE, &memory));
    if (!memory) return;
    CHECK_HR(S_OK, StgCreateDocfileOnILockBytes(memory, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                                &root));
    if (root) {
        CHECK_HR(S_OK, IStorage_QueryInterface(root, &IID_IPropertySetStorage, (void**)&sets));
        if (sets) {
            write_properties(sets);
            read_properties(sets);
            IPropertySetStorage_Release(sets);
        }
        memcpy(name, W(kSummaryName), sizeof name);
        name[0] = 5;
        CHECK_HR(S_OK, IStorage_OpenStream(root, name, NULL, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream));
        if (stream) IStream_Release(stream);
        IStorage_Release(root);
    }
    ILockBytes_Release(memory);
}

// ---- SAFEARRAYs and VARIANTs -------------------------------------------------

static void safe_arrays(void) {
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {2, -1}};  // [1..3][-1..0]
    SAFEARRAY* grid = SafeArrayCreate(VT_I4, 2, bounds);
    SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, 2);
    SAFEARRAY* copy = NULL;
    LONG index[2], bound = 0, value = 0;
    BSTR text = NULL;
    VARTYPE vt = VT_EMPTY;
    void* data = NULL;
    CHECK(grid != NULL && names != NULL);
    if (!grid || !names) return;
    CHECK(SafeArrayGetDim(grid) == 2 && SafeArrayGetElemsize(grid) == 4);
    CHECK_HR(S_OK, SafeArrayGetLBound(grid, 2, &bound));
    CHECK(bound == -1);
    CHECK_HR(S_OK, SafeArrayGetUBound(grid, 1, &bound));
    CHECK(bound == 3);
    for (index[0] = 1; index[0] <= 3; ++index[0])
        for (index[1] = -1; index[1] <= 0; ++index[1]) {
            value = index[0] * 10 + index[1];
            CHECK_HR(S_OK, SafeArrayPutElement(grid, index, &value));
        }
    index[0] = 4;
    CHECK_HR(DISP_E_BADINDEX, SafeArrayPutElement(grid, index, &value));
    index[0] = 2, index[1] = 0;
    CHECK_HR(S_OK, SafeArrayGetElement(grid, index, &value));
    CHECK(value == 20);
    CHECK_HR(S_OK, SafeArrayAccessData(grid, &data));
    CHECK(grid->cLocks == 1 && grid->pvData == data && grid->cbElements == 4);
    CHECK_HR(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(grid));
    CHECK_HR(S_OK, SafeArrayUnaccessData(grid));

    index[0] = 1;
    text = SysAllocString(W("second"));
    CHECK_HR(S_OK, SafeArrayPutElement(names, index, text));  // the array keeps its own copy
    SysFreeString(text);
    CHECK_HR(S_OK, SafeArrayGetVartype(names, &vt));
    CHECK(vt == VT_BSTR && (names->fFeatures & FADF_BSTR));
    CHECK_HR(S_OK, SafeArrayCopy(names, &copy));
    text = NULL;
    if (copy) {
        CHECK_HR(S_OK, SafeArrayGetElement(copy, index, &text));
        CHECK(text && same_text(text, "second") && SysStringLen(text) == 6);
        SysFreeString(text);
        CHECK_HR(S_OK, SafeArrayDestroy(copy));
    }
    CHECK_HR(S_OK, SafeArrayDestroy(names));
    CHECK_HR(S_OK, SafeArrayDestroy(grid));
}

static void variants(void) {
    VARIANT number, text, left, right, sum, array, copy;
    SAFEARRAY* values = SafeArrayCreateVector(VT_I2, 0, 4);
    DECIMAL decimal;
    CY money;
    SYSTEMTIME when = {2024, 2, 0, 29, 12, 30, 0, 0};
    DATE date = 0;
    VariantInit(&number);
    VariantInit(&text);
    V_VT(&number) = VT_I4;
    V_I4(&number) = -42;
    CHECK_HR(S_OK, VariantChangeType(&text, &number, 0, VT_BSTR));
    CHECK(V_VT(&text) == VT_BSTR && same_text(V_BSTR(&text), "-42"));
    CHECK_HR(S_OK, VariantChangeType(&number, &text, 0, VT_R8));
    CHECK(number.vt == VT_R8 && number.dblVal == -42.0);
    CHECK_HR(DISP_E_TYPEMISMATCH, VariantChangeType(&number, &text, 0, VT_DISPATCH));
    CHECK_HR(S_OK, VariantClear(&text));
    CHECK(text.vt == VT_EMPTY);

    // 30000 + 30000 does not fit a VT_I2: the sum moves on to VT_I4.
    VariantInit(&left);
    VariantInit(&right);
    VariantInit(&sum);
    left.vt = right.vt = VT_I2;
    left.iVal = right.iVal = 30000;
    CHECK_HR(S_OK, VarAdd(&left, &right, &sum));
    CHECK(sum.vt == VT_I4 && sum.lVal == 60000);

    CHECK_HR(S_OK, VarDecFromR8(-1.25, &decimal));
    CHECK(decimal.scale == 2 && decimal.sign == DECIMAL_NEG && decimal.Lo64 == 125 && decimal.Hi32 == 0);
    CHECK_HR(S_OK, VarCyFromI4(3, &money));
    CHECK(money.int64 == 30000 && money.Lo == 30000 && money.Hi == 0);
    CHECK(SystemTimeToVariantTime(&when, &date) && date > 45351.52083 && date < 45351.52084);

    // An array in a VARIANT is copied whole and freed with it.
    CHECK(values != NULL);
    if (!values) return;
    VariantInit(&array);
    VariantInit(&copy);
    array.vt = VT_ARRAY | VT_I2;
    array.parray = values;
    ((SHORT*)values->pvData)[3] = 7;
    CHECK_HR(S_OK, VariantCopy(&copy, &array));
    CHECK(copy.vt == (VT_ARRAY | VT_I2) && copy.parray != values && ((SHORT*)copy.parray->pvData)[3] == 7);
    CHECK_HR(S_OK, VariantClear(&copy));
    CHECK_HR(S_OK, VariantClear(&array));
}

// Error information, as a C component hands it to its caller.
static void error_info(void) {
    ICreateErrorInfo* create = NULL;
    IErrorInfo* info = NULL;
    IErrorInfo* current = NULL;
    BSTR description = NULL;
    CHECK_HR(S_OK, CreateErrorInfo(&create));
    if (!create) return;
    CHECK_HR(S_OK, ICreateErrorInfo_SetDescription(create, (LPOLESTR)W("disk is full")));
    CHECK_HR(S_OK, ICreateErrorInfo_QueryInterface(create, &IID_IErrorInfo, (void**)&info));
    ICreateErrorInfo_Release(create);
    if (!info) return;
    CHECK_HR(S_OK, SetErrorInfo(0, info));
    IErrorInfo_Release(info);
    CHECK_HR(S_OK, GetErrorInfo(0, &current));
    if (!current) return;
    CHECK_HR(S_OK, IErrorInfo_GetDescription(current, &description));
    CHECK(description && same_text(description, "disk is full"));
    SysFreeString(description);
    IErrorInfo_Release(current);
    CHECK_HR(S_FALSE, GetErrorInfo(0, &current));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_client FILE\n");
        return 2;
    }
    storage_on_disk(argv[1]);
    storage_on_own_bytes();
    stream_on_global_memory();
    property_sets();
    safe_arrays();
    variants();
    error_info();
    if (failures) fprintf(stderr, "c_client: %d checks failed\n", failures);
    return failures ? 1 : 0;
}
