// A converter of the C library's iconv, closed when the holder goes.
#pragma once

#include <iconv.h>

#include <cstddef>

namespace kv::text {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char* kIconvUtf16 = "UTF-16LE";
#else
constexpr const char* kIconvUtf16 = "UTF-16BE";
#endif

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (ok()) iconv_close(cd_);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }
    void reset() const { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

    // Converts the whole input from the initial state, flushing whatever the
    // converter holds back; the bytes written, or -1 unless the input is
    // complete and valid.
    int run(const void* in, size_t in_size, void* out, size_t out_size) const {
        reset();
        char* src = const_cast<char*>(static_cast<const char*>(in));
        char* dst = static_cast<char*>(out);
        size_t src_left = in_size, dst_left = out_size;
        if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0) return -1;
        if (iconv(cd_, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) return -1;
        return static_cast<int>(out_size - dst_left);
    }

private:
    iconv_t cd_;
};

}  // namespace kv::text
