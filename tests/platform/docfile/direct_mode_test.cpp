// Direct mode through the public interfaces, on files and on memory blocks.
#include "test_util.h"

#include <cstring>

using namespace kvtest;

namespace {

class DirectMode : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("a.cfb");
    std::u16string wpath = u16(path);
};

TEST_F(DirectMode, StreamsAndStoragesSurviveReopen) {
    const auto big = pattern(100000, 7), small = pattern(100, 3);
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(wpath.c_str(), kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"Big", big);
        write_stream(root.get(), u"small", small);
        Ptr<IStorage> sub;
        ASSERT_EQ(root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"inner", small);
    }
    EXPECT_EQ(StgIsStorageFile(wpath.c_str()), S_OK);
    EXPECT_TRUE(check_file(path).empty()) << ::testing::PrintToString(check_file(path));
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(wpath.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"Big"), big);
    EXPECT_EQ(read_stream(root.get(), u"small"), small);
    Ptr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage(u"Sub", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put()), S_OK);
    EXPECT_EQ(read_stream(sub.get(), u"inner"), small);
    EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"Big", u"Sub", u"small"}));
}

TEST_F(DirectMode, MemoryBlockRoundTrip) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_NODISCARD | GMEM_SHARE, 0);
    ASSERT_NE(h, nullptr);
    const auto data = pattern(5000, 11);
    {
        Ptr<ILockBytes> lb;
        ASSERT_EQ(CreateILockBytesOnHGlobal(h, FALSE, lb.put()), S_OK);
        EXPECT_EQ(StgIsStorageILockBytes(lb.get()), S_FALSE);
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(lb.get(), kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"data", data);
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    Ptr<ILockBytes> lb;
    ASSERT_EQ(CreateILockBytesOnHGlobal(h, FALSE, lb.put()), S_OK);
    EXPECT_EQ(StgIsStorageILockBytes(lb.get()), S_OK);
    EXPECT_TRUE(check_lockbytes(lb.get()).empty());
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorageOnILockBytes(lb.get(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"data"), data);
    root.reset();
    lb.reset();
    EXPECT_EQ(GlobalFree(h), nullptr);
}

}  // namespace
