/*
 * Runs one chunk through run_scanner in general mode, with the template flag true and the
 * classifier `classify` passed on.
 */
#include "sheet/chunk_scanner_impl.h"

namespace sheetmill {

void scan_general(const ChunkTask& task, std::string& out, const unsigned char* start, const unsigned char* end,
                  const ScanOptions& options, RowTally& tally, Classifier classify) {
    run_scanner<Mode::general, true>(task, out, start, end, options, tally, classify);
}

}  // namespace sheetmill
