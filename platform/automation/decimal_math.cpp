// Exact DECIMAL arithmetic over a small fixed-width integer of 256 bits.
#include "automation/decimal_math.h"

#include <cstdint>

namespace kv::automation {

namespace {

// An unsigned integer of eight 32-bit limbs, least significant first.
struct Wide {
    uint32_t limb[8] = {};

    static Wide from(u128 v) {
        Wide w;
        for (int i = 0; i < 4; ++i) w.limb[i] = static_cast<uint32_t>(v >> (32 * i));
        return w;
    }
    bool is_zero() const {
        for (uint32_t l : limb)
            if (l != 0) return false;
        return true;
    }
    // Fits below 2^bits (bits a multiple of 32 plus at most 31).
    bool below_bits(int bits) const {
        for (int i = 7; i >= 0; --i) {
            if (limb[i] == 0) continue;
            int top = 32 * i + (32 - __builtin_clz(limb[i]));
            return top <= bits;
        }
        return true;
    }
    u128 low128() const {
        u128 v = 0;
        for (int i = 3; i >= 0; --i) v = v << 32 | limb[i];
        return v;
    }
    // *this = *this * m + add; false when it carries out of 256 bits.
    bool mul_add_small(uint32_t m, uint32_t add = 0) {
        uint64_t carry = add;
        for (uint32_t& l : limb) {
            uint64_t v = static_cast<uint64_t>(l) * m + carry;
            l = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        return carry == 0;
    }
    // *this /= d, returning the remainder.
    uint32_t div_small(uint32_t d) {
        uint64_t rem = 0;
        for (int i = 7; i >= 0; --i) {
            uint64_t cur = rem << 32 | limb[i];
            limb[i] = static_cast<uint32_t>(cur / d);
            rem = cur % d;
        }
        return static_cast<uint32_t>(rem);
    }
};

int compare(const Wide& a, const Wide& b) {
    for (int i = 7; i >= 0; --i)
        if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
    return 0;
}

Wide add(const Wide& a, const Wide& b) {
    Wide r;
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        uint64_t v = static_cast<uint64_t>(a.limb[i]) + b.limb[i] + carry;
        r.limb[i] = static_cast<uint32_t>(v);
        carry = v >> 32;
    }
    return r;
}

// a - b for a >= b.
Wide sub(const Wide& a, const Wide& b) {
    Wide r;
    int64_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        int64_t v = static_cast<int64_t>(a.limb[i]) - b.limb[i] - borrow;
        borrow = v < 0;
        r.limb[i] = static_cast<uint32_t>(v + (borrow << 32));
    }
    return r;
}

Wide mul(u128 a, u128 b) {
    Wide x = Wide::from(a), y = Wide::from(b), r;
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            uint64_t v = static_cast<uint64_t>(x.limb[i]) * y.limb[j] + r.limb[i + j] + carry;
            r.limb[i + j] = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        r.limb[i + 4] = static_cast<uint32_t>(carry);
    }
    return r;
}

bool scale_up(Wide* w, int places) {
    for (int i = 0; i < places; ++i)
        if (!w->mul_add_small(10)) return false;
    return true;
}

// A signed value of `scale` places as a Decimal: drops places, rounding half
// to even, until the mantissa fits 96 bits and the scale 28 places.
HRESULT fit(bool negative, Wide v, int scale, bool sticky, Decimal* out) {
    int drop = scale > kDecimalMaxScale ? scale - kDecimalMaxScale : 0;
    for (;;) {
        Wide q = v;
        bool rest = sticky;
        uint32_t last = 0;
        for (int i = 0; i < drop; ++i) {
            if (last != 0) rest = true;
            last = q.div_small(10);
        }
        // Half to even on the last digit dropped, with what lay below it.
        if (drop > 0 && (last > 5 || (last == 5 && (rest || (q.limb[0] & 1))))) q.mul_add_small(1, 1);
        if (q.below_bits(96)) {
            out->negative = negative && !q.is_zero();
            out->mantissa = q.low128();
            out->scale = scale - drop;
            return S_OK;
        }
        if (scale - drop == 0) return DISP_E_OVERFLOW;
        ++drop;
    }
}

HRESULT add_signed(const Decimal& a, bool b_negative, const Decimal& b, Decimal* out) {
    int scale = a.scale > b.scale ? a.scale : b.scale;
    Wide x = Wide::from(a.mantissa), y = Wide::from(b.mantissa);
    scale_up(&x, scale - a.scale);
    scale_up(&y, scale - b.scale);
    if (a.negative == b_negative) return fit(a.negative, add(x, y), scale, false, out);
    int c = compare(x, y);
    if (c >= 0) return fit(a.negative, sub(x, y), scale, false, out);
    return fit(b_negative, sub(y, x), scale, false, out);
}

}  // namespace

bool read_decimal(const DECIMAL& d, Decimal* out) {
    if (d.scale > kDecimalMaxScale) return false;
    out->negative = (d.sign & DECIMAL_NEG) != 0;
    out->mantissa = static_cast<u128>(d.Hi32) << 64 | d.Lo64;
    out->scale = d.scale;
    return true;
}

DECIMAL to_decimal(const Decimal& d) {
    DECIMAL value = {};
    value.scale = static_cast<BYTE>(d.scale);
    value.sign = d.negative && d.mantissa != 0 ? DECIMAL_NEG : 0;
    value.Hi32 = static_cast<ULONG>(d.mantissa >> 64);
    value.Lo64 = static_cast<ULONGLONG>(d.mantissa);
    return value;
}

HRESULT decimal_add(const Decimal& a, const Decimal& b, Decimal* out) { return add_signed(a, b.negative, b, out); }
HRESULT decimal_sub(const Decimal& a, const Decimal& b, Decimal* out) { return add_signed(a, !b.negative, b, out); }

HRESULT decimal_mul(const Decimal& a, const Decimal& b, Decimal* out) {
    return fit(a.negative != b.negative, mul(a.mantissa, b.mantissa), a.scale + b.scale, false, out);
}

HRESULT decimal_div(const Decimal& a, const Decimal& b, Decimal* out) {
    if (b.mantissa == 0) return DISP_E_DIVBYZERO;
    bool negative = a.negative != b.negative;
    // Both at the divisor's scale or more, so the quotient starts whole.
    Wide dividend = Wide::from(a.mantissa), divisor = Wide::from(b.mantissa);
    int scale = a.scale - b.scale;
    if (scale < 0) {
        scale_up(&dividend, -scale);
        scale = 0;
    }
    // Long division, one decimal place at a time, while the quotient has
    // room (one digit beyond it decides the rounding).
    Wide quotient, rem = dividend;
    {
        // The whole part, by binary long division (dividend below 2^192).
        Wide q;
        Wide r;
        for (int bit = 255; bit >= 0; --bit) {
            r.mul_add_small(2, (dividend.limb[bit / 32] >> (bit % 32)) & 1);
            q.mul_add_small(2);
            if (compare(r, divisor) >= 0) {
                r = sub(r, divisor);
                q.limb[0] |= 1;
            }
        }
        quotient = q;
        rem = r;
    }
    if (!quotient.below_bits(96)) return fit(negative, quotient, scale, !rem.is_zero(), out);
    while (!rem.is_zero() && scale < kDecimalMaxScale + 1) {
        Wide next = quotient;
        if (!next.mul_add_small(10)) break;
        rem.mul_add_small(10);
        uint32_t digit = 0;
        while (compare(rem, divisor) >= 0) {
            rem = sub(rem, divisor);
            ++digit;
        }
        next.mul_add_small(1, digit);
        quotient = next;
        ++scale;
        if (!quotient.below_bits(100)) break;  // a place beyond what can fit
    }
    return fit(negative, quotient, scale, !rem.is_zero(), out);
}

Decimal decimal_round(const Decimal& d, int places) {
    if (places >= d.scale) return d;
    Decimal out;
    Wide v = Wide::from(d.mantissa);
    // Rounding to fewer places always fits.
    int drop = d.scale - places;
    Wide q = v;
    bool rest = false;
    uint32_t last = 0;
    for (int i = 0; i < drop; ++i) {
        if (last != 0) rest = true;
        last = q.div_small(10);
    }
    if (last > 5 || (last == 5 && (rest || (q.limb[0] & 1)))) q.mul_add_small(1, 1);
    out.mantissa = q.low128();
    out.scale = places;
    out.negative = d.negative && out.mantissa != 0;
    return out;
}

Decimal decimal_fix(const Decimal& d) {
    Decimal out;
    out.mantissa = d.mantissa;
    for (int i = 0; i < d.scale; ++i) out.mantissa /= 10;
    out.negative = d.negative && out.mantissa != 0;
    return out;
}

Decimal decimal_floor(const Decimal& d) {
    Decimal out = decimal_fix(d);
    u128 back = out.mantissa;
    for (int i = 0; i < d.scale; ++i) back *= 10;
    if (d.negative && back != d.mantissa) {
        ++out.mantissa;  // below the whole part: one further from zero
        out.negative = true;
    }
    return out;
}

int decimal_compare(const Decimal& a, const Decimal& b) {
    bool a_zero = a.mantissa == 0, b_zero = b.mantissa == 0;
    if (a_zero && b_zero) return 0;
    bool a_neg = a.negative && !a_zero, b_neg = b.negative && !b_zero;
    if (a_neg != b_neg) return a_neg ? -1 : 1;
    int scale = a.scale > b.scale ? a.scale : b.scale;
    Wide x = Wide::from(a.mantissa), y = Wide::from(b.mantissa);
    scale_up(&x, scale - a.scale);
    scale_up(&y, scale - b.scale);
    int c = compare(x, y);
    return a_neg ? -c : c;
}

}  // namespace kv::automation
