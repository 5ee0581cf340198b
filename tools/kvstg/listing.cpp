// kvstg ls: the elements of a storage, or the whole tree, as names, as a
// long listing, or as JSON.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "names.h"
#include "session.h"
#include "tree_copy.h"

namespace kvstg {

namespace {

// One element as the listing shows it. What cannot be read is listed all
// the same, with the reason.
struct Element {
    SHORT type = 0;
    std::optional<uint64_t> size;
    std::optional<CLSID> clsid;
    std::optional<DATE> ctime, mtime;
    HRESULT failure = S_OK;
    std::string problem;
};

bool IsZero(const CLSID& clsid) { return clsid == GUID_NULL; }

std::optional<DATE> DateOf(HRESULT (STDMETHODCALLTYPE IkStorage::*get)(DATE*), IkStorage* storage) {
    DATE date = 0;
    if ((storage->*get)(&date) != S_OK || date == 0.0) return std::nullopt;
    return date;
}

// The current path as a growing string with the length of each level's
// prefix, so that a deep tree costs memory in proportion to its depth.
class PathText {
public:
    PathText(std::string separator, std::string (*piece)(const std::u16string&))
        : m_separator(std::move(separator)), m_piece(piece) {}
    void Push(const std::u16string& name) {
        size_t before = m_text.size();
        if (!m_lengths.empty()) m_text += m_separator;
        m_lengths.push_back(before);
        m_text += m_piece(name);
    }
    void Pop() {
        m_text.resize(m_lengths.back());
        m_lengths.pop_back();
    }
    const std::string& Text() const { return m_text; }
    // The text below the first `levels` names (without their separator).
    std::string Below(size_t levels) const {
        if (levels == 0) return m_text;
        if (levels >= m_lengths.size()) return std::string();
        return m_text.substr(m_lengths[levels] + m_separator.size());
    }

private:
    std::string m_separator;
    std::string (*m_piece)(const std::u16string&);
    std::string m_text;
    std::vector<size_t> m_lengths;
};

const char* TypeName(SHORT type) {
    return type == STGTY_STORAGE ? "storage" : type == STGTY_STREAM ? "stream" : "other";
}

std::string JsonTime(const std::optional<DATE>& date) {
    if (!date) return "null";
    std::string text = IsoTime(*date);
    return text.empty() ? "null" : JsonString(text);
}

std::string JsonName(const std::u16string& name) { return JsonString(Utf8(name)); }

// Writes the elements one by one as they are found, in the order of their
// paths.
class Printer {
public:
    Printer(bool json, bool longForm, bool fullPaths, size_t base)
        : m_json(json), m_long(longForm), m_full(fullPaths), m_base(base), m_plain("/", &PrintName),
          m_jsonPath(", ", &JsonName) {}
    void Push(const std::u16string& name) {
        m_plain.Push(name);
        m_jsonPath.Push(name);
    }
    void Pop() {
        m_plain.Pop();
        m_jsonPath.Pop();
    }
    void Begin() {
        if (m_json) std::printf("[");
    }
    void Print(const Element& e) {
        if (m_json) {
            std::string size = e.size ? std::to_string(*e.size) : "null";
            std::printf("%s\n  {\"path\": [%s], \"type\": \"%s\", \"size\": %s, \"clsid\": %s, \"ctime\": %s, "
                        "\"mtime\": %s%s%s}",
                        m_count ? "," : "", m_jsonPath.Text().c_str(), TypeName(e.type), size.c_str(),
                        e.clsid ? JsonString(ClassIdText(*e.clsid)).c_str() : "null", JsonTime(e.ctime).c_str(),
                        JsonTime(e.mtime).c_str(), e.problem.empty() ? "" : ", \"error\": ",
                        e.problem.empty() ? "" : JsonString(e.problem).c_str());
            ++m_count;
            return;
        }
        std::string name = m_full ? m_plain.Text() : m_plain.Below(m_base);
        if (e.type == STGTY_STORAGE) name += "/";
        if (!e.problem.empty()) name += " (unreadable)";
        ++m_count;
        if (!m_long) {
            std::printf("%s\n", name.c_str());
            return;
        }
        std::string size = e.size ? std::to_string(*e.size) : "-";
        std::string clsid = e.clsid ? ClassIdText(*e.clsid) : "-";
        std::string mtime = e.mtime ? IsoTime(*e.mtime) : "-";
        std::printf("%-7s %12s  %-38s  %-20s  %s\n", TypeName(e.type), size.c_str(), clsid.c_str(), mtime.c_str(),
                    name.c_str());
    }
    void End() {
        if (m_json) std::printf("%s]\n", m_count ? "\n" : "");
    }
    // The element's whole path, for messages.
    const std::string& Path() const { return m_plain.Text(); }

private:
    bool m_json, m_long, m_full;
    size_t m_base;
    PathText m_plain, m_jsonPath;
    size_t m_count = 0;
};

// Children sorted as their paths print: by their names in UTF-8.
Children Sorted(Children children) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(children.size());
    for (size_t i = 0; i < children.size(); ++i) keys.emplace_back(Utf8(children[i].first), i);
    std::sort(keys.begin(), keys.end());
    Children sorted;
    sorted.reserve(children.size());
    for (const auto& key : keys) sorted.push_back(std::move(children[key.second]));
    return sorted;
}

// What a listing shows of one element; a storage is returned open (for its
// own children) when it can be read.
Element Describe(IkStorage* parent, const std::u16string& name, SHORT type, KvComPtr<IkStorage>* opened) {
    Element e;
    e.type = type;
    if (type != STGTY_STREAM) e.size = 0;
    KvBstr text = Text(name);
    if (type == STGTY_STREAM) {
        KvComPtr<IkStream> stream;
        e.failure = parent->OpenStream(text.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, stream.out());
        LONG size = 0;
        if (SUCCEEDED(e.failure)) e.failure = stream->GetSize(&size);
        if (SUCCEEDED(e.failure)) e.size = static_cast<ULONG>(size);
    } else if (type == STGTY_STORAGE) {
        KvComPtr<IkStorage> child;
        e.failure = parent->OpenStorage(text.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, child.out());
        if (SUCCEEDED(e.failure)) {
            CLSID clsid;
            if (child->GetClass(reinterpret_cast<LONG_PTR>(&clsid)) == S_OK && !IsZero(clsid)) e.clsid = clsid;
            e.ctime = DateOf(&IkStorage::GetCreationDate, child.get());
            e.mtime = DateOf(&IkStorage::GetLastModifyDate, child.get());
            *opened = std::move(child);
        }
    }
    if (FAILED(e.failure)) e.problem = MessageFor(e.failure);
    e.failure = FAILED(e.failure) ? e.failure : S_OK;
    SetErrorInfo(0, nullptr);  // a time that cannot be shown is no failure of the listing
    return e;
}

}  // namespace

int RunLs(const Args& args) {
    Parsed p = Parse("ls", args, {"-R", "-l", "--json"}, 1, 2);
    Path at = p.operands.size() > 1 ? SplitPath(p.operands[1]) : Path{};
    const bool recursive = p.has("-R");
    Session session;
    OpenedStorage root = session.OpenFile(p.operands[0], Access::Read);
    OpenedStorage storage = session.OpenStorage(root, at, Access::Read);
    Printer printer(p.has("--json"), p.has("-l"), recursive, at.size());
    for (const std::u16string& name : at) printer.Push(name);
    // Depth first, children in order, one open storage per level: the
    // listing needs only the directory, and an element that cannot be read
    // is shown and reported without hiding the rest.
    struct Level {
        KvComPtr<IkStorage> storage;
        Children children;
        size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back({storage.chain.back(), Sorted(ListChildren(storage.get(), at)), 0});
    size_t unreadable = 0;
    printer.Begin();
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.children.size()) {
            stack.pop_back();
            if (!stack.empty()) printer.Pop();
            continue;
        }
        const auto [name, type] = level.children[level.next++];
        printer.Push(name);
        KvComPtr<IkStorage> child;
        Element e = Describe(level.storage.get(), name, type, &child);
        Children below;
        if (child && recursive) {
            try {
                below = Sorted(ListChildren(child.get(), {}));
            } catch (const Failure& failure) {
                e.failure = failure.code;
                e.problem = failure.what();
            }
        }
        printer.Print(e);
        if (!e.problem.empty()) {
            ++unreadable;
            std::fflush(stdout);
            std::fprintf(stderr, "kvstg: ls: %s: 0x%08X: %s\n", printer.Path().c_str(),
                         static_cast<unsigned>(e.failure), e.problem.c_str());
        }
        if (child && recursive && e.problem.empty()) {
            stack.push_back({std::move(child), std::move(below), 0});
        } else {
            printer.Pop();
        }
    }
    printer.End();
    if (unreadable > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvstg: ls: %zu element%s cannot be read\n", unreadable, unreadable == 1 ? "" : "s");
        return 1;
    }
    return 0;
}

}  // namespace kvstg
