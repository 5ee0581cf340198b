// The engine's answers where the platform's documentation and its observed
// behaviour fix them: tables of calls and the answers expected, grouped by
// function.
#include "memory_lockbytes.h"
#include "test_util.h"

#include <unistd.h>

#include <filesystem>

using namespace kvtest;

namespace {

constexpr DWORD T = STGM_TRANSACTED, kR = STGM_READ, kW = STGM_READWRITE, kWo = STGM_WRITE;
constexpr DWORD kNone = STGM_SHARE_DENY_NONE, kDenyW = STGM_SHARE_DENY_WRITE, kDenyR = STGM_SHARE_DENY_READ,
                kExcl = STGM_SHARE_EXCLUSIVE;
constexpr DWORD kPriority = STGM_PRIORITY, kSwmr = STGM_DIRECT_SWMR, kSimple = STGM_SIMPLE,
                kNoSnapshot = STGM_NOSNAPSHOT, kNoScratch = STGM_NOSCRATCH;

class Conformance : public ::testing::Test {
protected:
    TempDir dir;
    std::u16string file(const char* name) { return u16(dir.file(name)); }
};

// StgOpenStorage and StgCreateDocfile judge the mode before touching a file.
TEST_F(Conformance, RootModes) {
    const struct {
        DWORD mode;
        HRESULT open, create;
    } table[] = {
        {kPriority | kR, S_OK, STG_E_INVALIDFLAG},
        {kPriority | kR | kNone, S_OK, STG_E_INVALIDFLAG},
        {kPriority | kW, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kPriority | T | kR, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kSwmr | kR | kNone, S_OK, STG_E_INVALIDFLAG},
        {kSwmr | kW | kDenyW, S_OK, STG_E_INVALIDFLAG},
        {kSwmr | kWo | kDenyW, S_OK, STG_E_INVALIDFLAG},
        {kSwmr | T | kR | kNone, S_OK, STG_E_INVALIDFLAG},
        {kSwmr | T | kW | kNone, S_OK, S_OK},
        {kSwmr | kW | kExcl, STG_E_INVALIDFLAG, S_OK},  // a new file has no readers: the flag is moot
        {kSwmr | kR, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kSwmr | kW | kDenyR, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kSimple | kW | kExcl, S_OK, S_OK},
        {kSimple | kR | kExcl, S_OK, STG_E_INVALIDFLAG},
        {kSimple | kR | kDenyW, S_OK, STG_E_INVALIDFLAG},
        {kSimple | kWo | kDenyW, S_OK, STG_E_INVALIDFLAG},
        {kSimple | kW | kDenyW, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kSimple | kR | kNone, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kSimple | T | kW | kExcl, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kNoSnapshot | T | kW | kNone, S_OK, S_OK},
        {kNoSnapshot | T | kR, S_OK, STG_E_INVALIDFLAG},
        {kNoSnapshot | T | kW | kExcl, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kNoSnapshot | T | kW | kDenyW, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kNoSnapshot | kR | kNone, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kNoScratch | T | kW | kExcl, S_OK, S_OK},
        {kNoScratch | kW | kExcl, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kR | kNone, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kW | kDenyW, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kR | kDenyR, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {kW | kExcl | 3, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
    };
    const std::u16string name = file("modes.cfb");
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode);
        {
            Ptr<IStorage> made;
            ASSERT_EQ(StgCreateDocfile(name.c_str(), kCreate, 0, made.put()), S_OK);
        }
        Ptr<IStorage> s;
        EXPECT_EQ(StgOpenStorage(name.c_str(), nullptr, c.mode, nullptr, 0, s.put()), c.open);
        s.reset();
        EXPECT_EQ(StgCreateDocfile(file("new.cfb").c_str(), c.mode | STGM_CREATE, 0, s.put()), c.create);
    }
}

// Modes of elements below a root: streams are never transacted, elements
// are opened exclusively, and a read-only storage makes nothing.
TEST_F(Conformance, ElementModes) {
    Ptr<IStorage> root, sub;
    ASSERT_EQ(StgCreateDocfile(file("e.cfb").c_str(), kCreate, 0, root.put()), S_OK);
    write_stream(root.get(), u"s", pattern(10));
    ASSERT_EQ(root->CreateStorage(u"g", kCreate, 0, 0, sub.put()), S_OK);
    sub.reset();
    const struct {
        const char* call;
        DWORD mode;
        HRESULT expect;
    } table[] = {
        {"OpenStream", T | kW | kExcl, STG_E_INVALIDFUNCTION},
        {"OpenStream", T | kR | kExcl, STG_E_INVALIDFUNCTION},
        {"OpenStream", kW | STGM_DELETEONRELEASE | kExcl, STG_E_INVALIDFUNCTION},
        {"OpenStream", kW | kNone, STG_E_INVALIDFLAG},
        {"CreateStream", T | kW | kExcl, STG_E_INVALIDFUNCTION},
        {"CreateStream", kW | kNone, STG_E_INVALIDFLAG},
        {"OpenStorage", T | kW | kExcl, S_OK},
        {"CreateStorage", T | kW | kExcl | STGM_CREATE, S_OK},
        {"CreateStorage", kW | STGM_DELETEONRELEASE | kExcl, STG_E_INVALIDFUNCTION},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << c.call << " " << std::hex << c.mode);
        Ptr<IStream> stm;
        Ptr<IStorage> stg;
        const std::string call = c.call;
        HRESULT hr = call == "OpenStream"     ? root->OpenStream(u"s", nullptr, c.mode, 0, stm.put())
                     : call == "CreateStream" ? root->CreateStream(u"t", c.mode, 0, 0, stm.put())
                     : call == "OpenStorage"  ? root->OpenStorage(u"g", nullptr, c.mode, nullptr, 0, stg.put())
                                              : root->CreateStorage(u"h", c.mode, 0, 0, stg.put());
        EXPECT_EQ(hr, c.expect);
    }
    root.reset();
    // A read-only root, transacted or not, makes no element.
    for (DWORD mode : {kR | kExcl, T | kR | kExcl}) {
        ASSERT_EQ(StgOpenStorage(file("e.cfb").c_str(), nullptr, mode, nullptr, 0, root.put()), S_OK);
        EXPECT_EQ(root->CreateStorage(u"x", T | kW | kExcl, 0, 0, sub.put()), STG_E_ACCESSDENIED);
        Ptr<IStream> stm;
        EXPECT_EQ(root->OpenStream(u"s", nullptr, T | kR | kExcl, 0, stm.put()), STG_E_INVALIDFUNCTION);
        root.reset();
    }
}

// CreateStream and CreateStorage with STGM_CREATE replace an element that is
// open: the new one is made, and the old object answers STG_E_REVERTED.
// A missing file and a missing folder on the way are told apart.
TEST_F(Conformance, MissingFilesAndFolders) {
    const std::u16string missing = file("missing.cfs"), below = file("no-folder/x.cfs");
    const struct {
        const std::u16string* name;
        bool create;
        HRESULT expected;
    } table[] = {
        {&missing, false, STG_E_FILENOTFOUND},
        {&below, false, STG_E_PATHNOTFOUND},
        {&below, true, STG_E_PATHNOTFOUND},
    };
    for (const auto& c : table) {
        Ptr<IStorage> root;
        HRESULT hr = c.create ? StgCreateDocfile(c.name->c_str(), kW | kExcl | STGM_CREATE, 0, root.put())
                              : StgOpenStorage(c.name->c_str(), nullptr, kR | kDenyW, nullptr, 0, root.put());
        EXPECT_EQ(hr, c.expected) << (c.create ? "create " : "open ") << (c.name == &below ? "below" : "missing");
        EXPECT_FALSE(root);
    }
}

TEST_F(Conformance, CreateReplacesAnOpenElement) {
    for (DWORD tx : {DWORD(0), T}) {
        SCOPED_TRACE(tx ? "transacted" : "direct");
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(file("c.cfb").c_str(), kCreate | tx, 0, root.put()), S_OK);
        Ptr<IStream> old_stream, new_stream;
        ASSERT_EQ(root->CreateStream(u"s", kCreate, 0, 0, old_stream.put()), S_OK);
        ASSERT_EQ(root->CreateStream(u"s", kCreate, 0, 0, new_stream.put()), S_OK);
        ULONG put = 0;
        STATSTG st{};
        EXPECT_EQ(old_stream->Write("x", 1, &put), STG_E_REVERTED);
        EXPECT_EQ(old_stream->Stat(&st, STATFLAG_NONAME), STG_E_REVERTED);
        EXPECT_EQ(new_stream->Write("y", 1, &put), S_OK);
        // Without STGM_CREATE the open element stays, and cannot be opened twice.
        Ptr<IStream> again;
        EXPECT_EQ(root->CreateStream(u"s", kRW, 0, 0, again.put()), STG_E_FILEALREADYEXISTS);
        EXPECT_EQ(root->OpenStream(u"s", nullptr, kRW, 0, again.put()), STG_E_ACCESSDENIED);

        Ptr<IStorage> old_storage, new_storage, below;
        ASSERT_EQ(root->CreateStorage(u"g", kCreate, 0, 0, old_storage.put()), S_OK);
        ASSERT_EQ(old_storage->CreateStorage(u"inner", kCreate, 0, 0, below.put()), S_OK);
        ASSERT_EQ(root->CreateStorage(u"g", kCreate, 0, 0, new_storage.put()), S_OK);
        EXPECT_EQ(old_storage->Stat(&st, STATFLAG_NONAME), STG_E_REVERTED);
        EXPECT_EQ(below->Stat(&st, STATFLAG_NONAME), STG_E_REVERTED);
        EXPECT_EQ(names_of(new_storage.get()), std::vector<std::u16string>{});
        EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"g", u"s"}));
    }
}

// Once the root is released, every object of its opening answers
// STG_E_REVERTED, in direct and transacted mode and on lock bytes alike.
TEST_F(Conformance, ObjectsOfAReleasedRoot) {
    for (DWORD tx : {DWORD(0), T}) {
        SCOPED_TRACE(tx ? "transacted" : "direct");
        Ptr<IStorage> root, sub;
        Ptr<IStream> stream;
        Ptr<IEnumSTATSTG> en, sub_en;
        ASSERT_EQ(StgCreateDocfile(file("r.cfb").c_str(), kCreate | tx, 0, root.put()), S_OK);
        ASSERT_EQ(root->CreateStream(u"s", kCreate, 0, 0, stream.put()), S_OK);
        ASSERT_EQ(root->CreateStorage(u"sub", kCreate | tx, 0, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"t", pattern(3));
        ASSERT_EQ(root->EnumElements(0, nullptr, 0, en.put()), S_OK);
        ASSERT_EQ(sub->EnumElements(0, nullptr, 0, sub_en.put()), S_OK);
        root.reset();
        char buf[4];
        ULONG n = 0;
        STATSTG st{};
        ULARGE_INTEGER zero{};
        Ptr<IStream> s2;
        Ptr<IEnumSTATSTG> e2;
        const std::pair<const char*, HRESULT> calls[] = {
            {"IStream::Write", stream->Write("x", 1, &n)},
            {"IStream::Read", stream->Read(buf, 1, &n)},
            {"IStream::Seek", stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr)},
            {"IStream::SetSize", stream->SetSize(zero)},
            {"IStream::Stat", stream->Stat(&st, STATFLAG_NONAME)},
            {"IStream::Clone", stream->Clone(s2.put())},
            {"IStream::Commit", stream->Commit(STGC_DEFAULT)},
            {"IEnumSTATSTG::Next", en->Next(1, &st, &n)},
            {"IEnumSTATSTG::Skip", en->Skip(1)},
            {"IEnumSTATSTG::Reset", en->Reset()},
            {"IEnumSTATSTG::Clone", en->Clone(e2.put())},
            {"sub IEnumSTATSTG::Next", sub_en->Next(1, &st, &n)},
            {"IStorage::Stat", sub->Stat(&st, STATFLAG_NONAME)},
            {"IStorage::OpenStream", sub->OpenStream(u"t", nullptr, kRW, 0, s2.put())},
            {"IStorage::CreateStream", sub->CreateStream(u"u", kCreate, 0, 0, s2.put())},
            {"IStorage::EnumElements", sub->EnumElements(0, nullptr, 0, e2.put())},
            {"IStorage::DestroyElement", sub->DestroyElement(u"t")},
            {"IStorage::SetClass", sub->SetClass(IID_IStorage)},
            {"IStorage::Commit", sub->Commit(STGC_DEFAULT)},
            {"IStorage::Revert", sub->Revert()},
        };
        for (const auto& [what, hr] : calls) EXPECT_EQ(hr, STG_E_REVERTED) << what;
    }
    ILockBytes* lb = nullptr;
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &lb), S_OK);
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(lb, kCreate, 0, root.put()), S_OK);
    Ptr<IStream> stream;
    ASSERT_EQ(root->CreateStream(u"s", kCreate, 0, 0, stream.put()), S_OK);
    root.reset();
    ULONG n = 0;
    EXPECT_EQ(stream->Write("x", 1, &n), STG_E_REVERTED);
    stream.reset();
    lb->Release();
}

// IStorage::Stat names a file's root by the file's full path, whatever name
// opened it, and gives no name for a root on lock bytes.
TEST_F(Conformance, StatNamesOfRoots) {
    const std::string folder = dir.path();
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    auto stat_name = [](IStorage* s) {
        STATSTG st{};
        EXPECT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
        std::u16string out = st.pwcsName ? st.pwcsName : u"(none)";
        CoTaskMemFree(st.pwcsName);
        return out;
    };
    const std::u16string full = u16(std::filesystem::path(folder).lexically_normal().string() + "/named.cfb");
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(u"named.cfb", kCreate, 0, root.put()), S_OK);
        EXPECT_EQ(stat_name(root.get()), full);
    }
    std::filesystem::create_directory(folder + "/sub");
    for (const char16_t* name : {u"named.cfb", u"./named.cfb", u"sub/../named.cfb", u"sub//..//named.cfb"}) {
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(name, nullptr, kR | kExcl, nullptr, 0, root.put()), S_OK) << u8(name);
        EXPECT_EQ(stat_name(root.get()), full) << u8(name);
    }
    ASSERT_EQ(chdir(cwd), 0);
    std::free(cwd);

    ILockBytes* lb = nullptr;
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &lb), S_OK);
    Ptr<IStorage> root, sub;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(lb, kCreate, 0, root.put()), S_OK);
    EXPECT_EQ(stat_name(root.get()), u"(none)");
    ASSERT_EQ(root->CreateStorage(u"sub", kCreate, 0, 0, sub.put()), S_OK);
    EXPECT_EQ(stat_name(sub.get()), u"sub");
    sub.reset();
    root.reset();
    lb->Release();
}

// IStorage::CopyTo leaves out what rgiidExclude names: without IStream only
// storages are copied, at every depth; without IStorage only the top's
// streams, and the names to exclude no longer apply.
TEST_F(Conformance, CopyToExclusions) {
    Ptr<IStorage> src;
    ASSERT_EQ(StgCreateDocfile(file("src.cfb").c_str(), kCreate, 0, src.put()), S_OK);
    write_stream(src.get(), u"top", pattern(5));
    write_stream(src.get(), u"other", pattern(6));
    {
        Ptr<IStorage> sub, deeper;
        ASSERT_EQ(src->CreateStorage(u"sub", kCreate, 0, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"inner", pattern(7));
        ASSERT_EQ(sub->CreateStorage(u"deeper", kCreate, 0, 0, deeper.put()), S_OK);
        write_stream(deeper.get(), u"deepest", pattern(8));
    }
    const char16_t* top_name = u"top";
    std::u16string top_copy = top_name;
    OLECHAR* snb[] = {top_copy.data(), nullptr};
    const struct {
        std::vector<IID> exclude;
        bool with_snb;
        std::vector<std::u16string> top, sub, deeper;
    } table[] = {
        {{}, false, {u"sub", u"top", u"other"}, {u"inner", u"deeper"}, {u"deepest"}},
        {{}, true, {u"sub", u"other"}, {u"inner", u"deeper"}, {u"deepest"}},
        {{IID_IStream}, false, {u"sub"}, {u"deeper"}, {}},
        {{IID_IStorage}, false, {u"top", u"other"}, {}, {}},
        {{IID_IStorage}, true, {u"top", u"other"}, {}, {}},
        {{IID_IStorage, IID_IStream}, false, {}, {}, {}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << c.exclude.size() << " excluded, snb " << c.with_snb);
        Ptr<IStorage> dst;
        ASSERT_EQ(StgCreateDocfile(file("dst.cfb").c_str(), kCreate, 0, dst.put()), S_OK);
        ASSERT_EQ(src->CopyTo(DWORD(c.exclude.size()), c.exclude.data(), c.with_snb ? snb : nullptr, dst.get()), S_OK);
        auto sorted = [](std::vector<std::u16string> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(names_of(dst.get())), sorted(c.top));
        Ptr<IStorage> sub, deeper;
        if (dst->OpenStorage(u"sub", nullptr, kRW, nullptr, 0, sub.put()) == S_OK) {
            EXPECT_EQ(sorted(names_of(sub.get())), sorted(c.sub));
            if (sub->OpenStorage(u"deeper", nullptr, kRW, nullptr, 0, deeper.put()) == S_OK) {
                EXPECT_EQ(names_of(deeper.get()), c.deeper);
            }
        }
    }
}

// An enumerator shows the storage as it is when it steps: an element
// destroyed before it was reached is gone, one made after the last one
// shown comes in its place.
TEST_F(Conformance, EnumeratorAfterDestroyAndCreate) {
    for (DWORD tx : {DWORD(0), T}) {
        SCOPED_TRACE(tx ? "transacted" : "direct");
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(file("en.cfb").c_str(), kCreate | tx, 0, root.put()), S_OK);
        for (const char16_t* n : {u"a", u"b", u"c", u"abcdefghijklmnopqrstuvwxyz01234"}) write_stream(root.get(), n, {});
        Ptr<IEnumSTATSTG> en;
        ASSERT_EQ(root->EnumElements(0, nullptr, 0, en.put()), S_OK);
        STATSTG st{};
        ASSERT_EQ(en->Next(1, &st, nullptr), S_OK);
        EXPECT_EQ(std::u16string(st.pwcsName), u"a");
        CoTaskMemFree(st.pwcsName);
        ASSERT_EQ(root->DestroyElement(u"c"), S_OK);
        write_stream(root.get(), u"d", {});
        std::vector<std::u16string> rest;
        HRESULT hr;
        while ((hr = en->Next(1, &st, nullptr)) == S_OK) {
            rest.push_back(st.pwcsName);
            CoTaskMemFree(st.pwcsName);
        }
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_EQ(rest, (std::vector<std::u16string>{u"b", u"d", u"abcdefghijklmnopqrstuvwxyz01234"}));
        EXPECT_EQ(en->Skip(1), S_FALSE);
        ASSERT_EQ(en->Reset(), S_OK);
        STATSTG many[8];
        ULONG got = 0;
        EXPECT_EQ(en->Next(8, many, &got), S_FALSE);
        EXPECT_EQ(got, 4u);
        for (ULONG i = 0; i < got; ++i) CoTaskMemFree(many[i].pwcsName);
    }
}

// The class-id helpers: a missing stream or storage is E_INVALIDARG, a
// missing class id STG_E_INVALIDPOINTER, a stream too short STG_E_READFAULT.
TEST_F(Conformance, ClassIdHelpersAndNullArguments) {
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(file("ids.cfb").c_str(), kCreate, 0, root.put()), S_OK);
    Ptr<IStream> s;
    ASSERT_EQ(root->CreateStream(u"s", kCreate, 0, 0, s.put()), S_OK);
    CLSID id{};
    using WriteStm = HRESULT (*)(IStream*, const CLSID*);
    using WriteStg = HRESULT (*)(IStorage*, const CLSID*);
    // A C caller passes the class id by pointer.
    auto write_stm = reinterpret_cast<WriteStm>(reinterpret_cast<void (*)()>(&WriteClassStm));
    auto write_stg = reinterpret_cast<WriteStg>(reinterpret_cast<void (*)()>(&WriteClassStg));
    const std::pair<const char*, HRESULT> table[] = {
        {"ReadClassStm(NULL, &id)", ReadClassStm(nullptr, &id)},
        {"ReadClassStm(s, NULL)", ReadClassStm(s.get(), nullptr)},
        {"ReadClassStm(empty stream)", ReadClassStm(s.get(), &id)},
        {"WriteClassStm(NULL, id)", WriteClassStm(nullptr, IID_IStorage)},
        {"WriteClassStm(s, NULL)", write_stm(s.get(), nullptr)},
        {"ReadClassStg(NULL, &id)", ReadClassStg(nullptr, &id)},
        {"ReadClassStg(root, NULL)", ReadClassStg(root.get(), nullptr)},
        {"WriteClassStg(NULL, id)", WriteClassStg(nullptr, IID_IStorage)},
        {"WriteClassStg(root, NULL)", write_stg(root.get(), nullptr)},
    };
    const HRESULT expected[] = {E_INVALIDARG, E_INVALIDARG, STG_E_READFAULT, E_INVALIDARG, STG_E_INVALIDPOINTER,
                                E_INVALIDARG, E_INVALIDARG, E_INVALIDARG, STG_E_INVALIDPOINTER};
    for (size_t i = 0; i < std::size(table); ++i) EXPECT_EQ(table[i].second, expected[i]) << table[i].first;
}

// Simple mode: a root written in it makes streams and nothing else, each at
// least 4096 bytes once released; read in it, it opens its streams. Every
// other call is STG_E_INVALIDFUNCTION.
TEST_F(Conformance, SimpleMode) {
    const std::u16string name = file("simple.cfb");
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(name.c_str(), kSimple | kCreate, 0, root.put()), S_OK);
    Ptr<IStream> a, b;
    ASSERT_EQ(root->CreateStream(u"a", kRW, 0, 0, a.put()), S_OK);
    ULONG n = 0;
    ASSERT_EQ(a->Write("hello", 5, &n), S_OK);
    ULARGE_INTEGER pos{};
    ASSERT_EQ(a->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, &pos), S_OK);
    char buf[8] = {};
    EXPECT_EQ(a->Read(buf, 5, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), "hello");
    ASSERT_EQ(root->CreateStream(u"b", kRW, 0, 0, b.put()), S_OK);
    const std::vector<uint8_t> big = pattern(5000);
    ASSERT_EQ(b->Write(big.data(), ULONG(big.size()), &n), S_OK);
    Ptr<IStream> s2;
    Ptr<IStorage> g;
    Ptr<IEnumSTATSTG> en;
    FILETIME ft{1, 2};
    STATSTG st{};
    Ptr<IStorage> other;
    ASSERT_EQ(StgCreateDocfile(file("other.cfb").c_str(), kCreate, 0, other.put()), S_OK);
    const std::pair<const char*, HRESULT> refused[] = {
        {"CreateStorage", root->CreateStorage(u"g", kCreate, 0, 0, g.put())},
        {"OpenStorage", root->OpenStorage(u"g", nullptr, kRW, nullptr, 0, g.put())},
        {"OpenStream", root->OpenStream(u"a", nullptr, kRW, 0, s2.put())},
        {"EnumElements", root->EnumElements(0, nullptr, 0, en.put())},
        {"DestroyElement", root->DestroyElement(u"a")},
        {"RenameElement", root->RenameElement(u"a", u"z")},
        {"MoveElementTo", root->MoveElementTo(u"a", other.get(), u"a", STGMOVE_COPY)},
        {"CopyTo", root->CopyTo(0, nullptr, nullptr, other.get())},
        {"Revert", root->Revert()},
        {"SetStateBits", root->SetStateBits(1, 1)},
        {"SetElementTimes of a stream", root->SetElementTimes(u"a", &ft, &ft, &ft)},
        {"IStream::Clone", a->Clone(s2.put())},
        {"IStream::LockRegion", a->LockRegion(pos, pos, LOCK_WRITE)},
    };
    for (const auto& [what, hr] : refused) EXPECT_EQ(hr, STG_E_INVALIDFUNCTION) << what;
    EXPECT_EQ(root->SetClass(IID_IStorage), S_OK);
    EXPECT_EQ(root->SetElementTimes(nullptr, &ft, &ft, &ft), S_OK);
    EXPECT_EQ(root->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.grfMode, DWORD(kSimple | kRW));
    a.reset();
    b.reset();
    Ptr<IStream> c;
    ASSERT_EQ(root->CreateStream(u"c", kRW, 0, 0, c.put()), S_OK);  // never written
    c.reset();
    EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    other.reset();

    // Every stream is at least 4096 bytes; what was written stays.
    ASSERT_EQ(StgOpenStorage(name.c_str(), nullptr, kR | kExcl, nullptr, 0, root.put()), S_OK);
    std::vector<uint8_t> hello(4096, 0);
    std::memcpy(hello.data(), "hello", 5);
    EXPECT_EQ(read_stream(root.get(), u"a"), hello);
    EXPECT_EQ(read_stream(root.get(), u"b"), big);
    EXPECT_EQ(read_stream(root.get(), u"c"), std::vector<uint8_t>(4096, 0));
    STATSTG rs{};
    ASSERT_EQ(root->Stat(&rs, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(rs.clsid, IID_IStorage);
    root.reset();

    // Read in simple mode: its streams open, nothing else is made.
    ASSERT_EQ(StgOpenStorage(name.c_str(), nullptr, kSimple | kR | kExcl, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"b"), big);
    EXPECT_EQ(root->OpenStream(u"none", nullptr, kR | kExcl, 0, s2.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(root->CreateStream(u"d", kCreate, 0, 0, s2.put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->OpenStorage(u"g", nullptr, kR | kExcl, nullptr, 0, g.put()), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(root->EnumElements(0, nullptr, 0, en.put()), STG_E_INVALIDFUNCTION);
}

// WriteFmtUserTypeStg writes "\1CompObj" (MS-OLEDS): the class id, the user
// type and clipboard format in ANSI and in UTF-16; ReadFmtUserTypeStg reads
// what it or another writer left, the ANSI part alone included.
TEST_F(Conformance, ClipboardFormatAndUserType) {
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(file("fmt.cfb").c_str(), kCreate, 0, root.put()), S_OK);
    CLIPFORMAT cf = 9;
    LPOLESTR user = nullptr;
    EXPECT_EQ(ReadFmtUserTypeStg(root.get(), &cf, &user), STG_E_FILENOTFOUND);
    const CLSID id = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(WriteClassStg(root.get(), id), S_OK);
    ASSERT_EQ(WriteFmtUserTypeStg(root.get(), 3, const_cast<LPOLESTR>(u"Widget")), S_OK);
    const std::vector<uint8_t> expected = {
        0x01, 0x00, 0xfe, 0xff, 0x03, 0x0a, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x78, 0x56, 0x34, 0x12,
        0x34, 0x12, 0x78, 0x56, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // header
        0x07, 0x00, 0x00, 0x00, 'W', 'i', 'd', 'g', 'e', 't', 0x00,              // user type
        0xff, 0xff, 0xff, 0xff, 0x03, 0x00, 0x00, 0x00,                          // clipboard format
        0x00, 0x00, 0x00, 0x00,                                                  // no ProgID
        0xf4, 0x39, 0xb2, 0x71,                                                  // the UTF-16 part
        0x07, 0x00, 0x00, 0x00, 'W', 0, 'i', 0, 'd', 0, 'g', 0, 'e', 0, 't', 0, 0, 0,
        0xff, 0xff, 0xff, 0xff, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(read_stream(root.get(), u"\001CompObj"), expected);
    ASSERT_EQ(ReadFmtUserTypeStg(root.get(), &cf, &user), S_OK);
    EXPECT_EQ(cf, 3);
    EXPECT_EQ(std::u16string(user), u"Widget");
    CoTaskMemFree(user);

    // No user type and no format; then a stream of another writer with the
    // ANSI part only; then one cut short.
    ASSERT_EQ(WriteFmtUserTypeStg(root.get(), 0, nullptr), S_OK);
    ASSERT_EQ(ReadFmtUserTypeStg(root.get(), &cf, &user), S_OK);
    EXPECT_EQ(cf, 0);
    EXPECT_EQ(user, nullptr);
    std::vector<uint8_t> ansi_only(expected.begin(), expected.begin() + 47);
    write_stream(root.get(), u"\001CompObj", ansi_only);
    ASSERT_EQ(ReadFmtUserTypeStg(root.get(), nullptr, &user), S_OK);
    EXPECT_EQ(std::u16string(user), u"Widget");
    CoTaskMemFree(user);
    write_stream(root.get(), u"\001CompObj", std::vector<uint8_t>(expected.begin(), expected.begin() + 34));
    EXPECT_EQ(ReadFmtUserTypeStg(root.get(), &cf, &user), STG_E_DOCFILECORRUPT);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(WriteFmtUserTypeStg(nullptr, 3, nullptr), E_INVALIDARG);
    EXPECT_EQ(ReadFmtUserTypeStg(nullptr, &cf, &user), E_INVALIDARG);
}

// SetConvertStg sets or clears the convert bit of "\1Ole" (making the
// stream where there is none) and keeps the rest of it; GetConvertStg
// answers S_OK or S_FALSE.
TEST_F(Conformance, ConvertBit) {
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(file("conv.cfb").c_str(), kCreate, 0, root.put()), S_OK);
    EXPECT_EQ(GetConvertStg(root.get()), STG_E_FILENOTFOUND);
    ASSERT_EQ(SetConvertStg(root.get(), TRUE), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"\001Ole"),
              (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x02, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(GetConvertStg(root.get()), S_OK);
    std::vector<uint8_t> linked = {0x01, 0x00, 0x00, 0x02, 0x01, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA};
    write_stream(root.get(), u"\001Ole", linked);
    EXPECT_EQ(GetConvertStg(root.get()), S_FALSE);
    ASSERT_EQ(SetConvertStg(root.get(), TRUE), S_OK);
    linked[4] = 0x05;
    EXPECT_EQ(read_stream(root.get(), u"\001Ole"), linked);
    ASSERT_EQ(SetConvertStg(root.get(), FALSE), S_OK);
    EXPECT_EQ(GetConvertStg(root.get()), S_FALSE);
    EXPECT_EQ(SetConvertStg(nullptr, TRUE), E_INVALIDARG);
    EXPECT_EQ(GetConvertStg(nullptr), E_INVALIDARG);
    root.reset();
    ASSERT_EQ(StgOpenStorage(file("conv.cfb").c_str(), nullptr, kR | kExcl, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(SetConvertStg(root.get(), TRUE), STG_E_ACCESSDENIED);
    EXPECT_EQ(GetConvertStg(root.get()), S_FALSE);
}

}  // namespace
