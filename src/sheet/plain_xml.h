// A reader for the small metadata parts of a package (relationships, the
// workbook part, styles) that covers the plain XML every writer produces and
// refuses everything else, so that a full parser can take over.
//
// It answers the question a namespace-aware SAX parser answers: for each
// element whose local name is wanted, its namespace, local name, its parent's
// local name and its attributes (namespaced ones named "URI local", as expat
// names them with a space separator), in document order. It does so only
// for a document it has checked to be well-formed in full; whatever it does
// not follow (a DOCTYPE, comments, processing instructions, CDATA, entity
// references beyond the five predefined ones, names outside ASCII, encodings
// other than UTF-8, raw white space inside attribute values, which parsers
// normalise) makes it refuse rather than guess. Nothing here throws for bad
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sheetmill {

struct PlainAttribute {
    std::string name;   // "URI local" for a prefixed name, else the local name
    std::string value;  // references decoded
};

struct PlainElement {
    std::string ns;      // empty for no namespace
    std::string local;
    std::string parent;  // the parent's local name; empty for the root
    std::vector<PlainAttribute> attributes;
};

// Bounds past which the reader refuses, leaving the caller's full parse to
// report them: `run` bytes or more from one '<' to the next (or to the end),
// more than `elements` elements, an element opened `depth` deep.
struct PlainLimits {
    uint64_t run = UINT64_MAX;
    uint64_t elements = UINT64_MAX;
    uint64_t depth = UINT64_MAX;
};

// Appends the wanted elements of `xml` to `out` and returns true, or returns
// false (leaving `out` in any state) when the document is outside what this
// reader follows, not well-formed, or past a limit.
bool read_plain_xml(std::string_view xml, const std::vector<std::string>& wanted, const PlainLimits& limits,
                    std::vector<PlainElement>* out);

}  // namespace sheetmill
