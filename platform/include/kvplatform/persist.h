// Persistent objects in streams, and pictures.
//
// OleSaveToStream writes an object's class id (WriteClassStm) and then its
// own data (IPersistStream::Save); OleLoadFromStream reads the class id,
// creates an instance of that class and loads it. OleLoadPicture makes a
// picture object (CLSID_StdPicture) from a stream holding either the standard
// picture form ("lt\0\0", the 32-bit byte count, then the image file's
// bytes) or an image file's bare bytes: BMP, ICO, GIF, JPEG, PNG, placeable
// WMF or EMF. A picture keeps the image's bytes as they were and hands them
// back unchanged; it reads its kind and size from the image's header and
// draws nothing.
#pragma once

#include <kvplatform/dispatch.h>
#include <kvplatform/storage.h>

#define KV_IPersist_METHODS(M, M0, I)            \
    M(I, HRESULT, GetClassID, (CLSID* pClassID))
#define KV_IPersist_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IPersist_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IPersist);
KV_INTERFACE(IPersist, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IPersist_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IPersist_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IPersist_Release(This) ((This)->lpVtbl->Release(This))
#define IPersist_GetClassID(This, ...) ((This)->lpVtbl->GetClassID(This, __VA_ARGS__))
#endif

#define KV_IPersistStream_METHODS(M, M0, I)                \
    M0(I, HRESULT, IsDirty)                                \
    M(I, HRESULT, Load, (IStream* pStm))                   \
    M(I, HRESULT, Save, (IStream* pStm, BOOL fClearDirty)) \
    M(I, HRESULT, GetSizeMax, (ULARGE_INTEGER* pcbSize))
#define KV_IPersistStream_SLOTS(M, M0, I) KV_IPersist_SLOTS(M, M0, I) KV_IPersistStream_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IPersistStream);
KV_INTERFACE(IPersistStream, IPersist);
typedef IPersistStream* LPPERSISTSTREAM;
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IPersistStream_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IPersistStream_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IPersistStream_Release(This) ((This)->lpVtbl->Release(This))
#define IPersistStream_GetClassID(This, ...) ((This)->lpVtbl->GetClassID(This, __VA_ARGS__))
#define IPersistStream_IsDirty(This) ((This)->lpVtbl->IsDirty(This))
#define IPersistStream_Load(This, ...) ((This)->lpVtbl->Load(This, __VA_ARGS__))
#define IPersistStream_Save(This, ...) ((This)->lpVtbl->Save(This, __VA_ARGS__))
#define IPersistStream_GetSizeMax(This, ...) ((This)->lpVtbl->GetSizeMax(This, __VA_ARGS__))
#endif

#define KV_IPersistStreamInit_METHODS(M, M0, I)            \
    M0(I, HRESULT, IsDirty)                                \
    M(I, HRESULT, Load, (IStream* pStm))                   \
    M(I, HRESULT, Save, (IStream* pStm, BOOL fClearDirty)) \
    M(I, HRESULT, GetSizeMax, (ULARGE_INTEGER* pCbSize))   \
    M0(I, HRESULT, InitNew)
#define KV_IPersistStreamInit_SLOTS(M, M0, I) KV_IPersist_SLOTS(M, M0, I) KV_IPersistStreamInit_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IPersistStreamInit);
KV_INTERFACE(IPersistStreamInit, IPersist);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IPersistStreamInit_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IPersistStreamInit_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IPersistStreamInit_Release(This) ((This)->lpVtbl->Release(This))
#define IPersistStreamInit_GetClassID(This, ...) ((This)->lpVtbl->GetClassID(This, __VA_ARGS__))
#define IPersistStreamInit_IsDirty(This) ((This)->lpVtbl->IsDirty(This))
#define IPersistStreamInit_Load(This, ...) ((This)->lpVtbl->Load(This, __VA_ARGS__))
#define IPersistStreamInit_Save(This, ...) ((This)->lpVtbl->Save(This, __VA_ARGS__))
#define IPersistStreamInit_GetSizeMax(This, ...) ((This)->lpVtbl->GetSizeMax(This, __VA_ARGS__))
#define IPersistStreamInit_InitNew(This) ((This)->lpVtbl->InitNew(This))
#endif

KVAPI const IID IID_IPersist;
KVAPI const IID IID_IPersistStream;
KVAPI const IID IID_IPersistStreamInit;

// Saves the object's class id, then its data with fClearDirty TRUE;
// OLE_E_BLANK when pPStm is null.
KVAPI HRESULT OleSaveToStream(IPersistStream* pPStm, IStream* pStm);
// Reads a class id, creates an instance of the class (any server context),
// loads it through IPersistStream and answers iidInterface. E_NOINTERFACE
// when the new object has no IPersistStream; the seek pointer then stands
// after the class id.
KVAPI HRESULT OleLoadFromStream(IStream* pStm, REFIID iidInterface, void** ppvObj);

// Pictures ------------------------------------------------------------------
typedef struct HDC__* HDC;
typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef UINT OLE_HANDLE;
typedef LONG OLE_XPOS_HIMETRIC;
typedef LONG OLE_YPOS_HIMETRIC;
typedef LONG OLE_XSIZE_HIMETRIC;
typedef LONG OLE_YSIZE_HIMETRIC;

// Picture kinds (IPicture::get_Type). GIF, JPEG and PNG images are bitmaps.
#define PICTYPE_UNINITIALIZED (-1)
#define PICTYPE_NONE 0
#define PICTYPE_BITMAP 1
#define PICTYPE_METAFILE 2
#define PICTYPE_ICON 3
#define PICTYPE_ENHMETAFILE 4

// IPicture::get_Attributes.
#define PICTURE_SCALABLE 0x1
#define PICTURE_TRANSPARENT 0x2

#define KV_IPicture_METHODS(M, M0, I)                                                             \
    M(I, HRESULT, get_Handle, (OLE_HANDLE* pHandle))                                              \
    M(I, HRESULT, get_hPal, (OLE_HANDLE* phPal))                                                  \
    M(I, HRESULT, get_Type, (SHORT* pType))                                                       \
    M(I, HRESULT, get_Width, (OLE_XSIZE_HIMETRIC* pWidth))                                        \
    M(I, HRESULT, get_Height, (OLE_YSIZE_HIMETRIC* pHeight))                                      \
    M(I, HRESULT, Render,                                                                         \
      (HDC hDC, LONG x, LONG y, LONG cx, LONG cy, OLE_XPOS_HIMETRIC xSrc, OLE_YPOS_HIMETRIC ySrc, \
       OLE_XSIZE_HIMETRIC cxSrc, OLE_YSIZE_HIMETRIC cySrc, LPCRECT pRcWBounds))                   \
    M(I, HRESULT, set_hPal, (OLE_HANDLE hPal))                                                    \
    M(I, HRESULT, get_CurDC, (HDC* phDC))                                                         \
    M(I, HRESULT, SelectPicture, (HDC hDCIn, HDC* phDCOut, OLE_HANDLE* phBmpOut))                 \
    M(I, HRESULT, get_KeepOriginalFormat, (BOOL* pKeep))                                          \
    M(I, HRESULT, put_KeepOriginalFormat, (BOOL keep))                                            \
    M0(I, HRESULT, PictureChanged)                                                                \
    M(I, HRESULT, SaveAsFile, (IStream* pStream, BOOL fSaveMemCopy, LONG* pCbSize))               \
    M(I, HRESULT, get_Attributes, (DWORD* pDwAttr))
#define KV_IPicture_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IPicture_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IPicture);
KV_INTERFACE(IPicture, IUnknown);
typedef IPicture* LPPICTURE;
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IPicture_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IPicture_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IPicture_Release(This) ((This)->lpVtbl->Release(This))
#define IPicture_get_Handle(This, ...) ((This)->lpVtbl->get_Handle(This, __VA_ARGS__))
#define IPicture_get_hPal(This, ...) ((This)->lpVtbl->get_hPal(This, __VA_ARGS__))
#define IPicture_get_Type(This, ...) ((This)->lpVtbl->get_Type(This, __VA_ARGS__))
#define IPicture_get_Width(This, ...) ((This)->lpVtbl->get_Width(This, __VA_ARGS__))
#define IPicture_get_Height(This, ...) ((This)->lpVtbl->get_Height(This, __VA_ARGS__))
#define IPicture_Render(This, ...) ((This)->lpVtbl->Render(This, __VA_ARGS__))
#define IPicture_set_hPal(This, ...) ((This)->lpVtbl->set_hPal(This, __VA_ARGS__))
#define IPicture_get_CurDC(This, ...) ((This)->lpVtbl->get_CurDC(This, __VA_ARGS__))
#define IPicture_SelectPicture(This, ...) ((This)->lpVtbl->SelectPicture(This, __VA_ARGS__))
#define IPicture_get_KeepOriginalFormat(This, ...) ((This)->lpVtbl->get_KeepOriginalFormat(This, __VA_ARGS__))
#define IPicture_put_KeepOriginalFormat(This, ...) ((This)->lpVtbl->put_KeepOriginalFormat(This, __VA_ARGS__))
#define IPicture_PictureChanged(This) ((This)->lpVtbl->PictureChanged(This))
#define IPicture_SaveAsFile(This, ...) ((This)->lpVtbl->SaveAsFile(This, __VA_ARGS__))
#define IPicture_get_Attributes(This, ...) ((This)->lpVtbl->get_Attributes(This, __VA_ARGS__))
#endif

KVAPI const IID IID_IPicture;
KVAPI const CLSID CLSID_StdPicture;

// The picture as scripts see it: a dispatch interface whose properties read
// IPicture's (Handle, hPal, Type, Width, Height; hPal may be assigned) and
// whose method Render draws. The picture object answers it, and IDispatch.
// Properties are read with DISPATCH_PROPERTYGET (with or without
// DISPATCH_METHOD) and no arguments; Handle, hPal, Width and Height are
// VT_I4, Type is VT_I2.
#define KV_IPictureDisp_METHODS(M, M0, I)
#define KV_IPictureDisp_SLOTS(M, M0, I) KV_IDispatch_SLOTS(M, M0, I) KV_IPictureDisp_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IPictureDisp);
KV_INTERFACE(IPictureDisp, IDispatch);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IPictureDisp_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IPictureDisp_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IPictureDisp_Release(This) ((This)->lpVtbl->Release(This))
#define IPictureDisp_GetTypeInfoCount(This, ...) ((This)->lpVtbl->GetTypeInfoCount(This, __VA_ARGS__))
#define IPictureDisp_GetTypeInfo(This, ...) ((This)->lpVtbl->GetTypeInfo(This, __VA_ARGS__))
#define IPictureDisp_GetIDsOfNames(This, ...) ((This)->lpVtbl->GetIDsOfNames(This, __VA_ARGS__))
#define IPictureDisp_Invoke(This, ...) ((This)->lpVtbl->Invoke(This, __VA_ARGS__))
#endif

KVAPI const IID IID_IPictureDisp;

#define DISPID_PICT_HANDLE 0
#define DISPID_PICT_HPAL 2
#define DISPID_PICT_TYPE 3
#define DISPID_PICT_WIDTH 4
#define DISPID_PICT_HEIGHT 5
#define DISPID_PICT_RENDER 6

// Creates a picture and loads it from the seek pointer (lSize: at most that
// many bytes, 0 for no limit). fRunmode FALSE keeps the original format.
// CTL_E_INVALIDPICTURE for bytes that are no picture, a truncated image or a
// standard form whose count exceeds the bytes present.
KVAPI HRESULT OleLoadPicture(IStream* lpstream, LONG lSize, BOOL fRunmode, REFIID riid, LPVOID* lplpvObj);

// A picture from an image file (varFileName a VT_BSTR, or what converts to
// one), keeping its original format, as IPictureDisp. CTL_E_FILENOTFOUND for
// a file that is not there, CTL_E_PATHFILEACCESSERROR for one that cannot be
// read, CTL_E_INVALIDPICTURE for one that holds no picture.
KVAPI HRESULT OleLoadPictureFile(VARIANT varFileName, LPDISPATCH* lplpdispPicture);
// Writes the picture's image file (IPicture::SaveAsFile) to bstrFileName,
// replacing a file of that name only once the new one is complete (with the
// old file's permissions). CTL_E_INVALIDPROPERTYVALUE for no picture,
// CTL_E_FILENOTFOUND when the name or its folder cannot be found,
// CTL_E_PERMISSIONDENIED, CTL_E_DISKFULL.
KVAPI HRESULT OleSavePictureFile(LPDISPATCH lpdispPicture, BSTR bstrFileName);
