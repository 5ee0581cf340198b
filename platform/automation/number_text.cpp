// Number text for coercion: a lenient parser of the US-English number form
// into exact decimal digits, and the platform's formats for numbers.
//
// Parsing keeps the digits, not a binary value, so that integers, currency
// and decimals round exactly (half to even, as the platform rounds) and
// doubles round once, by the C++ library's correctly rounded conversion.
// Nothing here depends on the C library's locale.
#include "automation/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kv::automation {

namespace {

bool is_blank(OLECHAR c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xA0; }
bool is_digit(OLECHAR c) { return c >= '0' && c <= '9'; }

struct Cursor {
    const OLECHAR* p;
    const OLECHAR* end;
    bool done() const { return p == end; }
    OLECHAR peek() const { return p == end ? 0 : *p; }
    void skip_blanks() {
        while (p != end && is_blank(*p)) ++p;
    }
};

bool parse_literal(Cursor& c, ParsedNumber* out) {
    OLECHAR kind = c.peek();
    int base = (kind == 'H' || kind == 'h') ? 16 : (kind == 'O' || kind == 'o') ? 8 : 0;
    if (base == 0) return false;
    ++c.p;
    uint64_t value = 0;
    int digits = 0;
    for (; !c.done(); ++c.p, ++digits) {
        OLECHAR ch = *c.p;
        int d = is_digit(ch) ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : 99;
        if (d >= base) break;
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (digits == 0) return false;
    // A literal names bits: the smallest integer that holds them.
    if (value <= 0xFFFF)
        out->literal = static_cast<int16_t>(value);
    else if (value <= 0xFFFFFFFF)
        out->literal = static_cast<int32_t>(value);
    else
        out->literal = static_cast<int64_t>(value);
    out->is_literal = true;
    return true;
}

void add_digit(ParsedNumber* out, int d, bool fraction, bool* any) {
    *any = true;
    if (out->count == 0 && d == 0) {  // a leading zero only moves the point
        if (fraction) --out->exponent;
        return;
    }
    if (out->count < ParsedNumber::kMaxDigits) {
        out->digits[out->count++] = static_cast<char>('0' + d);
        if (fraction) --out->exponent;
    } else {
        if (d != 0) out->sticky = true;
        if (!fraction) ++out->exponent;  // a dropped integer digit still counts
    }
}

}  // namespace

bool parse_number(const OLECHAR* text, size_t length, ParsedNumber* out) {
    *out = ParsedNumber{};
    Cursor c{text, text + length};
    c.skip_blanks();
    while (c.end != c.p && is_blank(c.end[-1])) --c.end;
    if (c.p != c.end && *c.p == '(' && c.end[-1] == ')') {
        out->negative = true;
        ++c.p;
        --c.end;
        c.skip_blanks();
        while (c.end != c.p && is_blank(c.end[-1])) --c.end;
    }
    bool signed_in_front = false;
    auto take_sign = [&] {
        if (signed_in_front || out->negative) return;
        if (c.peek() == '-' || c.peek() == '+') {
            out->negative = c.peek() == '-';
            signed_in_front = true;
            ++c.p;
            c.skip_blanks();
        }
    };
    take_sign();
    if (c.peek() == '$') {
        ++c.p;
        c.skip_blanks();
        take_sign();
    }
    if (c.peek() == '&') {
        ++c.p;
        if (!parse_literal(c, out)) return false;
        return c.done();
    }
    bool any = false, fraction = false, digit_since_separator = false;
    for (; !c.done(); ++c.p) {
        OLECHAR ch = *c.p;
        if (is_digit(ch)) {
            add_digit(out, ch - '0', fraction, &any);
            digit_since_separator = true;
        } else if (ch == ',' && !fraction && digit_since_separator) {
            digit_since_separator = false;
        } else if (ch == '.' && !fraction) {
            fraction = true;
        } else {
            break;
        }
    }
    if (!any) return false;
    OLECHAR e = c.peek();
    if (e == 'e' || e == 'E' || e == 'd' || e == 'D') {
        ++c.p;
        bool negative_exponent = false;
        if (c.peek() == '-' || c.peek() == '+') {
            negative_exponent = c.peek() == '-';
            ++c.p;
        }
        if (!is_digit(c.peek())) return false;
        int64_t value = 0;
        for (; !c.done() && is_digit(*c.p); ++c.p)
            if (value < 100000000) value = value * 10 + (*c.p - '0');
        out->exponent += negative_exponent ? -value : value;
    }
    c.skip_blanks();
    if (!signed_in_front && !out->negative && (c.peek() == '-' || c.peek() == '+')) {
        out->negative = c.peek() == '-';
        ++c.p;
        c.skip_blanks();
    }
    if (!c.done()) return false;
    // Trailing zeros move into the exponent.
    while (out->count > 0 && out->digits[out->count - 1] == '0') {
        --out->count;
        ++out->exponent;
    }
    if (out->count == 0) out->exponent = 0;
    return true;
}

u128 pow10_u128(int n) {
    u128 v = 1;
    for (int i = 0; i < n; ++i) v *= 10;
    return v;
}

u128 divide_pow10_half_even(u128 v, int n) {
    if (n <= 0) return v;
    if (n > 38) return 0;
    u128 divisor = pow10_u128(n);
    u128 q = v / divisor, r = v % divisor, half = divisor / 2;
    if (r > half || (r == half && (q & 1))) ++q;
    return q;
}

bool scaled_magnitude(const ParsedNumber& n, int scale, u128* out) {
    if (n.is_literal) {
        if (scale > 18) return false;
        uint64_t m = n.literal < 0 ? 0 - static_cast<uint64_t>(n.literal) : static_cast<uint64_t>(n.literal);
        *out = static_cast<u128>(m) * pow10_u128(scale);
        return true;
    }
    *out = 0;
    if (n.count == 0) return true;
    int64_t shift = n.exponent + scale;
    int64_t keep = n.count + shift;  // digits left of the point after scaling
    if (keep > 38) return false;
    if (shift >= 0) {
        u128 v = 0;
        for (int i = 0; i < n.count; ++i) v = v * 10 + static_cast<unsigned>(n.digits[i] - '0');
        *out = v * pow10_u128(static_cast<int>(shift));
        return true;
    }
    if (keep < 0) return true;  // below one half of a unit
    u128 v = 0;
    for (int64_t i = 0; i < keep; ++i) v = v * 10 + static_cast<unsigned>(n.digits[i] - '0');
    int next = keep < n.count ? n.digits[keep] - '0' : 0;
    bool rest = n.sticky;
    for (int64_t i = keep + 1; i < n.count && !rest; ++i) rest = n.digits[i] != '0';
    if (next > 5 || (next == 5 && (rest || (v & 1)))) ++v;
    *out = v;
    return true;
}

namespace {

// "digits e exponent", with a last 1 standing for dropped digits.
template <typename Real>
RealResult to_real(const ParsedNumber& n, Real* out) {
    if (n.is_literal) {
        *out = static_cast<Real>(n.literal);
        return RealResult::Ok;
    }
    if (n.count == 0) {
        *out = n.negative ? -Real(0) : Real(0);
        return RealResult::Ok;
    }
    char buffer[ParsedNumber::kMaxDigits + 32];
    std::memcpy(buffer, n.digits, static_cast<size_t>(n.count));
    int length = n.count;
    int64_t exponent = n.exponent;
    if (n.sticky) {
        buffer[length++] = '1';
        --exponent;
    }
    if (exponent > 100000) exponent = 100000;
    if (exponent < -100000) exponent = -100000;
    buffer[length++] = 'e';
    auto written = std::to_chars(buffer + length, buffer + sizeof(buffer), exponent);
    Real value = 0;
    auto [stop, error] = std::from_chars(buffer, written.ptr, value, std::chars_format::scientific);
    (void)stop;
    if (error == std::errc::result_out_of_range) {
        // Too large, or too small to tell from zero.
        if (n.count + n.exponent > 0) return RealResult::Overflow;
        value = 0;
    } else if (std::isinf(value)) {
        return RealResult::Overflow;
    }
    *out = n.negative ? -value : value;
    return RealResult::Ok;
}

}  // namespace

RealResult parsed_to_double(const ParsedNumber& n, double* out) { return to_real(n, out); }
RealResult parsed_to_float(const ParsedNumber& n, float* out) { return to_real(n, out); }

double round_half_even(double x) {
    double floor = std::floor(x);
    double diff = x - floor;
    if (diff > 0.5) return floor + 1;
    if (diff < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

int format_unsigned(uint64_t v, char* buffer) {
    return static_cast<int>(std::to_chars(buffer, buffer + 32, v).ptr - buffer);
}

int format_signed(int64_t v, char* buffer) {
    return static_cast<int>(std::to_chars(buffer, buffer + 32, v).ptr - buffer);
}

int format_real(double v, int digits, char* buffer) {
    if (std::isnan(v)) {
        std::memcpy(buffer, "NaN", 3);
        return 3;
    }
    if (std::isinf(v)) {
        const char* text = v < 0 ? "-Infinity" : "Infinity";
        size_t length = std::strlen(text);
        std::memcpy(buffer, text, length);
        return static_cast<int>(length);
    }
    if (v == 0) v = 0;  // no "-0"
    char* end = std::to_chars(buffer, buffer + 60, v, std::chars_format::general, digits).ptr;
    for (char* p = buffer; p != end; ++p)
        if (*p == 'e') *p = 'E';
    return static_cast<int>(end - buffer);
}

int format_scaled(bool negative, u128 magnitude, int scale, char* buffer) {
    char digits[48];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    while (count <= scale) digits[count++] = '0';  // a zero before the point
    int drop = 0;
    while (drop < scale && digits[drop] == '0') ++drop;
    int length = 0;
    bool zero = true;
    for (int i = count - 1; i >= drop; --i) zero = zero && digits[i] == '0';
    if (negative && !zero) buffer[length++] = '-';
    for (int i = count - 1; i >= scale; --i) buffer[length++] = digits[i];
    if (drop < scale) {
        buffer[length++] = '.';
        for (int i = scale - 1; i >= drop; --i) buffer[length++] = digits[i];
    }
    return length;
}

}  // namespace kv::automation
