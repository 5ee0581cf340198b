#include "server/class_objects.h"

#include <new>

#include "server/module.h"
#include "server/object_frame.h"
#include "storage/factory.h"
#include "storage/storage_object.h"
#include "stream/stream_object.h"

namespace {

// Creates an instance of Class in its plain or aggregated form and asks it
// for riid; a failed query destroys it again (giving back its lock).
template <class Class>
HRESULT CreateInstanceOf(IUnknown* outer, REFIID riid, void** ppv) {
    IUnknown* identity = nullptr;
    if (outer == nullptr) {
        KvPlainObject<Class>* object = nullptr;
        if (FAILED(KvPlainObject<Class>::CreateInstance(&object))) return E_OUTOFMEMORY;
        identity = object->Identity();
    } else {
        KvAggregatedObject<Class>* object = nullptr;
        if (FAILED(KvAggregatedObject<Class>::CreateInstance(outer, &object))) return E_OUTOFMEMORY;
        identity = object;  // the inner IUnknown answers
    }
    identity->AddRef();
    HRESULT hr = identity->QueryInterface(riid, ppv);
    identity->Release();
    return hr;
}

class KvClassObject final : public IClassFactory {
public:
    explicit KvClassObject(const KvClassEntry* entry) : m_entry(entry) { InitializeCriticalSection(&m_lock); }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override try {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    } KVSTG_METHOD_GUARD

    STDMETHOD_(ULONG, AddRef)() override {
        EnterCriticalSection(&m_lock);
        LONG count = InterlockedIncrement(&m_refs);
        if (count == 2) ModuleLock();
        LeaveCriticalSection(&m_lock);
        return static_cast<ULONG>(count);
    }

    STDMETHOD_(ULONG, Release)() override {
        EnterCriticalSection(&m_lock);
        LONG count = InterlockedDecrement(&m_refs);
        if (count == 1) ModuleUnlock();
        LeaveCriticalSection(&m_lock);
        if (count == 0) {
            DeleteCriticalSection(&m_lock);
            delete this;
        }
        return static_cast<ULONG>(count);
    }

    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override try {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        return m_entry->createInstance(pUnkOuter, riid, ppvObject);
    } KVSTG_METHOD_GUARD

    STDMETHOD(LockServer)(BOOL fLock) override try {
        if (fLock) {
            ModuleLock();
        } else {
            ModuleUnlock();
        }
        return S_OK;
    } KVSTG_METHOD_GUARD

private:
    const KvClassEntry* m_entry;
    LONG volatile m_refs = 0;
    CRITICAL_SECTION m_lock;
};

KvClassEntry g_classes[] = {
    {&CLSID_kStorage, "kStorage Class", "kStorage.kStorage.1", "kStorage.kStorage", &CreateInstanceOf<CkStorage>,
     nullptr},
    {&CLSID_kStream, "kStream Class", "kStream.kStream.1", "kStream.kStream", &CreateInstanceOf<CkStream>, nullptr},
    {&CLSID_kvStorage, "kvStorage Class", "kvStorage.kvStorage.1", "kvStorage.kvStorage",
     &CreateInstanceOf<CkvStorage>, nullptr},
};

}  // namespace

KvClassEntry* ClassTable() { return g_classes; }
int ClassTableSize() { return static_cast<int>(sizeof g_classes / sizeof g_classes[0]); }

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    for (KvClassEntry& entry : g_classes) {
        if (!IsEqualCLSID(rclsid, *entry.clsid)) continue;
        if (entry.classObject == nullptr) {
            EnterCriticalSection(&g_module.classObjectLock);
            if (entry.classObject == nullptr) {
                KvClassObject* created = new (std::nothrow) KvClassObject(&entry);
                if (created == nullptr) {
                    LeaveCriticalSection(&g_module.classObjectLock);
                    return E_OUTOFMEMORY;
                }
                created->AddRef();  // the table's own reference
                entry.classObject = created;
            }
            LeaveCriticalSection(&g_module.classObjectLock);
        }
        HRESULT hr = entry.classObject->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr) && *ppv == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

void ReleaseClassObjects() {
    for (KvClassEntry& entry : g_classes) {
        if (entry.classObject != nullptr) {
            entry.classObject->Release();
            entry.classObject = nullptr;
        }
    }
}
