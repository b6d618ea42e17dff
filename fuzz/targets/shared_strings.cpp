// The shared-strings parser on arbitrary XML: spans tile the pool, item texts
// are made only of bytes of the member, and the gathering of one item's text
// stays inside the item.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../common.h"
#include "sheet/shared_strings.h"
#include "sheet/xml_names.h"

using namespace sheetmill;

namespace {

void check_table(const SharedStrings& table, std::string_view xml) {
    uint64_t expected = 0;
    for (const StringSpan& span : table.spans) {
        FUZZ_CHECK(span.offset == expected);
        expected += span.length;
    }
    FUZZ_CHECK(expected == table.pool.size());
    // Text is copied out of the member, never made up; only a CDATA section
    // spells its '&' and '<' as references, at most four bytes longer each.
    size_t longer = 0;
    for (const char c : xml) longer += (c == '&' || c == '<') ? 4 : 0;
    FUZZ_CHECK(table.pool.size() <= xml.size() + longer);
}

// The root element's prefix as xml_names.h describes it, with the prolog
// (declaration, processing instructions, comments, DOCTYPE) passed over as
// whole constructs. Gives nothing when a prolog construct is unterminated.
std::optional<std::string_view> reference_prefix(std::string_view xml) {
    size_t p = 0;
    for (;;) {
        p = xml.find('<', p);
        if (p == std::string_view::npos || xml.size() - p < 2) return std::string_view{};
        if (xml[p + 1] == '?' || xml[p + 1] == '!') {
            const std::string_view close = xml.substr(p, 4) == "<!--" ? "-->" : xml[p + 1] == '?' ? "?>" : ">";
            const size_t end = xml.find(close, p + 2);
            if (end == std::string_view::npos) return std::nullopt;
            p = end + close.size();
            continue;
        }
        const std::string_view name = xml.substr(p + 1);
        for (size_t i = 0; i < name.size() && i < kMaxPrefixLength; ++i) {
            if (name[i] == ':') return name.substr(0, i + 1);
            if (name[i] == ' ' || name[i] == '>' || name[i] == '/' || name[i] == '\t' || name[i] == '\n' ||
                name[i] == '\r') {
                break;
            }
        }
        return std::string_view{};
    }
}

size_t count_of(std::string_view haystack, std::string_view needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

std::vector<std::string_view> texts_of(const SharedStrings& table) {
    std::vector<std::string_view> texts;
    for (const StringSpan& span : table.spans) {
        texts.emplace_back(reinterpret_cast<const char*>(table.pool.data()) + span.offset, span.length);
    }
    return texts;
}

// The table built from pieces as they are decoded, down to a byte, is the one
// made of the member whole, its limits and early ends included. The last
// byte draws the pieces, an item limit small enough to be met, and the room
// reserved for the texts (the member's size, the least it may be, or more),
// so that the corpus keeps its XML up front.
void check_streamed(const fuzz::Exact& xml) {
    const uint8_t last = xml.size != 0 ? xml.begin()[xml.size - 1] : 0;
    static constexpr size_t kPieces[] = {1, 2, 3, 5, 8, 13, 64, 4096};
    const size_t first_piece = kPieces[last & 7];
    const uint64_t item_limit = (last & 8) ? 16 : UINT64_MAX;
    const bool varied = (last & 16) != 0;
    const uint64_t most_text = (last & 32) ? xml.size : uint64_t(xml.size) * 2 + 7;
    const uint64_t pool_limit = std::min<uint64_t>(UINT32_MAX, xml.size);

    const SharedStrings whole =
        parse_shared_strings(xml.begin(), xml.size, root_prefix(xml.begin(), xml.size), pool_limit, item_limit);
    SharedStringsBuilder builder(most_text, item_limit);
    size_t at = 0;
    size_t piece = first_piece;
    while (at < xml.size) {
        const size_t n = std::min(piece, xml.size - at);
        std::memcpy(builder.room(n), xml.begin() + at, n);
        at += n;
        // The last piece says it is the last, or an empty one follows.
        builder.commit(n, at == xml.size && (last & 64) != 0);
        if (varied) piece = piece % 7 + 1;
    }
    FUZZ_CHECK(builder.fed() == xml.size);
    const SharedStrings streamed = builder.finish(pool_limit);
    FUZZ_CHECK(streamed.too_large == whole.too_large);
    FUZZ_CHECK(streamed.item_too_long == whole.item_too_long);
    if (!whole.too_large) FUZZ_CHECK(texts_of(streamed) == texts_of(whole));
    if (!whole.too_large && !whole.item_too_long) {
        check_table(streamed, std::string_view(reinterpret_cast<const char*>(xml.begin()), xml.size));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Exact xml(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view prefix = root_prefix(xml.begin(), xml.size);
    FUZZ_CHECK(prefix.empty() || (prefix.back() == ':' && prefix.size() <= kMaxPrefixLength));
    if (!prefix.empty()) {
        const auto* first = reinterpret_cast<const unsigned char*>(prefix.data());
        FUZZ_CHECK(first > xml.begin() && first + prefix.size() <= xml.end());
    }

    if (const auto expected = reference_prefix(text)) FUZZ_CHECK(prefix == *expected);

    const SharedStrings table = parse_shared_strings(xml.begin(), xml.size, prefix);
    check_table(table, text);
    // Every item needs its own start tag "<" prefix "si".
    FUZZ_CHECK(table.spans.size() <= count_of(text, std::string("<") + std::string(prefix) + "si"));

    // The unprefixed reading of the same bytes, as a sheet with a prefix
    // mismatch gets it.
    if (!prefix.empty()) check_table(parse_shared_strings(xml.begin(), xml.size, {}), text);

    check_streamed(xml);

    // Runs handed out by gather_item_text lie inside the range it was given,
    // in order and without overlap.
    const unsigned char* last = xml.begin();
    gather_item_text(xml.begin(), xml.end(), prefix, [&](const unsigned char* run, size_t length, bool) {
        FUZZ_CHECK(run >= last && length <= size_t(xml.end() - run));
        last = run + length;
    });
    return 0;
}
