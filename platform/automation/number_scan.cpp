// Reading numbers from text: the locales' number forms and the scanner that
// VarParseNumFromStr is and every conversion from text goes through.
//
// The scanner takes, in this order and each only where its NUMPRS_* flag
// allows: blanks, one sign, an opening parenthesis and the currency symbol in
// front; digits with thousands separators after the first; the decimal
// separator and more digits; an exponent (e or E, a sign, digits); blanks,
// one sign (when none came before), the closing parenthesis and the currency
// symbol behind. &H and &O introduce hexadecimal and octal digits instead.
// Digits are kept without leading zeros and with trailing zeros moved into
// the exponent; those beyond the caller's room count in the exponent, and a
// dropped non-zero digit sets NUMPRS_INEXACT. Nothing here depends on the C
// library's locale.
#include "automation/number_text.h"

#include <algorithm>

namespace kv::automation {

namespace {

constexpr OLECHAR kNoBreakSpace = 0x00A0;

bool is_blank(OLECHAR c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == kNoBreakSpace;
}
bool is_digit(OLECHAR c) { return c >= '0' && c <= '9'; }

int digit_value(OLECHAR c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// The number forms of the locales, by language and sublanguage (an exact
// identifier first, then the primary language).
struct LocaleForm {
    LANGID lang;
    NumberForm form;
};

constexpr OLECHAR kDollar[] = u"$";
constexpr OLECHAR kEuro[] = u"\u20AC";
constexpr OLECHAR kPound[] = u"\u00A3";
constexpr OLECHAR kYen[] = u"\u00A5";
constexpr OLECHAR kSwissFranc[] = u"CHF";
constexpr OLECHAR kKrona[] = u"kr";
constexpr OLECHAR kDanishKrone[] = u"kr.";
constexpr OLECHAR kReal[] = u"R$";
constexpr OLECHAR kRouble[] = u"\u20BD";
constexpr OLECHAR kZloty[] = u"z\u0142";
constexpr OLECHAR kKoruna[] = u"K\u010D";
constexpr OLECHAR kForint[] = u"Ft";
constexpr OLECHAR kLira[] = u"\u20BA";
constexpr OLECHAR kWon[] = u"\u20A9";
constexpr OLECHAR kHryvnia[] = u"\u20B4";
constexpr OLECHAR kLei[] = u"lei";
constexpr OLECHAR kShekel[] = u"\u20AA";
constexpr OLECHAR kTaiwanDollar[] = u"NT$";

constexpr NumberForm kUs = {'.', ',', kDollar};

constexpr LocaleForm kExact[] = {
    {0x0809, {'.', ',', kPound}},          // English (United Kingdom)
    {0x0807, {'.', '\'', kSwissFranc}},    // German (Switzerland)
    {0x1407, {'.', '\'', kSwissFranc}},    // German (Liechtenstein)
    {0x0C0C, {',', kNoBreakSpace, kDollar}},  // French (Canada)
    {0x100C, {'.', '\'', kSwissFranc}},    // French (Switzerland)
    {0x0810, {'.', '\'', kSwissFranc}},    // Italian (Switzerland)
    {0x080A, {'.', ',', kDollar}},         // Spanish (Mexico)
    {0x0816, {',', kNoBreakSpace, kEuro}},  // Portuguese (Portugal)
    {0x0404, {'.', ',', kTaiwanDollar}},   // Chinese (Taiwan)
};

constexpr LocaleForm kPrimary[] = {
    {0x09, {'.', ',', kDollar}},           // English
    {0x07, {',', '.', kEuro}},             // German
    {0x0C, {',', kNoBreakSpace, kEuro}},   // French
    {0x10, {',', '.', kEuro}},             // Italian
    {0x0A, {',', '.', kEuro}},             // Spanish
    {0x13, {',', '.', kEuro}},             // Dutch
    {0x16, {',', '.', kReal}},             // Portuguese
    {0x19, {',', kNoBreakSpace, kRouble}},  // Russian
    {0x15, {',', kNoBreakSpace, kZloty}},   // Polish
    {0x05, {',', kNoBreakSpace, kKoruna}},  // Czech
    {0x1D, {',', kNoBreakSpace, kKrona}},   // Swedish
    {0x06, {',', '.', kDanishKrone}},      // Danish
    {0x14, {',', kNoBreakSpace, kKrona}},   // Norwegian
    {0x0B, {',', kNoBreakSpace, kEuro}},   // Finnish
    {0x1F, {',', '.', kLira}},             // Turkish
    {0x08, {',', '.', kEuro}},             // Greek
    {0x0E, {',', kNoBreakSpace, kForint}},  // Hungarian
    {0x22, {',', kNoBreakSpace, kHryvnia}},  // Ukrainian
    {0x18, {',', '.', kLei}},              // Romanian
    {0x11, {'.', ',', kYen}},              // Japanese
    {0x04, {'.', ',', kYen}},              // Chinese
    {0x12, {'.', ',', kWon}},              // Korean
    {0x0D, {'.', ',', kShekel}},           // Hebrew
};

size_t symbol_length(const OLECHAR* text, size_t length, size_t at, const OLECHAR* symbol) {
    size_t n = 0;
    while (symbol[n] != 0) {
        if (at + n >= length || text[at + n] != symbol[n]) return 0;
        ++n;
    }
    return n;
}

}  // namespace

const NumberForm& us_number_form() { return kUs; }

const NumberForm* number_form(LCID lcid) {
    LANGID lang = static_cast<LANGID>(lcid & 0xFFFF);
    if (lang == LOCALE_NEUTRAL || lang == LOCALE_USER_DEFAULT || lang == LOCALE_SYSTEM_DEFAULT || lang == 0x007F)
        return &kUs;
    for (const LocaleForm& l : kExact)
        if (l.lang == lang) return &l.form;
    for (const LocaleForm& l : kPrimary)
        if (l.lang == (lang & 0x03FF)) return &l.form;
    return nullptr;
}

namespace {

// The scanner; digits are stored as their value plus `offset` ('0' stores
// decimal digits as characters, for the parsed-number form).
HRESULT scan(const OLECHAR* text, size_t length, const NumberForm& form, NUMPARSE* np, BYTE* digits, BYTE offset) {
    const ULONG in = np->dwInFlags;
    const int room = std::max(np->cDig, 0);
    ULONG out = 0;
    np->cDig = 0;
    np->dwOutFlags = 0;
    np->cchUsed = 0;
    np->nBaseShift = 0;
    np->nPwr10 = 0;
    size_t i = 0;
    bool signed_already = false, open_parenthesis = false, closed = false;
    auto at = [&](size_t k) -> OLECHAR { return k < length ? text[k] : 0; };
    auto currency = [&](size_t k) -> size_t {
        return (in & NUMPRS_CURRENCY) && !(out & NUMPRS_CURRENCY) ? symbol_length(text, length, k, form.currency) : 0;
    };
    auto fail = [&](int stored) {
        np->cDig = stored;
        np->dwOutFlags = out;
        return DISP_E_TYPEMISMATCH;
    };

    while (i < length) {
        OLECHAR c = text[i];
        if ((in & NUMPRS_LEADING_WHITE) && is_blank(c)) {
            out |= NUMPRS_LEADING_WHITE;
        } else if ((in & NUMPRS_LEADING_PLUS) && c == '+' && !signed_already) {
            out |= NUMPRS_LEADING_PLUS;
            signed_already = true;
        } else if ((in & NUMPRS_LEADING_MINUS) && c == '-' && !signed_already) {
            out |= NUMPRS_LEADING_MINUS | NUMPRS_NEG;
            signed_already = true;
        } else if ((in & NUMPRS_PARENS) && c == '(' && !open_parenthesis) {
            out |= NUMPRS_PARENS;
            open_parenthesis = true;
        } else if (size_t n = currency(i); n > 0) {
            out |= NUMPRS_CURRENCY;
            i += n;
            continue;
        } else {
            break;
        }
        ++i;
    }

    int count = 0;
    int64_t power = 0;
    bool any = false, inexact = false;
    auto add = [&](int d, bool fraction) {
        any = true;
        if (count == 0 && d == 0) {  // a leading zero only moves the point
            if (fraction) --power;
            return;
        }
        if (count < room) {
            digits[count++] = static_cast<BYTE>(d + offset);
            if (fraction) --power;
        } else {
            if (d != 0) inexact = true;
            if (!fraction) ++power;
        }
    };

    OLECHAR kind = at(i + 1);
    if ((in & NUMPRS_HEX_OCT) && at(i) == '&' && (kind == 'H' || kind == 'h' || kind == 'O' || kind == 'o')) {
        out |= NUMPRS_HEX_OCT;
        np->nBaseShift = (kind == 'H' || kind == 'h') ? 4 : 3;
        int base = 1 << np->nBaseShift;
        for (i += 2; i < length && digit_value(text[i]) < base; ++i) add(digit_value(text[i]), false);
        if (!any) return fail(0);
        // Hexadecimal digits carry no exponent: those beyond the room are lost.
        if (power > 0) inexact = true;
        power = 0;
    } else {
        bool digit_seen = false;
        for (; i < length; ++i) {
            OLECHAR c = text[i];
            if (is_digit(c)) {
                add(c - '0', false);
                digit_seen = true;
            } else if ((in & NUMPRS_THOUSANDS) && digit_seen &&
                       (c == form.thousands || (form.thousands == kNoBreakSpace && c == ' '))) {
                out |= NUMPRS_THOUSANDS;
            } else {
                break;
            }
        }
        if ((in & NUMPRS_DECIMAL) && at(i) == form.decimal) {
            out |= NUMPRS_DECIMAL;
            for (++i; i < length && is_digit(text[i]); ++i) add(text[i] - '0', true);
        }
        if (!any) return fail(0);
        if ((in & NUMPRS_EXPONENT) && (at(i) == 'e' || at(i) == 'E')) {
            out |= NUMPRS_EXPONENT;
            ++i;
            bool negative = false;
            if (at(i) == '-' || at(i) == '+') negative = text[i++] == '-';
            if (!is_digit(at(i))) return fail(count);
            int64_t exponent = 0;
            for (; i < length && is_digit(text[i]); ++i)
                if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
            power += negative ? -exponent : exponent;
        }
    }

    while (i < length) {
        OLECHAR c = text[i];
        if ((in & NUMPRS_TRAILING_WHITE) && is_blank(c)) {
            out |= NUMPRS_TRAILING_WHITE;
        } else if ((in & NUMPRS_TRAILING_PLUS) && c == '+' && !signed_already) {
            out |= NUMPRS_TRAILING_PLUS;
            signed_already = true;
        } else if ((in & NUMPRS_TRAILING_MINUS) && c == '-' && !signed_already) {
            out |= NUMPRS_TRAILING_MINUS | NUMPRS_NEG;
            signed_already = true;
        } else if (open_parenthesis && !closed && c == ')') {
            out |= NUMPRS_NEG;
            closed = true;
        } else if (size_t n = currency(i); n > 0) {
            out |= NUMPRS_CURRENCY;
            i += n;
            continue;
        } else {
            break;
        }
        ++i;
    }
    if (open_parenthesis && !closed) return fail(count);
    if ((in & NUMPRS_USE_ALL) && i != length) return fail(count);

    if (np->nBaseShift == 0)
        while (count > 0 && digits[count - 1] == offset) --count, ++power;  // trailing zeros into the exponent
    if (count == 0) {  // zero is one digit 0
        power = 0;
        if (room > 0) digits[count++] = offset;
    }
    np->cDig = count;
    np->dwOutFlags = out | (inexact ? NUMPRS_INEXACT : 0);
    np->cchUsed = static_cast<INT>(i);
    np->nPwr10 = static_cast<INT>(std::clamp<int64_t>(power, -0x7FFFFFFF, 0x7FFFFFFF));
    return S_OK;
}

// The scanner's result over digits stored with `offset`, where `out`'s own
// digit characters may already hold them.
void finish_parsed(const NUMPARSE& np, const BYTE* digits, BYTE offset, ParsedNumber* out) {
    out->negative = (np.dwOutFlags & NUMPRS_NEG) != 0;
    out->sticky = (np.dwOutFlags & NUMPRS_INEXACT) != 0;
    out->is_literal = np.nBaseShift != 0;
    out->literal = 0;
    out->count = 0;
    out->exponent = 0;
    if (out->is_literal) {
        // More bits than 64 fit no type: the sticky mark says so.
        for (int i = 0; i < np.cDig; ++i) {
            if ((out->literal >> (64 - np.nBaseShift)) != 0) out->sticky = true;
            out->literal = out->literal << np.nBaseShift | static_cast<BYTE>(digits[i] - offset);
        }
        return;
    }
    int count = std::min(np.cDig, ParsedNumber::kMaxDigits);
    if (count == 1 && digits[0] == offset) return;  // zero
    if (reinterpret_cast<const void*>(digits) != out->digits)
        for (int i = 0; i < count; ++i) out->digits[i] = static_cast<char>('0' + digits[i] - offset);
    out->count = count;
    out->exponent = np.nPwr10 + std::max(0, np.cDig - ParsedNumber::kMaxDigits);
}

}  // namespace

HRESULT scan_number(const OLECHAR* text, size_t length, const NumberForm& form, NUMPARSE* np, BYTE* digits) {
    return scan(text, length, form, np, digits, 0);
}

void parsed_from_scan(const NUMPARSE& np, const BYTE* digits, ParsedNumber* out) { finish_parsed(np, digits, 0, out); }

namespace {

// The commonest text, digits with a sign in front and the decimal separator,
// in one pass; anything else (or more digits than fit) is left to the
// scanner, which reads these the same way.
bool parse_plain(const OLECHAR* text, size_t length, OLECHAR decimal, ParsedNumber* out) {
    size_t i = 0;
    bool negative = false;
    if (length > 0 && (text[0] == '-' || text[0] == '+')) negative = text[i++] == '-';
    int count = 0;
    int64_t exponent = 0;
    bool any = false, fraction = false;
    for (; i < length; ++i) {
        unsigned d = static_cast<unsigned>(text[i]) - '0';
        if (d <= 9) {
            any = true;
            if (count == 0 && d == 0) {  // a leading zero only moves the point
                exponent -= fraction;
                continue;
            }
            if (count == ParsedNumber::kMaxDigits) return false;
            out->digits[count++] = static_cast<char>('0' + d);
            exponent -= fraction;
        } else if (text[i] == decimal && !fraction) {
            fraction = true;
        } else {
            return false;
        }
    }
    if (!any) return false;
    while (count > 0 && out->digits[count - 1] == '0') --count, ++exponent;
    out->negative = negative;
    out->is_literal = false;
    out->literal = 0;
    out->sticky = false;
    out->count = count;
    out->exponent = count == 0 ? 0 : exponent;
    return true;
}

}  // namespace

bool parse_number(const OLECHAR* text, size_t length, const NumberForm& form, ParsedNumber* out) {
    if (parse_plain(text, length, form.decimal, out)) return true;
    NUMPARSE np = {ParsedNumber::kMaxDigits, NUMPRS_STD, 0, 0, 0, 0};
    BYTE* digits = reinterpret_cast<BYTE*>(out->digits);  // scanned in place, as characters
    if (FAILED(scan(text, length, form, &np, digits, '0'))) return false;
    finish_parsed(np, digits, '0', out);
    return true;
}

}  // namespace kv::automation
