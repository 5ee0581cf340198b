// Exact arithmetic on DECIMAL values: a 96-bit mantissa, a sign and a
// scale of 0 to 28 decimal places.
//
// Sums, differences and products are computed exactly in 256 bits and then
// rounded half to even to the places that fit 96 bits (at most 28); a
// quotient keeps as many places as fit. A result whose integer part does
// not fit 96 bits is DISP_E_OVERFLOW.
#pragma once

#include <kvplatform/automation.h>

#include "automation/number_text.h"

namespace kv::automation {

struct Decimal {
    bool negative = false;
    u128 mantissa = 0;  // below 2^96
    int scale = 0;      // 0..28
};

constexpr u128 kDecimalMax = (static_cast<u128>(1) << 96) - 1;
constexpr int kDecimalMaxScale = 28;

// false for a scale past 28 or a mantissa past 96 bits.
bool read_decimal(const DECIMAL& d, Decimal* out);
DECIMAL to_decimal(const Decimal& d);

HRESULT decimal_add(const Decimal& a, const Decimal& b, Decimal* out);
HRESULT decimal_sub(const Decimal& a, const Decimal& b, Decimal* out);
HRESULT decimal_mul(const Decimal& a, const Decimal& b, Decimal* out);
// DISP_E_DIVBYZERO for a zero divisor.
HRESULT decimal_div(const Decimal& a, const Decimal& b, Decimal* out);
// Half to even at `places` (0..28) decimal places; fewer places left alone.
Decimal decimal_round(const Decimal& d, int places);
// Towards zero (fix) or towards minus infinity (floor), to a whole number.
Decimal decimal_fix(const Decimal& d);
Decimal decimal_floor(const Decimal& d);
// -1, 0 or 1.
int decimal_compare(const Decimal& a, const Decimal& b);

}  // namespace kv::automation
