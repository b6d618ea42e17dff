// Element names as the byte scanners see them: an optional namespace prefix
// (taken from the member's root element) followed by the local name.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "xml/char_data.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sheetmill {

// Longest prefix honoured, colon included; a root element with a longer
// prefix is treated as unprefixed.
constexpr size_t kMaxPrefixLength = 32;

// Returns the namespace prefix of the first element of an XML document,
// including its colon ("x:" for <x:worksheet ...>), or an empty view when the
// root element has none. The XML declaration, processing instructions,
// comments and DOCTYPE before the root are passed over. The view points into
// `xml`.
std::string_view root_prefix(const unsigned char* xml, size_t size);

// The '<' that starts the root element of an XML document, past the XML
// declaration, processing instructions, comments and DOCTYPE; null when the
// bytes end before one.
const unsigned char* root_start(const unsigned char* xml, size_t size);

// Whether root_prefix's answer for these bytes holds for any longer document
// starting with them: the root element was found, and its name ended, held a
// colon or passed the longest prefix, before the bytes ran out.
bool root_prefix_settled(const unsigned char* xml, size_t size);

// The spreadsheet main namespace, transitional and strict (ISO).
inline constexpr std::string_view kMainNamespaces[] = {
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "http://purl.oclc.org/ooxml/spreadsheetml/main",
};

// The '>' that ends the start tag whose name starts at p; quoted attribute
// values may hold '>'. Null when the tag does not end before end.
const unsigned char* start_tag_end(const unsigned char* p, const unsigned char* end);

// The prefixes (colon included, "" for the default namespace) that the
// start tag at `root` (its '<') binds to the spreadsheet main namespace, in
// the order declared, read up to the tag's end or to `end`; a prefix longer
// than kMaxPrefixLength is passed over. `fallback` alone when it binds none,
// as bare test sheets and some writers' parts do. Some parts (Excel 4 macro
// sheets) put their root element in another namespace than their cells.
std::vector<std::string> main_prefixes(const unsigned char* root, const unsigned char* end, std::string_view fallback);

// The first of main_prefixes.
std::string declared_main_prefix(const unsigned char* root, const unsigned char* end, std::string_view fallback);

// True when the bytes at p are `prefix` followed by `name`, all before end.
// Names are a few bytes long and usually constants: plain loops let the
// compiler unroll them, where a memcmp call would dominate a tag's cost.
[[gnu::always_inline]] inline bool name_at(const unsigned char* p, const unsigned char* end, std::string_view prefix,
                    std::string_view name) {
    const size_t total = prefix.size() + name.size();
    if (size_t(end - p) < total) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (p[i] != static_cast<unsigned char>(prefix[i])) return false;
    }
    p += prefix.size();
    for (size_t i = 0; i < name.size(); ++i) {
        if (p[i] != static_cast<unsigned char>(name[i])) return false;
    }
    return true;
}

// First `byte` in [p, end), or null. Markup puts a few to a few dozen bytes
// between the bytes searched for, so the first 64 bytes are tested inline,
// 16 at a time, before handing longer runs to memchr; no load reaches past end.
[[gnu::always_inline]] inline const unsigned char* find_byte(const unsigned char* p, const unsigned char* end, unsigned char byte) {
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(static_cast<char>(byte));
    for (int k = 0; k < 4 && end - p >= 16; ++k, p += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
        if (mask != 0) return p + __builtin_ctz(mask);
    }
#endif
    // Under 16 bytes (an attribute's closing quote) a loop costs less than
    // the call.
    if (end - p < 16) {
        for (; p < end; ++p) {
            if (*p == byte) return p;
        }
        return nullptr;
    }
    return static_cast<const unsigned char*>(std::memchr(p, byte, size_t(end - p)));
}

// Bytes in the end tag "</" prefix name ">".
[[gnu::always_inline]] inline size_t end_tag_length(std::string_view prefix, std::string_view name) {
    return 3 + prefix.size() + name.size();
}

// The end tag "</" prefix name ">" at p, wholly before limit? (p <= limit)
[[gnu::always_inline]] inline bool end_tag_at(const unsigned char* p, const unsigned char* limit, std::string_view prefix,
                       std::string_view name) {
    const size_t length = end_tag_length(prefix, name);
    return size_t(limit - p) >= length && p[0] == '<' && p[1] == '/' && name_at(p + 2, limit, prefix, name) &&
           p[length - 1] == '>';
}

// First end tag "</" prefix name ">" at or after `from` and outside CDATA
// sections, or null (also when a CDATA section has no end).
inline const unsigned char* find_end_tag(const unsigned char* from, const unsigned char* limit,
                                         std::string_view prefix, std::string_view name) {
    for (const unsigned char* p = from; (p = find_byte(p, limit, '<')) != nullptr; ++p) {
        if (end_tag_at(p, limit, prefix, name)) return p;
        if (cdata_at(p, limit)) {
            const unsigned char* close = cdata_end(p + kCdataOpen.size(), limit);
            if (close == nullptr) return nullptr;
            p = close + 2;
        }
    }
    return nullptr;
}

// Bytes that may end an element's name in a start tag: XML white space
// (blank, tab, LF, CR), '/' or '>'. One bit test on a 64-bit mask with
// exactly the bits 0x09, 0x0A, 0x0D, 0x20, 0x2F and 0x3E set.
[[gnu::always_inline]] inline bool is_name_end(unsigned char c) {
    return c <= 0x3E && ((0x4000800100002600ULL >> c) & 1) != 0;
}

// Bytes that may follow a row element's name: those that end any name.
inline bool is_row_delimiter(unsigned char c) { return is_name_end(c); }

// XML white space.
[[gnu::always_inline]] inline bool is_xml_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// At p (before end), an attribute's '=' with any white space before and after
// it, then its opening quote? Returns the position of the quote, or null.
inline const unsigned char* attribute_quote(const unsigned char* p, const unsigned char* end) {
    while (p < end && is_xml_space(*p)) ++p;
    if (p >= end || *p != '=') return nullptr;
    ++p;
    while (p < end && is_xml_space(*p)) ++p;
    return p < end && (*p == '"' || *p == '\'') ? p : nullptr;
}

}  // namespace sheetmill
