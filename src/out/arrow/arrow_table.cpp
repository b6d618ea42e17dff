/*
 * Turns a sheet's cell log into Arrow C data interface tables in two passes over the same log.
 * `survey_sheet` reads the log once to find the header row, the range of data rows and the kinds
 * of value seen in each column, and `column_type` maps each column's kinds to one Arrow type.
 * `export_table_schema` describes the planned columns as a struct schema. `export_table_stream`
 * starts a producer thread that reads the log again, fills per-batch column buffers and queues
 * finished batches, never more than two ahead of the consumer. The stream's callbacks take those
 * batches under the shared mutex, and each release callback frees what its `private_data` owns.
 */
#include "out/arrow/arrow_table.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "cells/dates.h"
#include "out/arrow/cell_log.h"

namespace sheetmill {
namespace {

// 2^53: past it, doubles no longer hold every integer.
constexpr double kExactIntegers = 9007199254740992.0;
constexpr int64_t kMillisecondsPerDay = 86400000;
// The serials past 9999-12-31 in each date system.
constexpr double kLastSerial1900 = 2958466;
constexpr double kLastSerial1904 = 2957004;

// Reads records across pieces, placing each cell in its row: a row
// element's number, or the previous one's plus one. Cells before any row
// element are in row 0, which no table reads.
struct LogReader {
    std::string carry = {};  // a record cut by a piece's end, should one be
    // The current row number; it stays 0 until the first row element.
    uint64_t row = 0;

    // When a record was cut, the whole next piece is appended to the carried bytes and walked
    // there, leaving any new cut tail. Otherwise the piece is walked in place and only its unread
    // tail is copied.
    template <class OnCell>
    void feed(std::string_view piece, OnCell&& on_cell) {
        if (!carry.empty()) {
            carry.append(piece);
            size_t used = walk(carry, on_cell);
            carry.erase(0, used);
            return;
        }
        const size_t used = walk(piece, on_cell);
        if (used < piece.size()) carry.assign(piece.substr(used));
    }

    template <class OnCell>
    size_t walk(std::string_view piece, OnCell& on_cell) {
        // `read_log` moves `at` past each record it reads, so the returned `at` is the count of
        // bytes `feed` treats as used.
        size_t at = 0;
        LogCell cell;
        while (read_log(piece, at, cell)) {
            if (cell.tag == LogTag::row) {
                // A row element's column field holds its row number, with 0 meaning the next row:
                // after row 3, a 0 gives row 4 and a 7 gives row 7.
                if (cell.column == 0) {
                    ++row;
                } else {
                    // Row numbers must rise, so a row element for 5 after row 5 or later throws.
                    if (cell.column <= row) throw TableRowsOutOfOrder();
                    row = cell.column;
                }
                continue;
            }
            on_cell(cell, row);
        }
        return at;
    }
};

// Thrown by a pass's sink once the rows asked for are passed.
struct SurveyDone {};

// The text a string column or a header name shows for a cell. Date kinds take the ISO form when
// `append_iso_date` accepts them and the stored text otherwise; booleans come from the number, not
// the text.
void render(const LogCell& cell, bool date1904, std::string& out) {
    const auto* text = reinterpret_cast<const unsigned char*>(cell.text.data());
    switch (cell.tag) {
        case LogTag::date:
        case LogTag::datetime:
        case LogTag::time: {
            const DateKind kind = cell.tag == LogTag::date       ? DateKind::date
                                  : cell.tag == LogTag::datetime ? DateKind::datetime
                                                                 : DateKind::time;
            if (append_iso_date(out, text, cell.text.size(), kind, date1904)) return;
            out.append(cell.text);
            return;
        }
        case LogTag::boolean: out.append(cell.number != 0 ? "TRUE" : "FALSE"); return;
        default: out.append(cell.text); return;
    }
}

// Days from 1970-01-01 to the serial's day 0: 1899-12-31 in the 1900 system,
// where serial 60 is the fictitious 1900-02-29 and later serials are one
// day ahead of the calendar; 1904-01-01 in the 1904 system.
int64_t epoch_shift(double whole_days, bool date1904) {
    // 66 years with 17 leap days from 1904 to 1970.
    if (date1904) return 24107;
    // Serial 25569 gives 0, which is 1970-01-01. Serial 59 gives -25509 and serial 61 gives
    // -25508, so serial 60 falls on the same day as 59.
    return whole_days < 60 ? 25568 : 25569;
}

// Milliseconds since 1970 of a serial, rounded to the millisecond as the
// ISO text is.
int64_t serial_milliseconds(double serial, bool date1904) {
    const double days = std::floor(serial);
    // The fraction of a day, in whole milliseconds: serial 25569.5 gives 43200000, which is
    // 1970-01-01T12:00.
    const int64_t ms = std::llround((serial - days) * double(kMillisecondsPerDay));
    return (int64_t(days) - epoch_shift(days, date1904)) * kMillisecondsPerDay + ms;
}

// Date, timestamp and duration cells failing this test stay null rather than being cast to an
// integer.
bool fixed_range(double v) { return std::isfinite(v) && std::fabs(v) < 1e15; }

// Arrow C format strings: large utf8 with 64-bit offsets (matching `offsets`), int64, float64,
// boolean, date32 in days, timestamp in milliseconds with no time zone, and duration in
// milliseconds.
const char* format_of(ColumnType type) {
    switch (type) {
        case ColumnType::string: return "U";
        case ColumnType::int64: return "l";
        case ColumnType::float64: return "g";
        case ColumnType::boolean: return "b";
        case ColumnType::date32: return "tdD";
        case ColumnType::timestamp: return "tsm:";
        case ColumnType::duration: return "tDm";
    }
    return "U";
}

// Bytes per value in `values`. It is 0 for booleans, which are sized as bits in `start`, and for
// strings, which use `offsets` and `data`.
size_t value_width(ColumnType type) {
    switch (type) {
        case ColumnType::date32: return 4;
        case ColumnType::boolean:
        case ColumnType::string: return 0;
        default: return 8;
    }
}

// A schema's strings and children, freed by its release.
struct SchemaOwner {
    std::string format;
    std::string name;
    // Must not be resized once `children` holds pointers into it.
    std::vector<ArrowSchema> child_storage;
    std::vector<ArrowSchema*> children;
};

// Children are released first, then the owner holding the strings the schema points into. Clearing
// `release` marks the schema released, so a second call does nothing.
void release_schema(ArrowSchema* schema) {
    if (schema == nullptr || schema->release == nullptr) return;
    for (int64_t i = 0; i < schema->n_children; ++i) {
        ArrowSchema* child = schema->children[i];
        if (child->release != nullptr) child->release(child);
    }
    delete static_cast<SchemaOwner*>(schema->private_data);
    schema->release = nullptr;
}

// `out` borrows the owner's strings and child array, so the owner is handed over and freed only by
// `release_schema`.
void fill_schema(ArrowSchema* out, SchemaOwner* owner, int64_t flags) {
    out->format = owner->format.c_str();
    out->name = owner->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = int64_t(owner->children.size());
    out->children = owner->children.empty() ? nullptr : owner->children.data();
    out->dictionary = nullptr;
    out->release = release_schema;
    out->private_data = owner;
}

// One column of one batch: its buffers, freed by its release.
struct ColumnBuffers {
    ColumnType type = ColumnType::string;
    int64_t length = 0;
    std::vector<uint8_t> validity;
    std::vector<uint8_t> values;   // fixed-width values, or boolean bits
    std::vector<int64_t> offsets;  // strings
    std::string data;              // strings
    // The array given as `ArrowArray::buffers`: validity then values, or validity, offsets and
    // data for strings. It is set by `finish`.
    const void* buffers[3] = {nullptr, nullptr, nullptr};

    // Every validity bit starts clear, so rows given no cell are null: 10 rows take 2 bytes.
    // Strings start with the single offset 0 and gain one offset per row.
    void start(ColumnType t, int64_t rows) {
        type = t;
        length = rows;
        validity.assign(size_t(rows + 7) / 8, 0);
        if (type == ColumnType::string) {
            offsets.reserve(size_t(rows) + 1);
            offsets.push_back(0);
        } else if (type == ColumnType::boolean) {
            values.assign(size_t(rows + 7) / 8, 0);
        } else {
            values.assign(size_t(rows) * value_width(type), 0);
        }
    }

    // Bit i lives in byte i/8, least significant first: row 10 is bit 2 of byte 1.
    bool has(int64_t i) const { return (validity[size_t(i) >> 3] >> (i & 7)) & 1; }
    void mark(int64_t i) { validity[size_t(i) >> 3] |= uint8_t(1u << (i & 7)); }

    // The text of row i: rows not yet given become null; a second value for
    // a row already given is dropped (the first cell of a column wins, as
    // for the fixed-width columns).
    void text(int64_t i, std::string_view value) {
        // `offsets.size() - 1` rows are written so far. Skipped rows get an empty, null entry:
        // with offsets [0,3] and i = 3, offsets 3 and 3 are pushed for rows 1 and 2 before the
        // text. Such a row cannot later take a value.
        if (int64_t(offsets.size()) - 1 > i) return;
        while (int64_t(offsets.size()) - 1 < i) offsets.push_back(int64_t(data.size()));
        data.append(value);
        offsets.push_back(int64_t(data.size()));
        mark(i);
    }

    template <class T>
    void fixed(int64_t i, T value) {
        // T must match `value_width`: int32_t for date32, 8 bytes otherwise.
        if (has(i)) return;
        std::memcpy(values.data() + size_t(i) * sizeof(T), &value, sizeof(T));
        mark(i);
    }

    void flag(int64_t i, bool value) {
        if (has(i)) return;
        // False needs no write, since the value bits start clear.
        if (value) values[size_t(i) >> 3] |= uint8_t(1u << (i & 7));
        mark(i);
    }

    int64_t nulls() const {
        int64_t set = 0;
        for (int64_t i = 0; i < length; ++i) set += has(i) ? 1 : 0;
        return length - set;
    }

    // Called once, after the last write: later appends could move the memory the buffer pointers
    // refer to. Trailing rows with no cell get empty, null offsets so that there are `length + 1`
    // offsets.
    void finish() {
        if (type == ColumnType::string) {
            while (int64_t(offsets.size()) - 1 < length) offsets.push_back(int64_t(data.size()));
            buffers[1] = offsets.data();
            // A valid pointer even for no characters: consumers may read it.
            if (data.empty()) data.reserve(1);
            buffers[2] = data.data();
        } else {
            if (values.empty()) values.reserve(1);
            buffers[1] = values.data();
        }
        // Validity is empty only for a zero-row batch.
        buffers[0] = validity.empty() ? nullptr : validity.data();
    }
};

// The column's buffers point into the `ColumnBuffers`, so deleting it frees them all.
void release_column(ArrowArray* array) {
    if (array == nullptr || array->release == nullptr) return;
    delete static_cast<ColumnBuffers*>(array->private_data);
    array->release = nullptr;
}

struct BatchOwner {
    std::vector<ArrowArray> child_storage;
    std::vector<ArrowArray*> children;
    // The struct has no validity bitmap; its null count is 0.
    const void* buffers[1] = {nullptr};
};

void release_batch(ArrowArray* array) {
    if (array == nullptr || array->release == nullptr) return;
    for (int64_t i = 0; i < array->n_children; ++i) {
        ArrowArray* child = array->children[i];
        if (child->release != nullptr) child->release(child);
    }
    delete static_cast<BatchOwner*>(array->private_data);
    array->release = nullptr;
}

// The batch of `columns`, each finished; takes their buffers.
ArrowArray export_batch(std::vector<std::unique_ptr<ColumnBuffers>>& columns, int64_t rows) {
    // Each column's `unique_ptr` is released into its child, leaving nulls in `columns`, so the
    // caller must `start` new columns before the next batch.
    auto owner = std::make_unique<BatchOwner>();
    owner->child_storage.resize(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        ColumnBuffers& column = *columns[i];
        column.finish();
        ArrowArray& child = owner->child_storage[i];
        child.length = rows;
        child.null_count = column.nulls();
        child.offset = 0;
        child.n_buffers = column.type == ColumnType::string ? 3 : 2;
        child.n_children = 0;
        child.buffers = column.buffers;
        child.children = nullptr;
        child.dictionary = nullptr;
        child.release = release_column;
        child.private_data = columns[i].release();
    }
    // The pointers are taken only after `child_storage` has its final size, so they stay valid.
    for (ArrowArray& child : owner->child_storage) owner->children.push_back(&child);
    ArrowArray batch{};
    batch.length = rows;
    batch.null_count = 0;
    batch.offset = 0;
    batch.n_buffers = 1;
    batch.n_children = int64_t(owner->children.size());
    batch.buffers = owner->buffers;
    batch.children = owner->children.empty() ? nullptr : owner->children.data();
    batch.dictionary = nullptr;
    batch.release = release_batch;
    batch.private_data = owner.release();
    return batch;
}

// What a stream's callbacks and its producing thread share.
struct StreamState {
    TablePlan plan;
    // Held for the stream's life and dropped with the state.
    std::shared_ptr<void> keep;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ArrowArray> ready;
    // Set by the producer when it ends, with `error` empty on success.
    bool finished = false;
    std::string error;
    // What `get_last_error` returns: `error` is copied here when `get_next` reports it, and
    // `get_schema` writes its failures here.
    std::string last_error;
    // Also given to `convert_stream` through the request.
    std::atomic<bool> cancel{false};
    std::thread producer;

    ~StreamState() {
        {
            // Under the lock: the producer tests `cancel` holding it before
            // it waits, so a store between its test and its wait would be
            // a wake-up lost and the join below would never return.
            std::lock_guard lock(mutex);
            cancel.store(true);
        }
        changed.notify_all();
        if (producer.joinable()) producer.join();
        // The producer is joined before this, so no batch is pushed while the queue is freed.
        for (ArrowArray& batch : ready) {
            if (batch.release != nullptr) batch.release(&batch);
        }
    }
};

// Batches ready and not taken at most: a consumer that does not keep up
// holds the scan rather than memory.
constexpr size_t kBatchesAhead = 2;

// The second pass. `total` counts the rows from `first` to the survey's last data row: first 2 and
// last 11 give 10 rows, which batches of 4 split 4, 4, 2. `slot` maps a sheet column to its plan
// position, or -1 when the column is not in the plan.
void produce(StreamState& state, ConvertRequest request, TableShape shape, Survey survey) {
    const TablePlan& plan = state.plan;
    const uint64_t first = survey.first_row;
    const uint64_t total = survey.last_row >= first ? survey.last_row - first + 1 : 0;
    const uint64_t per_batch = std::max<uint64_t>(plan.batch_rows, 1);
    std::vector<int32_t> slot(survey.columns.size(), -1);
    for (size_t i = 0; i < plan.columns.size(); ++i) {
        if (plan.columns[i] < slot.size()) slot[plan.columns[i]] = int32_t(i);
    }
    uint64_t batch_start = 0;  // table rows before the batch being built
    int64_t batch_rows = 0;
    std::vector<std::unique_ptr<ColumnBuffers>> columns;
    const auto begin = [&] {
        // The last batch is short: with 10 rows, 4 per batch and `batch_start` 8, it takes 2.
        batch_rows = int64_t(std::min(per_batch, total - batch_start));
        columns.clear();
        for (const ColumnType type : plan.types) {
            columns.push_back(std::make_unique<ColumnBuffers>());
            columns.back()->start(type, batch_rows);
        }
    };
    const auto emit = [&] {
        // Exported before taking the lock so the consumer is not held up. The cancel check after
        // the wait frees the batch, since nobody will take it.
        ArrowArray batch = export_batch(columns, batch_rows);
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return state.ready.size() < kBatchesAhead || state.cancel.load(); });
        if (state.cancel.load()) {
            lock.unlock();
            batch.release(&batch);
            throw Cancelled();
        }
        state.ready.push_back(batch);
        state.changed.notify_all();
        // Advanced only once the batch is queued; the sink's row test depends on it.
        batch_start += uint64_t(batch_rows);
    };
    // With no rows, no batch is started and none is sent, so the stream is empty.
    if (total > 0) begin();
    std::string shown;
    LogReader reader;
    // The same settings as `survey_sheet`, so both passes read the same cells and rows.
    request.options.cells = true;
    request.rectangle = false;
    request.bom = false;
    request.max_bytes = UINT64_MAX;
    request.cancel = &state.cancel;
    const bool date1904 = shape.date1904;
    const auto sink = [&](std::string_view piece) {
        reader.feed(piece, [&](const LogCell& cell, uint64_t row) {
            // Header and skipped rows are ignored, and the first row past the data ends the pass.
            if (row < first || cell.tag == LogTag::error) return;
            if (row - first >= total) throw SurveyDone();
            if (cell.column >= slot.size() || slot[cell.column] < 0) return;
            const uint64_t index = row - first;
            // Rows with no cells between batches are crossed here and stay null. With 4 rows per
            // batch, `batch_start` 0 and index 9, batches [0,4) and [4,8) are sent and [8,10) is
            // begun.
            while (index >= batch_start + uint64_t(batch_rows)) {
                emit();
                begin();
            }
            ColumnBuffers& column = *columns[size_t(slot[cell.column])];
            const int64_t i = int64_t(index - batch_start);
            switch (column.type) {
                case ColumnType::string:
                    shown.clear();
                    render(cell, date1904, shown);
                    column.text(i, shown);
                    break;
                // The survey gives int64 only to whole numbers within 2^53, so the cast is exact.
                case ColumnType::int64: column.fixed<int64_t>(i, int64_t(cell.number)); break;
                case ColumnType::float64: column.fixed<double>(i, cell.number); break;
                case ColumnType::boolean: column.flag(i, cell.number != 0); break;
                case ColumnType::date32:
                    if (fixed_range(cell.number)) {
                        const double days = std::floor(cell.number);
                        // Days since 1970, with any time of day dropped.
                        column.fixed<int32_t>(i, int32_t(int64_t(days) - epoch_shift(days, date1904)));
                    }
                    break;
                case ColumnType::timestamp:
                    if (fixed_range(cell.number)) column.fixed<int64_t>(i, serial_milliseconds(cell.number, date1904));
                    break;
                case ColumnType::duration:
                    if (fixed_range(cell.number)) {
                        // A time serial is a fraction of a day: 0.25 becomes 21600000 ms.
                        column.fixed<int64_t>(i, std::llround(cell.number * double(kMillisecondsPerDay)));
                    }
                    break;
            }
        });
    };
    try {
        convert_stream(request, sink);
    } catch (const SurveyDone&) {
    }
    // Sends the batch in progress and any later ones left empty, their rows null.
    while (batch_start < total) {
        emit();
        if (batch_start < total) begin();
    }
}

StreamState* state_of(ArrowArrayStream* stream) { return static_cast<StreamState*>(stream->private_data); }

// Builds a new schema on each call. A failure is reported as ENOMEM, with its message kept for
// `get_last_error`.
int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    try {
        export_table_schema(state_of(stream)->plan, out);
        return 0;
    } catch (const std::exception& failure) {
        state_of(stream)->last_error = failure.what();
        return ENOMEM;
    }
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out) {
    StreamState& state = *state_of(stream);
    std::unique_lock lock(state.mutex);
    // Batches already queued are handed out before a finish or an error is reported.
    state.changed.wait(lock, [&] { return !state.ready.empty() || state.finished; });
    if (!state.ready.empty()) {
        *out = state.ready.front();
        state.ready.pop_front();
        // Wakes a producer waiting in `emit` for room in the queue.
        state.changed.notify_all();
        return 0;
    }
    if (!state.error.empty()) {
        state.last_error = state.error;
        return EIO;
    }
    // A released array, with no error, marks the end of the stream.
    out->release = nullptr;
    return 0;
}

const char* stream_error(ArrowArrayStream* stream) {
    StreamState& state = *state_of(stream);
    // The pointer stays valid until the next recorded error or the release.
    return state.last_error.empty() ? nullptr : state.last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
    if (stream == nullptr || stream->release == nullptr) return;
    // The state's destructor cancels and joins the producer and frees the batches not taken.
    delete state_of(stream);
    stream->release = nullptr;
}

}  // namespace

// `seen` is a bit mask of kinds. Only a single kind, or date with datetime, gets a typed column;
// no cells, or any other mix such as number with boolean, gives strings. Fractional numbers, or
// numbers beyond 2^53, give float64, and dates with a time of day give timestamps.
ColumnType column_type(const ColumnSurvey& survey) {
    switch (survey.seen) {
        case 0: return ColumnType::string;
        case kSeenNumber: return survey.fractional || survey.wide ? ColumnType::float64 : ColumnType::int64;
        case kSeenBoolean: return ColumnType::boolean;
        case kSeenDate: return survey.partial_days ? ColumnType::timestamp : ColumnType::date32;
        case kSeenDatetime:
        case kSeenDate | kSeenDatetime: return ColumnType::timestamp;
        case kSeenTime: return ColumnType::duration;
        default: return ColumnType::string;
    }
}

// The first pass. Without a header, data starts after `skip_rows`. With one, the first row past
// `skip_rows` that holds a non-error cell is the header and data starts on the next row: skip 2
// with a cell in row 3 gives data from row 4 to 3 + `n_rows`.
Survey survey_sheet(ConvertRequest request, const TableShape& shape) {
    request.options.cells = true;
    request.rectangle = false;
    request.bom = false;
    request.max_bytes = UINT64_MAX;
    Survey survey;
    uint64_t data_end = UINT64_MAX;  // the first row past the data
    const auto start_data = [&](uint64_t first) {
        survey.first_row = first;
        // Saturates instead of overflowing when `n_rows` reaches past the largest row.
        data_end = shape.n_rows >= UINT64_MAX - first ? UINT64_MAX : first + shape.n_rows;
    };
    if (!shape.header) start_data(shape.skip_rows + 1);
    // `names` and `columns` grow together, so any surveyed column has a name slot.
    const auto widen = [&](uint32_t column) {
        if (column >= survey.columns.size()) {
            survey.columns.resize(size_t(column) + 1);
            survey.names.resize(size_t(column) + 1);
        }
    };
    LogReader reader;
    const auto sink = [&](std::string_view piece) {
        reader.feed(piece, [&](const LogCell& cell, uint64_t row) {
            // Row 0 holds cells met before any row element.
            if (row == 0 || row <= shape.skip_rows || cell.tag == LogTag::error) return;
            if (shape.header && survey.header_row == 0) {
                survey.header_row = row;
                start_data(row + 1);
            }
            if (row == survey.header_row) {
                widen(cell.column);
                std::string& name = survey.names[cell.column];
                // A column keeps the first header text that renders to something.
                if (name.empty()) render(cell, shape.date1904, name);
                return;
            }
            if (row >= data_end) throw SurveyDone();
            widen(cell.column);
            ColumnSurvey& column = survey.columns[cell.column];
            // Trailing rows with no data cells are left outside the range.
            survey.last_row = row;
            switch (cell.tag) {
                case LogTag::number:
                    column.seen |= kSeenNumber;
                    if (cell.number != std::floor(cell.number)) column.fractional = true;
                    // Written negated so that NaN also marks the column wide.
                    if (!(std::fabs(cell.number) <= kExactIntegers)) column.wide = true;
                    return;
                case LogTag::date:
                case LogTag::datetime:
                case LogTag::time:
                    // A serial the ISO text does not take (before day 0 or past
                    // 9999-12-31) is written as stored: its column is text, so
                    // the value is not lost to a type that cannot hold it.
                    if (!(cell.number >= 0 && cell.number < (shape.date1904 ? kLastSerial1904 : kLastSerial1900))) {
                        column.seen |= kSeenText;
                        return;
                    }
                    if (cell.tag == LogTag::time) {
                        column.seen |= kSeenTime;
                        return;
                    }
                    column.seen |= cell.tag == LogTag::date ? kSeenDate : kSeenDatetime;
                    if (cell.number != std::floor(cell.number)) column.partial_days = true;
                    return;
                case LogTag::boolean: column.seen |= kSeenBoolean; return;
                default: column.seen |= kSeenText; return;
            }
        });
    };
    try {
        convert_stream(request, sink);
    } catch (const SurveyDone&) {
    }
    // No header was found, so data starts at the largest row; `produce` then sees `last_row` below
    // `first` and makes no rows.
    if (shape.header && survey.header_row == 0) start_data(UINT64_MAX);
    return survey;
}

// A struct schema with one nullable child per planned column. `plan.types` and `plan.names` are
// read at the same positions as `plan.columns`.
void export_table_schema(const TablePlan& plan, ArrowSchema* out) {
    auto owner = std::make_unique<SchemaOwner>();
    owner->format = "+s";
    owner->child_storage.resize(plan.columns.size());
    for (size_t i = 0; i < plan.columns.size(); ++i) {
        auto child = std::make_unique<SchemaOwner>();
        child->format = format_of(plan.types[i]);
        child->name = plan.names[i];
        fill_schema(&owner->child_storage[i], child.release(), ARROW_FLAG_NULLABLE);
    }
    for (ArrowSchema& child : owner->child_storage) owner->children.push_back(&child);
    fill_schema(out, owner.release(), 0);
}

// The stream owns the state through `private_data`. The thread gets a raw pointer, which stays
// valid because the release joins the thread before freeing the state. The request, shape and
// survey are copied into the thread.
void export_table_stream(ConvertRequest request, const TableShape& shape, const Survey& survey, TablePlan plan,
                         std::shared_ptr<void> keep, ArrowArrayStream* out) {
    auto state = std::make_unique<StreamState>();
    state->plan = std::move(plan);
    state->keep = std::move(keep);
    StreamState* shared = state.get();
    shared->producer = std::thread([shared, request, shape, survey] {
        std::string failure;
        try {
            produce(*shared, request, shape, survey);
        } catch (const Cancelled&) {
            failure = "cancelled";
        } catch (const std::exception& error) {
            failure = error.what();
            // A failure must be non-empty, since `get_next` treats an empty `error` as success.
            if (failure.empty()) failure = "failed";
        } catch (...) {
            failure = "failed";
        }
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->error = failure;
        shared->changed.notify_all();
    });
    out->get_schema = stream_schema;
    out->get_next = stream_next;
    out->get_last_error = stream_error;
    out->release = stream_release;
    out->private_data = state.release();
}

}  // namespace sheetmill
