// The shared type descriptions behind the objects' IDispatch.
//
// One cache per dual interface, shared by every object of that interface:
// a user count (one per live object) and the interface's type description,
// loaded from the registered type library on first need and released when
// the last object goes. Filling and emptying the cache run inside the
// module's one type-information critical section; calls into a description
// run outside it, on a reference the caller holds. A filled cache is read
// without the section: every caller is a live object of the interface, whose
// own user count keeps the description from being emptied under it.
#pragma once

#include <atomic>

#include "foundation/platform.h"

class KvTypeInfoCache {
public:
    explicit constexpr KvTypeInfoCache(const IID* interfaceId) : m_piid(interfaceId) {}
    KvTypeInfoCache(const KvTypeInfoCache&) = delete;
    KvTypeInfoCache& operator=(const KvTypeInfoCache&) = delete;

    // An object of the interface begins or ends its life.
    void AddUser();
    void ReleaseUser();

    // The interface's description with a reference for the caller, loaded
    // through the registry (version 1.0, the caller's locale) when the cache
    // is empty. A failure to load is returned and nothing is cached.
    HRESULT GetTypeInfo(LCID lcid, ITypeInfo** ppTInfo);

private:
    const IID* m_piid;
    LONG m_nUsers = 0;
    std::atomic<ITypeInfo*> m_pTypeInfo{nullptr};
};
