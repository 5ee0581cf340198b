// A C program on the platform's public headers, written as C code for the
// platform's structured storage is: interfaces through lpVtbl and the call
// macros, GUIDs by address. It builds a compound file on disk and one on a
// byte array it implements itself (the engine calling C code), and reads
// both back.
//   c_client FILE     exit status 0 when every check holds
#define COBJMACROS
#include <kvplatform/codepage.h>
#include <kvplatform/errorinfo.h>
#include <kvplatform/globalmem.h>
#include <kvplatform/storage.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                       \
    do {                                                                       \
        if (!(condition)) {                                                    \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                        \
        }                                                                      \
    } while (0)
#define CHECK_HR(expected, call)                                                                     \
    do {                                                                                             \
        HRESULT hr_ = (call);                                                                        \
        if (hr_ != (HRESULT)(expected)) {                                                            \
            fprintf(stderr, "%s:%d: %s gave 0x%08X, not 0x%08X\n", __FILE__, __LINE__, #call,       \
                    (unsigned)hr_, (unsigned)(expected));                                            \
            ++failures;                                                                              \
        }                                                                                            \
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

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_client FILE\n");
        return 2;
    }
    storage_on_disk(argv[1]);
    storage_on_own_bytes();
    stream_on_global_memory();
    if (failures) fprintf(stderr, "c_client: %d checks failed\n", failures);
    return failures ? 1 : 0;
}
