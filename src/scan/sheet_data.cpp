/*
 * Finds where a worksheet's rows may stand in XML bytes that arrive in pieces.
 * SheetDataStart::walk keeps an element depth across calls to find the root's sheetData child and
 * the offset of its content, and reports how many leading bytes need not be offered again.
 * SheetDataBody then walks that content, records the spans of comments, processing instructions
 * and CDATA sections in constructs_, and stops at sheetData's end tag. last_row_start and
 * first_row_start skip row starts inside a recorded span, and consume() shifts the spans down as
 * the caller drops bytes from the front.
 */
#include "scan/sheet_data.h"

#include <algorithm>
#include <cstring>

#include "xml/char_data.h"
#include "xml/xml_names.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace sheetmill {
namespace {

constexpr std::string_view kSheetData = "sheetData";

// The first '<' at or after p that may start a comment, a processing
// instruction, a CDATA section or the end tag of sheetData: followed by '!',
// '?', or '/' with 's' after the prefix (`plen` bytes). A '<' too near the end
// for that test is returned too; null when there is none. Rows and cells
// hold none of these, so nearly every block of bytes is passed over with one
// test; the walk runs on the thread that decodes the sheet, ahead of the
// scans, so AVX2 takes 32 bytes at a time where the CPU has it.
[[gnu::target("avx2")]] const unsigned char* find_markup_avx2(const unsigned char* p, const unsigned char* end, size_t plen) {
    // reach is the offset from '<' of the 's' that opens sheetData in its end tag: with prefix
    // "x:", "</x:s" puts 's' at p[4], and reach is 2 + 2 = 4.
    const size_t reach = 2 + plen;
    const __m256i lt = _mm256_set1_epi8('<'), bang = _mm256_set1_epi8('!'), question = _mm256_set1_epi8('?');
    const __m256i slash = _mm256_set1_epi8('/'), s = _mm256_set1_epi8('s');
    // Each pass loads 32 bytes at p, at p + 1 and at p + reach, so it needs 31 + reach bytes past
    // p; the tail is left to the narrower loops.
    while (size_t(end - p) >= 32 + reach) {
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i name = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + reach));
        const __m256i follows =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(next, bang), _mm256_cmpeq_epi8(next, question)),
                            _mm256_and_si256(_mm256_cmpeq_epi8(next, slash), _mm256_cmpeq_epi8(name, s)));
        // A bit is set where a '<' has a wanted byte after it, and the lowest set bit is the first
        // such '<' in document order.
        const unsigned mask = unsigned(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(at, lt), follows)));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 32;
    }
    return p;
}

const unsigned char* find_markup(const unsigned char* p, const unsigned char* end, size_t plen) {
    const size_t reach = 2 + plen;
#if defined(__SSE2__)
    if (__builtin_cpu_supports("avx2")) {
        p = find_markup_avx2(p, end, plen);
        // Room left for a full 32-byte pass means the AVX2 loop stopped on a match. A match it
        // found nearer the end falls through with p on it, and the loops below test the same
        // bytes, so they return it again at once.
        if (size_t(end - p) >= 32 + reach) return p;
    }
    const __m128i lt = _mm_set1_epi8('<'), bang = _mm_set1_epi8('!'), question = _mm_set1_epi8('?');
    const __m128i slash = _mm_set1_epi8('/'), s = _mm_set1_epi8('s');
    // The same test 16 bytes at a time, needing 15 + reach bytes past p.
    while (size_t(end - p) >= 16 + reach) {
        const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i name = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + reach));
        const __m128i follows = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, bang), _mm_cmpeq_epi8(next, question)),
                                             _mm_and_si128(_mm_cmpeq_epi8(next, slash), _mm_cmpeq_epi8(name, s)));
        const unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at, lt), follows)));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p != '<') continue;
        // Too few bytes remain to read p[reach], so this '<' is returned and the caller can decide
        // once more bytes come, rather than passing over a possible end tag.
        if (size_t(end - p) <= reach) return p;
        if (p[1] == '!' || p[1] == '?' || (p[1] == '/' && p[reach] == 's')) return p;
    }
    // No '<' in [p, end) passed the test, so nothing in these bytes ends sheetData's content or
    // opens a construct.
    return nullptr;
}

// True when q holds '<', the prefix, "row" and then a byte that is_row_delimiter accepts; the
// length test keeps that byte, at q[plen + 4], inside the bytes. With prefix "x:", "<x:row " has
// its delimiter at q[6].
bool row_start_at(const unsigned char* q, const unsigned char* end, std::string_view prefix) {
    const size_t plen = prefix.size();
    return size_t(end - q) > plen + 5 && name_at(q + 1, end, prefix, "row") && is_row_delimiter(q[plen + 4]);
}

}  // namespace

// depth_ persists across calls and counts open elements, with the root at 1, so only a start tag
// met at depth 1 can be the root's sheetData child.
SheetDataStart::Step SheetDataStart::walk(const unsigned char* data, size_t size, bool final) {
    const unsigned char* const end = data + size;
    const unsigned char* p = data;
    // An item (tag or construct) that the bytes end in is walked again, whole,
    // with the next bytes.
    const auto wait_at = [&](const unsigned char* at) {
        Step step;
        // With final no later bytes can complete the item, so the walk ends with none instead of
        // asking for more.
        if (final) {
            step.status = Status::none;
        } else {
            step.consumed = size_t(at - data);
        }
        return step;
    };
    for (;;) {
        p = p < end ? static_cast<const unsigned char*>(std::memchr(p, '<', size_t(end - p))) : nullptr;
        if (p == nullptr) return wait_at(end);
        // A '<' as the last byte: its kind depends on the byte after it.
        if (end - p < 2) return wait_at(p);
        const unsigned char* next = nullptr;
        if (p[1] == '?') {
            next = past_terminator(p + 2, end, "?>");
        } else if (p[1] == '!') {
            // Waiting for as many bytes as the CDATA opener lets cdata_at tell a CDATA section
            // from a comment or declaration; with final the tests below run on what is there.
            if (size_t(end - p) < kCdataOpen.size() && !final) return wait_at(p);
            if (size_t(end - p) >= 4 && p[2] == '-' && p[3] == '-') {
                next = past_terminator(p + 4, end, "-->");
            } else if (cdata_at(p, end)) {
                next = past_terminator(p + kCdataOpen.size(), end, "]]>");
            } else {
                next = past_terminator(p + 2, end, ">");
            }
        } else if (p[1] == '/') {
            next = find_byte(p + 2, end, '>');
            if (next == nullptr) return wait_at(p);
            ++next;
            // depth_ 1 means this end tag closes the root, and 0 means no root was seen.
            if (depth_ <= 1) {
                // The root ended (or an end tag came before it): no sheetData.
                Step step;
                step.status = Status::none;
                return step;
            }
            --depth_;
        } else {
            // start_tag_end gives the tag's '>'; a tag that the bytes cut off is walked again
            // whole on the next call.
            const unsigned char* gt = start_tag_end(p + 1, end);
            if (gt == nullptr) return wait_at(p);
            const bool empty = gt[-1] == '/';
            if (depth_ == 0) {
                // The root's start tag decides under which prefixes sheetData counts.
                prefixes_ = main_prefixes(p, end, root_prefix_);
                if (empty) {
                    Step step;
                    step.status = Status::none;
                    return step;
                }
            } else if (depth_ == 1) {
                for (const std::string& prefix : prefixes_) {
                    const unsigned char* after = p + 1 + prefix.size() + kSheetData.size();
                    // after is the byte past the prefix and sheetData; it must lie within the tag
                    // and end the name, so a longer name that starts the same does not match.
                    if (after > gt || !name_at(p + 1, end, prefix, kSheetData) || !is_name_end(*after)) continue;
                    Step step;
                    if (empty) {
                        step.status = Status::none;
                    } else {
                        prefix_ = prefix;
                        step.status = Status::found;
                        // content counts from this call's data, like consumed.
                        step.content = size_t(gt + 1 - data);
                    }
                    return step;
                }
            }
            // An empty-element tag opens nothing, so the depth stays.
            if (!empty) ++depth_;
            next = gt + 1;
        }
        if (next == nullptr) return wait_at(p);
        p = next;
    }
}

void SheetDataBody::walk(const unsigned char* data, size_t size, bool final) {
    // Bytes given before may run further than these (a stored member is
    // offered in windows of its own length): they are known already.
    if (ended_ || limit_ >= size) return;
    const unsigned char* const end = data + size;
    const size_t plen = prefix_.size();
    const unsigned char* p = data + limit_;
    for (;;) {
        const unsigned char* q = find_markup(p, end, plen);
        if (q == nullptr) {
            limit_ = size;
            return;
        }
        const size_t room = size_t(end - q);
        // One byte after '<' is needed to tell what it opens.
        if (room < 2) {
            limit_ = final ? size : size_t(q - data);
            return;
        }
        const unsigned char* close = nullptr;
        if (q[1] == '!' || q[1] == '?') {
            if (room < kCdataOpen.size() && !final) {
                limit_ = size_t(q - data);
                return;
            }
            if (q[1] == '?') {
                close = past_terminator(q + 2, end, "?>");
            } else if (room >= 4 && q[2] == '-' && q[3] == '-') {
                close = past_terminator(q + 4, end, "-->");
            } else if (cdata_at(q, end)) {
                close = past_terminator(q + kCdataOpen.size(), end, "]]>");
            } else {
                // Another declaration holds nothing the scanner skips.
                p = q + 1;
                continue;
            }
            if (close == nullptr) {
                // Not ended yet: the bytes from its start wait for more. One
                // that never ends runs to the end, where the scanner stops.
                if (final) constructs_.emplace_back(size_t(q - data), size);
                limit_ = final ? size : size_t(q - data);
                return;
            }
            // Spans are appended in document order, so constructs_ stays sorted by open, which the
            // binary search in inside_construct needs.
            constructs_.emplace_back(size_t(q - data), size_t(close - data));
            p = close;
            continue;
        }
        if (q[1] == '/') {
            // need covers "</", the prefix, sheetData and one byte after; with prefix "x:" that is
            // 2 + 2 + 9 + 1 = 14.
            const size_t need = 2 + plen + kSheetData.size() + 1;
            if (room < need && !final) {
                limit_ = size_t(q - data);
                return;
            }
            // Only '>' or whitespace may follow the name, so the end tag of another element whose
            // name starts the same is passed over.
            if (room >= need && name_at(q + 2, end, prefix_, kSheetData) && (q[need - 1] == '>' || is_xml_space(q[need - 1]))) {
                ended_ = true;
                // limit_ stops at the end tag, so no row search reaches past it, and later calls
                // return at once.
                limit_ = size_t(q - data);
                return;
            }
        } else if (room <= 2 + plen && !final) {
            limit_ = size_t(q - data);
            return;
        }
        p = q + 1;
    }
}

// Spans (10,20) and (30,40): q = 15 finds (10,20) and 15 < 20, so true; q = 25 finds (10,20) too,
// but 25 is past 20, so false.
bool SheetDataBody::inside_construct(size_t q) const {
    // The last construct that opens at or before q.
    auto it = std::upper_bound(constructs_.begin(), constructs_.end(), q,
                               [](size_t value, const std::pair<size_t, size_t>& span) { return value < span.first; });
    if (it == constructs_.begin()) return false;
    --it;
    return q < it->second;
}

// Searches backward with memrchr, narrowing limit to each '<' that fails; the end passed to
// row_start_at is data + size rather than upto, so a start just before upto may read its delimiter
// beyond upto.
size_t SheetDataBody::last_row_start(const unsigned char* data, size_t size, size_t from, size_t upto) const {
    const unsigned char* const end = data + size;
    size_t limit = upto;
    while (limit > from) {
        const void* found = ::memrchr(data + from, '<', limit - from);
        if (found == nullptr) break;
        const unsigned char* q = static_cast<const unsigned char*>(found);
        const size_t at = size_t(q - data);
        if (row_start_at(q, end, prefix_) && !inside_construct(at)) return at;
        limit = at;
    }
    return upto;
}

// The forward twin of last_row_start: each '<' in [from, upto) is tested in turn, and the first
// that starts a row outside a construct wins.
size_t SheetDataBody::first_row_start(const unsigned char* data, size_t size, size_t from, size_t upto) const {
    const unsigned char* const end = data + size;
    for (size_t at = from; at < upto;) {
        const unsigned char* q = find_byte(data + at, data + upto, '<');
        if (q == nullptr) break;
        at = size_t(q - data);
        if (row_start_at(q, end, prefix_) && !inside_construct(at)) return at;
        ++at;
    }
    return upto;
}

// Spans that close at or before n are dropped and the rest shifted down: with spans (10,20) and
// (30,40), consume(25) leaves (5,15).
void SheetDataBody::consume(size_t n) {
    limit_ -= n;
    size_t kept = 0;
    for (const auto& [open, close] : constructs_) {
        if (close <= n) continue;
        constructs_[kept++] = {open - n, close - n};
    }
    constructs_.resize(kept);
}

}  // namespace sheetmill
