// The number formats of a styles part's cell styles, read natively when the
// part is the plain XML writers produce, so that a conversion that writes
// dates as dates needs no other reading of the styles.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "xml/plain_xml.h"

namespace sheetmill {

struct StyleFormats {
    std::vector<uint32_t> cell_formats;                   // numFmtId of each cellXfs/xf, in order
    std::vector<std::pair<uint32_t, std::string>> codes;  // (numFmtId, formatCode) of each numFmts/numFmt
};

// Reads member `name` of the archive into `out` and returns true; returns
// false (leaving `out` in any state) when the member is missing, empty,
// damaged or larger than `part_bytes`, when read_plain_xml refuses it within
// `xml`, or when a format id is anything but up to nine ASCII digits or a
// code is longer than `code_bytes` bytes: the package reads those the long
// way and words what is wrong. An absent numFmtId is 0, as the format
// says. The readings of the last few distinct styles parts are remembered,
// by the bytes the archive stores for them (with method, size and CRC-32)
// and the limits, so a batch of workbooks from one writer reads its styles
// once; a reading is reused only for the same bytes, so it cannot go stale.
// Nothing here throws but std::bad_alloc; threads may call it at once.
bool read_style_formats(const unsigned char* archive, uint64_t archive_size, const std::string& name,
                        uint64_t part_bytes, const PlainLimits& xml, uint64_t code_bytes, StyleFormats* out);

}  // namespace sheetmill
