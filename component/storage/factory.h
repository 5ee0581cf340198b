// CkvStorage, the factory: the client's entry point. It opens and creates
// compound files on disk and in global memory blocks, each time handing out
// a storage object for the root, and offers the file- and memory-level
// services that need no storage object. It keeps no state between calls.
#pragma once

#include "kvStg.h"
#include "server/object_frame.h"

class CkvStorage : public KvObjectFrame<IkvStorage, &IID_IkvStorage, &CLSID_kvStorage> {
public:
    STDMETHOD(OpenStorageFile)(BSTR Filename, LONG AccessMode, IkStorage** retval) override;
    STDMETHOD(IsStorageFile)(BSTR lpszFilename, LONG* retval) override;
    STDMETHOD(CompressStorageFile)(BSTR lpszFilename) override;
    STDMETHOD(CreateStorageFile)(BSTR lpszFilename, LONG lAccessMode, IkStorage** retval) override;
    STDMETHOD(IsStorageMemory)(LONG_PTR hGlobal, LONG* retval) override;
    STDMETHOD(CreateStorageMemory)(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal, IkStorage** retval) override;
    STDMETHOD(OpenStorageMemory)(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal, IkStorage** retval) override;
    STDMETHOD(AllocateMemoryHandle)(LONG_PTR* retval) override;
    STDMETHOD(DeallocateMemoryHandle)(LONG_PTR hGlobal) override;
    STDMETHOD(ConvertToLocalTime)(DATE InputDate, DATE* retval) override;
};
