#include "server/type_info_cache.h"

#include "kvStg.h"
#include "server/module.h"

namespace {

constexpr LCID kLibraryLocale = 0x0409;  // English (United States), the type library's locale

// Holds the module's type-information critical section for one scope.
class TypeInfoSection {
public:
    TypeInfoSection() { EnterCriticalSection(&g_module.typeInfoLock); }
    ~TypeInfoSection() { LeaveCriticalSection(&g_module.typeInfoLock); }
    TypeInfoSection(const TypeInfoSection&) = delete;
    TypeInfoSection& operator=(const TypeInfoSection&) = delete;
};

}  // namespace

void KvTypeInfoCache::AddUser() {
    TypeInfoSection section;
    ++m_nUsers;
}

void KvTypeInfoCache::ReleaseUser() {
    ITypeInfo* released = nullptr;
    {
        TypeInfoSection section;
        if (--m_nUsers == 0) released = m_pTypeInfo.exchange(nullptr, std::memory_order_acq_rel);
    }
    // The description goes outside the section: releasing it may release
    // the type library, which takes locks of its own.
    if (released) released->Release();
}

HRESULT KvTypeInfoCache::GetTypeInfo(LCID lcid, ITypeInfo** ppTInfo) {
    *ppTInfo = nullptr;
    // The caller is one of the users, so a filled cache stays filled.
    if (ITypeInfo* cached = m_pTypeInfo.load(std::memory_order_acquire)) {
        cached->AddRef();
        *ppTInfo = cached;
        return S_OK;
    }
    TypeInfoSection section;
    if (!m_pTypeInfo.load(std::memory_order_relaxed)) {
        ITypeLib* library = nullptr;
        HRESULT hr = LoadRegTypeLib(LIBID_STORAGELib, 1, 0, lcid, &library);
        // The library is registered for its own locale only: a caller in
        // another one (the user's default locale, as scripting clients pass
        // it, or another language) is served that registration.
        if (hr == TYPE_E_LIBNOTREGISTERED && lcid != kLibraryLocale) {
            hr = LoadRegTypeLib(LIBID_STORAGELib, 1, 0, kLibraryLocale, &library);
        }
        if (FAILED(hr)) return hr;
        ITypeInfo* info = nullptr;
        hr = library->GetTypeInfoOfGuid(*m_piid, &info);
        library->Release();
        if (FAILED(hr)) return hr;
        m_pTypeInfo.store(info, std::memory_order_release);
    }
    ITypeInfo* info = m_pTypeInfo.load(std::memory_order_relaxed);
    info->AddRef();
    *ppTInfo = info;
    return S_OK;
}
