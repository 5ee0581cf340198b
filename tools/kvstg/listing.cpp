// kvstg ls: the elements of a storage, or the whole tree, as names, as a
// long listing, or as JSON.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "directory_entry.h"
#include "names.h"
#include "session.h"

namespace kvstg {

namespace {

// One element as the listing shows it: its entry, and whether it can be
// read. What cannot be read is listed all the same, with the reason.
struct Element {
    DirectoryEntry entry;
    bool sizeKnown = true;
    HRESULT failure = S_OK;
    std::string problem;
};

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
            std::printf("%s\n  {\"path\": [%s], %s%s%s}", m_count ? "," : "", m_jsonPath.Text().c_str(),
                        JsonEntryFields(e.entry, e.sizeKnown).c_str(), e.problem.empty() ? "" : ", \"error\": ",
                        e.problem.empty() ? "" : JsonString(e.problem).c_str());
            ++m_count;
            return;
        }
        std::string name = m_full ? m_plain.Text() : m_plain.Below(m_base);
        if (e.entry.type == STGTY_STORAGE) name += "/";
        if (!e.problem.empty()) name += " (unreadable)";
        ++m_count;
        if (!m_long) {
            std::printf("%s\n", name.c_str());
            return;
        }
        std::string size = e.sizeKnown ? std::to_string(e.entry.size) : "-";
        std::string clsid = e.entry.clsid == GUID_NULL ? "-" : ClassIdText(e.entry.clsid);
        std::string mtime = FileTimeUnits(e.entry.mtime) ? FileTimeIso(e.entry.mtime) : "-";
        std::printf("%-7s %12s  %-38s  %-28s  %s\n", TypeName(e.entry.type), size.c_str(), clsid.c_str(),
                    mtime.c_str(), name.c_str());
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

// Whether the element can be read; a storage is returned open (for its own
// children) when it can.
Element Describe(IkStorage* parent, DirectoryEntry entry, KvComPtr<IkStorage>* opened) {
    Element e;
    e.entry = std::move(entry);
    KvBstr text = Text(e.entry.name);
    if (e.entry.type == STGTY_STREAM) {
        KvComPtr<IkStream> stream;
        e.failure = parent->OpenStream(text.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, stream.out());
    } else if (e.entry.type == STGTY_STORAGE) {
        KvComPtr<IkStorage> child;
        e.failure = parent->OpenStorage(text.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, child.out());
        if (SUCCEEDED(e.failure)) *opened = std::move(child);
    }
    if (FAILED(e.failure)) {
        e.problem = MessageFor(e.failure);
        e.sizeKnown = false;
    } else {
        e.failure = S_OK;
    }
    SetErrorInfo(0, nullptr);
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
        std::vector<DirectoryEntry> children;
        size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back({storage.chain.back(), ChildrenOf(storage.get(), at), 0});
    size_t unreadable = 0;
    printer.Begin();
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.children.size()) {
            stack.pop_back();
            if (!stack.empty()) printer.Pop();
            continue;
        }
        DirectoryEntry entry = std::move(level.children[level.next++]);
        printer.Push(entry.name);
        KvComPtr<IkStorage> child;
        Element e = Describe(level.storage.get(), std::move(entry), &child);
        std::vector<DirectoryEntry> below;
        if (child && recursive) {
            try {
                below = ChildrenOf(child.get(), {});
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
