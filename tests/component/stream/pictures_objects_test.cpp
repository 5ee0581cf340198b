// Pictures and persisted objects through the stream object, as a client
// stores and loads them: real image files of each kind, and objects of
// classes this process registers (in-process, or as a local server).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/message_box.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr LONG kExclusive = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

using Bytes = std::string;

// The build names the fixtures' folder; a run in another file system (the
// original platform's) names the source tree in KVSTG_TEST_SOURCE_DIR.
Bytes Fixture(const std::string& name) {
    const char* tree = std::getenv("KVSTG_TEST_SOURCE_DIR");
    std::string path = (tree ? std::string(tree) + "/tests/component/stream/pictures" : KVSTG_PICTURE_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path << " cannot be read";
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A memory stream holding `bytes`, its seek pointer at the start.
Ref<IStream> MemoryStream(const Bytes& bytes = Bytes()) {
    Ref<IStream> stream;
    EXPECT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.out()));
    ULONG written = 0;
    if (!bytes.empty()) {
        EXPECT_EQ(S_OK, stream->Write(bytes.data(), ULONG(bytes.size()), &written));
    }
    LARGE_INTEGER zero = {};
    EXPECT_EQ(S_OK, stream->Seek(zero, STREAM_SEEK_SET, nullptr));
    return stream;
}

Bytes AllOf(IStream* stream) {
    STATSTG stat = {};
    EXPECT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
    Bytes out(size_t(stat.cbSize.QuadPart), '\0');
    LARGE_INTEGER zero = {};
    EXPECT_EQ(S_OK, stream->Seek(zero, STREAM_SEEK_SET, nullptr));
    ULONG got = 0;
    if (!out.empty()) {
        EXPECT_EQ(S_OK, stream->Read(&out[0], ULONG(out.size()), &got));
    }
    return out;
}

// The standard picture form of an image file.
Bytes PictureForm(const Bytes& image) {
    Bytes out("lt\0\0", 4);
    for (int i = 0; i < 4; ++i) out += char((image.size() >> (8 * i)) & 0xFF);
    return out + image;
}

Bytes ClassIdBytes(const CLSID& clsid) {
    Bytes out(16, '\0');
    std::memcpy(&out[0], &clsid, 16);  // the stored layout is the little-endian structure
    return out;
}

// A client's object that saves a number and a text. Its class decides which
// persistence interface it answers.
enum class Persists { stream, streamInit, refuses, neither };

// {6B7A5100-...}: the object's own interface, handing out the object itself.
const IID IID_Tally = {0x6B7A5100, 0x1111, 0x4AAA, {0x80, 0, 0, 0, 0, 0, 0, 1}};

class Tally : public IPersistStream, public IPersistStreamInit {
public:
    Tally(Persists persists, const CLSID& clsid) : persists_(persists), clsid_(clsid) {}
    virtual ~Tally() = default;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        bool stream = persists_ == Persists::stream, init = persists_ == Persists::streamInit;
        if (persists_ == Persists::refuses && IsEqualIID(riid, IID_IPersistStream)) return E_UNEXPECTED;
        if (IsEqualIID(riid, IID_Tally))
            *ppv = this;
        else if (IsEqualIID(riid, IID_IUnknown) || (stream && (IsEqualIID(riid, IID_IPersistStream) || IsEqualIID(riid, IID_IPersist))))
            *ppv = static_cast<IPersistStream*>(this);
        else if (init && (IsEqualIID(riid, IID_IPersistStreamInit) || IsEqualIID(riid, IID_IPersist)))
            *ppv = static_cast<IPersistStreamInit*>(this);
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs_); }
    STDMETHOD_(ULONG, Release)() override {
        LONG left = --refs_;
        if (left == 0) delete this;
        return ULONG(left);
    }
    STDMETHOD(GetClassID)(CLSID* clsid) override {
        *clsid = clsid_;
        return S_OK;
    }
    STDMETHOD(IsDirty)() override { return S_OK; }
    STDMETHOD(Load)(IStream* stream) override {
        unsigned char head[5];
        ULONG got = 0;
        HRESULT hr = stream->Read(head, 5, &got);
        if (FAILED(hr) || got != 5) return E_FAIL;
        number = LONG(head[0] | head[1] << 8 | head[2] << 16 | ULONG(head[3]) << 24);
        text.assign(head[4], '\0');
        if (head[4] > 0 && (FAILED(stream->Read(&text[0], head[4], &got)) || got != head[4])) return E_FAIL;
        return S_OK;
    }
    STDMETHOD(Save)(IStream* stream, BOOL) override {
        Bytes data = Saved(number, text);
        ULONG put = 0;
        return stream->Write(data.data(), ULONG(data.size()), &put);
    }
    STDMETHOD(GetSizeMax)(ULARGE_INTEGER* size) override {
        size->QuadPart = 5 + text.size();
        return S_OK;
    }
    STDMETHOD(InitNew)() override { return S_OK; }

    IUnknown* unknown() { return static_cast<IPersistStream*>(this); }

    static Bytes Saved(LONG number, const std::string& text) {
        Bytes out;
        for (int i = 0; i < 4; ++i) out += char((ULONG(number) >> (8 * i)) & 0xFF);
        return out + char(text.size()) + text;
    }

    LONG number = 0;
    std::string text;

private:
    Persists persists_;
    CLSID clsid_;
    LONG refs_ = 1;
};

class TallyClass : public IClassFactory {
public:
    TallyClass(Persists persists, const CLSID& clsid) : persists_(persists), clsid_(clsid) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs); }
    STDMETHOD_(ULONG, Release)() override { return ULONG(--refs); }  // lives on the test's stack
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        ++created;
        Tally* tally = new Tally(persists_, clsid_);
        HRESULT hr = tally->QueryInterface(riid, ppv);
        tally->Release();
        return hr;
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

    LONG refs = 1;
    LONG created = 0;

private:
    Persists persists_;
    CLSID clsid_;
};

// A class registered by this process for the life of the object.
class Registered {
public:
    Registered(Persists persists, const CLSID& clsid, DWORD context) : factory_(persists, clsid) {
        EXPECT_EQ(S_OK, CoRegisterClassObject(clsid, &factory_, context, REGCLS_MULTIPLEUSE, &cookie_));
    }
    ~Registered() { CoRevokeClassObject(cookie_); }
    LONG created() const { return factory_.created; }

private:
    TallyClass factory_;
    DWORD cookie_ = 0;
};

const CLSID kStreamClass = {0x6B7A5101, 0x2222, 0x4BBB, {0x90, 0, 0, 0, 0, 0, 0, 1}};
const CLSID kInitClass = {0x6B7A5102, 0x2222, 0x4BBB, {0x90, 0, 0, 0, 0, 0, 0, 2}};

Tally* AsTally(IUnknown* object) {
    Tally* tally = nullptr;
    if (object == nullptr || FAILED(object->QueryInterface(IID_Tally, reinterpret_cast<void**>(&tally)))) return nullptr;
    tally->Release();  // the caller holds `object`
    return tally;
}

class PicturesAndObjects : public testing::Test {
protected:
    void SetUp() override {
        factory = CreateFactory();
        ASSERT_TRUE(factory);
        Bstr name(dir.file("pictures.cfs"));
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
        Bstr sn("data");
        ASSERT_EQ(S_OK, root->CreateStream(sn.get(), kExclusive, stream.out()));
    }

    LONG Seek(LONG to) {
        LONG position = -1;
        EXPECT_EQ(S_OK, stream->Seek(to, STREAM_SEEK_SET, &position));
        return position;
    }
    LONG Position() {
        LONG position = -1;
        EXPECT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_CUR, &position));
        return position;
    }
    Bytes Contents() {
        LONG size = -1;
        EXPECT_EQ(S_OK, stream->GetSize(&size));
        if (size <= 0) return Bytes();
        LONG here = Position();
        LONG_PTR block = 0;
        EXPECT_EQ(S_OK, stream->GetBlock(0, size, &block));
        Seek(here);
        return Bytes(reinterpret_cast<const char*>(block), size_t(size));
    }
    void Write(const Bytes& bytes) {
        ASSERT_EQ(S_OK, stream->PutBlock(-1, LONG(bytes.size()), reinterpret_cast<LONG_PTR>(bytes.data())));
    }
    // A picture the way a client makes one: loaded from an image file.
    static Ref<IUnknown> LoadedPicture(const Bytes& image) {
        Ref<IStream> source = MemoryStream(image);
        Ref<IUnknown> picture;
        EXPECT_EQ(S_OK, OleLoadPicture(source.get(), 0, FALSE, IID_IUnknown, picture.out_void()));
        return picture;
    }

    TempDir dir;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root;
    Ref<IkStream> stream;
};

// --- pictures ---------------------------------------------------------------

struct ImageCase {
    const char* name;
    const char* file;
    SHORT type;
    LONG width;  // HIMETRIC: pixels at 96 to the inch, or the metafile's own frame
    LONG height;
};

const ImageCase kImages[] = {
    {"bmp", "picture.bmp", PICTYPE_BITMAP, 185, 132},       // 7 x 5 pixels
    {"ico", "picture.ico", PICTYPE_ICON, 423, 423},         // 16 x 16
    {"gif", "picture.gif", PICTYPE_BITMAP, 238, 106},       // 9 x 4
    {"jpeg", "picture.jpg", PICTYPE_BITMAP, 291, 159},      // 11 x 6
    {"png", "picture.png", PICTYPE_BITMAP, 344, 79},        // 13 x 3
    {"wmf", "picture.wmf", PICTYPE_METAFILE, 1764, 882},    // 1000 x 500 at 1440 to the inch
    {"emf", "picture.emf", PICTYPE_ENHMETAFILE, 2000, 1000},  // a frame of 20 x 10 mm
};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.file; }

class PictureRoundTrip : public PicturesAndObjects, public testing::WithParamInterface<ImageCase> {};

TEST_P(PictureRoundTrip, KeepsKindSizeAndTheImageBytes) {
    const ImageCase& c = GetParam();
    Bytes image = Fixture(c.file);
    ASSERT_FALSE(image.empty());
    Ref<IUnknown> picture = LoadedPicture(image);
    ASSERT_TRUE(picture);

    Write("head");
    ASSERT_EQ(S_OK, stream->PutPicture(picture.get()));
    EXPECT_EQ(Bytes("head") + PictureForm(image), Contents());  // no framing of the component's own
    EXPECT_EQ(LONG(4 + 8 + image.size()), Position());

    Seek(4);
    Ref<IUnknown> loaded;
    ASSERT_EQ(S_OK, stream->GetPicture(loaded.out()));
    ASSERT_TRUE(loaded);
    EXPECT_NE(picture.get(), loaded.get());
    EXPECT_EQ(LONG(4 + 8 + image.size()), Position());
    Ref<IPicture> face;
    ASSERT_EQ(S_OK, loaded->QueryInterface(IID_IPicture, face.out_void()));
    SHORT type = -2;
    OLE_XSIZE_HIMETRIC width = -1;
    OLE_YSIZE_HIMETRIC height = -1;
    BOOL keep = FALSE;
    EXPECT_EQ(S_OK, face->get_Type(&type));
    EXPECT_EQ(S_OK, face->get_Width(&width));
    EXPECT_EQ(S_OK, face->get_Height(&height));
    EXPECT_EQ(S_OK, face->get_KeepOriginalFormat(&keep));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.width, width);
    EXPECT_EQ(c.height, height);
    EXPECT_TRUE(keep);

    Ref<IStream> file = MemoryStream();
    LONG written = -1;
    ASSERT_EQ(S_OK, face->SaveAsFile(file.get(), TRUE, &written));
    EXPECT_EQ(LONG(image.size()), written);
    EXPECT_TRUE(image == AllOf(file.get())) << "the image file handed back differs from the original";
}

INSTANTIATE_TEST_SUITE_P(Pictures, PictureRoundTrip, testing::ValuesIn(kImages),
                         [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST_F(PicturesAndObjects, GetPictureReadsAnImageFileStoredAsBareBytes) {
    Bytes image = Fixture("picture.png");
    Write(image);
    Seek(0);
    Ref<IUnknown> loaded;
    ASSERT_EQ(S_OK, stream->GetPicture(loaded.out()));
    Ref<IPicture> face;
    ASSERT_EQ(S_OK, loaded->QueryInterface(IID_IPicture, face.out_void()));
    OLE_XSIZE_HIMETRIC width = 0;
    EXPECT_EQ(S_OK, face->get_Width(&width));
    EXPECT_EQ(344, width);
}

TEST_F(PicturesAndObjects, WritingIntoTheMiddleOverwritesOnlyWhatTheDataTakes) {
    Bytes image = Fixture("picture.gif");
    Bytes filler(300, 'x');
    Write(filler);
    Seek(100);
    ASSERT_EQ(S_OK, stream->PutPicture(LoadedPicture(image).get()));
    Bytes expected = filler;
    expected.replace(100, 8 + image.size(), PictureForm(image));
    EXPECT_EQ(expected, Contents());  // the size stays 300

    Seek(20);
    Tally* tally = new Tally(Persists::streamInit, kInitClass);
    tally->number = 9;
    ASSERT_EQ(S_OK, stream->PutObject(tally->unknown()));
    tally->Release();
    Bytes object = ClassIdBytes(kInitClass) + Tally::Saved(9, "");
    expected.replace(20, object.size(), object);
    EXPECT_EQ(expected, Contents());
    EXPECT_EQ(LONG(20 + object.size()), Position());
}

TEST_F(PicturesAndObjects, PicturesThatCannotBeMadeOrKeptFailAndWriteNothing) {
    // Something without IPersistStream is no picture.
    Tally* plain = new Tally(Persists::neither, kStreamClass);
    EXPECT_EQ(E_NOINTERFACE, stream->PutPicture(plain->unknown()));
    plain->Release();
    EXPECT_EQ(Bytes(), Contents());

    // At the end of the stream there is nothing to load.
    Ref<IUnknown> loaded;
    EXPECT_TRUE(FAILED(stream->GetPicture(loaded.out())));
    EXPECT_FALSE(loaded);

    // A picture form whose count runs far past the data, and bytes of no
    // known kind: each fails, and no picture comes back.
    Bytes lying = PictureForm(Fixture("picture.png"));
    lying[4] = lying[5] = lying[6] = '\xF0';
    for (const Bytes& bad : {lying, Bytes(40, 'U')}) {
        ASSERT_EQ(S_OK, stream->SetSize(0));
        Seek(0);
        Write(bad);
        Seek(0);
        EXPECT_TRUE(FAILED(stream->GetPicture(loaded.out())));
        EXPECT_FALSE(loaded);
    }
}

// --- objects ----------------------------------------------------------------

TEST_F(PicturesAndObjects, BothPersistenceRoutesWriteTheClassIdThenTheData) {
    Registered streamClass(Persists::stream, kStreamClass, CLSCTX_INPROC_SERVER);
    for (Persists persists : {Persists::stream, Persists::streamInit}) {
        const CLSID& clsid = persists == Persists::stream ? kStreamClass : kInitClass;
        ASSERT_EQ(S_OK, stream->SetSize(0));
        Seek(0);
        Tally* tally = new Tally(persists, clsid);
        tally->number = 0x01020304;
        tally->text = "seven";
        ASSERT_EQ(S_OK, stream->PutObject(tally->unknown()));
        tally->Release();
        EXPECT_EQ(ClassIdBytes(clsid) + Tally::Saved(0x01020304, "seven"), Contents());
        EXPECT_EQ(LONG(16 + 5 + 5), Position());
    }

    // GetObject from where PutObject began: a new object of the class, with
    // the saved state; the pointer ends after it.
    Write("tail");
    LONG start = 0;
    Seek(0);
    Tally* original = new Tally(Persists::stream, kStreamClass);
    original->number = -5;
    original->text = "state";
    ASSERT_EQ(S_OK, stream->PutObject(original->unknown()));
    LONG end = Position();
    Seek(start);
    Ref<IUnknown> loaded;
    ASSERT_EQ(S_OK, stream->GetObject(loaded.out()));
    Tally* copy = AsTally(loaded.get());
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(original, copy);
    EXPECT_EQ(-5, copy->number);
    EXPECT_EQ("state", copy->text);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(S_OK, copy->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(kStreamClass, clsid));
    EXPECT_EQ(end, Position());
    original->Release();
}

TEST_F(PicturesAndObjects, PutObjectWritesNothingForObjectsThatCannotSave) {
    Write("keep");
    Seek(0);
    Tally* plain = new Tally(Persists::neither, kStreamClass);
    EXPECT_EQ(E_NOINTERFACE, stream->PutObject(plain->unknown()));
    plain->Release();
    // A failure of the query other than a missing interface is returned as
    // it is, and nothing is saved.
    Tally* refusing = new Tally(Persists::refuses, kStreamClass);
    EXPECT_EQ(E_UNEXPECTED, stream->PutObject(refusing->unknown()));
    refusing->Release();
    EXPECT_EQ(Bytes("keep"), Contents());
    EXPECT_EQ(0, Position());
}

TEST_F(PicturesAndObjects, GetObjectOfAStreamInitClassNeedsALocalServer) {
    Tally* original = new Tally(Persists::streamInit, kInitClass);
    original->number = 77;
    original->text = "init";
    Write("ab");
    ASSERT_EQ(S_OK, stream->PutObject(original->unknown()));
    original->Release();
    Write("after");
    MessageBoxCapture boxes;
    ASSERT_TRUE(boxes.installed());

    {  // Served in-process only: the fallback's local-server creation fails.
        Registered inproc(Persists::streamInit, kInitClass, CLSCTX_INPROC_SERVER);
        Seek(2);
        Ref<IUnknown> loaded;
        EXPECT_EQ(REGDB_E_CLASSNOTREG, stream->GetObject(loaded.out()));
        EXPECT_FALSE(loaded);
        EXPECT_EQ(1, inproc.created());  // by the first load, which found no IPersistStream
    }
    EXPECT_TRUE(boxes.shown().empty());

    // Served by this process as a local server: the fallback reads the class
    // id from where the object begins and loads it through IPersistStreamInit.
    Registered local(Persists::streamInit, kInitClass, CLSCTX_LOCAL_SERVER);
    Seek(2);
    Ref<IUnknown> loaded;
    ASSERT_EQ(S_OK, stream->GetObject(loaded.out()));
    Tally* copy = AsTally(loaded.get());
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(77, copy->number);
    EXPECT_EQ("init", copy->text);
    EXPECT_EQ(LONG(2 + 16 + 5 + 4), Position());
    EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(PicturesAndObjects, GetObjectShowsGetErrorWithTheFailureCode) {
    MessageBoxCapture boxes;
    ASSERT_TRUE(boxes.installed());
    // An empty stream, then a class id that no class answers.
    const CLSID unknown = {0x6B7A51FF, 0x3333, 0x4CCC, {0xA0, 0, 0, 0, 0, 0, 0, 9}};
    for (const Bytes& contents : {Bytes(), ClassIdBytes(unknown)}) {
        ASSERT_EQ(S_OK, stream->SetSize(0));
        Seek(0);
        if (!contents.empty()) Write(contents);
        Seek(0);
        size_t before = boxes.shown().size();
        Ref<IUnknown> loaded;
        HRESULT hr = stream->GetObject(loaded.out());
        EXPECT_TRUE(FAILED(hr));
        EXPECT_FALSE(loaded);
        ASSERT_EQ(before + 1, boxes.shown().size());
        const ShownMessageBox& box = boxes.shown().back();
        char expected[16];
        std::snprintf(expected, sizeof expected, "%x", static_cast<unsigned int>(hr));
        EXPECT_EQ(expected, box.text);
        EXPECT_EQ(8u, box.text.size());
        EXPECT_EQ("get error", box.caption);
        EXPECT_EQ(UINT(MB_OK), box.type);
    }
}

}  // namespace
}  // namespace kvtest
