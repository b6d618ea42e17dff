// Numbers written as a cell's number format shows them (Excel's format codes,
// read for the en-US locale).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sheetmill {

// One step of a compiled section, in the order the code lists them.
enum class FormatOp : unsigned char {
    literal,       // text: pool[offset, offset + length)
    fill,          // `*x`: written as nothing (a column width is unknown)
    general,       // the number as General shows it
    text,          // `@`
    digit,         // placeholder `0`, `#` or `?` (arg) of the integer part
    point,         // the decimal point
    fraction_digit,  // placeholder after the decimal point
    exponent,      // `E+`, `E-`, `e+`, `e-`: arg is the letter, length 1 for `+`
    exponent_digit,
    numerator_digit,
    slash,         // a fraction's bar
    denominator_digit,
    denominator_fixed,  // `#/8`: the denominator, in `offset`
    year2, year4,
    month, month2, month_abbr, month_name, month_letter,
    day, day2, weekday_abbr, weekday_name,
    hour, hour2, minute, minute2, second, second2,
    subsecond,     // `.0` to `.000` after seconds: digits in arg
    am_pm,         // arg: 'A' or 'a'; length 2 for AM/PM (or am/pm), 1 for A/P
    elapsed_hours, elapsed_minutes, elapsed_seconds,  // `[h]`: width in arg
};

struct FormatStep {
    FormatOp op;
    unsigned char arg;
    uint16_t length;
    uint32_t offset;
};

enum class SectionKind : unsigned char { number, scientific, fraction, date, general, text };

struct FormatSection {
    uint32_t first = 0;  // steps[first, first + count)
    uint32_t count = 0;
    SectionKind kind = SectionKind::general;
    // A condition such as [>=100]: op is one of '<' '>' '=' 'l' (<=) 'g' (>=) 'n' (<>), 0 for none.
    char condition = 0;
    double operand = 0;
    bool thousands = false;   // a separator between integer placeholders
    unsigned char scale = 0;  // trailing commas: divide by 1000 per comma
    unsigned char percents = 0;
    bool hour12 = false;      // AM/PM or A/P present
    unsigned char subsecond_digits = 0;
    unsigned char elapsed = 0;  // 0, or 'h', 'm', 's': the largest elapsed unit
    uint16_t integer_digits = 0, fraction_digits = 0, exponent_digits = 0;
    bool integer_hash = false;  // a `#` among the integer placeholders (engineering exponents)
    uint16_t numerator_digits = 0, denominator_digits = 0;
    uint32_t fixed_denominator = 0;
    bool shows_general = false;  // a `General` among the steps: the number needs its double
    uint32_t longest = 0;        // the most bytes the section writes for any number
};

// A format code compiled once and rendered for many cells. `sections` holds
// up to four (positive; negative; zero; text); a code with none renders as
// General. Plain data: threads may share a compiled format for reading.
struct NumberFormat {
    FormatSection sections[4];
    unsigned section_count = 0;  // numeric sections (a trailing text section excluded)
    bool text_section = false;   // a fourth (or `@`-holding last) section exists
    bool any_condition = false;
    bool shows_digits = false;   // a numeric section shows the decimal digits (not a date, fraction or text)
    std::vector<FormatStep> steps;
    std::string pool;            // literal texts

    bool is_general() const { return section_count == 0; }
};

// Codes longer than this compile to General: Excel itself refuses codes past
// 255 characters, and the bound keeps every rendering short.
constexpr size_t max_format_code_length = 1024;

// The longest text append_formatted may add for one cell. Each byte of a code
// yields at most a month or weekday name, and the number itself at most its
// 309 integer digits with their separators.
constexpr size_t max_formatted_length = 16 * max_format_code_length + 512;

// Compiles the format code [code, code + length) (UTF-8, as in the styles
// part) into `out`, which is replaced. Returns true when the code was read
// whole; on a malformed code (an unbalanced quote, a bracket never closed,
// more than four sections, a code past max_format_code_length, a section
// whose `longest` would pass max_formatted_length, which no code within that
// length reaches) returns false and leaves `out` as General. Touches no
// shared state.
bool compile_number_format(NumberFormat& out, const char* code, size_t length);

// The code of a built-in format id as Excel defines it for en-US (0 to 49),
// or "General" for an id it leaves to other locales or does not define.
const char* builtin_format_code(unsigned id);

// Appends `value` as `format` shows it in the en-US locale. Returns false and
// appends nothing when the format cannot show the value: a date or time
// outside Excel's range (negative, or past 9999-12-31 in the workbook's day
// count), or a value that is not finite or overflows once scaled; the caller
// then writes the number as stored. Appends at most max_formatted_length
// bytes and allocates nothing beyond `out`'s own growth. Day 0 of the 1900
// system is 1900-01-00 and day 60 the fictitious 1900-02-29 unless
// `date1904`. Threads may call it at once on a shared format.
bool append_formatted(std::string& out, const NumberFormat& format, double value, bool date1904);

// As append_formatted for the number a cell stores as [text, text + length):
// a plain decimal number (an optional '-', digits with at most one '.', an
// optional exponent). Returns false and appends nothing for any other text,
// which the caller writes as stored. Reads no byte outside the text.
bool append_formatted_text(std::string& out, const unsigned char* text, size_t length, const NumberFormat& format,
                           bool date1904);

// Appends `value` (finite) as Excel's General shows it: integers of up to 11
// digits in full, other numbers in at most 11 characters (sign aside), in
// scientific notation (1.23457E+11) when fixed notation would need more or
// show fewer significant digits.
void append_general(std::string& out, double value);

}  // namespace sheetmill
