// kvstg ls: the elements of a storage, or the whole tree, as names, as a
// long listing, or as JSON.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "names.h"
#include "session.h"

namespace kvstg {

namespace {

struct Element {
    Path path;
    SHORT type = 0;
    uint64_t size = 0;
    std::optional<CLSID> clsid;
    std::optional<DATE> ctime, mtime;
};

bool IsZero(const CLSID& clsid) { return clsid == GUID_NULL; }

std::optional<DATE> DateOf(HRESULT (STDMETHODCALLTYPE IkStorage::*get)(DATE*), IkStorage* storage) {
    DATE date = 0;
    if ((storage->*get)(&date) != S_OK || date == 0.0) return std::nullopt;
    return date;
}

void Collect(Session& session, IkStorage* storage, const Path& at, bool recursive, std::vector<Element>& out) {
    std::vector<std::pair<std::u16string, SHORT>> children;
    SHORT type = 0;
    KvBstr name;
    HRESULT hr = storage->EnumDirectory(KVSTG_STG_ENUM_START, &type, name.out());
    for (; hr == S_OK; hr = storage->EnumDirectory(KVSTG_STG_ENUM_NEXT, &type, name.out())) {
        children.emplace_back(Wide(name.get()), type);
    }
    Check(hr, "list " + PrintPath(at));
    for (const auto& [childName, childType] : children) {
        Element e;
        e.path = at;
        e.path.push_back(childName);
        e.type = childType;
        if (childType == STGTY_STREAM) {
            KvComPtr<IkStream> stream = session.OpenStream(storage, e.path, Access::Read);
            LONG size = 0;
            Check(stream->GetSize(&size), "size of " + PrintPath(e.path));
            e.size = static_cast<ULONG>(size);
            out.push_back(e);
        } else if (childType == STGTY_STORAGE) {
            OpenedStorage child = session.OpenStorage(storage, {childName}, Access::Read);
            CLSID clsid;
            if (child->GetClass(reinterpret_cast<LONG_PTR>(&clsid)) == S_OK && !IsZero(clsid)) e.clsid = clsid;
            e.ctime = DateOf(&IkStorage::GetCreationDate, child.get());
            e.mtime = DateOf(&IkStorage::GetLastModifyDate, child.get());
            SetErrorInfo(0, nullptr);  // a time that cannot be shown is no failure of the listing
            out.push_back(e);
            if (recursive) Collect(session, child.get(), e.path, true, out);
        } else {
            out.push_back(e);
        }
    }
}

const char* TypeName(SHORT type) {
    return type == STGTY_STORAGE ? "storage" : type == STGTY_STREAM ? "stream" : "other";
}

std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string JsonTime(const std::optional<DATE>& date) {
    if (!date) return "null";
    std::string text = IsoTime(*date);
    return text.empty() ? "null" : JsonString(text);
}

void PrintJson(const std::vector<Element>& elements) {
    std::printf("[");
    for (size_t i = 0; i < elements.size(); ++i) {
        const Element& e = elements[i];
        std::string path = "[";
        for (size_t k = 0; k < e.path.size(); ++k) path += (k ? ", " : "") + JsonString(Utf8(e.path[k]));
        path += "]";
        std::printf("%s\n  {\"path\": %s, \"type\": \"%s\", \"size\": %llu, \"clsid\": %s, \"ctime\": %s, "
                    "\"mtime\": %s}",
                    i ? "," : "", path.c_str(), TypeName(e.type), static_cast<unsigned long long>(e.size),
                    e.clsid ? JsonString(ClassIdText(*e.clsid)).c_str() : "null", JsonTime(e.ctime).c_str(),
                    JsonTime(e.mtime).c_str());
    }
    std::printf("%s]\n", elements.empty() ? "" : "\n");
}

void PrintPlain(const std::vector<Element>& elements, size_t base, bool longForm, bool fullPaths) {
    for (const Element& e : elements) {
        Path shown(e.path.begin() + static_cast<long>(fullPaths ? 0 : base), e.path.end());
        std::string name = PrintPath(shown) + (e.type == STGTY_STORAGE ? "/" : "");
        if (!longForm) {
            std::printf("%s\n", name.c_str());
            continue;
        }
        std::string clsid = e.clsid ? ClassIdText(*e.clsid) : "-";
        std::string mtime = e.mtime ? IsoTime(*e.mtime) : "-";
        std::printf("%-7s %12llu  %-38s  %-20s  %s\n", TypeName(e.type), static_cast<unsigned long long>(e.size),
                    clsid.c_str(), mtime.c_str(), name.c_str());
    }
}

}  // namespace

int RunLs(const Args& args) {
    Parsed p = Parse("ls", args, {"-R", "-l", "--json"}, 1, 2);
    Path at = p.operands.size() > 1 ? SplitPath(p.operands[1]) : Path{};
    Session session;
    OpenedStorage root = session.OpenFile(p.operands[0], Access::Read);
    OpenedStorage storage = session.OpenStorage(root, at, Access::Read);
    std::vector<Element> elements;
    Collect(session, storage.get(), at, p.has("-R"), elements);
    std::sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) {
        std::vector<std::string> x, y;
        for (const auto& n : a.path) x.push_back(Utf8(n));
        for (const auto& n : b.path) y.push_back(Utf8(n));
        return x < y;
    });
    if (p.has("--json")) {
        PrintJson(elements);
    } else {
        PrintPlain(elements, at.size(), p.has("-l"), p.has("-R"));
    }
    return 0;
}

}  // namespace kvstg
