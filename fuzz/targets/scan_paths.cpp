// Every scan path against the reference scan, on arbitrary worksheet XML
// with random options. Byte 0 picks the table, the prefix and where the
// buffer is cut into two chunks; byte 1 the dialect, numbers, layout and
// dates; the rest is the XML, in a buffer of its own exact size so that a
// read past either chunk's end shows. Each path must write what the
// reference writes, byte for byte, for the whole buffer as one chunk and for
// each of the two chunks, and tally the same rows.
#include <string>
#include <vector>

#include "../common.h"
#include "../shape.h"
#include "sheet/block_masks.h"
#include "sheet/chunk_scanner.h"
#include "sheet/xml_names.h"

using namespace sheetmill;

namespace {

constexpr std::string_view kItems[] = {"x", "a,b", "say &quot;hi&quot;", "", "_x000D_&#10;", "\xC3\xA9t\xC3\xA9"};
constexpr unsigned char kDates[] = {0, 1, 2, 3, 1, 0, 2};
constexpr ScanPath kBlockPaths[] = {ScanPath::sse2, ScanPath::avx2, ScanPath::avx512};

struct Scan {
    std::string csv;
    RowTally tally;
};

Scan scan(const ChunkBounds& bounds, uint32_t index, const SharedStrings* strings, std::string_view prefix,
          ScanOptions options, ScanPath path) {
    Scan result;
    options.path = path;
    options.row_tally = &result.tally;
    std::vector<std::string> outputs(bounds.size() - 1);
    scan_chunk(ChunkTask{index, strings, bounds, outputs, prefix, &options});
    result.csv = std::move(outputs[index]);
    return result;
}

void check_same(const Scan& path, const Scan& reference) {
    FUZZ_CHECK(path.csv == reference.csv);
    FUZZ_CHECK(path.tally.widest == reference.tally.widest);
    FUZZ_CHECK(path.tally.lines == reference.tally.lines);
    FUZZ_CHECK(path.tally.rows == reference.tally.rows);
    FUZZ_CHECK(path.tally.first_number == reference.tally.first_number);
    FUZZ_CHECK(path.tally.lead == reference.tally.lead);
    FUZZ_CHECK(path.tally.lead_offset == reference.tally.lead_offset);
    FUZZ_CHECK(path.tally.disordered == reference.tally.disordered);
    FUZZ_CHECK(path.tally.needs_base == reference.tally.needs_base);
    FUZZ_CHECK(path.tally.padding == reference.tally.padding);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned choice = data[0];
    const unsigned shape = data[1];
    const fuzz::Exact xml(data + 2, size - 2);

    SharedStrings table;
    for (size_t i = 0; i < (choice & 7) && i < std::size(kItems); ++i) {
        table.spans.push_back({uint32_t(table.pool.size()), uint32_t(kItems[i].size())});
        table.pool.append(kItems[i].data(), kItems[i].size());
    }
    const SharedStrings* strings = (choice & 7) == 7 ? nullptr : &table;
    const std::string_view prefix = (choice >> 3) & 1 ? root_prefix(xml.begin(), xml.size) : std::string_view();

    ScanOptions options;
    fuzz::draw_shape(shape, options);
    options.rectangle = (shape >> 6) & 1;
    options.width = options.rectangle ? (choice >> 4) & 7 : 0;
    if ((shape >> 7) & 1) {
        options.date_kinds = kDates;
        options.date_kind_count = std::size(kDates);
        options.date1904 = (choice >> 7) & 1;
    }
    // A row numbered near the sheet's end makes a million blank lines.
    if (options.rectangle) {
        const Scan measured = scan({xml.begin(), xml.end()}, 0, strings, prefix, options, ScanPath::scalar);
        if (measured.tally.lines > 4096) return 0;
    }

    // The cut: anywhere, often inside a tag, a quote or a block.
    const size_t cut = xml.size == 0 ? 0 : (size_t(choice) * 7 + size) % (xml.size + 1);
    const ChunkBounds whole{xml.begin(), xml.end()};
    const ChunkBounds halves{xml.begin(), xml.begin() + cut, xml.end()};
    const Scan reference = scan(whole, 0, strings, prefix, options, ScanPath::scalar);
    const Scan first = scan(halves, 0, strings, prefix, options, ScanPath::scalar);
    const Scan second = scan(halves, 1, strings, prefix, options, ScanPath::scalar);
    for (const ScanPath path : kBlockPaths) {
        if (!path_supported(path)) continue;
        check_same(scan(whole, 0, strings, prefix, options, path), reference);
        check_same(scan(halves, 0, strings, prefix, options, path), first);
        check_same(scan(halves, 1, strings, prefix, options, path), second);
    }
    // What automatic runs is one of the paths above.
    check_same(scan(whole, 0, strings, prefix, options, ScanPath::automatic), reference);
    return 0;
}
