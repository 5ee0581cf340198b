#include "session.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "module_registration.h"
#include "names.h"

// POSIX after the platform's headers, whose names it shares.
#include <sys/stat.h>
#include <unistd.h>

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

// A file name in the ANSI code page the platform's file calls take, or ""
// where it holds characters that code page lacks.
std::string AnsiName(const std::string& utf8) {
    std::u16string wide = Utf16(utf8);
    const WCHAR* units = reinterpret_cast<const WCHAR*>(wide.c_str());
    // UTF-8 holds every character (the conversion takes no default-character
    // report there and fails on what it cannot carry); other pages report a
    // character they lack.
    const bool utf8Page = GetACP() == CP_UTF8;
    const DWORD flags = utf8Page ? WC_ERR_INVALID_CHARS : 0;
    int size = WideCharToMultiByte(CP_ACP, flags, units, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string ansi(static_cast<size_t>(size), '\0');
    BOOL lossy = FALSE;
    if (WideCharToMultiByte(CP_ACP, flags, units, -1, ansi.data(), size, nullptr, utf8Page ? nullptr : &lossy) != size)
        return std::string();
    ansi.resize(static_cast<size_t>(size - 1));
    return lossy ? std::string() : ansi;
}

std::string Utf8FromAnsi(const char* ansi) {
    int size = MultiByteToWideChar(CP_ACP, 0, ansi, -1, nullptr, 0);
    if (size <= 0) return std::string();
    std::u16string wide(static_cast<size_t>(size), u'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi, -1, reinterpret_cast<WCHAR*>(wide.data()), size);
    wide.resize(static_cast<size_t>(size - 1));
    return Utf8(wide);
}

// The sector size of an existing compound file (0 when it cannot tell).
uint32_t SectorSizeOf(const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return 0;
    unsigned char header[32] = {};
    size_t got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    if (got < sizeof header) return 0;
    unsigned shift = header[30] | header[31] << 8;
    return shift == 9 || shift == 12 ? 1u << shift : 0;
}

// Why `file` could not be opened, said for what it is: a folder, a file of
// another kind, one another program holds, one without the permission
// asked for. The result code stays the platform's.
[[noreturn]] void OpenFailed(const std::string& file, Access access, HRESULT hr) {
    const std::string operation = "open " + file;
    struct stat st = {};
    bool exists = stat(file.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw Failure(operation, "a directory, not a compound file", hr);
    if (hr == STG_E_FILEALREADYEXISTS || (hr == STG_E_INVALIDHEADER && exists)) {
        unsigned char start[8] = {};
        std::FILE* f = std::fopen(file.c_str(), "rb");
        size_t got = f ? std::fread(start, 1, sizeof start, f) : 0;
        if (f) std::fclose(f);
        static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        if (got == 8 && std::memcmp(start, kSignature, 8) == 0) {
            throw Failure(operation, "not a valid compound file: its header is damaged (kvstg info shows it)", hr);
        }
        throw Failure(operation,
                      static_cast<uint64_t>(st.st_size) < 512
                          ? "not a compound file: " + std::to_string(st.st_size) + " bytes, fewer than the 512 of a header"
                          : std::string("not a compound file: its first bytes are no compound-file signature"),
                      hr);
    }
    if (hr == STG_E_SHAREVIOLATION || hr == STG_E_LOCKVIOLATION) {
        throw Failure(operation,
                      access == Access::Read ? "in use: another program has it open for writing; try again once it is done"
                                             : "in use: another program has it open; try again once it is done",
                      hr);
    }
    if (hr == STG_E_ACCESSDENIED && exists) {
        if (::access(file.c_str(), R_OK) != 0) throw Failure(operation, "no permission to read it", hr);
        if (access == Access::Write && ::access(file.c_str(), W_OK) != 0) {
            throw Failure(operation, "read-only: no permission to change it", hr);
        }
    }
    Check(hr, operation);
    throw Failure(operation, MessageFor(hr), hr);
}

}  // namespace

std::string MessageFor(HRESULT hr) {
    if (hr == STG_E_DOCFILETOOLARGE) {
        return "The compound file is too large: with 512-byte sectors a file ends at 2 GiB; files with 4096-byte "
               "sectors hold far more (kvstg put --sector-size 4096 creates one, kvstg cp copies into it).";
    }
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
    // closed here. A new file that was not committed goes: an unnamed one
    // simply vanishes.
    if (!m_tempName.empty()) {
        DeleteFileA(m_tempName.c_str());
    } else if (!m_createdFile.empty()) {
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
        if (FAILED(hr)) OpenFailed(file, access, hr);
        return opened;
    }
    HRESULT hr = m_factory->OpenStorageFile(name.get(), kWrite, root.out());
    if (hr == STG_E_FILENOTFOUND && create) {
        hr = CreateFile(file, root);
        if (SUCCEEDED(hr)) m_createdFile = file;
    } else if (SUCCEEDED(hr) && m_sectorSize != 0 && SectorSizeOf(file) != m_sectorSize) {
        throw Failure("put", file + " exists with " + std::to_string(SectorSizeOf(file)) +
                                 "-byte sectors; --sector-size applies to new files (kvstg cp copies into one)");
    }
    if (hr == STG_E_DOCFILECORRUPT) {
        // The platform refuses to write a file whose chains overlap, which
        // still reads: the way out is a copy of what reads intact.
        KvComPtr<IkStorage> reader;
        if (SUCCEEDED(m_factory->OpenStorageFile(name.get(), kRead, reader.out()))) {
            throw Failure("open " + file,
                          "the file is damaged and cannot be changed safely (two chains share sectors, or a chain "
                          "runs through free ones; kvstg check " + file + " names them); kvstg salvage " + file +
                              " OUT copies everything that reads intact into a new file",
                          hr);
        }
    }
    if (FAILED(hr)) OpenFailed(file, access, hr);
    return opened;
}

HRESULT Session::CreateFile(const std::string& file, KvComPtr<IkStorage>& root) {
    // The new file is made unnamed beside its name and named only once it is
    // committed, so a command that dies on the way leaves no file behind.
    // Names the ANSI file calls cannot carry are created in place instead.
    std::string folder = std::filesystem::path(file).parent_path().string();
    std::string ansiFile = AnsiName(file), ansiFolder = AnsiName(folder.empty() ? "." : folder);
    char temp[MAX_PATH];
    std::string target = file;
    if (!ansiFile.empty() && !ansiFolder.empty() && GetTempFileNameA(ansiFolder.c_str(), "kvs", 0, temp) != 0) {
        m_tempName = temp;
        m_ansiTarget = ansiFile;
        target = Utf8FromAnsi(temp);
    }
    KvBstr name = Text(target);
    HRESULT hr;
    if (m_sectorSize == 4096) {
        // The component creates files with 512-byte sectors; the platform
        // makes the larger kind, which the component then opens.
        STGOPTIONS options = {};
        options.usVersion = 1;
        options.ulSectorSize = 4096;
        IStorage* made = nullptr;
        hr = StgCreateStorageEx(reinterpret_cast<const WCHAR*>(name.get()),
                                STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, STGFMT_DOCFILE, 0, &options,
                                nullptr, IID_IStorage, reinterpret_cast<void**>(&made));
        if (made != nullptr) made->Release();
        if (SUCCEEDED(hr)) hr = m_factory->OpenStorageFile(name.get(), kWrite, root.out());
    } else {
        hr = m_factory->CreateStorageFile(name.get(), kWrite | STGM_CREATE, root.out());
    }
    if (FAILED(hr) && !m_tempName.empty()) {
        DeleteFileA(m_tempName.c_str());
        m_tempName.clear();
    }
    return hr;
}

void Session::Commit(IkStorage* root, const std::string& file) {
    Check(root->Commit(STGC_DEFAULT), "commit " + file);
    if (!m_tempName.empty()) {
        if (!MoveFileA(m_tempName.c_str(), m_ansiTarget.c_str())) {
            DWORD error = GetLastError();
            if (error == ERROR_ALREADY_EXISTS) {
                throw Failure("create " + file, "another program created " + file + " meanwhile; it was left as it is",
                              STG_E_FILEALREADYEXISTS);
            }
            throw Failure("create " + file, MessageFor(HRESULT_FROM_WIN32(error)), HRESULT_FROM_WIN32(error));
        }
        m_tempName.clear();
    }
    m_createdFile.clear();
}

OpenedStorage Session::OpenStorage(const OpenedStorage& from, const Path& path, Access access, bool createMissing) {
    OpenedStorage opened = from;
    opened.chain.reserve(opened.chain.size() + path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const std::u16string& name = path[i];
        // The path so far, for messages only (built on failure: paths may be thousands deep).
        auto walked = [&] { return PrintPath(Path(path.begin(), path.begin() + static_cast<long>(i) + 1)); };
        KvBstr text = Text(name);
        KvComPtr<IkStorage> next;
        HRESULT hr = opened->OpenStorage(text.get(), access == Access::Read ? kChildRead : kChildWrite, next.out());
        if (hr == STG_E_FILENOTFOUND && TypeOf(opened.get(), name) == STGTY_STREAM) {
            throw Failure("open " + walked(), "a stream, not a storage", hr);
        }
        if (hr == STG_E_FILENOTFOUND && createMissing) {
            hr = opened->CreateStorage(text.get(), kChildWrite, next.out());
        }
        if (FAILED(hr)) Check(hr, "open " + walked());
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

Progress::Progress(std::string what, uint64_t total, bool quiet)
    : m_what(std::move(what)), m_total(total), m_enabled(!quiet && isatty(STDERR_FILENO) == 1 && total > (1u << 20)) {}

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
