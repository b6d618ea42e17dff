// One worksheet to CSV as a stream: the member is decoded in order into a
// small pool of reused windows, each cut after its last complete row, and
// scanner threads convert finished windows while the next ones decode. The
// CSV reaches a sink piece by piece, in order; the inflated worksheet is
// never held whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pipeline/failure.h"
#include "scan/chunk_scanner.h"

namespace sheetmill {

// ConvertRequest::width when the sheet's dimension is to give it, and when
// the width is to be measured whatever the dimension says.
constexpr uint32_t kWidthFromDimension = UINT32_MAX;
constexpr uint32_t kWidthMeasured = UINT32_MAX - 1;

struct ConvertRequest {
    const unsigned char* archive = nullptr;  // borrowed; must outlive the call
    size_t archive_size = 0;
    std::string sheet_member = "xl/worksheets/sheet1.xml";
    std::string strings_member = "xl/sharedStrings.xml";  // empty: no table
    ScanOptions options;   // output_limit is lowered to max_bytes for the scans
    uint64_t max_bytes = UINT64_MAX;  // most CSV bytes delivered; more is an error
    unsigned workers = 0;  // threads in all, the decoding one included; 0: worker_count()
    size_t window = 0;     // bytes decoded per window; 0: the default (tests go down to 1)
    size_t piece = 0;      // most CSV bytes a scan holds before handing them on; 0: kDefaultPiece
    // Set by anyone, from any thread, to stop the conversion: it then throws
    // Cancelled within about a window's work. Borrowed; may be null.
    const std::atomic<bool>* cancel = nullptr;
    // The worksheet member must be a sheet that holds cells: its root element
    // a worksheet, dialogsheet or macrosheet within the first kMaxProlog
    // bytes, else NotASheet. The cells' prefix is then the one the root binds
    // to the spreadsheet namespace. Without it, whatever the member holds is
    // scanned for rows.
    bool require_sheet_root = false;
    // A rectangle (see RowTally): every line padded to `width` fields; by
    // default the width the sheet's <dimension ref> names, read before its
    // first row. A hint only: ConvertResult tells the width the lines
    // needed, and a caller whose width was wrong converts again with that.
    // With no dimension the run only measures: it delivers nothing.
    // Rows are expected in ascending order (RowsOutOfOrder otherwise)
    // unless `reorder`: the member is then read twice, as row_order.h
    // says, and its rows scanned in order.
    bool rectangle = false;
    uint32_t width = kWidthFromDimension;
    bool reorder = false;
    // The UTF-8 byte order mark first, counted as CSV bytes.
    bool bom = false;
    // When set, UTF-8 text that stands for the worksheet or the shared
    // strings member (found or not), read as a stored member would be: a
    // caller that transcoded a part itself hands it on here. Borrowed.
    std::string_view sheet_text{};
    std::string_view strings_text{};
    bool has_sheet_text = false;
    bool has_strings_text = false;
};

// What a conversion found beyond its bytes.
struct ConvertResult {
    uint32_t widest = 0;     // rectangle: the most fields of one line in the compact form
    uint32_t width = 0;      // rectangle: the width the lines were padded to
    bool measured = false;   // rectangle: no width was known, nothing was delivered
};

// Thrown by a rectangle whose rows are not in ascending order, or repeat,
// without ConvertRequest::reorder; what was delivered is to be dropped.
struct RowsOutOfOrder : std::runtime_error {
    RowsOutOfOrder() : std::runtime_error("rows out of order") {}
};

// Thrown by a rectangle whose width came from the sheet's dimension once
// the padding delivered passes the rest of the CSV by kPaddingAllowance: a
// claim that costs more than the values justify is not followed further.
// What was delivered is to be dropped.
struct WidthUnjustified : std::runtime_error {
    WidthUnjustified() : std::runtime_error("the dimension's width is not justified by the values") {}
};

// Padding (empty fields past lines' last values and blank lines, their line
// ends aside) that a dimension's width may cost beyond the rest of the CSV.
constexpr uint64_t kPaddingAllowance = uint64_t(4) << 20;

// Bytes of XML before the root element that are read before deciding: real
// parts have a declaration of a few dozen bytes.
constexpr size_t kMaxProlog = size_t(1) << 20;

// The most XML one row may span: a longer row is an InputLimitExceeded. Excel
// itself could in theory reach a few hundred MiB (16,384 cells of 32,767
// characters each); no writer is known to come near.
constexpr size_t kMaxRowXml = size_t(128) << 20;

// The shared strings are inflated whole, so their size is bounded against
// their compressed size: a real table compresses a few times, a bomb a
// thousand times. Up to kSharedStringsFloor bytes are always accepted, and
// kSharedStringsRatio bytes per compressed byte beyond that.
constexpr uint64_t kSharedStringsFloor = uint64_t(64) << 20;
constexpr uint64_t kSharedStringsRatio = 32;

// The most raw XML text one shared string may hold: far above what Excel's
// longest cell (32,767 characters) takes even with every character written
// as a character reference (about 330 KB). Bounds what one cell can write.
constexpr uint64_t kMaxSharedStringXml = uint64_t(8) << 20;

// Thrown when the CSV would pass ConvertRequest::max_bytes.
struct OutputLimitExceeded : Failure {
    explicit OutputLimitExceeded(uint64_t cap)
        : Failure(FailureKind::output_limit, "CSV output exceeds max_bytes (" + std::to_string(cap) + ")") {}
};

// Thrown when a member decodes but does not have its directory's CRC-32. Its
// message is the one every undecodable member gives; a caller that tells the
// two apart reads the kind.
struct ChecksumMismatch : Failure {
    ChecksumMismatch() : Failure(FailureKind::checksum, "decompress failed") {}
};

// Thrown when a member cannot be decoded, is longer than its stated size
// allows, or is empty.
struct Undecodable : Failure {
    Undecodable() : Failure(FailureKind::damaged, "decompress failed") {}
};

// Thrown when the worksheet member is not in the archive; the message names
// its basename.
struct MemberMissing : Failure {
    explicit MemberMissing(const std::string& basename) : Failure(FailureKind::not_found, basename + " not found") {}
};

// Thrown when the input passes one of the limits above; the message names it.
struct InputLimitExceeded : Failure {
    explicit InputLimitExceeded(const std::string& message) : Failure(FailureKind::input_limit, message) {}
};

// Thrown when ConvertRequest::cancel was set.
struct Cancelled : Failure {
    Cancelled() : Failure(FailureKind::cancelled, "cancelled") {}
};

// Thrown when ConvertRequest::require_sheet_root is set and the member is not
// a sheet.
struct NotASheet : Failure {
    NotASheet() : Failure(FailureKind::not_a_sheet, "not a worksheet") {}
};

// Thrown when the worksheet or the shared strings declare (or mark) an
// encoding that is not transcoded here (see xml/encoding.h): its message
// names the member only, and `member` and `encoding` tell the rest.
struct UnreadEncoding : Failure {
    UnreadEncoding(const std::string& member_name, const std::string& basename, const std::string& declared)
        : Failure(FailureKind::encoding, basename + " declares an encoding that is not read"),
          member(member_name),
          encoding(declared) {}
    std::string member;
    std::string encoding;
};

// Receives the CSV in order. Called on the calling thread only, one piece at
// a time; the piece is valid during the call only. It may throw: the
// conversion then stops and rethrows that exception.
using CsvSink = std::function<void(std::string_view piece)>;

// Converts the request's worksheet, handing its CSV to `sink` in order, and
// returns the number of bytes delivered. The shared strings (when the member
// is present and larger than 64 bytes) are inflated whole, their checksum
// checked, and parsed first, on
// a worker thread when large, while the worksheet starts decoding; no window
// is scanned before the table is complete. Output is identical to
// convert_sheet_chunks over the whole inflated member for a well-formed
// sheet, whatever the window size and worker count.
// Throws MemberMissing ("<basename of sheet_member> not found") when the
// member is missing, Undecodable ("decompress failed") when the worksheet or
// the shared strings are undecodable, longer than their stated size allows, or empty,
// UnreadEncoding when either is in an encoding not read here (worksheets
// and shared strings in UTF-16, ISO-8859-1, US-ASCII and windows-1252 are
// transcoded to UTF-8 as they are decoded; a UTF-8 byte order mark is
// dropped), and ChecksumMismatch when either decodes to bytes whose CRC-32 differs
// from the directory's, even when that is found after some CSV was
// delivered (nothing more is delivered then; the window that completes the
// member is delivered only once the checksum is right); OutputLimitExceeded;
// InputLimitExceeded; Cancelled; NotASheet; std::system_error when a thread
// cannot start; std::bad_alloc; or what the sink throws. Pieces are at most
// about ConvertRequest::piece bytes (one cell's text more), so memory does
// not grow with the CSV; a row longer than the window makes one larger
// window at a time. The first failure, in window order, is rethrown after every
// thread started has been joined. Needs no Python; thread-safe for distinct
// requests.
// A rectangle's lines are as RowTally tells, whatever the window size and
// worker count: windows are scanned before the lines before them are known,
// and one whose first numbered row would not fall on its own line is scanned
// again, on the calling thread, once they are. `result`, when given, is set
// also when the conversion throws, to what was found by then.
uint64_t convert_stream(const ConvertRequest& request, const CsvSink& sink, ConvertResult* result = nullptr);

// A rectangle as its findings ask, each pass a convert_stream: the width
// the dimension names is tried (or the request's); when it proves wrong the
// CSV is made again at the width the lines need, after start_over() has
// dropped what the sink got; a sheet without a dimension, a dimension whose
// padding is not justified (WidthUnjustified) or whose padding passes
// max_bytes where the CSV might not, is measured first (a pass that
// delivers nothing) and then written. Rows out of order are detected in the
// first pass and the sheet is then measured and written with `reorder`.
// Any other request is one convert_stream. start_over may throw: that stops
// the conversion. Returns the bytes of the last pass.
uint64_t convert_rectangle(ConvertRequest request, const CsvSink& sink, const std::function<void()>& start_over);

// The default window: decoded output sized to stay in a core's cache while
// it is scanned.
constexpr size_t kDefaultWindow = size_t(1) << 20;

// The default piece: CSV a scan holds before handing it on, so that a window
// whose CSV is far larger than its XML (gaps of empty fields) costs no more.
// A scan that hands on waits until its window is the next delivered, so the
// piece is well above what a window of real text makes (a 1 MiB window of
// shared-string cells writes a few MiB): only an expansion pays the wait.
constexpr size_t kDefaultPiece = size_t(8) << 20;

}  // namespace sheetmill
