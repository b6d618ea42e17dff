// The streaming conversion (pipeline/stream.h) against the whole-buffer one,
// with a window size and worker counts taken from the input.
//
// Byte 0 picks the window (1 to 64 bytes, or a power of two up to 32 KiB),
// byte 1 the member's method (even: DEFLATE, odd: stored), whether the
// members are also read under other spellings (bit 1) and with dates and an
// output cap (bit 2), and the mode:
// below 128 the rest drives a generator of well-formed worksheets (rows
// repeated and out of order among them), whose CSV must equal
// convert_sheet_chunks over the whole member for every window and worker
// count, comments, instructions and CDATA sections holding rows and
// sheetData's end tag included, before the rows, between them, inside them
// and in a second sheetData after the first, and whose rectangle must equal
// that of the same rows sorted and joined by the generator; from 128 the
// rest is arbitrary worksheet XML (and shared strings after a zero byte).
// Windows are cut only at row starts, and a
// malformed row (unclosed, or a cell cut by a row start) scans differently
// when cut, so arbitrary XML must only give the same CSV on 1 and 3 workers
// for the same window, and the whole-buffer CSV when it holds no row start
// to cut at and no cell before its one row start. Bit 6 of byte 1 also converts the parts' UTF-16 twins, which
// must give the same CSV. The last byte draws a dialect and a number mode, in which the
// rectangle must be the same for every worker count, and for every window
// on a generated sheet, and hold the compact form's records.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <libdeflate.h>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common.h"
#include "../shape.h"
#include "pipeline/stream.h"
#include "xml/encoding.h"
#include "scan/parallel.h"
#include "cells/shared_strings.h"
#include "scan/sheet_data.h"
#include "xml/xml_names.h"

using namespace sheetmill;

namespace {

std::string deflated(std::string_view data) {
    // One compressor for the whole run: allocating one (hundreds of
    // kilobytes, cleared) for every member cost more than a small input's
    // whole conversion.
    static libdeflate_compressor* const compressor = libdeflate_alloc_compressor(6);
    if (compressor == nullptr) throw std::bad_alloc();
    std::string out(libdeflate_deflate_compress_bound(compressor, data.size()), '\0');
    out.resize(libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size()));
    return out;
}

// An archive of the members, each stored or deflated; with `wrong_crc` the
// first member's checksum is off by one bit.
std::string archive_of(const std::vector<std::pair<std::string, std::string_view>>& members, bool deflate,
                       bool wrong_crc = false) {
    std::vector<fuzz::ArchiveMember> laid;
    for (const auto& [name, content] : members) {
        const uint32_t crc = crc32_of(0, reinterpret_cast<const unsigned char*>(content.data()), content.size());
        laid.push_back({name, deflate ? deflated(content) : std::string(content), uint32_t(content.size()),
                        deflate ? 8u : 0u, crc ^ (wrong_crc && laid.empty() ? 0x400u : 0u)});
    }
    return fuzz::archive_of(laid);
}

// Pieces of cell text that stay well-formed in any order, line ends and
// CDATA included (no CDATA holds a row start).
constexpr std::string_view kText[] = {
    "a", "Z", " ", ",", "\"", "&quot;", "&amp;", "&lt;", "&#10;", "_x000D_", "_x0041_", "\r\n", "\r", "\n",
    "<![CDATA[x<y, \"z\"]]>", "<![CDATA[]]>", "\xC3\xA9", "row", "<!-- c -->",
    "<![CDATA[<row r=\"2\"><c><v>1</v></c></row></sheetData>]]>", "\xFF", "\xE2\x82", "&#xD800;",
};

struct Generated {
    std::string sheet;
    // The same rows in ascending order of their numbers, each number's
    // elements joined into one in document order: what a rectangle of the
    // sheet must equal.
    std::string sorted;
};

Generated generated_sheet(const uint8_t* data, size_t size, const std::string& p) {
    std::string rows;
    // Each row element's number (its r, or the previous one's plus one) and
    // content, as the rectangle is to join them.
    std::map<uint64_t, std::string> by_number;
    uint64_t previous = 0;
    std::string* content = nullptr;
    unsigned row = 0;
    bool open = false;
    auto close = [&] {
        if (open) rows += "</" + p + "row>";
        open = false;
        content = nullptr;
    };
    auto element = [&](unsigned number, bool self_closed) {
        previous = number != 0 ? number : previous + 1;
        content = &by_number[previous];
        rows += "<" + p + "row" + (number != 0 ? " r=\"" + std::to_string(number) + "\"" : "") + (self_closed ? "/>" : ">");
        open = !self_closed;
        if (self_closed) content = nullptr;
    };
    auto start = [&] {
        if (!open) element(0, false);
    };
    auto add = [&](const std::string& xml) {
        rows += xml;
        if (content != nullptr) *content += xml;
    };
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        const uint8_t arg = i < size ? data[i++] : 0;
        switch (op % 7) {
            case 0: close(); element(++row, true); break;
            case 1: close(); start(); break;
            case 2:
                close();
                // Markup that holds no rows or cells, whatever it spells.
                if (arg & 1) {
                    start();
                    add("<!-- <" + p + "c><" + p + "v>9</" + p + "v></" + p + "c> --><?pi <" + p + "c>?>");
                }
                if (arg & 2) {
                    rows += "<!-- <" + p + "row r=\"9\"><" + p + "c><" + p + "v>9</" + p + "v></" + p + "c></" + p +
                            "row> </" + p + "sheetData> -->";
                }
                if (arg & 4) rows += "<?pi <" + p + "row> </" + p + "sheetData>?>";
                break;
            case 3:
                start();
                // Tags spelled as any XML writer may: white space and attributes.
                add("<" + p + "c" + (arg & 64 ? "\n\t" : " ") + "r" + (arg & 32 ? " = " : "=") + "\"" +
                    std::string(1, char('A' + arg % 26)) + "1\"><" + p + "v" +
                    (arg & 128 ? " xml:space=\"preserve\"" : "") + ">" + std::to_string(arg) + "</" + p + "v></" + p +
                    "c>");
                break;
            case 4: {
                start();
                std::string cell = "<" + p + "c t=\"inlineStr\"><" + p + "is><" + p + "t>";
                for (unsigned k = 0; k < arg % 8 && i < size; ++k) cell += kText[data[i++] % std::size(kText)];
                add(cell + "</" + p + "t></" + p + "is></" + p + "c>");
                break;
            }
            case 5:
                start();
                add("<" + p + "c t=\"s\"><" + p + "v>" + std::to_string(arg % 4) + "</" + p + "v></" + p + "c>");
                break;
            default:
                // A row that may repeat an earlier number or go back past it.
                close();
                element(1 + arg % 16, false);
        }
    }
    close();
    std::string sorted;
    for (const auto& [number, cells] : by_number) {
        sorted += "<" + p + "row r=\"" + std::to_string(number) + "\">" + cells + "</" + p + "row>";
    }
    // Every generated row is closed and no cell lies outside a row.
    const std::string decoy = "<" + p + "sheetData><" + p + "row><" + p + "c><" + p + "v>8</" + p + "v></" + p + "c></" +
                              p + "row></" + p + "sheetData>";
    const std::string head = "<?xml version=\"1.0\"?>\n<" + p + "worksheet><!-- " + decoy + " --><" + p + "sheetData>";
    const std::string tail = "</" + p + "sheetData><" + p + "extLst>" + decoy + "</" + p + "extLst></" + p + "worksheet>";
    return {head + rows + tail, head + sorted + tail};
}

// Style kinds for cells with s="0" to s="3": none, date, time, date and time.
constexpr unsigned char kDateKinds[] = {0, 1, 2, 3};

std::string stream_outcome(const std::string& archive, unsigned workers, size_t window, bool dates = false,
                           uint64_t max_bytes = UINT64_MAX, size_t piece = 0, bool cancelled = false) {
    const std::atomic<bool> cancel(cancelled);
    ConvertRequest request;
    request.piece = piece;
    request.cancel = &cancel;
    request.archive = reinterpret_cast<const unsigned char*>(archive.data());
    request.archive_size = archive.size();
    request.workers = workers;
    request.window = window;
    if (dates) {
        request.options.date_kinds = kDateKinds;
        request.options.date_kind_count = std::size(kDateKinds);
    }
    request.max_bytes = max_bytes;
    std::string csv;
    try {
        convert_stream(request, [&](std::string_view piece) { csv.append(piece); });
    } catch (const std::runtime_error& error) {
        return std::string("error: ") + error.what();
    }
    return csv;
}

// The CSV with `options`' dialect and numbers, as a rectangle of `width`
// or, with kWidthFromDimension, of the width the run found (a run that
// only measures when the sheet has no dimension).
std::string shaped_outcome(const std::string& archive, unsigned workers, size_t window, const ScanOptions& options,
                           bool rectangle, uint32_t* width) {
    ConvertRequest request;
    request.archive = reinterpret_cast<const unsigned char*>(archive.data());
    request.archive_size = archive.size();
    request.workers = workers;
    request.window = window;
    request.options = options;
    request.rectangle = rectangle;
    request.width = *width;
    // Blank lines for rows numbered up to 1,048,576 are no input worth
    // their output here.
    request.max_bytes = uint64_t(1) << 18;
    std::string csv;
    try {
        // A rectangle as the package makes it: rows put in order, the
        // width measured; its lines tell the width.
        convert_rectangle(request, [&](std::string_view piece) { csv.append(piece); }, [&] { csv.clear(); });
        if (rectangle) {
            bool unended = false;
            const auto lines = fuzz::records_of(csv, char(options.dialect.delimiter), options.crlf, unended);
            *width = lines.empty() ? 0 : uint32_t(lines[0].size());
        }
    } catch (const std::runtime_error& error) {
        return std::string("error: ") + error.what();
    }
    return csv;
}

// A part in UTF-8, as encoding.h says the stream reads it; false for an
// encoding it does not read.
bool as_utf8(std::string_view part, ByteBuffer* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(part.data());
    const DetectedEncoding found = detect_encoding(bytes, part.size());
    if (found.encoding == Encoding::unsupported) return false;
    ByteBuffer copy;
    copy.bytes.reset(new unsigned char[part.size() + 1]);
    if (!part.empty()) std::memcpy(copy.bytes.get(), bytes, part.size());
    copy.size = part.size();
    *out = transcode_whole(std::move(copy), found);
    return true;
}

std::string whole_outcome(std::string_view sheet_part, std::string_view strings_part) {
    if (sheet_part.empty()) return "error: decompress failed";
    SharedStrings table;
    if (strings_part.size() > 64) {
        ByteBuffer strings;
        if (!as_utf8(strings_part, &strings)) return "error: sharedStrings.xml declares an encoding that is not read";
        table = parse_shared_strings(strings.data(), strings.size, root_prefix(strings.data(), strings.size));
    }
    ByteBuffer sheet;
    if (!as_utf8(sheet_part, &sheet)) return "error: sheet1.xml declares an encoding that is not read";
    std::string csv;
    if (sheet.size != 0) convert_sheet_chunks(sheet.data(), sheet.size, table, csv, 1);
    return csv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t window = data[0] < 192 ? size_t(1 + data[0] % 64) : size_t(1) << (data[0] % 16);
    const bool deflate = (data[1] & 1) == 0;
    const unsigned data_flags = data[1];
    const bool generated = data[1] < 128;
    data += 2;
    size -= 2;

    std::string sheet, strings, sorted;
    if (generated) {
        const std::string prefix = size > 0 && (data[0] & 1) ? "x:" : "";
        Generated made = generated_sheet(data, size, prefix);
        sheet = std::move(made.sheet);
        sorted = std::move(made.sorted);
        strings = "<" + prefix + "sst><" + prefix + "si><" + prefix + "t>zero</" + prefix + "t></" + prefix + "si><" +
                  prefix + "si><" + prefix + "t>one, \"1\"\r\n</" + prefix + "t></" + prefix + "si></" + prefix +
                  "sst>";
    } else {
        const std::string_view all(reinterpret_cast<const char*>(data), size);
        const size_t zero = all.find('\0');
        sheet = all.substr(0, zero);
        if (zero != std::string_view::npos) strings = all.substr(zero + 1);
    }
    const std::string archive =
        archive_of({{"xl/worksheets/sheet1.xml", sheet}, {"xl/sharedStrings.xml", strings}}, deflate);
    // A few dozen windows per sheet at most: every cut still happens at some
    // size, and each input then costs a few dozen hand-offs, not thousands.
    window = std::max(window, sheet.size() / 32);

    // Pieces as small as the window, down to a byte, arrive in the same
    // order. Threads are started for one input in four only: a thread's start
    // under the sanitizers costs more than a small input's whole scan.
    const bool threads = (data_flags & 96) == 32;
    const unsigned workers = threads ? 3 : 1;
    const std::string one = stream_outcome(archive, 1, window);
    FUZZ_CHECK(stream_outcome(archive, workers, window, false, UINT64_MAX, window) == one);

    // A worksheet whose checksum is wrong gives no CSV, only the error.
    if (data_flags & 8) {
        const std::string damaged =
            archive_of({{"xl/worksheets/sheet1.xml", sheet}, {"xl/sharedStrings.xml", strings}}, deflate, true);
        FUZZ_CHECK(stream_outcome(damaged, workers, window) == "error: decompress failed");
    }
    // Cancelled before it starts: nothing but the error.
    if (data_flags & 16) {
        const std::string stopped = stream_outcome(archive, workers, window, false, UINT64_MAX, 0, true);
        FUZZ_CHECK(stopped == "error: cancelled");
    }

    // Part names spelled in other case and with backslashes find the same members.
    if (data_flags & 2) {
        const std::string renamed =
            archive_of({{"XL\\Worksheets\\Sheet1.XML", sheet}, {"xl/SharedStrings.xml", strings}}, deflate);
        FUZZ_CHECK(stream_outcome(renamed, workers, window) == one);
    }
    // Dates and an output cap: the same for any worker count, and a cap
    // either passes the whole CSV or stops it with its error.
    if (data_flags & 4) {
        const std::string dated = stream_outcome(archive, 1, window, true);
        if (threads) FUZZ_CHECK(stream_outcome(archive, 3, window, true) == dated);
        const uint64_t cap = 64;
        const std::string capped = stream_outcome(archive, workers, window, false, cap);
        if (one.rfind("error: ", 0) != 0) {
            FUZZ_CHECK(one.size() <= cap ? capped == one : capped == "error: CSV output exceeds max_bytes (64)");
        }
    }
    const auto* begin = reinterpret_cast<const unsigned char*>(sheet.data());
    // One row start at most under every prefix the rows may be read under
    // (the root's own, or one it binds to the main namespace): then no
    // window cut can differ from the whole.
    const unsigned char* const sheet_end = begin + sheet.size();
    const std::string_view prefix = root_prefix(begin, sheet.size());
    std::vector<std::string> prefixes{std::string(prefix)};
    if (const unsigned char* root = root_start(begin, sheet.size()); root != nullptr && root < sheet_end) {
        for (std::string& bound : main_prefixes(root, sheet_end, prefix)) prefixes.push_back(std::move(bound));
    }
    // Cells before the first row start belong to no row element: like an
    // unclosed row, they join the next row's line or not depending on where
    // the windows cut, so such a sheet counts as cut too.
    bool uncut = true;
    for (const std::string& candidate : prefixes) {
        const unsigned char* first = find_row_start(begin, sheet_end, candidate);
        if (find_row_start(first + (first < sheet_end), sheet_end, candidate) != sheet_end) uncut = false;
        if (fuzz::holds_cell_start(begin, first, candidate)) uncut = false;
    }
    // Arbitrary XML, even with one row start, may hold markup that the
    // windows' walk and the whole buffer's split read apart (an unended
    // construct at a cut): only generated sheets must agree here.
    if (generated) FUZZ_CHECK(one == whole_outcome(sheet, strings));

    // The same parts in UTF-16 (with a byte order mark, either byte order)
    // give the same CSV, the windows now cutting code units and surrogate
    // pairs anywhere. Only parts that are UTF-8 by their start and valid
    // throughout have a UTF-16 twin; a table of 64 bytes or less is not read,
    // so it stays as it is.
    const auto* strings_begin = reinterpret_cast<const unsigned char*>(strings.data());
    const DetectedEncoding sheet_encoding = detect_encoding(begin, sheet.size());
    const DetectedEncoding strings_encoding = detect_encoding(strings_begin, strings.size());
    if ((generated || uncut) && (data_flags & 64) && !sheet.empty() && sheet_encoding.encoding == Encoding::utf8 &&
        sheet_encoding.skip == 0 && strings_encoding.encoding == Encoding::utf8 && strings_encoding.skip == 0) {
        const bool big = size > 0 && (data[0] & 2);
        const std::optional<std::string> sheet16 = fuzz::utf16_of(sheet, big);
        // A mark and then U+0000 is UTF-32's little-endian mark: no XML starts so.
        std::optional<std::string> strings16 =
            strings.size() <= 64 ? strings : strings[0] == '\0' ? std::nullopt : fuzz::utf16_of(strings, !big);
        if (sheet16 && strings16) {
            const std::string twin =
                archive_of({{"xl/worksheets/sheet1.xml", *sheet16}, {"xl/sharedStrings.xml", *strings16}}, deflate);
            const size_t twin_window = std::max(window, sheet16->size() / 32);
            FUZZ_CHECK(stream_outcome(twin, (data_flags & 32) ? 3 : 1, twin_window) == one);
        }
    }

    ScanOptions shaped;
    fuzz::draw_shape(size > 0 ? data[size - 1] : 0, shaped);
    uint32_t width = kWidthFromDimension;
    const std::string rectangle = shaped_outcome(archive, 1, window, shaped, true, &width);
    if (rectangle.rfind("error: ", 0) == 0) return 0;
    uint32_t unused = 0;
    if (generated) {
        // Rows out of order and repeated come out as the generator sorted
        // and joined them, and that sorted sheet's lines hold its compact
        // form's records.
        const std::string in_order =
            archive_of({{"xl/worksheets/sheet1.xml", sorted}, {"xl/sharedStrings.xml", strings}}, deflate);
        uint32_t sorted_width = kWidthFromDimension;
        FUZZ_CHECK(shaped_outcome(in_order, 1, window, shaped, true, &sorted_width) == rectangle);
        const std::string compact = shaped_outcome(in_order, 1, window, shaped, false, &unused);
        if (compact.rfind("error: ", 0) != 0) fuzz::check_rectangle(rectangle, compact, width, shaped);
    } else {
        const std::string compact = shaped_outcome(archive, 1, window, shaped, false, &unused);
        if (compact.rfind("error: ", 0) == 0) return 0;
        // Arbitrary rows may go back, which the compact form keeps in
        // document order: only a sheet with one row start shows its records.
        fuzz::check_rectangle(rectangle, compact, width, shaped, uncut);
    }
    if (threads) FUZZ_CHECK(shaped_outcome(archive, 3, window, shaped, true, &width) == rectangle);
    // Windows scanned before the lines before them are known give the
    // lines of one window over the whole sheet.
    if (generated || uncut) FUZZ_CHECK(shaped_outcome(archive, 1, sheet.size() + 64, shaped, true, &width) == rectangle);
    return 0;
}
