/*
 * Turns one slice of worksheet XML into CSV. scan_chunk takes slice task.index from task.bounds,
 * appends to the matching output, and picks a scanner mode from the options. blank_line builds one
 * line with no values at the padded width.
 */
#include "scan/chunk_scanner_impl.h"

namespace sheetmill {

std::string blank_line(const ScanOptions& options) {
    std::string line;
    const char delimiter = char(options.dialect.delimiter);
    // A lone empty field is quoted so the line is not blank. Width 1 gives "" and a newline, width
    // 3 gives ",,", and width 3 with quote_all gives "","","".
    if (options.width == 1 || (options.width > 1 && options.dialect.quote_all)) line.append("\"\"", 2);
    for (uint32_t i = 1; i < options.width; ++i) {
        line.push_back(delimiter);
        if (options.dialect.quote_all) line.append("\"\"", 2);
    }
    line.append(options.crlf ? "\r\n" : "\n");
    return line;
}

void scan_chunk(const ChunkTask& task) {
    std::string& out = task.outputs[task.index];
    const unsigned char* start = task.bounds[task.index];
    const unsigned char* end = task.bounds[size_t(task.index) + 1];
    if (start >= end) return;
    // For example, a 1 MiB slice reserves 512 KiB plus 64, capped at piece_size.
    out.reserve(out.size() + std::min<size_t>(size_t(end - start) / 2 + 64, task.options != nullptr ? task.options->piece_size : SIZE_MAX));
    const ScanOptions defaults;
    const ScanOptions& options = task.options != nullptr ? *task.options : defaults;
    RowTally unread;
    // Without a caller's tally, the counts go to a local one and are dropped.
    RowTally& tally = options.row_tally != nullptr ? *options.row_tally : unread;
    if (options.cells) {
        scan_cells(task, out, start, end, options);
        return;
    }
    const bool dated = (options.date_kinds != nullptr && options.date_kind_count != 0) || options.format_count != 0;
    // General mode takes dates, formats, dialects, and shortest numbers outside a rectangle, and
    // it is checked before rectangle and compact.
    if (dated || has_dialect(options) || (options.shortest_numbers && !options.rectangle)) {
        run_scanner<Mode::general>(task, out, start, end, options, tally);
    } else if (options.rectangle) {
        run_scanner<Mode::rectangle>(task, out, start, end, options, tally);
    } else {
        run_scanner<Mode::compact>(task, out, start, end, options, tally);
    }
}

}  // namespace sheetmill
