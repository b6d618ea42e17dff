/*
 * Runs the shared scanner over one chunk with a general-mode CSV sink, which reads every option at
 * run time.
 */
#include "scan/chunk_scanner_impl.h"

namespace sheetmill {

void scan_general(const ChunkTask& task, std::string& out, const unsigned char* start, const unsigned char* end,
                  const ScanOptions& options, RowTally& tally) {
    run_scanner<Mode::general>(task, out, start, end, options, tally);
}

}  // namespace sheetmill
