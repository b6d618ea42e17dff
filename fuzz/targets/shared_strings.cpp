// The shared-strings parser on arbitrary XML: spans tile the pool, item texts
// are made only of bytes of the member, and the gathering of one item's text
// stays inside the item.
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

    // Runs handed out by gather_item_text lie inside the range it was given,
    // in order and without overlap.
    const unsigned char* last = xml.begin();
    gather_item_text(xml.begin(), xml.end(), prefix, [&](const unsigned char* run, size_t length, bool) {
        FUZZ_CHECK(run >= last && length <= size_t(xml.end() - run));
        last = run + length;
    });
    return 0;
}
