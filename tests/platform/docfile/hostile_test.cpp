// Damaged and hostile files: each answers a platform error (or is read as
// other readers read it), never a crash, a hang or a huge allocation.
#include "raw_file.h"
#include "test_util.h"

#include <functional>
#include <random>

using namespace kvtest;

namespace {

// Opens a file, walks every storage and reads every stream; returns the
// first failure met (S_OK when everything read).
HRESULT walk_all(const std::string& path) {
    Ptr<IStorage> root;
    HRESULT hr = StgOpenStorage(u16(path).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put());
    if (FAILED(hr)) return hr;
    HRESULT first = S_OK;
    std::vector<IStorage*> work{root.get()};
    root->AddRef();
    size_t visited = 0;
    while (!work.empty() && visited < 100000) {
        IStorage* s = work.back();
        work.pop_back();
        ++visited;
        IEnumSTATSTG* e = nullptr;
        if (SUCCEEDED(s->EnumElements(0, nullptr, 0, &e))) {
            STATSTG st;
            while (e->Next(1, &st, nullptr) == S_OK) {
                if (st.type == STGTY_STREAM) {
                    IStream* m = nullptr;
                    hr = s->OpenStream(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &m);
                    if (SUCCEEDED(hr)) {
                        std::vector<uint8_t> buf(65536);
                        ULONG got = 0;
                        do {
                            hr = m->Read(buf.data(), ULONG(buf.size()), &got);
                        } while (SUCCEEDED(hr) && got > 0);
                        m->Release();
                    }
                } else {
                    IStorage* c = nullptr;
                    hr = s->OpenStorage(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &c);
                    if (SUCCEEDED(hr)) work.push_back(c);
                }
                if (FAILED(hr) && first == S_OK) first = hr;
                CoTaskMemFree(st.pwcsName);
            }
            e->Release();
        }
        s->Release();
    }
    for (IStorage* s : work) s->Release();
    return first;
}

class Hostile : public ::testing::Test {
public:
    // A sound file: a regular stream, a small stream, a storage with a stream.
    void SetUp() override {
        {
            Ptr<IStorage> root;
            ASSERT_EQ(StgCreateDocfile(u16(good).c_str(), kCreate, 0, root.put()), S_OK);
            write_stream(root.get(), u"big", pattern(20000, 1));
            write_stream(root.get(), u"small", pattern(300, 2));
            Ptr<IStorage> sub;
            ASSERT_EQ(root->CreateStorage(u"sub", kRW, 0, 0, sub.put()), S_OK);
            write_stream(sub.get(), u"inner", pattern(5000, 3));
        }
        bytes = load_bytes(good);
    }
    // Directory entry index of a name (the engine's layout is not assumed).
    uint32_t entry_of(const std::u16string& name) {
        RawView v{bytes};
        for (uint32_t i = 0; i < 64; ++i) {
            size_t at = v.entry_offset(i);
            if (at == size_t(-1)) break;
            std::u16string n;
            for (size_t k = 0; k < 31 && bytes[at + 2 * k]; ++k) n.push_back(char16_t(bytes[at + 2 * k]));
            if (n == name && bytes[at + 66] != 0) return i;
        }
        ADD_FAILURE() << "no entry";
        return 0;
    }
    HRESULT open_damaged(std::vector<uint8_t> b) {
        save_bytes(bad, b);
        return walk_all(bad);
    }
    TempDir dir;
    std::string good = dir.file("good.cfb"), bad = dir.file("bad.cfb");
    std::vector<uint8_t> bytes;
};

TEST_F(Hostile, TableOfDamages) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, Hostile&)> damage;
        HRESULT expect;
    };
    const Case cases[] = {
        {"not a compound file", [](auto& b, auto&) { b.assign(2000, 'x'); }, STG_E_FILEALREADYEXISTS},
        {"truncated header", [](auto& b, auto&) { b.resize(300); }, STG_E_INVALIDHEADER},
        {"wrong byte order", [](auto& b, auto&) { wr16(b, 28, 0xFEFF); }, STG_E_INVALIDHEADER},
        {"sector shift of version 4 in version 3", [](auto& b, auto&) { wr16(b, 30, 12); }, STG_E_INVALIDHEADER},
        {"unknown major version", [](auto& b, auto&) { wr16(b, 26, 5); }, STG_E_INVALIDHEADER},
        {"FAT sector past the end", [](auto& b, auto&) { wr32(b, 76, 0x00FFFFFF); }, STG_E_DOCFILECORRUPT},
        {"FAT sector count beyond the file", [](auto& b, auto&) { wr32(b, 44, 0x7FFFFFFF); }, STG_E_DOCFILECORRUPT},
        {"directory chain loops", [](auto& b, auto&) { RawView v{b}; v.set_fat(v.first_dir(), v.first_dir()); },
         STG_E_DOCFILECORRUPT},
        {"directory starts past the end", [](auto& b, auto&) { wr32(b, 48, 0x00FFFFF0); }, STG_E_DOCFILECORRUPT},
        {"stream chain loops",
         [](auto& b, auto& t) {
             RawView v{b};
             uint32_t s = rd32(b, v.entry_offset(t.entry_of(u"big")) + 116);
             v.set_fat(v.fat(s), s);
         },
         STG_E_DOCFILECORRUPT},
        {"stream chain's last sector links back to its first",
         [](auto& b, auto& t) {
             RawView v{b};
             uint32_t first = rd32(b, v.entry_offset(t.entry_of(u"big")) + 116), s = first;
             while (v.fat(s) != kEnd) s = v.fat(s);
             v.set_fat(s, first);
         },
         STG_E_DOCFILECORRUPT},
        {"stream chain goes back, then loops",
         [](auto& b, auto& t) {
             RawView v{b};
             uint32_t c0 = rd32(b, v.entry_offset(t.entry_of(u"big")) + 116), c1 = v.fat(c0), c2 = v.fat(c1);
             v.set_fat(c0, c2);  // forward, back to c1, then forward to c2 again
             v.set_fat(c2, c1);
             v.set_fat(c1, c2);
         },
         STG_E_DOCFILECORRUPT},
        {"stream chain leaves the file",
         [](auto& b, auto& t) {
             RawView v{b};
             v.set_fat(rd32(b, v.entry_offset(t.entry_of(u"big")) + 116), 0x00FFFFF0);
         },
         STG_E_DOCFILECORRUPT},
        {"reserved value as a link",
         [](auto& b, auto& t) {
             RawView v{b};
             v.set_fat(rd32(b, v.entry_offset(t.entry_of(u"big")) + 116), 0xFFFFFFFC);
         },
         STG_E_DOCFILECORRUPT},
        {"stream size beyond the file",
         [](auto& b, auto& t) { wr32(b, RawView{b}.entry_offset(t.entry_of(u"big")) + 120, 0xF0000000); },
         STG_E_DOCFILECORRUPT},
        {"mini chain past the mini FAT",
         [](auto& b, auto& t) { wr32(b, RawView{b}.entry_offset(t.entry_of(u"small")) + 116, 0x0FFFFFFF); },
         STG_E_DOCFILECORRUPT},
        {"mini chain loops inside the stream's size",
         [](auto& b, auto& t) {
             uint32_t m = rd32(b, RawView{b}.entry_offset(t.entry_of(u"small")) + 116);
             size_t minifat = 512 + size_t(rd32(b, 60)) * 512;
             wr32(b, minifat + 4 * rd32(b, minifat + 4 * m), m);
         },
         STG_E_DOCFILECORRUPT},
        {"mini chain past the mini stream's size", [](auto& b, auto&) { wr32(b, RawView{b}.entry_offset(0) + 120, 128); },
         STG_E_DOCFILECORRUPT},
        {"directory cycle through a child",
         [](auto& b, auto& t) { wr32(b, RawView{b}.entry_offset(t.entry_of(u"sub")) + 76, t.entry_of(u"sub")); },
         STG_E_DOCFILECORRUPT},
        {"sibling link to itself",
         [](auto& b, auto& t) { wr32(b, RawView{b}.entry_offset(t.entry_of(u"small")) + 68, t.entry_of(u"small")); },
         STG_E_DOCFILECORRUPT},
        {"link past the directory",
         [](auto& b, auto& t) { wr32(b, RawView{b}.entry_offset(t.entry_of(u"small")) + 72, 100000); },
         STG_E_DOCFILECORRUPT},
        {"unterminated name",
         [](auto& b, auto& t) {
             size_t at = RawView{b}.entry_offset(t.entry_of(u"small"));
             for (size_t k = 0; k < 32; ++k) wr16(b, at + 2 * k, 'n');
             wr16(b, at + 64, 64);
         },
         STG_E_DOCFILECORRUPT},
        {"name length over 64", [](auto& b, auto& t) { wr16(b, RawView{b}.entry_offset(t.entry_of(u"small")) + 64, 80); },
         STG_E_DOCFILECORRUPT},
        {"unknown entry type", [](auto& b, auto& t) { b[RawView{b}.entry_offset(t.entry_of(u"small")) + 66] = 9; },
         STG_E_DOCFILECORRUPT},
        // What real files do, read as others read it.
        {"garbage in the high half of a version 3 size",
         [](auto& b, auto& t) { wr32(b, RawView{b}.entry_offset(t.entry_of(u"big")) + 124, 0xDEADBEEF); }, S_OK},
        {"storage with a start sector and a size",
         [](auto& b, auto& t) {
             size_t at = RawView{b}.entry_offset(t.entry_of(u"sub"));
             wr32(b, at + 116, 12345);
             wr32(b, at + 120, 999);
         },
         S_OK},
        {"stream chain that runs backwards",
         [](auto& b, auto& t) {
             RawView v{b};
             std::vector<uint32_t> c{rd32(b, v.entry_offset(t.entry_of(u"big")) + 116)};
             while (v.fat(c.back()) != kEnd) c.push_back(v.fat(c.back()));
             v.set_fat(c[0], c.back());
             for (size_t i = c.size() - 1; i > 1; --i) v.set_fat(c[i], c[i - 1]);
             v.set_fat(c[1], kEnd);
         },
         S_OK},
        {"FAT sector not marked in the FAT", [](auto& b, auto&) { RawView v{b}; v.set_fat(rd32(b, 76), kFree); }, S_OK},
        {"file length not a whole number of sectors", [](auto& b, auto&) { b.resize(b.size() - 100); }, S_OK},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = bytes;
        c.damage(b, *this);
        EXPECT_EQ(open_damaged(b), c.expect) << c.what;
    }
}

TEST_F(Hostile, UnmarkedFatSectorIsNeverOverwritten) {
    std::vector<uint8_t> b = bytes;
    RawView v{b};
    const uint32_t fat0 = rd32(b, 76);
    v.set_fat(fat0, kFree);
    save_bytes(bad, b);
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(u16(bad).c_str(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
        for (int i = 0; i < 20; ++i) write_stream(root.get(), u16("n" + std::to_string(i)).c_str(), pattern(3000, i));
    }
    // Even a change that does not touch that FAT sector leaves the mark right.
    save_bytes(bad, b);
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(u16(bad).c_str(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
        ASSERT_EQ(root->SetStateBits(1, 1), S_OK);
    }
    EXPECT_TRUE(check_file(bad).empty()) << ::testing::PrintToString(check_file(bad));
    save_bytes(bad, b);
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(u16(bad).c_str(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
        for (int i = 0; i < 20; ++i) write_stream(root.get(), u16("n" + std::to_string(i)).c_str(), pattern(3000, i));
    }
    EXPECT_EQ(walk_all(bad), S_OK);
    EXPECT_TRUE(check_file(bad).empty()) << ::testing::PrintToString(check_file(bad));
}

// A name whose first unit is NUL (units 0x0000 'x', as another writer left
// it) hides that element only: the file opens for reading and writing, the
// other elements are listed, and changes in either mode leave the element
// where it was, with its data, as giving its name back shows.
TEST_F(Hostile, NameStartingWithANulHidesOnlyThatElement) {
    const uint32_t small = entry_of(u"small");
    auto name_entry = [&](std::vector<uint8_t>& b, const std::u16string& units) {
        size_t at = RawView{b}.entry_offset(small);
        for (size_t k = 0; k < 32; ++k) wr16(b, at + 2 * k, k < units.size() ? units[k] : 0);
        wr16(b, at + 64, uint16_t(2 * (units.size() + 1)));
    };
    for (DWORD mode : {kRW, DWORD(kRW | STGM_TRANSACTED)}) {
        SCOPED_TRACE(mode);
        std::vector<uint8_t> b = bytes;
        name_entry(b, std::u16string(u"\0x", 2));
        save_bytes(bad, b);
        EXPECT_EQ(walk_all(bad), S_OK);
        {
            Ptr<IStorage> root;
            ASSERT_EQ(StgOpenStorage(u16(bad).c_str(), nullptr, mode, nullptr, 0, root.put()), S_OK);
            EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"big", u"sub"}));
            write_stream(root.get(), u"added", pattern(700, 4));
            write_stream(root.get(), u"big", pattern(9000, 5));
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        }
        for (const std::string& line : check_file(bad))
            EXPECT_TRUE(line.find("NUL") != std::string::npos || line.find("out of order") != std::string::npos) << line;
        b = load_bytes(bad);
        name_entry(b, u"small");
        save_bytes(bad, b);
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(u16(bad).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
        EXPECT_EQ(read_stream(root.get(), u"small"), pattern(300, 2));
        EXPECT_EQ(read_stream(root.get(), u"added"), pattern(700, 4));
        EXPECT_EQ(read_stream(root.get(), u"big"), pattern(9000, 5));
    }
}

// One writer fills its mini FAT sector with end-of-chain marks past the
// entries in use. Those entries lie past the mini stream, so they are free:
// new small streams take the mini sectors right after the last one in use,
// and the file stays sound, in either mode.
TEST_F(Hostile, MiniFatMarksPastTheMiniStreamAreFreeSpace) {
    std::vector<uint8_t> b = bytes;
    const uint64_t mini_bytes = rd32(b, RawView{b}.entry_offset(0) + 120);
    ASSERT_EQ(mini_bytes, 320u);  // "small": 5 mini sectors
    const size_t minifat = 512 + size_t(rd32(b, 60)) * 512;
    for (uint32_t m = 5; m < 128; ++m) wr32(b, minifat + 4 * m, kEnd);
    for (DWORD mode : {kRW, DWORD(kRW | STGM_TRANSACTED)}) {
        SCOPED_TRACE(mode);
        save_bytes(bad, b);
        ASSERT_TRUE(check_file(bad).empty()) << ::testing::PrintToString(check_file(bad));
        {
            Ptr<IStorage> root;
            ASSERT_EQ(StgOpenStorage(u16(bad).c_str(), nullptr, mode, nullptr, 0, root.put()), S_OK);
            write_stream(root.get(), u"six", pattern(6, 4));
            write_stream(root.get(), u"more", pattern(1000, 5));
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        }
        EXPECT_TRUE(check_file(bad).empty()) << ::testing::PrintToString(check_file(bad));
        std::vector<uint8_t> after = load_bytes(bad);
        // 5 + 1 + 16 mini sectors in use, side by side.
        EXPECT_EQ(rd32(after, RawView{after}.entry_offset(0) + 120), 22u * 64);
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(u16(bad).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
        EXPECT_EQ(read_stream(root.get(), u"small"), pattern(300, 2));
        EXPECT_EQ(read_stream(root.get(), u"six"), pattern(6, 4));
        EXPECT_EQ(read_stream(root.get(), u"more"), pattern(1000, 5));
    }
}

// Chains that overlap read as they did, but a writing opening refuses the
// file, in either mode, and leaves it as it is: the first write there would
// give back or take a sector another chain holds. Damage that endangers no
// other element (a loop, whose element reads refuse) stays writable.
TEST_F(Hostile, OverlappingChainsAreReadButNotWritten) {
    auto start_of = [](std::vector<uint8_t>& b, uint32_t entry) { return rd32(b, RawView{b}.entry_offset(entry) + 116); };
    auto last_of = [](std::vector<uint8_t>& b, uint32_t s) {
        RawView v{b};
        while (v.fat(s) != kEnd) s = v.fat(s);
        return s;
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, Hostile&)> damage;
        bool writable;
        HRESULT reads = S_OK;
    };
    const Case cases[] = {
        {"the mini stream lies in the last sector of a large stream",
         [&](auto& b, auto& t) { wr32(b, RawView{b}.entry_offset(0) + 116, last_of(b, start_of(b, t.entry_of(u"big")))); },
         false},
        {"a stream's chain runs on into another stream's",
         [&](auto& b, auto& t) {
             RawView{b}.set_fat(last_of(b, start_of(b, t.entry_of(u"inner"))), start_of(b, t.entry_of(u"big")));
         },
         false},
        {"a small stream's last mini sector is marked free",
         [&](auto& b, auto& t) {
             size_t minifat = 512 + size_t(rd32(b, 60)) * 512;
             uint32_t m = start_of(b, t.entry_of(u"small"));
             while (rd32(b, minifat + 4 * m) != kEnd) m = rd32(b, minifat + 4 * m);
             wr32(b, minifat + 4 * m, kFree);
         },
         false},
        {"a storage carries another stream's start sector",
         [&](auto& b, auto& t) {
             size_t at = RawView{b}.entry_offset(t.entry_of(u"sub"));
             wr32(b, at + 116, start_of(b, t.entry_of(u"big")));
             wr32(b, at + 120, 20000);
         },
         true},
        {"a stream's chain loops back to its first sector",
         [&](auto& b, auto& t) {
             uint32_t first = start_of(b, t.entry_of(u"big"));
             RawView{b}.set_fat(last_of(b, first), first);
         },
         true, STG_E_DOCFILECORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = bytes;
        c.damage(b, *this);
        save_bytes(bad, b);
        EXPECT_EQ(walk_all(bad), c.reads);
        if (!c.writable) {
            EXPECT_FALSE(check_file(bad).empty());
        }
        for (DWORD mode : {kRW, DWORD(kRW | STGM_TRANSACTED)}) {
            Ptr<IStorage> root;
            ASSERT_EQ(StgOpenStorage(u16(bad).c_str(), nullptr, mode, nullptr, 0, root.put()),
                      c.writable ? S_OK : STG_E_DOCFILECORRUPT);
            if (root) {
                write_stream(root.get(), u"added", pattern(700, 4));
                ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
                root.reset();
                EXPECT_EQ(walk_all(bad), c.reads);
                save_bytes(bad, b);
            }
            EXPECT_EQ(load_bytes(bad), b);
        }
    }
}

// Random byte damage anywhere in a file: whatever happens, it is an answer.
TEST_F(Hostile, RandomDamageNeverCrashes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> b = bytes;
        int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            size_t at = rng() % b.size();
            // Bias towards the header and the directory, where the structure is.
            if (rng() % 2) at = rng() % std::min<size_t>(b.size(), 2048);
            b[at] = uint8_t(rng());
        }
        HRESULT hr = open_damaged(b);
        (void)hr;
        check_file(bad);
    }
}

TEST_F(Hostile, DifatEndedByAFreeMarker) {
    // More than 109 FAT sectors need a DIFAT sector.
    std::string big = dir.file("difat.cfb");
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(u16(big).c_str(), kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"s", pattern(110 * 128 * 512, 9));
    }
    std::vector<uint8_t> b = load_bytes(big);
    ASSERT_GE(rd32(b, 72), 1u);  // DIFAT sectors in use
    size_t difat = 512 + size_t(rd32(b, 68)) * 512;
    ASSERT_EQ(rd32(b, difat + 508), kEnd);
    wr32(b, difat + 508, kFree);
    save_bytes(big, b);
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(u16(big).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"s"), pattern(110 * 128 * 512, 9));
}

}  // namespace
