// Numbers as text in the US-English form: parsing for coercion from
// strings, and the platform's formatting for coercion to strings.
#pragma once

#include <kvplatform/automation.h>

#include <cstddef>
#include <cstdint>

namespace kv::automation {

using u128 = unsigned __int128;

// A parsed number: sign, up to kMaxDigits significant digits with no
// leading or trailing zeros, and a decimal exponent: value = digits x
// 10^exponent. A hexadecimal or octal literal (&H.., &O..) is kept as an
// integer of the smallest of 16, 32 or 64 bits that holds its bits.
struct ParsedNumber {
    static constexpr int kMaxDigits = 48;
    bool negative = false;
    bool is_literal = false;  // &H / &O
    int64_t literal = 0;
    char digits[kMaxDigits] = {};
    int count = 0;
    bool sticky = false;  // non-zero digits were dropped after digits[]
    int64_t exponent = 0;
};

// Leading and trailing blanks, a sign in front or behind, parentheses for a
// negative number, a leading '$', thousands separators, a decimal point and
// an exponent (e or d) are accepted. False when the text is not a number.
bool parse_number(const OLECHAR* text, size_t length, ParsedNumber* out);

// round-half-even(|value| x 10^scale); false when it does not fit 127 bits.
bool scaled_magnitude(const ParsedNumber& n, int scale, u128* out);

enum class RealResult { Ok, Overflow };
// The nearest double (or float, as a double); an underflow gives zero.
RealResult parsed_to_double(const ParsedNumber& n, double* out);
RealResult parsed_to_float(const ParsedNumber& n, float* out);

// Round half to even of a double to an integral double.
double round_half_even(double x);
// round-half-even(v / 10^n) for n in 0..38.
u128 divide_pow10_half_even(u128 v, int n);
u128 pow10_u128(int n);

// Formatting into `buffer` (at least 64 bytes); returns the length.
int format_signed(int64_t v, char* buffer);
int format_unsigned(uint64_t v, char* buffer);
// The shortest form within `digits` significant digits, with an exponent
// (E+nn) where the platform shows one.
int format_real(double v, int digits, char* buffer);
// A scaled integer: `scale` decimal places, trailing zeros dropped.
int format_scaled(bool negative, u128 magnitude, int scale, char* buffer);

}  // namespace kv::automation
