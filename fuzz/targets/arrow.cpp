// The Arrow tables (out/arrow/arrow_table.h) of generated sheets: every
// structure handed over checked as a consumer reads it (lengths, buffers,
// offsets monotone and within the characters, validity bitmaps, release
// callbacks that free what they own), and every cell against the CSV the
// same sheet converts to, as a rectangle.
//
// Byte 0 picks the batch size (1 to 64 rows) and byte 1 how many batches
// are taken before the stream is dropped (0: all); the rest drives a
// generator of rows in ascending order whose cells are numbers (integral,
// fractional, beyond 2^53, not numbers), booleans, inline and formula
// strings (with references, escapes and quotes), errors, and numbers in
// date, date-time and time styles, at any column up to a few dozen.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../common.h"
#include "../shape.h"
#include "out/arrow/arrow_table.h"

using namespace sheetmill;

namespace {

// Text fragments that are concatenated into inline and formula strings. They mix XML references,
// _xHHHH_ escapes, quotes, commas, line ends and non-ASCII bytes, so a single cell can exercise
// several decoding rules at once.
constexpr std::string_view kPieces[] = {
    "a", "Z", " ", ",", "\"", "&quot;", "&amp;", "&lt;", "&#10;", "_x000D_", "_x0041_", "\r\n", "\n", "\xC3\xA9", "1", "0",
};

// Value texts for numeric cells. They cover negative zero, an exponent form, an integer one past
// 2^53 and integers past 32 bits. When case 5 gives them a style, they are read as dates or times.
constexpr std::string_view kNumbers[] = {
    "0", "1", "-7", "2.5", "9007199254740993", "-0", "1E+3", "12345678901", "0.1", "45292", "45292.75", "60", "1.25",
};

// Bijective base-26 column letters for a 0-based column. For column 25, n=26 gives 'Z'. For column
// 26, n=27 gives 'A', then n=1 gives another 'A', so the result is "AA".
std::string letters(unsigned column) {
    std::string out;
    for (unsigned n = column + 1; n != 0; n = (n - 1) / 26) out.insert(out.begin(), char('A' + (n - 1) % 26));
    return out;
}

// Writes rows until the input is used up. Row numbers rise by 1 to 3, so gaps appear between rows.
// Each row holds 0 to 5 cells. The column advances by a skip of 0 to 3 plus one, so references
// within a row strictly increase.
std::string generated(fuzz::Reader& in) {
    std::string rows;
    unsigned row = 0;
    while (!in.done()) {
        row += 1 + in.below(3);
        rows += "<row r=\"" + std::to_string(row) + "\">";
        unsigned column = 0;
        const unsigned cells = in.below(6);
        for (unsigned i = 0; i < cells; ++i) {
            column += in.below(4);
            const std::string ref = " r=\"" + letters(column) + std::to_string(row) + "\"";
            ++column;
            // The kind, a number and a text are drawn for every cell whatever its kind. Only cases
            // 1 and 5 read one more byte.
            const unsigned kind = in.below(8);
            const std::string_view number = kNumbers[in.below(std::size(kNumbers))];
            std::string text;
            for (unsigned n = in.below(4); n != 0; --n) text += kPieces[in.below(std::size(kPieces))];
            switch (kind) {
                case 0: rows += "<c" + ref + "><v>" + std::string(number) + "</v></c>"; break;
                case 1: rows += "<c" + ref + " t=\"b\"><v>" + (in.flag() ? "1" : "0") + "</v></c>"; break;
                case 2: rows += "<c" + ref + " t=\"inlineStr\"><is><t>" + text + "</t></is></c>"; break;
                case 3: rows += "<c" + ref + " t=\"str\"><f>A1</f><v>" + text + "</v></c>"; break;
                case 4: rows += "<c" + ref + " t=\"e\"><v>#N/A</v></c>"; break;
                // Styles 1 to 3 index the date kinds set at request time. Style 0, which is
                // unstyled, stays a plain number.
                case 5: rows += "<c" + ref + " s=\"" + std::to_string(1 + in.below(3)) + "\"><v>" + std::string(number) + "</v></c>"; break;
                // A plain numeric cell whose value is arbitrary text, so it gives a value that is
                // no number.
                case 6: rows += "<c" + ref + "><v>" + text + "</v></c>"; break;
                // Kind 7 is an empty self-closing cell: it takes up a column and holds no value.
                default: rows += "<c" + ref + "/>"; break;
            }
        }
        rows += "</row>";
    }
    return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + rows +
           "</sheetData></worksheet>";
}

// Bits are read least significant first within each byte. For i=10, the function reads byte 1, bit
// 2.
bool bit(const void* bitmap, int64_t i) { return (static_cast<const uint8_t*>(bitmap)[i >> 3] >> (i & 7)) & 1; }

// The schema must be a struct with one child per planned column. Each child must be a nullable
// leaf with a format and its own release callback.
void check_schema(const ArrowSchema& schema, size_t columns) {
    FUZZ_CHECK(schema.release != nullptr);
    FUZZ_CHECK(std::strcmp(schema.format, "+s") == 0);
    FUZZ_CHECK(schema.n_children == int64_t(columns));
    for (int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema* child = schema.children[i];
        FUZZ_CHECK(child != nullptr && child->release != nullptr && child->format != nullptr);
        FUZZ_CHECK(child->n_children == 0 && (child->flags & ARROW_FLAG_NULLABLE) != 0);
    }
}

// The text of row `i` of a child array, or false for null; checks the
// child's buffers first.
void check_child(const ArrowArray& child, ColumnType type, int64_t length) {
    // Every child must span the whole batch with no offset, so row i of the batch is index i of
    // the child.
    FUZZ_CHECK(child.release != nullptr && child.length == length && child.offset == 0 && child.n_children == 0);
    // A string child has validity, offsets and characters. Every other type has validity and
    // values.
    FUZZ_CHECK(child.n_buffers == (type == ColumnType::string ? 3 : 2));
    FUZZ_CHECK(child.buffers[1] != nullptr);
    int64_t nulls = 0;
    // A row counts as null unless a validity bitmap is present and has its bit set. The total must
    // equal the declared null_count.
    for (int64_t i = 0; i < length; ++i) nulls += child.buffers[0] != nullptr && bit(child.buffers[0], i) ? 0 : 1;
    FUZZ_CHECK(child.null_count == nulls);
    if (type == ColumnType::string) {
        const auto* offsets = static_cast<const int64_t*>(child.buffers[1]);
        // String offsets start at zero and never decrease, and a null row must have zero length.
        FUZZ_CHECK(offsets[0] == 0);
        for (int64_t i = 0; i < length; ++i) {
            FUZZ_CHECK(offsets[i] <= offsets[i + 1]);
            if (child.buffers[0] == nullptr || !bit(child.buffers[0], i)) FUZZ_CHECK(offsets[i] == offsets[i + 1]);
        }
        FUZZ_CHECK(child.buffers[2] != nullptr);
        // Reading the last character: ASan reports a buffer shorter than the offsets say.
        if (offsets[length] > 0) (void)*static_cast<const volatile char*>(static_cast<const char*>(child.buffers[2]) + offsets[length] - 1);
    }
}

// A CSV field as written, its quotes taken off.
std::string unquoted(const std::string& field) {
    // Removes the outer quotes and keeps one of each doubled quote. For example, "a""b" becomes
    // a"b.
    if (field.empty() || field[0] != '"') return field;
    std::string out;
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        out.push_back(field[i]);
        if (field[i] == '"') ++i;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    // The batch size runs from 1 to 64 rows. taken runs from 0 to 3, where 0 means read until the
    // stream ends.
    const uint64_t batch_rows = 1 + in.below(64);
    const unsigned taken = in.below(4);
    const std::string sheet = generated(in);
    const std::string archive = fuzz::stored_archive({{"xl/worksheets/sheet1.xml", sheet}});

    static const unsigned char kinds[] = {0, 1, 3, 2};  // styles 1 to 3: date, date-time, time
    ConvertRequest request;
    request.archive = reinterpret_cast<const unsigned char*>(archive.data());
    request.archive_size = archive.size();
    request.strings_member.clear();
    request.options.date_kinds = kinds;
    request.options.date_kind_count = std::size(kinds);
    request.options.indices_only_from_table = true;
    // The worker count and window both derive from the input size, so the same generator runs
    // under different splits.
    request.workers = 1 + unsigned(size % 3);
    request.window = 1 + size % 257;

    TableShape shape;
    shape.header = false;
    // The survey supplies each column's type and the row range. The plan keeps every column, named
    // by its index.
    const Survey survey = survey_sheet(request, shape);
    TablePlan plan;
    plan.batch_rows = batch_rows;
    for (uint32_t column = 0; column < survey.columns.size(); ++column) {
        plan.columns.push_back(column);
        plan.names.push_back(std::to_string(column));
        plan.types.push_back(column_type(survey.columns[column]));
    }
    const TablePlan kept = plan;

    // The CSV of the same sheet, as rows of unquoted fields.
    ConvertRequest csv_request = request;
    // The reference CSV is a rectangle of measured width. The second callback clears what was
    // written so far when conversion restarts.
    csv_request.rectangle = true;
    csv_request.width = kWidthMeasured;
    std::string csv;
    convert_rectangle(csv_request, [&](std::string_view piece) { csv.append(piece); }, [&] { csv.clear(); });
    bool unended = false;
    // Records are split on comma and LF with CRLF off. The checks below rely on this matching
    // request's default options.
    const auto records = fuzz::records_of(csv, ',', false, unended);

    ArrowArrayStream stream{};
    export_table_stream(request, shape, survey, plan, nullptr, &stream);
    ArrowSchema schema{};
    // The schema must be obtainable, and its release must null the callback to show it freed what
    // it owns.
    FUZZ_CHECK(stream.get_schema(&stream, &schema) == 0);
    check_schema(schema, kept.columns.size());
    schema.release(&schema);
    FUZZ_CHECK(schema.release == nullptr);

    int64_t row = 0;
    unsigned batches = 0;
    for (;;) {
        // Stopping after taken batches drops a stream that is still unfinished, which tests its
        // release mid-way.
        if (taken != 0 && batches == taken) break;
        ArrowArray batch{};
        FUZZ_CHECK(stream.get_next(&stream, &batch) == 0);
        // The end of the stream is a zero return with a batch whose release is null.
        if (batch.release == nullptr) break;
        ++batches;
        // Each batch holds 1 to batch_rows rows and is a struct whose only buffer is its validity.
        FUZZ_CHECK(batch.length >= 1 && uint64_t(batch.length) <= batch_rows);
        FUZZ_CHECK(batch.n_children == int64_t(kept.columns.size()) && batch.n_buffers == 1);
        for (int64_t c = 0; c < batch.n_children; ++c) {
            const ArrowArray& child = *batch.children[c];
            const ColumnType type = kept.types[size_t(c)];
            check_child(child, type, batch.length);
            for (int64_t i = 0; i < batch.length; ++i) {
                // row accumulates across batches, so it is the number of rows already delivered.
                const uint64_t sheet_row = uint64_t(row + i);  // 0-based, as the CSV's lines
                FUZZ_CHECK(sheet_row < records.size());
                const auto& record = records[sheet_row];
                // A column past the end of a record reads as an empty field.
                const std::string field = size_t(c) < record.size() ? unquoted(record[size_t(c)]) : std::string();
                const bool valid = child.buffers[0] != nullptr && bit(child.buffers[0], i);
                // A null value must match an empty CSV field or the error text #N/A.
                if (!valid) {
                    FUZZ_CHECK(field.empty() || field == "#N/A");
                    continue;
                }
                FUZZ_CHECK(!field.empty());
                switch (type) {
                    case ColumnType::string: {
                        const auto* offsets = static_cast<const int64_t*>(child.buffers[1]);
                        const std::string value(static_cast<const char*>(child.buffers[2]) + offsets[i],
                                                size_t(offsets[i + 1] - offsets[i]));
                        FUZZ_CHECK(value == field);
                        break;
                    }
                    case ColumnType::int64:
                        // Integer values are compared through double to the parsed CSV text.
                        FUZZ_CHECK(double(static_cast<const int64_t*>(child.buffers[1])[i]) == std::stod(field));
                        break;
                    case ColumnType::float64:
                        FUZZ_CHECK(static_cast<const double*>(child.buffers[1])[i] == std::stod(field));
                        break;
                    case ColumnType::boolean:
                        // Boolean values must match the CSV's TRUE or FALSE.
                        FUZZ_CHECK((bit(child.buffers[1], i) ? "TRUE" : "FALSE") == field);
                        break;
                    default: break;
                }
            }
        }
        row += batch.length;
        batch.release(&batch);
        FUZZ_CHECK(batch.release == nullptr);
    }
    // Only when every batch was read must the row total equal the survey's span. For example,
    // first_row 2 and last_row 5 give 4 rows.
    if (taken == 0) {
        const uint64_t rows = survey.last_row >= survey.first_row ? survey.last_row - survey.first_row + 1 : 0;
        FUZZ_CHECK(uint64_t(row) == rows);
        FUZZ_CHECK(rows <= records.size());
    }
    // The stream is released last, whether or not it was drained, and its callback must become
    // null.
    stream.release(&stream);
    FUZZ_CHECK(stream.release == nullptr);
    return 0;
}
