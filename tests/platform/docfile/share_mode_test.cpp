// Access and share modes between two openings of one file. Each opening has
// its own file description, so these are the locks another process meets.
#include "test_util.h"

using namespace kvtest;

namespace {

constexpr DWORD T = STGM_TRANSACTED;
constexpr DWORD kR = STGM_READ, kW = STGM_READWRITE;
constexpr DWORD kNone = STGM_SHARE_DENY_NONE, kDenyW = STGM_SHARE_DENY_WRITE, kDenyR = STGM_SHARE_DENY_READ,
                kExcl = STGM_SHARE_EXCLUSIVE;

struct Pair {
    DWORD first, second;
    HRESULT expect;
};

TEST(ShareModes, TableOfSecondOpenings) {
    const Pair table[] = {
        {kW | kExcl, kR | kDenyW, STG_E_SHAREVIOLATION},
        {kW | kExcl, T | kR | kNone, STG_E_SHAREVIOLATION},
        {kR | kDenyW, kR | kDenyW, S_OK},
        {kR | kDenyW, T | kR | kNone, S_OK},
        {kR | kDenyW, T | kW | kNone, STG_E_SHAREVIOLATION},
        {kR | kDenyW, kW | kExcl, STG_E_SHAREVIOLATION},
        {T | kW | kNone, T | kW | kNone, S_OK},
        {T | kW | kNone, T | kR | kNone, S_OK},
        {T | kW | kNone, kR | kDenyW, STG_E_SHAREVIOLATION},
        {T | kW | kNone, T | kR | kDenyR, STG_E_SHAREVIOLATION},
        {T | kW | kDenyW, T | kR | kNone, S_OK},
        {T | kW | kDenyW, T | kW | kNone, STG_E_SHAREVIOLATION},
        {T | kR | kDenyR, T | kR | kNone, STG_E_SHAREVIOLATION},
        {T | kR | kDenyR, T | kW | kDenyW, STG_E_SHAREVIOLATION},
        {T | kR | kNone, kW | kExcl, STG_E_SHAREVIOLATION},
        {T | kR | kNone, T | kW | kDenyW, S_OK},
    };
    TempDir dir;
    std::u16string w = u16(dir.file("shared.cfb"));
    {
        Ptr<IStorage> s;
        ASSERT_EQ(StgCreateDocfile(w.c_str(), kCreate, 0, s.put()), S_OK);
    }
    for (const Pair& p : table) {
        Ptr<IStorage> a, b;
        ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, p.first, nullptr, 0, a.put()), S_OK) << std::hex << p.first;
        EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, p.second, nullptr, 0, b.put()), p.expect)
            << std::hex << p.first << " then " << p.second;
        // Once the first is gone, the second opens.
        a.reset();
        b.reset();
        EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, p.second, nullptr, 0, b.put()), S_OK) << std::hex << p.second;
    }
}

TEST(ShareModes, CreatingOverAnOpenFileIsRefused) {
    TempDir dir;
    std::u16string w = u16(dir.file("busy.cfb"));
    Ptr<IStorage> a, b;
    ASSERT_EQ(StgCreateDocfile(w.c_str(), kCreate, 0, a.put()), S_OK);
    write_stream(a.get(), u"keep", pattern(100));
    ASSERT_EQ(a->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(StgCreateDocfile(w.c_str(), kCreate, 0, b.put()), STG_E_SHAREVIOLATION);
    EXPECT_EQ(read_stream(a.get(), u"keep"), pattern(100));  // not truncated under the first opening
}

}  // namespace
