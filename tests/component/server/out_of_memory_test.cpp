// Running out of memory anywhere in a client's session with the component:
// the factory, a file, a sub-storage, a stream and its three value layouts,
// the property caches with their saves and loads, a listing, late-bound calls
// through the type description, a commit. The session runs with allocations
// failing from the n-th on, for every n until it runs through: every call
// answers success or a failure that says memory ran out, no exception leaves
// a method, nothing leaks (the sanitizer build checks at exit), and the
// component works normally afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/alloc_failure.h"
#include "support/client.h"
#include "support/temp_dir.h"
#include "support/utf.h"

namespace kvtest {
namespace {

constexpr LONG kNew = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
constexpr LONG kChild = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Whether a failure is one that running out of memory may give: the
// platform's codes, the component's own (error 30008), or a late-bound call's
// exception carrying one of them.
bool SaysOutOfMemory(HRESULT hr, const EXCEPINFO* excep = nullptr) {
    if (hr == DISP_E_EXCEPTION && excep != nullptr) hr = excep->scode;
    return hr == E_OUTOFMEMORY || hr == STG_E_INSUFFICIENTMEMORY || hr == OwnError(30008);
}

struct Unexpected {
    const char* step = nullptr;
    HRESULT hr = S_OK;
};

// Everything the session passes in, made before allocations fail: the session
// allocates nothing of its own.
struct Inputs {
    Inputs() {
        VariantInit(&text);
        VariantInit(&values);
        VariantInit(&number);
        VariantInit(&late);
        text.vt = VT_BSTR;
        text.bstrVal = SysAllocString(OLESTR("raw text"));
        number.vt = VT_I4;
        number.lVal = 42;
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 3);
        VARIANT* items = nullptr;
        SafeArrayAccessData(array, reinterpret_cast<void**>(&items));
        items[0].vt = VT_R8;
        items[0].dblVal = 2.5;
        items[1].vt = VT_BSTR;
        items[1].bstrVal = SysAllocString(OLESTR("three"));
        items[2].vt = VT_I2;
        items[2].iVal = 4;
        SafeArrayUnaccessData(array);
        values.vt = VT_ARRAY | VT_VARIANT;
        values.parray = array;
        late.vt = VT_BSTR;
        late.bstrVal = SysAllocString(OLESTR("late"));
    }
    ~Inputs() {
        VariantClear(&text);
        VariantClear(&values);
        VariantClear(&late);
        for (BSTR b : {path, sub, stream, field, title, user}) SysFreeString(b);
    }
    Inputs(const Inputs&) = delete;
    Inputs& operator=(const Inputs&) = delete;

    BSTR path = nullptr;
    BSTR sub = SysAllocString(OLESTR("Sub"));
    BSTR stream = SysAllocString(OLESTR("Values"));
    BSTR field = SysAllocString(OLESTR("a field"));
    BSTR title = SysAllocString(OLESTR("A title"));
    BSTR user = SysAllocString(OLESTR("Budget"));
    VARIANT text, values, number, late;
};

// One session; answers whether it ran through.
bool RunSession(const Inputs& in, Unexpected& bad) {
    auto ok = [&](const char* step, HRESULT hr, const EXCEPINFO* excep = nullptr) {
        if (SUCCEEDED(hr)) return true;
        if (!SaysOutOfMemory(hr, excep) && bad.step == nullptr) bad = {step, hr};
        return false;
    };
    CLSID clsid;
    if (!ok("class of the name", CLSIDFromProgID(OLESTR("kvStorage.kvStorage"), &clsid))) return false;
    Ref<IkvStorage> factory;
    if (!ok("factory", CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IkvStorage, factory.out_void())))
        return false;
    Ref<IkStorage> root, sub;
    if (!ok("create file", factory->CreateStorageFile(in.path, kNew, root.out()))) return false;
    if (!ok("create storage", root->CreateStorage(in.sub, kChild, sub.out()))) return false;
    Ref<IkStream> stream;
    if (!ok("create stream", root->CreateStream(in.stream, kChild, stream.out()))) return false;

    VARIANT text = in.text, values = in.values;  // the component only reads what it puts
    if (!ok("put", stream->Put(-1, &text))) return false;
    if (!ok("variant put", stream->VariantPut(-1, &values))) return false;
    if (!ok("put string", stream->PutString(in.field, VT_BSTR, 1))) return false;
    LONG position = 0;
    if (!ok("seek", stream->Seek(0, STREAM_SEEK_SET, &position))) return false;
    VARIANT back;
    VariantInit(&back);
    if (!ok("copy", VariantCopy(&back, const_cast<VARIANT*>(&in.text)))) return false;
    HRESULT hr = stream->Get(-1, &back);
    VariantClear(&back);
    if (!ok("get", hr)) return false;
    hr = stream->VariantGet(-1, &back);
    VariantClear(&back);
    if (!ok("variant get", hr)) return false;
    BSTR field = nullptr;
    hr = stream->GetString(&field);
    SysFreeString(field);
    if (!ok("get string", hr)) return false;

    if (!ok("set title", root->siSetTitle(in.title))) return false;
    VARIANT number = in.number;
    LONG count = 0;
    if (!ok("add user property", root->dsiUserAdd(in.user, &number, &count))) return false;
    if (!ok("save summary", root->siSaveSummaryInfo())) return false;
    if (!ok("save user properties", root->dsiSaveUserSummaryInfo())) return false;
    LONG loaded = 0;
    if (!ok("load summary", root->siOpenSummaryInfo(&loaded))) return false;
    if (!ok("load user properties", root->dsiOpenUserSummaryInfo(&loaded))) return false;
    SHORT type = 0;
    BSTR name = nullptr;
    hr = root->Directory(0, &type, &name);
    SysFreeString(name);
    if (!ok("list", hr)) return false;

    // Late bound, as a script calls: a name, then Invoke with the arguments.
    Ref<IDispatch> dispatch;
    if (!ok("dispatch face", stream->QueryInterface(IID_IDispatch, dispatch.out_void()))) return false;
    LPOLESTR member = const_cast<LPOLESTR>(OLESTR("VariantPut"));
    DISPID id = DISPID_UNKNOWN;
    if (!ok("name of member", dispatch->GetIDsOfNames(IID_NULL, &member, 1, 0, &id))) return false;
    VARIANT args[2];  // reversed: the value, then the position
    args[0] = in.late;
    VariantInit(&args[1]);
    args[1].vt = VT_I4;
    args[1].lVal = -1;
    DISPPARAMS params = {args, nullptr, 2, 0};
    EXCEPINFO excep = {};
    VARIANT result;
    VariantInit(&result);
    hr = dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &excep, nullptr);
    VariantClear(&result);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (!ok("late-bound call", hr, &excep)) return false;

    stream.reset();
    sub.reset();
    return ok("commit", root->Commit(STGC_DEFAULT));
}

// The module announces its resources to the platform when it is loaded;
// short of memory there, it loads without them, and its entry points then
// try again: they answer the lack of memory while it lasts and serve class
// objects with their resources once memory is back.
TEST(OutOfMemory, AModuleLoadedShortOfMemoryKnowsItsResourcesByItsFirstEntry) {
    using GetClassObjectEntry = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    int loadsWithoutResources = 0;
    for (long n = 0;; ++n) {
        HMODULE module = nullptr;
        bool failed;
        {
            AllocationFailureScope failing(n);
            module = LoadLibraryA(ModulePath());
            failed = AllocationFailed();
        }
        if (module == nullptr) continue;  // the platform's loader ran short first
        auto entry = reinterpret_cast<GetClassObjectEntry>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
        ASSERT_NE(nullptr, entry);
        DWORD size = 0;
        if (KvFindResource(module, "TYPELIB", 0, 1, &size) == nullptr) {
            ++loadsWithoutResources;
            IUnknown* factory = reinterpret_cast<IUnknown*>(1);
            HRESULT hr;
            {
                AllocationFailureScope failing(0);
                hr = entry(CLSID_kvStorage, IID_IClassFactory, reinterpret_cast<void**>(&factory));
            }
            EXPECT_EQ(E_OUTOFMEMORY, hr) << "loaded failing from allocation " << n;
            EXPECT_EQ(nullptr, factory);
        }
        IUnknown* factory = nullptr;
        EXPECT_EQ(S_OK, entry(CLSID_kvStorage, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
        EXPECT_NE(nullptr, KvFindResource(module, "TYPELIB", 0, 1, &size)) << "loaded failing from allocation " << n;
        if (factory) factory->Release();
        FreeLibrary(module);
        if (!failed || HasFailure()) break;
    }
    EXPECT_GT(loadsWithoutResources, 0);
}

TEST(OutOfMemory, EveryAllocationOfAClientSessionMayFail) {
    RegisterModuleOnce();
    TempDir dir;
    Inputs in;
    long n = 0;
    for (;; ++n) {
        std::string path = dir.file("session-" + std::to_string(n) + ".cfs");
        in.path = SysAllocString(reinterpret_cast<const OLECHAR*>(u16(path).c_str()));
        Unexpected bad;
        bool through, failed;
        {
            AllocationFailureScope failing(n);
            through = RunSession(in, bad);
            failed = AllocationFailed();
        }
        SysFreeString(in.path);
        in.path = nullptr;
        std::remove(path.c_str());
        EXPECT_EQ(bad.step, nullptr) << bad.step << " answered 0x" << std::hex << unsigned(bad.hr)
                                     << " failing from allocation " << std::dec << n;
        if (through) {
            EXPECT_FALSE(failed) << "the session ran through although allocation " << n << " failed";
            break;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(n, 50);
    // With memory back, everything works.
    std::string path = dir.file("afterwards.cfs");
    in.path = SysAllocString(reinterpret_cast<const OLECHAR*>(u16(path).c_str()));
    Unexpected bad;
    EXPECT_TRUE(RunSession(in, bad));
    EXPECT_EQ(bad.step, nullptr) << bad.step << " answered 0x" << std::hex << unsigned(bad.hr);
}

}  // namespace
}  // namespace kvtest
