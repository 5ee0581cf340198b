// kvcfb-dump: prints the engine's view of a compound file as JSON, the same
// shape peers.py gives for olefile and gsf, so interop tests compare views.
//
//   kvcfb-dump [--memory] FILE
//
// --memory loads the file into a memory block and opens it on lock bytes
// instead of opening the file itself. The output has "result" (S_OK or the
// first failure, with "where"), "root" and "entries" (depth first, every
// stream read to the end and hashed), then the checker's "check" verdict and
// its "problems".
#include "interop/cfb_util.h"

#include <cstdio>
#include <cstring>

using namespace cfbtest;

int main(int argc, char** argv) {
    bool memory = argc == 3 && std::strcmp(argv[1], "--memory") == 0;
    if (argc != 2 && !memory) {
        std::fprintf(stderr, "usage: kvcfb-dump [--memory] FILE\n");
        return 2;
    }
    std::string path = argv[argc - 1];
    Ref<IStorage> root;
    Ref<ILockBytes> lb;
    HRESULT hr;
    std::string where = "open";
    if (memory) {
        std::vector<uint8_t> bytes;
        if (!read_file(path, &bytes)) {
            std::fprintf(stderr, "kvcfb-dump: cannot read %s\n", path.c_str());
            return 2;
        }
        hr = lockbytes_with(bytes.data(), bytes.size(), &lb);
        if (SUCCEEDED(hr)) {
            hr = StgOpenStorageOnILockBytes(lb.get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put());
        }
    } else {
        std::u16string name = w(path);
        hr = StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put());
    }
    std::vector<Element> elements;
    Element top;
    top.type = STGTY_STORAGE;
    if (SUCCEEDED(hr)) {
        STATSTG st{};
        hr = root->Stat(&st, STATFLAG_NONAME);
        where = "Stat root";
        if (SUCCEEDED(hr)) {
            top.clsid = st.clsid;
            top.state = st.grfStateBits;
            top.ctime = filetime_value(st.ctime);
            top.mtime = filetime_value(st.mtime);
            if (st.type != STGTY_STORAGE) {
                hr = E_UNEXPECTED;
                where = "root Stat type " + std::to_string(st.type);
            } else {
                where.clear();
                hr = list_tree(root.get(), &elements, &where);
            }
        }
    }
    root.reset();
    std::printf("{\"result\": \"%s\", \"where\": %s,\n \"root\": %s,\n \"entries\": [", hr_name(hr).c_str(),
                json_string(SUCCEEDED(hr) ? "" : where).c_str(), element_json(top, true).c_str());
    for (size_t i = 0; i < elements.size(); ++i) {
        std::printf("%s\n  %s", i ? "," : "", element_json(elements[i], true).c_str());
    }
    // The checker's verdict on the same bytes.
    std::vector<std::string> problems;
    HRESULT check = memory ? (lb ? check_lockbytes(lb.get(), &problems) : E_FAIL) : check_file(path, &problems);
    std::printf("],\n \"check\": \"%s\", \"problems\": [", hr_name(check).c_str());
    for (size_t i = 0; i < problems.size(); ++i) std::printf("%s%s", i ? ", " : "", json_string(problems[i]).c_str());
    std::printf("]}\n");
    return 0;
}
