// A temporary folder that lives as long as the object, for test files.
#pragma once

#include <string>

#include "support/utf.h"

namespace kvtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // A path inside the folder (the file is not created).
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#if defined(_WIN32)
// The original platform's OLECHAR is wchar_t (UTF-16 as well).
std::string u8(const std::wstring& utf16);
std::string u8(const wchar_t* utf16);
#endif


}  // namespace kvtest
