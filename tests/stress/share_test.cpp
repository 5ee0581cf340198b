// Share modes and isolation between two real processes (the first opening
// held by kvcfb-holder, the second made here) and between two openings in
// one process. The expected results follow the platform's documented rule,
// the one of file sharing: a second opening fails when the first denies the
// access it asks for, or when it denies an access the first already has;
// it then answers STG_E_SHAREVIOLATION or STG_E_LOCKVIOLATION (the platform
// documents both for "another caller has the file open and locked").
#include "interop/cfb_util.h"
#include "stress/holder_ops.h"
#include "stress/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace cfbtest;

struct Mode {
    DWORD bits;
    const char* name;
};

const std::vector<Mode>& modes() {
    static const std::vector<Mode> all = [] {
        const Mode access[] = {{STGM_READ, "R"}, {STGM_WRITE, "W"}, {STGM_READWRITE, "RW"}};
        const Mode share[] = {{STGM_SHARE_DENY_NONE, "none"}, {STGM_SHARE_DENY_READ, "denyR"},
                              {STGM_SHARE_DENY_WRITE, "denyW"}, {STGM_SHARE_EXCLUSIVE, "excl"}};
        static std::vector<std::string> names;  // sized once: the pointers below stay valid
        names.reserve(12);
        std::vector<Mode> out;
        for (const auto& a : access) {
            for (const auto& sh : share) {
                names.push_back(std::string("T.") + a.name + "." + sh.name);
                out.push_back({DWORD(STGM_TRANSACTED | a.bits | sh.bits), names.back().c_str()});
            }
        }
        // The direct root openings the platform accepts besides priority mode.
        out.push_back({STGM_READ | STGM_SHARE_DENY_WRITE, "D.R.denyW"});
        out.push_back({STGM_READ | STGM_SHARE_EXCLUSIVE, "D.R.excl"});
        out.push_back({STGM_READWRITE | STGM_SHARE_EXCLUSIVE, "D.RW.excl"});
        return out;
    }();
    return all;
}

unsigned access_of(DWORD mode) {
    switch (mode & 3) {
        case STGM_WRITE: return 2;
        case STGM_READWRITE: return 3;
        default: return 1;
    }
}

unsigned denied_by(DWORD mode) {
    switch (mode & 0x70) {
        case STGM_SHARE_DENY_READ: return 1;
        case STGM_SHARE_DENY_WRITE: return 2;
        case STGM_SHARE_EXCLUSIVE: return 3;
        default: return 0;
    }
}

bool compatible(DWORD first, DWORD second) {
    return (denied_by(first) & access_of(second)) == 0 && (denied_by(second) & access_of(first)) == 0;
}

std::string hex(DWORD v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", unsigned(v));
    return buf;
}

std::string make_file(const kvtest::TempDir& dir) {
    std::string path = dir.file("shared.cfb");
    Ref<IStorage> root;
    std::u16string name = w(path);
    EXPECT_EQ(StgCreateDocfile(name.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, root.put()), S_OK);
    if (root) {
        auto data = pattern(1, 3000);
        EXPECT_EQ(put_stream(root.get(), u"base", data.data(), data.size()), S_OK);
        EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    return path;
}

HRESULT open_root(const std::string& path, DWORD mode, Ref<IStorage>* out) {
    std::u16string name = w(path);
    return StgOpenStorage(name.c_str(), nullptr, mode, nullptr, 0, out->put());
}

std::string verdict(HRESULT hr) {
    if (hr == S_OK) return "ok";
    if (hr == STG_E_SHAREVIOLATION) return "SHARE";
    if (hr == STG_E_LOCKVIOLATION) return "LOCK";
    return hr_name(hr);
}

// Runs the whole table with the first opening made by `open_first` and
// released by `close_first`; prints the matrix and returns the mismatches.
template <class Open, class Close>
std::vector<std::string> run_table(const std::string& path, const char* title, Open open_first, Close close_first) {
    std::vector<std::string> wrong;
    const auto& all = modes();
    std::printf("%s (rows: first opening, columns: second)\n%-11s", title, "");
    for (const auto& m : all) std::printf(" %-10s", m.name);
    std::printf("\n");
    for (const auto& first : all) {
        std::string got_first = open_first(first.bits);
        if (got_first != "S_OK") {
            wrong.push_back(std::string(first.name) + " cannot be opened alone: " + got_first);
            continue;
        }
        std::printf("%-11s", first.name);
        for (const auto& second : all) {
            Ref<IStorage> other;
            HRESULT hr = open_root(path, second.bits, &other);
            other.reset();
            bool want = compatible(first.bits, second.bits);
            bool ok = want ? hr == S_OK : (hr == STG_E_SHAREVIOLATION || hr == STG_E_LOCKVIOLATION);
            std::printf(" %-10s", (verdict(hr) + (ok ? "" : "(!)")).c_str());
            if (!ok) {
                wrong.push_back(std::string(first.name) + " then " + second.name + ": " + hr_name(hr) + ", expected " +
                                (want ? "S_OK" : "a share or lock violation"));
            }
        }
        std::printf("\n");
        close_first();
        // Released, the file opens exclusively again.
        Ref<IStorage> again;
        HRESULT hr = open_root(path, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &again);
        if (hr != S_OK) wrong.push_back(std::string("after closing ") + first.name + ": " + hr_name(hr));
    }
    return wrong;
}

TEST(ShareModes, BetweenTwoProcessesAsThePlatformDocuments) {
    kvtest::TempDir dir;
    std::string path = make_file(dir);
    Child holder({binary_dir() + "/kvcfb-holder", path});
    ASSERT_TRUE(holder.started());
    auto wrong = run_table(
        path, "between processes", [&](DWORD mode) { return holder.ask("open " + hex(mode)); },
        [&] { holder.ask("close"); });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " mismatches:\n" << testing::PrintToString(wrong);
}

TEST(ShareModes, BetweenTwoOpeningsInOneProcess) {
    kvtest::TempDir dir;
    std::string path = make_file(dir);
    Ref<IStorage> first;
    auto wrong = run_table(
        path, "within one process", [&](DWORD mode) { return hr_name(open_root(path, mode, &first)); },
        [&] { first.reset(); });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " mismatches:\n" << testing::PrintToString(wrong);
}

TEST(ShareModes, LocksDieWithTheProcessThatHeldThem) {
    kvtest::TempDir dir;
    std::string path = make_file(dir);
    {
        Child holder({binary_dir() + "/kvcfb-holder", path});
        ASSERT_EQ(holder.ask("open " + hex(STGM_READWRITE | STGM_SHARE_EXCLUSIVE)), "S_OK");
        Ref<IStorage> blocked;
        HRESULT hr = open_root(path, STGM_READ | STGM_SHARE_DENY_WRITE, &blocked);
        EXPECT_TRUE(hr == STG_E_SHAREVIOLATION || hr == STG_E_LOCKVIOLATION) << hr_name(hr);
        holder.kill_now();
        holder.finish();
    }
    Ref<IStorage> root;
    EXPECT_EQ(open_root(path, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &root), S_OK);
}

const DWORD kTxWriter = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_NONE;
const DWORD kTxReader = STGM_TRANSACTED | STGM_READ | STGM_SHARE_DENY_NONE;

std::string sha_of(uint64_t seed, size_t size) {
    auto d = pattern(seed, size);
    return "S_OK " + sha256_hex(d.data(), d.size());
}

TEST(Isolation, UncommittedChangesStayInTheirOpeningUntilCommit) {
    kvtest::TempDir dir;
    std::string path = make_file(dir);
    Child writer({binary_dir() + "/kvcfb-holder", path});
    ASSERT_EQ(writer.ask("open " + hex(kTxWriter)), "S_OK");
    ASSERT_EQ(writer.ask("put fresh 5000 42"), "S_OK");
    ASSERT_EQ(writer.ask("put base 100 43"), "S_OK");  // replaces a committed stream
    EXPECT_EQ(writer.ask("get fresh"), sha_of(42, 5000));

    Opening before(path);
    ASSERT_EQ(before.run("open " + hex(kTxReader)), "S_OK");
    EXPECT_EQ(before.run("list"), "base");
    EXPECT_EQ(before.run("get base"), sha_of(1, 3000));

    ASSERT_EQ(writer.ask("commit 0"), "S_OK");
    Opening after(path);
    ASSERT_EQ(after.run("open " + hex(kTxReader)), "S_OK");
    EXPECT_EQ(after.run("get fresh"), sha_of(42, 5000));
    EXPECT_EQ(after.run("get base"), sha_of(43, 100));
    // The reader opened before the commit keeps the state it opened.
    EXPECT_EQ(before.run("get base"), sha_of(1, 3000));
    EXPECT_EQ(before.run("list"), "base");
}

TEST(Isolation, RevertDropsChangesAndTheFileKeepsItsState) {
    kvtest::TempDir dir;
    std::string path = make_file(dir);
    Child writer({binary_dir() + "/kvcfb-holder", path});
    ASSERT_EQ(writer.ask("open " + hex(kTxWriter)), "S_OK");
    ASSERT_EQ(writer.ask("put temp 7000 5"), "S_OK");
    ASSERT_EQ(writer.ask("put base 10 6"), "S_OK");
    ASSERT_EQ(writer.ask("revert"), "S_OK");
    EXPECT_EQ(writer.ask("get temp"), "STG_E_FILENOTFOUND");
    EXPECT_EQ(writer.ask("get base"), sha_of(1, 3000));
    ASSERT_EQ(writer.ask("commit 0"), "S_OK");

    Opening reader(path);
    ASSERT_EQ(reader.run("open " + hex(kTxReader)), "S_OK");
    EXPECT_EQ(reader.run("list"), "base");
    EXPECT_EQ(reader.run("get base"), sha_of(1, 3000));
    std::vector<std::string> problems;
    writer.ask("close");
    EXPECT_EQ(check_file(path, &problems), S_OK) << testing::PrintToString(problems);
}

TEST(Isolation, OnlyIfCurrentRefusesToOverwriteAConcurrentCommit) {
    kvtest::TempDir dir;
    std::string path = make_file(dir);
    Child other({binary_dir() + "/kvcfb-holder", path});
    ASSERT_EQ(other.ask("open " + hex(kTxWriter)), "S_OK");
    Opening mine(path);
    ASSERT_EQ(mine.run("open " + hex(kTxWriter)), "S_OK");

    ASSERT_EQ(other.ask("put theirs 2000 11"), "S_OK");
    ASSERT_EQ(other.ask("commit " + std::to_string(STGC_ONLYIFCURRENT)), "S_OK");

    ASSERT_EQ(mine.run("put mine 3000 12"), "S_OK");
    EXPECT_EQ(mine.run("commit " + std::to_string(STGC_ONLYIFCURRENT)), "STG_E_NOTCURRENT");
    // The refused commit changed nothing: the other process's commit stands.
    Opening look(path);
    ASSERT_EQ(look.run("open " + hex(kTxReader)), "S_OK");
    EXPECT_EQ(look.run("get theirs"), sha_of(11, 2000));
    EXPECT_EQ(look.run("get mine"), "STG_E_FILENOTFOUND");
    look.run("close");

    // Without the flag the commit goes through and its opening's state wins.
    EXPECT_EQ(mine.run("commit 0"), "S_OK");
    Opening final_look(path);
    ASSERT_EQ(final_look.run("open " + hex(kTxReader)), "S_OK");
    EXPECT_EQ(final_look.run("get mine"), sha_of(12, 3000));
    EXPECT_EQ(final_look.run("get base"), sha_of(1, 3000));
    final_look.run("close");
    // And now the other opening is the one behind.
    ASSERT_EQ(other.ask("put later 10 13"), "S_OK");
    EXPECT_EQ(other.ask("commit " + std::to_string(STGC_ONLYIFCURRENT)), "STG_E_NOTCURRENT");
    other.ask("close");
    mine.run("close");
    std::vector<std::string> problems;
    EXPECT_EQ(check_file(path, &problems), S_OK) << testing::PrintToString(problems);
}

}  // namespace
