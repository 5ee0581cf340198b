// Version 4 files past 2 GiB and 4 GiB, made sparse by moving the pager's
// end of file instead of writing gigabytes.
#include "test_util.h"

#include "docfile/byte_store.h"
#include "docfile/docfile.h"

#include <sys/stat.h>

using namespace kvtest;

namespace {

struct Made {
    TempDir dir;
    std::string path = dir.file("large.cfb");
};

// A version 4 file whose new sectors start at `first_new`, with one stream.
HRESULT make_file(const std::string& path, uint16_t version, uint32_t first_new, const std::vector<uint8_t>& data,
                  uint32_t* range_lock) {
    kvcfb::ComRef<ILockBytes> lb;
    if (HRESULT hr = kvcfb::open_file_lockbytes(path, kvcfb::FileOpen::create_truncate, lb.put()); FAILED(hr)) return hr;
    kvcfb::Ref<kvcfb::Docfile> doc;
    if (HRESULT hr = kvcfb::Docfile::create(lb.get(), version, &doc); FAILED(hr)) return hr;
    doc->pager().raise_high_water(first_new);
    *range_lock = doc->pager().range_lock_sector();
    uint32_t id;
    if (HRESULT hr = doc->create_entry(0, u"data", kvcfb::kTypeStream, &id); FAILED(hr)) return hr;
    if (HRESULT hr = doc->stream_write(id, 0, data.data(), data.size()); FAILED(hr)) return hr;
    return doc->commit(false);
}

TEST(LargeFile, TheRangeLockSectorIsNeverAllocated) {
    Made m;
    const auto data = pattern(64 * 4096, 3);  // 64 sectors, across the range-lock sector
    uint32_t rl = 0;
    ASSERT_EQ(make_file(m.path, 4, 524286 - 20, data, &rl), S_OK);
    ASSERT_EQ(rl, 524286u);  // offset 0x7FFFF000: the sector holding 0x7FFFFF00..0x7FFFFFFF
    // The stream's chain steps over it; the FAT marks it used so no writer takes it.
    kvcfb::ComRef<ILockBytes> lb;
    ASSERT_EQ(kvcfb::open_file_lockbytes(m.path, kvcfb::FileOpen::read_only, lb.put()), S_OK);
    kvcfb::Ref<kvcfb::Docfile> doc;
    ASSERT_EQ(kvcfb::Docfile::open(lb.get(), false, &doc), S_OK);
    uint32_t next = 0;
    ASSERT_EQ(doc->pager().next(rl, &next), S_OK);
    EXPECT_EQ(next, kvcfb::kEndOfChain);
    uint32_t id;
    ASSERT_EQ(doc->find(0, u"data", &id), S_OK);
    uint32_t s = doc->dir().at(id).start;
    for (int i = 0; i < 64; ++i) {
        ASSERT_NE(s, rl);
        ASSERT_EQ(doc->pager().next(s, &s), S_OK);
    }
    doc = kvcfb::Ref<kvcfb::Docfile>();
    lb = kvcfb::ComRef<ILockBytes>();
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(u16(m.path).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"data"), data);
    EXPECT_TRUE(check_file(m.path).empty()) << ::testing::PrintToString(check_file(m.path));
}

TEST(LargeFile, BeyondFourGigabytesInVersionFour) {
    Made m;
    const auto data = pattern(10000, 4);
    uint32_t rl = 0;
    const uint32_t first = 1100000;  // sector offsets past 4 GiB; FAT needs a DIFAT
    ASSERT_EQ(make_file(m.path, 4, first, data, &rl), S_OK);
    struct stat sb;
    ASSERT_EQ(::stat(m.path.c_str(), &sb), 0);
    EXPECT_GT(uint64_t(sb.st_size), uint64_t(4) << 30);
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(u16(m.path).c_str(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
        EXPECT_EQ(read_stream(root.get(), u"data"), data);
        // New data now reuses the free sectors below, never the range-lock one.
        for (int i = 0; i < 8; ++i) write_stream(root.get(), u16("more" + std::to_string(i)).c_str(), pattern(70000, i));
    }
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(u16(m.path).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(read_stream(root.get(), u16("more" + std::to_string(i)).c_str()), pattern(70000, i));
    EXPECT_TRUE(check_file(m.path).empty()) << ::testing::PrintToString(check_file(m.path));
}

TEST(LargeFile, VersionThreeStopsAtTwoGigabytes) {
    Made m;
    uint32_t rl = 0;
    EXPECT_EQ(make_file(m.path, 3, 4194302, pattern(1000), &rl), STG_E_DOCFILETOOLARGE);
}

}  // namespace
