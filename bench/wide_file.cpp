// Writes a compound file whose root holds COUNT empty streams named
// s000000, s000001, ...: the wide storage the mount benchmark lists.
//   wide_file FILE COUNT
#include <kvplatform/platform.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wide_file FILE COUNT\n");
        return 2;
    }
    long count = std::strtol(argv[2], nullptr, 10);
    std::u16string file(argv[1], argv[1] + std::char_traits<char>::length(argv[1]));
    IStorage* root = nullptr;
    HRESULT hr = StgCreateDocfile(file.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &root);
    for (long i = 0; SUCCEEDED(hr) && i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%06ld", i);
        std::u16string wide(name, name + std::char_traits<char>::length(name));
        IStream* stream = nullptr;
        hr = root->CreateStream(wide.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream);
        if (SUCCEEDED(hr)) stream->Release();
    }
    if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
    if (root) root->Release();
    if (FAILED(hr)) {
        std::fprintf(stderr, "wide_file: failed: 0x%08X\n", unsigned(hr));
        return 1;
    }
    return 0;
}
