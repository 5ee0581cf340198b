// Running out of memory anywhere in a session on a compound file. The session
// is run again and again with allocations failing from the n-th on, for every
// n until it runs through: each call answers success or the platform's
// out-of-memory code (no exception ever leaves the engine), and afterwards,
// with memory back, the file is either not there or sound.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/alloc_failure.h"
#include "test_util.h"

namespace kvtest {
namespace {

bool out_of_memory(HRESULT hr) { return hr == STG_E_INSUFFICIENTMEMORY || hr == E_OUTOFMEMORY; }

// What a session finds that it should not; the session itself allocates
// nothing, so that only the engine's allocations fail.
struct Unexpected {
    const char* step = nullptr;
    HRESULT hr = S_OK;
    const char* stopped_at = "";  // the step that ran out of memory
};

// The objects of a session, held by the caller so that it can go on with
// them once memory is back.
struct Objects {
    Ptr<IStorage> root, sub, tx;
    Ptr<IStream> s, t;
    Ptr<IEnumSTATSTG> e;
};

// One client session. Answers whether it ran through; the first result other
// than S_OK, S_FALSE or out-of-memory goes to `bad`.
bool run_session(const std::u16string& path, DWORD mode, const std::vector<uint8_t>& big,
                 const std::vector<uint8_t>& small, std::vector<uint8_t>& back, Objects& o, Unexpected& bad) {
    auto ok = [&](const char* step, HRESULT hr) {
        if (hr == S_OK || hr == S_FALSE) return true;
        if (!out_of_memory(hr) && !bad.step) {
            bad.step = step;
            bad.hr = hr;
        }
        bad.stopped_at = step;
        return false;
    };
    ULONG n = 0;
    Ptr<IStorage>&root = o.root, &sub = o.sub, &tx = o.tx;
    Ptr<IStream>&s = o.s, &t = o.t;
    Ptr<IEnumSTATSTG>& e = o.e;
    STATSTG st[4];
    if (!ok("create", StgCreateDocfile(path.c_str(), kCreate | mode, 0, root.put()))) return false;
    if (!ok("create storage", root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()))) return false;
    if (!ok("create stream", sub->CreateStream(u"S", kRW, 0, 0, s.put()))) return false;
    if (!ok("write", s->Write(big.data(), ULONG(big.size()), &n))) return false;
    if (!ok("stat", s->Stat(&st[0], STATFLAG_DEFAULT))) return false;
    CoTaskMemFree(st[0].pwcsName);
    if (!ok("clone", s->Clone(t.put()))) return false;
    if (!ok("create small", root->CreateStream(u"small", kRW, 0, 0, t.put()))) return false;
    if (!ok("write small", t->Write(small.data(), ULONG(small.size()), &n))) return false;
    t.reset();
    if (!ok("enumerate", root->EnumElements(0, nullptr, 0, e.put()))) return false;
    if (!ok("next", e->Next(4, st, &n))) return false;
    for (ULONG i = 0; i < n; ++i) CoTaskMemFree(st[i].pwcsName);
    if (!ok("reset", e->Reset())) return false;
    if (!ok("skip", e->Skip(1))) return false;
    IEnumSTATSTG* clone = nullptr;
    if (!ok("clone enumerator", e->Clone(&clone))) return false;
    clone->Release();
    if (!ok("rename", root->RenameElement(u"small", u"renamed"))) return false;
    if (!ok("transacted", sub->CreateStorage(u"T", kRW | STGM_TRANSACTED, 0, 0, tx.put()))) return false;
    if (!ok("stream in view", tx->CreateStream(u"x", kRW, 0, 0, t.put()))) return false;
    if (!ok("write in view", t->Write(big.data(), ULONG(big.size()), &n))) return false;
    t.reset();
    if (!ok("nested commit", tx->Commit(STGC_DEFAULT))) return false;
    tx.reset();
    s.reset();
    if (!ok("copy", sub->MoveElementTo(u"S", root.get(), u"S2", STGMOVE_COPY))) return false;
    if (!ok("destroy", root->DestroyElement(u"renamed"))) return false;
    if (!ok("commit", root->Commit(STGC_DEFAULT))) return false;
    sub.reset();
    root.reset();
    if (!ok("reopen", StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                    root.put())))
        return false;
    if (!ok("open copy", root->OpenStream(u"S2", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put())))
        return false;
    if (!ok("read", s->Read(back.data(), ULONG(back.size()), &n))) return false;
    if (back != big && !bad.step) bad.step = "the copy reads back wrong";
    return true;
}

// The session's mode, and whether memory stays short once an allocation
// failed or only that one fails (then the session's objects must work on).
struct Shortage {
    DWORD mode;
    bool passing;
};

class OutOfMemory : public ::testing::TestWithParam<Shortage> {};

TEST_P(OutOfMemory, EveryAllocationOfASessionMayFail) {
    const DWORD mode = GetParam().mode;
    const bool passing = GetParam().passing;
    TempDir dir;
    const std::string path = dir.file("oom.cfb");
    const std::u16string wpath = u16(path);
    const auto big = pattern(5000, 1), small = pattern(100, 2);
    std::vector<uint8_t> back(big.size());
    long n = 0;
    for (;; ++n) {
        std::remove(path.c_str());
        Unexpected bad;
        Objects objects;
        bool through, failed;
        {
            AllocationFailureScope failing(n, passing ? 1 : -1);
            through = run_session(wpath, mode, big, small, back, objects, bad);
            failed = AllocationFailed();
            if (!passing) objects = Objects();  // released while memory is still short
        }
        // After a passing shortage the opening works on: nothing is left
        // locked or half done.
        if (!through && objects.root) {
            EXPECT_EQ(objects.root->Commit(STGC_DEFAULT), S_OK)
                << "after " << bad.stopped_at << " failed at allocation " << n;
        }
        objects = Objects();
        EXPECT_EQ(bad.step, nullptr) << bad.step << " answered " << std::hex << unsigned(bad.hr)
                                     << " failing from allocation " << std::dec << n;
        struct stat sb;
        if (failed && ::stat(path.c_str(), &sb) == 0 && sb.st_size > 0) {
            // Space that a failed step took and could not give back is the
            // one thing allowed: sectors in use that belong to nothing.
            std::vector<std::string> problems;
            for (const std::string& line : check_file(path))
                if (line.find("is marked used but belongs to no") == std::string::npos) problems.push_back(line);
            EXPECT_EQ(problems, std::vector<std::string>{})
                << "after " << bad.stopped_at << " failed at allocation " << n;
        }
        // Done once n lies past the session's last allocation. (A session may
        // also run through a failure that a step works around.)
        if ((through && !failed) || HasFailure()) break;
    }
    EXPECT_GT(n, 20);  // the session allocates: the failures were really injected
}

// A rename that runs out of memory, at each of its allocations in turn,
// leaves the element under one of its names, and with its bytes.
TEST(OutOfMemoryRename, TheElementKeepsOneOfItsNames) {
    TempDir dir;
    const std::u16string path = u16(dir.file("rename.cfb"));
    const std::u16string from = u"a stream of some length", to = u"the stream, renamed long";
    const auto data = pattern(300, 4);
    for (DWORD mode : {DWORD(0), DWORD(STGM_TRANSACTED)}) {
        for (long n = 0;; ++n) {
            Ptr<IStorage> root;
            ASSERT_EQ(StgCreateDocfile(path.c_str(), kCreate | mode, 0, root.put()), S_OK);
            write_stream(root.get(), from.c_str(), data);
            HRESULT hr;
            bool failed;
            {
                AllocationFailureScope failing(n, 1);
                hr = root->RenameElement(from.c_str(), to.c_str());
                failed = AllocationFailed();
            }
            ASSERT_TRUE(hr == S_OK || out_of_memory(hr)) << std::hex << hr;
            const std::u16string& now = hr == S_OK ? to : from;
            EXPECT_EQ(read_stream(root.get(), now.c_str()), data) << "mode " << mode << ", allocation " << n;
            if (!failed) break;
        }
    }
}

// A transacted storage that runs out of memory at any allocation of its
// commit into a transacted parent leaves the parent as it was (its own
// uncommitted changes below the storage included); when the commit answers
// success, the parent holds all of it.
TEST(OutOfMemoryNestedCommit, IntoATransactedParentIsAllOrNothing) {
    TempDir dir;
    const std::u16string path = u16(dir.file("nested.cfb"));
    {
        Ptr<IStorage> root, t, u;
        ASSERT_EQ(StgCreateDocfile(path.c_str(), kCreate, 0, root.put()), S_OK);
        ASSERT_EQ(root->CreateStorage(u"T", kRW, 0, 0, t.put()), S_OK);
        write_stream(t.get(), u"big", pattern(30000, 1));
        write_stream(t.get(), u"small", pattern(300, 2));
        write_stream(t.get(), u"gone", pattern(9000, 3));
        ASSERT_EQ(t->CreateStorage(u"U", kRW, 0, 0, u.put()), S_OK);
        write_stream(u.get(), u"inner", pattern(5000, 4));
    }
    // What T holds (sub-storages flattened as "U/inner").
    auto contents = [](IStorage* t) {
        std::vector<std::pair<std::u16string, std::vector<uint8_t>>> out;
        for (const auto& name : names_of(t)) {
            Ptr<IStorage> sub;
            if (t->OpenStorage(name.c_str(), nullptr, kRW, nullptr, 0, sub.put()) == S_OK) {
                for (const auto& inner : names_of(sub.get()))
                    out.push_back({name + u"/" + inner, read_stream(sub.get(), inner.c_str())});
            } else {
                out.push_back({name, read_stream(t, name.c_str())});
            }
        }
        return out;
    };
    // The root's view with changes below T of its own, and T's view over it.
    auto prepare = [&](Ptr<IStorage>& root, Ptr<IStorage>& t) {
        ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_TRANSACTED | kRW, nullptr, 0, root.put()), S_OK);
        ASSERT_EQ(root->OpenStorage(u"T", nullptr, kRW, nullptr, 0, t.put()), S_OK);
        write_stream(t.get(), u"big", pattern(30000, 5));
        write_stream(t.get(), u"fresh", pattern(6000, 6));
        ASSERT_EQ(root->OpenStorage(u"T", nullptr, kRW | STGM_TRANSACTED, nullptr, 0, t.put()), S_OK);
        ASSERT_EQ(t->DestroyElement(u"gone"), S_OK);
        ASSERT_EQ(t->RenameElement(u"small", u"renamed"), S_OK);
        write_stream(t.get(), u"big", pattern(70000, 7));
        write_stream(t.get(), u"fresh", pattern(100, 8));
        write_stream(t.get(), u"added", pattern(20000, 9));
        Ptr<IStorage> sub;
        ASSERT_EQ(t->OpenStorage(u"U", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"inner", pattern(15000, 10));
        ASSERT_EQ(t->CreateStorage(u"V", kRW, 0, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"deep", pattern(9000, 11));
    };
    auto parent_holds = [&](IStorage* root) {
        Ptr<IStorage> t;
        EXPECT_EQ(root->OpenStorage(u"T", nullptr, kRW, nullptr, 0, t.put()), S_OK);
        return t ? contents(t.get()) : decltype(contents(nullptr)){};
    };
    decltype(contents(nullptr)) before, after;
    {
        Ptr<IStorage> root, t;
        prepare(root, t);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(t->Revert(), S_OK);
        t.reset();
        before = parent_holds(root.get());
        root.reset();
        prepare(root, t);
        ASSERT_EQ(t->Commit(STGC_DEFAULT), S_OK);
        t.reset();
        after = parent_holds(root.get());
    }
    ASSERT_NE(before, after);
    long n = 0;
    for (;; ++n) {
        Ptr<IStorage> root, t;
        prepare(root, t);
        ASSERT_FALSE(HasFatalFailure());
        HRESULT hr;
        bool failed;
        {
            AllocationFailureScope failing(n, 1);
            hr = t->Commit(STGC_DEFAULT);
            failed = AllocationFailed();
        }
        ASSERT_TRUE(hr == S_OK || out_of_memory(hr)) << std::hex << hr << " at allocation " << std::dec << n;
        t.reset();  // an uncommitted view goes
        EXPECT_EQ(parent_holds(root.get()), hr == S_OK ? after : before) << "allocation " << n;
        if (!failed || HasFailure()) break;
    }
    EXPECT_GT(n, 20);
}

INSTANTIATE_TEST_SUITE_P(Modes, OutOfMemory,
                         ::testing::Values(Shortage{0, false}, Shortage{STGM_TRANSACTED, false}, Shortage{0, true},
                                           Shortage{STGM_TRANSACTED, true}),
                         [](const auto& info) {
                             return std::string(info.param.mode ? "Transacted" : "Direct") +
                                    (info.param.passing ? "PassingShortage" : "LastingShortage");
                         });

}  // namespace
}  // namespace kvtest
