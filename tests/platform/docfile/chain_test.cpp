// Chains held as runs of side-by-side sectors: streams whose sectors are
// scattered, rewritten where the file already holds them (each sector moves,
// splitting and joining runs), grown and cut, before and after their chain
// was walked to its end, read back against a plain model.
#include "test_util.h"

#include <random>

using namespace kvtest;

namespace {

void write_at(IStream* s, uint64_t at, const std::vector<uint8_t>& data) {
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(at);
    ASSERT_EQ(s->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
    ULONG put = 0;
    ASSERT_EQ(s->Write(data.data(), ULONG(data.size()), &put), S_OK);
    ASSERT_EQ(put, data.size());
}

std::vector<uint8_t> read_all(IStream* s, size_t n) {
    std::vector<uint8_t> out(n);
    LARGE_INTEGER zero{};
    EXPECT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    ULONG got = 0;
    if (n > 0) {
        EXPECT_EQ(s->Read(out.data(), ULONG(n), &got), S_OK);
    }
    EXPECT_EQ(got, n);
    return out;
}

TEST(Chains, ScatteredStreamsRewrittenInPlaceKeepEveryByte) {
    TempDir dir;
    const std::string path = dir.file("chains.cfb");
    const std::u16string w = u16(path);
    // "big" passes the length a stream's chain is walked to when it is
    // opened (4096 sectors), and the first part of it interleaves with
    // "small", so that both chains are broken into many short runs.
    std::vector<uint8_t> model[2];
    const char16_t* names[2] = {u"big", u"small"};
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(w.c_str(), kCreate, 0, root.put()), S_OK);
        Ptr<IStream> s[2];
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(root->CreateStream(names[k], kRW, 0, 0, s[k].put()), S_OK);
        }
        for (unsigned piece = 0; piece < 120; ++piece) {
            for (int k = 0; k < 2; ++k) {
                std::vector<uint8_t> data = pattern(1536 + 512 * (piece % 3), piece * 2 + unsigned(k));
                write_at(s[k].get(), model[k].size(), data);
                model[k].insert(model[k].end(), data.begin(), data.end());
            }
        }
        std::vector<uint8_t> tail = pattern(3 << 20, 99);
        write_at(s[0].get(), model[0].size(), tail);
        model[0].insert(model[0].end(), tail.begin(), tail.end());
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    std::mt19937 rng(5);
    for (int opening = 0; opening < 4; ++opening) {
        SCOPED_TRACE(opening);
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
        Ptr<IStream> s[2];
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(root->OpenStream(names[k], nullptr, kRW, 0, s[k].put()), S_OK);
        }
        for (int step = 0; step < 60; ++step) {
            const int k = int(rng() % 2);
            std::vector<uint8_t>& m = model[k];
            const int op = int(rng() % 10);
            if (op < 7) {
                // Near the start (inside the part walked at opening) as often as anywhere.
                const size_t at = rng() % 2 ? rng() % std::min<size_t>(m.size() + 1, 400000) : rng() % (m.size() + 1);
                std::vector<uint8_t> data = pattern(1 + rng() % 30000, unsigned(opening * 1000 + step));
                write_at(s[k].get(), at, data);
                if (m.size() < at + data.size()) m.resize(at + data.size());
                std::copy(data.begin(), data.end(), m.begin() + long(at));
            } else {
                const size_t size = op < 9 ? size_t(rng() % (m.size() + 1)) : m.size() + rng() % 70000;
                ULARGE_INTEGER to;
                to.QuadPart = size;
                ASSERT_EQ(s[k]->SetSize(to), S_OK);
                m.resize(size, 0);
            }
            if (step % 20 == 19) {
                ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            }
        }
        for (int k = 0; k < 2; ++k) EXPECT_EQ(read_all(s[k].get(), model[k].size()), model[k]) << "stream " << k;
    }
    for (int k = 0; k < 2; ++k) {
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
        EXPECT_EQ(read_stream(root.get(), names[k]), model[k]) << "stream " << k;
    }
    EXPECT_TRUE(check_file(path).empty()) << ::testing::PrintToString(check_file(path));
}

}  // namespace
