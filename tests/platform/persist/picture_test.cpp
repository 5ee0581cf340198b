// The picture object: loading the standard form and bare image bytes from a
// stream, what it keeps and hands back, and loads that must fail without
// reading past the data.
#include <gtest/gtest.h>

#include "fixtures.h"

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
