// One worksheet to CSV as a stream: the member is decoded in order into a
// small pool of reused windows, each cut after its last complete row, and
// scanner threads convert finished windows while the next ones decode. The
// CSV reaches a sink piece by piece, in order; the inflated worksheet is
// never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sheet/chunk_scanner.h"

namespace sheetmill {

struct ConvertRequest {
    const unsigned char* archive = nullptr;  // borrowed; must outlive the call
    size_t archive_size = 0;
    std::string sheet_member = "xl/worksheets/sheet1.xml";
    std::string strings_member = "xl/sharedStrings.xml";  // empty: no table
    ScanOptions options;   // output_limit is lowered to max_bytes for the scans
    uint64_t max_bytes = UINT64_MAX;  // most CSV bytes delivered; more is an error
    unsigned workers = 0;  // threads in all, the decoding one included; 0: worker_count()
    size_t window = 0;     // bytes decoded per window; 0: the default (tests go down to 1)
};

// Thrown when the CSV would pass ConvertRequest::max_bytes.
struct OutputLimitExceeded : std::runtime_error {
    explicit OutputLimitExceeded(uint64_t cap)
        : std::runtime_error("CSV output exceeds max_bytes (" + std::to_string(cap) + ")") {}
};

// Receives the CSV in order. Called on the calling thread only, one piece at
// a time; the piece is valid during the call only. It may throw: the
// conversion then stops and rethrows that exception.
using CsvSink = std::function<void(std::string_view piece)>;

// Converts the request's worksheet, handing its CSV to `sink` in order, and
// returns the number of bytes delivered. The shared strings (when the member
// is present and larger than 64 bytes) are inflated whole and parsed first, on
// a worker thread when large, while the worksheet starts decoding; no window
// is scanned before the table is complete. Output is identical to
// convert_sheet_chunks over the whole inflated member for a well-formed
// sheet, whatever the window size and worker count.
// Throws std::runtime_error "<basename of sheet_member> not found" when the
// member is missing, "decompress failed" when it is undecodable, longer than
// its stated size allows, or empty, even when that is found after some CSV
// was delivered (nothing more is delivered then); OutputLimitExceeded;
// std::system_error when a thread cannot start; std::bad_alloc; or what the
// sink throws. The first failure, in window order, is rethrown after every
// thread started has been joined. Needs no Python; thread-safe for distinct
// requests.
uint64_t convert_stream(const ConvertRequest& request, const CsvSink& sink);

// The default window: decoded output sized to stay in a core's cache while
// it is scanned.
constexpr size_t kDefaultWindow = size_t(1) << 20;

}  // namespace sheetmill
