// The worksheet chunk scanner: one row-aligned chunk of worksheet XML to CSV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "out/csv/csv_field.h"
#include "cells/shared_strings.h"

namespace sheetmill {

struct NumberFormat;  // cells/number_format.h

// worker count + 1 non-decreasing positions in the worksheet XML; chunk i runs
// from entry i up to entry i + 1. Every entry but the last is a row start or
// the end.
using ChunkBounds = std::vector<const unsigned char*>;

// Row numbers beyond Excel's last row count as none: a row without a number
// follows the previous one, so no number makes a rectangle of more lines.
constexpr uint32_t kMaxRows = 1048576;

// Where a rectangle scan's lines fall among the sheet's rows. Each row
// element has a number: its `r` attribute, or the previous element's number
// plus one. A row that holds a non-empty value is written on the line of its
// number, the lines skipped before it blank; a row without one writes
// nothing, so the lines end at the last row with a value. Rows are expected
// in ascending order: a number that does not pass the previous element's
// sets `disordered`, and that row is then written next, with no lines added,
// so that no order of rows can make more blank lines than one pass of
// increasing numbers.
struct RowTally {
    // Given: the last line written and the last row element's number
    // before the chunk. A scan that is not told (base_known false) counts
    // from the chunk's start and writes no blank lines before its first
    // line, but records where they belong; the caller fills them in once
    // the base is known.
    bool base_known = true;
    uint64_t base = 0;
    uint64_t base_row = 0;
    // Found.
    uint32_t widest = 0;     // the most fields up to a line's last non-empty value
    uint64_t lines = 0;      // the last line written (its row's number); unknown base: 0 when none
    uint64_t rows = 0;       // the last row element's number
    // Unknown base: rows and lines count from the chunk's start (no row
    // before the first line had a number) rather than absolutely.
    bool relative = false;
    uint32_t first_number = 0;  // unknown base: the first numbered row element's number, 0: none
    uint64_t rows_before = 0;   // unknown base: row elements before it
    uint64_t lead = 0;          // unknown base: the first line's row, 0: none; its blank lines go
    uint64_t lead_piece = 0;    // in the piece handed on after this many,
    size_t lead_offset = 0;     // at this offset
    // Unknown base: lines counted from the chunk's start came before a
    // numbered row, so the lines between depend on the base; the scan
    // stopped there and must be run again with the base known.
    bool needs_base = false;
    bool disordered = false;
    // Bytes of empty fields written after lines' last values to reach the
    // width, and of blank lines but their line ends: what a wrong width
    // costs.
    uint64_t padding = 0;
};

// Blank lines of a rectangle, how the options write them (a line of
// options.width empty fields).
// What a scan writes beyond the values as stored. The default writes every
// value as stored and reads no `s` attribute.
struct ScanOptions {
    // Per cell style index (the cell's `s` attribute), how its number is
    // written; null or an index past the end: as stored. See cells/dates.h.
    const unsigned char* date_kinds = nullptr;  // DateKind values
    size_t date_kind_count = 0;
    bool date1904 = false;  // the workbook counts days from 1904-01-01
    // Per cell style index, the number format its numbers are shown through
    // (before date_kinds); a null entry or an index past the end: as
    // date_kinds says. See cells/number_format.h.
    const NumberFormat* const* formats = nullptr;
    size_t format_count = 0;
    // The scan stops soon after its output string passes this many bytes;
    // the caller tells by the string's size that it was cut short.
    size_t output_limit = SIZE_MAX;
    // When set, the output string is handed to flush(flush_context, out) soon
    // after it passes piece_size bytes (at a row's end or after a run of
    // empty fields; one row or one cell can pass it by its own size), and is
    // cleared after; so a scan of any expansion holds about one piece. The
    // output limit still applies to each piece. flush may throw to stop the
    // scan: scan_chunk then throws that.
    void (*flush)(void* context, std::string& out) = nullptr;
    void* flush_context = nullptr;
    size_t piece_size = SIZE_MAX;
    // Numbers (cells without a type or of type "n" whose text is a decimal
    // number) written as the shortest text of their double, as
    // append_shortest_number spells it; dates are written as dates first.
    bool shortest_numbers = false;
    // The field writer's dialect and the line end ("\r\n" when crlf).
    // With quote_all, a cell whose column does not pass the previous cell's
    // takes the next column, since a quoted field cannot be joined to.
    FieldDialect dialect;
    bool crlf = false;
    // A rectangle: lines of row_tally's rows (see RowTally), each running to
    // its last non-empty value and padded with empty fields to `width`
    // (empty cells past it are left out; a value past it is written, and
    // the tally's widest tells the caller). Blank lines are `width` empty
    // fields, one empty field written "" as Python's csv.writer writes it.
    // Null row_tally: a tally of base 0 that nobody reads.
    bool rectangle = false;
    uint32_t width = 0;
    RowTally* row_tally = nullptr;
    // A shared-string cell when there is no table (the member missing, too
    // small to hold one, or without items): set, an empty field, as for any
    // index that names no item; unset, the index's digits, as the raw module
    // writes them.
    bool indices_only_from_table = false;
    // The cells as typed records (out/arrow/cell_log.h) in place of CSV:
    // every option above but the date kinds, the formats, the limits and
    // the flush is then ignored, and no rectangle is made.
    bool cells = false;
};

inline bool has_dialect(const ScanOptions& options) {
    return options.dialect.delimiter != ',' || options.dialect.quote_all || options.crlf;
}

// What one worker runs. Owns nothing it refers to; the table, bounds and
// outputs must outlive the scan and stay unchanged, but for output `index`.
struct ChunkTask {
    uint32_t index;
    const SharedStrings* strings;      // may be null: treated as an empty table
    const ChunkBounds& bounds;
    std::vector<std::string>& outputs;
    std::string_view prefix = {};      // namespace prefix of the worksheet's elements
    const ScanOptions* options = nullptr;  // null: the defaults
};

// Blank lines of a rectangle, as the options write them: `width` empty
// fields and the line end.
std::string blank_line(const ScanOptions& options);

// Writes the CSV text of chunk `task.index` into `task.outputs[task.index]`:
// one line per row element (ended by "</row>" or a self-closed row start), each
// cell in the column its reference names (A to XFD; a reference beyond XFD
// counts as none; letters in either case), skipped columns as empty fields. A
// cell's value is its <v> text or its inline string, after white space and a
// formula element; type "s" looks the value up in the table (an index is
// decimal digits with XML white space around them, below 2^32; anything else
// names no item and writes nothing), "b..." writes TRUE or FALSE, strings are
// decoded and quoted by append_csv_text, other values by append_csv_field, so
// every text written is UTF-8.
// Comments, processing instructions and CDATA sections between tags hold no
// rows or cells. Start tags are recognised with attributes and with any XML
// white space before them; attribute values with white space around '='.
// Reads no byte outside the chunk; malformed XML ends the chunk's scan
// quietly. Throws only std::bad_alloc, from appending to its output, and what
// the options' flush throws.
void scan_chunk(const ChunkTask& task);

}  // namespace sheetmill
