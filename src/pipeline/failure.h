// Why a conversion failed, carried by every exception the pipeline throws for
// bad input or a stop, so that callers branch on the kind and never on the
// text, which stays fixed for people (and for _sheetmill, which shows it).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sheetmill {

enum class FailureKind : uint8_t {
    unreadable,    // the file cannot be opened or read whole
    not_found,     // the worksheet member is not in the archive
    damaged,       // a member that cannot be decoded
    checksum,      // a member that decodes to bytes without its CRC-32
    not_a_sheet,   // the worksheet member's root element is no sheet's
    input_limit,   // the input passes one of the bounds set for strangers' files
    output_limit,  // the CSV would pass the caller's cap
    encoding,      // a worksheet or shared strings in an encoding not read here
    cancelled,     // the caller asked the conversion to stop
    time_limit,    // a metadata part was read past the time given for it
};

// A failure of one kind. what() is the fixed message; it may name a member
// but never holds the file's bytes.
struct Failure : std::runtime_error {
    Failure(FailureKind failure_kind, const std::string& message)
        : std::runtime_error(message), kind(failure_kind) {}
    FailureKind kind;
};

}  // namespace sheetmill
