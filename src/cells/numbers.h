// Numbers written as the shortest text that reads back as the same double.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace sheetmill {

namespace number_detail {

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The text of a plain decimal number: an optional sign, digits with at most
// one '.', at least one digit, and an optional exponent of digits.
inline bool is_decimal(const unsigned char* s, const unsigned char* e) {
    if (s < e && (*s == '+' || *s == '-')) ++s;
    size_t digits = 0;
    while (s < e && is_digit(*s)) ++s, ++digits;
    if (s < e && *s == '.') {
        ++s;
        while (s < e && is_digit(*s)) ++s, ++digits;
    }
    if (digits == 0) return false;
    if (s < e && (*s == 'e' || *s == 'E')) {
        ++s;
        if (s < e && (*s == '+' || *s == '-')) ++s;
        if (s == e || !is_digit(*s)) return false;
        while (s < e && is_digit(*s)) ++s;
    }
    return s == e;
}

// Text already spelled as it would be written: '-'?, an integer part without
// leading zeros, a fraction without trailing zeros, no exponent, at most 15
// significant digits (every such decimal is the shortest text of its double,
// since doubles tell all 15-digit decimals apart) and at most three zeros
// after the point before the first digit (below that, scientific notation).
inline bool is_shortest_already(const unsigned char* s, const unsigned char* e) {
    if (s < e && *s == '-') ++s;
    if (s == e) return false;
    size_t digits = 0;
    if (*s == '0') {
        ++s;
        if (s == e) return true;
        if (*s != '.') return false;
        ++s;
        size_t zeros = 0;
        while (s < e && *s == '0') ++s, ++zeros;
        if (zeros > 3 || s == e) return false;
    } else {
        while (s < e && is_digit(*s)) ++s, ++digits;
        if (digits == 0) return false;
        if (s == e) return digits <= 15;
        if (*s != '.') return false;
        ++s;
        if (s == e) return false;
    }
    const unsigned char* fraction = s;
    while (s < e && is_digit(*s)) ++s;
    digits += size_t(s - fraction);
    return s == e && s != fraction && s[-1] != '0' && digits <= 15;
}

}  // namespace number_detail

// Appends the number [text, +length) as the shortest text that reads back as
// the same double, spelled as Python's repr of a float without a trailing
// ".0": fixed notation for magnitudes from 1e-4 up to below 1e16, else
// d.ddde+XX with at least two exponent digits; the sign of -0 kept. Returns
// false and appends nothing when the text is not a plain decimal number or
// its value is not a finite double (overflow or underflow), which the caller
// writes as stored.
inline bool append_shortest_number(std::string& out, const unsigned char* text, size_t length) {
    using namespace number_detail;
    const unsigned char* s = text;
    const unsigned char* e = text + length;
    if (is_shortest_already(s, e)) {
        out.append(reinterpret_cast<const char*>(s), length);
        return true;
    }
    if (!is_decimal(s, e)) return false;
    if (*s == '+') ++s;
    double value = 0;
    const auto parsed = std::from_chars(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(e), value);
    if (parsed.ec != std::errc() || parsed.ptr != reinterpret_cast<const char*>(e)) return false;
    // Python's repr: fixed notation from 1e-4 up to below 1e16, which is
    // the shortest fixed spelling there; scientific elsewhere.
    char buffer[48];
    const double magnitude = value < 0 ? -value : value;
    if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        if (written.ec != std::errc()) return false;
        out.append(buffer, size_t(written.ptr - buffer));
        return true;
    }
    // d.ddde[+-]x, the exponent as Python spells it: a sign and two digits
    // at least.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (written.ec != std::errc()) return false;
    const char* mark = static_cast<const char*>(std::memchr(buffer, 'e', size_t(written.ptr - buffer)));
    if (mark == nullptr) return false;
    out.append(buffer, size_t(mark + 1 - buffer));
    const char* digits = mark + 1;
    const char sign = *digits == '-' ? '-' : '+';
    if (*digits == '-' || *digits == '+') ++digits;
    while (written.ptr - digits > 2 && *digits == '0') ++digits;
    out.push_back(sign);
    if (written.ptr - digits < 2) out.push_back('0');
    out.append(digits, size_t(written.ptr - digits));
    return true;
}

}  // namespace sheetmill
