// Walks arbitrary bytes as a compound file (see cfb_walk.h). Every loop is
// bounded by the input's size, so a reader that misses a cycle shows up as a
// violation here rather than as a hang of the walk itself.
#include "fuzz/cfb_walk.h"

#include "interop/cfb_util.h"

#include <algorithm>
#include <cstring>

namespace cfbtest {
namespace {

constexpr DWORD kReadMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

struct Walker {
    uint64_t file_size;
    uint64_t max_elements;  // a sound tree lists each directory entry at most once
    WalkOutcome* out;

    void fail(HRESULT hr, const std::string& where) {
        if (SUCCEEDED(out->result)) {
            out->result = hr;
            out->where = where;
        }
    }
    void violation(const std::string& what) { out->violations.push_back(what); }

    // Reads `stm` to its end; returns the byte count (bounded by the file size).
    uint64_t drain(IStream* stm, uint64_t size, const std::string& path) {
        std::vector<uint8_t> buf(64 * 1024);
        uint64_t total = 0;
        for (;;) {
            ULONG got = 0;
            HRESULT hr = stm->Read(buf.data(), ULONG(buf.size()), &got);
            if (FAILED(hr)) {
                fail(hr, "Read " + path);
                return total;
            }
            if (got > buf.size()) {
                violation("Read of " + path + " claims more bytes than asked for");
                return total;
            }
            total += got;
            if (total > file_size + 4096) {
                violation("stream " + path + " yields more bytes than the file holds (a chain loop read as data)");
                return total;
            }
            if (got < buf.size()) {
                if (total < size) {
                    violation("stream " + path + " ends after " + std::to_string(total) +
                              " bytes with success, Stat says " + std::to_string(size));
                }
                return total;
            }
        }
    }

    void visit_stream(IStorage* parent, const std::u16string& name, const std::string& path) {
        Ref<IStream> stm;
        HRESULT hr = parent->OpenStream(name.c_str(), nullptr, kReadMode, 0, stm.put());
        if (FAILED(hr)) return fail(hr, "OpenStream " + path);
        STATSTG st{};
        hr = stm->Stat(&st, STATFLAG_NONAME);
        if (FAILED(hr)) return fail(hr, "Stat " + path);
        uint64_t size = st.cbSize.QuadPart;
        uint64_t got = drain(stm.get(), size, path);
        if (FAILED(out->result) || !out->violations.empty()) return;
        if (got != size) {
            violation("stream " + path + " read " + std::to_string(got) + " bytes, Stat says " + std::to_string(size));
            return;
        }
        // A clone and a seek into the middle must see the same bytes.
        if (size > 1) {
            Ref<IStream> clone;
            hr = stm->Clone(clone.put());
            if (FAILED(hr)) return fail(hr, "Clone " + path);
            LARGE_INTEGER at;
            at.QuadPart = LONGLONG(size / 2);
            ULARGE_INTEGER pos{};
            hr = clone->Seek(at, STREAM_SEEK_SET, &pos);
            if (FAILED(hr)) return fail(hr, "Seek " + path);
            uint64_t rest = drain(clone.get(), size - size / 2, path + " (clone)");
            if (SUCCEEDED(out->result) && out->violations.empty() && rest != size - size / 2) {
                violation("clone of " + path + " read " + std::to_string(rest) + " bytes from the middle");
            }
        }
    }

    // Depth first; ancestors stay open while their descendants are walked
    // (releasing a storage reverts what was opened below it).
    void walk(IStorage* root) {
        struct Frame {
            Ref<IStorage> stg;
            Ref<IEnumSTATSTG> en;
            std::string path;
        };
        std::vector<Frame> stack;
        root->AddRef();
        stack.push_back({Ref<IStorage>(root), Ref<IEnumSTATSTG>(), ""});
        while (!stack.empty() && SUCCEEDED(out->result) && out->violations.empty()) {
            if (stack.size() > 10000) return violation("storages nested beyond any file's directory (a cycle)");
            Frame& cur = stack.back();
            HRESULT hr;
            if (!cur.en) {
                hr = cur.stg->EnumElements(0, nullptr, 0, cur.en.put());
                if (FAILED(hr)) return fail(hr, "EnumElements " + cur.path);
            }
            STATSTG st[8] = {};
            ULONG got = 0;
            hr = cur.en->Next(8, st, &got);
            if (FAILED(hr)) {
                for (ULONG i = 0; i < std::min<ULONG>(got, 8); ++i) CoTaskMemFree(st[i].pwcsName);
                return fail(hr, "Next " + cur.path);
            }
            if (got > 8) return violation("Next returned more elements than asked for");
            if (got == 0) {
                stack.pop_back();
                continue;
            }
            std::vector<Frame> opened;
            for (ULONG i = 0; i < got; ++i) {
                std::u16string name = st[i].pwcsName ? st[i].pwcsName : u"";
                CoTaskMemFree(st[i].pwcsName);
                st[i].pwcsName = nullptr;
                if (FAILED(out->result) || !out->violations.empty()) continue;
                if (++out->elements > max_elements) {
                    violation("more elements listed than the file has directory entries (a cycle)");
                    continue;
                }
                if (name.empty() || name.size() > 31) {
                    violation("element name of " + std::to_string(name.size()) + " units listed");
                    continue;
                }
                std::string path = cur.path + "/" + narrow(name);
                if (st[i].type == STGTY_STREAM) {
                    visit_stream(cur.stg.get(), name, path);
                } else if (st[i].type == STGTY_STORAGE) {
                    Ref<IStorage> sub;
                    hr = cur.stg->OpenStorage(name.c_str(), nullptr, kReadMode, nullptr, 0, sub.put());
                    if (FAILED(hr)) fail(hr, "OpenStorage " + path);
                    else opened.push_back({std::move(sub), Ref<IEnumSTATSTG>(), path});
                } else {
                    violation("element " + path + " of type " + std::to_string(st[i].type) + " listed");
                }
            }
            // Walked before the rest of this storage; `cur` is not used after this.
            for (auto it = opened.rbegin(); it != opened.rend(); ++it) stack.push_back(std::move(*it));
        }
    }
};

void write_phase(ILockBytes* lb, WalkOutcome* out) {
    Ref<IStorage> stg;
    HRESULT hr = StgOpenStorageOnILockBytes(lb, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED,
                                            nullptr, 0, stg.put());
    if (FAILED(hr)) {
        if (out->check == S_OK) out->violations.push_back("a sound file cannot be opened for writing: " + hr_name(hr));
        return;
    }
    std::vector<uint8_t> data = pattern(7, 5000);
    hr = put_stream(stg.get(), u"kvcfb-added", data.data(), data.size());
    if (SUCCEEDED(hr)) hr = stg->Commit(STGC_DEFAULT);
    stg.reset();
    if (FAILED(hr) || out->check != S_OK) return;
    // The file was sound and the commit succeeded: it must still be sound
    // and hold what was added.
    std::vector<std::string> problems;
    HRESULT check = check_lockbytes(lb, &problems);
    if (check != S_OK) {
        std::string first = problems.empty() ? hr_name(check) : problems.front();
        out->violations.push_back("a sound file is unsound after a successful commit: " + first);
        return;
    }
    hr = StgOpenStorageOnILockBytes(lb, nullptr, kReadMode, nullptr, 0, stg.put());
    std::vector<uint8_t> back;
    if (SUCCEEDED(hr)) hr = get_stream(stg.get(), u"kvcfb-added", &back);
    if (FAILED(hr) || back != data) {
        out->violations.push_back("the stream committed into a sound file does not read back: " + hr_name(hr));
    }
}

}  // namespace

WalkOutcome walk_bytes(const uint8_t* data, size_t size, const WalkOptions& options) {
    WalkOutcome out;
    Ref<ILockBytes> lb;
    HRESULT hr = lockbytes_with(data, size, &lb);
    if (FAILED(hr)) {
        out.result = hr;
        out.where = "memory lock bytes";
        return out;
    }
    out.check = check_lockbytes(lb.get(), &out.problems);
    if (out.check == S_FALSE && out.problems.empty()) out.violations.push_back("checker found problems but named none");
    Walker walker{size, size / 128 + 1, &out};
    {
        Ref<IStorage> root;
        hr = StgOpenStorageOnILockBytes(lb.get(), nullptr, kReadMode, nullptr, 0, root.put());
        if (FAILED(hr)) {
            walker.fail(hr, "StgOpenStorageOnILockBytes");
        } else {
            STATSTG st{};
            hr = root->Stat(&st, STATFLAG_DEFAULT);
            if (FAILED(hr)) walker.fail(hr, "Stat root");
            else CoTaskMemFree(st.pwcsName);
            walker.walk(root.get());
        }
    }
    if (out.check == S_OK && FAILED(out.result)) {
        out.violations.push_back("the checker calls the file sound but reading it fails: " + hr_name(out.result) +
                                 " at " + out.where);
    }
    if (options.write_phase && out.violations.empty()) write_phase(lb.get(), &out);
    return out;
}

std::string describe(const WalkOutcome& out) {
    std::string s = "result " + hr_name(out.result);
    if (!out.where.empty()) s += " at " + out.where;
    s += "; " + std::to_string(out.elements) + " elements; checker " + hr_name(out.check);
    for (const auto& p : out.problems) s += "\n  problem: " + p;
    for (const auto& v : out.violations) s += "\n  VIOLATION: " + v;
    return s;
}

}  // namespace cfbtest
