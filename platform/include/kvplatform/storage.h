// Structured Storage: modes, element statistics, and the storage, stream,
// byte-array and enumerator interfaces, with the docfile entry points.
//
// Names, slot orders, argument shapes and result codes are the platform's.
// Names handed out in STATSTG::pwcsName belong to the caller, who frees them
// with the task allocator (CoTaskMemFree).
#pragma once

#include <kvplatform/unknown.h>

// Access, share and creation modes (grfMode).
#define STGM_DIRECT 0x00000000L
#define STGM_TRANSACTED 0x00010000L
#define STGM_SIMPLE 0x08000000L
#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L
#define STGM_SHARE_DENY_NONE 0x00000040L
#define STGM_SHARE_DENY_READ 0x00000030L
#define STGM_SHARE_DENY_WRITE 0x00000020L
#define STGM_SHARE_EXCLUSIVE 0x00000010L
#define STGM_PRIORITY 0x00040000L
#define STGM_DELETEONRELEASE 0x04000000L
#define STGM_NOSCRATCH 0x00100000L
#define STGM_CREATE 0x00001000L
#define STGM_CONVERT 0x00020000L
#define STGM_FAILIFTHERE 0x00000000L
#define STGM_NOSNAPSHOT 0x00200000L
#define STGM_DIRECT_SWMR 0x00400000L

// Commit flags.
#define STGC_DEFAULT 0
#define STGC_OVERWRITE 1
#define STGC_ONLYIFCURRENT 2
#define STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE 4
#define STGC_CONSOLIDATE 8

// MoveElementTo flags.
#define STGMOVE_MOVE 0
#define STGMOVE_COPY 1
#define STGMOVE_SHALLOWCOPY 2

// Element types.
#define STGTY_STORAGE 1
#define STGTY_STREAM 2
#define STGTY_LOCKBYTES 3
#define STGTY_PROPERTY 4

// Seek origins.
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2

// Region lock types.
#define LOCK_WRITE 1
#define LOCK_EXCLUSIVE 2
#define LOCK_ONLYONCE 4

// Stat flags.
#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1
#define STATFLAG_NOOPEN 2

// Storage formats of StgCreateStorageEx / StgOpenStorageEx.
#define STGFMT_STORAGE 0
#define STGFMT_NATIVE 1
#define STGFMT_FILE 3
#define STGFMT_ANY 4
#define STGFMT_DOCFILE 5

typedef LPOLESTR* SNB;
typedef void* PSECURITY_DESCRIPTOR;

typedef struct tagSTATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
} STATSTG;

KV_STATIC_ASSERT(sizeof(STATSTG) == 80, "STATSTG layout");

typedef struct tagSTGOPTIONS {
    USHORT usVersion;
    USHORT reserved;
    ULONG ulSectorSize;
    const WCHAR* pwcsTemplateFile;
} STGOPTIONS;

#define STGOPTIONS_VERSION 2

#define KV_ISequentialStream_METHODS(M, M0, I)                          \
    M(I, HRESULT, Read, (void* pv, ULONG cb, ULONG* pcbRead))           \
    M(I, HRESULT, Write, (const void* pv, ULONG cb, ULONG* pcbWritten))
#define KV_ISequentialStream_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_ISequentialStream_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(ISequentialStream);
KV_INTERFACE(ISequentialStream, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define ISequentialStream_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define ISequentialStream_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define ISequentialStream_Release(This) ((This)->lpVtbl->Release(This))
#define ISequentialStream_Read(This, ...) ((This)->lpVtbl->Read(This, __VA_ARGS__))
#define ISequentialStream_Write(This, ...) ((This)->lpVtbl->Write(This, __VA_ARGS__))
#endif

#define KV_IStream_METHODS(M, M0, I)                                                                               \
    M(I, HRESULT, Seek, (LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition))                 \
    M(I, HRESULT, SetSize, (ULARGE_INTEGER libNewSize))                                                            \
    M(I, HRESULT, CopyTo, (IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten)) \
    M(I, HRESULT, Commit, (DWORD grfCommitFlags))                                                                  \
    M0(I, HRESULT, Revert)                                                                                         \
    M(I, HRESULT, LockRegion, (ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType))                     \
    M(I, HRESULT, UnlockRegion, (ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType))                   \
    M(I, HRESULT, Stat, (STATSTG* pstatstg, DWORD grfStatFlag))                                                    \
    M(I, HRESULT, Clone, (IStream** ppstm))
#define KV_IStream_SLOTS(M, M0, I) KV_ISequentialStream_SLOTS(M, M0, I) KV_IStream_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IStream);
KV_INTERFACE(IStream, ISequentialStream);
typedef IStream* LPSTREAM;
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IStream_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IStream_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IStream_Release(This) ((This)->lpVtbl->Release(This))
#define IStream_Read(This, ...) ((This)->lpVtbl->Read(This, __VA_ARGS__))
#define IStream_Write(This, ...) ((This)->lpVtbl->Write(This, __VA_ARGS__))
#define IStream_Seek(This, ...) ((This)->lpVtbl->Seek(This, __VA_ARGS__))
#define IStream_SetSize(This, ...) ((This)->lpVtbl->SetSize(This, __VA_ARGS__))
#define IStream_CopyTo(This, ...) ((This)->lpVtbl->CopyTo(This, __VA_ARGS__))
#define IStream_Commit(This, ...) ((This)->lpVtbl->Commit(This, __VA_ARGS__))
#define IStream_Revert(This) ((This)->lpVtbl->Revert(This))
#define IStream_LockRegion(This, ...) ((This)->lpVtbl->LockRegion(This, __VA_ARGS__))
#define IStream_UnlockRegion(This, ...) ((This)->lpVtbl->UnlockRegion(This, __VA_ARGS__))
#define IStream_Stat(This, ...) ((This)->lpVtbl->Stat(This, __VA_ARGS__))
#define IStream_Clone(This, ...) ((This)->lpVtbl->Clone(This, __VA_ARGS__))
#endif

#define KV_IEnumSTATSTG_METHODS(M, M0, I)                                  \
    M(I, HRESULT, Next, (ULONG celt, STATSTG* rgelt, ULONG* pceltFetched)) \
    M(I, HRESULT, Skip, (ULONG celt))                                      \
    M0(I, HRESULT, Reset)                                                  \
    M(I, HRESULT, Clone, (IEnumSTATSTG** ppenum))
#define KV_IEnumSTATSTG_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IEnumSTATSTG_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IEnumSTATSTG);
KV_INTERFACE(IEnumSTATSTG, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IEnumSTATSTG_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IEnumSTATSTG_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IEnumSTATSTG_Release(This) ((This)->lpVtbl->Release(This))
#define IEnumSTATSTG_Next(This, ...) ((This)->lpVtbl->Next(This, __VA_ARGS__))
#define IEnumSTATSTG_Skip(This, ...) ((This)->lpVtbl->Skip(This, __VA_ARGS__))
#define IEnumSTATSTG_Reset(This) ((This)->lpVtbl->Reset(This))
#define IEnumSTATSTG_Clone(This, ...) ((This)->lpVtbl->Clone(This, __VA_ARGS__))
#endif

#define KV_IStorage_METHODS(M, M0, I)                                                                       \
    M(I, HRESULT, CreateStream,                                                                             \
      (const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2, IStream** ppstm))          \
    M(I, HRESULT, OpenStream,                                                                               \
      (const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2, IStream** ppstm))          \
    M(I, HRESULT, CreateStorage,                                                                            \
      (const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2, IStorage** ppstg))         \
    M(I, HRESULT, OpenStorage,                                                                              \
      (const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,      \
       IStorage** ppstg))                                                                                   \
    M(I, HRESULT, CopyTo, (DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest)) \
    M(I, HRESULT, MoveElementTo,                                                                            \
      (const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName, DWORD grfFlags))            \
    M(I, HRESULT, Commit, (DWORD grfCommitFlags))                                                           \
    M0(I, HRESULT, Revert)                                                                                  \
    M(I, HRESULT, EnumElements, (DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum)) \
    M(I, HRESULT, DestroyElement, (const OLECHAR* pwcsName))                                                \
    M(I, HRESULT, RenameElement, (const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName))                  \
    M(I, HRESULT, SetElementTimes,                                                                          \
      (const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime, const FILETIME* pmtime))    \
    M(I, HRESULT, SetClass, (REFCLSID clsid))                                                               \
    M(I, HRESULT, SetStateBits, (DWORD grfStateBits, DWORD grfMask))                                        \
    M(I, HRESULT, Stat, (STATSTG* pstatstg, DWORD grfStatFlag))
#define KV_IStorage_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IStorage_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IStorage);
KV_INTERFACE(IStorage, IUnknown);
typedef IStorage* LPSTORAGE;
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IStorage_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IStorage_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IStorage_Release(This) ((This)->lpVtbl->Release(This))
#define IStorage_CreateStream(This, ...) ((This)->lpVtbl->CreateStream(This, __VA_ARGS__))
#define IStorage_OpenStream(This, ...) ((This)->lpVtbl->OpenStream(This, __VA_ARGS__))
#define IStorage_CreateStorage(This, ...) ((This)->lpVtbl->CreateStorage(This, __VA_ARGS__))
#define IStorage_OpenStorage(This, ...) ((This)->lpVtbl->OpenStorage(This, __VA_ARGS__))
#define IStorage_CopyTo(This, ...) ((This)->lpVtbl->CopyTo(This, __VA_ARGS__))
#define IStorage_MoveElementTo(This, ...) ((This)->lpVtbl->MoveElementTo(This, __VA_ARGS__))
#define IStorage_Commit(This, ...) ((This)->lpVtbl->Commit(This, __VA_ARGS__))
#define IStorage_Revert(This) ((This)->lpVtbl->Revert(This))
#define IStorage_EnumElements(This, ...) ((This)->lpVtbl->EnumElements(This, __VA_ARGS__))
#define IStorage_DestroyElement(This, ...) ((This)->lpVtbl->DestroyElement(This, __VA_ARGS__))
#define IStorage_RenameElement(This, ...) ((This)->lpVtbl->RenameElement(This, __VA_ARGS__))
#define IStorage_SetElementTimes(This, ...) ((This)->lpVtbl->SetElementTimes(This, __VA_ARGS__))
#define IStorage_SetClass(This, ...) ((This)->lpVtbl->SetClass(This, __VA_ARGS__))
#define IStorage_SetStateBits(This, ...) ((This)->lpVtbl->SetStateBits(This, __VA_ARGS__))
#define IStorage_Stat(This, ...) ((This)->lpVtbl->Stat(This, __VA_ARGS__))
#endif

#define KV_ILockBytes_METHODS(M, M0, I)                                                            \
    M(I, HRESULT, ReadAt, (ULARGE_INTEGER ulOffset, void* pv, ULONG cb, ULONG* pcbRead))           \
    M(I, HRESULT, WriteAt, (ULARGE_INTEGER ulOffset, const void* pv, ULONG cb, ULONG* pcbWritten)) \
    M0(I, HRESULT, Flush)                                                                          \
    M(I, HRESULT, SetSize, (ULARGE_INTEGER cb))                                                    \
    M(I, HRESULT, LockRegion, (ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType))     \
    M(I, HRESULT, UnlockRegion, (ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType))   \
    M(I, HRESULT, Stat, (STATSTG* pstatstg, DWORD grfStatFlag))
#define KV_ILockBytes_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_ILockBytes_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(ILockBytes);
KV_INTERFACE(ILockBytes, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define ILockBytes_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define ILockBytes_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define ILockBytes_Release(This) ((This)->lpVtbl->Release(This))
#define ILockBytes_ReadAt(This, ...) ((This)->lpVtbl->ReadAt(This, __VA_ARGS__))
#define ILockBytes_WriteAt(This, ...) ((This)->lpVtbl->WriteAt(This, __VA_ARGS__))
#define ILockBytes_Flush(This) ((This)->lpVtbl->Flush(This))
#define ILockBytes_SetSize(This, ...) ((This)->lpVtbl->SetSize(This, __VA_ARGS__))
#define ILockBytes_LockRegion(This, ...) ((This)->lpVtbl->LockRegion(This, __VA_ARGS__))
#define ILockBytes_UnlockRegion(This, ...) ((This)->lpVtbl->UnlockRegion(This, __VA_ARGS__))
#define ILockBytes_Stat(This, ...) ((This)->lpVtbl->Stat(This, __VA_ARGS__))
#endif

KVAPI const IID IID_ISequentialStream;
KVAPI const IID IID_IStream;
KVAPI const IID IID_IStorage;
KVAPI const IID IID_ILockBytes;
KVAPI const IID IID_IEnumSTATSTG;

// Compound files on disk.
KVAPI HRESULT StgCreateDocfile(const WCHAR* pwcsName, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen);
KVAPI HRESULT StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                             DWORD reserved, IStorage** ppstgOpen);
KVAPI HRESULT StgIsStorageFile(const WCHAR* pwcsName);
KVAPI HRESULT StgCreateStorageEx(const WCHAR* pwcsName, DWORD grfMode, DWORD stgfmt, DWORD grfAttrs,
                                 STGOPTIONS* pStgOptions, PSECURITY_DESCRIPTOR pSecurityDescriptor, REFIID riid,
                                 void** ppObjectOpen);
KVAPI HRESULT StgOpenStorageEx(const WCHAR* pwcsName, DWORD grfMode, DWORD stgfmt, DWORD grfAttrs,
                               STGOPTIONS* pStgOptions, PSECURITY_DESCRIPTOR pSecurityDescriptor, REFIID riid,
                               void** ppObjectOpen);
KVAPI HRESULT StgSetTimes(const WCHAR* pszName, const FILETIME* pctime, const FILETIME* patime,
                          const FILETIME* pmtime);

// Compound files on a byte array.
KVAPI HRESULT StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved,
                                           IStorage** ppstgOpen);
KVAPI HRESULT StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, DWORD grfMode,
                                         SNB snbExclude, DWORD reserved, IStorage** ppstgOpen);
KVAPI HRESULT StgIsStorageILockBytes(ILockBytes* plkbyt);

// Byte arrays and streams over global memory blocks.
KVAPI HRESULT CreateILockBytesOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, ILockBytes** pplkbyt);
KVAPI HRESULT GetHGlobalFromILockBytes(ILockBytes* plkbyt, HGLOBAL* phglobal);
KVAPI HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm);
KVAPI HRESULT GetHGlobalFromStream(IStream* pstm, HGLOBAL* phglobal);

// Class identifiers in streams and storages.
KVAPI HRESULT WriteClassStm(IStream* pStm, REFCLSID rclsid);
KVAPI HRESULT ReadClassStm(IStream* pStm, CLSID* pclsid);
KVAPI HRESULT WriteClassStg(IStorage* pStg, REFCLSID rclsid);
KVAPI HRESULT ReadClassStg(IStorage* pStg, CLSID* pclsid);

// What an embedded object's storage says of itself: its clipboard format and
// user type (the "\1CompObj" stream) and the convert bit (the "\1Ole"
// stream). ReadFmtUserTypeStg hands out the user type, NULL when none is
// stored, in memory of the task allocator. GetConvertStg answers S_OK when
// the bit is set, S_FALSE when not.
#ifndef KV_CLIPFORMAT_DEFINED
#define KV_CLIPFORMAT_DEFINED
typedef WORD CLIPFORMAT;
#endif
KVAPI HRESULT WriteFmtUserTypeStg(IStorage* pstg, CLIPFORMAT cf, LPOLESTR lpszUserType);
KVAPI HRESULT ReadFmtUserTypeStg(IStorage* pstg, CLIPFORMAT* pcf, LPOLESTR* lplpszUserType);
KVAPI HRESULT SetConvertStg(IStorage* pStg, BOOL fConvert);
KVAPI HRESULT GetConvertStg(IStorage* pStg);
