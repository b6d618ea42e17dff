// The outline of a workbook as the package reads it: the workbook part named
// by _rels/.rels, the sheets it lists with the relationship each names, the
// date system, and the shared strings and styles parts.
//
// This covers the workbooks writers produce, all of whose metadata parts are
// present, intact and plain XML (see plain_xml.h), and refuses everything
// else: a duplicate member name, a missing, oversized or damaged part, a
// document plain_xml refuses, a relationship target that is not already a
// normal part name, an attribute value outside the few spellings taken here.
// The caller then reads the package the long way, which words every error.
// Nothing here throws for bad bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xml/plain_xml.h"

namespace sheetmill {

// Relationship types end alike in the transitional and the strict (ISO)
// namespaces; only these two prefixes are taken.
inline constexpr std::string_view kRelationshipPrefixes[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/",
    "http://purl.oclc.org/ooxml/officeDocument/relationships/",
};

struct OutlineSheet {
    std::string name;
    std::string visibility;  // the sheet's state attribute: visible, hidden or veryHidden
    std::string rid;         // empty when the sheet has no relationship id
    bool related = false;    // an internal relationship of that id was found
    std::string type;        // its type past the relationships namespace
    std::string part;        // its target as a part name, without a leading '/'
};

struct WorkbookOutline {
    std::string workbook_part;
    bool date1904 = false;
    std::vector<OutlineSheet> sheets;
    bool has_strings = false;
    std::string strings;
    bool has_styles = false;
    std::string styles;
    // On a false return, the part whose reading passed the limits' deadline;
    // empty when the outline was refused for anything else.
    std::string late_part;
};

struct OutlineLimits {
    uint64_t part_bytes = 0;  // the most bytes a metadata part may inflate to
    PlainLimits xml;          // its deadline bounds the whole outline; a remembered reading is not late
    uint64_t sheets = 0;      // the most sheets a workbook part may list
};

// Fills `out` and returns true for a workbook within what this reader covers;
// returns false (leaving `out` in any state) otherwise.
bool read_workbook_outline(const unsigned char* archive, uint64_t archive_size, const OutlineLimits& limits,
                           WorkbookOutline* out);

// read_workbook_outline, remembering the outlines of the last few distinct
// sets of metadata parts, and what was read from each part, by the bytes
// the archive stores for them (with their method, size and CRC-32), so that
// a batch of workbooks from one writer, whose metadata parts are alike byte
// for byte or for all but one part, has each inflated and parsed once. A
// reading is reused only for stored bytes and limits equal to those it was
// made from, so it cannot go stale. What is remembered is bounded by its
// size once read (a few MiB in all), and a large reading is not kept. Safe
// to call from several threads at once.
bool read_workbook_outline_remembered(const unsigned char* archive, uint64_t archive_size,
                                      const OutlineLimits& limits, WorkbookOutline* out);

// The sheet the package converts when none is named: the first in tab order
// with a worksheet relationship. Null when there is none, or when its part
// is, or may be, the workbook part, the shared strings or the styles (names
// compared without ASCII case; one outside ASCII is left to the package).
const OutlineSheet* first_worksheet(const WorkbookOutline& outline);

}  // namespace sheetmill
