// Numbers as text: the locales' number forms, the scanner behind
// VarParseNumFromStr and every conversion from text, and the platform's
// formatting for conversions to text.
#pragma once

#include <kvplatform/automation.h>

#include <cstddef>
#include <cstdint>

namespace kv::automation {

using u128 = unsigned __int128;

// How a locale writes numbers. Locales this runtime has no form for are
// null: text whose reading depends on the locale is refused there.
struct NumberForm {
    OLECHAR decimal;
    OLECHAR thousands;  // a no-break space also accepts a plain one
    const OLECHAR* currency;
};
// The form of `lcid`; the default locales and the neutral and invariant
// ones write numbers as US English does.
const NumberForm* number_form(LCID lcid);
const NumberForm& us_number_form();

// A parsed number: sign, up to kMaxDigits significant digits with no
// leading or trailing zeros, and a decimal exponent: value = digits x
// 10^exponent. A hexadecimal or octal literal (&H.., &O..) is kept as its
// bits, which a conversion reads in the width of its target (&HFFFF is -1
// as a 16-bit integer and 65535 as a 32-bit one).
struct ParsedNumber {
    static constexpr int kMaxDigits = 48;
    bool negative = false;
    bool is_literal = false;  // &H / &O
    uint64_t literal = 0;
    char digits[kMaxDigits] = {};
    int count = 0;
    bool sticky = false;  // non-zero digits were dropped after digits[]; a literal's bits exceed 64
    int64_t exponent = 0;
};

// VarParseNumFromStr: scans `text` under the NUMPRS_* flags in
// np->dwInFlags with the locale's form, storing at most np->cDig digit
// values in `digits` (base 10, or base 2^nBaseShift for &H and &O).
// DISP_E_TYPEMISMATCH when the text is no number the flags allow.
HRESULT scan_number(const OLECHAR* text, size_t length, const NumberForm& form, NUMPARSE* np, BYTE* digits);

// A whole text as a number (NUMPRS_STD: blanks, signs in front or behind,
// parentheses, the currency symbol, thousands separators, the decimal
// separator, an exponent, &H and &O). False when it is not one.
bool parse_number(const OLECHAR* text, size_t length, const NumberForm& form, ParsedNumber* out);
// The scanner's result as a parsed number.
void parsed_from_scan(const NUMPARSE& np, const BYTE* digits, ParsedNumber* out);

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
