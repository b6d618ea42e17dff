#include "cells/number_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace sheetmill {

namespace {

// ---------------------------------------------------------------- decimals

// A positive number as at most 15 significant decimal digits (what Excel
// keeps of a double): 0.d1d2d3... times 10^point, without trailing zeros. No
// digits at all stands for zero.
struct Decimal {
    char digits[24];
    int count = 0;
    int point = 0;

    char at(int power) const {  // the digit standing for 10^power
        const int index = point - 1 - power;
        return index >= 0 && index < count ? digits[index] : '0';
    }
    int integer_length() const { return count > 0 && point > 0 ? point : 0; }
};

void trim(Decimal& d) {
    while (d.count > 0 && d.digits[d.count - 1] == '0') --d.count;
}

// The digits of to_chars' text [first, last) in scientific notation
// (d[.ddd]e[+-]x), at most `limit` of them.
void read_scientific(Decimal& d, const char* first, const char* last, int limit) {
    d.count = 0;
    d.digits[d.count++] = *first;
    const char* p = first + 1;
    if (p < last && *p == '.') ++p;
    while (p < last && *p != 'e') {
        if (d.count < limit) d.digits[d.count++] = *p;
        ++p;
    }
    int exponent = 0;
    if (p < last) std::from_chars(p[1] == '+' ? p + 2 : p + 1, last, exponent);
    d.point = exponent + 1;
}

void round_at(Decimal& d, int decimals);

using uint128 = unsigned __int128;

constexpr auto powers_of_five = [] {
    std::array<uint64_t, 28> powers{};
    powers[0] = 1;
    for (size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 5;
    return powers;
}();

// The sign of a * 2^shift - b, for a and b above zero.
int compare_shifted(uint128 a, int shift, uint128 b) {
    const uint128 all = ~uint128(0);
    if (shift >= 0) {
        if (shift >= 128 || a > (all >> shift)) return 1;
        a <<= shift;
    } else {
        if (shift <= -128 || b > (all >> -shift)) return -1;
        b <<= -shift;
    }
    return a < b ? -1 : a > b ? 1 : 0;
}

// Rounds `d` (at least 16 digits, within 11.1 units of its 17th digit of
// the normal double `value`, and with its 16th and 17th digits near 50) to
// 15 digits as the exact value of `value` rounds, ties to the even digit as
// to_chars rounds them. Such a value lies strictly between the two 15-digit
// candidates, so one exact comparison with their midpoint settles it:
// value = m * 2^e against midpoint = b * 10^k, both scaled by powers of five
// into 128 bits. False, with `d` untouched, past the reach of 5^27.
bool round_by_midpoint(Decimal& d, double value) {
    const int k = d.point - 16;
    if (d.count < 16 || k < -27 || k > 27) return false;
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint64_t m = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
    const int e = int((bits >> 52) & 0x7FF) - 1075;
    uint64_t b = 0;
    for (int i = 0; i < 15; ++i) b = b * 10 + uint64_t(d.digits[i] - '0');
    b = b * 10 + 5;
    const uint64_t five = powers_of_five[k < 0 ? -k : k];
    const uint128 a = k < 0 ? uint128(m) * five : uint128(m);
    const uint128 c = k > 0 ? uint128(b) * five : uint128(b);
    const int side = compare_shifted(a, e - k, c);
    const bool up = side > 0 || (side == 0 && (d.digits[14] - '0') % 2 == 1);
    d.digits[15] = up ? '5' : '0';
    d.count = 16;
    round_at(d, 15 - d.point);
    return true;
}

Decimal decimal_of(double value) {
    Decimal d;
    if (!(value > 0)) return d;
    char buffer[40];
    // The shortest text first, which is quick: up to 15 digits it is the
    // 15-digit rounding itself (doubles tell all 15-digit decimals apart).
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (written.ec != std::errc()) return d;
    Decimal shortest;
    read_scientific(shortest, buffer, written.ptr, 17);
    trim(shortest);
    if (shortest.count <= 15 && value >= std::numeric_limits<double>::min()) return shortest;
    // Past 15 digits, rounding the shortest text agrees with rounding the
    // double unless its 16th and 17th digits lie within 12 units of 50: the
    // two differ by less than half an ulp, under 11.1 units of the 17th
    // digit. Those, and subnormals, take the exact expansion.
    const int tail = shortest.count > 15
                         ? (shortest.digits[15] - '0') * 10 + (shortest.count > 16 ? shortest.digits[16] - '0' : 0)
                         : 50;
    if (value >= std::numeric_limits<double>::min() && (tail < 38 || tail > 62)) {
        round_at(shortest, 15 - shortest.point);
        return shortest;
    }
    if (value >= std::numeric_limits<double>::min() && round_by_midpoint(shortest, value)) return shortest;
    written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
    if (written.ec != std::errc()) return d;
    read_scientific(d, buffer, written.ptr, 15);
    trim(d);
    return d;
}

// Rounds half away from zero to `decimals` places after the point (negative:
// to tens, hundreds...).
void round_at(Decimal& d, int decimals) {
    const int keep = d.point + decimals;
    if (keep >= d.count) return;
    if (keep < 0) {
        d.count = 0;
        return;
    }
    const bool up = d.digits[keep] >= '5';
    d.count = keep;
    if (up) {
        int i = keep - 1;
        while (i >= 0 && d.digits[i] == '9') --i;
        if (i < 0) {
            d.digits[0] = '1';
            d.count = 1;
            d.point += 1;
        } else {
            d.digits[i] = char(d.digits[i] + 1);
            d.count = i + 1;
        }
    }
    trim(d);
}

// A cursor over room the caller sized beforehand (a section's `longest`
// bytes): writes check nothing.
struct Sink {
    char* p;

    void push_back(char c) { *p++ = c; }
    void append(const char* text, size_t length) {
        if (length <= 4) {  // most literals are a separator or two: no call
            for (size_t i = 0; i < length; ++i) p[i] = text[i];
        } else {
            std::memcpy(p, text, length);
        }
        p += length;
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    void append(const std::string& pool, size_t offset, size_t length) { append(pool.data() + offset, length); }
};

void append_plain(Sink& out, const Decimal& d) {
    if (d.count == 0) {
        out.push_back('0');
        return;
    }
    const int integers = d.integer_length();
    if (integers == 0) out.push_back('0');
    for (int p = integers - 1; p >= 0; --p) out.push_back(d.at(p));
    if (d.count > d.point) {
        out.push_back('.');
        for (int p = -1; p >= d.point - d.count; --p) out.push_back(d.at(p));
    }
}

void append_unsigned(Sink& out, uint64_t value, int min_width = 1) {
    // Dates and times are mostly one or two digits.
    if (value < 100 && min_width <= 2) {
        if (value >= 10 || min_width == 2) out.push_back(char('0' + value / 10));
        out.push_back(char('0' + value % 10));
        return;
    }
    char buffer[24];
    char* first = buffer + sizeof buffer;
    do {
        *--first = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = min_width - int(buffer + sizeof buffer - first); pad > 0; --pad) out.push_back('0');
    out.append(first, size_t(buffer + sizeof buffer - first));
}

// The most bytes General writes: a sign and 11 characters, or a sign,
// 1.23457 and an exponent of three digits.
constexpr size_t general_longest = 16;

// As append_general.
void put_general(Sink& out, double value) {
    if (value < 0) {
        out.push_back('-');
        value = -value;
    }
    const Decimal d = decimal_of(value);
    if (d.count == 0) {
        out.push_back('0');
        return;
    }
    Decimal scientific = d;
    round_at(scientific, 6 - scientific.point);
    if (d.point <= 11) {
        // Eleven characters: the integer digits (or "0"), the point, decimals.
        const int decimals = d.point > 0 ? (10 - d.point > 0 ? 10 - d.point : 0) : 9;
        Decimal fixed = d;
        round_at(fixed, decimals);
        if (fixed.count > 0 && fixed.point <= 11 && (d.point > 0 || fixed.count >= scientific.count)) {
            append_plain(out, fixed);
            return;
        }
    }
    out.push_back(scientific.digits[0]);
    if (scientific.count > 1) {
        out.push_back('.');
        out.append(scientific.digits + 1, size_t(scientific.count - 1));
    }
    const int exponent = scientific.point - 1;
    out.push_back('E');
    out.push_back(exponent < 0 ? '-' : '+');
    append_unsigned(out, uint64_t(exponent < 0 ? -exponent : exponent), 2);
}

// ---------------------------------------------------------------- calendar

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a count of days since 1970-01-01 (the era
// arithmetic of H. Hinnant's civil calendar algorithms).
Civil civil_of(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {int64_t(yoe) + era * 400 + (month <= 2), month, day};
}

constexpr int64_t days_1970_from_1899_12_31 = -25568;
constexpr int64_t days_1970_from_1904_01_01 = -24107;
// Serials from these on lie past 9999-12-31.
constexpr double serial_limit_1900 = 2958466.0;
constexpr double serial_limit_1904 = 2957004.0;

const char* const month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const weekday_names[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// ---------------------------------------------------------------- parsing

enum class Raw : unsigned char {
    literal,      // pool text
    fill,
    placeholder,  // c: '0' '#' '?'
    point,
    comma,
    percent,
    exponent,     // c: 'E' or 'e'; count 1 for '+'
    slash,
    digit,        // c: '1'..'9' outside quotes
    at,
    general,
    letters,      // c: y m d h s e (lower case), count of repeats
    am_pm,        // c: 'A' or 'a'; count 2 for AM/PM, 1 for A/P
    elapsed,      // c: h m s; count of repeats
};

struct RawToken {
    Raw kind;
    char c;
    uint16_t count;
    uint32_t offset;
    uint32_t length;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool starts_with_nocase(const char* s, const char* end, const char* word) {
    for (; *word; ++word, ++s) {
        if (s == end || lower(*s) != *word) return false;
    }
    return true;
}

// Bytes of the UTF-8 character starting at s (1 for a stray byte).
size_t char_length(const char* s, const char* end) {
    size_t n = 1;
    while (s + n < end && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80 && n < 4) ++n;
    return n;
}

// At most one token per byte of a section.
struct Tokens {
    std::vector<RawToken> items;
    size_t count = 0;
};

void push_literal(NumberFormat& fmt, Tokens& tokens, const char* text, size_t length) {
    if (length == 0) return;
    RawToken& last = tokens.items[tokens.count == 0 ? 0 : tokens.count - 1];
    if (tokens.count > 0 && last.kind == Raw::literal && last.offset + last.length == fmt.pool.size()) {
        last.length += uint32_t(length);
    } else {
        tokens.items[tokens.count++] = {Raw::literal, 0, 0, uint32_t(fmt.pool.size()), uint32_t(length)};
    }
    fmt.pool.append(text, length);
}

void push(Tokens& tokens, Raw kind, char c = 0, uint16_t count = 0) {
    tokens.items[tokens.count++] = {kind, c, count, 0, 0};
}

// A bracketed part, without its brackets: a colour, a condition, a currency
// or locale tag, an elapsed time unit, or something (a calendar, a numeral
// system) that the en-US rendering leaves aside.
void read_bracket(NumberFormat& fmt, Tokens& tokens, FormatSection& section, const char* s, const char* end) {
    if (s == end) return;
    if (*s == '$') {
        const char* symbol_end = s + 1;
        while (symbol_end < end && *symbol_end != '-') ++symbol_end;
        push_literal(fmt, tokens, s + 1, size_t(symbol_end - s - 1));
        return;
    }
    if (*s == '<' || *s == '>' || *s == '=') {
        char op = *s++;
        if (s < end && *s == '=' && op != '=') {
            op = op == '<' ? 'l' : 'g';
            ++s;
        } else if (s < end && *s == '>' && op == '<') {
            op = 'n';
            ++s;
        }
        while (s < end && *s == ' ') ++s;
        double operand = 0;
        const auto parsed = std::from_chars(s, end, operand);
        if (parsed.ec == std::errc() && std::isfinite(operand)) {
            section.condition = op;
            section.operand = operand;
        }
        return;
    }
    const char unit = lower(*s);
    if (unit == 'h' || unit == 'm' || unit == 's') {
        const char* p = s;
        while (p < end && lower(*p) == unit) ++p;
        if (p == end) {
            push(tokens, Raw::elapsed, unit, uint16_t(end - s));
            return;
        }
    }
    // Colours, calendars and numeral systems show nothing in en-US text.
}

// Splits a section into raw tokens. Returns false on an unbalanced quote or
// an unclosed bracket.
bool tokenize(NumberFormat& fmt, Tokens& tokens, FormatSection& section, const char* s, const char* end) {
    while (s < end) {
        const char c = *s;
        switch (c) {
        case '"': {
            const char* close = static_cast<const char*>(std::memchr(s + 1, '"', size_t(end - s - 1)));
            if (close == nullptr) return false;
            push_literal(fmt, tokens, s + 1, size_t(close - s - 1));
            s = close + 1;
            continue;
        }
        case '\\':
        case '_':
        case '*': {
            if (s + 1 == end) {  // nothing to escape or pad with: shown as is
                push_literal(fmt, tokens, s, 1);
                ++s;
                continue;
            }
            const size_t n = char_length(s + 1, end);
            if (c == '\\') push_literal(fmt, tokens, s + 1, n);
            else if (c == '_') push_literal(fmt, tokens, " ", 1);
            else push(tokens, Raw::fill);
            s += 1 + n;
            continue;
        }
        case '[': {
            const char* close = static_cast<const char*>(std::memchr(s + 1, ']', size_t(end - s - 1)));
            if (close == nullptr) return false;
            read_bracket(fmt, tokens, section, s + 1, close);
            s = close + 1;
            continue;
        }
        case '0':
        case '#':
        case '?': push(tokens, Raw::placeholder, c); break;
        case '.': push(tokens, Raw::point); break;
        case ',': push(tokens, Raw::comma); break;
        case '%': push(tokens, Raw::percent); break;
        case '/': push(tokens, Raw::slash); break;
        case '@': push(tokens, Raw::at); break;
        case 'E':
        case 'e':
            if (s + 1 < end && (s[1] == '+' || s[1] == '-')) {
                push(tokens, Raw::exponent, c, s[1] == '+' ? 1 : 0);
                s += 2;
                continue;
            }
            push(tokens, Raw::letters, 'e', 1);
            break;
        default:
            if (c >= '1' && c <= '9') {
                push(tokens, Raw::digit, c);
                break;
            }
            if ((c == 'G' || c == 'g') && starts_with_nocase(s, end, "general")) {
                push(tokens, Raw::general);
                s += 7;
                continue;
            }
            if ((c == 'A' || c == 'a') && starts_with_nocase(s, end, "am/pm")) {
                push(tokens, Raw::am_pm, c == 'A' ? 'A' : 'a', 2);
                s += 5;
                continue;
            }
            if ((c == 'A' || c == 'a') && s + 2 < end && s[1] == '/' && lower(s[2]) == 'p') {
                push(tokens, Raw::am_pm, c == 'A' ? 'A' : 'a', 1);
                s += 3;
                continue;
            }
            {
                const char l = lower(c);
                if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') {
                    // Past mmmmm, the m's start a new month part.
                    const ptrdiff_t longest = l == 'm' ? 5 : PTRDIFF_MAX;
                    const char* p = s;
                    while (p < end && lower(*p) == l && p - s < longest) ++p;
                    push(tokens, Raw::letters, l, uint16_t(p - s));
                    s = p;
                    continue;
                }
            }
            {
                const size_t n = char_length(s, end);
                push_literal(fmt, tokens, s, n);
                s += n;
            }
            continue;
        }
        ++s;
    }
    return true;
}

void add_step(NumberFormat& fmt, FormatOp op, unsigned char arg = 0, uint16_t length = 0, uint32_t offset = 0) {
    fmt.steps.push_back({op, arg, length, offset});
}

void add_literal(NumberFormat& fmt, const RawToken& t) {
    add_step(fmt, FormatOp::literal, 0, uint16_t(t.length), t.offset);
}

// A literal made of a raw token that has no meaning where it stands.
void add_as_text(NumberFormat& fmt, const RawToken& t) {
    char text[8] = {0};
    size_t length = 1;
    switch (t.kind) {
    case Raw::literal: add_literal(fmt, t); return;
    case Raw::fill: add_step(fmt, FormatOp::fill); return;
    case Raw::placeholder:
    case Raw::digit: text[0] = t.c; break;
    case Raw::point: text[0] = '.'; break;
    case Raw::comma: text[0] = ','; break;
    case Raw::percent: text[0] = '%'; break;
    case Raw::slash: text[0] = '/'; break;
    case Raw::exponent:
        text[0] = t.c;
        text[1] = t.count ? '+' : '-';
        length = 2;
        break;
    case Raw::letters: {
        const uint32_t offset = uint32_t(fmt.pool.size());
        fmt.pool.append(t.count, t.c);
        add_step(fmt, FormatOp::literal, 0, t.count, offset);
        return;
    }
    case Raw::general: add_step(fmt, FormatOp::general); return;
    case Raw::at: add_step(fmt, FormatOp::text); return;
    case Raw::am_pm:
    case Raw::elapsed: return;
    }
    const uint32_t offset = uint32_t(fmt.pool.size());
    fmt.pool.append(text, length);
    add_step(fmt, FormatOp::literal, 0, uint16_t(length), offset);
}

bool is_date_token(const RawToken& t) {
    return (t.kind == Raw::letters && t.c != 'e') || t.kind == Raw::am_pm || t.kind == Raw::elapsed;
}

bool is_time_op(FormatOp op) {
    return op >= FormatOp::year2 && op <= FormatOp::elapsed_seconds && op != FormatOp::subsecond && op != FormatOp::am_pm;
}

bool build_date(NumberFormat& fmt, FormatSection& section, const Tokens& tokens) {
    section.kind = SectionKind::date;
    for (size_t i = 0; i < tokens.count; ++i) {
        const RawToken& t = tokens.items[i];
        if (t.kind == Raw::letters) {
            const unsigned n = t.count;
            switch (t.c) {
            case 'y': add_step(fmt, n <= 2 ? FormatOp::year2 : FormatOp::year4); break;
            case 'e': add_step(fmt, FormatOp::year4); break;
            case 'm':
                add_step(fmt, n == 1   ? FormatOp::month
                              : n == 2 ? FormatOp::month2
                              : n == 3 ? FormatOp::month_abbr
                              : n == 5 ? FormatOp::month_letter
                                       : FormatOp::month_name);
                break;
            case 'd':
                add_step(fmt, n == 1   ? FormatOp::day
                              : n == 2 ? FormatOp::day2
                              : n == 3 ? FormatOp::weekday_abbr
                                       : FormatOp::weekday_name);
                break;
            case 'h': add_step(fmt, n == 1 ? FormatOp::hour : FormatOp::hour2); break;
            case 's': add_step(fmt, n == 1 ? FormatOp::second : FormatOp::second2); break;
            default: add_as_text(fmt, t);
            }
        } else if (t.kind == Raw::am_pm) {
            add_step(fmt, FormatOp::am_pm, static_cast<unsigned char>(t.c), t.count);
            section.hour12 = true;
        } else if (t.kind == Raw::elapsed) {
            const FormatOp op = t.c == 'h' ? FormatOp::elapsed_hours
                                : t.c == 'm' ? FormatOp::elapsed_minutes
                                             : FormatOp::elapsed_seconds;
            add_step(fmt, op, static_cast<unsigned char>(t.count > 9 ? 9 : t.count));
            if (section.elapsed == 0 || (t.c == 'h') || (t.c == 'm' && section.elapsed == 's')) {
                section.elapsed = static_cast<unsigned char>(t.c);
            }
        } else if (t.kind == Raw::point && i + 1 < tokens.count && tokens.items[i + 1].kind == Raw::placeholder &&
                   tokens.items[i + 1].c == '0' && section.count == 0 && !fmt.steps.empty()) {
            // Fractions of a second stand right after the seconds.
            const FormatOp previous = fmt.steps.back().op;
            if (previous == FormatOp::second || previous == FormatOp::second2 ||
                previous == FormatOp::elapsed_seconds) {
                unsigned n = 0;
                while (i + 1 < tokens.count && n < 3 && tokens.items[i + 1].kind == Raw::placeholder &&
                       tokens.items[i + 1].c == '0') {
                    ++i;
                    ++n;
                }
                add_step(fmt, FormatOp::subsecond, static_cast<unsigned char>(n));
                section.subsecond_digits = static_cast<unsigned char>(n);
            } else {
                add_as_text(fmt, t);
            }
        } else if (t.kind == Raw::placeholder) {
            return false;  // digit placeholders beside date parts: no code Excel accepts
        } else {
            add_as_text(fmt, t);
        }
    }
    // `m` and `mm` are minutes right after hours or right before seconds.
    const size_t first = section.first;
    const size_t last = fmt.steps.size();
    for (size_t i = first; i < last; ++i) {
        FormatStep& step = fmt.steps[i];
        if (step.op != FormatOp::month && step.op != FormatOp::month2) continue;
        bool minute = false;
        for (size_t j = i; j-- > first;) {
            if (!is_time_op(fmt.steps[j].op)) continue;
            const FormatOp op = fmt.steps[j].op;
            minute = op == FormatOp::hour || op == FormatOp::hour2 || op == FormatOp::elapsed_hours;
            break;
        }
        for (size_t j = i + 1; !minute && j < last; ++j) {
            if (!is_time_op(fmt.steps[j].op)) continue;
            const FormatOp op = fmt.steps[j].op;
            minute = op == FormatOp::second || op == FormatOp::second2 || op == FormatOp::elapsed_seconds;
            break;
        }
        if (minute) step.op = step.op == FormatOp::month ? FormatOp::minute : FormatOp::minute2;
    }
    return true;
}

bool is_placeholder(const Tokens& tokens, size_t i) {
    return i < tokens.count && tokens.items[i].kind == Raw::placeholder;
}

void build_number(NumberFormat& fmt, FormatSection& section, const Tokens& tokens) {
    const size_t n = tokens.count;
    bool any_placeholder = false, any_general = false, any_at = false;
    for (size_t i = 0; i < n; ++i) {
        any_placeholder |= tokens.items[i].kind == Raw::placeholder;
        any_general |= tokens.items[i].kind == Raw::general;
        any_at |= tokens.items[i].kind == Raw::at;
    }

    // A fraction: placeholders, a bar, and placeholders or a fixed denominator.
    size_t slash = n;
    for (size_t i = 1; i + 1 < n && any_placeholder; ++i) {
        const RawToken& t = tokens.items[i];
        if (t.kind != Raw::slash || !is_placeholder(tokens, i - 1)) continue;
        const Raw next = tokens.items[i + 1].kind;
        if (next == Raw::placeholder || next == Raw::digit) {
            slash = i;
            break;
        }
    }
    if (slash < n) {
        section.kind = SectionKind::fraction;
        size_t numerator = slash;
        while (numerator > 0 && is_placeholder(tokens, numerator - 1)) --numerator;
        for (size_t i = 0; i < n; ++i) {
            const RawToken& t = tokens.items[i];
            if (i < numerator && t.kind == Raw::placeholder) {
                add_step(fmt, FormatOp::digit, static_cast<unsigned char>(t.c));
                ++section.integer_digits;
            } else if (i < numerator && t.kind == Raw::percent) {
                add_as_text(fmt, t);
                ++section.percents;
            } else if (i >= numerator && i < slash) {
                add_step(fmt, FormatOp::numerator_digit, static_cast<unsigned char>(t.c));
                ++section.numerator_digits;
            } else if (i == slash) {
                add_step(fmt, FormatOp::slash);
                size_t j = i + 1;
                if (tokens.items[j].kind == Raw::digit) {
                    uint32_t denominator = 0;
                    while (j < n && (tokens.items[j].kind == Raw::digit ||
                                     (tokens.items[j].kind == Raw::placeholder && tokens.items[j].c == '0'))) {
                        if (denominator < 100000000) denominator = denominator * 10 + uint32_t(tokens.items[j].c - '0');
                        ++j;
                    }
                    section.fixed_denominator = denominator == 0 ? 1 : denominator;
                    add_step(fmt, FormatOp::denominator_fixed, 0, 0, section.fixed_denominator);
                } else {
                    while (j < n && tokens.items[j].kind == Raw::placeholder) {
                        add_step(fmt, FormatOp::denominator_digit, static_cast<unsigned char>(tokens.items[j].c));
                        ++section.denominator_digits;
                        ++j;
                    }
                }
                i = j - 1;
            } else {
                add_as_text(fmt, t);
            }
        }
        return;
    }

    size_t exponent = n;
    for (size_t i = 1; i < n && any_placeholder; ++i) {
        if (tokens.items[i].kind == Raw::exponent) {
            bool before = false;
            for (size_t j = 0; j < i; ++j) before |= tokens.items[j].kind == Raw::placeholder;
            if (before) {
                exponent = i;
                break;
            }
        }
    }
    size_t point = n;
    for (size_t i = 0; i < exponent; ++i) {
        if (tokens.items[i].kind == Raw::point) {
            point = i;
            break;
        }
    }
    if (exponent < n) section.kind = SectionKind::scientific;
    else if (!any_placeholder && any_general) section.kind = SectionKind::general;
    else if (!any_placeholder && any_at) section.kind = SectionKind::text;
    else section.kind = SectionKind::number;

    for (size_t i = 0; i < n; ++i) {
        const RawToken& t = tokens.items[i];
        if (t.kind == Raw::placeholder) {
            if (i > exponent) {
                add_step(fmt, FormatOp::exponent_digit, static_cast<unsigned char>(t.c));
                ++section.exponent_digits;
            } else if (i > point) {
                add_step(fmt, FormatOp::fraction_digit, static_cast<unsigned char>(t.c));
                ++section.fraction_digits;
            } else {
                add_step(fmt, FormatOp::digit, static_cast<unsigned char>(t.c));
                ++section.integer_digits;
                section.integer_hash |= t.c == '#';
            }
        } else if (t.kind == Raw::point && i == point) {
            add_step(fmt, FormatOp::point);
        } else if (t.kind == Raw::exponent && i == exponent) {
            add_step(fmt, FormatOp::exponent, static_cast<unsigned char>(t.c), t.count);
        } else if (t.kind == Raw::percent) {
            add_as_text(fmt, t);
            ++section.percents;
        } else if (t.kind == Raw::comma) {
            size_t j = i;
            while (j < n && tokens.items[j].kind == Raw::comma) ++j;
            const bool after_placeholder = i > 0 && is_placeholder(tokens, i - 1);
            if (after_placeholder && j < point && j < exponent && is_placeholder(tokens, j)) {
                section.thousands = true;
            } else if (after_placeholder && i < exponent) {
                const size_t commas = j - i;
                section.scale = static_cast<unsigned char>(section.scale + commas > 100 ? 100 : section.scale + commas);
            } else {
                for (size_t k = i; k < j; ++k) add_as_text(fmt, tokens.items[k]);
            }
            i = j - 1;
        } else {
            add_as_text(fmt, t);
        }
    }
}

// The most bytes one step writes, apart from the digits a number or a
// fraction writes past its placeholders (section_overhead).
uint32_t step_longest(const FormatStep& step) {
    switch (step.op) {
    case FormatOp::literal: return step.length;
    case FormatOp::fill:
    case FormatOp::text: return 0;
    case FormatOp::point:
    case FormatOp::fraction_digit:
    case FormatOp::numerator_digit:
    case FormatOp::denominator_digit:
    case FormatOp::slash:
    case FormatOp::month_letter: return 1;
    case FormatOp::digit:  // and a separator
    case FormatOp::exponent:
    case FormatOp::am_pm:
    case FormatOp::year2:
    case FormatOp::month:
    case FormatOp::month2:
    case FormatOp::day:
    case FormatOp::day2:
    case FormatOp::hour:
    case FormatOp::hour2:
    case FormatOp::minute:
    case FormatOp::minute2:
    case FormatOp::second:
    case FormatOp::second2: return 2;
    case FormatOp::month_abbr:
    case FormatOp::weekday_abbr: return 3;
    case FormatOp::year4:
    case FormatOp::subsecond: return 4;
    case FormatOp::exponent_digit: return 8;  // the first writes the whole exponent, up to 8 wide
    case FormatOp::month_name:
    case FormatOp::weekday_name: return 9;
    case FormatOp::denominator_fixed: return 10;
    case FormatOp::elapsed_hours:
    case FormatOp::elapsed_minutes:
    case FormatOp::elapsed_seconds: return 12;  // 9999-12-31 in seconds, or a width up to 9
    case FormatOp::general: return uint32_t(general_longest);
    }
    return uint32_t(general_longest);
}

// A sign, and what a section writes beyond its steps: the integer digits of
// a number past its placeholders (330 and their separators), or a
// fraction's whole part, numerator and denominator past theirs.
constexpr uint32_t section_overhead = 1 + 330 + 110 + 64;

// Compiles one section. Returns false on a malformed section.
bool compile_section(NumberFormat& fmt, FormatSection& section, const char* s, const char* end) {
    // The system's long date and time, for en-US.
    static const char long_date[] = "dddd, mmmm d, yyyy";
    static const char long_time[] = "h:mm:ss AM/PM";
    for (const char* p = s; p + 8 <= end; ++p) {
        if (p[0] == '[' && p[1] == '$' && p[2] == '-' && p[7] == ']') {
            if (starts_with_nocase(p + 3, p + 7, "f800")) {
                s = long_date;
                end = long_date + sizeof long_date - 1;
                break;
            }
            if (starts_with_nocase(p + 3, p + 7, "f400")) {
                s = long_time;
                end = long_time + sizeof long_time - 1;
                break;
            }
        }
    }
    Tokens tokens;
    tokens.items.resize(size_t(end - s) + 1);
    section.first = uint32_t(fmt.steps.size());
    if (!tokenize(fmt, tokens, section, s, end)) return false;
    bool date = false;
    for (size_t i = 0; i < tokens.count; ++i) date |= is_date_token(tokens.items[i]);
    if (date) {
        if (!build_date(fmt, section, tokens)) return false;
    } else {
        build_number(fmt, section, tokens);
    }
    if (fmt.steps.size() == section.first && s < end) {
        // Only a colour or a condition: the number as General, in that colour.
        add_step(fmt, FormatOp::general);
        section.kind = SectionKind::general;
    }
    section.count = uint32_t(fmt.steps.size()) - section.first;
    section.longest = section_overhead;
    for (uint32_t i = section.first; i < section.first + section.count; ++i) {
        section.shows_general |= fmt.steps[i].op == FormatOp::general;
        section.longest += step_longest(fmt.steps[i]);
    }
    // Past the documented bound a code is refused (the steps give at most
    // 8 bytes for a byte of code).
    if (section.longest > max_formatted_length) return false;
    return true;
}

void set_general(NumberFormat& out) {
    out = NumberFormat();
}

// ---------------------------------------------------------------- rendering

bool condition_holds(const FormatSection& s, double v) {
    switch (s.condition) {
    case '<': return v < s.operand;
    case '>': return v > s.operand;
    case '=': return v == s.operand;
    case 'l': return v <= s.operand;
    case 'g': return v >= s.operand;
    case 'n': return v != s.operand;
    default: return true;
    }
}

// The section for `value`, or -1 when none applies; `minus` tells whether
// the section shows the sign itself.
int pick_section(const NumberFormat& f, double value, bool& minus) {
    const unsigned n = f.section_count;
    minus = false;
    if (!f.any_condition) {
        if (n == 1) {
            minus = value < 0;
            return 0;
        }
        if (n == 2) return value >= 0 ? 0 : 1;
        return value > 0 ? 0 : value < 0 ? 1 : 2;
    }
    for (unsigned i = 0; i < n; ++i) {
        const FormatSection& s = f.sections[i];
        if (s.condition != 0) {
            // Even [<0] shows the sign: only the implicit negative sections drop it.
            if (!condition_holds(s, value)) continue;
            minus = value < 0;
            return int(i);
        }
        // Of three sections, a second without a condition after a first
        // with one takes the negative numbers, and the third the rest.
        if (i == 1 && n == 3 && f.sections[0].condition != 0) {
            if (value < 0) return 1;
            continue;
        }
        minus = value < 0;
        return int(i);
    }
    return -1;
}

uint64_t pow10(unsigned n) {
    uint64_t v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

struct Clock {
    Civil date;
    unsigned weekday;  // 0 is Sunday
    unsigned hour, minute, second;
    uint64_t subsecond;
    uint64_t total_seconds;
};

bool clock_of(double value, const FormatSection& s, bool date1904, Clock& c) {
    const double limit = date1904 ? serial_limit_1904 : serial_limit_1900;
    if (!(value >= 0) || value >= limit) return false;
    const uint64_t unit = pow10(s.subsecond_digits);
    const uint64_t per_day = 86400 * unit;
    const uint64_t total = uint64_t(std::llround(value * double(per_day)));
    const uint64_t day = total / per_day;
    if (double(day) >= limit) return false;
    const uint64_t of_day = total % per_day;
    c.subsecond = of_day % unit;
    const uint64_t seconds = of_day / unit;
    c.hour = unsigned(seconds / 3600);
    c.minute = unsigned(seconds / 60 % 60);
    c.second = unsigned(seconds % 60);
    c.total_seconds = total / unit;
    if (date1904) {
        c.date = civil_of(days_1970_from_1904_01_01 + int64_t(day));
        c.weekday = unsigned((day + 5) % 7);
    } else {
        if (day == 0) c.date = {1900, 1, 0};
        else if (day == 60) c.date = {1900, 2, 29};
        else c.date = civil_of(days_1970_from_1899_12_31 + int64_t(day) - (day > 60 ? 1 : 0));
        c.weekday = unsigned((day + 6) % 7);
    }
    return true;
}

bool render_date(Sink& out, const NumberFormat& f, const FormatSection& s, double value, bool date1904) {
    Clock c;
    if (!clock_of(value, s, date1904, c)) return false;
    for (uint32_t i = s.first; i < s.first + s.count; ++i) {
        const FormatStep& step = f.steps[i];
        switch (step.op) {
        case FormatOp::literal: out.append(f.pool, step.offset, step.length); break;
        case FormatOp::year2: append_unsigned(out, uint64_t(c.date.year % 100), 2); break;
        case FormatOp::year4: append_unsigned(out, uint64_t(c.date.year), 4); break;
        case FormatOp::month: append_unsigned(out, c.date.month); break;
        case FormatOp::month2: append_unsigned(out, c.date.month, 2); break;
        case FormatOp::month_abbr: out.append(month_names[c.date.month - 1], 3); break;
        case FormatOp::month_name: out.append(month_names[c.date.month - 1]); break;
        case FormatOp::month_letter: out.push_back(month_names[c.date.month - 1][0]); break;
        case FormatOp::day: append_unsigned(out, c.date.day); break;
        case FormatOp::day2: append_unsigned(out, c.date.day, 2); break;
        case FormatOp::weekday_abbr: out.append(weekday_names[c.weekday], 3); break;
        case FormatOp::weekday_name: out.append(weekday_names[c.weekday]); break;
        case FormatOp::hour:
        case FormatOp::hour2: {
            unsigned h = c.hour;
            if (s.hour12) h = h % 12 == 0 ? 12 : h % 12;
            append_unsigned(out, h, step.op == FormatOp::hour2 ? 2 : 1);
            break;
        }
        case FormatOp::minute: append_unsigned(out, c.minute); break;
        case FormatOp::minute2: append_unsigned(out, c.minute, 2); break;
        case FormatOp::second: append_unsigned(out, c.second); break;
        case FormatOp::second2: append_unsigned(out, c.second, 2); break;
        case FormatOp::subsecond:
            out.push_back('.');
            append_unsigned(out, c.subsecond, step.arg);
            break;
        case FormatOp::am_pm: {
            const bool pm = c.hour >= 12;
            const bool upper = step.arg == 'A';
            out.push_back(pm ? (upper ? 'P' : 'p') : (upper ? 'A' : 'a'));
            if (step.length == 2) out.push_back(upper ? 'M' : 'm');
            break;
        }
        case FormatOp::elapsed_hours: append_unsigned(out, c.total_seconds / 3600, step.arg); break;
        case FormatOp::elapsed_minutes:
            append_unsigned(out, s.elapsed == 'h' ? c.minute : c.total_seconds / 60, step.arg);
            break;
        case FormatOp::elapsed_seconds:
            append_unsigned(out, s.elapsed == 's' ? c.total_seconds : c.second, step.arg);
            break;
        default: break;  // fills, and number steps a date leaves aside
        }
    }
    return true;
}

// Writes the placeholders of `count` digit positions with `digits` (already
// padded per placeholder by the caller) left or right aligned.
void append_padded(Sink& out, const NumberFormat& f, const FormatSection& s, uint32_t first_step, FormatOp op,
                   uint64_t number, bool right_align, bool show_number) {
    char buffer[24];
    size_t length = 0;
    if (show_number) {
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
        length = size_t(written.ptr - buffer);
    }
    // The placeholders of this run, in order.
    char marks[64];
    size_t count = 0;
    for (uint32_t i = first_step; i < s.first + s.count && f.steps[i].op == op; ++i) {
        if (count < sizeof marks) marks[count++] = char(f.steps[i].arg);
    }
    auto pad = [&](char mark) {
        if (mark == '0') out.push_back('0');
        else if (mark == '?') out.push_back(' ');
    };
    if (right_align) {
        for (size_t i = length; i < count; ++i) pad(marks[i - length]);
        out.append(buffer, length);
    } else {
        out.append(buffer, length);
        for (size_t i = length; i < count; ++i) pad(marks[i]);
    }
}

// The closest fraction to x (>= 0) with a denominator of at most `limit`.
void closest_fraction(double x, uint64_t limit, uint64_t& numerator, uint64_t& denominator) {
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double r = x;
    for (int i = 0; i < 64; ++i) {
        const double a = std::floor(r);
        if (a > 1e15) break;
        const uint64_t ai = uint64_t(a);
        const uint64_t q2 = q0 + ai * q1;
        if (q2 > limit) break;
        const uint64_t p2 = p0 + ai * p1;
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        const double rest = r - a;
        if (rest < 1e-12) break;
        r = 1 / rest;
    }
    if (q1 == 0) {  // x has a huge first term; only whole numbers fit
        numerator = uint64_t(std::llround(x));
        denominator = 1;
        return;
    }
    const uint64_t k = (limit - q0) / q1;
    const uint64_t pk = p0 + k * p1, qk = q0 + k * q1;
    const double near1 = std::fabs(x - double(p1) / double(q1));
    const double near2 = std::fabs(x - double(pk) / double(qk));
    if (near2 < near1) {
        numerator = pk;
        denominator = qk;
    } else {
        numerator = p1;
        denominator = q1;
    }
}

bool render_fraction(Sink& out, const NumberFormat& f, const FormatSection& s, double v) {
    for (unsigned i = 0; i < s.percents; ++i) v *= 100;
    if (!(v < 1e15)) return false;
    const bool whole_part = s.integer_digits > 0;
    double integer = whole_part ? std::floor(v) : 0;
    const double part = v - integer;
    // Numerators stay below 2^53, where doubles hold every integer.
    const unsigned digits = s.denominator_digits > 7 ? 7 : s.denominator_digits;
    const double largest = s.fixed_denominator != 0 ? double(s.fixed_denominator) : double(pow10(digits));
    if (!(part * largest < 1e15)) return false;
    uint64_t numerator = 0, denominator = 1;
    if (s.fixed_denominator != 0) {
        denominator = s.fixed_denominator;
        // Ties go to the even numerator, as LibreOffice does.
        numerator = uint64_t(std::nearbyint(part * double(denominator)));
    } else {
        closest_fraction(part, pow10(digits) - 1, numerator, denominator);
    }
    if (whole_part && numerator >= denominator) {
        integer += 1;
        numerator = 0;
    }
    const bool show_fraction = !whole_part || numerator != 0;
    const uint64_t whole = uint64_t(integer);
    bool integer_written = false;
    for (uint32_t i = s.first; i < s.first + s.count; ++i) {
        const FormatStep& step = f.steps[i];
        switch (step.op) {
        case FormatOp::literal: out.append(f.pool, step.offset, step.length); break;
        case FormatOp::digit:
            if (!integer_written) {
                integer_written = true;
                // A whole part of zero beside a fraction is left out; alone it is "0".
                append_padded(out, f, s, i, FormatOp::digit, whole, true, whole != 0 || !show_fraction);
            }
            break;
        case FormatOp::numerator_digit:
            if (i == s.first || f.steps[i - 1].op != FormatOp::numerator_digit) {
                if (show_fraction) {
                    append_padded(out, f, s, i, FormatOp::numerator_digit, numerator, true, true);
                } else {
                    for (uint32_t j = i; j < s.first + s.count && f.steps[j].op == FormatOp::numerator_digit; ++j) {
                        out.push_back(' ');
                    }
                }
            }
            break;
        case FormatOp::slash: out.push_back(show_fraction ? '/' : ' '); break;
        case FormatOp::denominator_digit:
            if (i == s.first || f.steps[i - 1].op != FormatOp::denominator_digit) {
                if (show_fraction) {
                    append_padded(out, f, s, i, FormatOp::denominator_digit, denominator, false, true);
                } else {
                    for (uint32_t j = i; j < s.first + s.count && f.steps[j].op == FormatOp::denominator_digit; ++j) {
                        out.push_back(' ');
                    }
                }
            }
            break;
        case FormatOp::denominator_fixed:
            if (show_fraction) append_unsigned(out, step.offset);  // a blank fraction leaves it out
            break;
        case FormatOp::general: put_general(out, v); break;
        default: break;
        }
    }
    return true;
}

// The most integer digits a number may take (a double's 309, and percents).
constexpr int max_integer_digits = 330;

// `known`: the digits of v when the caller has them, else null.
bool render_number(Sink& out, const NumberFormat& f, const FormatSection& s, double v, const Decimal* known) {
    Decimal d = known != nullptr ? *known : decimal_of(v);
    if (d.count > 0) d.point += 2 * int(s.percents) - 3 * int(s.scale);
    int exponent = 0;
    if (s.kind == SectionKind::scientific) {
        if (d.count > 0) {
            const int n = s.integer_digits;
            for (int attempt = 0; attempt < 2; ++attempt) {
                const int e = d.point - 1;
                if (n == 0) exponent = e + 1;
                else if (s.integer_hash && n > 1) exponent = (e >= 0 ? e / n : -((-e + n - 1) / n)) * n;
                else exponent = e - (n - 1);
                Decimal m = d;
                m.point -= exponent;
                round_at(m, s.fraction_digits);
                if (m.count == 0 || m.point - 1 + exponent == e || attempt == 1) {
                    d = m;
                    break;
                }
                m.point += exponent;  // rounding carried into a new digit
                d = m;
            }
        }
    } else {
        round_at(d, s.fraction_digits);
    }
    const int integers = d.integer_length();
    if (integers > max_integer_digits) return false;

    // Fraction placeholders past the last significant digit may fall silent.
    int last_digit = -1;
    for (int i = 0; i < s.fraction_digits; ++i) {
        if (d.at(-1 - i) != '0') last_digit = i;
    }
    const int n = s.integer_digits;
    // A zero in scientific notation still shows one integer digit.
    const bool zero_mantissa = s.kind == SectionKind::scientific && d.count == 0;
    int seen = 0;          // integer placeholders met
    int fraction_seen = 0;
    bool exponent_written = false;
    bool integers_written = false;
    auto put_integer_digit = [&](int power, char mark) {
        bool emitted = true;
        if (power < integers) out.push_back(d.at(power));
        else if (mark == '0' || (power == 0 && zero_mantissa)) out.push_back('0');
        else if (mark == '?') {
            out.push_back(' ');
            emitted = false;
        } else {
            emitted = false;
        }
        if (emitted && s.thousands && power > 0 && power % 3 == 0) out.push_back(',');
    };
    for (uint32_t i = s.first; i < s.first + s.count; ++i) {
        const FormatStep& step = f.steps[i];
        switch (step.op) {
        case FormatOp::literal: out.append(f.pool, step.offset, step.length); break;
        case FormatOp::digit:
            if (seen == 0) {
                for (int p = integers - 1; p >= n; --p) put_integer_digit(p, '0');
                integers_written = true;
            }
            put_integer_digit(n - 1 - seen, char(step.arg));
            ++seen;
            break;
        case FormatOp::point:
            if (!integers_written) {  // no integer placeholders: the digits stand before the point
                for (int p = integers - 1; p >= 0; --p) put_integer_digit(p, '0');
                integers_written = true;
            }
            out.push_back('.');
            break;
        case FormatOp::fraction_digit: {
            const char digit = d.at(-1 - fraction_seen);
            if (step.arg == '0' || fraction_seen <= last_digit) out.push_back(digit);
            else if (step.arg == '?') out.push_back(' ');
            ++fraction_seen;
            break;
        }
        case FormatOp::exponent:
            out.push_back(char(step.arg));
            if (exponent < 0) out.push_back('-');
            else if (step.length == 1) out.push_back('+');
            break;
        case FormatOp::exponent_digit:
            if (!exponent_written) {
                exponent_written = true;
                int width = 0;
                for (uint32_t j = i; j < s.first + s.count && f.steps[j].op == FormatOp::exponent_digit; ++j) {
                    width += f.steps[j].arg == '0';
                }
                append_unsigned(out, uint64_t(exponent < 0 ? -exponent : exponent), width < 1 ? 1 : width > 8 ? 8 : width);
            }
            break;
        case FormatOp::general: put_general(out, v); break;
        default: break;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- interface

void append_general(std::string& out, double value) {
    char buffer[general_longest];
    Sink sink{buffer};
    put_general(sink, value);
    out.append(buffer, size_t(sink.p - buffer));
}

bool compile_number_format(NumberFormat& out, const char* code, size_t length) {
    set_general(out);
    if (length > max_format_code_length) return false;
    const char* end = code + length;
    // Sections split at semicolons outside quotes, escapes and brackets.
    const char* starts[5];
    const char* ends[5];
    size_t sections = 0;
    const char* start = code;
    for (const char* p = code; p <= end; ++p) {
        if (p == end || *p == ';') {
            if (sections == 4) {
                set_general(out);
                return false;
            }
            starts[sections] = start;
            ends[sections] = p;
            ++sections;
            start = p + 1;
            if (p == end) break;
            continue;
        }
        if (*p == '"') {
            const char* close = static_cast<const char*>(std::memchr(p + 1, '"', size_t(end - p - 1)));
            if (close == nullptr) return false;
            p = close;
        } else if (*p == '[') {
            const char* close = static_cast<const char*>(std::memchr(p + 1, ']', size_t(end - p - 1)));
            if (close == nullptr) return false;
            p = close;
        } else if ((*p == '\\' || *p == '_' || *p == '*') && p + 1 < end) {
            ++p;
        }
    }
    if (length == 0) return true;
    for (size_t i = 0; i < sections; ++i) {
        if (!compile_section(out, out.sections[i], starts[i], ends[i])) {
            set_general(out);
            return false;
        }
    }
    unsigned numeric = unsigned(sections);
    if (sections == 4) {
        numeric = 3;
        out.text_section = true;
    } else if (sections > 1 && out.sections[sections - 1].kind == SectionKind::text) {
        numeric = unsigned(sections - 1);
        out.text_section = true;
    } else if (sections == 1 && out.sections[0].kind == SectionKind::text) {
        numeric = 0;  // a text format shows numbers as General
        out.text_section = true;
    }
    out.section_count = numeric;
    for (unsigned i = 0; i < numeric; ++i) {
        const SectionKind kind = out.sections[i].kind;
        out.any_condition |= out.sections[i].condition != 0;
        out.shows_digits |= kind == SectionKind::number || kind == SectionKind::scientific || kind == SectionKind::general;
    }
    if (numeric == 1 && out.sections[0].kind == SectionKind::general && out.sections[0].count == 1 &&
        !out.any_condition) {
        out.section_count = 0;  // plain General
    }
    return true;
}

const char* builtin_format_code(unsigned id) {
    switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"$\"#,##0_);\\(\"$\"#,##0\\)";
    case 6: return "\"$\"#,##0_);[Red]\\(\"$\"#,##0\\)";
    case 7: return "\"$\"#,##0.00_);\\(\"$\"#,##0.00\\)";
    case 8: return "\"$\"#,##0.00_);[Red]\\(\"$\"#,##0.00\\)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/??";
    case 14: return "m/d/yyyy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yyyy h:mm";
    case 37: return "#,##0_);(#,##0)";
    case 38: return "#,##0_);[Red](#,##0)";
    case 39: return "#,##0.00_);(#,##0.00)";
    case 40: return "#,##0.00_);[Red](#,##0.00)";
    case 41: return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42: return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
    case 43: return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)";
    case 44: return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "General";
    }
}

namespace {

// The digits of a stored number's text [first, last) ('-'?, digits with at
// most one '.', an optional exponent) when it has at most 15 significant
// digits: every normal double's 15-digit rounding reads back as itself, so these
// are the digits decimal_of would find, without converting. False otherwise.
//
// Longer texts (a double's shortest text may take 17 digits) are rounded to
// 15 digits here too, with `exact` false, as decimal_of rounds the shortest
// text: the text lies within half an ulp of its double, so rounding either
// agrees unless the 16th and 17th digits lie within 12 units of 50. Those
// are left unrounded, with `near_tie` set: only the double can settle them.
bool digits_of_text(const char* first, const char* last, Decimal& d, bool& exact, bool& near_tie) {
    const char* p = first;
    if (p < last && *p == '-') ++p;
    const char* const integer = p;
    while (p < last && *p >= '0' && *p <= '9') ++p;
    const char* const integer_end = p;
    const char* fraction = p;
    if (p < last && *p == '.') {
        fraction = ++p;
        while (p < last && *p >= '0' && *p <= '9') ++p;
    }
    const char* const fraction_end = p;
    if (integer == integer_end && fraction == fraction_end) return false;
    d.count = 0;
    exact = true;
    near_tie = false;
    // Up to 17 significant digits; those past them only refine the tail.
    auto take = [&](const char* from, const char* to) {
        const size_t n = std::min(size_t(to - from), size_t(17 - d.count));
        std::memcpy(d.digits + d.count, from, n);
        d.count += int(n);
        for (const char* r = from + n; r < to; ++r) exact &= *r == '0';
    };
    const char* lead = integer;
    while (lead < integer_end && *lead == '0') ++lead;
    int point = int(integer_end - lead);
    if (lead < integer_end) {
        take(lead, integer_end);
        take(fraction, fraction_end);
    } else {
        lead = fraction;
        while (lead < fraction_end && *lead == '0') ++lead;
        point = -int(lead - fraction);
        take(lead, fraction_end);
    }
    if (p < last) {
        if (*p != 'e' && *p != 'E') return false;
        ++p;
        bool negative = false;
        if (p < last && (*p == '+' || *p == '-')) negative = *p++ == '-';
        if (p == last || last - p > 3) return false;
        int exponent = 0;
        for (; p < last; ++p) {
            if (*p < '0' || *p > '9') return false;
            exponent = exponent * 10 + (*p - '0');
        }
        point += negative ? -exponent : exponent;
    }
    d.point = point;
    trim(d);
    if (d.count > 15) {
        const int tail = (d.digits[15] - '0') * 10 + (d.count > 16 ? d.digits[16] - '0' : 0);
        exact = false;
        if (tail >= 38 && tail <= 62) {
            near_tie = true;
            return true;
        }
        round_at(d, 15 - d.point);
    }
    return true;
}

// The digits of a number or scientific section for a number known by its
// digits alone (sign apart); false when it cannot show them.
bool render_digits(Sink& out, const NumberFormat& format, const FormatSection& s, bool minus, double value,
                   const Decimal* known) {
    if (minus) out.push_back('-');
    return render_number(out, format, s, value, known);
}

// Writes a section's text through a buffer on the stack: room for the
// longest (compile_section refuses sections that could write more), left
// uninitialised, as most texts take a few bytes of it.
template <class Write>
bool write_section(std::string& out, const FormatSection& s, Write write) {
    char buffer[max_formatted_length];
    Sink sink{buffer};
    if (s.longest > sizeof buffer || !write(sink)) return false;
    out.append(buffer, size_t(sink.p - buffer));
    return true;
}

bool render(std::string& out, const NumberFormat& format, double value, bool date1904, const Decimal* known) {
    if (!std::isfinite(value)) return false;
    if (format.is_general()) {
        append_general(out, value);
        return true;
    }
    bool minus = false;
    const int index = pick_section(format, value, minus);
    if (index < 0) return false;
    const FormatSection& s = format.sections[index];
    if (s.kind == SectionKind::date) {
        if (value < 0) return false;
        return write_section(out, s, [&](Sink& sink) { return render_date(sink, format, s, value, date1904); });
    }
    const double magnitude = std::fabs(value);
    return write_section(out, s, [&](Sink& sink) {
        if (s.kind != SectionKind::text && s.kind != SectionKind::fraction) {
            return render_digits(sink, format, s, minus, magnitude, known);
        }
        if (minus) sink.push_back('-');
        if (s.kind == SectionKind::fraction) return render_fraction(sink, format, s, magnitude);
        put_general(sink, magnitude);
        return true;
    });
}

}  // namespace

bool append_formatted(std::string& out, const NumberFormat& format, double value, bool date1904) {
    return render(out, format, value, date1904, nullptr);
}

bool append_formatted_text(std::string& out, const unsigned char* text, size_t length, const NumberFormat& format,
                           bool date1904) {
    if (length == 0 || length > 400) return false;  // no plain number of a double needs more
    const char* first = reinterpret_cast<const char*>(text);
    const char* last = first + length;
    Decimal digits;
    bool exact = false, near_tie = false;
    const bool read = digits_of_text(first, last, digits, exact, near_tie);
    // Number sections without conditions read only the sign and the digits,
    // so a long text needs no conversion to a double. The bound on the point
    // keeps to texts whose double is normal and finite, which converting
    // would not refuse.
    if (read && !near_tie && !format.is_general() && !format.any_condition && digits.point > -280 &&
        digits.point < 280) {
        const bool negative = *first == '-' && digits.count > 0;
        const unsigned n = format.section_count;
        const unsigned index = n == 1 || !negative ? (n == 3 && digits.count == 0 ? 2 : 0) : 1;
        const FormatSection& s = format.sections[index];
        if ((s.kind == SectionKind::number || s.kind == SectionKind::scientific) && !s.shows_general) {
            return write_section(out, s, [&](Sink& sink) {
                return render_digits(sink, format, s, n == 1 && negative, 0, &digits);
            });
        }
    }
    if (read && exact) {
        // At most 15 digits times a power of ten up to 10^22: both exact
        // doubles, so one multiplication or division rounds correctly.
        static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const int scale = digits.point - digits.count;
        if (scale >= -22 && scale <= 22) {
            uint64_t mantissa = 0;
            for (int i = 0; i < digits.count; ++i) mantissa = mantissa * 10 + uint64_t(digits.digits[i] - '0');
            double value = scale >= 0 ? double(mantissa) * powers[scale] : double(mantissa) / powers[-scale];
            if (*first == '-') value = -value;
            return render(out, format, value, date1904, &digits);
        }
    }
    // from_chars reads "inf", "nan" and hexadecimal-free forms alike; only
    // digits, one point, a sign and an exponent are a stored number (which
    // digits_of_text has seen when it read the text).
    for (const char* p = first; p < last && !read; ++p) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error != std::errc() || end != last) return false;
    // Subnormal doubles hold fewer digits than 15, so their text may not be
    // their 15-digit rounding.
    const bool normal = value == 0 || std::fabs(value) >= std::numeric_limits<double>::min();
    // The text stands within half an ulp of the double, so its digits bound
    // the double's 15-digit rounding to the same two candidates.
    const bool known = read && normal && format.shows_digits && (!near_tie || round_by_midpoint(digits, std::fabs(value)));
    return render(out, format, value, date1904, known ? &digits : nullptr);
}

}  // namespace sheetmill
