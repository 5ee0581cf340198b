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

class Writer {
public:
    explicit Writer(Bytes* out) : out_(out) {}
    size_t size() const { return out_->size(); }
    void bytes(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out_->insert(out_->end(), b, b + n);
    }
    void u8(uint8_t v) { out_->push_back(v); }
    void u16(uint16_t v) {
        out_->push_back(uint8_t(v));
        out_->push_back(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out_->push_back(uint8_t(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void guid(const GUID& g) {
        u32(g.Data1);
        u16(g.Data2);
        u16(g.Data3);
        bytes(g.Data4, 8);
    }
    // Zero bytes up to the next multiple of 4 counted from `base` (an offset
    // in the output).
    void pad4(size_t base = 0) {
        while ((out_->size() - base) % 4) out_->push_back(0);
    }
    // Overwrites 4 bytes at `at` (a size or offset known only later).
    void patch_u32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) (*out_)[at + i] = uint8_t(v >> (8 * i));
    }

private:
    Bytes* out_;
};

}  // namespace kvprop
