// The chunk scanner on arbitrary worksheet XML with a small shared-string
// table. The first input byte picks the table and the element prefix; the
// rest is the chunk, in a buffer of its own exact size.
#include <string>
#include <vector>

#include "../common.h"
#include "sheet/chunk_scanner.h"
#include "sheet/xml_names.h"

using namespace sheetmill;

namespace {

// Raw item texts as they lie in a pool: references undecoded.
constexpr std::string_view kItems[] = {"x", "a,b", "say &quot;hi&quot;", "", "_x000D_&#10;", "\xC3\xA9t\xC3\xA9"};

SharedStrings table_of(size_t items) {
    SharedStrings table;
    for (size_t i = 0; i < items; ++i) {
        table.spans.push_back({uint32_t(table.pool.size()), uint32_t(kItems[i].size())});
        table.pool.append(kItems[i].data(), kItems[i].size());
    }
    return table;
}

size_t count_of(std::string_view haystack, std::string_view needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Line feeds outside quoted fields: the rows the scanner ended.
size_t record_ends(std::string_view csv) {
    size_t n = 0;
    bool quoted = false;
    for (const char c : csv) {
        if (c == '"') quoted = !quoted;
        else if (c == '\n' && !quoted) ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned choice = data[0];
    const fuzz::Exact xml(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const size_t items = choice % 8;
    const SharedStrings table = table_of(items < 7 ? items : 0);
    const SharedStrings* strings = items < 7 ? &table : nullptr;
    std::string_view prefix;
    switch ((choice >> 3) & 3) {
        case 0: prefix = root_prefix(xml.begin(), xml.size); break;
        case 1: prefix = {}; break;
        case 2: prefix = "x:"; break;
        case 3: prefix = "ns0:"; break;
    }

    // Chunk 1 of three bounds, so that a scanner using the wrong entry or
    // writing to the wrong output shows.
    const ChunkBounds bounds{xml.begin(), xml.begin(), xml.end()};
    std::vector<std::string> outputs(2);
    outputs[1] = "kept";
    scan_chunk(ChunkTask{1, strings, bounds, outputs, prefix});
    FUZZ_CHECK(outputs[0].empty());
    FUZZ_CHECK(outputs[1].compare(0, 4, "kept") == 0);
    const std::string_view csv = std::string_view(outputs[1]).substr(4);

    FUZZ_CHECK(fuzz::quote_count(csv) % 2 == 0);
    // One line per row element: each needs the bytes "row" in the chunk.
    FUZZ_CHECK(record_ends(csv) <= count_of(text, "row"));

    // Same input, same output: the scanner keeps no state between calls.
    std::vector<std::string> again(2);
    scan_chunk(ChunkTask{1, strings, bounds, again, prefix});
    FUZZ_CHECK(again[1] == csv);

    // Reading the style attribute changes nothing where no style is a date.
    static constexpr unsigned char kNoDates[] = {0, 0, 0, 0};
    ScanOptions options;
    options.date_kinds = kNoDates;
    options.date_kind_count = std::size(kNoDates);
    std::vector<std::string> styled(2);
    scan_chunk(ChunkTask{1, strings, bounds, styled, prefix, &options});
    FUZZ_CHECK(styled[1] == csv);

    // Dates written as text, in either date system, and an output limit:
    // the rows stay rows, and the scan stops within a cell of the limit.
    static constexpr unsigned char kDates[] = {0, 1, 2, 3, 1};
    options.date_kinds = kDates;
    options.date_kind_count = std::size(kDates);
    options.date1904 = (choice >> 5) & 1;
    options.output_limit = (choice >> 6) & 1 ? 64 : SIZE_MAX;
    std::vector<std::string> dated(2);
    scan_chunk(ChunkTask{1, strings, bounds, dated, prefix, &options});
    FUZZ_CHECK(fuzz::quote_count(dated[1]) % 2 == 0);
    FUZZ_CHECK(record_ends(dated[1]) <= count_of(text, "row"));
    if (options.output_limit != SIZE_MAX) FUZZ_CHECK(dated[1].size() <= options.output_limit + 16384 + 2 * size + 64);
    return 0;
}
