// compile_number_format and append_formatted: any code compiles (or falls
// back to General) and renders any double within the documented bound,
// appending nothing when it refuses, and writing no more digits than its
// placeholders, date parts and literal texts can stand for. The first input
// byte picks the day count and where the value comes from (a table of
// awkward numbers, or the next eight bytes as a double); the rest is the code.
// The stored texts of the value (shortest, 17 and 20 digits) render as the
// double does, and the double's 15 significant digits are to_chars' own.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <cstring>
#include <string>

#include "../common.h"
#include "cells/number_format.h"

using namespace sheetmill;

namespace {

constexpr double kValues[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.675, 1234.5678, -1234.5678, 1e-10, 1e-300, 5e-324,
    1e15, 123456789012345678.0, 1e300, 1.7976931348623157e308, -1.7976931348623157e308,
    46027.6043, 60.0, 0.99999999999, 2958465.9999999, 2958466.0, 2957003.99999, -46027.0,
    0.0416666667, 1.0 / 3, 9.5, 99999999999.5, 0.00049, 1e16, 3.5e15,
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The most digits one step of a section may write.
size_t digit_allowance(const FormatStep& step) {
    switch (step.op) {
    case FormatOp::literal: return 0;  // counted from the pool
    case FormatOp::fill:
    case FormatOp::text:
    case FormatOp::slash:
    case FormatOp::exponent:
    case FormatOp::am_pm:
    case FormatOp::month_abbr:
    case FormatOp::month_name:
    case FormatOp::month_letter:
    case FormatOp::weekday_abbr:
    case FormatOp::weekday_name: return 0;
    case FormatOp::general: return 20;
    case FormatOp::point: return 330;  // without integer placeholders, the integer digits stand before it
    case FormatOp::digit: return 1 + 330;  // the first also takes the digits past the placeholders
    case FormatOp::fraction_digit: return 1;
    case FormatOp::exponent_digit: return 1 + 3;
    case FormatOp::numerator_digit:
    case FormatOp::denominator_digit: return 1 + 20;
    case FormatOp::denominator_fixed: return 10;
    case FormatOp::subsecond: return 3;
    case FormatOp::elapsed_hours:
    case FormatOp::elapsed_minutes:
    case FormatOp::elapsed_seconds: return 12;
    default: return 4;  // years, months, days, hours, minutes, seconds
    }
}

size_t digits_in(std::string_view s) {
    size_t n = 0;
    for (const char c : s) n += is_digit(c);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    double value = kValues[(flags >> 2) % (sizeof kValues / sizeof kValues[0])];
    if ((flags & 2) && size >= 8) {
        std::memcpy(&value, data, 8);
        data += 8;
        size -= 8;
    }
    const bool date1904 = flags & 1;
    const fuzz::Exact code(data, size);

    NumberFormat format;
    const bool whole = compile_number_format(format, reinterpret_cast<const char*>(code.begin()), code.size);
    if (!whole) FUZZ_CHECK(format.is_general() && format.steps.empty());
    if (size > max_format_code_length) FUZZ_CHECK(!whole);
    FUZZ_CHECK(format.section_count <= 3);
    for (unsigned i = 0; i < format.section_count; ++i) {
        const FormatSection& s = format.sections[i];
        FUZZ_CHECK(s.first + s.count <= format.steps.size());
        for (uint32_t j = s.first; j < s.first + s.count; ++j) {
            const FormatStep& step = format.steps[j];
            if (step.op == FormatOp::literal) FUZZ_CHECK(step.offset + step.length <= format.pool.size());
        }
    }

    const std::string before = "x,";
    std::string out = before;
    const bool shown = append_formatted(out, format, value, date1904);
    FUZZ_CHECK(out.compare(0, before.size(), before) == 0);
    const std::string_view text = std::string_view(out).substr(before.size());
    if (!shown) {
        FUZZ_CHECK(text.empty());
        // Any bytes as a stored number: no crash, nothing appended unless read as one.
        std::string from_bytes;
        if (!append_formatted_text(from_bytes, code.begin(), code.size, format, date1904)) {
            FUZZ_CHECK(from_bytes.empty());
        }
        return 0;
    }
    FUZZ_CHECK(std::isfinite(value));
    FUZZ_CHECK(text.size() <= max_formatted_length);
    if (!format.is_general()) {
        uint32_t longest = 0;
        for (unsigned i = 0; i < format.section_count; ++i) longest = std::max(longest, format.sections[i].longest);
        FUZZ_CHECK(text.size() <= longest);
    }

    size_t allowed = 0;
    if (format.is_general()) {
        allowed = 20;
    } else {
        allowed = digits_in(format.pool);
        for (const FormatStep& step : format.steps) allowed += digit_allowance(step);
        allowed += 20;  // a text section's General
    }
    FUZZ_CHECK(digits_in(text) <= allowed);

    // The number as a cell stores it reads back to the same rendering.
    char stored[64];
    const auto written = std::to_chars(stored, stored + sizeof stored, value);
    std::string from_text;
    FUZZ_CHECK(written.ec == std::errc());
    const fuzz::Exact stored_copy(stored, size_t(written.ptr - stored));
    FUZZ_CHECK(append_formatted_text(from_text, stored_copy.begin(), stored_copy.size, format, date1904));
    FUZZ_CHECK(from_text == text);

    // Longer texts a writer may store: the digits of the text or of its
    // double, whichever the renderer reads, show the same.
    for (const int precision : {16, 19}) {
        const auto long_text = std::to_chars(stored, stored + sizeof stored, value, std::chars_format::scientific,
                                             precision);
        FUZZ_CHECK(long_text.ec == std::errc());
        double reread = 0;
        std::from_chars(stored, long_text.ptr, reread);
        std::string from_double, from_long;
        const bool shown_double = append_formatted(from_double, format, reread, date1904);
        const fuzz::Exact long_copy(stored, size_t(long_text.ptr - stored));
        FUZZ_CHECK(append_formatted_text(from_long, long_copy.begin(), long_copy.size, format, date1904) ==
                   shown_double);
        FUZZ_CHECK(from_long == from_double);
    }

    // The double's 15 significant digits, as to_chars rounds them.
    if (value != 0 && std::fabs(value) < 1e300) {
        static const char fifteen[] = "0.00000000000000E+000";
        NumberFormat scientific;
        FUZZ_CHECK(compile_number_format(scientific, fifteen, sizeof fifteen - 1));
        std::string digits;
        FUZZ_CHECK(append_formatted(digits, scientific, std::fabs(value), false));
        const auto reference = std::to_chars(stored, stored + sizeof stored, std::fabs(value),
                                             std::chars_format::scientific, 14);
        FUZZ_CHECK(reference.ec == std::errc());
        const std::string_view expected(stored, size_t(reference.ptr - stored));
        FUZZ_CHECK(digits.compare(0, 16, expected.substr(0, 16)) == 0);
    }

    // The same code compiled again renders the same text.
    NumberFormat again;
    compile_number_format(again, reinterpret_cast<const char*>(code.begin()), code.size);
    std::string second;
    FUZZ_CHECK(append_formatted(second, again, value, date1904));
    FUZZ_CHECK(second == text);
    return 0;
}
