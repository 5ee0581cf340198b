// The picture object: loading the standard form and bare image bytes from a
// stream, what it keeps and hands back, and loads that must fail without
// reading past the data.
#include <gtest/gtest.h>

#include "fixtures.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

namespace kvtest {
namespace {

struct Loaded {
    HRESULT hr = E_FAIL;
    IPicture* picture = nullptr;
    ULONG position = 0;  // of the stream afterwards
    ~Loaded() {
        if (picture) picture->Release();
    }
};

void Load(const ByteVector& bytes, Loaded* out, LONG size = 0, BOOL runmode = FALSE) {
    IStream* stream = StreamOver(bytes);
    out->hr = OleLoadPicture(stream, size, runmode, IID_IPicture, reinterpret_cast<void**>(&out->picture));
    out->position = PositionOf(stream);
    stream->Release();
}

ByteVector Saved(IPicture* picture) {
    IPersistStream* persist = nullptr;
    EXPECT_EQ(S_OK, picture->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist)));
    IStream* out = StreamOver({});
    EXPECT_EQ(S_OK, persist->Save(out, TRUE));
    ULARGE_INTEGER max = {};
    EXPECT_EQ(S_OK, persist->GetSizeMax(&max));
    ByteVector bytes = ContentsOf(out);
    EXPECT_EQ(bytes.size(), max.QuadPart);
    out->Release();
    persist->Release();
    return bytes;
}

ByteVector AsFile(IPicture* picture) {
    IStream* out = StreamOver({});
    LONG count = -1;
    EXPECT_EQ(S_OK, picture->SaveAsFile(out, TRUE, &count));
    ByteVector bytes = ContentsOf(out);
    EXPECT_EQ(LONG(bytes.size()), count);
    out->Release();
    return bytes;
}

SHORT TypeOf(IPicture* picture) {
    SHORT type = -9;
    EXPECT_EQ(S_OK, picture->get_Type(&type));
    return type;
}

TEST(Picture, BareBytesLoadUpToTheImagesEndAndSaveInTheStandardForm) {
    const char* files[] = {"picture.bmp", "picture.ico", "picture.gif", "picture.jpg",
                           "picture.png", "picture.wmf", "picture.emf"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        ByteVector image = PictureFixture(file);
        ByteVector stored = image;
        stored.insert(stored.end(), {'T', 'A', 'I', 'L'});
        Loaded loaded;
        Load(stored, &loaded);
        ASSERT_EQ(S_OK, loaded.hr);
        EXPECT_EQ(image.size(), loaded.position);  // what follows the image is left for the next reader
        EXPECT_EQ(image, AsFile(loaded.picture));
        EXPECT_EQ(PictureForm(image, uint32_t(image.size())), Saved(loaded.picture));
        BOOL keep = FALSE;
        EXPECT_EQ(S_OK, loaded.picture->get_KeepOriginalFormat(&keep));
        EXPECT_TRUE(keep);

        // The standard form reads back to the same picture, its count exactly.
        ByteVector form = PictureForm(image, uint32_t(image.size()));
        form.insert(form.end(), {'T', 'A', 'I', 'L'});
        Loaded again;
        Load(form, &again);
        ASSERT_EQ(S_OK, again.hr);
        EXPECT_EQ(8 + image.size(), again.position);
        EXPECT_EQ(image, AsFile(again.picture));
        EXPECT_EQ(TypeOf(loaded.picture), TypeOf(again.picture));
    }
}

// A bitmap far longer than the first run read, made here: 300 x 200 at
// 24 bits, rows padded to 4 bytes.
ByteVector LargeBitmap() {
    const uint32_t width = 300, height = 200, row = (width * 3 + 3) / 4 * 4, pixels = row * height;
    ByteVector b(54 + pixels, 0);
    b[0] = 'B', b[1] = 'M';
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    put32(2, uint32_t(b.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    b[26] = 1, b[28] = 24;
    for (size_t i = 54; i < b.size(); ++i) b[i] = uint8_t(i * 7);
    return b;
}

TEST(Picture, ALongImageIsReadWhole) {
    ByteVector image = LargeBitmap();
    ByteVector stored = image;
    stored.resize(stored.size() + 100000, 0x5A);  // more than the image after it
    Loaded loaded;
    Load(stored, &loaded);
    ASSERT_EQ(S_OK, loaded.hr);
    EXPECT_EQ(image.size(), loaded.position);
    EXPECT_EQ(image, AsFile(loaded.picture));
    OLE_XSIZE_HIMETRIC width = 0;
    EXPECT_EQ(S_OK, loaded.picture->get_Width(&width));
    EXPECT_EQ(7938, width);  // 300 pixels
}

TEST(Picture, LoadsThatMustFail) {
    ByteVector png = PictureFixture("picture.png");
    ByteVector truncated(png.begin(), png.end() - 5);
    ByteVector lying = PictureForm(png, 0xFFFFFFF0u);  // a count far beyond the bytes present
    ByteVector short_count = PictureForm(png, uint32_t(png.size() - 20));  // the image does not fit
    ByteVector junk(64, 'U');
    const struct {
        const char* what;
        ByteVector bytes;
    } cases[] = {
        {"empty stream", {}},
        {"truncated image", truncated},
        {"count beyond the data", lying},
        {"count shorter than the image", short_count},
        {"no known kind", junk},
        {"standard form without its count", {'l', 't', 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        Load(c.bytes, &loaded);
        EXPECT_EQ(CTL_E_INVALIDPICTURE, loaded.hr);
        EXPECT_EQ(nullptr, loaded.picture);
        EXPECT_LE(loaded.position, c.bytes.size());
    }
    // A limit shorter than the image, then one that holds it.
    Loaded limited;
    Load(png, &limited, LONG(png.size() - 1));
    EXPECT_EQ(CTL_E_INVALIDPICTURE, limited.hr);
    Loaded enough;
    Load(png, &enough, LONG(png.size()));
    EXPECT_EQ(S_OK, enough.hr);
    Loaded negative;
    Load(png, &negative, -1);
    EXPECT_EQ(E_INVALIDARG, negative.hr);
}

TEST(Picture, AnEmptyStandardFormIsAPictureOfNoKind) {
    Loaded loaded;
    Load(PictureForm({}, 0), &loaded);
    ASSERT_EQ(S_OK, loaded.hr);
    EXPECT_EQ(PICTYPE_NONE, TypeOf(loaded.picture));
    OLE_XSIZE_HIMETRIC width = -1;
    EXPECT_EQ(S_OK, loaded.picture->get_Width(&width));
    EXPECT_EQ(0, width);
    EXPECT_EQ(PictureForm({}, 0), Saved(loaded.picture));
    EXPECT_EQ(ByteVector(), AsFile(loaded.picture));
}

TEST(Picture, TheStandardClassLoadsAndAFailedLoadKeepsThePicture) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    IPersistStream* persist = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_StdPicture, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistStream,
                                     reinterpret_cast<void**>(&persist)));
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(S_OK, persist->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_StdPicture, clsid));
    IPicture* picture = nullptr;
    ASSERT_EQ(S_OK, persist->QueryInterface(IID_IPicture, reinterpret_cast<void**>(&picture)));
    EXPECT_EQ(PICTYPE_NONE, TypeOf(picture));

    ByteVector gif = PictureFixture("picture.gif");
    IStream* good = StreamOver(gif);
    EXPECT_EQ(S_OK, persist->Load(good));
    good->Release();
    EXPECT_EQ(PICTYPE_BITMAP, TypeOf(picture));
    IStream* bad = StreamOver(ByteVector(30, 'U'));
    EXPECT_EQ(CTL_E_INVALIDPICTURE, persist->Load(bad));
    bad->Release();
    EXPECT_EQ(gif, AsFile(picture));  // as it was
    DWORD attributes = 9;
    EXPECT_EQ(S_OK, picture->get_Attributes(&attributes));
    EXPECT_EQ(0u, attributes);
    picture->Release();
    persist->Release();
    CoUninitialize();
}

TEST(Picture, RunModeGivesUpTheOriginalFormatFlag) {
    Loaded loaded;
    Load(PictureFixture("picture.jpg"), &loaded, 0, TRUE);
    ASSERT_EQ(S_OK, loaded.hr);
    BOOL keep = TRUE;
    EXPECT_EQ(S_OK, loaded.picture->get_KeepOriginalFormat(&keep));
    EXPECT_FALSE(keep);
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

// Reads a property late bound, as a script reads it.
HRESULT Property(IDispatch* d, const char16_t* name, VARIANT* out, WORD flags = DISPATCH_PROPERTYGET) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &none, out, nullptr, nullptr);
}

// Scripts read a picture through its dispatch interface: the properties
// answer as IPicture's do, by name in any letter case.
TEST(PictureDisp, PropertiesReadLateBoundAsScriptsReadThem) {
    Loaded loaded;
    Load(PictureFixture("picture.bmp"), &loaded);
    ASSERT_EQ(S_OK, loaded.hr);
    IDispatch* d = nullptr;
    ASSERT_EQ(S_OK, loaded.picture->QueryInterface(IID_IPictureDisp, reinterpret_cast<void**>(&d)));
    IDispatch* plain = nullptr;
    ASSERT_EQ(S_OK, loaded.picture->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&plain)));
    EXPECT_EQ(d, plain);
    plain->Release();
    OLE_XSIZE_HIMETRIC width = 0;
    OLE_YSIZE_HIMETRIC height = 0;
    loaded.picture->get_Width(&width);
    loaded.picture->get_Height(&height);
    const struct {
        const char16_t* name;
        DISPID id;
        VARTYPE vt;
        LONG value;
    } cases[] = {
        {u"Handle", DISPID_PICT_HANDLE, VT_I4, 0},
        {u"hPal", DISPID_PICT_HPAL, VT_I4, 0},
        {u"Type", DISPID_PICT_TYPE, VT_I2, PICTYPE_BITMAP},
        {u"width", DISPID_PICT_WIDTH, VT_I4, width},
        {u"HEIGHT", DISPID_PICT_HEIGHT, VT_I4, height},
    };
    for (const auto& c : cases) {
        VARIANT v;
        VariantInit(&v);
        ASSERT_EQ(S_OK, Property(d, c.name, &v)) << c.id;
        EXPECT_EQ(c.vt, v.vt) << c.id;
        EXPECT_EQ(c.value, c.vt == VT_I2 ? v.iVal : v.lVal) << c.id;
        ASSERT_EQ(S_OK, Property(d, c.name, &v, DISPATCH_METHOD | DISPATCH_PROPERTYGET)) << c.id;
        EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Property(d, c.name, &v, DISPATCH_METHOD)) << c.id;
    }
    EXPECT_GT(width, 0);

    // hPal is the one property a script may assign.
    VARIANT palette;
    palette.vt = VT_BSTR;
    palette.bstrVal = SysAllocString(u"77");
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS assign = {&palette, &put, 1, 1};
    ASSERT_EQ(S_OK, d->Invoke(DISPID_PICT_HPAL, IID_NULL, 0, DISPATCH_PROPERTYPUT, &assign, nullptr, nullptr, nullptr));
    OLE_HANDLE got = 0;
    loaded.picture->get_hPal(&got);
    EXPECT_EQ(77u, got);
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
              d->Invoke(DISPID_PICT_WIDTH, IID_NULL, 0, DISPATCH_PROPERTYPUT, &assign, nullptr, nullptr, nullptr));
    VariantClear(&palette);
    palette.vt = VT_BSTR;
    palette.bstrVal = SysAllocString(u"not a number");
    UINT bad = 9;
    EXPECT_EQ(DISP_E_TYPEMISMATCH,
              d->Invoke(DISPID_PICT_HPAL, IID_NULL, 0, DISPATCH_PROPERTYPUT, &assign, nullptr, nullptr, &bad));
    EXPECT_EQ(0u, bad);
    VariantClear(&palette);

    VARIANT result;
    VariantInit(&result);
    DISPPARAMS one = {&result, nullptr, 1, 0};
    EXPECT_EQ(DISP_E_BADPARAMCOUNT,
              d->Invoke(DISPID_PICT_TYPE, IID_NULL, 0, DISPATCH_PROPERTYGET, &one, &result, nullptr, nullptr));
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, d->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &one, &result, nullptr, nullptr));
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
              d->Invoke(DISPID_PICT_TYPE, IID_IPicture, 0, DISPATCH_PROPERTYGET, &one, &result, nullptr, nullptr));
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"Render"), const_cast<LPOLESTR>(u"Nothing")};
    DISPID ids[2] = {};
    EXPECT_EQ(S_OK, d->GetIDsOfNames(IID_NULL, names, 1, 0, ids));
    EXPECT_EQ(DISPID_PICT_RENDER, ids[0]);
    EXPECT_EQ(DISP_E_UNKNOWNNAME, d->GetIDsOfNames(IID_NULL, names + 1, 1, 0, ids));
    EXPECT_EQ(DISPID_UNKNOWN, ids[0]);
    UINT count = 9;
    EXPECT_EQ(S_OK, d->GetTypeInfoCount(&count));
    EXPECT_EQ(0u, count);
    d->Release();
}

struct PictureFiles : testing::Test {
    std::string folder;
    void SetUp() override {
        char name[] = "/tmp/kvpictures.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        folder = name;
    }
    void TearDown() override { std::system(("rm -rf " + folder).c_str()); }
    std::string Write(const std::string& name, const ByteVector& bytes) {
        std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    static BSTR Name(const std::string& path) {
        std::u16string wide(path.begin(), path.end());
        return SysAllocStringLen(wide.data(), UINT(wide.size()));
    }
    static ByteVector Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// A picture file loads as a picture script objects can read, and saves as
// the image file it was loaded from; a save replaces a file whole.
TEST_F(PictureFiles, LoadAndSaveKeepTheImageFile) {
    for (const char* file : {"picture.png", "picture.gif", "picture.wmf"}) {
        ByteVector image = PictureFixture(file);
        std::string path = Write(file, image);
        VARIANT name;
        name.vt = VT_BSTR;
        name.bstrVal = Name(path);
        IDispatch* d = nullptr;
        ASSERT_EQ(S_OK, OleLoadPictureFile(name, &d)) << file;
        VariantClear(&name);
        VARIANT width;
        VariantInit(&width);
        ASSERT_EQ(S_OK, Property(d, u"Width", &width));
        EXPECT_GT(width.lVal, 0);

        std::string target = Write(std::string("saved-") + file, ByteVector(100000, 0xAA));  // replaced whole
        chmod(target.c_str(), 0640);
        BSTR out = Name(target);
        ASSERT_EQ(S_OK, OleSavePictureFile(d, out)) << file;
        SysFreeString(out);
        EXPECT_EQ(image, Read(target)) << file;
        struct stat st;
        ASSERT_EQ(0, stat(target.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 0777);
        d->Release();
    }
    size_t entries = 0;
    for (DIR* dir = opendir(folder.c_str()); dir; ) {
        dirent* e = readdir(dir);
        if (!e) { closedir(dir); break; }
        entries += e->d_name[0] != '.';
    }
    EXPECT_EQ(6u, entries);  // no temporary file left behind
}

TEST_F(PictureFiles, FailuresSayWhatWentWrong) {
    IDispatch* d = reinterpret_cast<IDispatch*>(1);
    VARIANT name;
    name.vt = VT_BSTR;
    name.bstrVal = Name(folder + "/missing.bmp");
    EXPECT_EQ(CTL_E_FILENOTFOUND, OleLoadPictureFile(name, &d));
    EXPECT_EQ(nullptr, d);
    VariantClear(&name);
    name.vt = VT_BSTR;
    name.bstrVal = Name(Write("text.bmp", ByteVector{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(CTL_E_INVALIDPICTURE, OleLoadPictureFile(name, &d));
    VariantClear(&name);
    name.vt = VT_BSTR;
    name.bstrVal = Name(folder);
    EXPECT_EQ(CTL_E_PATHFILEACCESSERROR, OleLoadPictureFile(name, &d));
    EXPECT_EQ(E_POINTER, OleLoadPictureFile(name, nullptr));
    VariantClear(&name);
    name.vt = VT_ERROR;
    name.scode = 0;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, OleLoadPictureFile(name, &d));

    BSTR out = Name(folder + "/saved.bmp");
    EXPECT_EQ(CTL_E_INVALIDPROPERTYVALUE, OleSavePictureFile(nullptr, out));
    SysFreeString(out);
    Loaded loaded;
    Load(PictureFixture("picture.bmp"), &loaded);
    IDispatch* picture = nullptr;
    ASSERT_EQ(S_OK, loaded.picture->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&picture)));
    out = Name(folder + "/no/such/folder.bmp");
    EXPECT_EQ(CTL_E_FILENOTFOUND, OleSavePictureFile(picture, out));
    SysFreeString(out);
    out = Name(folder);
    EXPECT_EQ(CTL_E_PATHFILEACCESSERROR, OleSavePictureFile(picture, out));  // a folder is not replaced
    SysFreeString(out);
    picture->Release();
}

}  // namespace
}  // namespace kvtest
