// The factory as a client sees it: files, memory blocks, compaction and
// dates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/client.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr LONG kExclusive = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class Factory : public testing::Test {
protected:
    void SetUp() override {
        factory = CreateFactory();
        ASSERT_TRUE(factory);
    }

    // Writes `bytes` into a new stream `name` of `storage`.
    static void PutStream(IkStorage* storage, const char* name, const std::string& bytes) {
        Ref<IkStream> stream;
        Bstr n(name);
        ASSERT_EQ(S_OK, storage->CreateStream(n.get(), kExclusive, stream.out()));
        ASSERT_EQ(S_OK, stream->PutBlock(0, static_cast<LONG>(bytes.size()), reinterpret_cast<LONG_PTR>(bytes.data())));
    }

    static std::string GetStream(IkStorage* storage, const char* name) {
        Ref<IkStream> stream;
        Bstr n(name);
        EXPECT_EQ(S_OK, storage->OpenStream(n.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, stream.out()));
        if (!stream) return "<missing>";
        LONG size = 0;
        stream->GetSize(&size);
        LONG_PTR block = 0;
        EXPECT_EQ(S_OK, stream->GetBlock(0, size, &block));
        return std::string(reinterpret_cast<const char*>(block), static_cast<size_t>(size));
    }

    TempDir dir;
    Ref<IkvStorage> factory;
};

TEST_F(Factory, FileRootIsNamedWithTheWholeFileName) {
    std::string path = dir.file("named.cfs");
    Bstr name(path);
    Ref<IkStorage> root;
    ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
    root.reset();
    ASSERT_EQ(S_OK, factory->OpenStorageFile(name.get(), kExclusive, root.out()));
    Bstr got;
    root->get_Name(got.out());
    EXPECT_EQ(path, got.utf8());
}

TEST_F(Factory, PlatformFailuresPassThroughWithoutAnObject) {
    Bstr missing(dir.file("missing.cfs"));
    Ref<IkStorage> root;
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(STG_E_FILENOTFOUND, factory->OpenStorageFile(missing.get(), kExclusive, root.out()));
    EXPECT_FALSE(root);
    EXPECT_EQ("<none>", TakeErrorDescription());
}

TEST_F(Factory, IsStorageFileAnswersPerKindOfFile) {
    std::string text = dir.file("plain.txt");
    std::ofstream(text) << "not a compound file, just text\n";
    std::string compound = dir.file("real.cfs");
    {
        Bstr name(compound);
        Ref<IkStorage> root;
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
    }
    LONG answer = 7;
    Bstr t(text), c(compound), m(dir.file("missing"));
    EXPECT_EQ(S_FALSE, factory->IsStorageFile(t.get(), &answer));
    EXPECT_EQ(0, answer);
    EXPECT_EQ(S_OK, factory->IsStorageFile(c.get(), &answer));
    EXPECT_EQ(1, answer);
    answer = 7;
    EXPECT_EQ(STG_E_FILENOTFOUND, factory->IsStorageFile(m.get(), &answer));
    EXPECT_EQ(7, answer);
}

TEST_F(Factory, MemoryBlockKeepsItsCompoundFileAcrossOpenings) {
    LONG_PTR handle = 0;
    ASSERT_EQ(S_OK, factory->AllocateMemoryHandle(&handle));
    ASSERT_NE(0, handle);
    LONG answer = 7;
    EXPECT_EQ(S_FALSE, factory->IsStorageMemory(handle, &answer));
    EXPECT_EQ(0, answer);

    Bstr label("in memory");
    {
        Ref<IkStorage> root;
        ASSERT_EQ(S_OK, factory->CreateStorageMemory(label.get(), kExclusive | STGM_CREATE, handle, root.out()));
        PutStream(root.get(), "greeting", "hello, memory");
        ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
        Bstr got;
        root->get_Name(got.out());
        EXPECT_EQ("in memory", got.utf8());
    }
    EXPECT_EQ(S_OK, factory->IsStorageMemory(handle, &answer));
    EXPECT_EQ(1, answer);
    {
        Ref<IkStorage> root;
        ASSERT_EQ(S_OK, factory->OpenStorageMemory(label.get(), kExclusive, handle, root.out()));
        EXPECT_EQ("hello, memory", GetStream(root.get(), "greeting"));
    }
    EXPECT_EQ(S_OK, factory->DeallocateMemoryHandle(handle));
    // The freed handle is refused, not followed.
    Ref<IkStorage> root;
    EXPECT_TRUE(FAILED(factory->OpenStorageMemory(label.get(), kExclusive, handle, root.out())));
    EXPECT_FALSE(root);
    EXPECT_EQ(OwnError(30008), factory->DeallocateMemoryHandle(handle));
}

// A handle is pointer-sized, as the platform's handles are on a 64-bit target,
// and reaches the platform whole: a value that differs from a live handle only
// above bit 31 names no block (our platform's handles all lie below 2^31) and
// is refused by every member, never taken for the live one.
TEST_F(Factory, HandlesReachThePlatformWhole) {
#if defined(_WIN32)
    GTEST_SKIP() << "the platform's answer to an invented handle is undefined here";
#endif
    if (sizeof(LONG_PTR) < 8) GTEST_SKIP() << "a 32-bit handle has no bits above 31";
    LONG_PTR handle = 0;
    ASSERT_EQ(S_OK, factory->AllocateMemoryHandle(&handle));
    const LONG_PTR invented = static_cast<LONG_PTR>(handle + (int64_t{1} << 32));
    Bstr label("m");

    LONG answer = 7;
    EXPECT_TRUE(FAILED(factory->IsStorageMemory(invented, &answer)));
    EXPECT_EQ(7, answer);
    Ref<IkStorage> root;
    EXPECT_TRUE(FAILED(factory->CreateStorageMemory(label.get(), kExclusive | STGM_CREATE, invented, root.out())));
    EXPECT_FALSE(root);
    EXPECT_EQ(OwnError(30008), factory->DeallocateMemoryHandle(invented));

    // The live block was neither written nor freed.
    EXPECT_EQ(S_FALSE, factory->IsStorageMemory(handle, &answer));
    ASSERT_EQ(S_OK, factory->CreateStorageMemory(label.get(), kExclusive | STGM_CREATE, handle, root.out()));
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    root.reset();
    EXPECT_TRUE(FAILED(factory->OpenStorageMemory(label.get(), kExclusive, invented, root.out())));
    EXPECT_FALSE(root);
    EXPECT_EQ(S_OK, factory->IsStorageMemory(handle, &answer));
    EXPECT_EQ(S_OK, factory->DeallocateMemoryHandle(handle));
}

TEST_F(Factory, HandleZeroGivesNoObjectAndNoError) {
    Bstr label("x");
    Ref<IkStorage> root;
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(S_FALSE, factory->CreateStorageMemory(label.get(), kExclusive | STGM_CREATE, 0, root.out()));
    EXPECT_FALSE(root);
    EXPECT_EQ(S_FALSE, factory->OpenStorageMemory(label.get(), kExclusive, 0, root.out()));
    EXPECT_EQ("<none>", TakeErrorDescription());
    EXPECT_EQ(S_OK, factory->DeallocateMemoryHandle(0));
    LONG answer = 7;
    EXPECT_EQ(S_FALSE, factory->IsStorageMemory(0, &answer));
    EXPECT_EQ(0, answer);
}

TEST_F(Factory, CompressKeepsEveryElementAndLeavesNoTemporaryFile) {
    std::string path = dir.file("fragmented.cfs");
    Bstr name(path);
    {
        Ref<IkStorage> root;
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
        for (int i = 0; i < 20; ++i) PutStream(root.get(), ("s" + std::to_string(i)).c_str(), std::string(5000 + i, char('a' + i)));
        for (int i = 0; i < 20; i += 2) {
            Bstr n("s" + std::to_string(i));
            ASSERT_EQ(S_OK, root->DestroyElement(n.get()));
        }
        Ref<IkStorage> sub;
        Bstr sn("sub");
        ASSERT_EQ(S_OK, root->CreateStorage(sn.get(), kExclusive, sub.out()));
        PutStream(sub.get(), "small", "tiny");
    }
    auto before = std::filesystem::file_size(path);
    ASSERT_EQ(S_OK, factory->CompressStorageFile(name.get()));
    EXPECT_LT(std::filesystem::file_size(path), before);
    EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(dir.path()), {}));

    Ref<IkStorage> root;
    ASSERT_EQ(S_OK, factory->OpenStorageFile(name.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, root.out()));
    for (int i = 1; i < 20; i += 2) {
        EXPECT_EQ(std::string(5000 + i, char('a' + i)), GetStream(root.get(), ("s" + std::to_string(i)).c_str()));
    }
    Ref<IkStorage> sub;
    Bstr sn("sub");
    ASSERT_EQ(S_OK, root->OpenStorage(sn.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, sub.out()));
    EXPECT_EQ("tiny", GetStream(sub.get(), "small"));
}

TEST_F(Factory, CompressWorksInAFolderWithAccents) {
    // The folder's name is given in UTF-16 and reaches the file system
    // through the platform's narrow file calls too.
    std::filesystem::path folder = std::filesystem::path(dir.path()) / std::filesystem::path(u"Caf\u00e9 r\u00e9sum\u00e9s");
    std::filesystem::create_directories(folder);
    std::u16string file = (folder / "notes.cfs").u16string();
    KvBstr name(reinterpret_cast<const OLECHAR*>(file.c_str()));
    {
        Ref<IkStorage> root;
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
        PutStream(root.get(), "kept", "still here");
    }
    ASSERT_EQ(S_OK, factory->CompressStorageFile(name.get()));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"notes.cfs"}, names);
    Ref<IkStorage> root;
    ASSERT_EQ(S_OK, factory->OpenStorageFile(name.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, root.out()));
    EXPECT_EQ("still here", GetStream(root.get(), "kept"));
}

TEST_F(Factory, CompressRefusesWhatItCannotDoAndLeavesTheFileAlone) {
    std::string text = dir.file("plain.txt");
    std::ofstream(text) << "plain text";
    Bstr t(text);
    EXPECT_EQ(S_FALSE, factory->CompressStorageFile(t.get()));
    std::ifstream in(text);
    EXPECT_EQ("plain text", std::string(std::istreambuf_iterator<char>(in), {}));

    // A file held open exclusively cannot be read for the copy: the failure
    // is reported and no temporary file stays behind.
    std::string path = dir.file("busy.cfs");
    Bstr name(path);
    Ref<IkStorage> holder;
    ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, holder.out()));
    PutStream(holder.get(), "kept", "kept bytes");
    ASSERT_EQ(S_OK, holder->Commit(STGC_DEFAULT));
    EXPECT_TRUE(FAILED(factory->CompressStorageFile(name.get())));
    EXPECT_EQ(2u, std::distance(std::filesystem::directory_iterator(dir.path()), {}));
    EXPECT_EQ("kept bytes", GetStream(holder.get(), "kept"));
}

TEST_F(Factory, ConvertToLocalTimeWorksInTheDosRangeOnly) {
    DATE local = -1;
    EXPECT_EQ(OwnError(30008), factory->ConvertToLocalTime(28900.5, &local));  // 1979
    EXPECT_EQ(-1, local);
    ASSERT_EQ(S_OK, factory->ConvertToLocalTime(45429.0 + 31.0 / 86400.0, &local));
    double seconds = std::round((local - std::floor(local)) * 86400.0);
    EXPECT_EQ(0, static_cast<long long>(seconds) % 2);
}

}  // namespace
}  // namespace kvtest
