// The shared-strings parser on arbitrary XML: spans tile the pool, item texts
// are made only of bytes of the member, and the gathering of one item's text
// stays inside the item. The transcoding of parts into UTF-8 on the same
// bytes: read as each encoding, the output is valid UTF-8 and the same
// however the bytes are cut; and a valid UTF-8 member's UTF-16 twin
// transcodes back to it and gives the same table.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../common.h"
#include "xml/encoding.h"
#include "cells/shared_strings.h"
#include "xml/xml_names.h"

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

// The bytes transcoded in one piece and in pieces cut where the input says.
void check_transcoder(const uint8_t* data, size_t size) {
    for (const Encoding encoding :
         {Encoding::utf16le, Encoding::utf16be, Encoding::latin1, Encoding::ascii, Encoding::cp1252}) {
        const fuzz::Exact in(data, size);
        std::string whole(Transcoder::max_output(size), '\0');
        Transcoder one(encoding);
        size_t made = one.feed(in.begin(), in.size, reinterpret_cast<unsigned char*>(whole.data()));
        made += one.finish(reinterpret_cast<unsigned char*>(whole.data()) + made);
        FUZZ_CHECK(made <= Transcoder::max_output(size));
        whole.resize(made);
        FUZZ_CHECK(fuzz::valid_utf8(whole));
        std::string cut;
        Transcoder pieces(encoding);
        size_t at = 0;
        for (size_t k = 0; at < size; ++k) {
            const size_t n = std::min<size_t>(size - at, 1 + (data[k % size] % 7));
            const fuzz::Exact piece(data + at, n);
            std::string out(Transcoder::max_output(n), '\0');
            out.resize(pieces.feed(piece.begin(), n, reinterpret_cast<unsigned char*>(out.data())));
            cut += out;
            at += n;
        }
        std::string tail(8, '\0');
        tail.resize(pieces.finish(reinterpret_cast<unsigned char*>(tail.data())));
        cut += tail;
        FUZZ_CHECK(cut == whole);
    }
}

// A valid UTF-8 member written as UTF-16 comes back byte for byte, and its
// table is the same.
void check_utf16_twin(std::string_view text, std::string_view prefix) {
    const DetectedEncoding own = detect_encoding(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // A mark and then U+0000 is UTF-32's little-endian mark: no XML starts so.
    if (own.encoding != Encoding::utf8 || own.skip != 0 || (!text.empty() && text[0] == '\0')) return;
    for (const bool big : {false, true}) {
        const std::optional<std::string> twin = fuzz::utf16_of(text, big);
        if (!twin) return;
        const fuzz::Exact bytes(*twin);
        const DetectedEncoding found = detect_encoding(bytes.begin(), bytes.size);
        FUZZ_CHECK(found.encoding == (big ? Encoding::utf16be : Encoding::utf16le) && found.skip == 2);
        ByteBuffer buffer;
        buffer.bytes.reset(new unsigned char[bytes.size]);
        std::memcpy(buffer.bytes.get(), bytes.begin(), bytes.size);
        buffer.size = bytes.size;
        const ByteBuffer back = transcode_whole(std::move(buffer), found);
        FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(back.data()), back.size) == text);
        const SharedStrings expected = parse_shared_strings(reinterpret_cast<const unsigned char*>(text.data()),
                                                            text.size(), prefix);
        const SharedStrings table = parse_shared_strings(back.data(), back.size,
                                                         root_prefix(back.data(), back.size));
        FUZZ_CHECK(table.spans.size() == expected.spans.size());
        FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(table.pool.data()), table.pool.size()) ==
                   std::string_view(reinterpret_cast<const char*>(expected.pool.data()), expected.pool.size()));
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

    check_transcoder(data, size);
    check_utf16_twin(text, prefix);
    // The encoding a part's start tells reads only its head and names only
    // what the part declares.
    const DetectedEncoding found = detect_encoding(xml.begin(), xml.size);
    FUZZ_CHECK(found.skip <= 3 && found.skip <= xml.size);
    FUZZ_CHECK(found.declared.size() <= 64);
    // Bytes past the head change nothing.
    if (xml.size >= kEncodingHead) {
        const fuzz::Exact head(data, kEncodingHead);
        const DetectedEncoding again = detect_encoding(head.begin(), head.size);
        FUZZ_CHECK(again.encoding == found.encoding && again.skip == found.skip && again.declared == found.declared);
    }
    return 0;
}
