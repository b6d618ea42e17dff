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
    const bool plus = *s == '+';
    if (plus) ++s;
    double value = 0;
    const auto parsed = std::from_chars(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(e), value);
    if (parsed.ec != std::errc() || parsed.ptr != reinterpret_cast<const char*>(e)) return false;
    // d.ddde[+-]x: the shortest digits and the decimal exponent.
    char buffer[40];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (written.ec != std::errc()) return false;
    const char* p = buffer;
    const char* const stop = written.ptr;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[24];
    size_t count = 0;
    for (; p < stop && *p != 'e'; ++p) {
        if (*p != '.' && count < sizeof digits) digits[count++] = *p;
    }
    if (p == stop || count == 0) return false;
    int exponent = 0;
    const bool below = p + 1 < stop && p[1] == '-';
    for (const char* x = p + 1; x < stop; ++x) {
        if (*x >= '0' && *x <= '9') exponent = exponent * 10 + (*x - '0');
    }
    if (below) exponent = -exponent;
    if (negative) out.push_back('-');
    if (count == 1 && digits[0] == '0') {
        out.push_back('0');
        return true;
    }
    // Python's repr: fixed notation while the point falls from 4 places
    // before the first digit up to 16 after it.
    const int point = exponent + 1;  // digits before the decimal point
    if (exponent >= -4 && exponent < 16) {
        if (point <= 0) {
            out.append("0.", 2);
            out.append(size_t(-point), '0');
            out.append(digits, count);
        } else if (size_t(point) >= count) {
            out.append(digits, count);
            out.append(size_t(point) - count, '0');
        } else {
            out.append(digits, size_t(point));
            out.push_back('.');
            out.append(digits + point, count - size_t(point));
        }
        return true;
    }
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const unsigned magnitude = unsigned(exponent < 0 ? -exponent : exponent);
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
    return true;
}

}  // namespace sheetmill
