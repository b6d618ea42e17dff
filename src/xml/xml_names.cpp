/*
 * Works on raw bytes without parsing: it finds where a document's root element starts, the
 * namespace prefix on that element's name, and the prefixes its start tag binds to the spreadsheet
 * main namespace. root_start passes over the prolog and is the base for root_prefix and
 * root_prefix_settled, and main_prefixes takes the '<' that root_start found. start_tag_end bounds
 * main_prefixes's attribute scan to the root's own start tag. None of these check well-formedness.
 */
#include "xml/xml_names.h"

#include <utility>

namespace sheetmill {

const unsigned char* root_start(const unsigned char* xml, size_t size) {
    const unsigned char* p = xml;
    const unsigned char* end = xml + size;
    while (p < end) {
        p = static_cast<const unsigned char*>(std::memchr(p, '<', size_t(end - p)));
        // A '<' as the last byte cannot begin a name, so the search gives up.
        if (p == nullptr || end - p < 2) return nullptr;
        // The prolog's constructs are passed over whole: a comment or a
        // processing instruction may hold anything that looks like a tag.
        if (p[1] == '?') {
            p = past_terminator(p + 2, end, "?>");
        } else if (end - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
            p = past_terminator(p + 2, end, "-->");
        } else if (p[1] == '!') {
            p = past_terminator(p + 2, end, ">");
        } else {
            // Any other '<' is taken as the root, and its name is not checked.
            return p;
        }
        // Null from the skip ends the search with no root.
        if (p == nullptr) return nullptr;
    }
    return nullptr;
}

// Not settled while the bytes end inside the name: "<x" may yet become "<x:a" or stay unprefixed,
// while "<x:" settles at the colon.
bool root_prefix_settled(const unsigned char* xml, size_t size) {
    const unsigned char* root = root_start(xml, size);
    if (root == nullptr) return false;
    const unsigned char* end = xml + size;
    const unsigned char* name = root + 1;
    for (const unsigned char* q = name; q < end; ++q) {
        // The same three stopping points as root_prefix's loop: the length cap, a colon, or a byte
        // that ends a name.
        if (size_t(q - name) >= kMaxPrefixLength || *q == ':' || is_name_end(*q)) return true;
    }
    return false;
}

std::string_view root_prefix(const unsigned char* xml, size_t size) {
    const unsigned char* p = root_start(xml, size);
    if (p == nullptr) return {};
    const unsigned char* end = xml + size;
    const unsigned char* name = p + 1;
    for (const unsigned char* q = name; q < end && size_t(q - name) < kMaxPrefixLength; ++q) {
        const unsigned char c = *q;
        // The view includes the colon: "<x:worksheet>" gives "x:", two bytes.
        if (c == ':') return {reinterpret_cast<const char*>(name), size_t(q - name) + 1};
        if (c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\n' || c == '\r') return {};
    }
    return {};
}

// A quote opens a value that only the same quote closes, so a '>' or the other quote inside it is
// passed over.
const unsigned char* start_tag_end(const unsigned char* p, const unsigned char* end) {
    unsigned char quote = 0;
    for (; p < end; ++p) {
        const unsigned char c = *p;
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return p;
        }
    }
    return nullptr;
}

std::vector<std::string> main_prefixes(const unsigned char* root, const unsigned char* end, std::string_view fallback) {
    std::vector<std::string> found;
    const unsigned char* gt = start_tag_end(root + 1, end);
    // A start tag with no end is scanned up to `end`.
    if (gt == nullptr) gt = end;
    for (const unsigned char* p = root + 1; (p = static_cast<const unsigned char*>(std::memchr(p, 'x', size_t(gt - p)))) != nullptr; ++p) {
        // xmlns="URI" or xmlns:NAME="URI", after white space.
        if (size_t(gt - p) < 6 || std::memcmp(p, "xmlns", 5) != 0 || !is_xml_space(p[-1])) continue;
        const unsigned char* q = p + 5;
        const unsigned char* name = q;
        // A prefixed declaration's name runs up to '=' or white space.
        if (*q == ':') {
            name = ++q;
            while (q < gt && *q != '=' && !is_xml_space(*q)) ++q;
        }
        const size_t name_length = size_t(q - name);
        q = attribute_quote(q, gt);
        if (q == nullptr) continue;
        const unsigned char quote = *q++;
        const unsigned char* close = static_cast<const unsigned char*>(std::memchr(q, quote, size_t(gt - q)));
        if (close == nullptr) continue;
        const std::string_view uri(reinterpret_cast<const char*>(q), size_t(close - q));
        // The scan resumes after the closing quote, so the value's contents are not read as
        // attributes.
        p = close;
        if (uri != kMainNamespaces[0] && uri != kMainNamespaces[1]) continue;
        // A 32-byte prefix plus its colon makes 33, over the cap, so it is passed over.
        if (name_length + 1 > kMaxPrefixLength) continue;
        found.push_back(name_length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(name), name_length) + ':');
    }
    // The fallback appears only when no binding was found.
    if (found.empty()) found.emplace_back(fallback);
    return found;
}

std::string declared_main_prefix(const unsigned char* root, const unsigned char* end, std::string_view fallback) {
    // main_prefixes returns at least one entry, the fallback when it finds none, so front() has an
    // element; that string is moved out of the temporary vector.
    return std::move(main_prefixes(root, end, fallback).front());
}

}  // namespace sheetmill
