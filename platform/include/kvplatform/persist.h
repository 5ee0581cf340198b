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

#include <kvplatform/storage.h>

struct IPersist : IUnknown {
    STDMETHOD(GetClassID)(CLSID* pClassID) PURE;
};

struct IPersistStream : IPersist {
    STDMETHOD(IsDirty)() PURE;
    STDMETHOD(Load)(IStream* pStm) PURE;
    STDMETHOD(Save)(IStream* pStm, BOOL fClearDirty) PURE;
    STDMETHOD(GetSizeMax)(ULARGE_INTEGER* pcbSize) PURE;
};
typedef IPersistStream* LPPERSISTSTREAM;

struct IPersistStreamInit : IPersist {
    STDMETHOD(IsDirty)() PURE;
    STDMETHOD(Load)(IStream* pStm) PURE;
    STDMETHOD(Save)(IStream* pStm, BOOL fClearDirty) PURE;
    STDMETHOD(GetSizeMax)(ULARGE_INTEGER* pCbSize) PURE;
    STDMETHOD(InitNew)() PURE;
};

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
struct HDC__;
typedef HDC__* HDC;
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

struct IPicture : IUnknown {
    STDMETHOD(get_Handle)(OLE_HANDLE* pHandle) PURE;
    STDMETHOD(get_hPal)(OLE_HANDLE* phPal) PURE;
    STDMETHOD(get_Type)(SHORT* pType) PURE;
    STDMETHOD(get_Width)(OLE_XSIZE_HIMETRIC* pWidth) PURE;
    STDMETHOD(get_Height)(OLE_YSIZE_HIMETRIC* pHeight) PURE;
    STDMETHOD(Render)(HDC hDC, LONG x, LONG y, LONG cx, LONG cy, OLE_XPOS_HIMETRIC xSrc, OLE_YPOS_HIMETRIC ySrc,
                      OLE_XSIZE_HIMETRIC cxSrc, OLE_YSIZE_HIMETRIC cySrc, LPCRECT pRcWBounds) PURE;
    STDMETHOD(set_hPal)(OLE_HANDLE hPal) PURE;
    STDMETHOD(get_CurDC)(HDC* phDC) PURE;
    STDMETHOD(SelectPicture)(HDC hDCIn, HDC* phDCOut, OLE_HANDLE* phBmpOut) PURE;
    STDMETHOD(get_KeepOriginalFormat)(BOOL* pKeep) PURE;
    STDMETHOD(put_KeepOriginalFormat)(BOOL keep) PURE;
    STDMETHOD(PictureChanged)() PURE;
    STDMETHOD(SaveAsFile)(IStream* pStream, BOOL fSaveMemCopy, LONG* pCbSize) PURE;
    STDMETHOD(get_Attributes)(DWORD* pDwAttr) PURE;
};
typedef IPicture* LPPICTURE;

KVAPI const IID IID_IPicture;
KVAPI const CLSID CLSID_StdPicture;

// Creates a picture and loads it from the seek pointer (lSize: at most that
// many bytes, 0 for no limit). fRunmode FALSE keeps the original format.
// CTL_E_INVALIDPICTURE for bytes that are no picture, a truncated image or a
// standard form whose count exceeds the bytes present.
KVAPI HRESULT OleLoadPicture(IStream* lpstream, LONG lSize, BOOL fRunmode, REFIID riid, LPVOID* lplpvObj);
