// A worksheet's rows put in the order of their numbers, in two reads of its
// XML: the first holds the row elements that go back (whose number does not
// pass an earlier element's), the second writes every row element once, in
// ascending order, those held joined to the element of their number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "scan/chunk_scanner.h"
#include "xml/xml_names.h"

namespace sheetmill {

// A row start tag's `r` as a row number: a whole number from 1 to kMaxRows,
// else 0. [p, gt) holds the attributes, after the element's name. Shared by
// the scanner and the reordering reads, so that both number rows alike.
inline uint32_t row_number_of(const unsigned char* p, const unsigned char* gt) {
    while (p < gt) {
        while (p < gt && is_xml_space(*p)) ++p;
        const unsigned char* name = p;
        while (p < gt && *p != '=' && !is_xml_space(*p)) ++p;
        const bool is_r = p == name + 1 && *name == 'r';
        while (p < gt && is_xml_space(*p)) ++p;
        if (p >= gt || *p != '=') return 0;
        ++p;
        while (p < gt && is_xml_space(*p)) ++p;
        if (p >= gt || (*p != '"' && *p != '\'')) return 0;
        const unsigned char quote = *p++;
        const unsigned char* value = p;
        while (p < gt && *p != quote) ++p;
        if (p >= gt) return 0;
        if (is_r) {
            uint64_t number = 0;
            for (const unsigned char* d = value; d < p; ++d) {
                if (*d < '0' || *d > '9' || number > kMaxRows) return 0;
                number = number * 10 + uint64_t(*d - '0');
            }
            return number <= kMaxRows ? uint32_t(number) : 0;
        }
        ++p;
    }
    return 0;
}

// The most bytes that held rows may take (their cells' XML and 64 bytes per
// row number): a sheet out of order beyond that is refused rather than held.
constexpr uint64_t kMaxHeldRowBytes = uint64_t(64) << 20;

// What the two reads share. Row numbers are as the scanner reads them: the
// `r` attribute when it is a whole number from 1 to kMaxRows, else the
// previous element's number plus one.
struct RowOrder {
    // Held: the content (between start and end tag) of the elements that go
    // back, by number, joined in document order.
    std::map<uint64_t, std::string> held;
    uint64_t held_bytes = 0;
    bool too_large = false;  // the held rows passed kMaxHeldRowBytes; nothing more is held
    // Where the read is: the previous element's number and the highest yet.
    uint64_t previous = 0;
    uint64_t top = 0;
    // Merge: the held rows below this number have been written.
    uint64_t written_below = 1;
};

// First read, window by window in document order, each cut at row starts
// (the first window's bytes before its first row are passed over): holds
// the elements that go back. Sets too_large, and returns false, once they
// pass the limit. Reads no byte outside [begin, end).
bool hold_rows_back(const unsigned char* begin, const unsigned char* end, std::string_view prefix, RowOrder& order,
                    uint64_t limit = kMaxHeldRowBytes);

// Starts the second read: the place is reset, the held rows kept.
void restart_rows(RowOrder& order);

// Second read, the same windows again: appends to `out` the window's XML
// with every row start tag written as `<row r="N">` (prefixed), held rows
// whose numbers fall before an element's written before it, those of its
// number joined before its end tag, and the elements that go back left out.
// With `last`, the held rows not yet written follow. Markup between rows is
// kept. Reads no byte outside [begin, end).
void merge_rows(const unsigned char* begin, const unsigned char* end, std::string_view prefix, RowOrder& order,
                bool last, std::string& out);

}  // namespace sheetmill
