/*
 * Reads the styles part from the archive and collects each number format code (numFmt under
 * numFmts) and each cell format's number format id (xf under cellXfs), appending both to `out` in
 * document order. Any failure returns false: the part is missing, empty, over `part_bytes` or
 * fails to inflate, read_plain_xml refuses it, an id is malformed, or a code is too long. Entries
 * appended before the failure stay in `out`.
 */
#include "sheet/style_formats.h"

#include <string_view>

#include "archive/zip.h"

namespace sheetmill {
namespace {

// Up to nine digits: what fits 32 bits with no question of overflow.
bool format_id(const PlainElement& element, uint32_t* id) {
    const std::string* text = nullptr;
    for (const PlainAttribute& attribute : element.attributes) {
        if (attribute.name == "numFmtId") text = &attribute.value;
    }
    // A missing numFmtId counts as id 0 and succeeds, but a present empty value fails.
    if (text == nullptr) {
        *id = 0;
        return true;
    }
    if (text->empty() || text->size() > 9) return false;
    uint32_t value = 0;
    for (const char c : *text) {
        // Any sign, space or other non-digit fails; "164" builds 1, 16, 164.
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
    }
    *id = value;
    return true;
}

}  // namespace

bool read_style_formats(const unsigned char* archive, uint64_t archive_size, const std::string& name,
                        uint64_t part_bytes, const PlainLimits& xml, uint64_t code_bytes, StyleFormats* out) {
    const ArchiveEntry entry = find_entry(archive, archive_size, name.c_str());
    if (!entry.found || entry.uncompressed_size == 0 || entry.uncompressed_size > part_bytes) return false;
    MemberFailure failure = MemberFailure::none;
    const ByteBuffer part = inflate_entry(entry, &failure);
    if (failure != MemberFailure::none || part.empty()) return false;
    std::vector<PlainElement> elements;
    const std::string_view text(reinterpret_cast<const char*>(part.data()), part.size);
    // Only these two local names are kept, so parents decide the list: an xf under cellStyleXfs is
    // skipped.
    if (!read_plain_xml(text, {"numFmt", "xf"}, xml, &elements)) return false;
    for (const PlainElement& element : elements) {
        if (element.local == "numFmt" && element.parent == "numFmts") {
            uint32_t id = 0;
            if (!format_id(element, &id)) return false;
            std::string code;
            for (const PlainAttribute& attribute : element.attributes) {
                if (attribute.name == "formatCode") code = attribute.value;
            }
            // A missing formatCode leaves `code` empty, which passes this bound.
            if (code.size() > code_bytes) return false;
            out->codes.emplace_back(id, std::move(code));
        } else if (element.local == "xf" && element.parent == "cellXfs") {
            uint32_t id = 0;
            if (!format_id(element, &id)) return false;
            out->cell_formats.push_back(id);
        }
    }
    return true;
}

}  // namespace sheetmill
