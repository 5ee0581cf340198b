// Storage elements as a client sees them: listing, streams and
// sub-storages, destroy, rename, move, copy, class ids and times.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr LONG kExclusive = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class StorageElements : public testing::Test {
protected:
    void SetUp() override {
        factory = CreateFactory();
        ASSERT_TRUE(factory);
        Bstr name(dir.file("elements.cfs"));
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
    }

    void AddStream(IkStorage* storage, const char* name) {
        Ref<IkStream> s;
        Bstr n(name);
        ASSERT_EQ(S_OK, storage->CreateStream(n.get(), kExclusive, s.out())) << name;
    }
    Ref<IkStorage> AddStorage(IkStorage* storage, const char* name) {
        Ref<IkStorage> s;
        Bstr n(name);
        EXPECT_EQ(S_OK, storage->CreateStorage(n.get(), kExclusive, s.out())) << name;
        return s;
    }

    struct Entry {
        HRESULT hr;
        SHORT type;
        std::string name;
        bool nameIsNull;
    };
    Entry Dir(IkStorage* storage, LONG index) {
        Entry e{};
        e.type = 99;
        Bstr name;
        e.hr = storage->Directory(index, &e.type, name.out());
        e.nameIsNull = name.get() == nullptr;
        e.name = name.utf8();
        return e;
    }
    Entry Enum(IkStorage* storage, LONG position) {
        Entry e{};
        e.type = 99;
        Bstr name;
        e.hr = storage->EnumDirectory(position, &e.type, name.out());
        e.nameIsNull = name.get() == nullptr;
        e.name = name.utf8();
        return e;
    }
    std::set<std::string> ListAll(IkStorage* storage) {
        std::set<std::string> names;
        for (Entry e = Enum(storage, KVSTG_STG_ENUM_START); e.hr == S_OK; e = Enum(storage, KVSTG_STG_ENUM_NEXT)) {
            names.insert(e.name);
        }
        return names;
    }

    TempDir dir;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root;
};

TEST_F(StorageElements, DirectoryListsByIndex) {
    AddStream(root.get(), "one");
    AddStorage(root.get(), "two");
    AddStream(root.get(), "three");
    std::set<std::string> seen;
    for (LONG i = 0; i < 3; ++i) {
        Entry e = Dir(root.get(), i);
        ASSERT_EQ(S_OK, e.hr) << i;
        EXPECT_EQ(e.name == "two" ? STGTY_STORAGE : STGTY_STREAM, e.type) << e.name;
        seen.insert(e.name);
    }
    EXPECT_EQ((std::set<std::string>{"one", "two", "three"}), seen);

    Entry end = Dir(root.get(), 3);
    EXPECT_EQ(S_FALSE, end.hr);
    EXPECT_TRUE(end.nameIsNull);
    EXPECT_EQ(0, end.type);
    EXPECT_EQ(OwnError(31001), Dir(root.get(), 4).hr);
    EXPECT_EQ(OwnError(31001), Dir(root.get(), -1).hr);
    EXPECT_EQ(S_OK, Dir(root.get(), 2).hr);  // the listing recovers after going stale
}

TEST_F(StorageElements, EnumDirectoryReturnsEachElementOnceThenNone) {
    const std::vector<std::string> names = {"a", "bb", "ccc", "dddd"};
    for (const std::string& n : names) AddStream(root.get(), n.c_str());
    std::multiset<std::string> seen;
    Entry e = Enum(root.get(), KVSTG_STG_ENUM_START);
    while (e.hr == S_OK) {
        seen.insert(e.name);
        e = Enum(root.get(), KVSTG_STG_ENUM_NEXT);
    }
    EXPECT_EQ(S_FALSE, e.hr);
    EXPECT_EQ(KVSTG_STG_TYPE_NONE, e.type);
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), seen);
}

TEST_F(StorageElements, CreatingAStreamRestartsAListingOpeningOneDoesNot) {
    AddStream(root.get(), "a");
    AddStream(root.get(), "b");
    AddStream(root.get(), "c");
    Entry first = Enum(root.get(), KVSTG_STG_ENUM_START);
    Entry second = Enum(root.get(), KVSTG_STG_ENUM_NEXT);
    ASSERT_EQ(S_OK, second.hr);

    Ref<IkStream> opened;
    Bstr a("a");
    ASSERT_EQ(S_OK, root->OpenStream(a.get(), kExclusive, opened.out()));
    Entry third = Enum(root.get(), KVSTG_STG_ENUM_NEXT);
    ASSERT_EQ(S_OK, third.hr);
    EXPECT_NE(first.name, third.name);
    EXPECT_NE(second.name, third.name);

    AddStream(root.get(), "d");
    Entry restarted = Enum(root.get(), KVSTG_STG_ENUM_NEXT);
    ASSERT_EQ(S_OK, restarted.hr);
    EXPECT_EQ(Dir(root.get(), 0).name, restarted.name);
}

TEST_F(StorageElements, DirectoryLeavesTheEnumeratorBehindItsElement) {
    for (const char* n : {"a", "b", "c", "d"}) AddStream(root.get(), n);
    std::string atTwo = Dir(root.get(), 2).name;
    Dir(root.get(), 1);
    EXPECT_EQ(atTwo, Enum(root.get(), KVSTG_STG_ENUM_NEXT).name);
}

TEST_F(StorageElements, StreamsKnowTheirNames) {
    Ref<IkStream> stream;
    Bstr n("Named stream");
    ASSERT_EQ(S_OK, root->CreateStream(n.get(), kExclusive, stream.out()));
    LONG valid = 0;
    stream->get_IsValid(&valid);
    EXPECT_EQ(1, valid);
    Bstr got;
    stream->get_Name(got.out());
    EXPECT_EQ("Named stream", got.utf8());
    Bstr label("label");
    stream->put_Name(label.get());
    stream->get_Name(got.out());
    EXPECT_EQ("label", got.utf8());
    EXPECT_EQ((std::set<std::string>{"Named stream"}), ListAll(root.get()));

    Ref<IkStream> missing;
    Bstr m("missing");
    EXPECT_EQ(STG_E_FILENOTFOUND, root->OpenStream(m.get(), kExclusive, missing.out()));
    EXPECT_FALSE(missing);
}

TEST_F(StorageElements, CreateStorageTakesOneNameAndThePlatformJudgesIt) {
    Ref<IkStorage> child;
    Bstr withSlash("A\\B");
    EXPECT_EQ(STG_E_INVALIDNAME, root->CreateStorage(withSlash.get(), kExclusive, child.out()));
    EXPECT_FALSE(child);
    Bstr tooLong(std::string(32, 'n'));
    EXPECT_EQ(STG_E_INVALIDNAME, root->CreateStorage(tooLong.get(), kExclusive, child.out()));
}

TEST_F(StorageElements, LeadingBackslashFromASubStorageOpensFromTheRoot) {
    Ref<IkStorage> a = AddStorage(root.get(), "A");
    Ref<IkStorage> top = AddStorage(root.get(), "Top");
    top.reset();
    Ref<IkStorage> found;
    Bstr absolute("\\Top");
    EXPECT_EQ(S_OK, a->OpenStorage(absolute.get(), kExclusive, found.out()));
    Bstr relative("Top");
    Ref<IkStorage> notThere;
    EXPECT_EQ(STG_E_FILENOTFOUND, a->OpenStorage(relative.get(), kExclusive, notThere.out()));
}

TEST_F(StorageElements, DestroyAndRename) {
    AddStream(root.get(), "old");
    AddStream(root.get(), "gone");
    Bstr oldName("old"), newName("new"), gone("gone");
    EXPECT_EQ(S_OK, root->RenameElement(oldName.get(), newName.get()));
    EXPECT_EQ(S_OK, root->DestroyElement(gone.get()));
    EXPECT_EQ((std::set<std::string>{"new"}), ListAll(root.get()));
    EXPECT_EQ(STG_E_FILENOTFOUND, root->DestroyElement(gone.get()));
}

TEST_F(StorageElements, MoveAndCopyBetweenStoragesAndFiles) {
    AddStream(root.get(), "mover");
    AddStream(root.get(), "copier");
    Ref<IkStorage> dest = AddStorage(root.get(), "dest");
    Bstr mover("mover"), copier("copier"), renamed("renamed");
    EXPECT_EQ(S_OK, root->MoveElementTo(mover.get(), nullptr, dest.get(), KVSTG_STG_MOVE_MOVE));
    EXPECT_EQ(S_OK, root->MoveElementTo(copier.get(), renamed.get(), dest.get(), KVSTG_STG_MOVE_COPY));
    EXPECT_EQ((std::set<std::string>{"copier", "dest"}), ListAll(root.get()));
    EXPECT_EQ((std::set<std::string>{"mover", "renamed"}), ListAll(dest.get()));

    Ref<IkStorage> other;
    Bstr otherName(dir.file("other.cfs"));
    ASSERT_EQ(S_OK, factory->CreateStorageFile(otherName.get(), kExclusive | STGM_CREATE, other.out()));
    EXPECT_EQ(S_OK, dest->CopyTo(other.get()));
    EXPECT_EQ((std::set<std::string>{"mover", "renamed"}), ListAll(other.get()));

    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromProgID(OLESTR("kStorage.kStorage"), &clsid));
    Ref<IkStorage> loose;
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IkStorage, loose.out_void()));
    EXPECT_TRUE(FAILED(root->CopyTo(loose.get())));
}

TEST_F(StorageElements, ClassIdTravelsThroughClientMemory) {
    const CLSID written = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(S_OK, root->SetClass(reinterpret_cast<LONG_PTR>(&written)));
    unsigned char back[16];
    std::memset(back, 0xEE, sizeof back);
    ASSERT_EQ(S_OK, root->GetClass(reinterpret_cast<LONG_PTR>(back)));
    EXPECT_EQ(0, std::memcmp(&written, back, sizeof back));
    EXPECT_EQ(E_POINTER, root->GetClass(0));
}

TEST_F(StorageElements, TimesOfStoragesAndTheirEdgeCases) {
    Ref<IkStorage> sub = AddStorage(root.get(), "sub");
    // 2020-02-29 12:34:56
    const DATE created = 43890.0 + (12 * 3600 + 34 * 60 + 56) / 86400.0;
    const DATE modified = created + 1.0;
    const DATE accessed = created + 2.0;
    Bstr name("sub");
    ASSERT_EQ(S_OK, root->SetElementTimes(name.get(), created, modified, accessed));
    DATE c = 0, m = 0;
    ASSERT_EQ(S_OK, sub->GetCreationDate(&c));
    ASSERT_EQ(S_OK, sub->GetLastModifyDate(&m));
    EXPECT_NEAR(created, c, 1e-9);
    EXPECT_NEAR(modified, m, 1e-9);

    // A zero date cannot be converted: nothing changes.
    EXPECT_EQ(OwnError(30008), root->SetElementTimes(name.get(), created, 0.0, accessed));
    ASSERT_EQ(S_OK, sub->GetLastModifyDate(&m));
    EXPECT_NEAR(modified, m, 1e-9);

    // A new sub-storage with no times at all.
    Ref<IkStorage> fresh = AddStorage(root.get(), "fresh");
    FILETIME zero = {0, 0};
    LONG_PTR address = 0;
    root->GetIStorage(&address);
    ASSERT_EQ(S_OK, reinterpret_cast<IStorage*>(address)->SetElementTimes(OLESTR("fresh"), &zero, &zero, &zero));
    DATE a = 5;
    EXPECT_EQ(S_OK, fresh->GetLastAccessDate(&a));
    EXPECT_EQ(0.0, a);
    DATE cz = 5;
    EXPECT_EQ(OwnError(30008), fresh->GetCreationDate(&cz));
    EXPECT_EQ(0.0, cz);
}

}  // namespace
}  // namespace kvtest
