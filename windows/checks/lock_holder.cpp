// lock_holder.exe FILE: holds one opening of a compound file under the
// platform's runtime and acts on it at the caller's request, one command per
// input line, one answer line each, as the Linux build's kvcfb-holder does:
//
//   create        makes FILE a new, empty compound file
//   open MODE     StgOpenStorage with MODE (hexadecimal); answers S_OK or the
//                 result as 0xXXXXXXXX (STG_E_SHAREVIOLATION and
//                 STG_E_LOCKVIOLATION by name)
//   close         releases the opening
//   commit        writes a stream into the opening and commits it
// scripts/wine-test drives it against the Linux build's openings of the same
// file (windows/checks/share_check.py).
#include <windows.h>
#include <ole2.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string name_of(HRESULT hr) {
    if (hr == S_OK) return "S_OK";
    if (hr == STG_E_SHAREVIOLATION) return "STG_E_SHAREVIOLATION";
    if (hr == STG_E_LOCKVIOLATION) return "STG_E_LOCKVIOLATION";
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lock_holder FILE\n");
        return 2;
    }
    CoInitialize(nullptr);
    IStorage* root = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd >> arg;
        std::string answer;
        if (cmd == "create") {
            IStorage* made = nullptr;
            answer = name_of(StgCreateDocfile(argv[1], STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &made));
            if (made) made->Release();
        } else if (cmd == "open") {
            if (root) root->Release();
            root = nullptr;
            DWORD mode = std::strtoul(arg.c_str(), nullptr, 16);
            answer = name_of(StgOpenStorage(argv[1], nullptr, mode, nullptr, 0, &root));
        } else if (cmd == "close") {
            if (root) root->Release();
            root = nullptr;
            answer = "S_OK";
        } else if (cmd == "commit") {
            if (!root) {
                answer = "not open";
            } else {
                IStream* stream = nullptr;
                HRESULT hr = root->CreateStream(L"written", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                                &stream);
                if (stream) stream->Release();
                answer = name_of(FAILED(hr) ? hr : root->Commit(STGC_DEFAULT));
            }
        } else {
            answer = "unknown command " + cmd;
        }
        std::cout << answer << std::endl;
    }
    if (root) root->Release();
    CoUninitialize();
    return 0;
}
