// The worksheet chunk scanner: one row-aligned chunk of worksheet XML to CSV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/shared_strings.h"

namespace sheetmill {

// worker count + 1 non-decreasing positions in the worksheet XML; chunk i runs
// from entry i up to entry i + 1. Every entry but the last is a row start or
// the end.
using ChunkBounds = std::vector<const unsigned char*>;

// What a scan writes beyond the values as stored. The default writes every
// value as stored and reads no `s` attribute.
struct ScanOptions {
    // Per cell style index (the cell's `s` attribute), how its number is
    // written; null or an index past the end: as stored. See sheet/dates.h.
    const unsigned char* date_kinds = nullptr;  // DateKind values
    size_t date_kind_count = 0;
    bool date1904 = false;  // the workbook counts days from 1904-01-01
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
};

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

// Writes the CSV text of chunk `task.index` into `task.outputs[task.index]`:
// one line per row element (ended by "</row>" or a self-closed row start), each
// cell in the column its reference names (A to XFD; a reference beyond XFD
// counts as none), skipped columns as empty fields. A cell's value is its <v>
// text or its inline string, after white space and a formula element; type "s"
// looks the value up in the table, "b..." writes TRUE or FALSE, strings are
// decoded and quoted by append_csv_text, other values by append_csv_field.
// Comments, processing instructions and CDATA sections between tags hold no
// rows or cells. Start tags are recognised with attributes and with any XML
// white space before them; attribute values with white space around '='.
// Reads no byte outside the chunk; malformed XML ends the chunk's scan
// quietly. Throws only std::bad_alloc, from appending to its output, and what
// the options' flush throws.
void scan_chunk(const ChunkTask& task);

}  // namespace sheetmill
