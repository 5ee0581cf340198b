// Access and share modes between openings of one file, and the byte-range
// locks that carry them: the bytes of the range-lock sector each mode holds,
// the second openings they refuse, and the same protocol spoken through a
// caller's own ILockBytes. Each opening has its own file description, so
// these are the locks another process meets.
#include "memory_lockbytes.h"
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

using namespace kvtest;

namespace {

constexpr DWORD T = STGM_TRANSACTED;
constexpr DWORD kR = STGM_READ, kW = STGM_READWRITE, kWo = STGM_WRITE;
constexpr DWORD kNone = STGM_SHARE_DENY_NONE, kDenyW = STGM_SHARE_DENY_WRITE, kDenyR = STGM_SHARE_DENY_READ,
                kExcl = STGM_SHARE_EXCLUSIVE;
constexpr long long kLockSector = 0x7FFFFE00;

// The bytes of the range-lock sector that some other owner holds, as
// offsets within the sector, each with 'x' (exclusive) or 's' (shared).
std::map<int, char> held_bytes(const std::string& path) {
    std::map<int, char> out;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    for (int i = 0; fd >= 0 && i < 512; ++i) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kLockSector + i;
        fl.l_len = 1;
        EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
        if (fl.l_type != F_UNLCK) out[i] = fl.l_type == F_WRLCK ? 'x' : 's';
    }
    if (fd >= 0) ::close(fd);
    return out;
}

class ShareModes : public ::testing::Test {
protected:
    void SetUp() override {
        Ptr<IStorage> s;
        ASSERT_EQ(StgCreateDocfile(w.c_str(), kCreate, 0, s.put()), S_OK);
    }
    TempDir dir;
    std::string path = dir.file("shared.cfb");
    std::u16string w = u16(path);
};

// One exclusive lock on one byte of each region the mode names; a direct
// reader denying writers holds its bytes too (the platform leaves that mode
// to the file system's share modes, which other processes here do not see).
TEST_F(ShareModes, EachModeHoldsThePlatformsBytes) {
    const struct {
        DWORD mode;
        std::map<int, char> bytes;
    } table[] = {
        {STGM_PRIORITY | kR, {{0x158, 'x'}, {0x181, 'x'}, {0x193, 'x'}}},
        {kW | kExcl, {{0x193, 'x'}, {0x1A7, 'x'}, {0x1BB, 'x'}, {0x1CF, 'x'}}},
        {T | kW | kExcl, {{0x193, 'x'}, {0x1A7, 'x'}, {0x1BB, 'x'}, {0x1CF, 'x'}}},
        {T | kW | kNone, {{0x193, 'x'}, {0x1A7, 'x'}}},
        {T | STGM_NOSNAPSHOT | kW | kNone, {{0x16C, 'x'}, {0x193, 'x'}, {0x1A7, 'x'}, {0x1CF, 'x'}}},
        {T | kW | kDenyW, {{0x193, 'x'}, {0x1A7, 'x'}, {0x1CF, 'x'}}},
        {T | kWo | kDenyW, {{0x1A7, 'x'}, {0x1CF, 'x'}}},
        {T | kR | kNone, {{0x193, 'x'}}},
        {kR | kExcl, {{0x193, 'x'}, {0x1BB, 'x'}, {0x1CF, 'x'}}},
        {T | kR | kDenyR, {{0x193, 'x'}, {0x1BB, 'x'}}},
        {kR | kDenyW, {{0x193, 'x'}, {0x1CF, 'x'}}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode);
        Ptr<IStorage> s;
        ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, c.mode, nullptr, 0, s.put()), S_OK);
        EXPECT_EQ(held_bytes(path), c.bytes);
        s.reset();
        EXPECT_EQ(held_bytes(path), (std::map<int, char>{}));
    }
}

TEST_F(ShareModes, TableOfSecondOpenings) {
    const struct {
        DWORD first, second;
        HRESULT expect;
    } table[] = {
        {kW | kExcl, kR | kDenyW, STG_E_LOCKVIOLATION},
        {kW | kExcl, T | kR | kNone, STG_E_LOCKVIOLATION},
        {kR | kDenyW, kR | kDenyW, S_OK},
        {kR | kDenyW, T | kR | kNone, S_OK},
        {kR | kDenyW, T | kW | kNone, STG_E_LOCKVIOLATION},
        {kR | kDenyW, kW | kExcl, STG_E_LOCKVIOLATION},
        {T | kW | kNone, T | kW | kNone, S_OK},
        {T | kW | kNone, T | kR | kNone, S_OK},
        {T | kW | kNone, kR | kDenyW, STG_E_LOCKVIOLATION},
        {T | kW | kNone, T | kR | kDenyR, STG_E_LOCKVIOLATION},
        {T | kW | kDenyW, T | kR | kNone, S_OK},
        {T | kW | kDenyW, T | kW | kNone, STG_E_LOCKVIOLATION},
        {T | kR | kDenyR, T | kR | kNone, STG_E_LOCKVIOLATION},
        {T | kR | kDenyR, T | kW | kDenyW, STG_E_LOCKVIOLATION},
        {T | kR | kNone, kW | kExcl, STG_E_LOCKVIOLATION},
        {T | kR | kNone, T | kW | kDenyW, S_OK},
        {STGM_PRIORITY | kR, T | kW | kNone, S_OK},
        {STGM_PRIORITY | kR, kR | kExcl, STG_E_LOCKVIOLATION},
        // A writer without snapshots is the only writer.
        {T | STGM_NOSNAPSHOT | kW | kNone, T | kR | kNone, S_OK},
        {T | STGM_NOSNAPSHOT | kW | kNone, T | STGM_NOSNAPSHOT | kW | kNone, STG_E_LOCKVIOLATION},
        // Single writer, many readers, in direct mode.
        {STGM_DIRECT_SWMR | kW | kDenyW, STGM_DIRECT_SWMR | kR | kNone, S_OK},
        {STGM_DIRECT_SWMR | kR | kNone, STGM_DIRECT_SWMR | kW | kDenyW, S_OK},
        {STGM_DIRECT_SWMR | kW | kDenyW, STGM_DIRECT_SWMR | kW | kDenyW, STG_E_LOCKVIOLATION},
    };
    for (const auto& p : table) {
        SCOPED_TRACE(testing::Message() << std::hex << p.first << " then " << p.second);
        Ptr<IStorage> a, b;
        ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, p.first, nullptr, 0, a.put()), S_OK);
        EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, p.second, nullptr, 0, b.put()), p.expect);
        // A refused opening leaves no lock behind, and once the first is
        // gone the second opens.
        a.reset();
        b.reset();
        EXPECT_EQ(held_bytes(path), (std::map<int, char>{}));
        EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, p.second, nullptr, 0, b.put()), S_OK);
    }
}

// Each region has 20 bytes; openings past that share its last byte, so no
// number of compatible openings is refused.
TEST_F(ShareModes, ManyCompatibleOpeningsOpen) {
    std::vector<Ptr<IStorage>> readers(30);
    for (auto& r : readers) ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, T | kR | kNone, nullptr, 0, r.put()), S_OK);
    const auto held = held_bytes(path);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(held.at(0x193 + i), 'x');
    EXPECT_EQ(held.at(0x193 + 19), 's');
    Ptr<IStorage> excl;
    EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, kW | kExcl, nullptr, 0, excl.put()), STG_E_LOCKVIOLATION);
    readers.clear();
    EXPECT_EQ(held_bytes(path), (std::map<int, char>{}));
}

TEST_F(ShareModes, CreatingOverAnOpenFileIsRefused) {
    Ptr<IStorage> a, b;
    ASSERT_EQ(StgCreateDocfile(w.c_str(), kCreate, 0, a.put()), S_OK);
    write_stream(a.get(), u"keep", pattern(100));
    ASSERT_EQ(a->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(StgCreateDocfile(w.c_str(), kCreate, 0, b.put()), STG_E_LOCKVIOLATION);
    EXPECT_EQ(read_stream(a.get(), u"keep"), pattern(100));  // not truncated under the first opening
}

// While a priority opening holds the file, the others' commits fail; once
// it is gone they succeed.
TEST_F(ShareModes, APriorityOpeningHoldsCommitsBack) {
    Ptr<IStorage> writer, priority;
    ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, T | kW | kNone, nullptr, 0, writer.put()), S_OK);
    ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, STGM_PRIORITY | kR, nullptr, 0, priority.put()), S_OK);
    write_stream(writer.get(), u"s", pattern(10));
    EXPECT_EQ(writer->Commit(STGC_DEFAULT), STG_E_LOCKVIOLATION);
    priority.reset();
    EXPECT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
}

// A file another program holds locks on: one exclusive lock on a byte of
// the deny-write region keeps every writer out, one on the commit byte
// holds back the openers that read the header beside writers.
TEST_F(ShareModes, LocksOfAnotherProgramAreHonoured) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockSector + 0x1D0;  // not the region's first byte
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    Ptr<IStorage> s;
    EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, T | kW | kNone, nullptr, 0, s.put()), STG_E_LOCKVIOLATION);
    EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, T | kR | kNone, nullptr, 0, s.put()), S_OK);
    ::close(fd);
}

// A caller's own lock bytes that support LOCK_ONLYONCE hear the protocol:
// each region a mode conflicts with is tried (locked and given back), the
// opening's bytes are held until its release, a commit holds the commit
// bytes, and a lock the store refuses fails the opening or the commit. The
// storage holds one reference to the lock bytes while it lives.
class RecordingLockBytes final : public TestLockBytes {
public:
    std::vector<std::string> calls;
    HRESULT refuse = S_OK;          // the answer to every LockRegion but check-locks
    HRESULT refuse_commit = S_OK;   // the answer to LockRegion of the commit byte
    STDMETHOD(LockRegion)(ULARGE_INTEGER off, ULARGE_INTEGER cb, DWORD type) override {
        calls.push_back(text("L", off, cb, type));
        if (off.QuadPart == kLockSector + 0x180) return refuse_commit;
        return off.QuadPart == kLockSector + 0x192 ? S_OK : refuse;
    }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER off, ULARGE_INTEGER cb, DWORD type) override {
        calls.push_back(text("U", off, cb, type));
        return S_OK;
    }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override {
        HRESULT hr = TestLockBytes::Stat(st, flag);
        st->grfLocksSupported = LOCK_EXCLUSIVE | LOCK_ONLYONCE;
        return hr;
    }

private:
    static std::string text(const char* what, ULARGE_INTEGER off, ULARGE_INTEGER cb, DWORD type) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s %llx+%llu/%lu", what, (unsigned long long)(off.QuadPart - kLockSector),
                      (unsigned long long)cb.QuadPart, (unsigned long)type);
        return buf;
    }
};

TEST(ClientLockBytes, HearTheLockProtocolAndHoldOneReference) {
    RecordingLockBytes lb;
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate | T, 0, root.put()), S_OK);
    EXPECT_EQ(lb.AddRef(), 3u);  // the test's, the storage's and this one
    lb.Release();
    EXPECT_EQ(lb.calls, (std::vector<std::string>{
                            "L 192+1/4", "L 1bb+20/4", "U 1bb+20/4", "L 1cf+20/4", "U 1cf+20/4", "L 193+20/4",
                            "U 193+20/4", "L 1a7+20/4", "U 1a7+20/4", "L 193+1/4", "L 1a7+1/4", "L 1bb+1/4",
                            "L 1cf+1/4", "U 192+1/4", "L 180+1/4", "L 181+17/4", "U 181+17/4",
                            "U 180+1/4"}));
    lb.calls.clear();
    write_stream(root.get(), u"s", pattern(10));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(lb.calls, (std::vector<std::string>{"L 180+1/4", "L 181+17/4", "U 181+17/4", "U 180+1/4"}));
    lb.calls.clear();
    lb.refuse_commit = E_FAIL;
    write_stream(root.get(), u"t", pattern(10));
    EXPECT_EQ(root->Commit(STGC_DEFAULT), E_FAIL);
    lb.refuse_commit = S_OK;
    lb.calls.clear();
    root.reset();
    EXPECT_EQ(lb.calls, (std::vector<std::string>{"U 193+1/4", "U 1a7+1/4", "U 1bb+1/4", "U 1cf+1/4"}));
    EXPECT_EQ(lb.AddRef(), 2u);  // nothing of the storage holds it any more
    lb.Release();

    // A store that refuses the bytes an opening needs refuses the opening.
    lb.refuse = STG_E_LOCKVIOLATION;
    EXPECT_EQ(StgOpenStorageOnILockBytes(&lb, nullptr, T | kR | kNone, nullptr, 0, root.put()), STG_E_LOCKVIOLATION);
    lb.refuse = S_OK;
    ASSERT_EQ(StgOpenStorageOnILockBytes(&lb, nullptr, T | kR | kNone, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"s"), pattern(10));
}

}  // namespace
