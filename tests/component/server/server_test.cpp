// The module's entry points and class objects, reached as the platform
// reaches them: the module loaded by path, its exports called by name.
#include <gtest/gtest.h>

#include "support/client.h"

namespace kvtest {
namespace {

class Module : public testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryA(ModulePath());
        ASSERT_NE(nullptr, module);
        canUnloadNow = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
        getClassObject = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
        ASSERT_NE(nullptr, canUnloadNow);
        ASSERT_NE(nullptr, getClassObject);
    }
    void TearDown() override { FreeLibrary(module); }

    Ref<IClassFactory> ClassObject(REFCLSID clsid) {
        Ref<IClassFactory> object;
        EXPECT_EQ(S_OK, getClassObject(clsid, IID_IClassFactory, object.out_void()));
        return object;
    }

    HMODULE module = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;
    HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
};

TEST_F(Module, CanUnloadOnlyWhileNothingLives) {
    EXPECT_EQ(S_OK, canUnloadNow());
    Ref<IClassFactory> classObject = ClassObject(CLSID_kvStorage);
    EXPECT_EQ(S_FALSE, canUnloadNow());
    Ref<IkvStorage> factory;
    ASSERT_EQ(S_OK, classObject->CreateInstance(nullptr, IID_IkvStorage, factory.out_void()));
    classObject.reset();
    EXPECT_EQ(S_FALSE, canUnloadNow());
    factory.reset();
    EXPECT_EQ(S_OK, canUnloadNow());

    classObject = ClassObject(CLSID_kStream);
    ASSERT_EQ(S_OK, classObject->LockServer(TRUE));
    classObject.reset();
    EXPECT_EQ(S_FALSE, canUnloadNow());
    ClassObject(CLSID_kStream)->LockServer(FALSE);
    EXPECT_EQ(S_OK, canUnloadNow());
}

TEST_F(Module, ClassObjectsAreCachedAndAnswerOnlyTheirInterfaces) {
    Ref<IClassFactory> first = ClassObject(CLSID_kStorage);
    Ref<IClassFactory> second = ClassObject(CLSID_kStorage);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(first.get(), ClassObject(CLSID_kStream).get());

    Ref<IUnknown> unknown;
    const CLSID stranger = {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(stranger, IID_IClassFactory, unknown.out_void()));
    EXPECT_EQ(E_NOINTERFACE, getClassObject(CLSID_kStorage, IID_IStorage, unknown.out_void()));
    EXPECT_FALSE(unknown);
    EXPECT_EQ(E_POINTER, getClassObject(CLSID_kStorage, IID_IClassFactory, nullptr));
}

TEST_F(Module, ObjectsAnswerTheirInterfacesAndErrorSupport) {
    Ref<IkStream> stream;
    ASSERT_EQ(S_OK, ClassObject(CLSID_kStream)->CreateInstance(nullptr, IID_IkStream, stream.out_void()));
    Ref<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, stream->QueryInterface(IID_ISupportErrorInfo, support.out_void()));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IkStream));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IDispatch));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IkStorage));

    Ref<IUnknown> identity, viaSupport;
    stream->QueryInterface(IID_IUnknown, identity.out_void());
    support->QueryInterface(IID_IUnknown, viaSupport.out_void());
    EXPECT_EQ(identity.get(), viaSupport.get());
    Ref<IDispatch> dispatch;
    EXPECT_EQ(S_OK, stream->QueryInterface(IID_IDispatch, dispatch.out_void()));
    Ref<IkStorage> wrong;
    EXPECT_EQ(E_NOINTERFACE, stream->QueryInterface(IID_IkStorage, wrong.out_void()));
    EXPECT_FALSE(wrong);
    EXPECT_EQ(E_POINTER, stream->QueryInterface(IID_IUnknown, nullptr));
}

// An outer object that counts what its aggregated inner object hands to it.
class Outer : public IUnknown {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        ++queries;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++refs); }
    STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--refs); }

    IUnknown* inner = nullptr;
    int refs = 1;
    int queries = 0;
};

TEST_F(Module, AggregationHandsIdentityToTheOuterObject) {
    for (const CLSID* clsid : {&CLSID_kStorage, &CLSID_kStream, &CLSID_kvStorage}) {
        Outer outer;
        Ref<IClassFactory> classObject = ClassObject(*clsid);
        Ref<IUnknown> refused;
        EXPECT_EQ(CLASS_E_NOAGGREGATION, classObject->CreateInstance(&outer, IID_IDispatch, refused.out_void()));
        EXPECT_FALSE(refused);

        IUnknown* inner = nullptr;
        ASSERT_EQ(S_OK, classObject->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
        outer.inner = inner;
        EXPECT_EQ(1, outer.refs);  // the inner IUnknown counts on its own

        IUnknown* self = nullptr;
        ASSERT_EQ(S_OK, inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)));
        EXPECT_EQ(inner, self);
        self->Release();

        IDispatch* face = nullptr;
        ASSERT_EQ(S_OK, inner->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&face)));
        EXPECT_EQ(2, outer.refs);  // a handed-out face counts on the outer object
        int queriesBefore = outer.queries;
        IUnknown* back = nullptr;
        ASSERT_EQ(S_OK, face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)));
        EXPECT_EQ(&outer, back);  // the face's identity is the outer object
        EXPECT_EQ(queriesBefore + 1, outer.queries);
        back->Release();
        face->Release();
        EXPECT_EQ(1, outer.refs);
        EXPECT_EQ(S_FALSE, canUnloadNow());
        classObject.reset();
        EXPECT_EQ(0u, inner->Release());
        EXPECT_EQ(S_OK, canUnloadNow());
    }
}

TEST_F(Module, AggregatedStreamWorksThroughItsFaces) {
    Outer outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(S_OK, ClassObject(CLSID_kStream)->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
    IkStream* stream = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IkStream, reinterpret_cast<void**>(&stream)));
    LONG valid = -1;
    EXPECT_EQ(S_OK, stream->get_IsValid(&valid));
    EXPECT_EQ(0, valid);
    Bstr name("aggregated");
    EXPECT_EQ(S_OK, stream->put_Name(name.get()));
    Bstr got;
    stream->get_Name(got.out());
    EXPECT_EQ("aggregated", got.utf8());
    stream->Release();
    inner->Release();
    EXPECT_EQ(S_OK, canUnloadNow());
}

}  // namespace
}  // namespace kvtest
