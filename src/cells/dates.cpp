#include "cells/dates.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace sheetmill {

namespace {

constexpr int64_t ms_per_day = 86400000;
// Serials past these are later than 9999-12-31 (23:59:59.999 still counts).
constexpr double first_serial_past_range_1900 = 2958466.0;
constexpr double first_serial_past_range_1904 = 2957004.0;

// Days since 1970-01-01 of year-month-day, and back (proleptic Gregorian; the
// era arithmetic of H. Hinnant's civil calendar algorithms).
struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

constexpr Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr int64_t epoch_1900 = days_from_civil(1899, 12, 31);  // day 0
constexpr int64_t epoch_1904 = days_from_civil(1904, 1, 1);

void put2(char* at, unsigned value) {
    at[0] = char('0' + value / 10);
    at[1] = char('0' + value % 10);
}

void append_date(std::string& out, const Civil& c) {
    char buffer[10];
    const unsigned year = unsigned(c.year);  // 1899 to 9999 by the range check
    put2(buffer, year / 100);
    put2(buffer + 2, year % 100);
    buffer[4] = '-';
    put2(buffer + 5, c.month);
    buffer[7] = '-';
    put2(buffer + 8, c.day);
    out.append(buffer, sizeof buffer);
}

void append_time(std::string& out, int64_t ms_of_day) {
    char buffer[12];
    const unsigned ms = unsigned(ms_of_day % 1000);
    const unsigned seconds = unsigned(ms_of_day / 1000);
    put2(buffer, seconds / 3600);
    buffer[2] = ':';
    put2(buffer + 3, seconds / 60 % 60);
    buffer[5] = ':';
    put2(buffer + 6, seconds % 60);
    size_t length = 8;
    if (ms != 0) {
        buffer[8] = '.';
        buffer[9] = char('0' + ms / 100);
        put2(buffer + 10, ms % 100);
        length = 12;
    }
    out.append(buffer, length);
}

}  // namespace

bool append_iso_date(std::string& out, const unsigned char* text, size_t length, DateKind kind, bool date1904) {
    if (length == 0 || kind == DateKind::none) return false;
    const char* first = reinterpret_cast<const char*>(text);
    const char* last = first + length;
    // from_chars takes no leading '+' or white space, but it does read "inf"
    // and "nan", which are no serials.
    double serial = 0;
    const auto [end, error] = std::from_chars(first, last, serial, std::chars_format::general);
    if (error != std::errc() || end != last || !std::isfinite(serial)) return false;
    const double limit = date1904 ? first_serial_past_range_1904 : first_serial_past_range_1900;
    if (!(serial >= 0.0) || serial >= limit) return false;

    // Rounded to the millisecond first, so that 0.99999999999 becomes the
    // next day and 59.9995 seconds the next minute.
    const int64_t total_ms = std::llround(serial * double(ms_per_day));
    int64_t day = total_ms / ms_per_day;
    const int64_t ms_of_day = total_ms % ms_per_day;
    // Rounding may carry the last millisecond of 9999-12-31 into year 10000.
    if (double(day) >= limit) return false;

    bool write_date = true;
    bool write_time = true;
    if (!date1904 && day == 0) {
        // Day 0 of the 1900 system does not exist: only the time of day is shown.
        write_date = false;
    } else if (kind == DateKind::date) {
        write_time = ms_of_day != 0;
    } else if (kind == DateKind::time) {
        write_date = day != 0;
    }

    if (write_date) {
        Civil civil;
        if (date1904) {
            civil = civil_from_days(epoch_1904 + day);
        } else if (day == 60) {
            civil = {1900, 2, 29};  // Excel's fictitious leap day
        } else {
            civil = civil_from_days(epoch_1900 + day - (day > 60 ? 1 : 0));
        }
        append_date(out, civil);
        if (write_time) out.push_back('T');
    }
    if (write_time) append_time(out, ms_of_day);
    return true;
}

}  // namespace sheetmill
