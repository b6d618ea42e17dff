// A ZIP member's DEFLATE data decoded in order, a piece at a time, into
// buffers the caller reuses, so that the member is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/zip.h"

namespace sheetmill {

// One decoding of one member. Not copyable; one thread at a time; owns the
// decoder state (tens of kilobytes), borrows the archive through the entry.
class InflateStream {
public:
    enum class Status { more, finished, failed };

    // Ready to decode a found DEFLATE entry. The output may total at most
    // min(uncompressed_size, deflate_output_bound(compressed_size)); a stream
    // that would produce more than that is failed, as is one whose data range
    // lies past the end of the archive or whose bound is zero. Throws
    // std::bad_alloc when the decoder state cannot be allocated.
    explicit InflateStream(const ArchiveEntry& entry);
    ~InflateStream();
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // Decodes into [out, out + room) until that is full or the stream ends;
    // `produced` gets the bytes written. Returns more (room is full and the
    // stream goes on), finished (the final block was decoded and everything
    // produced has the entry's CRC-32; the stream may end before the size the
    // directory claims), or failed (corrupt data, input exhausted before the
    // final block, output past the bound, a stream that produced nothing at
    // all, or a checksum that differs, which checksum_failed() tells apart).
    // The call that fails produces nothing, so the bytes of a final block
    // whose checksum is wrong are never seen. Once failed or finished it stays
    // so and produces nothing. Never throws.
    Status read(unsigned char* out, size_t room, size_t& produced);

    // Bytes produced so far.
    uint64_t total() const { return total_; }

    // Whether the stream failed on its checksum alone.
    bool checksum_failed() const { return checksum_failed_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    const unsigned char* next_in_ = nullptr;
    uint64_t left_in_ = 0;   // compressed bytes not yet handed to the decoder
    uint64_t limit_ = 0;     // most output allowed
    uint64_t total_ = 0;
    uint32_t expected_crc_ = 0;
    bool checksum_failed_ = false;
    Status status_ = Status::more;
};

}  // namespace sheetmill
