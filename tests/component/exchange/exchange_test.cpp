// Compound files exchanged between runtimes: the tree of fixture.txt written
// through the component and read back through it, element by element and
// byte by byte. scripts/wine-test writes it on one runtime and reads it on
// the other (and lets olefile read both):
//   KVSTG_EXCHANGE_WRITE=PATH  write the tree to PATH and keep the file
//   KVSTG_EXCHANGE_READ=PATH   read the file at PATH and compare it with the tree
// With neither, the test writes a temporary file and reads it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

struct Element {
    bool storage = false;
    std::string path;  // '/' between names
    CLSID clsid = GUID_NULL;
    LONG size = 0;
    int seed = 0;
};

// The build names the fixture's path; a run in another file system (the
// original platform's) names the source tree in KVSTG_TEST_SOURCE_DIR.
std::string FixturePath() {
    const char* tree = std::getenv("KVSTG_TEST_SOURCE_DIR");
    return tree ? std::string(tree) + "/tests/component/exchange/fixture.txt" : KVSTG_EXCHANGE_FIXTURE;
}

std::vector<Element> Fixture() {
    std::ifstream in(FixturePath());
    EXPECT_TRUE(in) << FixturePath() << " cannot be read";
    std::vector<Element> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind, id;
        Element e;
        fields >> kind >> e.path;
        if (kind == "storage") {
            e.storage = true;
            if (fields >> id) {
                Bstr text(id);
                EXPECT_EQ(S_OK, CLSIDFromString(text.get(), &e.clsid)) << id;
            }
        } else {
            EXPECT_EQ("stream", kind) << line;
            fields >> e.size >> e.seed;
        }
        out.push_back(e);
    }
    return out;
}

std::string Content(const Element& e) {
    std::string bytes(static_cast<size_t>(e.size), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((e.seed + 7 * i + i / 251) % 256);
    return bytes;
}

std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

LONG_PTR Address(const void* p) { return reinterpret_cast<LONG_PTR>(p); }

constexpr LONG kElement = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr LONG kReadElement = STGM_READ | STGM_SHARE_EXCLUSIVE;

void Write(IkvStorage* factory, const std::string& file, const std::vector<Element>& tree) {
    std::map<std::string, Ref<IkStorage>> storages;
    Bstr name(file);
    ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kElement | STGM_CREATE, storages[""].out())) << file;
    for (const Element& e : tree) {
        IkStorage* parent = storages[Parent(e.path)].get();
        ASSERT_NE(nullptr, parent) << e.path;
        Bstr leaf(Leaf(e.path));
        if (e.storage) {
            Ref<IkStorage>& storage = storages[e.path];
            ASSERT_EQ(S_OK, parent->CreateStorage(leaf.get(), kElement, storage.out())) << e.path;
            if (e.clsid != GUID_NULL) {
                ASSERT_EQ(S_OK, storage->SetClass(Address(&e.clsid))) << e.path;
            }
        } else {
            Ref<IkStream> stream;
            ASSERT_EQ(S_OK, parent->CreateStream(leaf.get(), kElement, stream.out())) << e.path;
            std::string bytes = Content(e);
            if (!bytes.empty()) {
                ASSERT_EQ(S_OK, stream->PutBlock(0, e.size, Address(bytes.data()))) << e.path;
            }
        }
    }
    EXPECT_EQ(S_OK, storages[""]->Commit(STGC_DEFAULT));
}

// The names and types directly below a storage.
std::map<std::string, SHORT> Listing(IkStorage* storage) {
    std::map<std::string, SHORT> out;
    for (LONG position = KVSTG_STG_ENUM_START;; position = KVSTG_STG_ENUM_NEXT) {
        SHORT type = 0;
        Bstr name;
        HRESULT hr = storage->EnumDirectory(position, &type, name.out());
        if (hr != S_OK) {
            EXPECT_EQ(S_FALSE, hr);
            break;
        }
        out[name.utf8()] = type;
    }
    return out;
}

void Read(IkvStorage* factory, const std::string& file, const std::vector<Element>& tree) {
    std::map<std::string, Ref<IkStorage>> storages;
    Bstr name(file);
    ASSERT_EQ(S_OK, factory->OpenStorageFile(name.get(), STGM_READ | STGM_SHARE_DENY_WRITE, storages[""].out()))
        << file;
    std::map<std::string, std::map<std::string, SHORT>> expected;
    expected[""];
    for (const Element& e : tree) {
        expected[Parent(e.path)][Leaf(e.path)] =
            static_cast<SHORT>(e.storage ? KVSTG_STG_TYPE_STORAGE : KVSTG_STG_TYPE_STREAM);
        if (e.storage) expected[e.path];
    }
    for (const Element& e : tree) {
        IkStorage* parent = storages[Parent(e.path)].get();
        ASSERT_NE(nullptr, parent) << e.path;
        Bstr leaf(Leaf(e.path));
        if (e.storage) {
            Ref<IkStorage>& storage = storages[e.path];
            ASSERT_EQ(S_OK, parent->OpenStorage(leaf.get(), kReadElement, storage.out())) << e.path;
            CLSID clsid;
            ASSERT_EQ(S_OK, storage->GetClass(Address(&clsid))) << e.path;
            EXPECT_EQ(e.clsid, clsid) << e.path;
        } else {
            Ref<IkStream> stream;
            ASSERT_EQ(S_OK, parent->OpenStream(leaf.get(), kReadElement, stream.out())) << e.path;
            LONG size = -1;
            ASSERT_EQ(S_OK, stream->GetSize(&size)) << e.path;
            ASSERT_EQ(e.size, size) << e.path;
            if (size == 0) continue;
            LONG_PTR block = 0;
            ASSERT_EQ(S_OK, stream->GetBlock(0, size, &block)) << e.path;
            EXPECT_TRUE(Content(e) == std::string(reinterpret_cast<const char*>(block), static_cast<size_t>(size)))
                << e.path << ": the bytes differ";
        }
    }
    for (const auto& [path, children] : expected) {
        ASSERT_TRUE(storages[path]) << path;
        EXPECT_EQ(children, Listing(storages[path].get())) << "below '" << path << "'";
    }
    CLSID rootClass;
    ASSERT_EQ(S_OK, storages[""]->GetClass(Address(&rootClass)));
    EXPECT_EQ(GUID_NULL, rootClass);
}

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

TEST(Exchange, FixtureTreeReadsAsItWasWritten) {
    std::vector<Element> tree = Fixture();
    ASSERT_FALSE(tree.empty());
    Ref<IkvStorage> factory = CreateFactory();
    ASSERT_TRUE(factory);
    std::string writeTo = Environment("KVSTG_EXCHANGE_WRITE"), readFrom = Environment("KVSTG_EXCHANGE_READ");
    TempDir dir;
    if (writeTo.empty() && readFrom.empty()) writeTo = readFrom = dir.file("exchange.cfs");
    if (!writeTo.empty()) {
        Write(factory.get(), writeTo, tree);
        if (HasFatalFailure()) return;
    }
    if (!readFrom.empty()) Read(factory.get(), readFrom, tree);
}

}  // namespace
}  // namespace kvtest
