// The chunk scanner on arbitrary worksheet XML with a small shared-string
// table. The first input byte picks the table and the element prefix; the
// rest is the chunk, in a buffer of its own exact size. The last byte also
// draws a dialect and a number mode, in which the compact form and the
// rectangle are compared.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../common.h"
#include "../shape.h"
#include "scan/chunk_scanner.h"
#include "cells/number_format.h"
#include "xml/plain_xml.h"
#include "xml/xml_names.h"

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

// The metadata reader on the same bytes, read from an exact-size buffer:
// what it reports comes from the document, and limits only ever refuse.
void check_plain_xml(std::string_view text, unsigned choice) {
    const fuzz::Exact exact(text);
    const std::string_view xml(reinterpret_cast<const char*>(exact.begin()), exact.size);
    static const std::vector<std::string> kWanted = {"a", "row", "c", "Relationship", "sheet", "xf"};
    std::vector<PlainElement> unbounded;
    const bool read = read_plain_xml(xml, kWanted, {}, &unbounded);
    if (read) {
        for (const PlainElement& element : unbounded) {
            FUZZ_CHECK(std::find(kWanted.begin(), kWanted.end(), element.local) != kWanted.end());
            FUZZ_CHECK(count_of(text, element.local) > 0);
            for (const PlainAttribute& attribute : element.attributes) {
                // Decoded values lose references and never grow.
                FUZZ_CHECK(attribute.value.size() <= text.size());
                FUZZ_CHECK(attribute.value.find_first_of("\t\n\r") == std::string::npos ||
                           text.find('&') != std::string_view::npos);
            }
        }
    }
    PlainLimits limits;
    limits.run = 1 + (choice & 63);
    limits.elements = 1 + ((choice >> 2) & 15);
    limits.depth = 1 + ((choice >> 4) & 7);
    std::vector<PlainElement> bounded;
    if (read_plain_xml(xml, kWanted, limits, &bounded)) {
        FUZZ_CHECK(read);
        FUZZ_CHECK(bounded.size() == unbounded.size());
        for (size_t i = 0; i < bounded.size(); ++i) {
            FUZZ_CHECK(bounded[i].local == unbounded[i].local && bounded[i].ns == unbounded[i].ns);
            FUZZ_CHECK(bounded[i].parent == unbounded[i].parent);
        }
    }

    // Visiting sees what reading appends, element by element, in the one
    // element the reader reuses; a visit that stops refuses; a deadline
    // already past is late before anything is visited.
    size_t seen = 0;
    bool same = true;
    const PlainOutcome visited = visit_plain_xml(xml, kWanted, {}, [&](const PlainElement& element) {
        same = same && seen < unbounded.size() && element.local == unbounded[seen].local &&
               element.ns == unbounded[seen].ns && element.parent == unbounded[seen].parent &&
               element.attributes.size() == unbounded[seen].attributes.size();
        for (size_t i = 0; same && i < element.attributes.size(); ++i) {
            same = element.attributes[i].name == unbounded[seen].attributes[i].name &&
                   element.attributes[i].value == unbounded[seen].attributes[i].value;
        }
        ++seen;
        return true;
    });
    FUZZ_CHECK(visited != PlainOutcome::late);
    FUZZ_CHECK((visited == PlainOutcome::read) == read);
    FUZZ_CHECK(!read || (same && seen == unbounded.size()));
    const size_t stop = choice % 4;
    size_t calls = 0;
    const PlainOutcome stopped = visit_plain_xml(xml, kWanted, {}, [&](const PlainElement&) { return ++calls <= stop; });
    FUZZ_CHECK(stopped == (read && unbounded.size() <= stop ? PlainOutcome::read : PlainOutcome::refused) ||
               (!read && stopped == PlainOutcome::refused));
    PlainLimits past;
    past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    calls = 0;
    FUZZ_CHECK(visit_plain_xml(xml, kWanted, past, [&](const PlainElement&) { return ++calls > 0; }) ==
               PlainOutcome::late);
    FUZZ_CHECK(calls == 0);

    // Huge element counts from a small input: content that reads inside a
    // root reads as many times over, each copy's elements again.
    if (text.size() > 64 || text.find(']') != std::string_view::npos) return;
    std::vector<PlainElement> once;
    if (!read_plain_xml("<r>" + std::string(text) + "</r>", kWanted, {}, &once)) return;
    constexpr size_t kCopies = 2000;
    std::string many = "<r>";
    for (size_t i = 0; i < kCopies; ++i) many.append(text);
    many.append("</r>");
    size_t visits = 0;
    FUZZ_CHECK(visit_plain_xml(many, kWanted, {}, [&](const PlainElement&) { return ++visits > 0; }) ==
               PlainOutcome::read);
    FUZZ_CHECK(visits == kCopies * once.size());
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

    // Numbers as their styles' formats show them, texts that need quotes
    // (a separator, a quote, a line end, a reference's ampersand) among
    // them: the rows stay rows and the fields balanced.
    static const std::vector<NumberFormat> kCompiled = [] {
        const char* codes[] = {"General", "#,##0.00", "0 \\\"x", "yyyy-mm-dd h:mm", "0 \"&amp;\n\"", "# ?/?"};
        std::vector<NumberFormat> compiled(std::size(codes));
        for (size_t i = 0; i < compiled.size(); ++i) {
            compile_number_format(compiled[i], codes[i], std::strlen(codes[i]));
        }
        return compiled;
    }();
    const NumberFormat* formats[] = {nullptr, &kCompiled[1], &kCompiled[2], &kCompiled[3], &kCompiled[4], &kCompiled[5]};
    options.formats = formats;
    options.format_count = std::size(formats);
    std::vector<std::string> formatted(2);
    scan_chunk(ChunkTask{1, strings, bounds, formatted, prefix, &options});
    FUZZ_CHECK(fuzz::quote_count(formatted[1]) % 2 == 0);
    FUZZ_CHECK(record_ends(formatted[1]) <= count_of(text, "row"));
    options.formats = nullptr;
    options.format_count = 0;

    check_plain_xml(text, choice);

    // A dialect and a number mode: the compact form, then the rectangle at
    // the width a first rectangle scan measured. Every line is that wide
    // and the compact form's records reappear in it.
    ScanOptions shaped;
    fuzz::draw_shape(data[size - 1], shaped);
    std::vector<std::string> compact(2);
    scan_chunk(ChunkTask{1, strings, bounds, compact, prefix, &shaped});
    if (!has_dialect(shaped) && !shaped.shortest_numbers) FUZZ_CHECK(compact[1] == csv);
    shaped.rectangle = true;
    RowTally measured;
    shaped.row_tally = &measured;
    std::vector<std::string> first(2);
    scan_chunk(ChunkTask{1, strings, bounds, first, prefix, &shaped});
    // Blank lines for skipped rows are bounded by the rows' numbers; a
    // sheet that names row 1,048,576 is not a fuzz input worth its output.
    if (measured.lines > 4096 || size_t(measured.widest) * measured.lines > (size_t(1) << 22)) return 0;
    RowTally tally;
    shaped.row_tally = &tally;
    shaped.width = measured.widest;
    std::vector<std::string> rectangle(2);
    scan_chunk(ChunkTask{1, strings, bounds, rectangle, prefix, &shaped});
    FUZZ_CHECK(tally.widest == measured.widest && tally.lines == measured.lines);
    fuzz::check_rectangle(rectangle[1], compact[1], shaped.width, shaped);
    return 0;
}
