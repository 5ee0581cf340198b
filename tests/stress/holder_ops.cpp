// Text commands on one opening of a compound file (see holder_ops.h).
#include "stress/holder_ops.h"

#include <cstdlib>
#include <sstream>

namespace cfbtest {

std::string Opening::run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
        std::string mode;
        in >> mode;
        std::u16string name = w(path_);
        return hr_name(StgOpenStorage(name.c_str(), nullptr, DWORD(std::strtoul(mode.c_str(), nullptr, 16)), nullptr, 0,
                                      root_.put()));
    }
    if (cmd == "close") {
        root_.reset();
        return "S_OK";
    }
    if (!root_) return "not open";
    if (cmd == "put") {
        std::string name;
        size_t size = 0;
        uint64_t seed = 0;
        in >> name >> size >> seed;
        auto data = pattern(seed, size);
        return hr_name(put_stream(root_.get(), w(name), data.data(), data.size()));
    }
    if (cmd == "get") {
        std::string name;
        in >> name;
        std::vector<uint8_t> data;
        HRESULT hr = get_stream(root_.get(), w(name), &data);
        return FAILED(hr) ? hr_name(hr) : "S_OK " + sha256_hex(data.data(), data.size());
    }
    if (cmd == "commit") {
        DWORD flags = 0;
        in >> flags;
        return hr_name(root_->Commit(flags));
    }
    if (cmd == "revert") return hr_name(root_->Revert());
    if (cmd == "list") {
        Ref<IEnumSTATSTG> en;
        HRESULT hr = root_->EnumElements(0, nullptr, 0, en.put());
        if (FAILED(hr)) return hr_name(hr);
        std::string out;
        STATSTG st{};
        ULONG got = 0;
        while (en->Next(1, &st, &got) == S_OK && got == 1) {
            out += (out.empty() ? "" : " ") + narrow(st.pwcsName);
            CoTaskMemFree(st.pwcsName);
        }
        return out.empty() ? "-" : out;
    }
    return "unknown command " + cmd;
}

}  // namespace cfbtest
