// CkStream, the stream object: one open stream element of a compound file.
//
// Invariants: m_pStream is set exactly when m_bValid is 1; the object keeps
// no link to the storage that opened it. The seek pointer, size and open
// mode live in the platform stream. At most one block is held: m_hBlock,
// locked while held, freed by the next GetBlock or at final release.
//
// Every transfer with a position argument starts with PositionAt (0 or more:
// an absolute offset; any negative value: the current seek pointer), and
// every reader tests the end with AtEndOfStream.
#pragma once

#include "foundation/ansi_string.h"
#include "foundation/constants.h"
#include "kvStg.h"
#include "server/object_frame.h"

class CkStream : public KvObjectFrame<IkStream, &IID_IkStream, &CLSID_kStream> {
public:
    LONG m_bValid = 0;
    CAnsiString m_strName;
    IStream* m_pStream = nullptr;
    HGLOBAL m_hBlock = nullptr;
    LONG m_bBlockHeld = 0;

    void FinalRelease() override;

    STDMETHOD(get_Name)(BSTR* StreamName) override;
    STDMETHOD(put_Name)(BSTR newName) override;
    STDMETHOD(get_EOF)(LONG* EOFState) override;
    STDMETHOD(get_IsValid)(LONG* pVal) override;
    STDMETHOD(SetSize)(LONG lNewSize) override;
    STDMETHOD(GetSize)(LONG* retval) override;
    STDMETHOD(Seek)(LONG lMove, LONG lOrigin, LONG* retval) override;
    STDMETHOD(PutRecord)(LONG lRecordNumber, LONG lRecordSize, LONG_PTR lRecordAddress) override;
    STDMETHOD(GetRecord)(LONG lRecordNumber, LONG lRecordSize, LONG_PTR lRecordAddress) override;
    STDMETHOD(PutBlock)(LONG lSeekPosition, LONG lNumBytes, LONG_PTR lpBlock) override;
    STDMETHOD(GetBlock)(LONG lSeekPosition, LONG lNumBytes, LONG_PTR* retval) override;
    STDMETHOD(Flush)(LONG lCommitFlags) override;
    STDMETHOD(GetIStream)(LONG_PTR* retval) override;
    STDMETHOD(GetMIStream)(IUnknown** retval) override;
    STDMETHOD(GetMode)(LONG* retval) override;

    // Raw values.
    STDMETHOD(Put)(LONG lSeekPosition, VARIANT* vBuffer) override;
    STDMETHOD(Get)(LONG lSeekPosition, VARIANT* pvBuffer) override;
    // Typed values.
    STDMETHOD(VariantPut)(LONG lSeekPosition, VARIANT* pvBuffer) override;
    STDMETHOD(VariantGet)(LONG lSeekPosition, VARIANT* pvBuffer) override;
    // Text fields.
    STDMETHOD(PutString)(BSTR lpszString, SHORT iVarType, SHORT bComma) override;
    STDMETHOD(GetString)(BSTR* lpbstrString) override;
    // Pictures and persisted objects.
    STDMETHOD(PutPicture)(IUnknown* pdPicture) override;
    STDMETHOD(GetPicture)(IUnknown** retval) override;
    STDMETHOD(GetObject)(IUnknown** retval) override;
    STDMETHOD(PutObject)(IUnknown* Object) override;

    // The positioning convention: a failed seek is returned and nothing is
    // transferred.
    HRESULT PositionAt(LONG lSeekPosition);
    // 1 at or beyond the end of the stream (or when the platform cannot
    // tell), 0 before it; the seek pointer does not move. `*left`, when
    // asked for, receives the bytes from the seek pointer to the end (0 when
    // the platform cannot tell).
    LONG AtEndOfStream(ULONGLONG* left = nullptr);

private:
    HRESULT PositionAtRecord(LONG lRecordNumber, LONG lRecordSize);
    HRESULT ReportNotValid() { return Error(kErrorObjectNotValid); }
    // A value codec's result, with error 32111 (a type that has no stored
    // form) reported as the object's own error.
    HRESULT ReportIfInvalidType(HRESULT hr) {
        return hr == OwnErrorResult(kErrorInvalidType) ? Error(kErrorInvalidType) : hr;
    }
};

// Creates a stream object (one reference, given as IkStream).
HRESULT CreateStreamObject(CkStream** object, IkStream** face);
