#include "sheet/chunk_scanner.h"

#include <cstring>

#include "sheet/char_data.h"
#include "sheet/csv_field.h"
#include "sheet/dates.h"
#include "sheet/xml_names.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sheetmill {
namespace {

// Columns A (1) to XFD (16384), the sheet's limit; larger references count as none.
constexpr uint32_t kMaxColumns = 16384;

// `number` is a cell without a type or of type "n": the only values that a
// date format turns into dates.
enum class CellType : unsigned char { number, other, shared, str, boolean };

// The '<' that ends a value's text, as find_byte, also telling whether the
// text is plain: free of every byte that a CSV field may have to decode or
// quote (all at most 0x2C, or '_'). The search loads those bytes anyway, so
// most numbers skip the field's own prescan.
[[gnu::always_inline]] inline const unsigned char* find_text_end(const unsigned char* p, const unsigned char* end,
                                                                 bool& plain) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i highest = _mm_set1_epi8(0x2C);
    const __m128i underscore = _mm_set1_epi8('_');
    for (; end - p >= 16; p += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned found = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lt)));
        const unsigned special = unsigned(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(block, highest), block), _mm_cmpeq_epi8(block, underscore))));
        if (found != 0) {
            if ((special & ((found & -found) - 1)) != 0) plain = false;
            return p + __builtin_ctz(found);
        }
        if (special != 0) plain = false;
    }
#endif
    for (; p < end; ++p) {
        if (*p == '<') return p;
        if (*p <= 0x2C || *p == '_') plain = false;
    }
    return nullptr;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

const unsigned char* skip_space(const unsigned char* p, const unsigned char* end) {
    while (p < end && is_space(*p)) ++p;
    return p;
}

// strtoul(base 10) over [s, e): leading white space and a sign accepted,
// reading stops at the first non-digit, too large saturates. The text is
// followed by '<' in the buffer, so strtoul itself would stop there too.
uint64_t parse_index(const unsigned char* s, const unsigned char* e) {
    while (s < e && (*s == ' ' || (*s >= '\t' && *s <= '\r'))) ++s;
    bool negative = false;
    if (s < e && (*s == '+' || *s == '-')) {
        negative = *s == '-';
        ++s;
    }
    uint64_t value = 0;
    for (; s < e && *s >= '0' && *s <= '9'; ++s) {
        const uint64_t digit = uint64_t(*s - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return negative ? uint64_t(0) - value : value;
}

// Nearly every sheet has no prefix: instantiated with Prefixed false, every
// name test compiles to plain byte compares with no prefix to skip. Likewise
// only a scan with Options reads the cells' style attribute (for dates) and
// watches its output's size (for a limit): a scan that writes values as
// stored, without a limit, pays for neither.
template <bool Prefixed, bool Options>
struct Scanner {
    std::string& out;
    const SharedStrings* strings;
    std::string_view given_prefix;
    const unsigned char* end;
    const ScanOptions& options;
    std::string scratch;  // joins the pieces of a rich inline string or a value; reused across cells

    std::string_view prefix() const { return Prefixed ? given_prefix : std::string_view(); }

    // The start tag of `name` at p ('<' included), followed by one of the
    // bytes in `delimiters`? Returns the position after the name, or null.
    const unsigned char* open_tag(const unsigned char* p, std::string_view name, std::string_view delimiters) const {
        const unsigned char* after = p + 1 + prefix().size() + name.size();
        if (after >= end || *p != '<' || !name_at(p + 1, end, prefix(), name)) return nullptr;
        for (const char d : delimiters) {
            if (*after == static_cast<unsigned char>(d)) return after;
        }
        return nullptr;
    }

    // At the end tag of a cell's value element: returns the position after it
    // and the cell's own end tag when they follow as usual, or `p` otherwise,
    // so that the common cell costs no further tag searches.
    const unsigned char* past_end_tags(const unsigned char* p, std::string_view name) const {
        if (!end_tag_at(p, end, prefix(), name)) return p;
        const unsigned char* c = p + end_tag_length(prefix(), name);
        return end_tag_at(c, end, prefix(), "c") ? c + end_tag_length(prefix(), "c") : c;
    }

    void write_shared(const unsigned char* s, const unsigned char* e) {
        if (strings == nullptr || strings->spans.empty()) {
            append_csv_field(out, s, size_t(e - s));  // no table: the index itself
            return;
        }
        const uint64_t index = parse_index(s, e);
        if (index >= strings->spans.size()) return;
        const StringSpan span = strings->spans[index];
        append_csv_text(out, strings->pool.data() + span.offset, span.length);
    }

    // [begin, close) is the content of an <is> element.
    void write_inline(const unsigned char* begin, const unsigned char* close) {
        const unsigned char* first = nullptr;
        size_t first_length = 0;
        int runs = 0;
        // A single text run is written from the sheet itself; joined runs,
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
            append_csv_text(out, first, first_length);
        } else if (runs > 0) {
            append_csv_text(out, reinterpret_cast<const unsigned char*>(scratch.data()), scratch.size());
        }
    }

    // The kind of date the cell's style shows, when its value is to be
    // written as a date.
    DateKind date_kind(uint32_t style) const {
        if (style >= options.date_kind_count) return DateKind::none;
        return static_cast<DateKind>(options.date_kinds[style]);
    }

    // Handles the content of a cell whose start tag ended at gt. Returns where
    // the scan goes on, or null to stop the chunk.
    [[gnu::always_inline]] const unsigned char* cell_value(const unsigned char* gt, CellType type, uint32_t style) {
        const unsigned char* v = skip_space(gt + 1, end);
        if (const unsigned char* after = open_tag(v, "f", " >/")) {
            // A formula's text holds no '<', so its end tag is the next tag.
            const unsigned char* fgt = find_byte(after, end, '>');
            if (fgt == nullptr) return nullptr;
            if (fgt[-1] != '/') {
                const unsigned char* close = find_byte(fgt + 1, end, '<');
                if (close == nullptr) return nullptr;
                fgt = find_byte(close, end, '>');
                if (fgt == nullptr) return nullptr;
            }
            v = skip_space(fgt + 1, end);
        }
        if (const unsigned char* after = open_tag(v, "v", ">")) {
            const unsigned char* s = after + 1;
            bool plain = true;
            const unsigned char* e = find_text_end(s, end, plain);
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
            if constexpr (Options) {
                if (type == CellType::number) {
                    const DateKind kind = date_kind(style);
                    if (kind != DateKind::none && append_iso_date(out, s, size_t(e - s), kind, options.date1904)) {
                        return past_end_tags(close, "v");
                    }
                }
            }
            switch (type) {
                case CellType::shared: write_shared(s, e); break;
                case CellType::boolean:
                    if (*s == '1') {
                        out.append("TRUE", 4);
                    } else {
                        out.append("FALSE", 5);
                    }
                    break;
                case CellType::str:
                case CellType::number:
                case CellType::other:
                    if (plain) {
                        out.append(reinterpret_cast<const char*>(s), size_t(e - s));
                    } else if (type == CellType::str) {
                        append_csv_text(out, s, size_t(e - s));
                    } else {
                        append_csv_field(out, s, size_t(e - s));
                    }
                    break;
            }
            return past_end_tags(close, "v");
        }
        if (const unsigned char* after = open_tag(v, "is", " >")) {
            const unsigned char* igt = find_byte(after, end, '>');
            if (igt == nullptr) return nullptr;
            if (igt[-1] == '/') return igt + 1;
            const unsigned char* close = find_end_tag(igt + 1, end, prefix(), "is");
            if (close == nullptr) return nullptr;
            write_inline(igt + 1, close);
            return past_end_tags(close, "is");
        }
        return v;
    }

    void run(const unsigned char* position) {
        const size_t plen = prefix().size();
        int64_t last_column = -1;
        while (position < end) {
            const unsigned char* p = find_byte(position, end, '<');
            if (p == nullptr || p + 2 >= end) return;

            if (p[1] == '/') {
                const unsigned char* after = p + 2 + plen + 3;
                if (after < end && name_at(p + 2, end, prefix(), "row") && (*after == '>' || is_space(*after))) {
                    out.push_back('\n');
                    last_column = -1;
                    position = after;
                    if (Options && out.size() > options.output_limit) return;
                } else {
                    position = p + 1;
                }
                continue;
            }

            const unsigned char* local = p + 1 + plen;
            if (local + 1 >= end || !name_at(p + 1, end, prefix(), {})) {
                position = p + 1;
                continue;
            }

            if (local[0] == 'r') {
                if (local + 3 < end && local[1] == 'o' && local[2] == 'w' && is_row_delimiter(local[3])) {
                    const unsigned char* gt = find_byte(local + 3, end, '>');
                    if (gt == nullptr) return;
                    if (gt[-1] == '/') {
                        out.push_back('\n');
                        last_column = -1;
                    }
                    position = gt + 1;
                } else {
                    position = p + 1;
                }
                continue;
            }

            if (local[0] != 'c' || (local[1] != ' ' && local[1] != '>')) {
                position = p + 1;
                continue;
            }

            const unsigned char* gt = find_byte(local + 1, end, '>');
            if (gt == nullptr) return;
            const bool self_closing = gt[-1] == '/';
            int64_t reference = -1;
            CellType type = CellType::number;
            uint32_t style = 0;

            // Attribute names are not delimited: an 'r' or 't' followed by '='
            // outside a skipped value is taken as that attribute.
            const unsigned char* c = local + 1;
            while (c + 1 < gt) {
                if constexpr (Options) {
                    // Only the quote and digits are passed over, so that the
                    // walk finds every 'r' and 't' that it finds without
                    // reading styles, malformed values included.
                    if (c[0] == 's' && c[1] == '=' && c + 2 < gt && (c[2] == '"' || c[2] == '\'')) {
                        const unsigned char* l = c + 3;
                        uint64_t index = 0;
                        for (; l < gt && *l >= '0' && *l <= '9'; ++l) {
                            if (index <= UINT32_MAX) index = index * 10 + uint64_t(*l - '0');
                        }
                        style = index <= UINT32_MAX ? uint32_t(index) : UINT32_MAX;
                        c = l;
                        continue;
                    }
                }
                if ((c[0] == 'r' || c[0] == 't') && c[1] == '=') {
                    const unsigned char quote = c[2];
                    const unsigned char* value = c + 3;
                    if (c[0] == 'r') {
                        if (value >= gt) {
                            reference = -1;
                            break;
                        }
                        uint32_t column = 0;
                        const unsigned char* l = value;
                        for (; l < gt && *l >= 'A' && *l <= 'Z'; ++l) {
                            if (column <= kMaxColumns) column = column * 26 + uint32_t(*l - 0x40);
                        }
                        reference = column <= kMaxColumns ? int64_t(column) - 1 : -1;
                        if (l >= gt) break;
                        const unsigned char* q = find_byte(l, gt, quote);
                        if (q == nullptr) break;
                        c = q + 1;
                    } else {
                        if (value >= gt) break;
                        const unsigned char* q = find_byte(value, gt, quote);
                        const unsigned char first = *value;
                        if (first == 's' && q == value + 1) {
                            type = CellType::shared;
                        } else if (first == 's' && q == value + 3 && value[1] == 't' && value[2] == 'r') {
                            type = CellType::str;
                        } else if (first == 'b') {
                            type = CellType::boolean;
                        } else if (first == 'n' && q == value + 1) {
                            type = CellType::number;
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

            const int64_t column = reference >= 0 ? reference : last_column + 1;
            if (last_column < 0) {
                out.append(size_t(column), ',');
            } else if (column > last_column) {
                out.append(size_t(column - last_column), ',');
            }
            last_column = column;
            // Gaps alone can make a row of a few bytes thousands of bytes long.
            if (Options && out.size() > options.output_limit) return;

            if (self_closing) {
                position = gt + 1;
                continue;
            }
            position = cell_value(gt, type, style);
            if (position == nullptr) return;
        }
    }
};

}  // namespace

void scan_chunk(const ChunkTask& task) {
    std::string& out = task.outputs[task.index];
    const unsigned char* start = task.bounds[task.index];
    const unsigned char* end = task.bounds[size_t(task.index) + 1];
    if (start >= end) return;
    out.reserve(out.size() + size_t(end - start) / 2 + 64);
    const ScanOptions defaults;
    const ScanOptions& options = task.options != nullptr ? *task.options : defaults;
    const bool plain =
        (options.date_kinds == nullptr || options.date_kind_count == 0) && options.output_limit == SIZE_MAX;
    if (task.prefix.empty()) {
        if (!plain) {
            Scanner<false, true>{out, task.strings, {}, end, options, {}}.run(start);
        } else {
            Scanner<false, false>{out, task.strings, {}, end, options, {}}.run(start);
        }
    } else {
        if (!plain) {
            Scanner<true, true>{out, task.strings, task.prefix, end, options, {}}.run(start);
        } else {
            Scanner<true, false>{out, task.strings, task.prefix, end, options, {}}.run(start);
        }
    }
}

}  // namespace sheetmill
