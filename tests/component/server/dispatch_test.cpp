// IDispatch on the three classes: the type description they serve, names
// to dispatch identifiers, property access as scripting clients make it,
// the component's own errors as exceptions, and the shared description's
// lifetime (released with the last object, loaded again on next need).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/late_bound.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr LONG kCreate = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
constexpr WORD kGet = DISPATCH_METHOD | DISPATCH_PROPERTYGET;

template <class T>
Ref<T> CreateByClass(REFCLSID clsid, REFIID iid) {
    RegisterModuleOnce();
    Ref<T> object;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.out_void()));
    return object;
}

std::string Utf8(BSTR b) {
    return b ? u8(std::u16string(reinterpret_cast<const char16_t*>(b), SysStringLen(b))) : std::string();
}

class Dispatch : public testing::Test {
protected:
    void SetUp() override {
        factory = CreateFactory();
        ASSERT_TRUE(factory);
        ASSERT_EQ(S_OK, factory->CreateStorageFile(Bstr(dir.file("dispatch.cfs")).get(), kCreate, root.out()));
        ASSERT_EQ(S_OK, root->CreateStream(Bstr("Data").get(), kCreate, stream.out()));
    }

    TempDir dir;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root;
    Ref<IkStream> stream;
};

TEST_F(Dispatch, EachClassServesOneTypeDescriptionOfItsInterface) {
    struct Case {
        IDispatch* object;
        const IID* iid;
    };
    const Case cases[] = {{factory.get(), &IID_IkvStorage}, {root.get(), &IID_IkStorage}, {stream.get(), &IID_IkStream}};
    for (const Case& c : cases) {
        UINT count = 99;
        EXPECT_EQ(S_OK, c.object->GetTypeInfoCount(&count));
        EXPECT_EQ(1u, count);
        EXPECT_EQ(E_POINTER, c.object->GetTypeInfoCount(nullptr));
        EXPECT_EQ(E_POINTER, c.object->GetTypeInfo(0, LOCALE_USER_DEFAULT, nullptr));
        ITypeInfo* info = nullptr;
        ASSERT_EQ(S_OK, c.object->GetTypeInfo(5, LOCALE_USER_DEFAULT, &info));  // the index is not examined
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        EXPECT_TRUE(IsEqualGUID(*c.iid, attr->guid));
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
}

TEST_F(Dispatch, NamesGiveTheirDispatchIdentifiers) {
    const std::pair<const char*, DISPID> names[] = {{"Name", 1},     {"EOF", 2},        {"SetSize", 3},
                                                    {"IsValid", 22}, {"GetObject", 23}, {"PutObject", 24},
                                                    {"getsize", 4}};
    for (const auto& [name, id] : names) {
        HRESULT hr = E_FAIL;
        EXPECT_EQ(id, IdOfName(stream.get(), name, &hr)) << name;
        EXPECT_EQ(S_OK, hr) << name;
    }
    HRESULT hr = S_OK;
    EXPECT_EQ(DISPID_UNKNOWN, IdOfName(stream.get(), "NoSuchMember", &hr));
    EXPECT_EQ(DISP_E_UNKNOWNNAME, hr);
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, InvokeLate(stream.get(), 999, DISPATCH_METHOD).hr);
}

TEST_F(Dispatch, TheNamePropertyReadsAndAssignsByIdentifierOne) {
    LateResult got = InvokeLate(stream.get(), 1, DISPATCH_PROPERTYGET);
    ASSERT_EQ(S_OK, got.hr);
    ASSERT_EQ(VT_BSTR, got.result.vt);
    EXPECT_EQ("Data", Utf8(got.result.bstrVal));

    EXPECT_EQ(S_OK, InvokeLate(stream.get(), 1, DISPATCH_PROPERTYPUT, {Text("Renamed")}).hr);
    Bstr name;
    ASSERT_EQ(S_OK, stream->get_Name(name.out()));
    EXPECT_EQ("Renamed", name.utf8());

    // A method call of a property, and wrong argument counts.
    EXPECT_EQ("Renamed", Utf8(CallLate(stream.get(), "Name", kGet).result.bstrVal));
    EXPECT_EQ(DISP_E_BADPARAMCOUNT, CallLate(stream.get(), "SetSize", DISPATCH_METHOD).hr);
    EXPECT_EQ(DISP_E_BADPARAMCOUNT, CallLate(stream.get(), "GetSize", DISPATCH_METHOD, {I4(1)}).hr);
}

TEST_F(Dispatch, ArgumentsAreConvertedToTheirDeclaredTypes) {
    EXPECT_EQ(S_OK, CallLate(stream.get(), "SetSize", DISPATCH_METHOD, {Text("300")}).hr);
    LateResult size = CallLate(stream.get(), "GetSize", DISPATCH_METHOD);
    ASSERT_EQ(VT_I4, size.result.vt);
    EXPECT_EQ(300, size.result.lVal);
    LateResult seek = CallLate(stream.get(), "Seek", kGet, {R8(10.4), I2(STREAM_SEEK_SET)});
    EXPECT_EQ(10, seek.result.lVal);
    EXPECT_EQ(DISP_E_TYPEMISMATCH, CallLate(stream.get(), "Seek", DISPATCH_METHOD, {I4(0), Text("start")}).hr);
}

TEST_F(Dispatch, AnArgumentThatDoesNotConvertIsNamedByItsIndex) {
    LateResult wrong = CallLate(stream.get(), "Seek", DISPATCH_METHOD, {I4(0), Text("start")});
    EXPECT_EQ(DISP_E_TYPEMISMATCH, wrong.hr);
    EXPECT_EQ(0u, wrong.argErr);  // rgvarg holds the arguments last-first
}

TEST_F(Dispatch, ObjectsPassAndReturnAsDispatchReferences) {
    LateResult opened = CallLate(factory.get(), "OpenStorageFile", DISPATCH_METHOD,
                                 {Text(dir.file("dispatch.cfs")), I4(STGM_READ | STGM_SHARE_DENY_WRITE)});
    // The file is open exclusively: the platform refuses, as early-bound.
    EXPECT_EQ(DISP_E_EXCEPTION, opened.hr);

    LateResult created = CallLate(root.get(), "CreateStorage", DISPATCH_METHOD, {Text("Child"), I4(kCreate)});
    ASSERT_EQ(S_OK, created.hr);
    ASSERT_EQ(VT_DISPATCH, created.result.vt);
    Ref<IkStorage> child;
    ASSERT_EQ(S_OK, created.result.pdispVal->QueryInterface(IID_IkStorage, child.out_void()));
    EXPECT_EQ(S_OK, CallLate(child.get(), "CreateStream", DISPATCH_METHOD, {Text("Leaf"), I4(kCreate)}).hr);

    // An object argument: the child copies itself into the root.
    EXPECT_EQ(S_OK, CallLate(child.get(), "CopyTo", DISPATCH_METHOD, {Object(root.get())}).hr);
    Ref<IkStream> copied;
    EXPECT_EQ(S_OK, root->OpenStream(Bstr("Leaf").get(), STGM_READ | STGM_SHARE_EXCLUSIVE, copied.out()));
}

TEST_F(Dispatch, AnOwnErrorReachesTheClientAsAnException) {
    SHORT type = 7;
    LateResult got = CallLate(root.get(), "Directory", DISPATCH_METHOD, {I4(-1), RefI2(&type)});
    ASSERT_EQ(DISP_E_EXCEPTION, got.hr);
    EXPECT_EQ(OwnError(31001), got.excep.scode);
    EXPECT_EQ("The index value does not correspond to an existing item.  Check that you are not using a value "
              "greater than the number of elements.",
              got.Description());
    EXPECT_EQ("kStorage.kStorage.1", got.Source());
    EXPECT_EQ("<none>", TakeErrorDescription());  // taken into the exception

    // A caller without EXCEPINFO finds the error information on its thread.
    DISPID id = IdOfName(root.get(), "Directory");
    VARIANT args[2] = {RefI2(&type), I4(-1)};
    DISPPARAMS params = {args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(DISP_E_EXCEPTION,
              root->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    EXPECT_EQ(got.Description(), TakeErrorDescription());
    EXPECT_EQ(E_INVALIDARG,
              root->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr));
}

TEST_F(Dispatch, APlatformFailureCarriesNoStaleErrorText) {
    // An error object left over from an earlier call must not describe this one.
    SHORT type = 0;
    Bstr ignored;
    EXPECT_EQ(OwnError(31001), root->Directory(-1, &type, ignored.out()));
    LateResult got = CallLate(root.get(), "OpenStream", DISPATCH_METHOD, {Text("Missing"), I4(STGM_READ | STGM_SHARE_EXCLUSIVE)});
    ASSERT_EQ(DISP_E_EXCEPTION, got.hr);
    EXPECT_EQ(STG_E_FILENOTFOUND, got.excep.scode);
    EXPECT_EQ("", got.Description());
}

// The registration of the module, written again (as an installer would).
void RegisterModuleAgain() {
    HMODULE module = LoadLibraryA(ModulePath());
    ASSERT_NE(nullptr, module);
    auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
    ASSERT_NE(nullptr, registerServer);
    EXPECT_EQ(S_OK, registerServer());
    FreeLibrary(module);
}

TEST(DispatchCache, IsReleasedWithTheLastObjectAndLoadedAgain) {
    Ref<IkStream> first = CreateByClass<IkStream>(CLSID_kStream, IID_IkStream);
    Ref<IkStream> second = CreateByClass<IkStream>(CLSID_kStream, IID_IkStream);
    ASSERT_EQ(S_OK, CallLate(first.get(), "IsValid", kGet).hr);  // loads the description

    // Without the registration, objects alive keep the loaded description.
    ITypeLib* library = nullptr;
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_STORAGELib, 1, 0, 0x0409, &library));
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, library->GetLibAttr(&attr));
    const SYSKIND target = attr->syskind;
    const LCID locale = attr->lcid;
    library->ReleaseTLibAttr(attr);
    library->Release();
    ASSERT_EQ(S_OK, UnRegisterTypeLib(LIBID_STORAGELib, 1, 0, locale, target));
    first.reset();
    LateResult still = CallLate(second.get(), "IsValid", kGet);
    EXPECT_EQ(S_OK, still.hr);
    EXPECT_EQ(0, still.result.lVal);

    // The last object takes it along: the next need goes to the registry.
    second.reset();
    Ref<IkStream> third = CreateByClass<IkStream>(CLSID_kStream, IID_IkStream);
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, CallLate(third.get(), "IsValid", kGet).hr);
    ITypeInfo* info = nullptr;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, third->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info));
    EXPECT_EQ(nullptr, info);
    LONG valid = 9;
    EXPECT_EQ(S_OK, third->get_IsValid(&valid));  // early binding needs no description
    EXPECT_EQ(0, valid);

    // Nothing was cached by the failure: registered again, it loads.
    RegisterModuleAgain();
    EXPECT_EQ(S_OK, CallLate(third.get(), "IsValid", kGet).hr);
}

TEST(DispatchCache, ServesObjectsOfSeveralThreads) {
    RegisterModuleOnce();
    // Each thread is its own apartment with its own objects; the description
    // is shared, loaded and released as the objects come and go.
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            CoInitialize(nullptr);
            for (int round = 0; round < 50; ++round) {
                Ref<IkStream> stream;
                if (FAILED(CoCreateInstance(CLSID_kStream, nullptr, CLSCTX_INPROC_SERVER, IID_IkStream,
                                            stream.out_void()))) {
                    ++failures[t];
                    continue;
                }
                LateResult got = CallLate(stream.get(), "IsValid", kGet);
                if (got.hr != S_OK || got.result.vt != VT_I4 || got.result.lVal != 0) ++failures[t];
            }
            CoUninitialize();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::vector<int>(4, 0), failures);
}

}  // namespace
}  // namespace kvtest
