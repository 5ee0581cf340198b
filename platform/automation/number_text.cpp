// Number text for coercion: exact arithmetic on parsed decimal digits, and
// the platform's formats for numbers (number_scan.cpp reads the text).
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
        if (scale > 18 || n.sticky) return false;
        *out = static_cast<u128>(n.literal) * pow10_u128(scale);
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
        if (n.sticky) return RealResult::Overflow;
        *out = n.negative ? -static_cast<Real>(n.literal) : static_cast<Real>(n.literal);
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
