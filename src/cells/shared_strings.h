// The shared-string table of a workbook, built in one forward pass over the
// inflated xl/sharedStrings.xml without a document tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "archive/zip.h"

namespace sheetmill {

struct StringSpan {
    uint32_t offset;  // into SharedStrings::pool
    uint32_t length;
};

// The item texts back to back. The parser makes it out of the inflated member
// itself, moving each text down over the markup already read, so the texts
// cost neither a second buffer nor a second set of fresh pages; append() grows
// it for tables built by hand.
class TextPool {
public:
    TextPool() = default;
    // Takes the buffer; its first `used` bytes are the pool.
    TextPool(ByteBuffer buffer, size_t used) : bytes_(std::move(buffer.bytes)), size_(used), capacity_(buffer.size) {}

    const unsigned char* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    void append(const void* text, size_t length);
    // Gives the pages past the texts back to the system. The markup the texts
    // were moved over is a tenth or more of a member; kept resident, it would
    // cost that much while the CSV is made.
    void release_unused();

private:
    std::unique_ptr<unsigned char[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Item n's text is pool[spans[n].offset, + spans[n].length), raw XML character
// data (references undecoded, white space kept). The spans tile the pool in
// order. The member's size comes from a 32-bit field, so 32 bits suffice.
// Read-only once built: any number of threads may look items up at once.
struct SharedStrings {
    TextPool pool;
    std::vector<StringSpan> spans;
    // Set when the texts would pass the pool limit (by default what 32-bit
    // offsets reach); the table then holds the items before the one that would.
    bool too_large = false;
    // Set when an item's text passes the item limit; likewise.
    bool item_too_long = false;
};

// Builds the table from the inflated member (which need not end in a zero
// byte). Each <si> or <si ...> item with a matching </si> gets one span, in
// document order, so an empty item keeps the numbering of those after it. An
// item's text is all its <t> runs joined, at any depth, except those inside
// phonetic <rPh> runs; CDATA sections in a run are part of it, kept as raw
// text meaning the same. Line ends are normalised run by run, where runs are
// joined (a single run keeps its raw line ends, which the field writer
// normalises). `prefix` is the namespace prefix of the member's root
// element ("" for none) and is expected on every element name. Malformed
// input ends the pass quietly, keeping the items completed before it; so do
// texts passing `pool_limit` bytes, setting too_large, and an item passing
// `item_limit` bytes, setting item_too_long. Throws only std::bad_alloc.
// The table takes the member's buffer and keeps the texts in it; `prefix` may
// point into the member.
SharedStrings parse_shared_strings(ByteBuffer xml, std::string_view prefix = {}, uint64_t pool_limit = UINT32_MAX,
                                   uint64_t item_limit = UINT64_MAX);

// The same from bytes the caller keeps: they are copied first.
SharedStrings parse_shared_strings(const unsigned char* xml, size_t xml_size, std::string_view prefix = {},
                                   uint64_t pool_limit = UINT32_MAX, uint64_t item_limit = UINT64_MAX);

// Gathers the text of one string item (a shared-string <si> or an inline <is>)
// lying in [begin, end): every text run and CDATA section of its <t>
// elements, phonetic runs left out, passed in document order, raw, to
// `emit(const unsigned char*, size_t, bool cdata)`. Never reads outside the
// range.
template <class Emit>
void gather_item_text(const unsigned char* begin, const unsigned char* end, std::string_view prefix, Emit&& emit);

}  // namespace sheetmill

#include "cells/item_text.inl"
