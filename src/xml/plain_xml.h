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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// more than `elements` elements, an element opened `depth` deep. Past
// `deadline` it stops and says it was late; the clock is read every few
// hundred elements, so a reading ends within a few hundred elements' work of
// it.
struct PlainLimits {
    uint64_t run = UINT64_MAX;
    uint64_t elements = UINT64_MAX;
    uint64_t depth = UINT64_MAX;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

enum class PlainOutcome {
    read,     // a document this reader follows, read whole
    refused,  // outside what it follows, not well-formed, past a limit, or stopped by the caller
    late,     // past the deadline
};

// Calls visit(element) for each wanted element of `xml` in document order,
// as soon as its start tag is read: a later fault of the document can still
// refuse it, so what the calls gave counts only when the outcome is `read`.
// The element is the reader's and is reused: it holds only during the call.
// A false return from visit stops the reading, refused. Holds no state
// between calls; threads may read at once.
PlainOutcome visit_plain_xml(std::string_view xml, const std::vector<std::string>& wanted, const PlainLimits& limits,
                             const std::function<bool(const PlainElement&)>& visit);

// Appends the wanted elements of `xml` to `out` and returns true, or returns
// false (leaving `out` in any state) when visit_plain_xml's outcome is not
// `read`.
bool read_plain_xml(std::string_view xml, const std::vector<std::string>& wanted, const PlainLimits& limits,
                    std::vector<PlainElement>* out);

}  // namespace sheetmill
