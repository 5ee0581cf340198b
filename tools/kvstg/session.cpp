#include "session.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "module_registration.h"
#include "names.h"

namespace kvstg {

namespace {

constexpr LONG kRead = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr LONG kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
constexpr LONG kChildRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr LONG kChildWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

struct KnownCode {
    HRESULT code;
    const char* text;
};

const KnownCode kKnownCodes[] = {
    {E_OUTOFMEMORY, "Out of memory."},
    {E_INVALIDARG, "An argument is not valid."},
    {E_POINTER, "A required address is missing."},
    {E_NOTIMPL, "Not implemented."},
    {E_FAIL, "Unspecified failure."},
    {REGDB_E_CLASSNOTREG, "The class is not registered."},
    {REGDB_E_READREGDB, "The registry cannot be read."},
    {CO_E_CLASSSTRING, "The class name is not registered."},
};

}  // namespace

std::string MessageFor(HRESULT hr) {
    if (HRESULT_FACILITY(hr) == FACILITY_ITF) {
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
            KvBstr text;
            info->GetDescription(text.out());
            info->Release();
            if (text.get()) return Utf8(Wide(text.get()));
        }
    }
    for (const KvConstant& c : kvstg_constants) {
        if (c.value == hr && c.helpstring) {
            std::string text = c.helpstring;
            while (text.rfind("Error: ", 0) == 0) text.erase(0, 7);
            return text;
        }
    }
    for (const KnownCode& known : kKnownCodes) {
        if (known.code == hr) return known.text;
    }
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return "System error " + std::to_string(HRESULT_CODE(hr)) + ".";
    return "Unexpected result.";
}

void Check(HRESULT hr, const std::string& operation) {
    if (FAILED(hr)) throw Failure(operation, MessageFor(hr), hr);
}

// An installed tool finds the component installed beside it; the first use
// registers it for the user, as `kvstg-register` would. A tool run from the
// build tree has no such module and asks for the registration instead.
static bool RegisterInstalledComponent() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    std::filesystem::path module = std::filesystem::path(self).parent_path() / KVSTG_INSTALLED_MODULE;
    std::error_code missing;
    if (!std::filesystem::is_regular_file(module, missing)) return false;
    std::string path = module.lexically_normal().string();
    std::string reason;
    if (!CallModuleRegistration(path, false, &reason)) throw Failure("start", "cannot register the component: " + reason);
    std::fprintf(stderr, "kvstg: registered the component %s for this user\n", path.c_str());
    return true;
}

Session::Session() {
    CoInitialize(nullptr);
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(OLESTR("kvStorage.kvStorage"), &clsid)) &&
        (!RegisterInstalledComponent() || FAILED(CLSIDFromProgID(OLESTR("kvStorage.kvStorage"), &clsid)))) {
        throw Failure("start",
                      "the kvStg component is not registered; register it with: kvstg-register <path of libkvStg.so>");
    }
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IkvStorage, m_factory.out_void());
    // A registration left by an installation that is gone: the installed
    // module takes its place.
    if (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) && RegisterInstalledComponent()) {
        Check(CLSIDFromProgID(OLESTR("kvStorage.kvStorage"), &clsid), "start");
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IkvStorage, m_factory.out_void());
    }
    Check(hr, "start");
}

Session::~Session() {
    m_factory.reset();
    CoUninitialize();
    // The commands release their roots before their session, so the file is
    // closed here.
    if (!m_createdFile.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_createdFile, ignored);
    }
}

OpenedStorage::OpenedStorage(IkStorage* storage) {
    storage->AddRef();  // the holder's own reference
    chain.emplace_back(storage);
}

OpenedStorage& OpenedStorage::operator=(const OpenedStorage& other) {
    if (this != &other) {
        OpenedStorage copy(other);
        *this = std::move(copy);
    }
    return *this;
}

OpenedStorage& OpenedStorage::operator=(OpenedStorage&& other) noexcept {
    if (this != &other) {
        reset();
        chain = std::move(other.chain);
        other.chain.clear();
    }
    return *this;
}

OpenedStorage Session::OpenFile(const std::string& file, Access access, bool create) {
    KvBstr name = Text(file);
    OpenedStorage opened;
    opened.chain.emplace_back();
    KvComPtr<IkStorage>& root = opened.chain.back();
    if (access == Access::Read) {
        HRESULT hr = m_factory->OpenStorageFile(name.get(), kRead, root.out());
        // The platform opens a file that is not a compound file with this code.
        if (hr == STG_E_FILEALREADYEXISTS) throw Failure("open " + file, "not a compound file", hr);
        Check(hr, "open " + file);
        return opened;
    }
    HRESULT hr = m_factory->OpenStorageFile(name.get(), kWrite, root.out());
    if (hr == STG_E_FILENOTFOUND && create) {
        hr = m_factory->CreateStorageFile(name.get(), kWrite | STGM_CREATE, root.out());
        if (SUCCEEDED(hr)) m_createdFile = file;
    }
    if (hr == STG_E_FILEALREADYEXISTS) throw Failure("open " + file, "not a compound file", hr);
    Check(hr, "open " + file);
    return opened;
}

void Session::Commit(IkStorage* root, const std::string& file) {
    Check(root->Commit(STGC_DEFAULT), "commit " + file);
    m_createdFile.clear();
}

OpenedStorage Session::OpenStorage(const OpenedStorage& from, const Path& path, Access access, bool createMissing) {
    OpenedStorage opened = from;
    Path walked;
    for (const std::u16string& name : path) {
        walked.push_back(name);
        KvBstr text = Text(name);
        KvComPtr<IkStorage> next;
        HRESULT hr = opened->OpenStorage(text.get(), access == Access::Read ? kChildRead : kChildWrite, next.out());
        if (hr == STG_E_FILENOTFOUND && TypeOf(opened.get(), name) == STGTY_STREAM) {
            throw Failure("open " + PrintPath(walked), "a stream, not a storage", hr);
        }
        if (hr == STG_E_FILENOTFOUND && createMissing) {
            hr = opened->CreateStorage(text.get(), kChildWrite, next.out());
        }
        Check(hr, "open " + PrintPath(walked));
        opened.chain.push_back(next);
    }
    return opened;
}

KvComPtr<IkStream> Session::OpenStream(IkStorage* parent, const Path& path, Access access) {
    KvBstr text = Text(path.back());
    KvComPtr<IkStream> stream;
    HRESULT hr = parent->OpenStream(text.get(), access == Access::Read ? kChildRead : kChildWrite, stream.out());
    if (hr == STG_E_FILENOTFOUND && TypeOf(parent, path.back()) == STGTY_STORAGE) {
        throw Failure("open " + PrintPath(path), "a storage, not a stream", hr);
    }
    Check(hr, "open " + PrintPath(path));
    return stream;
}

SHORT Session::TypeOf(IkStorage* parent, const std::u16string& name) {
    // The platform's own lookup decides first, so a name that differs only
    // in case finds the element every other operation would find.
    KvBstr text = Text(name);
    KvComPtr<IkStorage> storage;
    HRESULT asStorage = parent->OpenStorage(text.get(), kChildRead, storage.out());
    if (SUCCEEDED(asStorage)) return STGTY_STORAGE;
    KvComPtr<IkStream> stream;
    HRESULT asStream = parent->OpenStream(text.get(), kChildRead, stream.out());
    if (SUCCEEDED(asStream)) return STGTY_STREAM;
    SetErrorInfo(0, nullptr);
    if (asStorage == STG_E_FILENOTFOUND && asStream == STG_E_FILENOTFOUND) return 0;
    // Open elsewhere, or unreadable: the listing still tells what it is.
    SHORT type = 0;
    KvBstr element;
    for (HRESULT hr = parent->EnumDirectory(KVSTG_STG_ENUM_START, &type, element.out()); hr == S_OK;
         hr = parent->EnumDirectory(KVSTG_STG_ENUM_NEXT, &type, element.out())) {
        if (Wide(element.get()) == name) return type;
    }
    return 0;
}

Progress::Progress(std::string what, uint64_t total)
    : m_what(std::move(what)), m_total(total), m_enabled(isatty(STDERR_FILENO) == 1 && total > (1u << 20)) {}

Progress::~Progress() {
    if (m_enabled) Draw(true);
}

void Progress::Advance(uint64_t bytes) {
    m_done += bytes;
    if (m_enabled) Draw(false);
}

void Progress::Draw(bool final) {
    int percent = m_total ? static_cast<int>(m_done * 100 / m_total) : 100;
    if (!final && percent == m_lastPercent) return;
    m_lastPercent = percent;
    std::fprintf(stderr, "\r%s: %3d%% (%llu of %llu bytes)%s", m_what.c_str(), percent,
                 static_cast<unsigned long long>(m_done), static_cast<unsigned long long>(m_total),
                 final ? "\n" : "");
    std::fflush(stderr);
}

KvBstr Text(const std::u16string& text) {
    return KvBstr(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
}

KvBstr Text(const std::string& utf8) { return Text(Utf16(utf8)); }

std::u16string Wide(BSTR text) {
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text)) : std::u16string();
}

std::string IsoTime(DATE date) {
    SYSTEMTIME st = {};
    if (!VariantTimeToSystemTime(date, &st)) return "";
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return text;
}

std::string ClassIdText(const CLSID& clsid) {
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return Utf8(std::u16string(reinterpret_cast<const char16_t*>(text)));
}

}  // namespace kvstg
