// Pictures in files: OleLoadPictureFile and OleSavePictureFile.
//
// Loading streams the file through the picture service (which stops reading
// once the image's header says where it ends), so a large file that is no
// picture costs only its first bytes. Saving writes the picture's image file
// under a temporary name in the target's folder, makes it durable, then
// renames it over the target: a failed save leaves the old file as it was.
// File errors answer as the control facility's file codes.
#include <kvplatform/persist.h>

#include "com/text_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

HRESULT file_error(int error) {
    switch (error) {
        case ENOENT: case ENOTDIR: return CTL_E_FILENOTFOUND;
        case EACCES: case EPERM: case EROFS: return CTL_E_PERMISSIONDENIED;
        case ENOSPC: case EDQUOT: case EFBIG: return CTL_E_DISKFULL;
        case ENAMETOOLONG: return CTL_E_BADFILENAME;
        case ENOMEM: return E_OUTOFMEMORY;
        default: return CTL_E_PATHFILEACCESSERROR;
    }
}

// An IStream lent to the picture service for one call: it is never kept, so
// it lives on the caller's stack and its count only guards against misuse.
class CallStream : public IStream {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_ISequentialStream && riid != IID_IStream) return E_NOINTERFACE;
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override { return --refs_; }
    STDMETHOD(Read)(void*, ULONG, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        return STG_E_ACCESSDENIED;
    }
    STDMETHOD(Write)(const void*, ULONG, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        return STG_E_ACCESSDENIED;
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHOD(Commit)(DWORD) override { return S_OK; }
    STDMETHOD(Revert)() override { return S_OK; }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Clone)(IStream** ppstm) override {
        if (ppstm) *ppstm = nullptr;
        return STG_E_INVALIDFUNCTION;
    }
    ULONG refs() const { return refs_; }

protected:
    ULONG refs_ = 1;
};

// The bytes of an open file, from its start.
class FileReader final : public CallStream {
public:
    explicit FileReader(int fd) : fd_(fd) {}
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override {
        ULONG total = 0;
        while (total < cb) {
            ssize_t got = ::read(fd_, static_cast<char*>(pv) + total, cb - total);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                if (pcbRead) *pcbRead = total;
                return STG_E_READFAULT;
            }
            if (got == 0) break;
            total += static_cast<ULONG>(got);
        }
        if (pcbRead) *pcbRead = total;
        return S_OK;
    }
    STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        int whence = dwOrigin == STREAM_SEEK_SET ? SEEK_SET : dwOrigin == STREAM_SEEK_CUR ? SEEK_CUR : SEEK_END;
        if (dwOrigin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        off_t at = ::lseek(fd_, static_cast<off_t>(dlibMove.QuadPart), whence);
        if (at < 0) return STG_E_INVALIDFUNCTION;
        if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(at);
        return S_OK;
    }
    STDMETHOD(Stat)(STATSTG* pstatstg, DWORD) override {
        if (!pstatstg) return STG_E_INVALIDPOINTER;
        std::memset(pstatstg, 0, sizeof *pstatstg);
        struct stat st;
        if (::fstat(fd_, &st) != 0) return STG_E_ACCESSDENIED;
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(st.st_size);
        pstatstg->grfMode = STGM_READ;
        return S_OK;
    }

private:
    int fd_;
};

// Collects what is written to it.
class ByteSink final : public CallStream {
public:
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        try {
            bytes.insert(bytes.end(), static_cast<const uint8_t*>(pv), static_cast<const uint8_t*>(pv) + cb);
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        // Only asking where the end is: the sink is written in order.
        if (dlibMove.QuadPart != 0 || dwOrigin == STREAM_SEEK_SET) return STG_E_INVALIDFUNCTION;
        if (plibNewPosition) plibNewPosition->QuadPart = bytes.size();
        return S_OK;
    }
    STDMETHOD(Stat)(STATSTG* pstatstg, DWORD) override {
        if (!pstatstg) return STG_E_INVALIDPOINTER;
        std::memset(pstatstg, 0, sizeof *pstatstg);
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = bytes.size();
        pstatstg->grfMode = STGM_WRITE;
        return S_OK;
    }
    std::vector<uint8_t> bytes;
};

bool write_all(int fd, const uint8_t* data, size_t size, int* error) {
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            *error = errno;
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `bytes` as the file `path`, through a temporary file renamed over it.
HRESULT replace_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string folder = folder_of(path);
    std::random_device seed;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(seed()));
        temp = path + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return file_error(errno);
    }
    if (fd < 0) return CTL_E_PATHFILEACCESSERROR;
    struct stat old;
    if (::stat(path.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) {
            ::close(fd);
            ::unlink(temp.c_str());
            return CTL_E_PATHFILEACCESSERROR;
        }
        ::fchmod(fd, old.st_mode & 07777);  // the replaced file's permissions pass on
    }
    int error = 0;
    bool ok = write_all(fd, bytes.data(), bytes.size(), &error);
    if (ok && ::fsync(fd) != 0) ok = false, error = errno;
    if (::close(fd) != 0 && ok) ok = false, error = errno;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false, error = errno;
    if (!ok) {
        ::unlink(temp.c_str());
        return file_error(error);
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return S_OK;
}

std::string native_name(BSTR name) { return kv::utf8_from_utf16(std::u16string_view(name, SysStringLen(name))); }

}  // namespace

extern "C" {

KVAPI HRESULT OleLoadPictureFile(VARIANT varFileName, LPDISPATCH* lplpdispPicture) try {
    if (!lplpdispPicture) return E_POINTER;
    *lplpdispPicture = nullptr;
    VARIANT name;
    VariantInit(&name);
    if (HRESULT hr = VariantChangeType(&name, &varFileName, 0, VT_BSTR); FAILED(hr)) return hr;
    std::string native = name.bstrVal ? native_name(name.bstrVal) : std::string();
    VariantClear(&name);
    if (native.empty() || native.find('\0') != std::string::npos) return CTL_E_FILENOTFOUND;
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file_error(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return CTL_E_PATHFILEACCESSERROR;
    }
    FileReader reader(fd);
    HRESULT hr = OleLoadPicture(&reader, 0, FALSE, IID_IDispatch, reinterpret_cast<void**>(lplpdispPicture));
    ::close(fd);
    if (hr == STG_E_READFAULT) hr = CTL_E_PATHFILEACCESSERROR;
    return hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

KVAPI HRESULT OleSavePictureFile(LPDISPATCH lpdispPicture, BSTR bstrFileName) try {
    if (!lpdispPicture) return CTL_E_INVALIDPROPERTYVALUE;
    std::string native = bstrFileName ? native_name(bstrFileName) : std::string();
    if (native.empty() || native.find('\0') != std::string::npos) return CTL_E_FILENOTFOUND;
    IPicture* picture = nullptr;
    if (FAILED(lpdispPicture->QueryInterface(IID_IPicture, reinterpret_cast<void**>(&picture))))
        return CTL_E_INVALIDPROPERTYVALUE;
    ByteSink sink;
    LONG size = 0;
    HRESULT hr = picture->SaveAsFile(&sink, TRUE, &size);
    picture->Release();
    if (FAILED(hr)) return hr;
    return replace_file(native, sink.bytes);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

}  // extern "C"
