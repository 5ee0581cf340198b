// The structural check of a compound file: one line per problem found.
//
// It reads the file through the pager and directory loaders (whose own
// refusals become problems too) and then checks what a reader may assume:
// every chain ends inside the file, no sector or mini sector belongs to two
// chains, the FAT's free and used marks agree with the chains, FAT and DIFAT
// sectors are marked as such, each storage's tree is ordered and red-black
// valid, and every stream's size fits its chain exactly. A tree that is in
// order but not red-black valid is only a warning: common writers leave
// such trees and every reader finds its elements.
#include <kvplatform/docfile_check.h>

#include "docfile/byte_store.h"
#include "docfile/directory.h"
#include "docfile/minifat.h"

#include "com/text_util.h"
#include "com/entry_guard.h"

#include <cstdio>
#include <string>
#include <unordered_map>

using namespace kvcfb;

namespace {

std::string hr_text(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
    return buf;
}

std::string utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", unsigned(c));
            out += b;
        } else if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

class Checker {
public:
    Checker(KV_CHECK_PROBLEM report, void* ctx) : report_(report), ctx_(ctx) {}
    void problem(const std::string& s) {
        ++problems_;
        if (report_) report_(ctx_, s.c_str());
    }
    // Readers cope with it; the file stays sound.
    void warning(const std::string& s) {
        std::string line = "warning: " + s;
        if (report_) report_(ctx_, line.c_str());
    }
    int problems() const { return problems_; }

    HRESULT run(ILockBytes* lb) {
        HRESULT hr = pager_.open(lb, false);
        if (hr == STG_E_FILEALREADYEXISTS) return STG_E_INVALIDHEADER;  // not a compound file at all
        if (hr == STG_E_INVALIDHEADER) {
            problem("header: invalid (" + hr_text(hr) + ")");
            return S_OK;
        }
        if (FAILED(hr)) {
            if (hr == STG_E_DOCFILECORRUPT) {
                problem("header: FAT or DIFAT sector list is damaged");
                return S_OK;
            }
            return hr;
        }
        const Header& h = pager_.header();
        if (h.major_version == 3 && h.num_dir_sectors != 0) problem("header: directory sector count must be 0 in version 3");
        // Many writers put 0x003B there; no reader looks at it.
        if (h.minor_version != 0x3E) warning("header: minor version is " + hex16(h.minor_version) + ", not 0x003E");
        limit_ = pager_.sector_limit();
        STATSTG st{};
        if (HRESULT hr = lb->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
        const uint32_t ss = pager_.sector_size();
        if (st.cbSize.QuadPart > ss && (st.cbSize.QuadPart - ss) % ss != 0 && limit_ > 0) {
            partial_ = limit_ - 1;
            partial_have_ = uint32_t((st.cbSize.QuadPart - ss) % ss);
            partial_need_ = ss;
        }
        owner_.assign(limit_, 0);
        owner_names_.assign(1, std::string());
        for (uint32_t s : pager_.fat_sectors()) claim(s, "FAT");
        for (uint32_t s : pager_.difat_sectors()) claim(s, "DIFAT");
        for (uint32_t s : pager_.fat_sectors()) expect_mark(s, kFatSect, "FAT");
        for (uint32_t s : pager_.difat_sectors()) expect_mark(s, kDifSect, "DIFAT");

        std::vector<uint32_t> dir_chain;
        walk(h.first_dir_sector, "directory", &dir_chain);
        if (h.major_version == 4 && h.num_dir_sectors != dir_chain.size())
            problem("header: directory sector count disagrees with the directory chain");
        std::vector<uint32_t> minifat_chain;
        if (h.first_minifat_sector != kEndOfChain) walk(h.first_minifat_sector, "mini FAT", &minifat_chain);
        if (minifat_chain.size() != h.num_minifat_sectors) problem("header: mini FAT sector count disagrees with its chain");

        read_entries(dir_chain);
        check_tree();
        check_streams(minifat_chain);
        finish_fat();
        check_end();
        return S_OK;
    }

private:
    void claim(uint32_t s, const std::string& who) {
        if (s >= limit_) return;
        if (owner_[s]) {
            problem("sector " + std::to_string(s) + " belongs to " + owner_names_[owner_[s]] + " and to " + who);
            return;
        }
        owner_[s] = id_of(who);
    }
    void expect_mark(uint32_t s, uint32_t mark, const char* what) {
        uint32_t v;
        if (FAILED(pager_.next(s, &v))) {
            problem(std::string(what) + " sector " + std::to_string(s) + " is outside the FAT");
        } else if (v != mark) {
            problem(std::string(what) + " sector " + std::to_string(s) + " is not marked as such in the FAT");
        }
    }
    // Follows a chain through the FAT, claiming its sectors.
    bool walk(uint32_t start, const std::string& who, std::vector<uint32_t>* out) {
        uint32_t s = start;
        size_t n = 0;
        while (s != kEndOfChain) {
            if (s >= limit_) {
                problem(who + ": chain leaves the file at sector " + std::to_string(s));
                return false;
            }
            if (++n > limit_) {
                problem(who + ": chain does not end (loops)");
                return false;
            }
            if (owner_[s]) {
                problem("sector " + std::to_string(s) + " belongs to " + owner_names_[owner_[s]] + " and to " + who);
                return false;
            }
            owner_[s] = id_of(who);
            if (out) out->push_back(s);
            uint32_t next;
            if (FAILED(pager_.next(s, &next))) {
                problem(who + ": sector " + std::to_string(s) + " has no FAT entry");
                return false;
            }
            if (next > kMaxRegSect && next != kEndOfChain) {
                problem(who + ": chain holds a reserved value after sector " + std::to_string(s));
                return false;
            }
            s = next;
        }
        return true;
    }
    void read_entries(const std::vector<uint32_t>& chain) {
        const uint32_t ss = pager_.sector_size();
        const bool v3 = pager_.header().major_version == 3;
        std::vector<uint8_t> buf(ss);
        for (uint32_t s : chain) {
            if (FAILED(pager_.read_sector(s, buf.data()))) {
                problem("directory: sector " + std::to_string(s) + " cannot be read");
                break;
            }
            for (uint32_t i = 0; i < ss / kDirEntrySize; ++i) {
                DirEntry e;
                bool bad;
                parse_dir_entry(buf.data() + i * kDirEntrySize, v3, e, &bad);
                ents_.push_back(std::move(e));
                bad_name_.push_back(bad);
            }
        }
    }
    std::string label(uint32_t id) const {
        return "directory: entry " + std::to_string(id) + " ('" + utf8(ents_[id].name) + "')";
    }
    // Walks every tree from the root: reports links out of the directory,
    // links to unused entries, entries reached twice, unknown types and bad
    // names, and walks on only through sound entries.
    void check_tree() {
        if (ents_.empty()) {
            problem("directory: empty");
            return;
        }
        if (ents_[0].type != kTypeRoot) {
            problem("directory: entry 0 is not the root entry (type " + std::to_string(ents_[0].type) + ")");
            return;
        }
        std::vector<uint8_t> reached(ents_.size(), 0);
        reached[0] = 1;
        std::vector<uint32_t> storages{0};
        for (size_t si = 0; si < storages.size(); ++si) {
            const uint32_t st = storages[si];
            // In-order walk, checking each link before following it.
            std::vector<uint32_t> order, stack;
            bool broken = false;
            auto follow = [&](uint32_t from, uint32_t to) -> bool {
                if (to == kNoStream) return false;
                if (to >= ents_.size()) {
                    problem(label(from) + ": link to entry " + std::to_string(to) + " outside the directory");
                    broken = true;
                    return false;
                }
                if (ents_[to].type == kTypeEmpty) {
                    problem(label(from) + ": link to unused entry " + std::to_string(to));
                    broken = true;
                    return false;
                }
                if (reached[to]) {
                    problem(label(to) + " is reached twice");
                    broken = true;
                    return false;
                }
                if (ents_[to].type != kTypeStorage && ents_[to].type != kTypeStream) {
                    problem(label(to) + " has object type " + std::to_string(ents_[to].type));
                    broken = true;
                    return false;
                }
                if (bad_name_[to]) problem(label(to) + ": name length field is invalid or the name is unterminated");
                if (!bad_name_[to] && ents_[to].name.find(char16_t(0)) != std::u16string::npos)
                    problem(label(to) + ": the name holds a NUL character (readers show it differently; no "
                                        "interface can name it)");
                reached[to] = 1;
                return true;
            };
            uint32_t cur = follow(st, ents_[st].child) ? ents_[st].child : kNoStream;
            while (cur != kNoStream || !stack.empty()) {
                while (cur != kNoStream) {
                    stack.push_back(cur);
                    uint32_t l = ents_[cur].left;
                    cur = follow(cur, l) ? l : kNoStream;
                }
                cur = stack.back();
                stack.pop_back();
                order.push_back(cur);
                uint32_t r = ents_[cur].right;
                cur = follow(cur, r) ? r : kNoStream;
            }
            for (uint32_t k : order) {
                if (ents_[k].type == kTypeStorage) storages.push_back(k);
                if (ents_[k].type == kTypeStream && ents_[k].child != kNoStream)
                    problem(label(k) + ": a stream has children");
                if (ents_[k].type == kTypeStream) streams_.push_back(k);
            }
            const std::string where = st == 0 ? "directory: root storage: " : label(st) + ": ";
            for (size_t k = 1; k < order.size(); ++k) {
                if (compare_names(ents_[order[k - 1]].name, ents_[order[k]].name) >= 0) {
                    problem(where + "children out of order at '" + utf8(ents_[order[k]].name) + "'");
                    break;
                }
            }
            if (!broken) check_colors(st, where);
        }
        for (size_t i = 1; i < ents_.size(); ++i) {
            if (reached[i] || ents_[i].type == kTypeEmpty) continue;
            problem(label(uint32_t(i)) + " is not reachable");
            // Its data still occupies sectors: claim them, so that the FAT
            // check does not report each of them again.
            if (ents_[i].type == kTypeStream) streams_.push_back(uint32_t(i));
        }
    }
    void check_colors(uint32_t st, const std::string& where) {
        uint32_t root = ents_[st].child;
        if (root == kNoStream) return;
        if (ents_[root].color != kBlack) warning(where + "tree root is red");
        int expect = -1;
        bool red_red = false, heights = false;
        std::vector<std::pair<uint32_t, int>> stack{{root, 1}};
        while (!stack.empty()) {
            auto [id, blacks] = stack.back();
            stack.pop_back();
            const DirEntry& e = ents_[id];
            for (uint32_t c : {e.left, e.right}) {
                if (c == kNoStream) {
                    if (expect < 0) expect = blacks;
                    if (blacks != expect) heights = true;
                    continue;
                }
                if (e.color == kRed && ents_[c].color == kRed) red_red = true;
                stack.push_back({c, blacks + (ents_[c].color == kBlack ? 1 : 0)});
            }
        }
        if (red_red) warning(where + "a red entry has a red child");
        if (heights) warning(where + "black heights differ (the tree is not balanced)");
    }
    void check_streams(const std::vector<uint32_t>& minifat_chain) {
        if (ents_.empty() || ents_[0].type != kTypeRoot) return;
        const uint32_t ss = pager_.sector_size();
        const DirEntry& root = ents_[0];
        std::vector<uint32_t> container;
        if (root.start != kEndOfChain && root.size > 0) walk(root.start, "mini stream", &container);
        if (uint64_t(container.size()) * ss < root.size) problem("root: mini stream size exceeds its chain");
        note_partial(container, root.size);
        if (root.size % kMiniSectorSize != 0 && uint64_t(container.size()) * ss >= root.size)
            warning("root: the mini stream's size " + std::to_string(root.size) +
                    " ends inside a mini sector (the last mini sector is read whole)");
        std::vector<uint32_t> minifat;
        std::vector<uint8_t> buf(ss);
        for (uint32_t s : minifat_chain) {
            if (FAILED(pager_.read_sector(s, buf.data()))) break;
            for (uint32_t i = 0; i < ss / 4; ++i) minifat.push_back(get32(&buf[4 * i]));
        }
        // One common writer gives the mini stream's size as the end of its
        // last data: a last mini sector that runs past it still counts.
        const uint64_t container_bytes = uint64_t(container.size()) * ss;
        uint64_t in_container = std::min<uint64_t>(container_bytes, root.size);
        if (in_container % kMiniSectorSize) in_container = std::min(container_bytes, units_for(in_container, kMiniSectorSize) * kMiniSectorSize);
        uint64_t mini_count = std::min<uint64_t>(minifat.size(), in_container / kMiniSectorSize);
        std::vector<uint32_t> mini_owner(size_t(mini_count), kNoStream);
        for (uint32_t id : streams_) {
            const DirEntry& e = ents_[id];
            const std::string who = "stream '" + utf8(e.name) + "'";
            if (e.size >= kMiniCutoff) {
                std::vector<uint32_t> chain;
                if (walk(e.start, who, &chain)) {
                    uint64_t need = units_for(e.size, ss);
                    if (chain.size() != need)
                        problem(who + ": size " + std::to_string(e.size) + " needs " + std::to_string(need) +
                                " sectors, chain has " + std::to_string(chain.size()));
                    note_partial(chain, e.size);
                }
            } else if (e.size > 0) {
                uint64_t need = units_for(e.size, kMiniSectorSize);
                uint32_t m = e.start;
                uint64_t n = 0;
                while (m != kEndOfChain) {
                    if (m >= mini_count) {
                        problem(who + ": mini chain leaves the mini stream at " + std::to_string(m));
                        break;
                    }
                    if (mini_owner[m] != kNoStream) {
                        problem(who + ": mini sector " + std::to_string(m) +
                                (mini_owner[m] == id ? " is visited twice (the chain loops)" : " belongs to another stream too"));
                        break;
                    }
                    mini_owner[m] = id;
                    ++n;
                    m = minifat[m];
                }
                if (m == kEndOfChain && n != need)
                    problem(who + ": size " + std::to_string(e.size) + " needs " + std::to_string(need) +
                            " mini sectors, chain has " + std::to_string(n));
            } else if (e.start != kEndOfChain && e.start != 0 && e.start != kFreeSect) {
                problem(who + ": empty stream has a start sector");
            }
        }
        for (uint64_t m = 0; m < mini_count; ++m) {
            bool used = minifat[size_t(m)] != kFreeSect;
            if (used && mini_owner[size_t(m)] == kNoStream)
                problem("mini sector " + std::to_string(m) + " is marked used but belongs to no stream");
            if (!used && mini_owner[size_t(m)] != kNoStream)
                problem("mini sector " + std::to_string(m) + " is used but marked free");
        }
    }
    void finish_fat() {
        uint32_t rl = pager_.range_lock_sector();
        for (uint32_t s = 0; s < limit_; ++s) {
            uint32_t v;
            if (FAILED(pager_.next(s, &v))) {
                if (owner_[s]) continue;  // reported with its chain
                continue;                          // sectors past the FAT are free
            }
            if (s == rl) {
                if (!owner_[s] && v != kFreeSect && v != kEndOfChain)
                    problem("range-lock sector " + std::to_string(s) + " is in use");
                if (owner_[s]) problem("range-lock sector " + std::to_string(s) + " belongs to " + owner_names_[owner_[s]]);
                continue;
            }
            if (!owner_[s] && v != kFreeSect)
                problem("sector " + std::to_string(s) + " is marked used but belongs to no chain");
            if (owner_[s] && v == kFreeSect)
                problem("sector " + std::to_string(s) + " of " + owner_names_[owner_[s]] + " is marked free");
        }
    }

    // Sectors of `size` bytes are needed for `bytes` bytes (no overflow for any size).
    static uint64_t units_for(uint64_t bytes, uint64_t size) { return bytes / size + (bytes % size != 0); }
    static std::string hex16(uint16_t v) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%04X", unsigned(v));
        return buf;
    }
    // How much of the partial last sector a stream's data needs, when the
    // chain holds it.
    void note_partial(const std::vector<uint32_t>& chain, uint64_t size) {
        if (partial_ == kFreeSect) return;
        const uint32_t ss = pager_.sector_size();
        for (size_t i = 0; i < chain.size(); ++i) {
            if (chain[i] != partial_) continue;
            uint64_t before = uint64_t(i) * ss;
            partial_need_ = size <= before ? 0 : uint32_t(std::min<uint64_t>(ss, size - before));
            partial_stream_ = true;
        }
    }
    // A file that ends inside a sector in use: data that is cut off is a
    // problem; a stream's last sector missing only the padding after its
    // data is a warning (readers have all they need).
    void check_end() {
        if (partial_ == kFreeSect || partial_ >= limit_ || !owner_[partial_]) return;
        const std::string where = "the file ends inside sector " + std::to_string(partial_) + " of " +
                                  owner_names_[owner_[partial_]] + ", after " + std::to_string(partial_have_) +
                                  " of its " + std::to_string(pager_.sector_size()) + " bytes";
        if (partial_stream_ && partial_need_ <= partial_have_) {
            warning(where + " (only the padding after the data is missing)");
        } else {
            problem(where + ": data is cut off (the file is truncated)");
        }
    }

    KV_CHECK_PROBLEM report_;
    void* ctx_;
    uint32_t partial_ = kFreeSect;  // the last sector when the file ends inside it
    uint32_t partial_have_ = 0, partial_need_ = 0;
    bool partial_stream_ = false;
    int problems_ = 0;
    Pager pager_;
    uint32_t limit_ = 0;
    // Per sector, which chain claimed it (an index into owner_names_; 0: none).
    std::vector<uint32_t> owner_;
    std::vector<std::string> owner_names_;
    uint32_t id_of(const std::string& who) {
        if (owner_names_.back() != who) owner_names_.push_back(who);
        return uint32_t(owner_names_.size() - 1);
    }
    std::vector<uint32_t> streams_;
    std::vector<DirEntry> ents_;
    std::vector<uint8_t> bad_name_;
};

}  // namespace

KVAPI HRESULT KvCheckCompoundFileOnILockBytes(ILockBytes* plkbyt, KV_CHECK_PROBLEM report, void* context) try {
    if (!plkbyt) return STG_E_INVALIDPOINTER;
    Checker c(report, context);
    HRESULT hr = c.run(plkbyt);
    if (FAILED(hr)) return hr;
    return c.problems() ? S_FALSE : S_OK;
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT KvCheckCompoundFile(const WCHAR* pwcsName, KV_CHECK_PROBLEM report, void* context) try {
    if (!pwcsName || !*pwcsName) return STG_E_INVALIDNAME;
    ComRef<ILockBytes> lb;
    if (HRESULT hr = open_file_lockbytes(kv::utf8_from_utf16(pwcsName), FileOpen::read_only, lb.put()); FAILED(hr)) return hr;
    return KvCheckCompoundFileOnILockBytes(lb.get(), report, context);
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
