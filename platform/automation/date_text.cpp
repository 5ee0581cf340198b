// Date text for coercion: the platform's US-English date format and a
// parser of the date and time forms people type.
//
// The parser splits the text into numbers, words and separators, takes the
// time out first (numbers joined by ':' and an AM/PM word), then reads what
// is left as the date. Anything it cannot place makes the whole text fail:
// a half-understood date is worse than an error.
#include "automation/date_text.h"

#include "automation/calendar.h"

#include <cstdio>
#include <ctime>

namespace kv::automation {

int format_date(double date, char* buffer) {
    CivilTime t;
    if (!civil_from_date(date, true, &t)) return -1;
    bool has_date = !(t.year == 1899 && t.month == 12 && t.day == 30);
    bool has_time = t.hour != 0 || t.minute != 0 || t.second != 0;
    int length = 0;
    if (has_date) length = std::snprintf(buffer, 64, "%d/%d/%04lld", t.month, t.day, static_cast<long long>(t.year));
    if (has_time || !has_date) {
        int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
        length += std::snprintf(buffer + length, 64 - static_cast<size_t>(length), "%s%d:%02d:%02d %s",
                                has_date ? " " : "", hour12, t.minute, t.second, t.hour < 12 ? "AM" : "PM");
    }
    return length;
}

namespace {

enum class TokenKind { Number, Word, Separator };

struct Token {
    TokenKind kind;
    int value = 0;        // a number, or a month 1-12 / AM=1, PM=2 for words
    int digits = 0;       // of a number
    OLECHAR separator = 0;
    bool used = false;
};

constexpr const char* kMonths[12] = {"january", "february", "march",     "april",   "may",      "june",
                                     "july",    "august",   "september", "october", "november", "december"};
constexpr const char* kWeekdays[7] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

enum WordKind { kOtherWord, kMonthWord, kMeridiemWord, kWeekdayWord };

bool is_letter(OLECHAR c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
OLECHAR lower(OLECHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<OLECHAR>(c - 'A' + 'a') : c; }

// A word is a month or weekday by its full name or its first three letters
// ("Sept" too).
bool names(const OLECHAR* word, size_t length, const char* name) {
    size_t full = 0;
    while (name[full] != 0) ++full;
    bool sept = length == 4 && name[0] == 's' && name[1] == 'e';
    if (length != full && length != 3 && !sept) return false;
    for (size_t i = 0; i < length; ++i)
        if (lower(word[i]) != name[i]) return false;
    return true;
}

WordKind classify(const OLECHAR* word, size_t length, int* value) {
    for (int m = 0; m < 12; ++m)
        if (names(word, length, kMonths[m])) {
            *value = m + 1;
            return kMonthWord;
        }
    for (const char* day : kWeekdays)
        if (names(word, length, day)) return kWeekdayWord;
    if (length <= 2) {
        OLECHAR a = lower(word[0]);
        bool m_or_end = length == 1 || lower(word[1]) == 'm';
        if ((a == 'a' || a == 'p') && m_or_end) {
            *value = a == 'a' ? 1 : 2;
            return kMeridiemWord;
        }
    }
    return kOtherWord;
}

struct Parsed {
    bool has_date = false, has_time = false;
    CivilTime t;
};

constexpr int kMaxTokens = 32;

bool tokenize(const OLECHAR* text, size_t length, Token* tokens, int* count, int* word_kinds) {
    int n = 0;
    for (size_t i = 0; i < length;) {
        OLECHAR c = text[i];
        if (n == kMaxTokens) return false;
        if (c >= '0' && c <= '9') {
            Token tok{TokenKind::Number};
            while (i < length && text[i] >= '0' && text[i] <= '9') {
                if (tok.digits < 9) tok.value = tok.value * 10 + (text[i] - '0');
                ++tok.digits;
                ++i;
            }
            tokens[n++] = tok;
        } else if (is_letter(c)) {
            size_t start = i;
            while (i < length && is_letter(text[i])) ++i;
            Token tok{TokenKind::Word};
            WordKind kind = classify(text + start, i - start, &tok.value);
            // 'T' between an ISO date and its time.
            if (kind == kOtherWord && i - start == 1 && lower(c) == 't') {
                tok = Token{TokenKind::Separator};
                tok.separator = ' ';
                tokens[n++] = tok;
                continue;
            }
            if (kind == kOtherWord) return false;
            word_kinds[n] = kind;
            tokens[n++] = tok;
        } else if (c == ' ' || c == '\t' || c == 0xA0) {
            ++i;
        } else if (c == '/' || c == '-' || c == '.' || c == ',' || c == ':') {
            Token tok{TokenKind::Separator};
            tok.separator = c;
            tokens[n++] = tok;
            ++i;
        } else {
            return false;
        }
    }
    *count = n;
    return true;
}

// hours:minutes[:seconds[.fraction]] [AM|PM], or hours AM|PM.
bool take_time(Token* tokens, int count, const int* word_kinds, Parsed* p) {
    for (int i = 0; i < count; ++i) {
        if (tokens[i].kind != TokenKind::Number) continue;
        int fields[3] = {tokens[i].value, 0, 0};
        int found = 1;
        int j = i + 1;
        while (found < 3 && j + 1 < count && tokens[j].kind == TokenKind::Separator && tokens[j].separator == ':' &&
               tokens[j + 1].kind == TokenKind::Number) {
            fields[found++] = tokens[j + 1].value;
            j += 2;
        }
        // A fraction of a second is read and dropped.
        if (found == 3 && j + 1 < count && tokens[j].kind == TokenKind::Separator && tokens[j].separator == '.' &&
            tokens[j + 1].kind == TokenKind::Number)
            j += 2;
        int meridiem = 0;
        if (j < count && tokens[j].kind == TokenKind::Word && word_kinds[j] == kMeridiemWord) meridiem = tokens[j++].value;
        if (found == 1 && meridiem == 0) continue;  // a lone number belongs to the date
        if (p->has_time) return false;
        int hour = fields[0];
        if (meridiem != 0) {
            if (hour < 1 || hour > 12) return false;
            hour = hour % 12 + (meridiem == 2 ? 12 : 0);
        }
        if (hour > 23 || fields[1] > 59 || fields[2] > 59) return false;
        p->t.hour = hour;
        p->t.minute = fields[1];
        p->t.second = fields[2];
        p->has_time = true;
        for (int k = i; k < j; ++k) tokens[k].used = true;
        i = j - 1;
    }
    return true;
}

int64_t full_year(const Token& tok) {
    if (tok.digits <= 2) return tok.value < 30 ? 2000 + tok.value : 1900 + tok.value;
    return tok.value;
}

int64_t current_year() {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return 1970;
    return local.tm_year + 1900;
}

bool take_date(Token* tokens, int count, const int* word_kinds, Parsed* p) {
    const Token* numbers[3];
    int n = 0;
    int month_word = 0, month_position = -1;
    for (int i = 0; i < count; ++i) {
        Token& tok = tokens[i];
        if (tok.used || tok.kind == TokenKind::Separator) continue;
        if (tok.kind == TokenKind::Word) {
            if (word_kinds[i] == kWeekdayWord) continue;
            if (word_kinds[i] != kMonthWord || month_word != 0) return false;
            month_word = tok.value;
            month_position = n;
            continue;
        }
        if (n == 3) return false;
        numbers[n++] = &tok;
    }
    if (n == 0 && month_word == 0) return true;  // a time alone
    int64_t year = 0;
    int month = 0, day = 0;
    auto is_year = [](const Token* t) { return t->digits >= 3 || t->value > 31; };
    // A lone number beside the month: "May 2024" is the first of the month,
    // "May 17" is this year.
    auto year_or_day = [&](const Token* t) {
        if (is_year(t)) {
            year = full_year(*t);
            day = 1;
        } else {
            day = t->value;
            year = current_year();
        }
    };
    if (month_word != 0) {
        month = month_word;
        if (n == 0) return false;
        if (n == 1) {
            year_or_day(numbers[0]);
        } else if (n == 2) {
            if (is_year(numbers[0]) && month_position <= 1 && !is_year(numbers[1])) {
                year = full_year(*numbers[0]);
                day = numbers[1]->value;
            } else {
                day = numbers[0]->value;
                year = full_year(*numbers[1]);
            }
        } else {
            return false;
        }
    } else if (n == 3) {
        if (is_year(numbers[0])) {
            year = full_year(*numbers[0]);
            month = numbers[1]->value;
            day = numbers[2]->value;
        } else {
            month = numbers[0]->value;
            day = numbers[1]->value;
            year = full_year(*numbers[2]);
        }
    } else if (n == 2) {
        month = numbers[0]->value;
        year_or_day(numbers[1]);
    } else {
        return false;  // one number is not a date
    }
    p->t.year = year;
    p->t.month = month;
    p->t.day = day;
    p->has_date = true;
    return true;
}

}  // namespace

bool parse_date(const OLECHAR* text, size_t length, double* out) {
    Token tokens[kMaxTokens];
    int word_kinds[kMaxTokens] = {};
    int count = 0;
    if (!tokenize(text, length, tokens, &count, word_kinds) || count == 0) return false;
    Parsed p;
    if (!take_time(tokens, count, word_kinds, &p) || !take_date(tokens, count, word_kinds, &p)) return false;
    if (!p.has_date && !p.has_time) return false;
    if (!p.has_date) {
        p.t.year = 1899;
        p.t.month = 12;
        p.t.day = 30;
    }
    if (p.t.year < 100 || p.t.year > 9999 || !valid_civil(p.t)) return false;
    *out = date_from_civil(p.t);
    return true;
}

}  // namespace kv::automation
