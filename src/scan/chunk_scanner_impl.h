// The worksheet scanner's code, instantiated in chunk_scanner.cpp for each
// CSV mode and in chunk_scanner_cells.cpp for the typed cells' sink. The
// three CSV modes share one file on purpose: GCC's inlining budget grows
// with the file, and each mode alone in a file of its own left the string
// appends of the hot loop out of line (bench b: 2% more instructions).
// Include nowhere else.
#pragma once

#include "scan/chunk_scanner.h"

#include <algorithm>
#include <cstring>

#include "xml/char_data.h"
#include "out/csv/csv_field.h"
#include "cells/dates.h"
#include "cells/number_format.h"
#include "cells/numbers.h"
#include "scan/row_order.h"
#include "xml/xml_names.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sheetmill {
namespace {

// Columns A (1) to XFD (16384), the sheet's limit; larger references count as none.
constexpr uint32_t kMaxColumns = 16384;

// `number` is a cell without a type or of type "n": the only values that a
// date format turns into dates. `error` (type "e") only for a sink that asks
// (kErrors); the others read it as `other`.
enum class CellType : unsigned char { number, other, shared, str, boolean, error };

// The '<' that ends a value's text, as find_byte, also telling whether the
// text is plain: free of every byte that a CSV field may have to decode or
// quote (all at most 0x2C, or '_') and of bytes of 0x80 and above, which it
// checks as UTF-8. The search loads those bytes anyway, so most numbers skip
// the field's own prescan.
[[gnu::always_inline]] inline const unsigned char* find_text_end(const unsigned char* p, const unsigned char* end,
                                                                 bool& plain) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i highest = _mm_set1_epi8(0x2C);
    const __m128i underscore = _mm_set1_epi8('_');
    for (; end - p >= 16; p += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned found = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lt)));
        const unsigned special = unsigned(_mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(block, highest), block), _mm_cmpeq_epi8(block, underscore)), block)));
        if (found != 0) {
            if ((special & ((found & -found) - 1)) != 0) plain = false;
            return p + __builtin_ctz(found);
        }
        if (special != 0) plain = false;
    }
#endif
    for (; p < end; ++p) {
        if (*p == '<') return p;
        if (*p <= 0x2C || *p == '_' || *p >= 0x80) plain = false;
    }
    return nullptr;
}

[[gnu::always_inline]] inline bool is_space(unsigned char c) { return is_xml_space(c); }

[[gnu::always_inline]] inline const unsigned char* skip_space(const unsigned char* p, const unsigned char* end) {
    while (p < end && is_space(*p)) ++p;
    return p;
}

[[gnu::noinline]] const unsigned char* skip_between_tags_slowly(const unsigned char* p, const unsigned char* end) {
    p = skip_space(p, end);
    while (size_t(end - p) >= 2 && p[0] == '<' && (p[1] == '?' || (p[1] == '!' && size_t(end - p) >= 4 && p[2] == '-' && p[3] == '-'))) {
        p = past_construct(p, end);
        if (p == nullptr) return nullptr;
        p = skip_space(p, end);
    }
    return p;
}

// Past white space, comments and processing instructions between a cell's
// tags; null when one of them does not end. Nearly always the next tag
// follows at once.
[[gnu::always_inline]] inline const unsigned char* skip_between_tags(const unsigned char* p, const unsigned char* end) {
    if (size_t(end - p) >= 2 && p[0] == '<' && p[1] != '!' && p[1] != '?') return p;
    return skip_between_tags_slowly(p, end);
}

// A shared-string index in [s, e): decimal digits with XML white space
// around them, below 2^32; anything else (no digits, a sign, any other byte,
// a larger number) names no item and gives kNoIndex.
constexpr uint64_t kNoIndex = UINT64_MAX;

uint64_t parse_index(const unsigned char* s, const unsigned char* e) {
    while (s < e && is_xml_space(*s)) ++s;
    while (e > s && is_xml_space(e[-1])) --e;
    if (s == e) return kNoIndex;
    uint64_t value = 0;
    for (; s < e; ++s) {
        if (*s < '0' || *s > '9') return kNoIndex;
        value = value * 10 + uint64_t(*s - '0');
        if (value > UINT32_MAX) return kNoIndex;
    }
    return value;
}

// What a CsvSink instance reads from its options. `compact` writes values as
// stored in the compact form and reads nothing; `rectangle` counts rows and
// fields and may respell numbers; `general` reads every option at run time.
enum class Mode { compact, rectangle, general };

// A sink's part of a scan, fixed at compile time (each sink a template
// argument of Scanner, so no cell pays a call through a pointer):
//   kRowNumbers, kStyles, kErrors     what the scanner reads for it: row
//                                     numbers (when counts_rows()), `s`
//                                     attributes (when reads_styles()),
//                                     type "e" apart;
//   row_start(number)                 a row element starts (0: no number);
//                                     false stops the scan;
//   end_row()                         a row ends; room() after it, false
//                                     stops the scan;
//   cell(reference, last, self_closing, position, value)
//                                     a cell at `reference` (-1: none),
//                                     the previous one in the row at
//                                     `last` (-1: none); unless
//                                     self-closed, value() reads its
//                                     content through the calls below and
//                                     returns where the scan goes on (null:
//                                     stop), to be stored in `position`;
//                                     false stops the scan;
//   value(s, e, plain, type, style)   a <v> text (not of type shared);
//   text(text, length)                a string's raw XML text;
//   index_text(s, e)                  a shared-string index without a table;
//   finish(scanner)                   the chunk's scan has ended.

// The CSV writer's side of a scan: fields, quoting, dialects, a rectangle's
// lines and padding, numbers as dates, formatted or shortest. Nearly every
// sheet has no prefix and no dialect: the compact mode pays nothing for any
// option, and the rectangle (the package's default) for none but its own and
// the numbers'. Three modes, not one instance per combination of options:
// more instances of this much code exhaust the compiler's inlining budget for
// the file, and the common scans then lose their inlined helpers.
template <Mode M>
struct CsvSink {
    static constexpr bool kRowNumbers = M != Mode::compact;
    static constexpr bool kStyles = M == Mode::general;
    static constexpr bool kErrors = false;

    std::string& out;
    const ScanOptions& options;
    RowTally& tally;
    std::string shown = {};    // a number as its format shows it; reused across cells
    // The output's size is looked at only at a row's end, after a run of
    // empty fields and after a value, where little XML can make much CSV.
    size_t watch_at = std::min(options.output_limit, options.piece_size);
    const bool dated = (options.date_kinds != nullptr && options.date_kind_count != 0) || options.format_count != 0;
    const bool dialected = has_dialect(options);

    bool reads_styles() const { return dated; }

    bool rect() const {
        if constexpr (M == Mode::general) return options.rectangle;
        return M == Mode::rectangle;
    }
    bool transforms() const {
        if constexpr (M == Mode::general) return dated || options.shortest_numbers;
        if constexpr (M == Mode::rectangle) return options.shortest_numbers;
        return false;
    }
    bool dialect() const {
        if constexpr (M == Mode::general) return dialected;
        return false;
    }

    // A rectangle's place (see RowTally): the last row element's number
    // and the last line written, relative to the chunk's start until a
    // numbered row when the base is unknown; the column of the current
    // line's last written field (-1: none yet, its line not begun); whether
    // the blank lines before the first line are left to the caller; pieces
    // handed on.
    uint64_t row = tally.base_known ? tally.base_row : 0;
    uint64_t lines = tally.base_known ? tally.base : 0;
    bool absolute = tally.base_known;
    bool lead_pending = !tally.base_known;
    int64_t written = -1;
    uint64_t pieces = 0;
    std::string blank = {};
    std::string moved = {};  // a begun line's text, while blank lines go before it

    char delimiter() const {
        if (dialect()) return char(options.dialect.delimiter);
        return ',';
    }
    bool quote_all() const {
        if (dialect()) return options.dialect.quote_all;
        return false;
    }

    // With the output past watch_at: false when the scan is to stop at its
    // limit, else the output has been handed on as a piece.
    [[gnu::noinline]] bool hand_on() {
        if (out.size() > options.output_limit || options.flush == nullptr) return false;
        options.flush(options.flush_context, out);
        out.clear();
        if (rect()) ++pieces;
        return true;
    }

    [[gnu::always_inline]] bool room() { return !(out.size() > watch_at && !hand_on()); }

    void field(const unsigned char* text, size_t length) {
        if (dialect()) {
            append_csv_field(out, text, length, options.dialect);
        } else {
            append_csv_field(out, text, length);
        }
    }

    void string_field(const unsigned char* text, size_t length) {
        if (dialect()) {
            append_csv_text(out, text, length, options.dialect);
        } else {
            append_csv_text(out, text, length);
        }
    }

    void text(const unsigned char* text, size_t length) { string_field(text, length); }
    void index_text(const unsigned char* s, const unsigned char* e) { field(s, size_t(e - s)); }

    // `count` empty fields, each after a delimiter.
    void empty_fields_after(size_t count) {
        if (quote_all()) {
            for (size_t i = 0; i < count; ++i) {
                out.push_back(delimiter());
                out.append("\"\"", 2);
            }
        } else {
            out.append(count, delimiter());
        }
    }

    // The delimiters (and with quote_all the empty fields) from a line's
    // field `from` (-1: the line's start) up to field `column`, which passes it.
    void fields_between(int64_t from, int64_t column) {
        if (from < 0) {
            if (quote_all()) {
                for (int64_t i = 0; i < column; ++i) {
                    out.append("\"\"", 2);
                    out.push_back(delimiter());
                }
            } else {
                out.append(size_t(column), delimiter());
            }
        } else if (quote_all()) {
            empty_fields_after(size_t(column - from - 1));
            out.push_back(delimiter());
        } else if (column == from + 1) {
            out.push_back(delimiter());
        } else {
            out.append(size_t(column - from), delimiter());
        }
    }

    void line_end() {
        if (dialect()) {
            if (options.crlf) {
                out.append("\r\n", 2);
                return;
            }
        }
        out.push_back('\n');
    }

    [[gnu::noinline]] bool blank_lines(uint64_t count) {
        if (blank.empty()) blank = blank_line(options);
        const size_t line_end_size = dialect() && options.crlf ? 2 : 1;
        for (uint64_t i = 0; i < count; ++i) {
            out.append(blank);
            tally.padding += blank.size() - line_end_size;
            if (out.size() > watch_at && !hand_on()) return false;
        }
        return true;
    }

    // A rectangle's row element starts, numbered `number` (0: none). False:
    // stop the scan.
    bool counts_rows() const { return rect(); }
    bool row_start(uint32_t number) {
        if (number == 0) {
            ++row;
            return true;
        }
        if (absolute) {
            if (number <= row) tally.disordered = true;
        } else if (!lead_pending) {
            tally.needs_base = true;
            return false;
        } else {
            absolute = true;
            tally.first_number = number;
            tally.rows_before = row;
        }
        row = number;
        return true;
    }

    // A rectangle's line begins: its first non-empty value was written from
    // `mark` on. The blank lines of the rows skipped before it go before
    // that text. False: stop.
    [[gnu::always_inline]] bool begin_line(size_t mark) {
        if (lead_pending) [[unlikely]] {
            tally.lead = row;
            tally.relative = !absolute;
            tally.lead_piece = pieces;
            tally.lead_offset = mark;
            lead_pending = false;
        } else if (row > lines + 1) {
            return begin_after_blank_lines(mark);
        }
        return true;
    }

    [[gnu::noinline]] bool begin_after_blank_lines(size_t mark) {
        moved.assign(out, mark);
        out.resize(mark);
        if (!blank_lines(row - 1 - lines)) return false;
        out.append(moved);
        return true;
    }

    // A row ends: in a rectangle, a begun line is padded to the width.
    void end_row() {
        if (rect()) {
            if (written < 0) return;
            const uint32_t fields = uint32_t(written) + 1;
            const uint32_t width = options.width;
            if (fields < width) {
                empty_fields_after(width - fields);
                tally.padding += uint64_t(width - fields) * (quote_all() ? 3 : 1);
            }
            tally.widest = std::max(tally.widest, fields);
            lines = std::max(lines, row);
            written = -1;
        }
        line_end();
    }

    // A cell of the row, its content read by value(); see the sink calls
    // above. The column taken is stored in `last`.
    template <class Value>
    [[gnu::always_inline]] bool cell(int64_t reference, int64_t& last_column, bool self_closing,
                                     const unsigned char*& position, Value&& value) {
        int64_t column = reference >= 0 ? reference : last_column + 1;
        if (dialect()) {
            if (quote_all() && column <= last_column) column = last_column + 1;
        }
        if (rect()) {
            // An empty value extends the line neither way, so its field
            // is written only once a value follows it.
            last_column = column;
            const int64_t from = written;
            const size_t mark = out.size();
            if (column == from + 1 && from >= 0 && !quote_all()) {
                // The usual next cell, inline: the general mode's
                // fields_between is a call.
                out.push_back(delimiter());
            } else if (column > from) {
                fields_between(from, column);
            }
            const size_t field_start = out.size();
            if (!self_closing) {
                position = value();
                if (position == nullptr) {
                    out.resize(mark);
                    return false;
                }
            }
            if (out.size() == field_start) {
                out.resize(mark);
                return true;
            }
            if (from < 0 && !begin_line(mark)) return false;
            written = std::max(written, column);
            return room();
        }
        if (column == last_column + 1 && last_column >= 0 && !quote_all()) {
            // The usual next cell: push_back stays inline where the
            // counted append is a call.
            out.push_back(delimiter());
        } else if (last_column < 0 || column > last_column) {
            fields_between(last_column, column);
        }
        last_column = column;
        // Gaps alone can make a row of a few bytes thousands of bytes long.
        if (!room()) return false;

        const size_t field_start = out.size();
        if (!self_closing) {
            position = value();
            if (position == nullptr) return false;
        }
        if (quote_all() && out.size() == field_start) out.append("\"\"", 2);
        return room();
    }

    // The kind of date the cell's style shows, when its value is to be
    // written as a date.
    DateKind date_kind(uint32_t style) const {
        if (style >= options.date_kind_count) return DateKind::none;
        return static_cast<DateKind>(options.date_kinds[style]);
    }

    // A number [s, e) written as `format` shows it, as a field of its own
    // (the text may hold any byte); false when the format leaves it as stored.
    [[gnu::noinline]] bool write_formatted(const unsigned char* s, const unsigned char* e, const NumberFormat& format) {
        const size_t start = out.size();
        if (!append_formatted_text(out, s, size_t(e - s), format, options.date1904)) return false;
        // Most texts need no quotes: they stay where they were written.
        const unsigned char delimiter = dialect() ? options.dialect.delimiter : ',';
        bool quote = dialect() && options.dialect.quote_all && out.size() > start;
        bool printable = true;  // no byte the field writer would decode, replace or double
        for (size_t i = start; i < out.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(out[i]);
            quote |= c == delimiter || c == '"' || c == '\r' || c == '\n';
            printable &= c >= 0x20 && c < 0x7F && c != '"';
        }
        if (!quote) return true;
        if (printable) {
            out.insert(start, 1, '"');
            out.push_back('"');
            return true;
        }
        shown.assign(out, start, std::string::npos);
        out.resize(start);
        // The field writer decodes references: a literal '&' must reach it as one.
        for (size_t at = shown.find('&'); at != std::string::npos; at = shown.find('&', at + 5)) {
            shown.replace(at, 1, "&amp;");
        }
        field(reinterpret_cast<const unsigned char*>(shown.data()), shown.size());
        return true;
    }

    // Writes a value's text [s, e) as the cell's type asks; `plain` when it
    // holds no byte that a field may have to decode or quote.
    [[gnu::always_inline]] void value(const unsigned char* s, const unsigned char* e, bool plain, CellType type,
                                      uint32_t style) {
        if (dialect()) {
            const size_t start = out.size();
            if (write_value_as(s, e, plain, type, style)) quote_fixed(start);
        } else {
            write_value_as(s, e, plain, type, style);
        }
    }

    // A text written as it is from `start` on (a plain value, TRUE, a date,
    // a number) quoted as the dialect asks. Such texts hold no byte up to
    // 0x2C, so only a delimiter above that can be in them, and no '"'.
    [[gnu::noinline]] void quote_fixed(size_t start) {
        const unsigned char d = options.dialect.delimiter;
        if (out.size() == start) return;
        if (options.dialect.quote_all || (d > 0x2C && std::memchr(out.data() + start, d, out.size() - start) != nullptr)) {
            out.insert(start, 1, '"');
            out.push_back('"');
        }
    }

    // As value; true when the text was written as it is (unquoted).
    [[gnu::always_inline]] bool write_value_as(const unsigned char* s, const unsigned char* e, bool plain, CellType type,
                                               uint32_t style) {
        if (transforms() && type == CellType::number) {
            if constexpr (M == Mode::general) {
                if (style < options.format_count && options.formats[style] != nullptr) {
                    if (write_formatted(s, e, *options.formats[style])) return false;
                }
                const DateKind kind = date_kind(style);
                if (kind != DateKind::none && append_iso_date(out, s, size_t(e - s), kind, options.date1904)) return true;
            }
            if (options.shortest_numbers && append_shortest_number(out, s, size_t(e - s))) return true;
        }
        if (type == CellType::boolean) {
            if (s < e && *s == '1') {
                out.append("TRUE", 4);
            } else {
                out.append("FALSE", 5);
            }
            return true;
        }
        if (plain) {
            out.append(reinterpret_cast<const char*>(s), size_t(e - s));
            return true;
        } else if (type == CellType::str) {
            string_field(s, size_t(e - s));
        } else {
            field(s, size_t(e - s));
        }
        return false;
    }

    template <class Scan>
    void finish(const Scan&) {
        if (rect()) {
            // A line whose row does not end in the chunk (malformed XML) is
            // ended with it, padded: the next chunk starts a line of its own, so
            // no line is wider than the widest counted.
            if (!tally.needs_base) end_row();
            tally.lines = lines;
            tally.rows = row;
            if (!tally.base_known) tally.relative = !absolute;
        }
    }
};

// The worksheet's rows and cells read from XML, handed to a Sink (see
// above). Nearly every sheet has no prefix: instantiated with Prefixed
// false, every name test compiles to plain byte compares with no prefix to
// skip.
template <bool Prefixed, class Sink>
struct Scanner {
    Sink& sink;
    const SharedStrings* strings;
    std::string_view given_prefix;
    const unsigned char* end;
    bool indices_only_from_table;
    std::string scratch = {};  // joins the pieces of a rich inline string or a value; reused across cells

    [[gnu::always_inline]] const unsigned char* find(const unsigned char* p, const unsigned char* limit, unsigned char byte) {
        return find_byte(p, limit, byte);
    }

    [[gnu::always_inline]] const unsigned char* text_end(const unsigned char* p, bool& plain) {
        return find_text_end(p, end, plain);
    }

    std::string_view prefix() const { return Prefixed ? given_prefix : std::string_view(); }

    // The start tag of `name` at p ('<' included), its name ended by white
    // space, '/' or '>'? Returns the position after the name, or null.
    [[gnu::always_inline]] const unsigned char* open_tag(const unsigned char* p, std::string_view name) const {
        const unsigned char* after = p + 1 + prefix().size() + name.size();
        if (after >= end || *p != '<' || !name_at(p + 1, end, prefix(), name) || !is_name_end(*after)) return nullptr;
        return after;
    }

    // At the end tag of a cell's value element: returns the position after it
    // and the cell's own end tag when they follow as usual, or `p` otherwise,
    // so that the common cell costs no further tag searches.
    [[gnu::always_inline]] const unsigned char* past_end_tags(const unsigned char* p, std::string_view name) const {
        // Nearly every value ends so: one compare instead of two tag tests.
        if (!Prefixed && name == "v" && size_t(end - p) >= 8 && std::memcmp(p, "</v></c>", 8) == 0) return p + 8;
        if (!end_tag_at(p, end, prefix(), name)) return p;
        const unsigned char* c = p + end_tag_length(prefix(), name);
        return end_tag_at(c, end, prefix(), "c") ? c + end_tag_length(prefix(), "c") : c;
    }

    void write_shared(const unsigned char* s, const unsigned char* e) {
        const uint64_t index = parse_index(s, e);
        if (index == kNoIndex) return;
        if (strings == nullptr || strings->spans.empty()) {
            // No table: the raw module writes the index itself.
            if (!indices_only_from_table) sink.index_text(s, e);
            return;
        }
        if (index >= strings->spans.size()) return;
        const StringSpan span = strings->spans[index];
        sink.text(strings->pool.data() + span.offset, span.length);
    }

    // [begin, close) is the content of an <is> element.
    void write_inline(const unsigned char* begin, const unsigned char* close) {
        const unsigned char* first = nullptr;
        size_t first_length = 0;
        int runs = 0;
        // A single text run is handed on from the sheet itself; joined runs,
        // and CDATA sections, go through `scratch`.
        gather_item_text(begin, close, prefix(), [&](const unsigned char* text, size_t length, bool cdata) {
            if (++runs == 1 && !cdata) {
                first = text;
                first_length = length;
                return;
            }
            if (runs == 1) {
                scratch.clear();
            } else if (first != nullptr) {
                scratch.clear();
                append_raw_text(scratch, first, first_length, false);
                first = nullptr;
            }
            append_raw_text(scratch, text, length, cdata);
        });
        if (first != nullptr) {
            sink.text(first, first_length);
        } else if (runs > 0) {
            sink.text(reinterpret_cast<const unsigned char*>(scratch.data()), scratch.size());
        }
    }

    [[gnu::always_inline]] void write_value(const unsigned char* s, const unsigned char* e, bool plain, CellType type,
                                            uint32_t style) {
        if (type == CellType::shared) {
            write_shared(s, e);
        } else {
            sink.value(s, e, plain, type, style);
        }
    }

    // Handles the content of a cell whose start tag ended at gt. Returns where
    // the scan goes on, or null to stop the chunk.
    [[gnu::always_inline]] const unsigned char* cell_value(const unsigned char* gt, CellType type, uint32_t style) {
        // The usual cell: its value's start tag right after its own, as the
        // tests below would find it.
        if (!Prefixed && size_t(end - gt) > 3 && std::memcmp(gt + 1, "<v>", 3) == 0) [[likely]] {
            return value_text(gt + 4, type, style);
        }
        const unsigned char* v = skip_between_tags(gt + 1, end);
        if (v == nullptr) return nullptr;
        if (const unsigned char* after = open_tag(v, "f")) {
            // A formula's text holds no '<', so its end tag is the next tag.
            const unsigned char* fgt = find(after, end, '>');
            if (fgt == nullptr) return nullptr;
            if (fgt[-1] != '/') {
                const unsigned char* close = find(fgt + 1, end, '<');
                if (close == nullptr) return nullptr;
                fgt = find(close, end, '>');
                if (fgt == nullptr) return nullptr;
            }
            v = skip_between_tags(fgt + 1, end);
            if (v == nullptr) return nullptr;
        }
        if (const unsigned char* after = open_tag(v, "v")) {
            if (*after != '>') [[unlikely]] {
                // Attributes (xml:space="preserve" on a text result) or white
                // space before '>'.
                after = find(after, end, '>');
                if (after == nullptr) return nullptr;
                if (after[-1] == '/') {
                    // <v/> holds what <v></v> holds.
                    write_value(after + 1, after + 1, true, type, style);
                    return after + 1;
                }
            }
            return value_text(after + 1, type, style);
        }
        if (const unsigned char* after = open_tag(v, "is")) {
            const unsigned char* igt = find(after, end, '>');
            if (igt == nullptr) return nullptr;
            if (igt[-1] == '/') return igt + 1;
            const unsigned char* close = find_end_tag(igt + 1, end, prefix(), "is");
            if (close == nullptr) return nullptr;
            write_inline(igt + 1, close);
            return past_end_tags(close, "is");
        }
        return v;
    }

    // The text of a <v> element from s on: written, and where the scan goes
    // on returned (null: stop the chunk).
    [[gnu::always_inline]] const unsigned char* value_text(const unsigned char* s, CellType type, uint32_t style) {
        bool plain = true;
        const unsigned char* e = text_end(s, plain);
        if (e == nullptr) return nullptr;
        const unsigned char* close = e;
        if (cdata_at(e, end)) [[unlikely]] {
            // The value goes on in a CDATA section: its pieces are joined
            // as raw text, and read as any value from there.
            scratch.clear();
            close = gather_char_data(
                s, end, [&](const unsigned char* text, size_t length, bool cdata) { append_raw_text(scratch, text, length, cdata); });
            if (close == nullptr || close == end) return nullptr;
            s = reinterpret_cast<const unsigned char*>(scratch.data());
            e = s + scratch.size();
            plain = false;
        }
        write_value(s, e, plain, type, style);
        return past_end_tags(close, "v");
    }

    // Scans the rows; true when a line is left open at the end, its row's
    // end tag not in the chunk (or the XML malformed); false when the sink
    // stopped the scan.
    bool run(const unsigned char* position) {
        const size_t plen = prefix().size();
        int64_t last_column = -1;
        while (position < end) {
            const unsigned char* p = find(position, end, '<');
            if (p == nullptr || p + 2 >= end) return last_column >= 0;

            if (p[1] == '/') {
                const unsigned char* after = p + 2 + plen + 3;
                if (after < end && name_at(p + 2, end, prefix(), "row") && (*after == '>' || is_space(*after))) {
                    sink.end_row();
                    last_column = -1;
                    position = after;
                    if (!sink.room()) return false;
                } else {
                    position = p + 1;
                }
                continue;
            }

            if (p[1] == '!' || p[1] == '?') [[unlikely]] {
                // Comments and processing instructions hold no rows or cells,
                // whatever they spell.
                position = past_construct(p, end);
                if (position == nullptr) return last_column >= 0;
                continue;
            }

            const unsigned char* local = p + 1 + plen;
            if (local + 1 >= end || !name_at(p + 1, end, prefix(), {})) {
                position = p + 1;
                continue;
            }

            if (local[0] == 'r') {
                if (local + 3 < end && local[1] == 'o' && local[2] == 'w' && is_row_delimiter(local[3])) {
                    const unsigned char* gt = find(local + 3, end, '>');
                    if (gt == nullptr) return last_column >= 0;
                    if constexpr (Sink::kRowNumbers) {
                        if (sink.counts_rows() && !sink.row_start(row_number_of(local + 3, gt[-1] == '/' ? gt - 1 : gt))) {
                            return false;
                        }
                    }
                    if (gt[-1] == '/') {
                        sink.end_row();
                        last_column = -1;
                    }
                    position = gt + 1;
                } else {
                    position = p + 1;
                }
                continue;
            }

            if (local[0] != 'c' || !is_name_end(local[1])) {
                position = p + 1;
                continue;
            }

            const unsigned char* gt = find(local + 1, end, '>');
            if (gt == nullptr) return last_column >= 0;
            const bool self_closing = gt[-1] == '/';
            int64_t reference = -1;
            CellType type = CellType::number;
            uint32_t style = 0;

            // Attribute names are not delimited: an 'r' or 't' followed by '='
            // outside a skipped value is taken as that attribute.
            const unsigned char* c = local + 1;
            while (c + 1 < gt) {
                if constexpr (Sink::kStyles) {
                    // Only the quote and digits are passed over, so that the
                    // walk finds every 'r' and 't' that it finds without
                    // reading styles, malformed values included.
                    const unsigned char* quote = nullptr;
                    if (c[0] == 's' && sink.reads_styles()) {
                        if (c[1] == '=') {
                            if (c + 2 < gt && (c[2] == '"' || c[2] == '\'')) quote = c + 2;
                        } else if (is_space(c[1]) && is_space(c[-1])) {
                            quote = attribute_quote(c + 1, gt);
                        }
                    }
                    if (quote != nullptr) {
                        const unsigned char* l = quote + 1;
                        uint64_t index = 0;
                        for (; l < gt && *l >= '0' && *l <= '9'; ++l) {
                            if (index <= UINT32_MAX) index = index * 10 + uint64_t(*l - '0');
                        }
                        style = index <= UINT32_MAX ? uint32_t(index) : UINT32_MAX;
                        c = l;
                        continue;
                    }
                }
                // The attribute's opening quote (the byte after '=', whatever
                // it is, where nothing stands around '='), or null.
                const unsigned char* opening = nullptr;
                if (c[0] == 'r' || c[0] == 't') {
                    if (c[1] == '=') {
                        opening = c + 2;
                    } else if (is_space(c[1]) && is_space(c[-1])) [[unlikely]] {
                        opening = attribute_quote(c + 1, gt);
                    }
                }
                if (opening != nullptr) {
                    const unsigned char quote = *opening;
                    const unsigned char* value = opening + 1;
                    if (c[0] == 'r') {
                        if (value >= gt) {
                            reference = -1;
                            break;
                        }
                        uint32_t column = 0;
                        const unsigned char* l = value;
                        // Letters in either case: writers differ, readers take both.
                        for (; l < gt && uint32_t((*l | 0x20) - 'a') < 26; ++l) {
                            if (column <= kMaxColumns) column = column * 26 + uint32_t((*l | 0x20) - 0x60);
                        }
                        reference = column <= kMaxColumns ? int64_t(column) - 1 : -1;
                        if (l >= gt) break;
                        const unsigned char* q = find(l, gt, quote);
                        if (q == nullptr) break;
                        c = q + 1;
                    } else {
                        if (value >= gt) break;
                        const unsigned char* q = find(value, gt, quote);
                        const unsigned char first = *value;
                        if (first == 's' && q == value + 1) {
                            type = CellType::shared;
                        } else if (first == 's' && q == value + 3 && value[1] == 't' && value[2] == 'r') {
                            type = CellType::str;
                        } else if (first == 'b') {
                            type = CellType::boolean;
                        } else if (first == 'n' && q == value + 1) {
                            type = CellType::number;
                        } else if (Sink::kErrors && first == 'e' && q == value + 1) {
                            type = CellType::error;
                        } else {
                            type = CellType::other;
                        }
                        if (q == nullptr) break;
                        c = q + 1;
                    }
                    continue;
                }
                ++c;
            }

            // A self-closed cell holds nothing: the sink reads no value, and
            // the scan goes on past it.
            if (self_closing) position = gt + 1;
            // The value's reading inlined into the sink's cell: as a lambda
            // of its own it was called once per cell (bench b: 4% more
            // instructions).
            if (!sink.cell(reference, last_column, self_closing, position,
                           [&]() __attribute__((always_inline)) { return cell_value(gt, type, style); })) {
                return false;
            }
        }
        return last_column >= 0;
    }
};


template <bool Prefixed, class Sink>
void run_scanner(const ChunkTask& task, Sink& sink, const unsigned char* start, const unsigned char* end,
                 const ScanOptions& options) {
    Scanner<Prefixed, Sink> scanner{sink, task.strings, Prefixed ? task.prefix : std::string_view(), end,
                                    options.indices_only_from_table};
    scanner.run(start);
    sink.finish(scanner);
}

template <class Sink>
void run_scanner(const ChunkTask& task, Sink& sink, const unsigned char* start, const unsigned char* end,
                 const ScanOptions& options) {
    if (task.prefix.empty()) {
        run_scanner<false>(task, sink, start, end, options);
    } else {
        run_scanner<true>(task, sink, start, end, options);
    }
}

template <Mode M>
void run_scanner(const ChunkTask& task, std::string& out, const unsigned char* start, const unsigned char* end,
                 const ScanOptions& options, RowTally& tally) {
    CsvSink<M> sink{out, options, tally};
    run_scanner(task, sink, start, end, options);
}

}  // namespace
}  // namespace sheetmill

namespace sheetmill {

// The typed cells' scan, in a file of its own.
void scan_cells(const ChunkTask& task, std::string& out, const unsigned char* start, const unsigned char* end,
                const ScanOptions& options);

}  // namespace sheetmill
