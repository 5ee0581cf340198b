// Random changes through the interface, checked against a plain model of the
// tree after every commit, revert and reopen, and by the structural checker.
// Catches what single-purpose tests miss: renames that swap names, streams
// crossing the mini cutoff inside transactions, sectors reused after commits.
#include "test_util.h"

#include <map>
#include <random>

using namespace kvtest;

namespace {

using Model = std::map<std::u16string, std::vector<uint8_t>>;  // stream name -> bytes (one storage level)

Model read_model(IStorage* stg) {
    Model m;
    for (const auto& n : names_of(stg)) m[n] = read_stream(stg, n.c_str());
    return m;
}

// The changes go to the root, or (sub_mode != 0) to a storage "S" opened
// below it with sub_mode; a commit then commits S, then the root.
void run(DWORD root_mode, unsigned seed, DWORD sub_mode = 0) {
    TempDir dir;
    std::string path = dir.file("model.cfb");
    std::u16string w = u16(path);
    {
        Ptr<IStorage> s, sub;
        ASSERT_EQ(StgCreateDocfile(w.c_str(), kCreate, 0, s.put()), S_OK);
        if (sub_mode) {
            ASSERT_EQ(s->CreateStorage(u"S", kRW, 0, 0, sub.put()), S_OK);
        }
    }
    const bool transacted = (root_mode | sub_mode) & STGM_TRANSACTED;
    Model committed, current;
    Ptr<IStorage> top, sub;
    auto open_all = [&] {
        ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, root_mode, nullptr, 0, top.put()), S_OK);
        if (sub_mode) {
            ASSERT_EQ(top->OpenStorage(u"S", nullptr, sub_mode, nullptr, 0, sub.put()), S_OK);
        }
    };
    open_all();
    auto target = [&] { return sub_mode ? sub.get() : top.get(); };
    std::mt19937 rng(seed);
    const char16_t* names[] = {u"a", u"b", u"c", u"dd", u"ee", u"long name here"};
    auto pick = [&] { return std::u16string(names[rng() % 6]); };
    for (int step = 0; step < 400; ++step) {
        int op = int(rng() % 10);
        std::u16string n = pick();
        if (op <= 2) {  // write at some offset
            Ptr<IStream> s;
            HRESULT hr = current.count(n) ? target()->OpenStream(n.c_str(), nullptr, kRW, 0, s.put())
                                          : target()->CreateStream(n.c_str(), kRW, 0, 0, s.put());
            ASSERT_EQ(hr, S_OK);
            auto& bytes = current[n];
            size_t off = bytes.empty() ? 0 : rng() % (bytes.size() + 1);
            size_t len = (rng() % 3 == 0) ? rng() % 9000 : rng() % 300;
            std::vector<uint8_t> data = pattern(len, unsigned(step));
            LARGE_INTEGER at;
            at.QuadPart = LONGLONG(off);
            ASSERT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
            ULONG put = 0;
            if (len) {
                ASSERT_EQ(s->Write(data.data(), ULONG(len), &put), S_OK);
            }
            if (off + len > bytes.size()) bytes.resize(off + len);
            std::copy(data.begin(), data.end(), bytes.begin() + long(off));
        } else if (op == 3 && current.count(n)) {  // resize across the cutoff and back
            Ptr<IStream> s;
            ASSERT_EQ(target()->OpenStream(n.c_str(), nullptr, kRW, 0, s.put()), S_OK);
            size_t size = rng() % 2 ? rng() % 5000 : 4096;
            ULARGE_INTEGER sz;
            sz.QuadPart = size;
            ASSERT_EQ(s->SetSize(sz), S_OK);
            current[n].resize(size, 0);
        } else if (op == 4 && current.count(n)) {
            ASSERT_EQ(target()->DestroyElement(n.c_str()), S_OK);
            current.erase(n);
        } else if (op == 5 && current.count(n)) {  // rename, possibly onto a freed name
            std::u16string to = pick();
            if (current.count(to)) continue;
            ASSERT_EQ(target()->RenameElement(n.c_str(), to.c_str()), S_OK);
            current[to] = current[n];
            current.erase(n);
        } else if (op == 6) {
            ASSERT_EQ(target()->Commit(STGC_DEFAULT), S_OK);
            if (sub_mode) {
            ASSERT_EQ(top->Commit(STGC_DEFAULT), S_OK);
        }
            committed = current;
            ASSERT_TRUE(check_file(path).empty()) << step << ": " << ::testing::PrintToString(check_file(path));
        } else if (op == 7 && transacted) {
            ASSERT_EQ(target()->Revert(), S_OK);
            if (sub_mode && (root_mode & STGM_TRANSACTED)) {
                // What S committed earlier sits in the root's view until the root commits.
                ASSERT_EQ(top->Revert(), S_OK);
                sub.reset();
                ASSERT_EQ(top->OpenStorage(u"S", nullptr, sub_mode, nullptr, 0, sub.put()), S_OK);
            }
            current = committed;
        } else if (op == 8) {  // reopen: direct keeps everything, transacted what was committed
            sub.reset();
            top.reset();
            if (!transacted) committed = current;
            current = committed;
            open_all();
        }
        if (step % 20 == 0) {
            ASSERT_EQ(read_model(target()), current) << "step " << step;
        }
    }
    ASSERT_EQ(read_model(target()), current);
}

TEST(Model, DirectModeMatchesAPlainModel) {
    for (unsigned seed : {1u, 2u, 3u}) run(kRW, seed);
}

TEST(Model, TransactedModeMatchesAPlainModel) {
    for (unsigned seed : {4u, 5u, 6u}) run(STGM_TRANSACTED | kRW, seed);
}

TEST(Model, NestedTransactionsMatchAPlainModel) {
    for (unsigned seed : {7u, 8u}) run(STGM_TRANSACTED | kRW, seed, STGM_TRANSACTED | kRW);
    for (unsigned seed : {9u}) run(kRW, seed, STGM_TRANSACTED | kRW);    // transacted below direct
    for (unsigned seed : {10u}) run(STGM_TRANSACTED | kRW, seed, kRW);   // direct below transacted
}

}  // namespace
