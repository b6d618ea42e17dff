// What the fuzz targets check of a CSV's shape: a dialect drawn from a byte,
// records split as a reader splits them, and the rectangle's invariants
// against the compact form of the same sheet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "scan/chunk_scanner.h"

namespace fuzz {

// A dialect, a number mode and (for the caller) a layout from one byte.
inline void draw_shape(unsigned byte, sheetmill::ScanOptions& options) {
    constexpr unsigned char kDelimiters[] = {',', ';', '\t', '|', ' ', 'e', '1', '&'};
    options.dialect.delimiter = kDelimiters[byte & 7];
    options.dialect.quote_all = (byte >> 3) & 1;
    options.crlf = (byte >> 4) & 1;
    options.shortest_numbers = (byte >> 5) & 1;
}

// The records of `csv` as raw fields (quotes kept), split at the delimiter
// and at line ends outside quotes; "" counts as empty. Every record ends
// with a line end (CR LF when `crlf`) but the last of a scan that met a row
// without its end tag, which sets `unended`.
inline std::vector<std::vector<std::string>> records_of(std::string_view csv, char delimiter, bool crlf,
                                                        bool& unended) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    auto end_field = [&] {
        record.push_back(field == "\"\"" ? std::string() : field);
        field.clear();
    };
    for (size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        if (c == '"') quoted = !quoted;
        if (!quoted && c == delimiter) {
            end_field();
        } else if (!quoted && c == '\n') {
            if (crlf) {
                FUZZ_CHECK(!field.empty() && field.back() == '\r');
                field.pop_back();
            }
            end_field();
            records.push_back(record);
            record.clear();
        } else {
            field.push_back(c);
        }
    }
    FUZZ_CHECK(!quoted);
    unended = !field.empty() || !record.empty();
    if (unended) {
        end_field();
        records.push_back(record);
    }
    return records;
}

// A record's fields joined, empty ones ("" included) adding nothing: what a
// line holds whatever empty fields pad it or stand between its values.
inline std::string joined(const std::vector<std::string>& record) {
    std::string text;
    for (const std::string& field : record) text += field;
    return text;
}

// The rectangle's invariants: every line has `width` fields (an empty line
// when the width is 0), and the compact form's records that hold a value
// reappear in order, each on a line of its own, with the same texts: only
// empty fields differ (padding, and empty cells past a line's last value,
// which the rectangle leaves out) and, where a cell's column goes back
// after an empty cell, which field a text is joined to. `same_rows` false:
// the compact form's rows may be joined where the rectangle's are not (a
// row without its end tag at the end of a window), so only the width is
// checked.
inline void check_rectangle(std::string_view rectangle, std::string_view compact, uint32_t width,
                            const sheetmill::ScanOptions& options, bool same_rows = true) {
    const char delimiter = char(options.dialect.delimiter);
    bool open_line = false, open_record = false;
    const auto lines = records_of(rectangle, delimiter, options.crlf, open_line);
    const auto cells = records_of(compact, delimiter, options.crlf, open_record);
    // A rectangle ends a line whose row never ends; the compact form not.
    FUZZ_CHECK(!open_line);
    std::vector<std::string> filled, present;
    for (const auto& line : lines) {
        FUZZ_CHECK(line.size() == (width == 0 ? 1 : width));
        if (!joined(line).empty()) filled.push_back(joined(line));
    }
    // The last line holds a value: the lines end at the last row with one.
    if (!lines.empty()) FUZZ_CHECK(!joined(lines.back()).empty());
    if (!same_rows) return;
    for (const auto& record : cells) {
        if (!joined(record).empty()) present.push_back(joined(record));
    }
    // A last row that the sheet cuts off (no end tag, nothing after) is in
    // the compact form as far as it was read; the rectangle leaves it out.
    if (open_record && filled.size() + 1 == present.size() && !joined(cells.back()).empty()) present.pop_back();
    FUZZ_CHECK(filled == present);
}

}  // namespace fuzz
