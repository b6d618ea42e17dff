/*
 * Picks the scanner mode for one chunk without a classifier: general when dates, formats, a
 * dialect or shortest numbers without rectangle are asked for, else rectangle or compact.
 */
#include "sheet/chunk_scanner_impl.h"

namespace sheetmill {

void scan_reference(const ChunkTask& task, std::string& out, const unsigned char* start, const unsigned char* end,
                    const ScanOptions& options, RowTally& tally) {
    const bool dated = (options.date_kinds != nullptr && options.date_kind_count != 0) || options.format_count != 0;
    // Shortest numbers with rectangle set still go to the rectangle mode.
    if (dated || has_dialect(options) || (options.shortest_numbers && !options.rectangle)) {
        run_scanner<Mode::general, false>(task, out, start, end, options, tally, nullptr);
    } else if (options.rectangle) {
        run_scanner<Mode::rectangle, false>(task, out, start, end, options, tally, nullptr);
    } else {
        run_scanner<Mode::compact, false>(task, out, start, end, options, tally, nullptr);
    }
}

}  // namespace sheetmill
