// Bounded little-endian reading and writing of property-set bytes.
//
// A Reader never reads past its end: every take_* fails (returns false) when
// fewer bytes are left than it needs, and once failed it stays failed, so a
// parser checks once after a run of reads. Counts read from the input are
// checked against remaining() before anything is sized by them.
#pragma once

#include <kvplatform/guid.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvprop {

using Bytes = std::vector<uint8_t>;

// Copies `n` bytes through the library's memcpy. Where GCC can bound a
// length (a 32-bit count, an 8-bit one), it expands the copy inline as a
// repeated string move (rep movs), whose start-up costs more than the short
// copies of a property set; this function's body is out of its sight.
void copy_bytes(void* to, const void* from, size_t n);

// Copies at most 16 bytes (a scalar of 1, 2, 4, 8 or 16) in fixed-size
// moves, for the same reason.
inline void copy_small(void* to, const void* from, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(to);
    const uint8_t* s = static_cast<const uint8_t*>(from);
    if (n >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(d, s, 2);
        std::memcpy(d + n - 2, s + n - 2, 2);
    } else if (n) {
        *d = *s;
    }
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size), begin_(data) {}
    size_t remaining() const { return ok_ ? size_t(end_ - p_) : 0; }
    size_t offset() const { return size_t(p_ - begin_); }
    bool ok() const { return ok_; }
    const uint8_t* here() const { return p_; }

    bool skip(size_t n) {
        if (!ok_ || n > size_t(end_ - p_)) return ok_ = false;
        p_ += n;
        return true;
    }
    // Skips the zero padding that brings `offset()` to a multiple of 4 (the
    // last value of a set may end without it).
    bool align4() {
        size_t pad = (4 - offset() % 4) % 4;
        if (pad > remaining()) pad = remaining();
        return skip(pad);
    }
    // Skips the padding that makes the bytes read since `start` a multiple
    // of 4; with `zeros`, fails unless the padding is zero bytes.
    bool pad_from(size_t start, bool zeros) {
        size_t pad = (4 - (offset() - start) % 4) % 4;
        if (zeros) {
            if (pad > remaining()) return ok_ = false;
            for (size_t i = 0; i < pad; ++i)
                if (p_[i]) return ok_ = false;
        } else if (pad > remaining()) {
            pad = remaining();  // the last value of a set may lack its padding
        }
        return skip(pad);
    }
    bool take(void* out, size_t n) {
        if (!ok_ || n > size_t(end_ - p_)) return ok_ = false;
        std::memcpy(out, p_, n);
        p_ += n;
        return true;
    }
    bool u8(uint8_t* v) { return take(v, 1); }
    bool u16(uint16_t* v) {
        uint8_t b[2];
        if (!take(b, 2)) return false;
        *v = uint16_t(b[0] | b[1] << 8);
        return true;
    }
    bool u32(uint32_t* v) {
        uint8_t b[4];
        if (!take(b, 4)) return false;
        *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }
    bool u64(uint64_t* v) {
        uint32_t lo, hi;
        if (!u32(&lo) || !u32(&hi)) return false;
        *v = uint64_t(hi) << 32 | lo;
        return true;
    }
    bool guid(GUID* g) {
        uint32_t d1;
        uint16_t d2, d3;
        if (!u32(&d1) || !u16(&d2) || !u16(&d3) || !take(g->Data4, 8)) return false;
        g->Data1 = d1;
        g->Data2 = d2;
        g->Data3 = d3;
        return true;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    const uint8_t* begin_;
    bool ok_ = true;
};

// Appends little-endian values to a byte vector; every write but bytes()
// grows the vector in one step.
class Writer {
public:
    explicit Writer(Bytes* out) : out_(out) {}
    size_t size() const { return out_->size(); }
    Bytes* buffer() { return out_; }
    // Drops what was written from `at` on.
    void cut(size_t at) { out_->resize(at); }
    // Room for `n` more bytes (zeros) at the end, for the caller to fill.
    uint8_t* extend(size_t n) {
        const size_t at = out_->size();
        out_->resize(at + n);
        return out_->data() + at;
    }
    void bytes(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out_->insert(out_->end(), b, b + n);
    }
    void u8(uint8_t v) { out_->push_back(v); }
    void u16(uint16_t v) { store_u16(extend(2), v); }
    void u32(uint32_t v) { store_u32(extend(4), v); }
    void u64(uint64_t v) {
        uint8_t* p = extend(8);
        store_u32(p, uint32_t(v));
        store_u32(p + 4, uint32_t(v >> 32));
    }
    void guid(const GUID& g) {
        uint8_t* p = extend(16);
        store_u32(p, g.Data1);
        store_u16(p + 4, g.Data2);
        store_u16(p + 6, g.Data3);
        std::memcpy(p + 8, g.Data4, 8);
    }
    // Zero bytes up to the next multiple of 4 counted from `base` (an offset
    // in the output).
    void pad4(size_t base = 0) {
        const size_t pad = (4 - (out_->size() - base) % 4) % 4;
        if (pad) extend(pad);
    }
    // Overwrites 4 bytes at `at` (a size or offset known only later).
    void patch_u32(size_t at, uint32_t v) { store_u32(out_->data() + at, v); }

    // The host is little-endian, as the format: a value is stored as it is.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "property sets are little-endian, as this host");
    static void store_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
    static void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

private:
    Bytes* out_;
};

}  // namespace kvprop
