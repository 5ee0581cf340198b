// CkStorage, the storage object: one open storage of a compound file.
//
// Invariants: m_bValid is 1 exactly when m_pStorage holds a storage bound by
// a successful initialise operation. m_pRoot and m_pParent each hold one
// reference, so a client may release objects in any order; a link to the
// object itself (a root's m_pRoot) holds none, or it would never be torn
// down. The first m_nPathStorages entries of m_apPathStorages are the
// storages between the starting storage and m_pStorage, outermost first,
// each holding one reference; they are released innermost first. m_bEnumStale = 1 means m_pEnum must be obtained afresh
// before the next listing.
#pragma once

#include <vector>

#include "foundation/ansi_string.h"
#include "kvStg.h"
#include "server/object_frame.h"

class CkStorage : public KvObjectFrame<IkStorage, &IID_IkStorage, &CLSID_kStorage> {
public:
    static constexpr int kMaxPathStorages = 20;
    static constexpr ULONG kSummaryEntries = 17;
    static constexpr ULONG kDocSummaryEntries = 13;

    CkStorage();

    // Storage object state.
    LONG m_bValid = 0;
    IkStorage* m_pRoot = nullptr;
    IkStorage* m_pParent = nullptr;
    IStorage* m_pStorage = nullptr;
    CAnsiString m_strName;
    FILETIME m_ftEditStart = {};
    IStorage* m_apPathStorages[kMaxPathStorages] = {};
    SHORT m_nPathStorages = 0;
    IEnumSTATSTG* m_pEnum = nullptr;
    SHORT m_bEnumStale = 1;
    // The document-property caches (properties/). The fixed caches are
    // arrays in PROPID order; the user-defined list is three parallel lists
    // of m_nUserCount entries that exist once m_bUserLists is set.
    PROPVARIANT m_siProps[kSummaryEntries];
    PROPVARIANT m_dsiProps[kDocSummaryEntries];
    std::vector<PROPID> m_pUserIds;
    std::vector<LPOLESTR> m_pUserNames;
    std::vector<PROPVARIANT> m_pUserValues;
    // Per entry: a VT_LPSTR text of the set that the platform handed out in
    // UTF-16 (VT_LPWSTR) because the ANSI code page cannot hold it.
    std::vector<bool> m_userNarrowTextInUtf16;
    LONG m_nUserCount = 0;
    LONG m_nUserStored = 0;
    bool m_bUserLists = false;

    void FinalRelease() override;

    // Initialise operations and accessors.
    STDMETHOD(InitializeStorage)(BSTR szStorageName, IkStorage* lpParent, IkStorage* lpRoot, ULONG Flags) override;
    STDMETHOD(InitializeCreateStorage)(BSTR szStorageName, IkStorage* lpParent, IkStorage* lpRoot,
                                       ULONG Flags) override;
    STDMETHOD(CreateStorageFile)(BSTR lpszFilename, LONG lAccessMode) override;
    STDMETHOD(CreateStorageMemory)(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal) override;
    STDMETHOD(OpenStorageMemory)(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal) override;
    STDMETHOD(get_Name)(BSTR* pVal) override;
    STDMETHOD(put_Name)(BSTR newName) override;
    STDMETHOD(IsValid)(LONG* retval) override;
    STDMETHOD(GetMode)(LONG* retval) override;
    STDMETHOD(GetIStorage)(LONG_PTR* retval) override;
    STDMETHOD(GetMIStorage)(IUnknown** retval) override;
    STDMETHOD(Commit)(LONG lCommitFlags) override;
    STDMETHOD(Revert)() override;

    // Elements.
    STDMETHOD(OpenStorage)(BSTR StorageName, LONG Flags, IkStorage** retval) override;
    STDMETHOD(CreateStorage)(BSTR lpszStorageName, LONG lAccessMode, IkStorage** retval) override;
    STDMETHOD(OpenStream)(BSTR lpszStreamName, LONG lMode, IkStream** retval) override;
    STDMETHOD(CreateStream)(BSTR lpszStreamName, LONG lMode, IkStream** retval) override;
    STDMETHOD(Directory)(LONG Index, SHORT* Type, BSTR* retval) override;
    STDMETHOD(EnumDirectory)(LONG lRelativePos, SHORT* Type, BSTR* retval) override;
    STDMETHOD(DestroyElement)(BSTR lpszName) override;
    STDMETHOD(RenameElement)(BSTR lpszOldName, BSTR lpszNewName) override;
    STDMETHOD(MoveElementTo)(BSTR lpszElementName, BSTR lpszNewName, IkStorage* lpDestStorage, LONG lFlags) override;
    STDMETHOD(CopyTo)(IkStorage* lpDestStorage) override;
    STDMETHOD(SetClass)(LONG_PTR refCLSID) override;
    STDMETHOD(GetClass)(LONG_PTR lpCLSID) override;
    STDMETHOD(GetCreationDate)(DATE* retval) override;
    STDMETHOD(GetLastModifyDate)(DATE* retval) override;
    STDMETHOD(GetLastAccessDate)(DATE* retval) override;
    STDMETHOD(SetElementTimes)(BSTR lpszElement, DATE CreationDate, DATE LastModifyDate,
                               DATE LastAccessDate) override;

    // Summary Information.
    STDMETHOD(siSetTitle)(BSTR szTitle) override;
    STDMETHOD(siGetTitle)(BSTR* retval) override;
    STDMETHOD(siSetSubject)(BSTR szSubject) override;
    STDMETHOD(siGetSubject)(BSTR* retval) override;
    STDMETHOD(siSetAuthor)(BSTR szAuthor) override;
    STDMETHOD(siGetAuthor)(BSTR* retval) override;
    STDMETHOD(siSetKeywords)(BSTR szKeywords) override;
    STDMETHOD(siGetKeywords)(BSTR* retval) override;
    STDMETHOD(siSetComments)(BSTR szComments) override;
    STDMETHOD(siGetComments)(BSTR* retval) override;
    STDMETHOD(siSetTemplate)(BSTR szTemplate) override;
    STDMETHOD(siGetTemplate)(BSTR* retval) override;
    STDMETHOD(siSetLastAuthor)(BSTR szLastAuthor) override;
    STDMETHOD(siGetLastAuthor)(BSTR* retval) override;
    STDMETHOD(siIncrementRevNum)() override;
    STDMETHOD(siSetRevNum)(LONG lRevNum) override;
    STDMETHOD(siGetRevNum)(BSTR* retval) override;
    STDMETHOD(siStartEditTimer)() override;
    STDMETHOD(siAddEditTimerToTotal)() override;
    STDMETHOD(siSetTotalEditTime)(LONG lMinutesOpen) override;
    STDMETHOD(siGetTotalEditTime)(LONG* retval) override;
    STDMETHOD(siRecordPrintDate)() override;
    STDMETHOD(siGetLastPrintDate)(DATE* retval) override;
    STDMETHOD(siRecordCreateDate)() override;
    STDMETHOD(siGetCreateDate)(DATE* retval) override;
    STDMETHOD(siRecordSaveDate)() override;
    STDMETHOD(siGetLastSaveDate)(DATE* retval) override;
    STDMETHOD(siSetNumberOfPages)(LONG lNumPages) override;
    STDMETHOD(siGetNumberOfPages)(LONG* retval) override;
    STDMETHOD(siSetNumberOfWords)(LONG lNumWords) override;
    STDMETHOD(siGetNumberOfWords)(LONG* retval) override;
    STDMETHOD(siSetNumberOfCharacters)(LONG lNumChar) override;
    STDMETHOD(siGetNumberOfCharacters)(LONG* retval) override;
    STDMETHOD(siSetApplication)(BSTR szAppName) override;
    STDMETHOD(siGetApplication)(BSTR* retval) override;
    STDMETHOD(siSetSecurity)(LONG lLevel) override;
    STDMETHOD(siGetSecurity)(LONG* retval) override;
    STDMETHOD(siSaveSummaryInfo)() override;
    STDMETHOD(siOpenSummaryInfo)(LONG* retval) override;

    // Document Summary Information.
    STDMETHOD(dsiSetScaleCrop)(LONG bScaleCrop) override;
    STDMETHOD(dsiGetScaleCrop)(LONG* retval) override;
    STDMETHOD(dsiSetLinksUpToDate)(LONG bLinksUpToDate) override;
    STDMETHOD(dsiGetLinksUpToDate)(LONG* retval) override;
    STDMETHOD(dsiSetCategory)(BSTR szCategory) override;
    STDMETHOD(dsiGetCategory)(BSTR* retval) override;
    STDMETHOD(dsiSetPresentationTarget)(BSTR szPresentationTarget) override;
    STDMETHOD(dsiGetPresentationTarget)(BSTR* retval) override;
    STDMETHOD(dsiSetManager)(BSTR szManager) override;
    STDMETHOD(dsiGetManager)(BSTR* retval) override;
    STDMETHOD(dsiSetCompany)(BSTR szCompany) override;
    STDMETHOD(dsiGetCompany)(BSTR* retval) override;
    STDMETHOD(dsiSetNumBytes)(LONG lBytes) override;
    STDMETHOD(dsiGetNumBytes)(LONG* retval) override;
    STDMETHOD(dsiSetNumLines)(LONG lLines) override;
    STDMETHOD(dsiGetNumLines)(LONG* retval) override;
    STDMETHOD(dsiSetNumParagraphs)(LONG lParagraphs) override;
    STDMETHOD(dsiGetNumParagraphs)(LONG* retval) override;
    STDMETHOD(dsiSetNumSlides)(LONG lSlides) override;
    STDMETHOD(dsiGetNumSlides)(LONG* retval) override;
    STDMETHOD(dsiSetNumNotes)(LONG lNotes) override;
    STDMETHOD(dsiGetNumNotes)(LONG* retval) override;
    STDMETHOD(dsiSetNumHiddenSlides)(LONG lHiddenSlides) override;
    STDMETHOD(dsiGetNumHiddenSlides)(LONG* retval) override;
    STDMETHOD(dsiSetNumMMClips)(LONG lMMClips) override;
    STDMETHOD(dsiGetNumMMClips)(LONG* retval) override;
    STDMETHOD(dsiOpenDocSummaryInfo)(LONG* retval) override;
    STDMETHOD(dsiSaveDocSummaryInfo)() override;

    // User-defined properties.
    STDMETHOD(dsiOpenUserSummaryInfo)(LONG* retval) override;
    STDMETHOD(dsiUserSet)(LONG ID, BSTR Name, VARIANT* vData) override;
    STDMETHOD(dsiUserGet)(LONG ID, VARIANT* retval) override;
    STDMETHOD(dsiUserAdd)(BSTR Name, VARIANT* vData, LONG* retval) override;
    STDMETHOD(dsiUserDirectory)(LONG ID, BSTR* retval) override;
    STDMETHOD(dsiUserDelete)(LONG ID, LONG* retval) override;
    STDMETHOD(dsiUserCount)(LONG* retval) override;
    STDMETHOD(dsiSaveUserSummaryInfo)() override;

private:
    // Releases the platform storage, the path storages and the enumerator,
    // leaving the object not valid (the first step of every initialise
    // operation, so that rebinding a valid object leaks nothing).
    void Unbind();
    // Replaces m_pParent and m_pRoot, taking a reference on each new link
    // and dropping those of the old ones (a link to this object holds none).
    void SetLinks(IkStorage* parent, IkStorage* root);
    void ReleasePathStorages();
    HRESULT OpenPath(const char* path, IkStorage* lpParent, IkStorage* lpRoot, ULONG Flags);
    HRESULT BindMemory(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal, bool create);
    // Completes a root's binding after its platform storage was opened or
    // created with result `opened`.
    HRESULT BecomeRoot(HRESULT opened, BSTR name);
    // The common steps of the element operations that hand out a new
    // storage object or stream object; `bind` binds the new object.
    template <class Bind>
    HRESULT NewStorageObject(IkStorage** retval, Bind bind);
    template <class Bind>
    HRESULT NewStreamObject(BSTR name, IkStream** retval, Bind bind);
    HRESULT RefreshEnumerator(bool restart);
    HRESULT FetchElement(SHORT* Type, BSTR* retval);
    HRESULT ReadDate(int which, DATE* retval);

    // The property caches.
    void ResetSummaryInformation();
    void ResetDocSummaryInformation();
    void FreePropertyCaches();
    HRESULT ReadSummaryDate(ULONG entry, DATE* retval, bool failureIsError);
    HRESULT ToUserValue(const VARIANT* vData, PROPVARIANT* value);
    bool IsUserIndex(LONG ID) const;
    void FreeUserLists();
    void RemoveShadowedUserProperties(IPropertyStorage* set);
};

// Creates a storage object (count of one reference, given as IkStorage).
HRESULT CreateStorageObject(CkStorage** object, IkStorage** face);
