/*
 * Writes a scan's cells as typed binary records in place of CSV text: each row element gives a row
 * tag and its number (0 when it has none), and each non-empty cell a tag, its column and its
 * value. Texts pass through the CSV field writers, which decode them, and then lose any quotes;
 * their length is patched in once known. A number shown through a style's format becomes a text
 * record; otherwise it is parsed as a double and tagged by the style's date kind. The output is
 * checked after each value and each row, and is handed on in pieces or cut at the limit.
 */
#include "scan/chunk_scanner_impl.h"

#include "out/arrow/cell_log.h"

namespace sheetmill {
namespace {

// Writes a scan's cells as out/arrow/cell_log.h records: typed values, texts
// decoded as the CSV writer decodes them but never quoted.
struct CellSink {
    // The scanner reads row numbers, `s` attributes and type "e" for this sink, and reads_styles
    // and counts_rows never switch them off at run time.
    static constexpr bool kRowNumbers = true;
    static constexpr bool kStyles = true;
    static constexpr bool kErrors = true;

    std::string& out;
    const ScanOptions& options;
    // The smaller of the two sizes, so that room() calls hand_on only once either one may be
    // reached; hand_on then decides by the limit.
    size_t watch_at = std::min(options.output_limit, options.piece_size);
    uint32_t column = 0;  // the cell being read

    bool reads_styles() const { return true; }
    bool counts_rows() const { return true; }

    bool row_start(uint32_t number) {
        out.push_back(char(LogTag::row));
        log_u32(out, number);
        return true;
    }
    void end_row() {}

    [[gnu::noinline]] bool hand_on() {
        // Past the limit, or with no flush to take a piece, false stops the scan; otherwise the
        // piece is handed on and the string starts empty again.
        if (out.size() > options.output_limit || options.flush == nullptr) return false;
        options.flush(options.flush_context, out);
        out.clear();
        return true;
    }
    bool room() { return !(out.size() > watch_at && !hand_on()); }

    template <class Value>
    [[gnu::always_inline]] bool cell(int64_t reference, int64_t& last_column, bool self_closing,
                                     const unsigned char*& position, Value&& value) {
        // A cell without a reference takes the next column: after a cell at 2 (C), it lands at 3.
        const int64_t at = reference >= 0 ? reference : last_column + 1;
        last_column = at;
        // A self-closed cell writes no record but still moves last_column on.
        if (self_closing) return true;
        // Columns past XFD (a run of cells without references) hold nothing
        // a column can take: their values are read and dropped.
        const size_t mark = out.size();
        // The record's column is held at XFD; what a column past it wrote is taken back at once.
        column = uint32_t(std::min<int64_t>(at, kMaxColumns - 1));
        position = value();
        if (at >= int64_t(kMaxColumns)) out.resize(mark);
        if (position == nullptr) return false;
        return room();
    }

    // A text record of [text, +length) as `write` appends it, its quotes
    // taken off: a field the writer quoted starts with '"' and one it did
    // not holds no '"'.
    template <class Write>
    void text_record(LogTag tag, const unsigned char* text, size_t length, Write&& write) {
        // An empty text makes no record.
        if (length == 0) return;
        const size_t head = out.size();
        out.push_back(char(tag));
        log_u32(out, column);
        // A length of 0 for now, patched once the text's size is known.
        log_u32(out, 0);
        const size_t start = out.size();
        write(out, text, length);
        // Unquoting: a written "a""b" is copied from after its first quote, up to but not
        // including its last, and the second of each doubled quote is skipped, leaving a"b.
        if (out.size() > start && out[start] == '"') {
            size_t to = start;
            for (size_t from = start + 1; from + 1 < out.size(); ++from) {
                out[to++] = out[from];
                if (out[from] == '"') ++from;
            }
            out.resize(to);
        }
        // A text that wrote nothing leaves no record at all.
        if (out.size() == start) {
            out.resize(head);
            return;
        }
        const uint32_t written = uint32_t(out.size() - start);
        // The length goes into the four bytes just before the text.
        std::memcpy(out.data() + start - 4, &written, 4);
    }

    void text(const unsigned char* t, size_t length) {
        text_record(LogTag::text, t, length,
                    [](std::string& o, const unsigned char* x, size_t n) { append_csv_text(o, x, n); });
    }
    void field(LogTag tag, const unsigned char* t, size_t length) {
        text_record(tag, t, length, [](std::string& o, const unsigned char* x, size_t n) { append_csv_field(o, x, n); });
    }
    void index_text(const unsigned char* s, const unsigned char* e) { field(LogTag::other, s, size_t(e - s)); }

    DateKind date_kind(uint32_t style) const {
        if (options.date_kinds == nullptr || style >= options.date_kind_count) return DateKind::none;
        return static_cast<DateKind>(options.date_kinds[style]);
    }

    void number(const unsigned char* s, const unsigned char* e, uint32_t style) {
        if (style < options.format_count && options.formats[style] != nullptr) {
            const size_t head = out.size();
            out.push_back(char(LogTag::text));
            log_u32(out, column);
            log_u32(out, 0);
            if (append_formatted_text(out, s, size_t(e - s), *options.formats[style], options.date1904)) {
                // The header is 9 bytes (tag, column, length), so the length sits at head + 5.
                const uint32_t written = uint32_t(out.size() - head - 9);
                if (written == 0) {
                    out.resize(head);
                } else {
                    std::memcpy(out.data() + head + 5, &written, 4);
                }
                return;
            }
            // The format left the number as stored: its header is dropped and the number is read
            // as any other.
            out.resize(head);
        }
        double value = 0;
        // A leading '+' is skipped because std::from_chars does not take a plus sign.
        const unsigned char* from = s < e && *s == '+' ? s + 1 : s;
        const auto parsed = std::from_chars(reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(e), value);
        // A value that is not a decimal number, or that from_chars does not read to its end,
        // becomes an `other` text record.
        if (!number_detail::is_decimal(s, e) || parsed.ec != std::errc() ||
            parsed.ptr != reinterpret_cast<const char*>(e)) {
            field(LogTag::other, s, size_t(e - s));
            return;
        }
        LogTag tag = LogTag::number;
        switch (date_kind(style)) {
            case DateKind::none: break;
            case DateKind::date: tag = LogTag::date; break;
            case DateKind::time: tag = LogTag::time; break;
            case DateKind::datetime: tag = LogTag::datetime; break;
        }
        // The record holds the tag, the column, the double's 8 bytes, and then the stored text
        // with its length.
        out.push_back(char(tag));
        log_u32(out, column);
        out.append(reinterpret_cast<const char*>(&value), 8);
        log_u32(out, uint32_t(e - s));
        out.append(reinterpret_cast<const char*>(s), size_t(e - s));
    }

    void value(const unsigned char* s, const unsigned char* e, bool, CellType type, uint32_t style) {
        if (s == e) return;
        switch (type) {
            case CellType::number: number(s, e, style); return;
            case CellType::boolean:
                out.push_back(char(LogTag::boolean));
                log_u32(out, column);
                // A first byte of '1' writes 1; any other byte writes 0.
                out.push_back(*s == '1' ? 1 : 0);
                return;
            case CellType::str: text(s, size_t(e - s)); return;
            case CellType::error: field(LogTag::error, s, size_t(e - s)); return;
            case CellType::shared:
            case CellType::other: field(LogTag::other, s, size_t(e - s)); return;
        }
    }

    // Every record is whole once written, so nothing is left to close.
    template <class Scan>
    void finish(const Scan&) {}
};

}  // namespace

void scan_cells(const ChunkTask& task, std::string& out, const unsigned char* start, const unsigned char* end,
                const ScanOptions& options) {
    CellSink sink{out, options};
    run_scanner(task, sink, start, end, options);
}

}  // namespace sheetmill
