// Objects in streams: OleSaveToStream writes the class id and the object's
// data, OleLoadFromStream makes a new object of that class from them.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"

namespace kvtest {
namespace {

// An object without IPersistStream, and its class object.
struct Opaque final : IUnknown {
    LONG refs = 1;
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs); }
    STDMETHOD_(ULONG, Release)() override {
        LONG left = --refs;
        if (left == 0) delete this;
        return ULONG(left);
    }
};

struct OpaqueClass : IClassFactory {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        *ppv = (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** ppv) override {
        Opaque* object = new Opaque;
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

class ObjectStream : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ObjectStream, APictureSavesWithItsClassAndLoadsThroughIt) {
    ByteVector png = PictureFixture("picture.png");
    IStream* source = StreamOver(png);
    IPersistStream* picture = nullptr;
    ASSERT_EQ(S_OK, OleLoadPicture(source, 0, FALSE, IID_IPersistStream, reinterpret_cast<void**>(&picture)));
    source->Release();

    IStream* stream = StreamOver({});
    ASSERT_EQ(S_OK, OleSaveToStream(picture, stream));
    ByteVector expected(16);
    std::memcpy(expected.data(), &CLSID_StdPicture, 16);
    ByteVector form = PictureForm(png, uint32_t(png.size()));
    expected.insert(expected.end(), form.begin(), form.end());
    EXPECT_EQ(expected, ContentsOf(stream));

    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    IPicture* copy = nullptr;
    ASSERT_EQ(S_OK, OleLoadFromStream(stream, IID_IPicture, reinterpret_cast<void**>(&copy)));
    EXPECT_EQ(expected.size(), PositionOf(stream));
    SHORT type = 0;
    EXPECT_EQ(S_OK, copy->get_Type(&type));
    EXPECT_EQ(PICTYPE_BITMAP, type);
    copy->Release();
    stream->Release();
    picture->Release();
}

TEST_F(ObjectStream, FailuresOfSavingAndLoading) {
    IStream* stream = StreamOver({});
    EXPECT_EQ(OLE_E_BLANK, OleSaveToStream(nullptr, stream));  // no object: nothing written
    EXPECT_EQ(ByteVector(), ContentsOf(stream));

    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(STG_E_READFAULT, OleLoadFromStream(stream, IID_IUnknown, reinterpret_cast<void**>(&object)));
    EXPECT_EQ(nullptr, object);

    const CLSID opaque = {0x6B7A5201, 0x4444, 0x4DDD, {0xB0, 0, 0, 0, 0, 0, 0, 1}};
    ByteVector id(16);
    std::memcpy(id.data(), &opaque, 16);
    stream->Release();
    stream = StreamOver(id);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, OleLoadFromStream(stream, IID_IUnknown, reinterpret_cast<void**>(&object)));

    OpaqueClass factory;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(opaque, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(E_NOINTERFACE, OleLoadFromStream(stream, IID_IUnknown, reinterpret_cast<void**>(&object)));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(16u, PositionOf(stream));  // after the class id
    EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
    stream->Release();
}

}  // namespace
}  // namespace kvtest
