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

// The picture as scripts see it: a dispatch interface whose properties read
// IPicture's (Handle, hPal, Type, Width, Height; hPal may be assigned) and
// whose method Render draws. The picture object answers it, and IDispatch.
// Properties are read with DISPATCH_PROPERTYGET (with or without
// DISPATCH_METHOD) and no arguments; Handle, hPal, Width and Height are
// VT_I4, Type is VT_I2.
struct IPictureDisp : IDispatch {};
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
