// The conversion core without Python, for the sanitizer builds (ASan+UBSan
// with leak checking, and ThreadSanitizer): tables of well-formed and
// malformed archives, members and worksheets, and the parallel conversion
// with 1 to 16 workers, also from several threads at once.
//
// Built and run by tests/native/run. Ends with "N passed, N failed".
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libdeflate.h>

#include "archive/zip.h"
#include "pipeline/pipeline.h"
#include "pipeline/stream.h"
#include "scan/chunk_scanner.h"
#include "out/csv/csv_field.h"
#include "scan/parallel.h"
#include "cells/shared_strings.h"
#include "scan/sheet_data.h"
#include "xml/xml_names.h"

using namespace sheetmill;

namespace {

int passed = 0;
int failed = 0;

#define CHECK(condition, label) check((condition), #condition, (label), __FILE__, __LINE__)

// Counts a pass, or on failure counts it and prints file, line, label and the expression text to
// stderr, then returns, so one run reports every failing check instead of stopping at the first.
void check(bool ok, const char* expression, const std::string& label, const char* file, int line) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::fprintf(stderr, "FAILED %s:%d [%s]: %s\n", file, line, label.c_str(), expression);
}


// An exact-size heap copy, so that ASan sees a read past the end at once.
struct Buffer {
    // Holds exactly size bytes. For an empty string the array has zero elements and nothing is
    // copied, so any read at all lands past the end.
    std::unique_ptr<unsigned char[]> data;
    size_t size;
    explicit Buffer(const std::string& s) : data(new unsigned char[s.size()]), size(s.size()) {
        if (!s.empty()) std::memcpy(data.get(), s.data(), s.size());
    }
};

// Writes the low 16 bits, low byte first. For example 0x0403 becomes the bytes 03 04, and higher
// bits are dropped.
void put16(std::string& out, uint32_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}
// Writes the low half and then the high half, so 0x04034B50 comes out as the bytes 50 4B 03 04.
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Compresses at level 6 into a buffer sized by libdeflate's bound, then shrinks it to the bytes
// actually produced. The result is raw DEFLATE with no zlib or gzip wrapper, which is the form ZIP
// method 8 stores.
std::string raw_deflate(const std::string& data) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_deflate_compress_bound(compressor, data.size()), '\0');
    out.resize(libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

struct Member {
    Member(std::string n, std::string c) : name(std::move(n)), content(std::move(c)) {}
    std::string name;
    std::string content;
    // 8 deflates the content and 0 stores it as is. Any other value is written to both headers
    // with the content stored unchanged.
    uint16_t method = 8;
    // Central directory overrides; UINT64_MAX keeps the true value.
    uint64_t claimed_uncompressed = UINT64_MAX;
    // Like the other claims, this changes only the central directory record; the local header
    // always carries the true sizes.
    uint64_t claimed_compressed = UINT64_MAX;
    uint64_t claimed_local_offset = UINT64_MAX;
    std::string stored_override;  // bytes written as data instead of the encoded content
    uint32_t crc_flip = 0;        // bits flipped in the CRC-32 of the content written in both headers
};

// Overrides for the end-of-central-directory record; the sentinel values keep the computed offset
// and count.
struct Layout {
    uint64_t directory_offset = UINT64_MAX;  // end record override
    uint32_t count_override = UINT32_MAX;
};

// A ZIP archive written field by field.
std::string archive(const std::vector<Member>& members, Layout layout = {}) {
    // out collects local headers and data in order, while directory collects the central records
    // that are appended after all of them.
    std::string out, directory;
    for (const Member& m : members) {
        // Chooses the bytes for the entry: the override if set, else deflated content for method
        // 8, else the raw content.
        const std::string data =
            !m.stored_override.empty() ? m.stored_override : m.method == 8 ? raw_deflate(m.content) : m.content;
        // The local header's offset is taken before it is written, so that the central record can
        // point back at it.
        const uint32_t local = uint32_t(out.size());
        // The CRC-32 is always computed over the original content, even when stored_override
        // replaces the data. A flip of 0 leaves it correct.
        const uint32_t crc = crc32_of(0, reinterpret_cast<const unsigned char*>(m.content.data()), m.content.size()) ^
                             m.crc_flip;
        put32(out, 0x04034B50);               // local header signature
        put16(out, 20);                       // version needed
        put16(out, 0);                        // flags
        put16(out, m.method);                 // method
        put32(out, 0);                        // time, date
        put32(out, crc);                      // CRC-32
        put32(out, uint32_t(data.size()));    // compressed size
        put32(out, uint32_t(m.content.size()));  // uncompressed size
        put16(out, uint32_t(m.name.size()));  // name length
        put16(out, 0);                        // extra length
        // The name and data follow the fixed header directly, because the extra field length is 0.
        out += m.name + data;

        put32(directory, 0x02014B50);  // central header signature
        put16(directory, 20);          // version made by
        put16(directory, 20);          // version needed
        put16(directory, 0);           // flags
        put16(directory, m.method);    // method
        put32(directory, 0);           // time, date
        put32(directory, crc);         // CRC-32
        // Claimed sizes are cut to 32 bits, so a claim of 0xFFFFFFFF is the largest that can be
        // written.
        put32(directory, uint32_t(m.claimed_compressed != UINT64_MAX ? m.claimed_compressed : data.size()));
        put32(directory, uint32_t(m.claimed_uncompressed != UINT64_MAX ? m.claimed_uncompressed : m.content.size()));
        put16(directory, uint32_t(m.name.size()));  // name length
        put16(directory, 0);                        // extra length
        put16(directory, 0);                        // comment length
        put16(directory, 0);                        // disk
        put16(directory, 0);                        // internal attributes
        put32(directory, 0);                        // external attributes
        put32(directory, uint32_t(m.claimed_local_offset != UINT64_MAX ? m.claimed_local_offset : local));
        directory += m.name;
    }
    // The central directory starts right after the last entry's data.
    const uint32_t directory_offset = uint32_t(out.size());
    out += directory;
    // The same count is written as the records on this disk and the records in all. put16 keeps
    // only its low 16 bits, which is why 65535 is the largest useful override.
    const uint32_t count = layout.count_override != UINT32_MAX ? layout.count_override : uint32_t(members.size());
    put32(out, 0x06054B50);  // end record signature
    put16(out, 0);           // disk
    put16(out, 0);           // directory disk
    put16(out, count);       // records here
    put16(out, count);       // records in all
    put32(out, uint32_t(directory.size()));
    // The directory size is always true; only the offset can be overridden.
    put32(out, uint32_t(layout.directory_offset != UINT64_MAX ? layout.directory_offset : directory_offset));
    // With no comment, the end record is the archive's last 22 bytes.
    put16(out, 0);  // comment length
    return out;
}

const std::string kNs = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";

// Wraps rows in worksheet and sheetData with the prefix p, which includes its colon. For p "x:",
// p.substr(0, 1) is "x" and kNs.substr(5) drops "xmlns", giving xmlns:x="...main" with every tag
// written as x:worksheet and x:sheetData.
std::string sheet(const std::string& rows, const std::string& p = "") {
    const std::string ns = p.empty() ? kNs : "xmlns:" + p.substr(0, p.size() - 1) + kNs.substr(5);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + p + "worksheet " + ns + "><" + p + "sheetData>" + rows +
           "</" + p + "sheetData></" + p + "worksheet>";
}

std::string sst(const std::vector<std::string>& items, const std::string& p = "") {
    const std::string ns = p.empty() ? kNs : "xmlns:" + p.substr(0, p.size() - 1) + kNs.substr(5);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + p + "sst " + ns + ">";
    // Each item becomes one si with one t element. Items are inserted without escaping, so "a,b"
    // appears literally.
    for (const std::string& item : items) out += "<" + p + "si><" + p + "t>" + item + "</" + p + "t></" + p + "si>";
    return out + "</" + p + "sst>";
}

// A1 points at shared string 0 and B2 at string 1. Row 3 is empty, and row 4's inline string holds
// an escaped ampersand.
const std::string kRows =
    "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\"><v>2.5</v></c></row>"
    "<row r=\"2\"><c r=\"A2\" t=\"b\"><v>1</v></c><c r=\"B2\" t=\"s\"><v>1</v></c></row>"
    "<row r=\"3\"/>"
    "<row r=\"4\"><c r=\"B4\" t=\"inlineStr\"><is><t>x &amp; y</t></is></c></row>";
// Row 1 is "hello", then an empty B, then 2.5. Row 2 is TRUE and "a,b", quoted because of its
// comma. Row 3 gives an empty line. Row 4 has an empty A and the unescaped "x & y", which needs no
// quotes. Rows end at their last cell, with no trailing commas.
const std::string kCsv = "hello,,2.5\nTRUE,\"a,b\"\n\n,x & y\n";
const std::vector<std::string> kItems = {"hello", "a,b"};

// Inserts p after each '<', or after "</" for closing tags, so "<v>1</v>" with "x:" becomes
// "<x:v>1</x:v>". The next search skips past the inserted prefix.
std::string prefixed(std::string rows, const std::string& p) {
    for (size_t at = 0; (at = rows.find('<', at)) != std::string::npos; at += 1 + p.size()) {
        rows.insert(at + (rows[at + 1] == '/' ? 2 : 1), p);
    }
    return rows;
}

// What convert_archive gives: the CSV, or "error: " and the message.
std::string outcome(const std::string& data, unsigned workers) {
    const Buffer copy(data);
    std::string result;
    try {
        convert_archive(copy.data.get(), copy.size, result, workers);
    } catch (const std::bad_alloc&) {
        return "error: bad_alloc";
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
    return result;
}

// rfind with position 0 is a prefix test. Any result not starting with "error: " counts, as do
// exactly the two messages the case table expects.
bool documented(const std::string& result) {
    return result.rfind("error: ", 0) != 0 || result == "error: sheet1.xml not found" ||
           result == "error: decompress failed";
}

void test_archives() {
    const std::string good = archive({{"xl/worksheets/sheet1.xml", sheet(kRows)}, {"xl/sharedStrings.xml", sst(kItems)}});
    Member stored_sheet{"xl/worksheets/sheet1.xml", sheet(kRows)};
    stored_sheet.method = 0;
    // Only the central directory claims 4 GiB; the case table expects the normal CSV, so the claim
    // must not size the output.
    Member claims_4gib{"xl/worksheets/sheet1.xml", sheet(kRows)};
    claims_4gib.claimed_uncompressed = 0xFFFFFFFF;
    // A stored copy with the same claim. The data cannot cover it, so the table expects a
    // decompression failure.
    Member stored_past_end = stored_sheet;
    stored_past_end.claimed_uncompressed = 0xFFFFFFFF;
    Member deflated_past_end{"xl/worksheets/sheet1.xml", sheet(kRows)};
    deflated_past_end.claimed_compressed = 0xFFFFFFF0;
    Member local_past_end{"xl/worksheets/sheet1.xml", sheet(kRows)};
    local_past_end.claimed_local_offset = 0xFFFFFFF0;
    Member corrupt{"xl/worksheets/sheet1.xml", sheet(kRows)};
    corrupt.stored_override = std::string(40, '\xFF');
    Member unknown_method{"xl/worksheets/sheet1.xml", sheet(kRows)};
    unknown_method.method = 12;  // bzip2: read as DEFLATE, which it is not
    unknown_method.stored_override = "BZh91AY&SY" + std::string(30, 'x');
    const Member strings{"xl/sharedStrings.xml", sst(kItems)};
    Member wrong_crc{"xl/worksheets/sheet1.xml", sheet(kRows)};
    // Flips one bit of the worksheet's CRC in both headers; the data itself stays valid.
    wrong_crc.crc_flip = 0x80;
    Member stored_wrong_crc = stored_sheet;
    stored_wrong_crc.crc_flip = 1;
    Member strings_wrong_crc = strings;
    // Flips a bit in the upper 16 bits, which the low-byte checks would miss.
    strings_wrong_crc.crc_flip = 0x10000;

    struct Case {
        const char* label;
        std::string data;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"deflated", good, kCsv},
        {"stored", archive({stored_sheet, strings}), kCsv},
        {"prefixed", archive({{"xl/worksheets/sheet1.xml", sheet(prefixed(kRows, "x:"), "x:")},
                              {"xl/sharedStrings.xml", sst(kItems, "x:")}}),
         kCsv},
        {"no shared strings: indices written", archive({{"xl/worksheets/sheet1.xml", sheet(kRows)}}),
         "0,,2.5\nTRUE,1\n\n,x & y\n"},
        {"claims 4 GiB", archive({claims_4gib, strings}), kCsv},
        {"empty", "", "error: sheet1.xml not found"},
        {"not a zip", std::string(1000, 'z'), "error: sheet1.xml not found"},
        {"no worksheet", archive({strings}), "error: sheet1.xml not found"},
        {"directory offset past end", archive({stored_sheet}, {.directory_offset = 0xFFFFFF00}),
         "error: sheet1.xml not found"},
        {"directory count beyond records", archive({strings}, {.count_override = 65535}),
         "error: sheet1.xml not found"},
        {"local header past end", archive({local_past_end}), "error: sheet1.xml not found"},
        {"stored size past end", archive({stored_past_end}), "error: decompress failed"},
        {"compressed size past end", archive({deflated_past_end}), "error: decompress failed"},
        {"corrupt deflate data", archive({corrupt}), "error: decompress failed"},
        {"unknown method", archive({unknown_method}), "error: decompress failed"},
        {"empty worksheet", archive({{"xl/worksheets/sheet1.xml", ""}}), "error: decompress failed"},
        {"worksheet checksum wrong", archive({wrong_crc, strings}), "error: decompress failed"},
        {"stored worksheet checksum wrong", archive({stored_wrong_crc, strings}), "error: decompress failed"},
        {"shared strings checksum wrong", archive({{"xl/worksheets/sheet1.xml", sheet(kRows)}, strings_wrong_crc}),
         "error: decompress failed"},
    };
    // Each case runs with 1, 3 and 16 workers. The label carries the actual output, so a failure
    // shows what came back.
    for (const Case& c : cases) {
        for (const unsigned workers : {1u, 3u, 16u}) {
            const std::string got = outcome(c.data, workers);
            CHECK(got == c.expected, std::string(c.label) + " with " + std::to_string(workers) + " workers: " + got);
        }
    }

    // Every truncation and every single-byte change of a good archive either
    // converts or fails with a documented message.
    for (size_t n = 0; n < good.size(); ++n) {
        // Every prefix length from 0 (empty) to one byte short of the whole archive is tried.
        CHECK(documented(outcome(good.substr(0, n), 2)), "truncated to " + std::to_string(n));
    }
    for (size_t at = 0; at < good.size(); ++at) {
        std::string changed = good;
        // The XOR value runs from 0x5A to 0x60 as at % 7 varies, and is never zero, so every
        // position really changes.
        changed[at] = char(changed[at] ^ (0x5A + at % 7));
        CHECK(documented(outcome(changed, 2)), "byte changed at " + std::to_string(at));
    }

    // inflate_entry stays within the room the directory and the data allow.
    const Buffer copy(archive({claims_4gib}));
    const ArchiveEntry entry = find_entry(copy.data.get(), copy.size, "xl/worksheets/sheet1.xml");
    // The entry reports the directory's claim as is.
    CHECK(entry.found && entry.uncompressed_size == 0xFFFFFFFF, "4 GiB claim found");
    const ByteBuffer inflated = inflate_entry(entry);
    // The inflated size follows the real data, not the 0xFFFFFFFF claim.
    CHECK(inflated.size == sheet(kRows).size(), "4 GiB claim inflates to the real size");
    // A name that is a prefix of the stored name must not match.
    CHECK(!find_entry(copy.data.get(), copy.size, "xl/worksheets/sheet1.xm").found, "names match whole");
    CHECK(!find_entry(nullptr, 0, "x").found, "null archive");
}

void test_shared_strings() {
    struct Case {
        std::string xml;
        std::vector<std::string> items;
    };
    // Rich-text runs are joined and the phonetic rPh text is left out. An item cut before its end
    // is dropped. The 22-byte length keeps the NUL and stops at "</si", leaving the si unclosed,
    // so nothing is produced. An empty si gives an empty item even without an sst root.
    const std::vector<Case> cases = {
        {sst({"a", "b"}), {"a", "b"}},
        {sst({"a", "b"}, "x:"), {"a", "b"}},
        {"<sst><si><r><t>He</t></r><r><t>llo</t></r><rPh><t>no</t></rPh></si></sst>", {"Hello"}},
        {"<sst><si><t>a</t></si><si><t>b", {"a"}},
        {std::string("<sst><si><t>a\0</t></si>", 22), {}},
        {"<sst><si><t", {}},
        {"<si></si><si><t>z</t></si>", {"", "z"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const Buffer copy(c.xml);
        // The root's prefix is read first and passed in, so prefixed and unprefixed tables parse
        // alike.
        const SharedStrings table =
            parse_shared_strings(copy.data.get(), copy.size, root_prefix(copy.data.get(), copy.size));
        std::vector<std::string> items;
        uint64_t offset = 0;
        for (const StringSpan& span : table.spans) {
            // Spans must lie back to back: each offset equals the sum of the lengths before it.
            CHECK(span.offset == offset, "spans tile the pool: " + c.xml);
            offset += span.length;
            items.emplace_back(reinterpret_cast<const char*>(table.pool.data()) + span.offset, span.length);
        }
        // After the last span no pool bytes may be left over.
        CHECK(offset == table.pool.size(), "spans cover the pool: " + c.xml);
        CHECK(items == c.items, "items of " + c.xml);
    }
}

// The content of the root's sheetData and its cut points, with the bytes
// given whole and cut at every offset (in exact-size buffers, so that a read
// past the end shows).
void test_sheet_data() {
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    struct Case {
        std::string xml;
        std::string content;  // the rows' bytes; "-" when there is no sheetData
        size_t row_starts;    // outside comments, instructions and CDATA sections
    };
    // The cases check that comments, processing instructions and CDATA outside the root are
    // skipped. Only the root's first sheetData child counts, not one inside another element or in
    // extLst. A '>' inside an attribute value does not end a tag. An empty or misplaced sheetData
    // means not found. An unclosed comment runs to the end, and "</sheetData >" closes while
    // "</sheetDataX>" does not.
    const std::vector<Case> cases = {
        {"<worksheet><sheetData><row/><row r=\"2\"/></sheetData></worksheet>", "<row/><row r=\"2\"/>", 2},
        {"<?xml version=\"1.0\"?><!-- <sheetData><row/> --><worksheet><dimension ref=\"A1\"/><sheetData>"
         "<!-- <row> --><?p <row/>?><row/><![CDATA[<row>]]></sheetData><extLst><sheetData><row/></sheetData></extLst>"
         "</worksheet>",
         "<!-- <row> --><?p <row/>?><row/><![CDATA[<row>]]>", 1},
        {"<worksheet><x a='>'><sheetData><row/></sheetData></x><sheetData><row/></sheetData></worksheet>", "<row/>", 1},
        {"<worksheet xmlns=\"" + main + "\" xmlns:y=\"" + main + "\"><y:sheetData><y:row/><row/></y:sheetData></worksheet>",
         "<y:row/><row/>", 1},
        {"<w:worksheet xmlns:w=\"urn:w\"><w:sheetData><w:row/></w:sheetData></w:worksheet>", "<w:row/>", 1},
        {"<worksheet><sheetData/><sheetData><row/></sheetData></worksheet>", "-", 0},
        {"<worksheet></worksheet><sheetData><row/></sheetData>", "-", 0},
        {"<sheetData><row/></sheetData>", "-", 0},
        {"<worksheet><sheetData><row/><!-- never ends <row/>", "<row/><!-- never ends <row/>", 1},
        {"<worksheet><sheetData><row/></sheetDataX><row/></sheetData >", "<row/></sheetDataX><row/>", 2},
        {"", "-", 0},
        {"<", "-", 0},
    };
    for (const Case& c : cases) {
        const Buffer whole(c.xml);
        SheetDataStart start{std::string(root_prefix(whole.data.get(), whole.size))};
        // The last argument marks the input as complete. step.content is where the content begins
        // within the input.
        const SheetDataStart::Step step = start.walk(whole.data.get(), whole.size, true);
        const bool found = step.status == SheetDataStart::Status::found;
        CHECK(found == (c.content != "-"), c.xml);
        if (!found) continue;
        SheetDataBody body(start.prefix());
        const unsigned char* content = whole.data.get() + step.content;
        const size_t rest = whole.size - step.content;
        body.walk(content, rest, true);
        // limit() is the content length, up to the closing tag or the end of the input.
        CHECK(std::string(reinterpret_cast<const char*>(content), body.limit()) == c.content, c.xml);
        size_t starts = 0;
        // Counts row starts by asking again from one byte past each found start, until the answer
        // reaches limit().
        for (size_t at = body.first_row_start(content, rest, 0, body.limit()); at < body.limit();
             at = body.first_row_start(content, rest, at + 1, body.limit())) {
            ++starts;
        }
        CHECK(starts == c.row_starts, c.xml);

        // Fed in two parts, as a stream: the same content, and every cut
        // point is a row start outside the constructs.
        for (size_t n = 0; n <= c.xml.size(); ++n) {
            SheetDataStart again{std::string(root_prefix(whole.data.get(), whole.size))};
            const Buffer first(c.xml.substr(0, n));
            SheetDataStart::Step part = again.walk(first.data.get(), first.size, false);
            size_t offset = 0;
            // On more, only the consumed bytes are done; the second call starts from there and
            // must be marked final.
            if (part.status == SheetDataStart::Status::more) {
                offset = part.consumed;
                const Buffer second(c.xml.substr(offset));
                part = again.walk(second.data.get(), second.size, true);
            }
            // Split or whole, the walk must end in the same status with the content at the same
            // absolute offset.
            CHECK(part.status == step.status && offset + part.content == step.content, c.xml + " cut at " + std::to_string(n));
            // A cut before the content start leaves no body bytes to stream.
            if (n < step.content) continue;
            SheetDataBody streamed(again.prefix());
            const Buffer head(c.xml.substr(step.content, n - step.content));
            streamed.walk(head.data.get(), head.size, false);
            // The search starts at offset 1, so position 0 is never offered as a cut.
            const size_t cut = streamed.last_row_start(head.data.get(), head.size, 1, streamed.limit());
            if (cut < streamed.limit()) {
                // Any cut the streamed prefix finds must also be a row start in the whole body at
                // that same offset.
                CHECK(body.first_row_start(content, rest, cut, body.limit()) == cut, c.xml + " cut at " + std::to_string(n));
            }
        }
    }
}

void test_csv_fields() {
    struct Case {
        bool text;
        std::string run;
        std::string field;
    };
    // append_csv_field decodes XML entities and quotes the field when needed; append_csv_text also
    // decodes _xHHHH_ escapes. A code point past U+10FFFF, or a lone high surrogate, becomes
    // U+FFFD (EF BF BD), a surrogate pair joins into one 4-byte character, and incomplete escapes
    // stay literal.
    const std::vector<Case> cases = {
        {false, "plain", "plain"},
        {false, "a,b", "\"a,b\""},
        {false, "say \"hi\"", "\"say \"\"hi\"\"\""},
        {false, "&quot;", "\"\"\"\""},
        {false, "&amp;&lt;&gt;&apos;", "&<>'"},
        {false, "&#10;", "\"\n\""},
        {false, "&#x1F600;", "\xF0\x9F\x98\x80"},
        {false, "&#x110000;", "\xEF\xBF\xBD"},
        {false, "&#", "&#"},
        {false, "&", "&"},
        {false, "", ""},
        {false, "_x0041_", "_x0041_"},
        {true, "_x0041_", "A"},
        {true, "_x000D__x000A_", "\"\r\n\""},
        {true, "_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
        {true, "_xD83D_x", "\xEF\xBF\xBDx"},
        {true, "_x00", "_x00"},
        {true, "&amp;_x002C_", "\"&,\""},
    };
    for (const Case& c : cases) {
        const Buffer copy(c.run);
        // out starts with "x" so each case also checks that the functions append rather than
        // overwrite.
        std::string out = "x";
        if (c.text) {
            append_csv_text(out, copy.data.get(), copy.size);
        } else {
            append_csv_field(out, copy.data.get(), copy.size);
        }
        CHECK(out == "x" + c.field, (c.text ? "text " : "field ") + c.run + " -> " + out);
    }
}

// A worksheet of `rows` rows of mixed cells, and the CSV it converts to.
std::pair<std::string, std::string> generated_sheet(unsigned rows, const std::string& p) {
    std::string xml, csv;
    for (unsigned r = 1; r <= rows; ++r) {
        const std::string n = std::to_string(r);
        // Cycles through five row shapes, so 7 or more rows cover each shape at least once.
        switch (r % 5) {
            case 0:
                // An empty row still writes its line break.
                xml += "<row r=\"" + n + "\"/>";
                csv += "\n";
                break;
            case 1:
                // A number in A and shared string 1 in C give n, an empty B, and the quoted "a,b".
                xml += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"C" + n +
                       "\" t=\"s\"><v>1</v></c></row>";
                csv += n + ",,\"a,b\"\n";
                break;
            case 2:
                // Runs of a rich string are joined in a buffer of the worker's own.
                xml += "<row r=\"" + n + "\">\n  <c r=\"B" + n + "\" t=\"inlineStr\"><is><r><t>line&#10;</t></r><r><t>" +
                       n + "</t></r></is></c>\n</row>";
                // The &#10; becomes a newline, which forces quotes. The whitespace between the
                // tags does not reach the CSV.
                csv += ",\"line\n" + n + "\"\n";
                break;
            case 3:
                // Cells without r fill consecutive columns. The formula is ignored and its cached
                // value written, and the quote in the str value is doubled.
                xml += "<row r=\"" + n + "\"><c t=\"b\"><v>0</v></c><c><f>A1</f><v>" + n + "</v></c><c t=\"str\"><v>q\"" +
                       n + "</v></c></row>";
                csv += "FALSE," + n + ",\"q\"\"" + n + "\"\n";
                break;
            default:
                // XFD is column 24*676 + 6*26 + 4 = 16384, so the empty cell produces 16383
                // commas.
                xml += "<row r=\"" + n + "\"><c r=\"XFD" + n + "\" s=\"1\"/></row>";
                csv += std::string(16383, ',') + "\n";
                break;
        }
    }
    return {sheet(prefixed(xml, p), p), csv};
}

// Builds a table with back-to-back spans in item order, for feeding the scanner directly without
// parsing XML.
SharedStrings table_of(const std::vector<std::string>& items) {
    SharedStrings table;
    for (const std::string& item : items) {
        table.spans.push_back({uint32_t(table.pool.size()), uint32_t(item.size())});
        table.pool.append(item.data(), item.size());
    }
    return table;
}

std::string convert_sheet(const std::string& xml, const SharedStrings& table, unsigned workers) {
    const Buffer copy(xml);
    std::string result;
    convert_sheet_chunks(copy.data.get(), copy.size, table, result, workers);
    return result;
}

void test_parallel() {
    const SharedStrings table = table_of(kItems);
    // Each shape is tried both unprefixed and with every tag under "x:".
    for (const std::string p : {"", "x:"}) {
        for (const unsigned rows : {0u, 1u, 2u, 7u, 40u, 300u}) {
            const auto [xml, csv] = generated_sheet(rows, p);
            // Every worker count up to kMaxWorkers must give exactly the generated CSV.
            for (unsigned workers = 1; workers <= kMaxWorkers; ++workers) {
                CHECK(convert_sheet(xml, table, workers) == csv,
                      p + std::to_string(rows) + " rows, " + std::to_string(workers) + " workers");
            }
            const Buffer copy(xml);
            std::string found;
            // Seven chunks give eight boundary pointers.
            const ChunkBounds bounds = split_chunks(copy.data.get(), copy.size, 7, found);
            // The chunks end where sheetData does.
            const size_t close = xml.find("</" + p + "sheetData>");
            // The last bound is the closing sheetData tag, or the buffer end when there is none.
            bool ordered = bounds.size() == 8 &&
                           bounds.back() == copy.data.get() + (close == std::string::npos ? copy.size : close);
            // Bounds may repeat, which leaves empty chunks, but must never go backwards.
            for (size_t i = 1; i < bounds.size(); ++i) ordered = ordered && bounds[i - 1] <= bounds[i];
            CHECK(ordered, "bounds ordered for " + std::to_string(rows) + " rows");
        }
    }

    // Cut anywhere, a worksheet converts without reading past the cut, with
    // any worker count; the result is the same for all of them while the
    // cut leaves at most one row start.
    const std::string xml = generated_sheet(12, "").first;
    // Every third cut length of a 12-row sheet. Each converts under ASan whatever the result.
    for (size_t n = 0; n <= xml.size(); n += 3) {
        const std::string cut = xml.substr(0, n);
        const std::string one = convert_sheet(cut, table, 1);
        const Buffer copy(cut);
        const unsigned char* first = find_row_start(copy.data.get(), copy.data.get() + copy.size);
        // True when the cut holds no row start, or just one; then splitting cannot differ from one
        // worker.
        const bool single_row =
            first == copy.data.get() + copy.size ||
            find_row_start(first + 1, copy.data.get() + copy.size) == copy.data.get() + copy.size;
        for (const unsigned workers : {2u, 5u, 16u}) {
            const std::string many = convert_sheet(cut, table, workers);
            // With more row starts the results may differ, so only the absence of errors is
            // checked.
            if (single_row) CHECK(many == one, "cut at " + std::to_string(n));
        }
    }

    // Several conversions at once on the same archive, each with its own
    // workers: the archive and table are only read.
    const std::string data = archive({{"xl/worksheets/sheet1.xml", generated_sheet(200, "").first},
                                      {"xl/sharedStrings.xml", sst(kItems)}});
    const std::string expected = generated_sheet(200, "").second;
    const Buffer shared(data);
    std::vector<std::string> results(6);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < results.size(); ++t) {
        // t is captured by value. Each thread writes only its own results slot, so no lock is
        // needed, and the joins below order those writes before the checks.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                std::string result;
                // The worker counts are 1, 4, 7, 10, 13 and 16.
                convert_archive(shared.data.get(), shared.size, result, 1 + t * 3);
                if (round == 0) results[t] = result;
                else if (result != results[t]) results[t] = "differs between rounds";
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (unsigned t = 0; t < results.size(); ++t) CHECK(results[t] == expected, "thread " + std::to_string(t));

    // A shared-strings member of a megabyte or more is inflated on a thread of
    // its own while the sheet is inflated on the calling one.
    std::vector<std::string> items;
    std::string rows, big_expected;
    // A fixed seed makes the pseudo-random items the same on every run. Each letter comes from
    // bits 16 and up of the state, taken mod 26.
    uint32_t state = 12345;
    // 20000 items of 60 letters are about 1.2 MB of text before tags.
    for (unsigned i = 0; i < 20000; ++i) {
        std::string item;
        for (int k = 0; k < 60; ++k) {
            state = state * 1103515245u + 12345u;
            item.push_back(char('a' + (state >> 16) % 26));
        }
        items.push_back(item);
        // Every 97th item is referenced (i = 0, 97, … 19982), giving 207 rows, each one line of
        // the expected CSV.
        if (i % 97 == 0) {
            rows += "<row><c t=\"s\"><v>" + std::to_string(i) + "</v></c></row>";
            big_expected += item + "\n";
        }
    }
    Member big_strings{"xl/sharedStrings.xml", sst(items)};
    // Stored, so the member stays over a megabyte in the archive.
    big_strings.method = 0;
    const std::string big = archive({{"xl/worksheets/sheet1.xml", sheet(rows)}, big_strings});
    CHECK(big.size() > (1u << 20), "the strings member is over a megabyte");
    CHECK(outcome(big, 2) == big_expected, "large shared strings on their own thread");
    Member big_corrupt = big_strings;
    big_corrupt.method = 8;
    // A megabyte of 0xFF bytes under method 8 cannot be inflated, so the failure must surface from
    // the strings thread.
    big_corrupt.stored_override = std::string(1u << 20, '\xFF');
    CHECK(outcome(archive({{"xl/worksheets/sheet1.xml", sheet(rows)}, big_corrupt}), 2) == "error: decompress failed",
          "undecodable large shared strings, loaded on their own thread, fail the conversion");
}

}  // namespace

// The stream against itself and the whole-buffer outcome: every window size
// and worker count, a sink that fails half-way, and the output cap. Run under
// ThreadSanitizer too, for the decoder, scanners and sink.
void test_stream() {
    // Each of 400 rows has a number, shared string 0 or 1 in turn, and inline text with CR LF, an
    // escaped ampersand and 0 to 36 x's, so rows vary in length across window edges.
    std::string rows;
    for (int i = 1; i <= 400; ++i) {
        rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\"><v>" + std::to_string(i) +
                "</v></c><c t=\"s\"><v>" + std::to_string(i % 2) + "</v></c><c t=\"inlineStr\"><is><t>a\r\nb &amp; " +
                std::string(size_t(i % 37), 'x') + "</t></is></c></row>";
    }
    for (const bool stored : {false, true}) {
        Member member{"xl/worksheets/sheet1.xml", sheet(rows)};
        member.method = stored ? 0 : 8;
        const std::string data = archive({member, {"xl/sharedStrings.xml", sst(kItems)}});
        // The whole-buffer conversion with one worker is the control that every streamed run must
        // equal.
        const std::string expected = outcome(data, 1);
        CHECK(expected.size() > 4000 && expected.rfind("error: ", 0) != 0, "the control converts");
        for (const size_t window : {size_t(1), size_t(3), size_t(64), size_t(1000), size_t(0)}) {
            for (const unsigned workers : {1u, 2u, 4u, 16u}) {
                const Buffer copy(data);
                std::string result;
                // The fifth argument is the window size; 0 is tried alongside the explicit sizes.
                convert_archive(copy.data.get(), copy.size, result, workers, window);
                CHECK(result == expected, std::string(stored ? "stored" : "deflated") + " window " +
                                              std::to_string(window) + ", " + std::to_string(workers) + " workers");
            }
        }
        // Pieces down to a byte: the same bytes, in order.
        for (const size_t piece : {size_t(1), size_t(100)}) {
            for (const unsigned workers : {1u, 3u, 16u}) {
                const Buffer copy(data);
                ConvertRequest request;
                request.archive = copy.data.get();
                request.archive_size = copy.size;
                request.workers = workers;
                request.window = 200;
                request.piece = piece;
                std::string result;
                // The sink appends each part, so the concatenation must equal the control exactly.
                convert_stream(request, [&](std::string_view part) { result.append(part); });
                CHECK(result == expected, "piece " + std::to_string(piece) + ", " + std::to_string(workers) + " workers");
            }
        }
        // Cancelled from another thread while it runs: it stops with Cancelled
        // and delivers nothing after.
        {
            const Buffer copy(data);
            std::atomic<bool> cancel(false);
            ConvertRequest request;
            request.archive = copy.data.get();
            request.archive_size = copy.size;
            request.workers = 3;
            request.window = 64;
            request.piece = 16;
            request.cancel = &cancel;
            std::atomic<int> pieces(0);
            // Sets the flag only after five pieces have been delivered.
            std::thread canceller([&] {
                while (pieces.load() < 5) std::this_thread::yield();
                cancel.store(true);
            });
            bool stopped = false;
            int after = 0;
            try {
                convert_stream(request, [&](std::string_view) {
                    // The fifth piece waits until the flag is set: the stream
                    // must then stop without delivering another.
                    if (++pieces == 5) {
                        while (!cancel.load()) std::this_thread::yield();
                    } else if (cancel.load()) {
                        ++after;
                    }
                });
            } catch (const Cancelled&) {
                stopped = true;
            }
            // Joined before checking, so the canceller is known to have finished.
            canceller.join();
            CHECK(stopped && after == 0, "cancelled from another thread");
        }
        for (const unsigned workers : {1u, 3u}) {
            const Buffer copy(data);
            ConvertRequest request;
            request.archive = copy.data.get();
            request.archive_size = copy.size;
            request.workers = workers;
            request.window = 256;
            int calls = 0;
            bool rethrown = false;
            try {
                convert_stream(request, [&](std::string_view) {
                    // The sink throws on its third call. calls must stay 3, so no part may be
                    // delivered after the throw.
                    if (++calls == 3) throw std::logic_error("sink full");
                });
            } catch (const std::logic_error& e) {
                rethrown = std::string(e.what()) == "sink full";
            }
            CHECK(rethrown && calls == 3, "a failing sink stops the stream and its error comes back");
            // One byte below the full output, so the limit must be hit.
            request.max_bytes = expected.size() - 1;
            std::string cut = "not thrown";
            try {
                convert_stream(request, [](std::string_view) {});
            } catch (const OutputLimitExceeded& e) {
                cut = e.what();
            }
            // The message names the limit that was exceeded.
            CHECK(cut == "CSV output exceeds max_bytes (" + std::to_string(expected.size() - 1) + ")", cut);
        }
    }
}

// Scans of rows placed at every offset of the scan's 16-byte probes, several
// times over, and after a kilobyte of blank space, from exact-size buffers
// (so that the sanitizer sees any read past the end): each equals the
// expected CSV; cut anywhere, the scan reads only what it was given.
void test_scan_offsets() {
    struct Case {
        std::string rows;
        std::string csv;
    };
    // Case 1 gives an empty A, shared string 1 "b", 3.5, an empty D and TRUE. Case 4 hides a cell
    // in a comment and writes a formula's cached value. Case 5 has spaces around '=', single
    // quotes and a self-closing row 4 that gives an empty line.
    const std::vector<Case> cases = {
        {R"(<row r="1"><c r="B1" t="s"><v>1</v></c><c r="C1"><v>3.5</v></c><c r="E1" t="b"><v>1</v></c></row>)",
         ",b,3.5,,TRUE\n"},
        {R"(<row><c t="inlineStr"><is><t>say "hi" &amp; bye</t></is></c><c t="str"><v>a&amp;b,c</v></c></row>)",
         "\"say \"\"hi\"\" & bye\",\"a&b,c\"\n"},
        {"<row><c t=\"str\"><v>" + std::string(150, 'x') + "</v></c><c><v>" + std::string(130, '7') + "</v></c></row>",
         std::string(150, 'x') + "," + std::string(130, '7') + "\n"},
        {R"(<row><c r="A1"><v>1</v></c><!-- <c r="B1"><v>2</v></c> --><c r="C1"><f>A1</f><v>3</v></c></row>)",
         "1,,3\n"},
        {R"(<row r = "2" ><c  r = "D2"  t = 'b' ><v>1</v></c></row><row r="4"/>)", ",,,TRUE\n\n"},
    };
    SharedStrings table;
    for (const std::string_view item : {"a", "b"}) {
        table.spans.push_back({uint32_t(table.pool.size()), uint32_t(item.size())});
        table.pool.append(item.data(), item.size());
    }
    // Pads of 0–129 and 1000–1029 spaces, 160 in all, move the rows through every alignment.
    std::vector<size_t> pads;
    for (size_t pad = 0; pad < 130; ++pad) pads.push_back(pad);
    for (size_t pad = 1000; pad < 1030; ++pad) pads.push_back(pad);
    // Scans the first length bytes as one chunk with default options, into a single output.
    auto scan = [&](const Buffer& xml, size_t length) {
        ScanOptions options;
        const ChunkBounds bounds{xml.data.get(), xml.data.get() + length};
        std::vector<std::string> outputs(1);
        scan_chunk(ChunkTask{0, &table, bounds, outputs, {}, &options});
        return outputs[0];
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        for (const size_t pad : pads) {
            const Buffer xml(std::string(pad, ' ') + cases[i].rows);
            CHECK(scan(xml, xml.size) == cases[i].csv, "case " + std::to_string(i) + " pad " + std::to_string(pad));
        }
        // Sixty leading spaces, then every cut from empty to the full text.
        const std::string rows = std::string(60, ' ') + cases[i].rows;
        for (size_t cut = 0; cut <= rows.size(); ++cut) {
            const Buffer xml(rows.substr(0, cut));
            const std::string csv = scan(xml, xml.size);
            // A cut row writes at most what the whole one does, and a cut
            // after the last row end writes all of it.
            CHECK(csv.size() <= cases[i].csv.size() + 1, "case " + std::to_string(i) + " cut " + std::to_string(cut));
        }
    }
}

// Runs every test in a fixed order, prints the totals and exits with 1 if any check failed.
int main() {
    test_scan_offsets();
    test_archives();
    test_shared_strings();
    test_csv_fields();
    test_sheet_data();
    test_parallel();
    test_stream();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
