// A worksheet as an Arrow table: a first pass over the sheet's windows that
// only classifies each column, then a stream of record batches built as the
// windows decode. The types are fixed before the first batch, so no value is
// coerced to a type decided after it was seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "out/arrow/arrow_abi.h"
#include "pipeline/stream.h"

namespace sheetmill {

// What one column held in the rows read, as bits of ColumnSurvey::seen.
enum : uint16_t {
    kSeenNumber = 1,
    kSeenDate = 2,      // a number whose style shows a date
    kSeenDatetime = 4,  // ... a date and a time
    kSeenTime = 8,      // ... a time only
    kSeenBoolean = 16,
    kSeenText = 32,     // strings, and values stored as neither number nor boolean
};

struct ColumnSurvey {
    uint16_t seen = 0;
    bool fractional = false;    // a number not integral
    bool wide = false;          // a number beyond +-2^53, where doubles skip integers
    bool partial_days = false;  // a date or date-time with a time of day
};

enum class ColumnType : unsigned char { string, int64, float64, boolean, date32, timestamp, duration };

// The type a column of this survey takes: int64 for integral numbers within
// +-2^53, float64 for other numbers, boolean, date32 for dates that are
// whole days, timestamp[ms] for dates and date-times, duration[ms] for
// times, string for texts, for a column mixing those kinds (each value then
// written as the CSV writes it) and for a column without values.
ColumnType column_type(const ColumnSurvey& survey);

// Which rows make the table.
struct TableShape {
    // The first row holding a value at or after row skip_rows + 1 names the
    // columns and the data start after it; without a header the data start
    // at row skip_rows + 1.
    bool header = true;
    uint64_t skip_rows = 0;
    uint64_t n_rows = UINT64_MAX;  // most data rows, blank ones included
    bool date1904 = false;
};

// What the first pass found. Rows are the sheet's row numbers: a row
// element's `r`, or the previous element's number plus one.
struct Survey {
    uint64_t header_row = 0;  // 0: none (no header asked, or no value)
    uint64_t first_row = 1;   // the first data row
    uint64_t last_row = 0;    // the last data row holding a value; below first_row: none
    // One entry per column up to the last that holds a value in the header
    // or the data rows.
    std::vector<ColumnSurvey> columns;
    // The header row's cells as the CSV writes them, "" where empty; as
    // many as `columns`.
    std::vector<std::string> names;
};

// Thrown when a row element's number does not pass the previous one's: the
// table places rows by number and does not reorder them.
struct TableRowsOutOfOrder : std::runtime_error {
    TableRowsOutOfOrder() : std::runtime_error("rows out of order: the sheet's rows must be in ascending order for a table") {}
};

// Runs the request's sheet through the scan once (request.options.cells is
// set here; its rectangle and output options are ignored) and classifies
// every column of the rows `shape` names. Holds one window's records at a
// time. Throws what convert_stream throws, and TableRowsOutOfOrder.
Survey survey_sheet(ConvertRequest request, const TableShape& shape);

// The columns taken, in order, with their names and types.
struct TablePlan {
    std::vector<uint32_t> columns;  // 0-based sheet columns
    std::vector<std::string> names;
    std::vector<ColumnType> types;
    uint64_t batch_rows = 65536;    // rows per record batch, at least 1
};

// Fills `out` with the plan's schema: a struct of nullable columns.
void export_table_schema(const TablePlan& plan, ArrowSchema* out);

// Fills `out` with a stream of record batches of the plan's columns over
// the survey's data rows, every row at its place (row first_row + i is the
// table's row i; rows holding nothing are all null). The sheet is read
// again on a thread of the stream's own, which builds a batch while later
// windows decode and waits while two batches are ready and not taken.
// `keep` is held until the stream is released (what the request borrows).
// Releasing the stream part-way stops the scan and joins the thread. A
// failure (what convert_stream throws, rows out of order) ends the stream
// with EIO and its message from get_last_error.
void export_table_stream(ConvertRequest request, const TableShape& shape, const Survey& survey, TablePlan plan,
                         std::shared_ptr<void> keep, ArrowArrayStream* out);

}  // namespace sheetmill
