#include "view_file.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <sys/stat.h>

#include "names.h"
#include "property_names.h"
#include "property_text.h"

namespace kvstg {

namespace {

// A request that names something the file does not hold in a form the
// server can read: answered 400.
struct RequestError {
    std::string message;
};

struct KnownClass {
    const char* clsid;
    const char* name;
};

// Classes whose files people meet most, by the class id a file's root (or
// an embedded object's storage) carries.
const KnownClass kKnownClasses[] = {
    {"{00020906-0000-0000-C000-000000000046}", "Word document (97-2003)"},
    {"{00020900-0000-0000-C000-000000000046}", "Word document (6.0-7.0)"},
    {"{00020820-0000-0000-C000-000000000046}", "Excel workbook (97-2003)"},
    {"{00020810-0000-0000-C000-000000000046}", "Excel workbook (5.0-7.0)"},
    {"{00020821-0000-0000-C000-000000000046}", "Excel chart"},
    {"{64818D10-4F9B-11CF-86EA-00AA00B929E8}", "PowerPoint presentation (97-2003)"},
    {"{000C1084-0000-0000-C000-000000000046}", "Installer package"},
    {"{000C1086-0000-0000-C000-000000000046}", "Installer patch"},
    {"{000C1082-0000-0000-C000-000000000046}", "Installer transform"},
    {"{0003000C-0000-0000-C000-000000000046}", "Packaged object"},
    {"{0002CE02-0000-0000-C000-000000000046}", "Equation 3.0"},
    {"{0BE35204-8F91-11CE-9DE3-00AA004BB851}", "Standard picture"},
};

std::string KnownClassName(const CLSID& clsid) {
    std::string text = ClassIdText(clsid);
    for (const KnownClass& known : kKnownClasses) {
        if (strcasecmp(known.clsid, text.c_str()) == 0) return known.name;
    }
    return std::string();
}

int StatusFor(HRESULT hr) {
    switch (hr) {
    case STG_E_FILENOTFOUND:
    case STG_E_PATHNOTFOUND:
        return 404;
    case STG_E_INVALIDNAME:
        return 400;
    default:
        return 500;
    }
}

Reply JsonReply(std::string body) {
    Reply reply;
    reply.body = std::move(body);
    return reply;
}

// Runs `answer`, turning what it throws into the error replies.
template <typename F>
Reply Answer(F answer) {
    try {
        return answer();
    } catch (const RequestError& error) {
        return ErrorReply(400, error.message);
    } catch (const Failure& failure) {
        return ErrorReply(failure.code ? StatusFor(failure.code) : 400,
                          failure.operation + ": " + std::string(failure.what()));
    } catch (const std::bad_alloc&) {
        return ErrorReply(500, "out of memory");
    }
}

// The media type of an image file, from its first bytes.
const char* ImageType(const std::string& bytes) {
    auto starts = [&](const char* magic, size_t n) { return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0; };
    if (starts("BM", 2)) return "image/bmp";
    if (starts("GIF8", 4)) return "image/gif";
    if (starts("\xFF\xD8\xFF", 3)) return "image/jpeg";
    if (starts("\x89PNG\r\n\x1A\n", 8)) return "image/png";
    if (starts("\0\0\1\0", 4)) return "image/x-icon";
    return nullptr;
}

const char* PictureKind(SHORT type) {
    switch (type) {
    case PICTYPE_BITMAP:
        return "bitmap";
    case PICTYPE_METAFILE:
        return "metafile";
    case PICTYPE_ICON:
        return "icon";
    case PICTYPE_ENHMETAFILE:
        return "enhanced metafile";
    default:
        return "none";
    }
}

// Case-insensitive search of ASCII letters (names beyond ASCII match as they are).
bool Holds(const std::string& text, const std::string& lowerNeedle) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return lower.find(lowerNeedle) != std::string::npos;
}

}  // namespace

Reply ErrorReply(int status, const std::string& message) {
    Reply reply;
    reply.status = status;
    reply.body = "{\"error\": " + JsonString(message) + "}";
    return reply;
}

ViewedFile::ViewedFile(const std::string& file) : m_file(file) {
    m_root = m_session.OpenFile(file, Access::Read);
}

Path ViewedFile::ParsePath(const std::string& path) const {
    try {
        return SplitPath(path);
    } catch (const Failure& failure) {
        throw RequestError{failure.what()};
    }
}

IkStorage* ViewedFile::StorageAt(const Path& path) {
    if (path.empty()) return m_root.get();
    auto it = m_storages.find(path);
    if (it != m_storages.end()) return it->second.get();
    // From the nearest storage already open, down.
    Path parent(path.begin(), path.end() - 1);
    IkStorage* above = StorageAt(parent);
    OpenedStorage opened = m_session.OpenStorage(above, Path{path.back()}, Access::Read);
    IkStorage* storage = opened.get();
    m_storages.emplace(path, std::move(opened));
    return storage;
}

const std::vector<DirectoryEntry>& ViewedFile::ChildrenAt(const Path& path) {
    auto it = m_children.find(path);
    if (it != m_children.end()) return it->second;
    return m_children.emplace(path, ChildrenOf(StorageAt(path), path)).first->second;
}

ViewedFile::Element ViewedFile::Find(const Path& path) {
    Element element;
    element.path = path;
    if (path.empty()) {
        element.entry = EntryOf(m_root.get(), path);
        element.entry.type = STGTY_STORAGE;  // the root is listed and shown as a storage
        return element;
    }
    const std::vector<DirectoryEntry>& siblings = ChildrenAt(Path(path.begin(), path.end() - 1));
    for (const DirectoryEntry& e : siblings) {
        if (e.name == path.back()) {
            element.entry = e;
            return element;
        }
    }
    throw Failure("find " + PrintPath(path), "no such element", STG_E_FILENOTFOUND);
}

IStream* ViewedFile::StreamAt(const Path& path) {
    if (!m_stream || m_streamPath != path) {
        m_stream.reset();
        IkStorage* parent = StorageAt(Path(path.begin(), path.end() - 1));
        m_stream = m_session.OpenStream(parent, path, Access::Read);
        m_streamPath = path;
    }
    LONG_PTR address = 0;
    Check(m_stream->GetIStream(&address), "read " + PrintPath(path));
    return reinterpret_cast<IStream*>(address);
}

void ViewedFile::ReadAt(const Path& path, uint64_t offset, uint64_t length, std::string* out) {
    IStream* stream = StreamAt(path);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    Check(stream->Seek(at, STREAM_SEEK_SET, nullptr), "read " + PrintPath(path));
    out->resize(static_cast<size_t>(length));
    size_t done = 0;
    while (done < length) {
        ULONG got = 0;
        HRESULT hr = stream->Read(out->data() + done, static_cast<ULONG>(length - done), &got);
        Check(hr, "read " + PrintPath(path));
        if (got == 0) break;
        done += got;
    }
    out->resize(done);
}

Reply ViewedFile::Summary() {
    return Answer([&] {
        struct stat st {};
        uint64_t size = ::stat(m_file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        DirectoryEntry root = EntryOf(m_root.get(), Path{});
        std::string known = KnownClassName(root.clsid);
        return JsonReply("{\"file\": " + JsonString(m_file.substr(m_file.rfind('/') + 1)) +
                         ", \"bytes\": " + std::to_string(size) + ", \"root\": {" + JsonEntryFields(root, false) +
                         ", \"class_name\": " + (known.empty() ? "null" : JsonString(known)) + "}}");
    });
}

Reply ViewedFile::Findings() {
    return Answer([&] {
        std::vector<std::string> lines;
        std::u16string name = Utf16(m_file);
        HRESULT hr = KvCheckCompoundFile(
            reinterpret_cast<const WCHAR*>(name.c_str()),
            [](void* context, const char* line) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
            &lines);
        std::string problems = "[", warnings = "[";
        for (const std::string& line : lines) {
            bool warning = line.rfind("warning: ", 0) == 0;
            std::string& list = warning ? warnings : problems;
            list += (list.size() > 1 ? ", " : "") + JsonString(warning ? line.substr(9) : line);
        }
        std::string failed = FAILED(hr) ? JsonString(MessageFor(hr)) : "null";
        return JsonReply("{\"problems\": " + problems + "], \"warnings\": " + warnings + "], \"check_failed\": " +
                         failed + "}");
    });
}

Reply ViewedFile::List(const std::string& pathText, uint64_t from, uint64_t count) {
    return Answer([&] {
        if (count > kMaxList) throw RequestError{"count is at most " + std::to_string(kMaxList)};
        Path path = ParsePath(pathText);
        if (!path.empty() && Find(path).entry.type != STGTY_STORAGE)
            throw Failure("list " + PrintPath(path), "not a storage", STG_E_FILENOTFOUND);
        const std::vector<DirectoryEntry>& children = ChildrenAt(path);
        std::string out = "{\"path\": " + JsonString(PrintPath(path)) + ", \"total\": " +
                          std::to_string(children.size()) + ", \"from\": " + std::to_string(from) + ", \"entries\": [";
        uint64_t end = std::min<uint64_t>(children.size(), from + std::min(count, kMaxList));
        for (uint64_t i = from; i < end; ++i) {
            const DirectoryEntry& e = children[i];
            out += std::string(i > from ? ",\n" : "\n") + "{\"name\": " + JsonString(PrintName(e.name)) + ", " +
                   JsonEntryFields(e, e.type == STGTY_STREAM) + "}";
        }
        return JsonReply(out + "]}");
    });
}

Reply ViewedFile::Entry(const std::string& pathText) {
    return Answer([&] {
        Path path = ParsePath(pathText);
        Element element = Find(path);
        const DirectoryEntry& e = element.entry;
        std::string known = e.clsid == GUID_NULL ? std::string() : KnownClassName(e.clsid);
        std::string picture = "null";
        if (e.type == STGTY_STREAM && e.size > 0 && e.size <= kMaxPicture) {
            IStream* stream = StreamAt(path);
            LARGE_INTEGER start{};
            Check(stream->Seek(start, STREAM_SEEK_SET, nullptr), "read " + PrintPath(path));
            KvComPtr<IPicture> loaded;
            if (SUCCEEDED(OleLoadPicture(stream, static_cast<LONG>(e.size), FALSE, IID_IPicture, loaded.out_void()))) {
                SHORT type = PICTYPE_NONE;
                LONG width = 0, height = 0;
                loaded->get_Type(&type);
                loaded->get_Width(&width);
                loaded->get_Height(&height);
                bool shown = type == PICTYPE_BITMAP || type == PICTYPE_ICON;
                picture = "{\"kind\": " + JsonString(PictureKind(type)) + ", \"width_himetric\": " +
                          std::to_string(width) + ", \"height_himetric\": " + std::to_string(height) +
                          ", \"preview\": " + (shown ? "true" : "false") + "}";
            }
            SetErrorInfo(0, nullptr);
        }
        bool sets = false;
        if (e.type != STGTY_STREAM) {
            for (const DirectoryEntry& child : ChildrenAt(path)) sets = sets || (!child.name.empty() && child.name[0] == u'\x05');
        }
        return JsonReply("{\"path\": " + JsonString(PrintPath(path)) + ", \"name\": " +
                         JsonString(path.empty() ? "/" : PrintName(path.back())) + ", " +
                         JsonEntryFields(e, e.type == STGTY_STREAM) + ", \"class_name\": " +
                         (known.empty() ? "null" : JsonString(known)) + ", \"picture\": " + picture +
                         ", \"may_hold_properties\": " + (sets ? "true" : "false") + "}");
    });
}

bool ViewedFile::StreamSize(const std::string& pathText, uint64_t* size, Reply* error) {
    Reply reply = Answer([&] {
        Element element = Find(ParsePath(pathText));
        if (element.entry.type != STGTY_STREAM) throw RequestError{PrintPath(element.path) + " is not a stream"};
        *size = element.entry.size;
        return Reply{};
    });
    if (reply.status != 200) *error = reply;
    return reply.status == 200;
}

Reply ViewedFile::Bytes(const std::string& pathText, uint64_t offset, uint64_t length) {
    return Answer([&] {
        if (length > kMaxRange) throw RequestError{"length is at most " + std::to_string(kMaxRange)};
        Element element = Find(ParsePath(pathText));
        if (element.entry.type != STGTY_STREAM) throw RequestError{PrintPath(element.path) + " is not a stream"};
        if (offset > element.entry.size)
            throw RequestError{"offset " + std::to_string(offset) + " is past the end of the stream (" +
                               std::to_string(element.entry.size) + " bytes)"};
        Reply reply;
        reply.type = "application/octet-stream";
        ReadAt(element.path, offset, std::min(length, element.entry.size - offset), &reply.body);
        return reply;
    });
}

Reply ViewedFile::Properties(const std::string& pathText) {
    return Answer([&] {
        Path path = ParsePath(pathText);
        if (!path.empty() && Find(path).entry.type != STGTY_STORAGE)
            throw RequestError{PrintPath(path) + " is not a storage"};
        std::string where = PrintPath(path);
        std::vector<Failure> failures;
        std::string sets = PropertySetsJson(PropertySetsOf(StorageAt(path), where).get(), where, &failures);
        std::string failed = "[";
        for (const Failure& f : failures) {
            failed += (failed.size() > 1 ? ", " : "") + JsonString(f.operation + ": " + f.what());
        }
        return JsonReply("{\"properties\": " + sets + ", \"failures\": " + failed + "]}");
    });
}

Reply ViewedFile::Picture(const std::string& pathText) {
    return Answer([&] {
        Element element = Find(ParsePath(pathText));
        if (element.entry.type != STGTY_STREAM) throw RequestError{PrintPath(element.path) + " is not a stream"};
        if (element.entry.size > kMaxPicture) throw RequestError{"the stream is too large to show as a picture"};
        IStream* stream = StreamAt(element.path);
        LARGE_INTEGER start{};
        Check(stream->Seek(start, STREAM_SEEK_SET, nullptr), "read " + PrintPath(element.path));
        KvComPtr<IPicture> picture;
        HRESULT hr = OleLoadPicture(stream, static_cast<LONG>(element.entry.size), FALSE, IID_IPicture,
                                    picture.out_void());
        SetErrorInfo(0, nullptr);
        if (FAILED(hr)) return ErrorReply(404, PrintPath(element.path) + " holds no picture the platform reads");
        // The image file as the picture keeps it.
        KvComPtr<IStream> memory;
        Check(CreateStreamOnHGlobal(nullptr, TRUE, memory.out()), "picture");
        LONG size = 0;
        Check(picture->SaveAsFile(memory.get(), TRUE, &size), "picture " + PrintPath(element.path));
        HGLOBAL block = nullptr;
        Check(GetHGlobalFromStream(memory.get(), &block), "picture");
        Reply reply;
        const void* bytes = GlobalLock(block);
        reply.body.assign(static_cast<const char*>(bytes), static_cast<size_t>(size));
        GlobalUnlock(block);
        const char* type = ImageType(reply.body);
        if (!type) return ErrorReply(415, PrintPath(element.path) + " holds a metafile, which the page cannot show");
        reply.type = type;
        return reply;
    });
}

Reply ViewedFile::Search(const std::string& text, uint64_t limit) {
    return Answer([&] {
        if (text.empty()) throw RequestError{"nothing to search for"};
        if (limit > kMaxSearch) throw RequestError{"limit is at most " + std::to_string(kMaxSearch)};
        std::string needle = text;
        for (char& c : needle) {
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        }
        // Breadth first, so the shallowest matches come first; a storage that
        // cannot be read is passed over.
        std::string out = "{\"matches\": [";
        uint64_t found = 0;
        bool more = false;
        std::deque<Path> pending{Path{}};
        while (!pending.empty() && !more) {
            Path at = std::move(pending.front());
            pending.pop_front();
            const std::vector<DirectoryEntry>* children = nullptr;
            try {
                children = &ChildrenAt(at);
            } catch (const Failure&) {
                continue;
            }
            for (const DirectoryEntry& e : *children) {
                Path path = at;
                path.push_back(e.name);
                if (Holds(PrintName(e.name), needle)) {
                    if (found == limit) {
                        more = true;
                        break;
                    }
                    out += std::string(found ? ", " : "") + "{\"path\": " + JsonString(PrintPath(path)) +
                           ", \"type\": \"" + TypeName(e.type) + "\"}";
                    ++found;
                }
                if (e.type == STGTY_STORAGE) pending.push_back(std::move(path));
            }
        }
        return JsonReply(out + "], \"more\": " + (more ? "true" : "false") + "}");
    });
}

}  // namespace kvstg
