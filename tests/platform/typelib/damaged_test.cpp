// Damaged and hostile type libraries: every failure is the loader's code for
// the case, never a crash or a read outside the bytes (the sanitizers watch),
// and whatever loads answers every question about itself.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/typelib_walk.h"
#include "support/temp_dir.h"
#include "support/utf.h"

namespace {

std::vector<uint8_t> ReadAll(const char* path) {
    std::vector<uint8_t> out;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return out;
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return out;
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The offset of segment `n`'s directory entry.
size_t SegmentEntry(const std::vector<uint8_t>& b, int n) { return 0x54 + 4 * Get32(b, 0x20) + 16 * size_t(n); }

class Damaged : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        bytes_ = ReadAll(GetParam());
        ASSERT_GT(bytes_.size(), 0x200u);
    }
    tlbtest::TlbOutcome Load(const std::vector<uint8_t>& b) {
        return tlbtest::walk_type_library_bytes(b.data(), b.size(), dir_.file("damaged.tlb"));
    }
    // A load that fails, with `expected`.
    void ExpectFailure(const std::vector<uint8_t>& b, HRESULT expected, const char* what) {
        tlbtest::TlbOutcome out = Load(b);
        EXPECT_EQ(expected, out.result) << what;
        EXPECT_TRUE(out.violations.empty()) << what << ": " << out.violations.front();
    }
    std::vector<uint8_t> bytes_;
    kvtest::TempDir dir_;
};

TEST_P(Damaged, TheIntactLibraryLoadsAndAnswersEverything) {
    tlbtest::TlbOutcome out = Load(bytes_);
    ASSERT_EQ(S_OK, out.result);
    EXPECT_TRUE(out.violations.empty()) << out.violations.front();
    EXPECT_GT(out.members, 10u);
}

TEST_P(Damaged, EveryTruncationFailsCleanly) {
    for (size_t length = 0; length < bytes_.size(); length += length < 1024 ? 1 : 53) {
        std::vector<uint8_t> b(bytes_.begin(), bytes_.begin() + static_cast<long>(length));
        tlbtest::TlbOutcome out = Load(b);
        EXPECT_TRUE(out.violations.empty()) << "length " << length << ": " << out.violations.front();
        EXPECT_NE(S_OK, out.result) << "length " << length;
        if (!out.violations.empty()) return;
    }
}

// Every word of the header, the segment directory and the type table, and
// words spread over the rest, set to values that lie about sizes and offsets.
TEST_P(Damaged, LyingWordsNeverReadOutsideTheBytes) {
    const uint32_t lies[] = {0xFFFFFFFF, 0x80000000, 0x00010000, 0x12};
    size_t dense = SegmentEntry(bytes_, 15) + 7 * 0x64;
    for (size_t at = 8; at + 4 <= bytes_.size(); at += at < dense ? 4 : 52) {
        for (uint32_t lie : lies) {
            if (at >= dense && (lie == 0x00010000 || lie == 0x12)) continue;
            std::vector<uint8_t> b = bytes_;
            Put32(b, at, lie);
            tlbtest::TlbOutcome out = Load(b);
            ASSERT_TRUE(out.violations.empty()) << "word at " << at << " = " << lie << ": " << out.violations.front();
        }
    }
}

TEST_P(Damaged, NamedDamageGivesTheLoadersCodes) {
    std::vector<uint8_t> b = bytes_;
    b[0] = 'X';
    ExpectFailure(b, TYPE_E_CANTLOADLIBRARY, "no signature");
    ExpectFailure({}, TYPE_E_CANTLOADLIBRARY, "an empty file");

    b = bytes_;
    Put32(b, 0x20, 0xFFFF);
    ExpectFailure(b, TYPE_E_INVALIDSTATE, "more types than the file holds");

    b = bytes_;
    Put32(b, SegmentEntry(b, 7), static_cast<uint32_t>(b.size()));  // names past the end
    ExpectFailure(b, TYPE_E_INVALIDSTATE, "the name table past the end");

    // A pointer type that points at itself.
    b = bytes_;
    size_t typedesc = Get32(b, SegmentEntry(b, 9));
    bool looped = false;
    for (size_t at = typedesc; at + 8 <= typedesc + Get32(b, SegmentEntry(b, 9) + 4); at += 8) {
        if ((Get32(b, at) & 0xFFFF) == VT_PTR) {
            Put32(b, at + 4, static_cast<uint32_t>(at - typedesc));
            looped = true;
            break;
        }
    }
    ASSERT_TRUE(looped);
    ExpectFailure(b, TYPE_E_INVALIDSTATE, "a type chain that loops");

    // A reference to a type that does not exist.
    b = bytes_;
    bool changed = false;
    for (size_t at = typedesc; at + 8 <= typedesc + Get32(b, SegmentEntry(b, 9) + 4); at += 8) {
        if ((Get32(b, at) & 0xFFFF) == VT_USERDEFINED) {
            Put32(b, at + 4, 0x64 * 200);
            changed = true;
        }
    }
    if (changed) ExpectFailure(b, TYPE_E_INVALIDSTATE, "a reference to no type");
}

INSTANTIATE_TEST_SUITE_P(Libraries, Damaged, ::testing::Values(KVTL_MODULE_TLB, KVTL_WIDL_LIBRARY),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "OwnWriter" : "Widl");
                         });

// Every input the fuzz target once broke.
TEST(FuzzFinds, ReplayWithoutBrokenPromises) {
    kvtest::TempDir dir;
    size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KVTL_REGRESSION_DIR)) {
        if (entry.path().extension() != ".tlb") continue;
        std::vector<uint8_t> b = ReadAll(entry.path().c_str());
        tlbtest::TlbOutcome out = tlbtest::walk_type_library_bytes(b.data(), b.size(), dir.file("find.tlb"));
        EXPECT_TRUE(out.violations.empty()) << entry.path() << ": " << out.violations.front();
        ++replayed;
    }
    EXPECT_GT(replayed, 0u);
}

TEST(LoadFailures, MissingFilesAndModulesWithoutALibrary) {
    ITypeLib* lib = nullptr;
    EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, LoadTypeLib(u"/nonexistent/kvStg.tlb", &lib));
    EXPECT_EQ(nullptr, lib);
    EXPECT_EQ(E_INVALIDARG, LoadTypeLib(nullptr, &lib));
    EXPECT_EQ(E_POINTER, LoadTypeLib(u"x.tlb", nullptr));
    // The platform library is a module, but carries no type library.
    std::string platform = KVTL_MODULE;
    platform = platform.substr(0, platform.find_last_of('/') + 1) + "libkvplatform.so";
    EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, LoadTypeLib(kvtest::u16(platform).c_str(), &lib));
}

}  // namespace
