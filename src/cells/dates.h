// Serial numbers of date and time cells written as ISO 8601 text.
#pragma once

#include <cstddef>
#include <string>

namespace sheetmill {

// What a cell style's number format shows: no date, a date, a time of day, or
// both. Stored one byte per style in ScanOptions::date_kinds.
enum class DateKind : unsigned char { none = 0, date = 1, time = 2, datetime = 3 };

// Appends the serial number in [text, text + length) as ISO 8601 text for a
// format of `kind` (not none): "2026-01-05", "14:30:00" or
// "2026-01-05T14:30:00", seconds rounded to the millisecond and ".fff" only
// when not zero. Nothing shown by the value is lost to the format: a date with
// a time of day is written with it, and so is a time of 1 or more. Day 0 is
// 1899-12-31 and day 60 the fictitious 1900-02-29 unless `date1904`, where day
// 0 is 1904-01-01; in the 1900 system a serial below 1 writes its time of day.
// Returns false and appends nothing when the text is not a plain decimal
// number or lies outside 0 to 9999-12-31 (the caller writes it as stored).
// Touches no shared state.
bool append_iso_date(std::string& out, const unsigned char* text, size_t length, DateKind kind, bool date1904);

}  // namespace sheetmill
