/*
 * Puts rows back in ascending order when their numbers go down or repeat, using two passes over
 * the same bytes. hold_rows_back collects, keyed by number and within a byte limit, the content of
 * each row whose number is not above the highest seen so far. restart_rows resets the numbering
 * but keeps what was held. merge_rows then copies the bytes again, rewriting each row that raises
 * the highest number. Before such a row it places the lower held rows, and it appends held content
 * of the row's own number, while the held rows themselves are dropped.
 */
#include "scan/row_order.h"

#include "xml/char_data.h"
#include "scan/chunk_scanner.h"
#include "xml/xml_names.h"

namespace sheetmill {
namespace {

// Each held number costs a map node besides its text.
constexpr uint64_t kHeldRowOverhead = 64;

// The next '<' at or after p that starts a tag, or null.
const unsigned char* next_tag(const unsigned char* p, const unsigned char* end) {
    for (;;) {
        p = find_byte(p, end, '<');
        if (p == nullptr) return nullptr;
        if (size_t(end - p) >= 2 && (p[1] == '!' || p[1] == '?')) {
            // The scanner reads no rows there either.
            p = past_construct(p, end);
            if (p == nullptr) return nullptr;
            continue;
        }
        return p;
    }
}

bool row_start_at(const unsigned char* p, const unsigned char* end, std::string_view prefix) {
    // after is the byte past '<', the prefix and "row". It is bounds-checked before anything is
    // compared, so reading the delimiter stays inside the bytes.
    const unsigned char* after = p + 1 + prefix.size() + 3;
    return after < end && name_at(p + 1, end, prefix, "row") && is_row_delimiter(*after);
}

bool row_end_at(const unsigned char* p, const unsigned char* end, std::string_view prefix) {
    const unsigned char* after = p + 2 + prefix.size() + 3;
    // Unlike a start tag, an end tag's name may be followed only by '>' or white space.
    return after < end && p[1] == '/' && name_at(p + 2, end, prefix, "row") && (*after == '>' || is_xml_space(*after));
}

// The next row start at or after p, or end.
const unsigned char* next_row(const unsigned char* p, const unsigned char* end, std::string_view prefix) {
    while (p < end) {
        const unsigned char* tag = next_tag(p, end);
        if (tag == nullptr) return end;
        if (row_start_at(tag, end, prefix)) return tag;
        p = tag + 1;
    }
    return end;
}

// One row element: its content [content, content_end), the bytes after its
// end tag (or where it stops without one) up to the next row start
// [after, next), and its number.
struct RowElement {
    const unsigned char* content;
    const unsigned char* content_end;
    const unsigned char* after;
    const unsigned char* next;
    uint64_t number;
};

// The element whose start tag begins at `start`, numbered after `previous`.
RowElement element_at(const unsigned char* start, const unsigned char* end, std::string_view prefix,
                      uint64_t previous) {
    RowElement element{end, end, end, end, 0};
    const unsigned char* name_end = start + 1 + prefix.size() + 3;
    const unsigned char* gt = find_byte(name_end, end, '>');
    // The number is read from the attributes before '>' (or before a self-closing '/'). When
    // row_number_of gives 0 the row is numbered previous + 1, so after row 7 an unnumbered row
    // counts as 8.
    const uint32_t number = row_number_of(name_end, gt == nullptr ? end : (gt[-1] == '/' ? gt - 1 : gt));
    element.number = number != 0 ? number : previous + 1;
    // With no '>' every field stays at end, which stops the callers' loops.
    if (gt == nullptr) return element;
    if (gt[-1] == '/') {
        element.content = element.content_end = element.after = gt + 1;
    } else {
        element.content = gt + 1;
        // next_tag skips comments, processing instructions and CDATA, so a row tag inside them
        // neither ends nor splits this row.
        for (const unsigned char* p = gt + 1; p < end;) {
            const unsigned char* tag = next_tag(p, end);
            if (tag == nullptr) break;
            if (row_end_at(tag, end, prefix)) {
                element.content_end = tag;
                const unsigned char* close = find_byte(tag, end, '>');
                element.after = close == nullptr ? end : close + 1;
                break;
            }
            if (row_start_at(tag, end, prefix)) {
                // No end tag: the element stops where the next one starts.
                element.content_end = element.after = tag;
                break;
            }
            p = tag + 1;
        }
    }
    element.next = next_row(element.after, end, prefix);
    return element;
}

void append_range(std::string& out, const unsigned char* begin, const unsigned char* end) {
    out.append(reinterpret_cast<const char*>(begin), size_t(end - begin));
}

void append_start(std::string& out, std::string_view prefix, uint64_t number) {
    out += '<';
    out += prefix;
    out += "row r=\"";
    out += std::to_string(number);
    out += "\">";
}

void append_end(std::string& out, std::string_view prefix) {
    out += "</";
    out += prefix;
    out += "row>";
}

// The held rows numbered below `limit` not yet written, as elements of their own.
void write_held_below(RowOrder& order, uint64_t limit, std::string_view prefix, std::string& out) {
    // Starting at written_below skips rows already written, whether on their own or joined into
    // the row of their own number.
    for (auto it = order.held.lower_bound(order.written_below); it != order.held.end() && it->first < limit; ++it) {
        append_start(out, prefix, it->first);
        out += it->second;
        append_end(out, prefix);
    }
    // written_below never moves back, so no held row is written twice.
    order.written_below = std::max(order.written_below, limit);
}

}  // namespace

bool hold_rows_back(const unsigned char* begin, const unsigned char* end, std::string_view prefix, RowOrder& order,
                    uint64_t limit) {
    // After the limit has been exceeded, every later call fails at once and held is already empty.
    if (order.too_large) return false;
    for (const unsigned char* p = next_row(begin, end, prefix); p < end;) {
        const RowElement element = element_at(p, end, prefix, order.previous);
        order.previous = element.number;
        // A number at or below top goes back or repeats. For rows 1, 3, 2, 3, the 2 and the second
        // 3 are held, and top ends at 3.
        if (element.number <= order.top) {
            auto [it, fresh] = order.held.try_emplace(element.number);
            const size_t length = size_t(element.content_end - element.content);
            // The node overhead is charged only for a new number, since repeats extend one entry.
            order.held_bytes += length + (fresh ? kHeldRowOverhead : 0);
            if (order.held_bytes > limit) {
                order.too_large = true;
                order.held.clear();
                return false;
            }
            it->second.append(reinterpret_cast<const char*>(element.content), length);
        } else {
            order.top = element.number;
        }
        p = element.next;
    }
    return true;
}

// held and held_bytes are kept, so merge_rows can replay the same rows with the numbering started
// over.
void restart_rows(RowOrder& order) {
    order.previous = 0;
    order.top = 0;
    order.written_below = 1;
}

void merge_rows(const unsigned char* begin, const unsigned char* end, std::string_view prefix, RowOrder& order,
                bool last, std::string& out) {
    const unsigned char* p = next_row(begin, end, prefix);
    append_range(out, begin, p);
    while (p < end) {
        const RowElement element = element_at(p, end, prefix, order.previous);
        order.previous = element.number;
        // For rows 1, 3, 2, 3 held as above, row 1 is written first. Row 3 then writes held row 2
        // as its own element, followed by itself with the second 3's content appended. The later 2
        // and 3 add only their trailing bytes.
        if (element.number > order.top) {
            order.top = element.number;
            write_held_below(order, element.number, prefix, out);
            // The start tag is rebuilt with the r attribute alone, so the row's other attributes
            // are not copied.
            append_start(out, prefix, element.number);
            append_range(out, element.content, element.content_end);
            const auto joined = order.held.find(element.number);
            if (joined != order.held.end()) out += joined->second;
            append_end(out, prefix);
            // Moving past this number stops its already-joined held content from being written
            // again.
            order.written_below = element.number + 1;
        }
        // The bytes between rows are copied for every row, whether the row was kept or dropped.
        append_range(out, element.after, element.next);
        p = element.next;
    }
    // On the last range, every held row numbered at or above written_below is written after the
    // final row.
    if (last) write_held_below(order, UINT64_MAX, prefix, out);
}

}  // namespace sheetmill
