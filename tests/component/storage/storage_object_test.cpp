// The storage object as a client sees it: validity, names, paths, commit,
// revert and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "support/client.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr LONG kRootMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr LONG kChildMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class StorageObject : public testing::Test {
protected:
    void SetUp() override {
        factory = CreateFactory();
        ASSERT_TRUE(factory);
        path = dir.file("test.cfs");
        Bstr name(path);
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kRootMode | STGM_CREATE, root.out()));
    }

    Ref<IkStorage> Create(IkStorage* parent, const char* name) {
        Ref<IkStorage> child;
        Bstr n(name);
        EXPECT_EQ(S_OK, parent->CreateStorage(n.get(), kChildMode, child.out())) << name;
        return child;
    }

    Ref<IkStorage> Open(IkStorage* from, const std::string& path, HRESULT expected = S_OK) {
        Ref<IkStorage> child;
        Bstr n(path);
        EXPECT_EQ(expected, from->OpenStorage(n.get(), kChildMode, child.out())) << path;
        return child;
    }

    static std::string NameOf(IkStorage* storage) {
        Bstr name;
        EXPECT_EQ(S_OK, storage->get_Name(name.out()));
        return name.utf8();
    }

    TempDir dir;
    std::string path;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root;
};

TEST_F(StorageObject, DirectlyCreatedObjectIsNotValid) {
    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromProgID(OLESTR("kStorage.kStorage"), &clsid));
    Ref<IkStorage> loose;
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IkStorage, loose.out_void()));

    LONG valid = -1;
    EXPECT_EQ(S_OK, loose->IsValid(&valid));
    EXPECT_EQ(0, valid);
    EXPECT_EQ("", NameOf(loose.get()));
    LONG_PTR address = -1;
    EXPECT_EQ(S_OK, loose->GetIStorage(&address));
    EXPECT_EQ(0, address);

    const HRESULT notValid = OwnError(31002);
    const std::string message =
        "This object is not valid.  An instance can only be created from other objects in the kvStg component.";
    LONG mode = 0;
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(notValid, loose->GetMode(&mode));
    IErrorInfo* info = nullptr;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    BSTR source = nullptr;
    GUID guid = GUID_NULL;
    info->GetSource(&source);
    info->GetGUID(&guid);
    EXPECT_EQ(std::string("kStorage.kStorage.1"), u8(reinterpret_cast<const char16_t*>(source)));
    EXPECT_EQ(IID_IkStorage, guid);
    SysFreeString(source);
    info->Release();

    EXPECT_EQ(notValid, loose->Commit(STGC_DEFAULT));
    EXPECT_EQ(message, TakeErrorDescription());
    EXPECT_EQ(notValid, loose->Revert());
    Ref<IUnknown> unknown;
    EXPECT_EQ(notValid, loose->GetMIStorage(unknown.out()));
    EXPECT_FALSE(unknown);
    Ref<IkStream> stream;
    Bstr name("s");
    EXPECT_EQ(notValid, loose->OpenStream(name.get(), kChildMode, stream.out()));
    EXPECT_FALSE(stream);
}

TEST_F(StorageObject, ValidRootAnswersItsAccessors) {
    LONG valid = 0;
    EXPECT_EQ(S_OK, root->IsValid(&valid));
    EXPECT_EQ(1, valid);
    EXPECT_EQ(path, NameOf(root.get()));
    LONG mode = 0;
    EXPECT_EQ(S_OK, root->GetMode(&mode));
    EXPECT_EQ(kRootMode, mode & (STGM_READWRITE | STGM_SHARE_EXCLUSIVE));
    Ref<IUnknown> unknown;
    EXPECT_EQ(S_OK, root->GetMIStorage(unknown.out()));
    ASSERT_TRUE(unknown);
    LONG_PTR address = 0;
    root->GetIStorage(&address);
    Ref<IUnknown> identity;
    reinterpret_cast<IStorage*>(address)->QueryInterface(IID_IUnknown, identity.out_void());
    EXPECT_EQ(unknown.get(), identity.get());
}

TEST_F(StorageObject, PathsSkipEmptyElementsAndKeepTheIntermediateStorages) {
    Ref<IkStorage> a = Create(root.get(), "A");
    Ref<IkStorage> b = Create(a.get(), "B");
    Ref<IkStorage> c = Create(b.get(), "C");
    c.reset();
    b.reset();
    a.reset();

    Ref<IkStorage> viaDoubled = Open(root.get(), "A\\\\B\\");
    ASSERT_TRUE(viaDoubled);
    EXPECT_EQ("B", NameOf(viaDoubled.get()));
    // A is held by the object: it cannot be opened exclusively again.
    Open(root.get(), "A", STG_E_ACCESSDENIED);
    viaDoubled.reset();
    // Released with the object: open again.
    EXPECT_TRUE(Open(root.get(), "A"));

    Ref<IkStorage> deep = Open(root.get(), "A\\B\\C");
    ASSERT_TRUE(deep);
    EXPECT_EQ("C", NameOf(deep.get()));
}

TEST_F(StorageObject, LeadingBackslashStartsAtTheRoot) {
    Ref<IkStorage> a = Create(root.get(), "A");
    Ref<IkStorage> other = Create(root.get(), "Other");
    Ref<IkStorage> inner = Create(a.get(), "Other");  // same name inside A
    inner.reset();
    Ref<IkStorage> top = Create(other.get(), "Marker");
    top.reset();
    other.reset();

    // Relative to A: A\Other (no Marker inside); absolute: the root's Other.
    Ref<IkStorage> relative = Open(a.get(), "Other");
    ASSERT_TRUE(relative);
    Ref<IkStorage> marker = Open(relative.get(), "Marker", STG_E_FILENOTFOUND);
    relative.reset();
    Ref<IkStorage> absolute = Open(a.get(), "\\Other");
    ASSERT_TRUE(absolute);
    EXPECT_TRUE(Open(absolute.get(), "Marker"));
}

TEST_F(StorageObject, RefusesPathsItCannotHoldWithoutOpeningAnything) {
    Ref<IkStorage> a = Create(root.get(), "A");
    a.reset();
    struct Case {
        std::string path;
        HRESULT expected;
    };
    std::string longPath;
    for (int i = 0; i < 30; ++i) longPath += "A\\abcdefghij";
    std::string manyElements;
    for (int i = 0; i < 22; ++i) manyElements += "A\\";
    const Case cases[] = {
        {"", STG_E_INVALIDNAME},
        {"\\\\\\", STG_E_INVALIDNAME},
        {"A\\" + std::string(32, 'x'), STG_E_INVALIDNAME},
        {longPath, STG_E_PATHNOTFOUND},
        {manyElements, STG_E_PATHNOTFOUND},
    };
    for (const Case& c : cases) {
        Open(root.get(), c.path, c.expected);
        EXPECT_TRUE(Open(root.get(), "A")) << "A stayed open after " << c.path;
    }
    Ref<IkStorage> none;
    EXPECT_EQ(STG_E_INVALIDNAME, root->OpenStorage(nullptr, kChildMode, none.out()));
}

TEST_F(StorageObject, CommitThroughAPathCommitsTheStorageThenItsPath) {
    // In a transacted file, a path's intermediate storages are transacted
    // too: only the object's own commit chain makes the change durable.
    root.reset();
    Bstr name(path);
    ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kRootMode | STGM_CREATE | STGM_TRANSACTED, root.out()));
    {
        Ref<IkStorage> a, b;
        Bstr an("A"), bn("B");
        ASSERT_EQ(S_OK, root->CreateStorage(an.get(), kChildMode | STGM_TRANSACTED, a.out()));
        ASSERT_EQ(S_OK, a->CreateStorage(bn.get(), kChildMode | STGM_TRANSACTED, b.out()));
        ASSERT_EQ(S_OK, b->Commit(STGC_DEFAULT));
        ASSERT_EQ(S_OK, a->Commit(STGC_DEFAULT));
        ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    }
    Ref<IkStorage> b;
    Bstr path2("A\\B");
    ASSERT_EQ(S_OK, root->OpenStorage(path2.get(), kChildMode | STGM_TRANSACTED, b.out()));
    Ref<IkStream> stream;
    Bstr sn("data");
    ASSERT_EQ(S_OK, b->CreateStream(sn.get(), kChildMode, stream.out()));
    stream.reset();
    ASSERT_EQ(S_OK, b->Commit(STGC_DEFAULT));  // B into A, then A into the root
    b.reset();
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    root.reset();

    Ref<IkStorage> reopened;
    ASSERT_EQ(S_OK, factory->OpenStorageFile(name.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, reopened.out()));
    Ref<IkStorage> b2;
    ASSERT_EQ(S_OK, reopened->OpenStorage(path2.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, b2.out()));
    Ref<IkStream> found;
    EXPECT_EQ(S_OK, b2->OpenStream(sn.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, found.out()));
}

TEST_F(StorageObject, TransactedRootHidesChangesUntilCommitAndDropsThemOnRevert) {
    root.reset();
    Bstr name(path);
    ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kRootMode | STGM_CREATE, root.out()));
    root.reset();
    const LONG shared = STGM_TRANSACTED | STGM_SHARE_DENY_NONE;
    Ref<IkStorage> writer;
    ASSERT_EQ(S_OK, factory->OpenStorageFile(name.get(), shared | STGM_READWRITE, writer.out()));
    Ref<IkStream> stream;
    Bstr sn("pending");
    ASSERT_EQ(S_OK, writer->CreateStream(sn.get(), kChildMode, stream.out()));
    stream.reset();

    auto visible = [&](const Bstr& stream_name) {
        Ref<IkStorage> look;
        EXPECT_EQ(S_OK, factory->OpenStorageFile(name.get(), shared | STGM_READ, look.out()));
        Ref<IkStream> s;
        return SUCCEEDED(look->OpenStream(stream_name.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, s.out()));
    };
    EXPECT_FALSE(visible(sn));
    ASSERT_EQ(S_OK, writer->Revert());
    ASSERT_EQ(S_OK, writer->Commit(STGC_DEFAULT));
    EXPECT_FALSE(visible(sn));

    ASSERT_EQ(S_OK, writer->CreateStream(sn.get(), kChildMode, stream.out()));
    stream.reset();
    EXPECT_FALSE(visible(sn));
    ASSERT_EQ(S_OK, writer->Commit(STGC_DEFAULT));
    EXPECT_TRUE(visible(sn));
}

TEST_F(StorageObject, NameIsALabelOnly) {
    Ref<IkStorage> a = Create(root.get(), "A");
    Bstr label("Renamed");
    EXPECT_EQ(S_OK, a->put_Name(label.get()));
    EXPECT_EQ("Renamed", NameOf(a.get()));
    a.reset();
    EXPECT_TRUE(Open(root.get(), "A"));
}

TEST_F(StorageObject, InitializingAValidObjectRebindsItCompletely) {
    Ref<IkStorage> a = Create(root.get(), "A");
    Ref<IkStorage> b = Create(root.get(), "B");
    a.reset();
    b.reset();
    Ref<IkStorage> object = Open(root.get(), "A");
    ASSERT_TRUE(object);
    Bstr bn("B");
    ASSERT_EQ(S_OK, object->InitializeStorage(bn.get(), root.get(), root.get(), kChildMode));
    EXPECT_EQ("B", NameOf(object.get()));
    EXPECT_TRUE(Open(root.get(), "A"));  // the first binding was released
    Bstr missing("missing");
    EXPECT_EQ(STG_E_FILENOTFOUND, object->InitializeStorage(missing.get(), root.get(), root.get(), kChildMode));
    LONG valid = 1;
    object->IsValid(&valid);
    EXPECT_EQ(0, valid);
    EXPECT_TRUE(Open(root.get(), "B"));
}

TEST_F(StorageObject, TeardownReleasesEveryPlatformReference) {
    Ref<IkStorage> a = Create(root.get(), "A");
    Ref<IkStorage> b = Create(a.get(), "B");
    Ref<IkStorage> c = Create(b.get(), "C");
    c.reset();
    b.reset();
    a.reset();
    LONG_PTR address = 0;
    root->GetIStorage(&address);
    auto* platform = reinterpret_cast<IStorage*>(address);
    ULONG before = platform->AddRef() - 1;
    platform->Release();
    {
        Ref<IkStorage> deep = Open(root.get(), "A\\B\\C");
        Ref<IUnknown> held;
        deep->GetMIStorage(held.out());
    }
    ULONG after = platform->AddRef() - 1;
    platform->Release();
    EXPECT_EQ(before, after);
    // Every storage of the path is free again.
    Ref<IkStorage> again = Open(root.get(), "A");
    ASSERT_TRUE(again);
    EXPECT_TRUE(Open(again.get(), "B"));
    again.reset();
    root.reset();
    // The file itself is closed: it opens exclusively.
    Bstr name(path);
    Ref<IkStorage> reopened;
    EXPECT_EQ(S_OK, factory->OpenStorageFile(name.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, reopened.out()));
}


// Clients release objects in any order. Root, child, grandchild and a stream
// below each of the two are released in every one of the 120 orders; after
// each release the storage objects still held keep working, paths from the
// root included. A stream keeps no storage alive: it works while the storage
// object it came from is held, answers STG_E_REVERTED once no storage object
// of its file is, and in between answers as the platform does (ours keeps it
// working, others revert it). At the end the file holds every write that
// succeeded and is closed.
TEST_F(StorageObject, EveryReleaseOrderLeavesTheObjectsStillHeldWorking) {
    root.reset();
    std::array<int, 5> order = {0, 1, 2, 3, 4};
    int round = 0;
    do {
        const std::string file = dir.file("order" + std::to_string(round++) + ".cfs");
        Bstr fileName(file);
        Ref<IkStorage> r;
        ASSERT_EQ(S_OK, factory->CreateStorageFile(fileName.get(), kRootMode | STGM_CREATE, r.out()));
        Create(r.get(), "Spare").reset();
        Ref<IkStorage> c = Create(r.get(), "C");
        Ref<IkStorage> g = Create(c.get(), "G");
        Ref<IkStream> sc, sg;
        Bstr scName("SC"), sgName("SG");
        ASSERT_EQ(S_OK, c->CreateStream(scName.get(), kChildMode, sc.out()));
        ASSERT_EQ(S_OK, g->CreateStream(sgName.get(), kChildMode, sg.out()));
        IkStorage* storages[3] = {r.get(), c.get(), g.get()};
        IkStream* streams[2] = {sc.get(), sg.get()};
        LONG written[2] = {0, 0};
        auto exercise = [&](const std::string& when) {
            bool storageHeld = false;
            for (IkStorage* s : storages) {
                if (s == nullptr) continue;
                storageHeld = true;
                Ref<IkStorage> spare = Open(s, "\\Spare");
                EXPECT_TRUE(spare) << when;
            }
            for (int i = 0; i < 2; ++i) {
                if (streams[i] == nullptr) continue;
                const char byte = 'x';
                HRESULT hr = streams[i]->PutBlock(-1, 1, reinterpret_cast<LONG_PTR>(&byte));
                const bool parentHeld = storages[i + 1] != nullptr;  // C for SC, G for SG
                if (parentHeld) {
                    EXPECT_EQ(S_OK, hr) << when;
                } else if (!storageHeld) {
                    EXPECT_EQ(STG_E_REVERTED, hr) << when;
                } else {
                    EXPECT_TRUE(hr == S_OK || hr == STG_E_REVERTED) << when << ": " << hr;
                }
                if (hr == S_OK) ++written[i];
            }
        };
        exercise("with everything held");
        std::string released;
        for (int which : order) {
            released += "RCGsS"[which];
            switch (which) {
                case 0: r.reset(); storages[0] = nullptr; break;
                case 1: c.reset(); storages[1] = nullptr; break;
                case 2: g.reset(); storages[2] = nullptr; break;
                case 3: sc.reset(); streams[0] = nullptr; break;
                case 4: sg.reset(); streams[1] = nullptr; break;
            }
            exercise("after releasing " + released);
        }
        // The streams are as long as their writes that succeeded.
        constexpr LONG kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
        Ref<IkStorage> reopened;
        ASSERT_EQ(S_OK, factory->OpenStorageFile(fileName.get(), kRead, reopened.out())) << released;
        Ref<IkStorage> rc, rg;
        Bstr cName("C"), gName("G");
        ASSERT_EQ(S_OK, reopened->OpenStorage(cName.get(), kRead, rc.out()));
        ASSERT_EQ(S_OK, rc->OpenStorage(gName.get(), kRead, rg.out()));
        Ref<IkStream> rsc, rsg;
        ASSERT_EQ(S_OK, rc->OpenStream(scName.get(), kRead, rsc.out()));
        ASSERT_EQ(S_OK, rg->OpenStream(sgName.get(), kRead, rsg.out()));
        LONG size = -1;
        EXPECT_EQ(S_OK, rsc->GetSize(&size));
        EXPECT_EQ(written[0], size) << released;
        EXPECT_EQ(S_OK, rsg->GetSize(&size));
        EXPECT_EQ(written[1], size) << released;
        EXPECT_GE(written[0], 1);
    } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace kvtest
