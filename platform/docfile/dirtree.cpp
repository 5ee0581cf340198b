// The sibling trees: the name order, search, red-black insert and delete.
//
// All walks use explicit stacks (trees from other writers may be thousands of
// levels deep). A tree that is out of order or not a valid red-black tree is
// "suspect": searches in it fall back to a full walk, and it is rebuilt as a
// balanced tree before the first change.
#include "docfile/directory.h"

#include <algorithm>
#include <cstring>

namespace kvcfb {

char16_t upcase_unit(char16_t c) {
    if (c < 0x61) return c;
    if (c <= 0x7A) return char16_t(c - 0x20);
    if (c < 0xE0) return c == 0xB5 ? char16_t(0x39C) : c;
    if (c <= 0xFE) return c == 0xF7 ? c : char16_t(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c < 0x180) {  // Latin Extended-A: pairs, upper case even (with a shifted block)
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : char16_t(c - 1);
        if (c == 0x131) return 0x49;
        if (c == 0x17F) return 0x53;
        return (c & 1) ? char16_t(c - 1) : c;
    }
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return char16_t(c - 0x20);
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
    if (c >= 0x460 && c <= 0x4FF && !(c >= 0x482 && c <= 0x489)) {
        if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c : char16_t(c - 1);
        return (c & 1) ? char16_t(c - 1) : c;
    }
    if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 0x20);
    return c;
}

int compare_names(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Units that are the same (the common case) four at a time, without the
    // case mapping; from the first difference on, one by one.
    size_t i = 0;
    for (; i + 4 <= a.size(); i += 4) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y) break;
    }
    for (; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        char16_t x = upcase_unit(a[i]), y = upcase_unit(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

HRESULT Directory::children(uint32_t storage, std::vector<uint32_t>& out) const {
    out.clear();
    std::vector<uint32_t> stack;
    uint32_t cur = entries_[storage].child;
    size_t guard = 0;
    while (cur != kNoStream || !stack.empty()) {
        while (cur != kNoStream) {
            if (cur >= entries_.size() || ++guard > entries_.size()) return STG_E_DOCFILECORRUPT;
            stack.push_back(cur);
            cur = entries_[cur].left;
        }
        cur = stack.back();
        stack.pop_back();
        out.push_back(cur);
        cur = entries_[cur].right;
    }
    return S_OK;
}

// Checks one storage's tree: in order, no red node with a red child, equal
// black height everywhere. Marks it suspect when not.
void Directory::mark_checked(uint32_t storage) {
    entries_[storage].suspect = tree_valid(storage) ? 0 : 1;
}

bool Directory::tree_valid(uint32_t storage) const {
    std::vector<uint32_t> order;
    if (FAILED(children(storage, order))) return false;
    for (size_t i = 1; i < order.size(); ++i)
        if (compare_names(name(order[i - 1]), name(order[i])) >= 0) return false;
    // Black heights, iteratively: (node, blacks above it including itself).
    uint32_t root = entries_[storage].child;
    if (root == kNoStream) return true;
    if (red(root)) return false;
    int expect = -1;
    std::vector<std::pair<uint32_t, int>> stack{{root, 1}};
    while (!stack.empty()) {
        auto [id, blacks] = stack.back();
        stack.pop_back();
        const Entry& e = entries_[id];
        for (uint32_t c : {e.left, e.right}) {
            if (c == kNoStream) {
                if (expect < 0) expect = blacks;
                if (blacks != expect) return false;
                continue;
            }
            if (red(id) && red(c)) return false;
            stack.push_back({c, blacks + (red(c) ? 0 : 1)});
        }
    }
    return true;
}

HRESULT Directory::find(uint32_t storage, std::u16string_view want, uint32_t* id) {
    const bool suspect = entries_[storage].suspect != 0;
    if (!suspect) {
        if (hit_storage_ == storage && compare_names(want, name(hit_id_)) == 0) {
            *id = hit_id_;
            return S_OK;
        }
    }
    uint32_t cur = suspect ? kNoStream : entries_[storage].child;
    if (max_storage_ == storage && !suspect && compare_names(want, name(max_id_)) > 0)
        cur = kNoStream;  // past the last child: not there
    size_t guard = 0;
    while (cur != kNoStream && ++guard <= entries_.size()) {
        int c = compare_names(want, name(cur));
        if (c == 0) {
            *id = cur;
            hit_storage_ = storage;
            hit_id_ = cur;
            return S_OK;
        }
        cur = c < 0 ? entries_[cur].left : entries_[cur].right;
    }
    if (suspect) {
        // The tree cannot be searched: an index of its children in the
        // format's order, made once (the tree is rebuilt before any change).
        auto it = suspect_index_.find(storage);
        if (it == suspect_index_.end()) {
            std::vector<uint32_t> all;
            if (HRESULT hr = children(storage, all); FAILED(hr)) return hr;
            std::stable_sort(all.begin(), all.end(),
                             [&](uint32_t a, uint32_t b) { return compare_names(name(a), name(b)) < 0; });
            it = suspect_index_.emplace(storage, std::move(all)).first;
        }
        const std::vector<uint32_t>& index = it->second;
        auto pos = std::lower_bound(index.begin(), index.end(), want,
                                    [&](uint32_t a, std::u16string_view n) { return compare_names(name(a), n) < 0; });
        if (pos != index.end() && compare_names(name(*pos), want) == 0) {
            *id = *pos;
            return S_OK;
        }
    }
    return STG_E_FILENOTFOUND;
}

void Directory::replace_child(uint32_t storage, uint32_t parent, uint32_t old, uint32_t now) {
    if (parent == kNoStream) {
        entries_[storage].child = now;
        touch(storage);
    } else if (entries_[parent].left == old) {
        set_left(parent, now);
    } else {
        set_right(parent, now);
    }
}

// Rotates x down to the side `left` (a left rotation for true): its child on
// the other side takes its place under parent.
void Directory::rotate(uint32_t storage, uint32_t x, uint32_t parent, bool left) {
    uint32_t y = kid(x, !left);
    set_kid(x, !left, kid(y, left));
    set_kid(y, left, x);
    replace_child(storage, parent, x, y);
}

// Rebuilds a storage's tree balanced from its sorted children: midpoints as
// roots, the deepest level red, all else black.
HRESULT Directory::rebuild(uint32_t storage) {
    forget_searches();
    ++version_;
    std::vector<uint32_t> all;
    if (HRESULT hr = children(storage, all); FAILED(hr)) return hr;
    std::stable_sort(all.begin(), all.end(), [&](uint32_t a, uint32_t b) { return compare_names(name(a), name(b)) < 0; });
    struct Span { long lo, hi; uint32_t parent; bool left; int depth; };
    std::vector<Span> work{{0, long(all.size()) - 1, kNoStream, false, 0}};
    entries_[storage].child = kNoStream;
    touch(storage);
    int deepest = 0;
    std::vector<std::pair<uint32_t, int>> placed;
    while (!work.empty()) {
        Span s = work.back();
        work.pop_back();
        if (s.lo > s.hi) {
            if (s.parent != kNoStream) {
                if (s.left) set_left(s.parent, kNoStream); else set_right(s.parent, kNoStream);
            }
            continue;
        }
        long mid = s.lo + (s.hi - s.lo) / 2;
        uint32_t id = all[size_t(mid)];
        if (s.parent == kNoStream) {
            entries_[storage].child = id;
        } else if (s.left) {
            set_left(s.parent, id);
        } else {
            set_right(s.parent, id);
        }
        placed.push_back({id, s.depth});
        deepest = std::max(deepest, s.depth);
        work.push_back({s.lo, mid - 1, id, true, s.depth + 1});
        work.push_back({mid + 1, s.hi, id, false, s.depth + 1});
    }
    for (auto [id, d] : placed) {
        entries_[id].color = (d == deepest && d > 0) ? kRed : kBlack;
        touch(id);
    }
    entries_[storage].suspect = 0;
    suspect_index_.erase(storage);
    return S_OK;
}

HRESULT Directory::insert(uint32_t storage, uint32_t id) {
    if (entries_[storage].suspect) {
        if (HRESULT hr = rebuild(storage); FAILED(hr)) return hr;
    }
    ++version_;
    const std::u16string_view new_name = name(id);
    Entry& e = entries_[id];
    e.left = e.right = kNoStream;
    e.color = kRed;
    touch(id);
    std::vector<uint32_t>& anc = path_;  // kept between calls: no allocation per change
    anc.clear();
    uint32_t cur = entries_[storage].child;
    bool left = false, last = true;
    if (max_storage_ == storage && compare_names(new_name, name(max_id_)) > 0) {
        // Past the last name (elements made in order): down the right edge.
        for (; cur != kNoStream; cur = entries_[cur].right) anc.push_back(cur);
    } else {
        while (cur != kNoStream) {
            int c = compare_names(new_name, name(cur));
            if (c == 0) return STG_E_FILEALREADYEXISTS;
            anc.push_back(cur);
            left = c < 0;
            last = last && !left;
            cur = kid(cur, left);
        }
    }
    // The rotations below keep the order, so the last child stays the last.
    if (last) {
        max_storage_ = storage;
        max_id_ = id;
    }
    if (anc.empty()) {
        entries_[storage].child = id;
        touch(storage);
    } else {
        set_kid(anc.back(), left, id);
    }
    uint32_t x = id;
    while (!anc.empty() && red(anc.back())) {
        uint32_t p = anc.back();
        if (anc.size() < 2) break;
        uint32_t g = anc[anc.size() - 2];
        uint32_t gp = anc.size() >= 3 ? anc[anc.size() - 3] : kNoStream;
        // p is g's child on side `pl`; the other side is the mirror image.
        const bool pl = p == entries_[g].left;
        uint32_t u = kid(g, !pl);
        if (red(u)) {
            set_color(p, kBlack);
            set_color(u, kBlack);
            set_color(g, kRed);
            x = g;
            anc.pop_back();
            anc.pop_back();
            continue;
        }
        if (x == kid(p, !pl)) {
            rotate(storage, p, g, pl);
            std::swap(x, p);
        }
        set_color(p, kBlack);
        set_color(g, kRed);
        rotate(storage, g, gp, !pl);
        break;
    }
    set_color(entries_[storage].child, kBlack);
    hit_storage_ = storage;
    hit_id_ = id;
    return S_OK;
}

HRESULT Directory::remove(uint32_t storage, uint32_t z) {
    forget_searches();
    ++version_;
    if (entries_[storage].suspect) {
        if (HRESULT hr = rebuild(storage); FAILED(hr)) return hr;
    }
    // Path from the tree's root to z's parent.
    std::vector<uint32_t>& anc = path_;  // kept between calls: no allocation per change
    anc.clear();
    uint32_t cur = entries_[storage].child;
    while (cur != kNoStream && cur != z) {
        anc.push_back(cur);
        int c = compare_names(name(z), name(cur));
        cur = kid(cur, c < 0);
        if (anc.size() > entries_.size()) return STG_E_DOCFILECORRUPT;
    }
    if (cur != z) return STG_E_FILENOTFOUND;

    if (entries_[z].left != kNoStream && entries_[z].right != kNoStream) {
        // Swap z with its successor y so that z has at most one child.
        size_t zpos = anc.size();
        uint32_t zparent = anc.empty() ? kNoStream : anc.back();
        anc.push_back(z);
        uint32_t y = entries_[z].right;
        while (entries_[y].left != kNoStream) {
            anc.push_back(y);
            y = entries_[y].left;
        }
        uint32_t yparent = anc.back();
        uint32_t zl = entries_[z].left, zr = entries_[z].right, yr = entries_[y].right;
        if (yparent == z) {
            set_left(y, zl);
            set_right(y, z);
            set_left(z, kNoStream);
            set_right(z, yr);
            replace_child(storage, zparent, z, y);
        } else {
            set_left(y, zl);
            set_right(y, zr);
            set_left(z, kNoStream);
            set_right(z, yr);
            replace_child(storage, zparent, z, y);
            set_left(yparent, z);
        }
        uint8_t cz = entries_[z].color;
        entries_[z].color = entries_[y].color;
        entries_[y].color = cz;
        touch(z);
        touch(y);
        anc[zpos] = y;
    }
    uint32_t child = entries_[z].left != kNoStream ? entries_[z].left : entries_[z].right;
    uint32_t parent = anc.empty() ? kNoStream : anc.back();
    bool left_side = parent != kNoStream && entries_[parent].left == z;
    replace_child(storage, parent, z, child);
    bool z_black = !red(z);
    entries_[z].left = entries_[z].right = kNoStream;
    touch(z);
    if (!z_black) return S_OK;

    uint32_t x = child;
    while (!anc.empty() && !red(x)) {
        uint32_t p = anc.back();
        uint32_t pp = anc.size() >= 2 ? anc[anc.size() - 2] : kNoStream;
        // x is p's child on side `left_side`; the other side is the mirror image.
        const bool ls = left_side;  // fixed for this pass
        uint32_t w = kid(p, !ls);
        if (red(w)) {
            set_color(w, kBlack);
            set_color(p, kRed);
            rotate(storage, p, pp, ls);
            anc.back() = w;
            anc.push_back(p);
            pp = w;
            w = kid(p, !ls);
        }
        if (w == kNoStream) break;  // cannot happen in a valid tree
        if (!red(entries_[w].left) && !red(entries_[w].right)) {
            set_color(w, kRed);
            x = p;
            anc.pop_back();
            left_side = !anc.empty() && entries_[anc.back()].left == x;
            continue;
        }
        if (!red(kid(w, !ls))) {
            set_color(kid(w, ls), kBlack);
            set_color(w, kRed);
            rotate(storage, w, p, !ls);
            w = kid(p, !ls);
        }
        set_color(w, entries_[p].color);
        set_color(p, kBlack);
        set_color(kid(w, !ls), kBlack);
        rotate(storage, p, pp, ls);
        x = entries_[storage].child;
        break;
    }
    set_color(x, kBlack);
    set_color(entries_[storage].child, kBlack);
    return S_OK;
}

HRESULT Directory::Walk::seek(const Directory& dir) {
    version_ = dir.version_;
    stack_.clear();
    in_order_ = dir.suspect(storage_);
    if (in_order_) return dir.children(storage_, order_);
    std::vector<uint32_t>().swap(order_);
    // Down to the first child after the last one given: the nodes where the
    // search went left are the ones still to give, nearest last.
    uint32_t cur = dir.at(storage_).child;
    size_t guard = 0;
    while (cur != kNoStream) {
        if (cur >= dir.count() || ++guard > dir.count()) return STG_E_DOCFILECORRUPT;
        if (!started_ || compare_names(dir.name(cur), last_) > 0) {
            stack_.push_back(cur);
            cur = dir.at(cur).left;
        } else {
            cur = dir.at(cur).right;
        }
    }
    return S_OK;
}

HRESULT Directory::Walk::next(const Directory& dir, uint32_t* id) {
    *id = kNoStream;
    if (storage_ >= dir.count()) return STG_E_REVERTED;
    if (version_ != dir.version_) {
        if (HRESULT hr = seek(dir); FAILED(hr)) return hr;
    }
    uint32_t got;
    if (in_order_) {
        if (given_ >= order_.size()) return S_OK;
        got = order_[given_++];
    } else {
        if (stack_.empty()) return S_OK;
        got = stack_.back();
        stack_.pop_back();
        for (uint32_t r = dir.at(got).right; r != kNoStream; r = dir.at(r).left) {
            if (r >= dir.count() || stack_.size() >= dir.count()) return STG_E_DOCFILECORRUPT;
            stack_.push_back(r);
        }
    }
    last_ = dir.name(got);
    started_ = true;
    *id = got;
    return S_OK;
}

}  // namespace kvcfb
