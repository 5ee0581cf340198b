// kvcfb-make: writes one of a fixed set of compound files through the
// engine's public API and prints, as JSON, the tree it meant to write (kept
// alongside the calls, never read back), for the interop tests to compare
// with what the engine and the peers read.
//
//   kvcfb-make --list
//   kvcfb-make SCENARIO FILE
#include "interop/cfb_util.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

using namespace cfbtest;

namespace {

const DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

struct Expect {
    Element e;
    bool times = false;
};

class Writer {
public:
    explicit Writer(IStorage* root) : root_(root) {}

    void fail(HRESULT hr, const std::string& what) {
        if (FAILED(hr) && SUCCEEDED(status_)) {
            status_ = hr;
            what_ = what;
        }
    }
    HRESULT status() const { return status_; }
    const std::string& what() const { return what_; }

    // An open storage with every storage above it: a storage whose parent is
    // released is reverted, so the chain stays open as long as it is used.
    struct Open {
        std::vector<Ref<IStorage>> chain;
        IStorage* get() const { return chain.empty() ? nullptr : chain.back().get(); }
        IStorage* operator->() const { return get(); }
        explicit operator bool() const { return get() != nullptr; }
    };

    // Opens the storage at `path` ("" is the root).
    Open open(const std::string& path) {
        Open out;
        root_->AddRef();
        out.chain.emplace_back(root_);
        size_t start = 0;
        while (start < path.size()) {
            size_t slash = path.find('/', start);
            std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            Ref<IStorage> next;
            HRESULT hr = out->OpenStorage(w(name).c_str(), nullptr, kRW, nullptr, 0, next.put());
            fail(hr, "OpenStorage " + path);
            if (FAILED(hr)) return Open{};
            out.chain.push_back(std::move(next));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        return out;
    }

    static std::string join(const std::string& parent, const std::string& name) {
        return parent.empty() ? name : parent + "/" + name;
    }

    void stream(const std::string& parent, const std::string& name, size_t size, uint64_t seed) {
        Open p = open(parent);
        if (!p) return;
        std::vector<uint8_t> data = pattern(seed, size);
        fail(put_stream(p.get(), w(name), data.data(), data.size()), "write " + join(parent, name));
        Expect& x = model_[join(parent, name)];
        x = Expect{};
        x.e.path = join(parent, name);
        x.e.type = STGTY_STREAM;
        x.e.size = size;
        x.e.sha256 = sha256_hex(data.data(), data.size());
    }

    void storage(const std::string& parent, const std::string& name) {
        Open p = open(parent);
        if (!p) return;
        Ref<IStorage> s;
        fail(p->CreateStorage(w(name).c_str(), kRW | STGM_CREATE, 0, 0, s.put()), "create " + join(parent, name));
        Expect& x = model_[join(parent, name)];
        x = Expect{};
        x.e.path = join(parent, name);
        x.e.type = STGTY_STORAGE;
    }

    void set_class(const std::string& path, const std::string& clsid) {
        Open s = open(path);
        if (!s) return;
        GUID g = guid_from_string(clsid);
        fail(s->SetClass(g), "SetClass " + path);
        (path.empty() ? root_model_ : model_[path].e).clsid = g;
    }

    void set_state(const std::string& path, DWORD bits) {
        Open s = open(path);
        if (!s) return;
        fail(s->SetStateBits(bits, 0xFFFFFFFF), "SetStateBits " + path);
        (path.empty() ? root_model_ : model_[path].e).state = bits;
    }

    void set_times(const std::string& parent, const std::string& name, uint64_t ctime, uint64_t mtime) {
        Open p = open(parent);
        if (!p) return;
        FILETIME c = filetime_of(ctime), m = filetime_of(mtime);
        fail(p->SetElementTimes(w(name).c_str(), &c, nullptr, &m), "SetElementTimes " + join(parent, name));
        Expect& x = model_[join(parent, name)];
        x.e.ctime = ctime;
        x.e.mtime = mtime;
        x.times = true;
    }

    void destroy(const std::string& parent, const std::string& name) {
        Open p = open(parent);
        if (!p) return;
        fail(p->DestroyElement(w(name).c_str()), "DestroyElement " + join(parent, name));
        erase_tree(join(parent, name));
    }

    void rename(const std::string& parent, const std::string& from, const std::string& to) {
        Open p = open(parent);
        if (!p) return;
        fail(p->RenameElement(w(from).c_str(), w(to).c_str()), "RenameElement " + join(parent, from));
        move_tree(join(parent, from), join(parent, to), true);
    }

    // MoveElementTo between two storages of this file (move or copy).
    void move(const std::string& parent, const std::string& name, const std::string& dest, const std::string& new_name,
              bool copy) {
        Open p = open(parent);
        Open d = open(dest);
        if (!p || !d) return;
        fail(p->MoveElementTo(w(name).c_str(), d.get(), w(new_name).c_str(), copy ? STGMOVE_COPY : STGMOVE_MOVE),
             "MoveElementTo " + join(parent, name));
        move_tree(join(parent, name), join(dest, new_name), !copy);
    }

    // IStorage::CopyTo of a whole storage into a new, empty one.
    void copy_storage(const std::string& from, const std::string& parent, const std::string& name) {
        storage(parent, name);
        Open src = open(from);
        Open dst = open(join(parent, name));
        if (!src || !dst) return;
        fail(src->CopyTo(0, nullptr, nullptr, dst.get()), "CopyTo " + from);
        std::string to = join(parent, name);
        std::vector<std::pair<std::string, Expect>> add;
        for (auto& [path, x] : model_) {
            if (path.compare(0, from.size() + 1, from + "/") == 0) {
                Expect y = x;
                y.e.path = to + path.substr(from.size());
                y.times = false;  // copies get times of their own
                add.emplace_back(y.e.path, y);
            }
        }
        for (auto& [path, x] : add) model_[path] = x;
        model_[to].e.clsid = model_[from].e.clsid;  // CopyTo carries the class
        model_[to].e.state = model_[from].e.state;
    }

    void resize(const std::string& parent, const std::string& name, size_t size, uint64_t seed) {
        // Rewrites an existing stream in place: SetSize, then new bytes.
        Open p = open(parent);
        if (!p) return;
        Ref<IStream> stm;
        HRESULT hr = p->OpenStream(w(name).c_str(), nullptr, kRW, 0, stm.put());
        fail(hr, "OpenStream " + join(parent, name));
        if (FAILED(hr)) return;
        ULARGE_INTEGER n;
        n.QuadPart = size;
        fail(stm->SetSize(n), "SetSize " + join(parent, name));
        std::vector<uint8_t> data = pattern(seed, size);
        ULONG written = 0;
        if (size) fail(stm->Write(data.data(), ULONG(size), &written), "Write " + join(parent, name));
        Expect& x = model_[join(parent, name)];
        x.e.size = size;
        x.e.sha256 = sha256_hex(data.data(), data.size());
    }

    void print() const {
        Element top = root_model_;
        top.type = STGTY_STORAGE;
        std::printf("{\"result\": \"%s\", \"where\": %s,\n \"root\": %s,\n \"entries\": [", hr_name(status_).c_str(),
                    json_string(what_).c_str(), element_json(top, false).c_str());
        bool first = true;
        for (const auto& [path, x] : model_) {
            std::printf("%s\n  %s", first ? "" : ",", element_json(x.e, x.times).c_str());
            first = false;
        }
        std::printf("]}\n");
    }

private:
    void erase_tree(const std::string& path) {
        for (auto it = model_.begin(); it != model_.end();) {
            if (it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0) it = model_.erase(it);
            else ++it;
        }
    }
    void move_tree(const std::string& from, const std::string& to, bool remove) {
        std::vector<std::pair<std::string, Expect>> add;
        for (auto& [path, x] : model_) {
            if (path == from || path.compare(0, from.size() + 1, from + "/") == 0) {
                Expect y = x;
                y.e.path = to + path.substr(from.size());
                if (!remove) y.times = false;
                add.emplace_back(y.e.path, y);
            }
        }
        if (remove) erase_tree(from);
        for (auto& [path, x] : add) model_[path] = x;
    }

    IStorage* root_;
    std::map<std::string, Expect> model_;
    Element root_model_;
    HRESULT status_ = S_OK;
    std::string what_;
};

const char* kClsA = "{0C0FFEE0-1234-5678-9ABC-DEF012345678}";
const char* kClsB = "{F00DFACE-0000-4000-8000-00AA00BB00CC}";
const uint64_t kTime1 = 132539328000000000ull;  // 2021-01-01
const uint64_t kTime2 = 133000000000000123ull;

void sizes(Writer& wr) {
    const size_t sizes[] = {0, 1, 63, 64, 65, 511, 512, 4095, 4096, 4097, 5 * 1024 * 1024 + 3};
    for (size_t s : sizes) wr.stream("", "size" + std::to_string(s), s, s + 1);
    wr.set_class("", kClsA);
}

void nested(Writer& wr) {
    std::string path;
    for (int level = 1; level <= 5; ++level) {
        std::string name = "Level" + std::to_string(level);
        wr.storage(path, name);
        wr.set_times(path, name, kTime1 + level, kTime2 + level);
        path = Writer::join(path, name);
        wr.stream(path, "data", size_t(level) * 1500, uint64_t(level));
        wr.stream(path, "tiny", size_t(level), uint64_t(level) + 100);
        wr.set_class(path, level % 2 ? kClsA : kClsB);
        wr.set_state(path, 0x100u * level);
    }
    wr.set_class("", kClsB);
    wr.set_state("", 7);
}

void wide(Writer& wr) {
    wr.storage("", "wide");
    for (int i = 0; i < 1000; ++i) {
        // Names of several lengths and cases, so the sibling order is exercised.
        std::string name = (i % 3 == 0 ? "E" : i % 3 == 1 ? "e" : "Element") + std::to_string(i * 7919 % 10007);
        if (i % 5 == 4) {
            wr.storage("wide", name);
        } else {
            wr.stream("wide", name, size_t(i * 37 % 6000), uint64_t(i));
        }
    }
}

void edited(Writer& wr) {
    wr.storage("", "keep");
    wr.storage("", "gone");
    for (int i = 0; i < 60; ++i) wr.stream("", "s" + std::to_string(i), size_t(i * 211 % 9000), uint64_t(i));
    for (int i = 0; i < 10; ++i) wr.stream("gone", "g" + std::to_string(i), size_t(i * 900), uint64_t(1000 + i));
    wr.storage("gone", "sub");
    wr.stream("gone/sub", "x", 5000, 77);
    wr.storage("gone/sub", "deeper");  // copies below reach storages two levels down
    wr.stream("gone/sub/deeper", "y", 300, 78);
    wr.set_class("gone/sub/deeper", kClsB);
    for (int i = 0; i < 60; i += 3) wr.destroy("", "s" + std::to_string(i));
    for (int i = 1; i < 30; i += 3) wr.rename("", "s" + std::to_string(i), "renamed" + std::to_string(i));
    for (int i = 31; i < 45; i += 3) wr.move("", "s" + std::to_string(i), "keep", "m" + std::to_string(i), false);
    for (int i = 46; i < 55; i += 3) wr.move("", "s" + std::to_string(i), "keep", "c" + std::to_string(i), true);
    wr.copy_storage("gone", "", "copied");
    wr.storage("", "mover");
    wr.storage("mover", "a");
    wr.storage("mover/a", "b");
    wr.stream("mover/a/b", "z", 2000, 79);
    wr.move("", "mover", "keep", "moved", false);  // a storage three levels deep, moved whole
    wr.destroy("", "gone");
    wr.resize("", "s2", 100, 500);     // regular sectors to the mini stream
    wr.resize("", "s5", 20000, 501);   // mini stream to regular sectors
    wr.resize("", "s8", 4096, 502);    // to exactly the cutoff
    wr.resize("", "s11", 4095, 503);   // to just below it
    wr.resize("", "s14", 0, 504);
    for (int i = 0; i < 8; ++i) wr.stream("keep", "late" + std::to_string(i), 3000 + size_t(i) * 1000, 600 + i);
    wr.set_class("keep", kClsA);
}

void names(Writer& wr) {
    const char* list[] = {"\xc3\xa9t\xc3\xa9", "\xd0\x96\xd1\x83\xd0\xba", "\xe6\x96\x87\xe6\xa1\xa3",
                          "with space", "x", "X1", "a.b-c_d", "\x05SummaryInformation",
                          "Name31CharactersLong___________", "\xc3\x9f", "\xf0\x9f\x98\x80"};
    for (size_t i = 0; i < sizeof list / sizeof list[0]; ++i) wr.stream("", list[i], 10 + i * 300, 900 + i);
    wr.storage("", "\xc3\x84rger");
    wr.stream("\xc3\x84rger", "\xc3\xa4", 5, 950);
}

using Scenario = std::function<void(Writer&)>;
struct Entry {
    const char* name;
    ULONG sector_size;  // 0: StgCreateDocfile's default
    int mode;           // 0 direct, 1 transacted with commits and a revert, 2 memory block
    Scenario run;
};

void transacted_script(Writer& wr, IStorage* root) {
    sizes(wr);
    wr.fail(root->Commit(STGC_DEFAULT), "Commit 1");
    nested(wr);
    wr.fail(root->Commit(STGC_DEFAULT), "Commit 2");
}

const Entry kScenarios[] = {
    {"empty", 0, 0, [](Writer&) {}},
    {"empty-v4", 4096, 0, [](Writer&) {}},
    {"sizes", 0, 0, sizes},
    {"sizes-v4", 4096, 0, sizes},
    {"nested", 0, 0, nested},
    {"nested-v4", 4096, 0, nested},
    {"wide", 0, 0, wide},
    {"edited", 0, 0, edited},
    {"edited-v4", 4096, 0, edited},
    {"names", 0, 0, names},
    {"transacted", 0, 1, [](Writer&) {}},  // runs transacted_script
    {"memory", 0, 2, [](Writer& wr) { nested(wr); edited(wr); }},
};

HRESULT create_file(const std::string& path, ULONG sector_size, DWORD extra, IStorage** out) {
    std::u16string name = w(path);
    DWORD mode = kRW | STGM_CREATE | extra;
    if (sector_size == 0) return StgCreateDocfile(name.c_str(), mode, 0, out);
    STGOPTIONS opt{};
    opt.usVersion = 1;
    opt.ulSectorSize = sector_size;
    return StgCreateStorageEx(name.c_str(), mode, STGFMT_DOCFILE, 0, &opt, nullptr, IID_IStorage,
                              reinterpret_cast<void**>(out));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& s : kScenarios) std::printf("%s\n", s.name);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: kvcfb-make --list | kvcfb-make SCENARIO FILE\n");
        return 2;
    }
    const Entry* sc = nullptr;
    for (const auto& s : kScenarios) {
        if (std::strcmp(s.name, argv[1]) == 0) sc = &s;
    }
    if (!sc) {
        std::fprintf(stderr, "kvcfb-make: no scenario %s\n", argv[1]);
        return 2;
    }
    std::string path = argv[2];
    Ref<IStorage> root;
    Ref<ILockBytes> lb;
    HRESULT hr;
    if (sc->mode == 2) {
        hr = CreateILockBytesOnHGlobal(nullptr, TRUE, lb.put());
        if (SUCCEEDED(hr)) hr = StgCreateDocfileOnILockBytes(lb.get(), kRW | STGM_CREATE, 0, root.put());
    } else {
        hr = create_file(path, sc->sector_size, sc->mode == 1 ? STGM_TRANSACTED : 0, root.put());
    }
    if (FAILED(hr)) {
        std::printf("{\"result\": \"%s\", \"where\": \"create\", \"root\": {}, \"entries\": []}\n", hr_name(hr).c_str());
        return 0;
    }
    Writer wr(root.get());
    if (sc->mode == 1) {
        // Committed twice; changes made after the last commit are reverted.
        transacted_script(wr, root.get());
        std::vector<uint8_t> junk = pattern(1, 7000);
        put_stream(root.get(), u"reverted", junk.data(), junk.size());
        root->DestroyElement(u"size4096");
        wr.fail(root->Revert(), "Revert");
    } else {
        sc->run(wr);
        wr.fail(root->Commit(STGC_DEFAULT), "Commit");
    }
    root.reset();
    if (sc->mode == 2 && SUCCEEDED(wr.status())) {
        std::vector<uint8_t> bytes;
        wr.fail(lockbytes_contents(lb.get(), &bytes), "read the memory block");
        if (!write_file(path, bytes.data(), bytes.size())) wr.fail(STG_E_WRITEFAULT, "write " + path);
    }
    wr.print();
    return 0;
}
