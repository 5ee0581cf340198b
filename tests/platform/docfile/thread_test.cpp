// One compound file used from several threads at once: objects of one
// opening shared between threads, final releases racing lookups, and several
// openings of the file side by side. Built with ThreadSanitizer in the test
// command; here the assertions check that every thread saw its own data and
// that the file is sound afterwards.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace kvtest {
namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 25;

std::u16string name_of(const char16_t* prefix, int i) {
    std::u16string n = prefix;
    n += char16_t(u'A' + i);
    return n;
}

void write_all(IStream* s, const std::vector<uint8_t>& data) {
    ULONG put = 0;
    EXPECT_EQ(s->Write(data.data(), ULONG(data.size()), &put), S_OK);
    EXPECT_EQ(put, data.size());
}

std::vector<uint8_t> read_stream_at(IStorage* root, const std::u16string& storage_name) {
    Ptr<IStorage> own;
    if (root->OpenStorage(storage_name.c_str(), nullptr, kRW, nullptr, 0, own.put()) != S_OK) return {};
    return read_stream(own.get(), u"data");
}

// Each thread works in its own storage of one shared root: creates, writes,
// reads back, lists the root (Next, Skip, Reset) and releases, over and over.
// Storage and stream objects die on their threads while the others look
// elements up in the same live-node table.
void work_in_own_storage(IStorage* root, int t, std::atomic<int>* failures) {
    const std::u16string storage_name = name_of(u"T", t);
    for (int round = 0; round < kRounds; ++round) {
        const auto data = pattern(100 + 900 * (round % 7), unsigned(t * 100 + round));
        Ptr<IStorage> own;
        if (root->CreateStorage(storage_name.c_str(), kCreate, 0, 0, own.put()) != S_OK) {
            ++*failures;
            continue;
        }
        Ptr<IStream> s;
        {
            ASSERT_EQ(own->CreateStream(u"data", kCreate, 0, 0, s.put()), S_OK);
            write_all(s.get(), data);
            Ptr<IStream> clone;
            ASSERT_EQ(s->Clone(clone.put()), S_OK);
            LARGE_INTEGER zero{};
            ASSERT_EQ(clone->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
            std::vector<uint8_t> back(data.size());
            ULONG got = 0;
            ASSERT_EQ(clone->Read(back.data(), ULONG(back.size()), &got), S_OK);
            if (back != data) ++*failures;
            // The stream goes before its clone on even rounds, after it on odd ones.
            if (round % 2) clone.reset();
        }
        // Now and then the stream outlives its storage: its final release
        // drops the storage's last node.
        if (round % 4 != 1) s.reset();
        Ptr<IEnumSTATSTG> e;
        ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.put()), S_OK);
        STATSTG st[3];
        ULONG n = 0;
        while (e->Next(3, st, &n) == S_OK || n > 0) {
            for (ULONG i = 0; i < n; ++i) CoTaskMemFree(st[i].pwcsName);
            if (n < 3) break;
        }
        e->Reset();
        e->Skip(2);
        if (round % 3 == 0) {
            own.reset();  // the enumerator outlives the storage it listed
            e.reset();
        } else {
            e.reset();
            own.reset();
        }
        s.reset();
        if (read_stream_at(root, storage_name) != data) ++*failures;
    }
}

class Threads : public ::testing::TestWithParam<DWORD> {
protected:
    TempDir dir;
    std::string path = dir.file("threads.cfb");
    std::u16string wpath = u16(path);
};

TEST_P(Threads, ThreadsWorkingInOneOpeningKeepTheirOwnData) {
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(wpath.c_str(), kCreate | GetParam(), 0, root.put()), S_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work_in_own_storage, root.get(), t, &failures);
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    EXPECT_EQ(check_file(path), std::vector<std::string>{});
    ASSERT_EQ(StgOpenStorage(wpath.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(names_of(root.get()).size(), size_t(kThreads));
}

// The root goes while other threads still write through streams and list
// storages below it: each call answers S_OK or STG_E_REVERTED, and the last
// objects die on their own threads after the opening has closed.
TEST_P(Threads, ReleasingTheRootWhileOtherThreadsWorkBelowIt) {
    for (int trial = 0; trial < 4; ++trial) {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(wpath.c_str(), kCreate | GetParam(), 0, root.put()), S_OK);
        std::vector<IStorage*> storages(kThreads);
        std::vector<IStream*> streams(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(root->CreateStorage(name_of(u"S", t).c_str(), kCreate, 0, 0, &storages[t]), S_OK);
            ASSERT_EQ(storages[t]->CreateStream(u"s", kCreate, 0, 0, &streams[t]), S_OK);
        }
        std::atomic<bool> go{false};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                const auto data = pattern(700, unsigned(t));
                for (int i = 0; i < 40; ++i) {
                    ULONG put = 0;
                    HRESULT hr = streams[t]->Write(data.data(), ULONG(data.size()), &put);
                    if (hr != S_OK && hr != STG_E_REVERTED) ++unexpected;
                    if (!storages[t]) continue;
                    Ptr<IEnumSTATSTG> e;
                    hr = storages[t]->EnumElements(0, nullptr, 0, e.put());
                    if (hr != S_OK && hr != STG_E_REVERTED) ++unexpected;
                    if (i == 20 + t && t % 2) {
                        // Half the threads drop the storage before the stream.
                        storages[t]->Release();
                        storages[t] = nullptr;
                    }
                }
                if (storages[t]) storages[t]->Release();
                streams[t]->Release();
            });
        }
        go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(trial));
        root.reset();
        for (auto& th : threads) th.join();
        EXPECT_EQ(unexpected.load(), 0);
        // Everything is closed: the file opens exclusively and is sound.
        EXPECT_EQ(check_file(path), std::vector<std::string>{});
    }
}

// Several openings of the file, each on its own thread, read it at once
// while one more opening keeps it open for reading.
TEST_P(Threads, SeveralOpeningsReadTheFileAtOnce) {
    const auto data = pattern(20000, 9);
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(wpath.c_str(), kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"big", data);
        write_stream(root.get(), u"small", pattern(100, 3));
    }
    const DWORD shared = STGM_READ | STGM_SHARE_DENY_WRITE | GetParam();
    Ptr<IStorage> keeper;
    ASSERT_EQ(StgOpenStorage(wpath.c_str(), nullptr, shared, nullptr, 0, keeper.put()), S_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                Ptr<IStorage> root;
                if (StgOpenStorage(wpath.c_str(), nullptr, shared, nullptr, 0, root.put()) != S_OK) {
                    ++failures;
                    continue;
                }
                if (read_stream(root.get(), u"big") != data) ++failures;
                if (names_of(root.get()).size() != 2) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, Threads, ::testing::Values(DWORD(0), DWORD(STGM_TRANSACTED)),
                         [](const auto& info) { return info.param ? "Transacted" : "Direct"; });

}  // namespace
}  // namespace kvtest
