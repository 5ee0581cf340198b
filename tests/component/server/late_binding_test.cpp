// Every member of the three interfaces called late-bound, by name, with the
// outcome compared to the same early-bound call on an identical fixture: the
// result, what came back through references, and the state of the file and
// the client memory afterwards.
//
// One row per member. A row names the object, the member and the flags a
// scripting client uses, builds the late-bound arguments and makes the
// early-bound call; both sides may point references into their Outcome, so
// the values written back are compared too. A row's arguments are those of a
// typical call, which succeeds (members not served yet answer E_NOTIMPL on
// both sides until they are).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "support/late_bound.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr LONG kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr LONG kCreate = kRW | STGM_CREATE;
constexpr WORD kMethod = DISPATCH_METHOD;
constexpr WORD kGet = DISPATCH_METHOD | DISPATCH_PROPERTYGET;  // as scripting clients read properties
constexpr WORD kPut = DISPATCH_PROPERTYPUT;
constexpr DATE kTimes[] = {40000.25, 41000.5, 42000.75};  // whole two-second steps

// A real picture, loaded as a client loads one. The build names the
// fixtures' folder; a run in another file system (the original platform's)
// names the source tree in KVSTG_TEST_SOURCE_DIR.
Ref<IUnknown> LoadPicture(const std::string& name) {
    const char* tree = std::getenv("KVSTG_TEST_SOURCE_DIR");
    std::string path = (tree ? std::string(tree) + "/tests/component/stream/pictures" : KVSTG_PICTURE_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << path;
    Ref<IStream> source;
    EXPECT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, source.out()));
    ULONG written = 0;
    EXPECT_EQ(S_OK, source->Write(bytes.data(), ULONG(bytes.size()), &written));
    LARGE_INTEGER zero = {};
    EXPECT_EQ(S_OK, source->Seek(zero, STREAM_SEEK_SET, nullptr));
    Ref<IUnknown> picture;
    EXPECT_EQ(S_OK, OleLoadPicture(source.get(), 0, FALSE, IID_IUnknown, picture.out_void()));
    return picture;
}

// Two of these are built the same way: one for each side of a row.
struct Fixture {
    Fixture() {
        factory = CreateFactory();
        for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<unsigned char>(i * 7);
        std::ofstream(dir.file("plain.txt")) << "not a compound file";
        Ref<IkStorage> other;
        EXPECT_EQ(S_OK, factory->CreateStorageFile(Bstr(Path("other.cfs")).get(), kCreate, other.out()));
        other.reset();

        EXPECT_EQ(S_OK, factory->CreateStorageFile(Bstr(Path("fixture.cfs")).get(), kCreate, root.out()));
        EXPECT_EQ(S_OK, root->CreateStream(Bstr("Data").get(), kCreate, stream.out()));
        EXPECT_EQ(S_OK, stream->PutBlock(0, 64, reinterpret_cast<LONG_PTR>(buffer)));
        // Streams that hold what the readers read: text fields, a typed
        // value, a picture and a persisted object.
        const char fields[] = "\"hello\",12\r\n";
        EXPECT_EQ(S_OK, root->CreateStream(Bstr("Text").get(), kCreate, text.out()));
        EXPECT_EQ(S_OK, text->PutBlock(0, LONG(sizeof fields - 1), reinterpret_cast<LONG_PTR>(fields)));
        EXPECT_EQ(S_OK, text->Seek(0, STREAM_SEEK_SET, &position));
        EXPECT_EQ(S_OK, root->CreateStream(Bstr("Typed").get(), kCreate, typed.out()));
        VARIANT value = kvtest::Text("typed");
        EXPECT_EQ(S_OK, typed->VariantPut(0, &value));
        VariantClear(&value);
        picture = LoadPicture("picture.bmp");
        EXPECT_EQ(S_OK, root->CreateStream(Bstr("Picture").get(), kCreate, pictures.out()));
        EXPECT_EQ(S_OK, pictures->PutPicture(picture.get()));
        EXPECT_EQ(S_OK, pictures->Seek(0, STREAM_SEEK_SET, &position));
        EXPECT_EQ(S_OK, root->CreateStream(Bstr("Object").get(), kCreate, objects.out()));
        EXPECT_EQ(S_OK, objects->PutObject(picture.get()));
        EXPECT_EQ(S_OK, objects->Seek(0, STREAM_SEEK_SET, &position));
        Ref<IkStream> closed;
        EXPECT_EQ(S_OK, root->CreateStream(Bstr("Closed").get(), kCreate, closed.out()));
        closed.reset();
        Ref<IkStorage> spare;
        EXPECT_EQ(S_OK, root->CreateStorage(Bstr("Spare").get(), kCreate, spare.out()));
        spare.reset();
        EXPECT_EQ(S_OK, root->CreateStorage(Bstr("Sub").get(), kCreate, sub.out()));
        Ref<IkStream> inner;
        EXPECT_EQ(S_OK, sub->CreateStream(Bstr("Inner").get(), kCreate, inner.out()));
        inner.reset();
        sub.reset();
        EXPECT_EQ(S_OK, root->SetElementTimes(Bstr("Sub").get(), kTimes[0], kTimes[1], kTimes[2]));
        EXPECT_EQ(S_OK, root->OpenStorage(Bstr("Sub").get(), kRW, sub.out()));
        EXPECT_EQ(S_OK, root->CreateStorage(Bstr("Dest").get(), kCreate, dest.out()));

        // Two user-defined properties for the members that address them by
        // ID (0 and 1); while those members are not served this adds nothing.
        LONG count = 0;
        VARIANT alpha = I4(5), beta = kvtest::Text("b");
        root->dsiUserAdd(Bstr("Alpha").get(), &alpha, &count);
        root->dsiUserAdd(Bstr("Beta").get(), &beta, &count);
        VariantClear(&beta);

        EXPECT_EQ(S_OK, factory->AllocateMemoryHandle(&hFilled));
        Ref<IkStorage> inMemory;
        EXPECT_EQ(S_OK, factory->CreateStorageMemory(Bstr("memory").get(), kCreate, hFilled, inMemory.out()));
        inMemory.reset();
        EXPECT_EQ(S_OK, factory->AllocateMemoryHandle(&hEmpty));

        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_kStorage, nullptr, CLSCTX_INPROC_SERVER, IID_IkStorage,
                                         fresh.out_void()));
    }
    ~Fixture() {
        stream.reset();
        text.reset();
        typed.reset();
        pictures.reset();
        objects.reset();
        sub.reset();
        dest.reset();
        root.reset();
        fresh.reset();
        factory->DeallocateMemoryHandle(hFilled);
        factory->DeallocateMemoryHandle(hEmpty);
    }

    std::string Path(const std::string& name) const { return dir.file(name); }

    // What the two sides must agree on after the call.
    std::string State() {
        std::string state;
        if (root) {
            for (LONG i = 0;; ++i) {
                SHORT type = 0;
                Bstr name;
                if (root->Directory(i, &type, name.out()) != S_OK) break;
                state += name.utf8() + ":" + std::to_string(type) + " ";
            }
            TakeErrorDescription();
        }
        LONG size = -1;
        Bstr name;
        if (stream) {
            stream->GetSize(&size);
            stream->get_Name(name.out());
        }
        state += "| stream " + name.utf8() + " " + std::to_string(size) + " | memory";
        for (unsigned char b : buffer) state += " " + std::to_string(b);
        return state;
    }

    TempDir dir;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root, sub, dest, fresh;  // fresh: created by its class, not yet bound to a storage
    Ref<IkStream> stream, text, typed, pictures, objects;
    Ref<IUnknown> picture;
    LONG_PTR hFilled = 0, hEmpty = 0;
    LONG position = 0;
    unsigned char buffer[128];
};

enum Target { kFactory, kRoot, kSub, kFresh, kStream, kText, kTyped, kPictures, kObjects };

IDispatch* TargetOf(Fixture& f, Target t) {
    switch (t) {
    case kFactory: return f.factory.get();
    case kRoot: return f.root.get();
    case kSub: return f.sub.get();
    case kFresh: return f.fresh.get();
    case kStream: return f.stream.get();
    case kText: return f.text.get();
    case kTyped: return f.typed.get();
    case kPictures: return f.pictures.get();
    case kObjects: return f.objects.get();
    }
    return nullptr;
}

// What a call gives back: its result (the retval) and the values of the
// references it was handed.
struct Outcome {
    Outcome() { std::memset(&result, 0, sizeof result); }  // a failing member may leave its retval unwritten
    ~Outcome() {
        VariantClear(&result);
        for (BSTR& b : texts) SysFreeString(b);
        for (VARIANT& v : variants) VariantClear(&v);
        for (VARIANT& v : inputs) VariantClear(&v);
    }
    // The early-bound side's [out, retval] places.
    LONG* RetLong() { return Ret(VT_I4, &result.lVal); }
    LONG_PTR* RetAddress() {
        return reinterpret_cast<LONG_PTR*>(sizeof(void*) == 8 ? static_cast<void*>(Ret(VT_I8, &result.llVal))
                                                               : static_cast<void*>(Ret(VT_I4, &result.lVal)));
    }
    LONG_PTR* RetHandle() { return RetAddress(); }  // memory handles are pointer-sized too
    BSTR* RetBstr() { return Ret(VT_BSTR, &result.bstrVal); }
    DATE* RetDate() { return Ret(VT_DATE, &result.date); }
    VARIANT* RetVariant() { return &result; }
    IUnknown** RetUnknown() { return Ret(VT_UNKNOWN, &result.punkVal); }
    IkStorage** RetStorage() { return reinterpret_cast<IkStorage**>(Ret(VT_DISPATCH, &result.pdispVal)); }
    IkStream** RetStream() { return reinterpret_cast<IkStream**>(Ret(VT_DISPATCH, &result.pdispVal)); }
    // References either side passes.
    SHORT* Short(SHORT initial) { return &shorts.emplace_back(initial); }
    BSTR* Text(const std::string& initial) { return &texts.emplace_back(SysAllocString(Bstr(initial).get())); }
    VARIANT* Var(VARIANT initial) { return &variants.emplace_back(initial); }
    // An [in] VARIANT* of the early-bound side (the late side passes the value).
    VARIANT* In(VARIANT value) { return &inputs.emplace_back(value); }

    VARIANT result;
    std::deque<SHORT> shorts;
    std::deque<BSTR> texts;
    std::deque<VARIANT> variants;
    std::deque<VARIANT> inputs;

private:
    template <class T>
    T* Ret(VARTYPE vt, T* place) {
        result.vt = vt;
        return place;
    }
};

using Args = std::vector<VARIANT>;

enum Compare {
    kSame,         // equal results
    kAlike,        // both succeed with a result of the same kind (addresses, handles)
    kAlikeHandle,  // as kAlike; the result is a memory handle the row gives back
};

struct Row {
    Target target;
    const char* name;
    WORD flags;
    std::function<Args(Fixture&, Outcome&)> late;
    std::function<HRESULT(Fixture&, Outcome&)> early;
    Compare compare = kSame;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

#define LATE(...) [](Fixture& f, Outcome& o) -> Args { (void)f, (void)o; return {__VA_ARGS__}; }
#define EARLY(call) [](Fixture& f, Outcome& o) -> HRESULT { (void)o; return call; }

const Row kRows[] = {
    // IkvStorage
    {kFactory, "OpenStorageFile", kMethod, LATE(Text(f.Path("other.cfs")), I4(kRW)), EARLY(f.factory->OpenStorageFile(Bstr(f.Path("other.cfs")).get(), kRW, o.RetStorage()))},
    {kFactory, "IsStorageFile", kMethod, LATE(Text(f.Path("other.cfs"))), EARLY(f.factory->IsStorageFile(Bstr(f.Path("other.cfs")).get(), o.RetLong()))},
    {kFactory, "IsStorageFile", kMethod, LATE(Text(f.Path("plain.txt"))), EARLY(f.factory->IsStorageFile(Bstr(f.Path("plain.txt")).get(), o.RetLong()))},
    {kFactory, "CompressStorageFile", kMethod, LATE(Text(f.Path("other.cfs"))), EARLY(f.factory->CompressStorageFile(Bstr(f.Path("other.cfs")).get()))},
    {kFactory, "CreateStorageFile", kMethod, LATE(Text(f.Path("new.cfs")), I4(kCreate)), EARLY(f.factory->CreateStorageFile(Bstr(f.Path("new.cfs")).get(), kCreate, o.RetStorage()))},
    {kFactory, "IsStorageMemory", kMethod, LATE(Handle(f.hFilled)), EARLY(f.factory->IsStorageMemory(f.hFilled, o.RetLong()))},
    {kFactory, "CreateStorageMemory", kMethod, LATE(Text("m"), I4(kCreate), Handle(f.hEmpty)), EARLY(f.factory->CreateStorageMemory(Bstr("m").get(), kCreate, f.hEmpty, o.RetStorage()))},
    {kFactory, "OpenStorageMemory", kMethod, LATE(Text("m"), I4(kRW), Handle(f.hFilled)), EARLY(f.factory->OpenStorageMemory(Bstr("m").get(), kRW, f.hFilled, o.RetStorage()))},
    {kFactory, "AllocateMemoryHandle", kMethod, LATE(), EARLY(f.factory->AllocateMemoryHandle(o.RetHandle())), kAlikeHandle},
    {kFactory, "DeallocateMemoryHandle", kMethod, LATE(Handle(f.hEmpty)), EARLY(f.factory->DeallocateMemoryHandle(f.hEmpty))},
    {kFactory, "ConvertToLocalTime", kMethod, LATE(Date(45000.5)), EARLY(f.factory->ConvertToLocalTime(45000.5, o.RetDate()))},

    // IkStream
    {kStream, "Name", kGet, LATE(), EARLY(f.stream->get_Name(o.RetBstr()))},
    {kStream, "Name", kPut, LATE(Text("Renamed")), EARLY(f.stream->put_Name(Bstr("Renamed").get()))},
    {kStream, "EOF", kGet, LATE(), EARLY(f.stream->get_EOF(o.RetLong()))},
    {kStream, "IsValid", kGet, LATE(), EARLY(f.stream->get_IsValid(o.RetLong()))},
    {kStream, "SetSize", kMethod, LATE(I4(10)), EARLY(f.stream->SetSize(10))},
    {kStream, "GetSize", kMethod, LATE(), EARLY(f.stream->GetSize(o.RetLong()))},
    {kStream, "Seek", kMethod, LATE(I4(5), I4(STREAM_SEEK_SET)), EARLY(f.stream->Seek(5, STREAM_SEEK_SET, o.RetLong()))},
    {kStream, "Put", kMethod, LATE(I4(0), I4(7)), EARLY(f.stream->Put(0, o.In(I4(7))))},
    {kStream, "Get", kMethod, LATE(I4(0), RefVariant(o.Var(I4(0)))), EARLY(f.stream->Get(0, o.Var(I4(0))))},
    {kStream, "PutString", kMethod, LATE(Text("abc"), I2(VT_BSTR), I2(1)), EARLY(f.stream->PutString(Bstr("abc").get(), VT_BSTR, 1))},
    {kText, "GetString", kMethod, LATE(RefBstr(o.Text("old"))), EARLY(f.text->GetString(o.Text("old")))},
    {kStream, "VariantPut", kMethod, LATE(I4(0), Text("typed")), EARLY(f.stream->VariantPut(0, o.In(Text("typed"))))},
    {kTyped, "VariantGet", kMethod, LATE(I4(0), RefVariant(o.Var(I4(0)))), EARLY(f.typed->VariantGet(0, o.Var(I4(0))))},
    {kStream, "PutRecord", kMethod, LATE(I4(1), I4(8), Address(f.buffer + 100)), EARLY(f.stream->PutRecord(1, 8, reinterpret_cast<LONG_PTR>(f.buffer + 100)))},
    {kStream, "GetRecord", kMethod, LATE(I4(2), I4(8), Address(f.buffer)), EARLY(f.stream->GetRecord(2, 8, reinterpret_cast<LONG_PTR>(f.buffer)))},
    {kStream, "PutBlock", kMethod, LATE(I4(3), I4(16), Address(f.buffer + 64)), EARLY(f.stream->PutBlock(3, 16, reinterpret_cast<LONG_PTR>(f.buffer + 64)))},
    {kStream, "GetBlock", kMethod, LATE(I4(8), I4(16)), EARLY(f.stream->GetBlock(8, 16, o.RetAddress())), kAlike},
    {kStream, "PutPicture", kMethod, LATE(Object(f.picture.get())), EARLY(f.stream->PutPicture(f.picture.get()))},
    {kPictures, "GetPicture", kMethod, LATE(), EARLY(f.pictures->GetPicture(o.RetUnknown()))},
    {kStream, "Flush", kMethod, LATE(I4(0)), EARLY(f.stream->Flush(0))},
    {kStream, "GetIStream", kMethod, LATE(), EARLY(f.stream->GetIStream(o.RetAddress())), kAlike},
    {kStream, "GetMIStream", kMethod, LATE(), EARLY(f.stream->GetMIStream(o.RetUnknown()))},
    {kStream, "GetMode", kMethod, LATE(), EARLY(f.stream->GetMode(o.RetLong()))},
    {kObjects, "GetObject", kMethod, LATE(), EARLY(f.objects->GetObject(o.RetUnknown()))},
    {kStream, "PutObject", kMethod, LATE(Object(f.picture.get())), EARLY(f.stream->PutObject(f.picture.get()))},

    // IkStorage: elements
    {kRoot, "OpenStorage", kMethod, LATE(Text("Spare"), I4(kRW)), EARLY(f.root->OpenStorage(Bstr("Spare").get(), kRW, o.RetStorage()))},
    {kRoot, "CreateStorage", kMethod, LATE(Text("New"), I4(kCreate)), EARLY(f.root->CreateStorage(Bstr("New").get(), kCreate, o.RetStorage()))},
    {kRoot, "OpenStream", kMethod, LATE(Text("Closed"), I4(kRW)), EARLY(f.root->OpenStream(Bstr("Closed").get(), kRW, o.RetStream()))},
    {kRoot, "CreateStream", kMethod, LATE(Text("Fresh"), I4(kCreate)), EARLY(f.root->CreateStream(Bstr("Fresh").get(), kCreate, o.RetStream()))},
    {kRoot, "Directory", kMethod, LATE(I4(1), RefI2(o.Short(0))), EARLY(f.root->Directory(1, o.Short(0), o.RetBstr()))},
    {kRoot, "EnumDirectory", kMethod, LATE(I4(KVSTG_STG_ENUM_START), RefI2(o.Short(0))), EARLY(f.root->EnumDirectory(KVSTG_STG_ENUM_START, o.Short(0), o.RetBstr()))},
    {kRoot, "Commit", kMethod, LATE(I4(0)), EARLY(f.root->Commit(0))},
    {kRoot, "Revert", kMethod, LATE(), EARLY(f.root->Revert())},
    {kRoot, "DestroyElement", kMethod, LATE(Text("Closed")), EARLY(f.root->DestroyElement(Bstr("Closed").get()))},
    {kRoot, "RenameElement", kMethod, LATE(Text("Closed"), Text("Opened")), EARLY(f.root->RenameElement(Bstr("Closed").get(), Bstr("Opened").get()))},
    {kSub, "GetCreationDate", kMethod, LATE(), EARLY(f.sub->GetCreationDate(o.RetDate()))},
    {kSub, "GetLastModifyDate", kMethod, LATE(), EARLY(f.sub->GetLastModifyDate(o.RetDate()))},
    {kSub, "GetLastAccessDate", kMethod, LATE(), EARLY(f.sub->GetLastAccessDate(o.RetDate()))},
    {kRoot, "SetElementTimes", kMethod, LATE(Text("Spare"), Date(kTimes[2]), Date(kTimes[1]), Date(kTimes[0])), EARLY(f.root->SetElementTimes(Bstr("Spare").get(), kTimes[2], kTimes[1], kTimes[0]))},
    {kSub, "CopyTo", kMethod, LATE(Object(f.dest.get())), EARLY(f.sub->CopyTo(f.dest.get()))},
    {kRoot, "MoveElementTo", kMethod, LATE(Text("Closed"), Text("Arrived"), Object(f.dest.get()), I4(STGMOVE_MOVE)), EARLY(f.root->MoveElementTo(Bstr("Closed").get(), Bstr("Arrived").get(), f.dest.get(), STGMOVE_MOVE))},
    {kRoot, "GetIStorage", kMethod, LATE(), EARLY(f.root->GetIStorage(o.RetAddress())), kAlike},
    {kRoot, "GetMIStorage", kMethod, LATE(), EARLY(f.root->GetMIStorage(o.RetUnknown()))},
    {kSub, "SetClass", kMethod, LATE(Address(f.buffer + 16)), EARLY(f.sub->SetClass(reinterpret_cast<LONG_PTR>(f.buffer + 16)))},
    {kRoot, "GetMode", kMethod, LATE(), EARLY(f.root->GetMode(o.RetLong()))},
    {kRoot, "GetClass", kMethod, LATE(Address(f.buffer + 32)), EARLY(f.root->GetClass(reinterpret_cast<LONG_PTR>(f.buffer + 32)))},
    {kRoot, "IsValid", kMethod, LATE(), EARLY(f.root->IsValid(o.RetLong()))},
    {kSub, "Name", kGet, LATE(), EARLY(f.sub->get_Name(o.RetBstr()))},
    {kSub, "Name", kPut, LATE(Text("Renamed")), EARLY(f.sub->put_Name(Bstr("Renamed").get()))},
    {kFresh, "CreateStorageFile", kMethod, LATE(Text(f.Path("init.cfs")), I4(kCreate)), EARLY(f.fresh->CreateStorageFile(Bstr(f.Path("init.cfs")).get(), kCreate))},
    {kFresh, "CreateStorageMemory", kMethod, LATE(Text("m"), I4(kCreate), Handle(f.hEmpty)), EARLY(f.fresh->CreateStorageMemory(Bstr("m").get(), kCreate, f.hEmpty))},
    {kFresh, "OpenStorageMemory", kMethod, LATE(Text("m"), I4(kRW), Handle(f.hFilled)), EARLY(f.fresh->OpenStorageMemory(Bstr("m").get(), kRW, f.hFilled))},
    {kFresh, "InitializeStorage", kMethod, LATE(Text(f.Path("other.cfs")), Nothing(), Nothing(), I4(kRW)), EARLY(f.fresh->InitializeStorage(Bstr(f.Path("other.cfs")).get(), nullptr, nullptr, kRW))},
    {kFresh, "InitializeCreateStorage", kMethod, LATE(Text("Made"), Object(f.root.get()), Object(f.root.get()), I4(kCreate)), EARLY(f.fresh->InitializeCreateStorage(Bstr("Made").get(), f.root.get(), f.root.get(), kCreate))},

    // IkStorage: Summary Information
    {kRoot, "siSetTitle", kMethod, LATE(Text("Title")), EARLY(f.root->siSetTitle(Bstr("Title").get()))},
    {kRoot, "siGetTitle", kMethod, LATE(), EARLY(f.root->siGetTitle(o.RetBstr()))},
    {kRoot, "siSetSubject", kMethod, LATE(Text("Subject")), EARLY(f.root->siSetSubject(Bstr("Subject").get()))},
    {kRoot, "siGetSubject", kMethod, LATE(), EARLY(f.root->siGetSubject(o.RetBstr()))},
    {kRoot, "siSetAuthor", kMethod, LATE(Text("Author")), EARLY(f.root->siSetAuthor(Bstr("Author").get()))},
    {kRoot, "siGetAuthor", kMethod, LATE(), EARLY(f.root->siGetAuthor(o.RetBstr()))},
    {kRoot, "siSetKeywords", kMethod, LATE(Text("Keywords")), EARLY(f.root->siSetKeywords(Bstr("Keywords").get()))},
    {kRoot, "siGetKeywords", kMethod, LATE(), EARLY(f.root->siGetKeywords(o.RetBstr()))},
    {kRoot, "siSetComments", kMethod, LATE(Text("Comments")), EARLY(f.root->siSetComments(Bstr("Comments").get()))},
    {kRoot, "siGetComments", kMethod, LATE(), EARLY(f.root->siGetComments(o.RetBstr()))},
    {kRoot, "siSetTemplate", kMethod, LATE(Text("Template")), EARLY(f.root->siSetTemplate(Bstr("Template").get()))},
    {kRoot, "siGetTemplate", kMethod, LATE(), EARLY(f.root->siGetTemplate(o.RetBstr()))},
    {kRoot, "siSetLastAuthor", kMethod, LATE(Text("Last")), EARLY(f.root->siSetLastAuthor(Bstr("Last").get()))},
    {kRoot, "siGetLastAuthor", kMethod, LATE(), EARLY(f.root->siGetLastAuthor(o.RetBstr()))},
    {kRoot, "siIncrementRevNum", kMethod, LATE(), EARLY(f.root->siIncrementRevNum())},
    {kRoot, "siSetRevNum", kMethod, LATE(I4(3)), EARLY(f.root->siSetRevNum(3))},
    {kRoot, "siGetRevNum", kMethod, LATE(), EARLY(f.root->siGetRevNum(o.RetBstr()))},
    {kRoot, "siStartEditTimer", kMethod, LATE(), EARLY(f.root->siStartEditTimer())},
    {kRoot, "siAddEditTimerToTotal", kMethod, LATE(), EARLY(f.root->siAddEditTimerToTotal())},
    {kRoot, "siSetTotalEditTime", kMethod, LATE(I4(90)), EARLY(f.root->siSetTotalEditTime(90))},
    {kRoot, "siGetTotalEditTime", kMethod, LATE(), EARLY(f.root->siGetTotalEditTime(o.RetLong()))},
    {kRoot, "siRecordPrintDate", kMethod, LATE(), EARLY(f.root->siRecordPrintDate()), kAlike},
    {kRoot, "siGetLastPrintDate", kMethod, LATE(), EARLY(f.root->siGetLastPrintDate(o.RetDate()))},
    {kRoot, "siRecordCreateDate", kMethod, LATE(), EARLY(f.root->siRecordCreateDate()), kAlike},
    {kRoot, "siGetCreateDate", kMethod, LATE(), EARLY(f.root->siGetCreateDate(o.RetDate()))},
    {kRoot, "siRecordSaveDate", kMethod, LATE(), EARLY(f.root->siRecordSaveDate()), kAlike},
    {kRoot, "siGetLastSaveDate", kMethod, LATE(), EARLY(f.root->siGetLastSaveDate(o.RetDate()))},
    {kRoot, "siSetNumberOfPages", kMethod, LATE(I4(12)), EARLY(f.root->siSetNumberOfPages(12))},
    {kRoot, "siGetNumberOfPages", kMethod, LATE(), EARLY(f.root->siGetNumberOfPages(o.RetLong()))},
    {kRoot, "siSetNumberOfWords", kMethod, LATE(I4(345)), EARLY(f.root->siSetNumberOfWords(345))},
    {kRoot, "siGetNumberOfWords", kMethod, LATE(), EARLY(f.root->siGetNumberOfWords(o.RetLong()))},
    {kRoot, "siSetNumberOfCharacters", kMethod, LATE(I4(6789)), EARLY(f.root->siSetNumberOfCharacters(6789))},
    {kRoot, "siGetNumberOfCharacters", kMethod, LATE(), EARLY(f.root->siGetNumberOfCharacters(o.RetLong()))},
    {kRoot, "siSetApplication", kMethod, LATE(Text("kvStg tests")), EARLY(f.root->siSetApplication(Bstr("kvStg tests").get()))},
    {kRoot, "siGetApplication", kMethod, LATE(), EARLY(f.root->siGetApplication(o.RetBstr()))},
    {kRoot, "siSetSecurity", kMethod, LATE(I4(2)), EARLY(f.root->siSetSecurity(2))},
    {kRoot, "siGetSecurity", kMethod, LATE(), EARLY(f.root->siGetSecurity(o.RetLong()))},
    {kRoot, "siSaveSummaryInfo", kMethod, LATE(), EARLY(f.root->siSaveSummaryInfo())},
    {kRoot, "siOpenSummaryInfo", kMethod, LATE(), EARLY(f.root->siOpenSummaryInfo(o.RetLong()))},

    // IkStorage: Document Summary Information
    {kRoot, "dsiSetScaleCrop", kMethod, LATE(I4(-1)), EARLY(f.root->dsiSetScaleCrop(-1))},
    {kRoot, "dsiGetScaleCrop", kMethod, LATE(), EARLY(f.root->dsiGetScaleCrop(o.RetLong()))},
    {kRoot, "dsiSetLinksUpToDate", kMethod, LATE(I4(-1)), EARLY(f.root->dsiSetLinksUpToDate(-1))},
    {kRoot, "dsiGetLinksUpToDate", kMethod, LATE(), EARLY(f.root->dsiGetLinksUpToDate(o.RetLong()))},
    {kRoot, "dsiSetCategory", kMethod, LATE(Text("Category")), EARLY(f.root->dsiSetCategory(Bstr("Category").get()))},
    {kRoot, "dsiGetCategory", kMethod, LATE(), EARLY(f.root->dsiGetCategory(o.RetBstr()))},
    {kRoot, "dsiSetPresentationTarget", kMethod, LATE(Text("Screen")), EARLY(f.root->dsiSetPresentationTarget(Bstr("Screen").get()))},
    {kRoot, "dsiGetPresentationTarget", kMethod, LATE(), EARLY(f.root->dsiGetPresentationTarget(o.RetBstr()))},
    {kRoot, "dsiSetManager", kMethod, LATE(Text("Manager")), EARLY(f.root->dsiSetManager(Bstr("Manager").get()))},
    {kRoot, "dsiGetManager", kMethod, LATE(), EARLY(f.root->dsiGetManager(o.RetBstr()))},
    {kRoot, "dsiSetCompany", kMethod, LATE(Text("Company")), EARLY(f.root->dsiSetCompany(Bstr("Company").get()))},
    {kRoot, "dsiGetCompany", kMethod, LATE(), EARLY(f.root->dsiGetCompany(o.RetBstr()))},
    {kRoot, "dsiSetNumBytes", kMethod, LATE(I4(1000)), EARLY(f.root->dsiSetNumBytes(1000))},
    {kRoot, "dsiGetNumBytes", kMethod, LATE(), EARLY(f.root->dsiGetNumBytes(o.RetLong()))},
    {kRoot, "dsiSetNumLines", kMethod, LATE(I4(40)), EARLY(f.root->dsiSetNumLines(40))},
    {kRoot, "dsiGetNumLines", kMethod, LATE(), EARLY(f.root->dsiGetNumLines(o.RetLong()))},
    {kRoot, "dsiSetNumParagraphs", kMethod, LATE(I4(8)), EARLY(f.root->dsiSetNumParagraphs(8))},
    {kRoot, "dsiGetNumParagraphs", kMethod, LATE(), EARLY(f.root->dsiGetNumParagraphs(o.RetLong()))},
    {kRoot, "dsiSetNumSlides", kMethod, LATE(I4(5)), EARLY(f.root->dsiSetNumSlides(5))},
    {kRoot, "dsiGetNumSlides", kMethod, LATE(), EARLY(f.root->dsiGetNumSlides(o.RetLong()))},
    {kRoot, "dsiSetNumNotes", kMethod, LATE(I4(4)), EARLY(f.root->dsiSetNumNotes(4))},
    {kRoot, "dsiGetNumNotes", kMethod, LATE(), EARLY(f.root->dsiGetNumNotes(o.RetLong()))},
    {kRoot, "dsiSetNumHiddenSlides", kMethod, LATE(I4(1)), EARLY(f.root->dsiSetNumHiddenSlides(1))},
    {kRoot, "dsiGetNumHiddenSlides", kMethod, LATE(), EARLY(f.root->dsiGetNumHiddenSlides(o.RetLong()))},
    {kRoot, "dsiSetNumMMClips", kMethod, LATE(I4(2)), EARLY(f.root->dsiSetNumMMClips(2))},
    {kRoot, "dsiGetNumMMClips", kMethod, LATE(), EARLY(f.root->dsiGetNumMMClips(o.RetLong()))},
    {kRoot, "dsiOpenDocSummaryInfo", kMethod, LATE(), EARLY(f.root->dsiOpenDocSummaryInfo(o.RetLong()))},
    {kRoot, "dsiSaveDocSummaryInfo", kMethod, LATE(), EARLY(f.root->dsiSaveDocSummaryInfo())},

    // IkStorage: user-defined properties
    {kRoot, "dsiOpenUserSummaryInfo", kMethod, LATE(), EARLY(f.root->dsiOpenUserSummaryInfo(o.RetLong()))},
    {kRoot, "dsiUserSet", kMethod, LATE(I4(1), Text("Owner"), RefVariant(o.Var(Text("me")))), EARLY(f.root->dsiUserSet(1, Bstr("Owner").get(), o.Var(Text("me"))))},
    {kRoot, "dsiUserGet", kMethod, LATE(I4(1)), EARLY(f.root->dsiUserGet(1, o.RetVariant()))},
    {kRoot, "dsiUserAdd", kMethod, LATE(Text("Count"), I4(3)), EARLY(f.root->dsiUserAdd(Bstr("Count").get(), o.In(I4(3)), o.RetLong()))},
    {kRoot, "dsiUserDirectory", kMethod, LATE(I4(1)), EARLY(f.root->dsiUserDirectory(1, o.RetBstr()))},
    {kRoot, "dsiUserDelete", kMethod, LATE(I4(1)), EARLY(f.root->dsiUserDelete(1, o.RetLong()))},
    {kRoot, "dsiUserCount", kMethod, LATE(), EARLY(f.root->dsiUserCount(o.RetLong()))},
    {kRoot, "dsiSaveUserSummaryInfo", kMethod, LATE(), EARLY(f.root->dsiSaveUserSummaryInfo())},
};

std::string Utf8(BSTR b) {
    return b ? u8(std::u16string(reinterpret_cast<const char16_t*>(b), SysStringLen(b))) : std::string();
}

std::string Show(const VARIANT& v) {
    VARIANT text;
    VariantInit(&text);
    std::string shown = "vt " + std::to_string(v.vt);
    if (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) return shown + (v.punkVal ? " object" : " none");
    if (SUCCEEDED(VariantChangeType(&text, const_cast<VARIANT*>(&v), 0, VT_BSTR))) {
        shown += " \"" + Utf8(text.bstrVal) + "\"";
    }
    VariantClear(&text);
    return shown;
}

std::string ShowReferences(const Outcome& o) {
    std::string shown;
    for (SHORT s : o.shorts) shown += "short " + std::to_string(s) + "; ";
    for (BSTR b : o.texts) shown += "text " + Utf8(b) + "; ";
    for (const VARIANT& v : o.variants) shown += Show(v) + "; ";
    return shown;
}

// The pointer-sized integer a result carries (VT_I8 on a 64-bit target).
LONG_PTR PointerSizedOf(const VARIANT& v) { return v.vt == VT_I8 ? static_cast<LONG_PTR>(v.llVal) : v.lVal; }

class LateBinding : public testing::TestWithParam<Row> {};

TEST_P(LateBinding, MatchesTheEarlyBoundCall) {
    const Row& row = GetParam();
    Fixture early, late;
    Outcome byEarly, byLate;

    HRESULT earlyHr = row.early(early, byEarly);
    // A row's arguments are a typical call: it succeeds, unless the member is not served yet.
    EXPECT_TRUE(SUCCEEDED(earlyHr) || earlyHr == E_NOTIMPL) << row.name << std::hex << " early 0x" << earlyHr;
    std::string earlyError = FAILED(earlyHr) ? TakeErrorDescription() : "";
    LateResult got = CallLate(TargetOf(late, row.target), row.name, row.flags, row.late(late, byLate));
    ASSERT_NE(DISP_E_UNKNOWNNAME, got.hr) << row.name;
    ASSERT_NE(DISP_E_MEMBERNOTFOUND, got.hr) << row.name;
    ASSERT_NE(DISP_E_TYPEMISMATCH, got.hr) << row.name << " argument " << got.argErr;
    ASSERT_NE(DISP_E_BADPARAMCOUNT, got.hr) << row.name;

    EXPECT_EQ(FAILED(earlyHr), FAILED(got.MemberResult())) << row.name << std::hex << " early 0x" << earlyHr;
    if (FAILED(earlyHr)) {
        EXPECT_EQ(earlyHr, got.MemberResult()) << row.name;
        EXPECT_EQ(DISP_E_EXCEPTION, got.hr) << row.name;
        EXPECT_EQ(earlyError == "<none>" ? "" : earlyError, got.Description()) << row.name;
    } else {
        EXPECT_EQ(S_OK, got.hr) << row.name;  // a member's S_FALSE is a successful call, S_OK
        if (row.compare == kSame) {
            std::swap(byLate.result, got.result);
            EXPECT_EQ(Show(byEarly.result), Show(byLate.result)) << row.name;
        } else {
            EXPECT_EQ(byEarly.result.vt, got.result.vt) << row.name;
            if (row.compare == kAlikeHandle) {
                early.factory->DeallocateMemoryHandle(PointerSizedOf(byEarly.result));
                late.factory->DeallocateMemoryHandle(PointerSizedOf(got.result));
            }
        }
    }
    EXPECT_EQ(ShowReferences(byEarly), ShowReferences(byLate)) << row.name;
    EXPECT_EQ(early.State(), late.State()) << row.name;
}

// The object and the member (Put for an assignment); a second row of the
// same member gets a number.
std::string RowName(const testing::TestParamInfo<Row>& info) {
    static const char* targets[] = {"kvStorage",  "kStorage",    "SubStorage",     "NewStorage",    "kStream",
                                    "TextStream", "TypedStream", "PictureStream", "ObjectStream"};
    auto name = [](const Row& row) {
        return std::string(targets[row.target]) + "_" + row.name + (row.flags == kPut ? "Put" : "");
    };
    std::string own = name(info.param);
    int earlier = 0;
    for (size_t i = 0; i < info.index; ++i) earlier += name(kRows[i]) == own;
    return earlier ? own + "_" + std::to_string(earlier + 1) : own;
}

INSTANTIATE_TEST_SUITE_P(EveryMember, LateBinding, testing::ValuesIn(kRows), RowName);

// The table names every member of the three interfaces at least once, each
// property in both directions.
TEST(LateBindingTable, CoversEveryMember) {
    struct Interface {
        Target target;
        REFIID iid;
        size_t members;
    };
    const Interface interfaces[] = {{kFactory, IID_IkvStorage, 10}, {kStream, IID_IkStream, 25}, {kRoot, IID_IkStorage, 104}};
    Fixture f;
    for (const Interface& i : interfaces) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(S_OK, TargetOf(f, i.target)->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        size_t own = 0;
        for (UINT k = 0; k < attr->cFuncs; ++k) {
            FUNCDESC* desc = nullptr;
            ASSERT_EQ(S_OK, info->GetFuncDesc(k, &desc));
            BSTR name = nullptr;
            UINT count = 0;
            info->GetNames(desc->memid, &name, 1, &count);
            std::string member = Utf8(name);
            SysFreeString(name);
            bool isPut = desc->invkind == INVOKE_PROPERTYPUT;
            bool inherited = desc->memid >= 0x60000000 && desc->memid < 0x60020000;
            info->ReleaseFuncDesc(desc);
            if (inherited) continue;
            ++own;
            bool found = false;
            for (const Row& row : kRows) {
                Target rowTarget = row.target == kSub || row.target == kFresh ? kRoot
                                   : row.target >= kStream                     ? kStream
                                                                               : row.target;
                found = found || (rowTarget == i.target && member == row.name && (row.flags == kPut) == isPut);
            }
            EXPECT_TRUE(found) << member << (isPut ? " (put)" : "");
        }
        EXPECT_EQ(i.members, own);
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
}

}  // namespace
}  // namespace kvtest
