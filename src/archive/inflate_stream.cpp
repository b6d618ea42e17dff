#include "archive/inflate_stream.h"

#include <algorithm>
#include <isa-l/igzip_lib.h>

namespace sheetmill {

struct InflateStream::State {
    inflate_state decoder;
};

namespace {

// The decoder counts its input in 32 bits; larger members are fed in slices.
constexpr uint64_t kInputSlice = uint64_t(1) << 30;

}  // namespace

InflateStream::InflateStream(const ArchiveEntry& entry) : state_(new State) {
    isal_inflate_init(&state_->decoder);
    // Raw DEFLATE, with the decoder keeping the gzip CRC-32 (ZIP's) of its
    // output as it writes it: no second pass over the bytes.
    state_->decoder.crc_flag = ISAL_GZIP_NO_HDR;
    expected_crc_ = entry.crc32;
    limit_ = std::min(entry.uncompressed_size, deflate_output_bound(entry.compressed_size));
    if (!entry.found || entry.data == nullptr || entry.compressed_size > entry.available || limit_ == 0) {
        status_ = Status::failed;
        return;
    }
    next_in_ = entry.data;
    left_in_ = entry.compressed_size;
}

InflateStream::~InflateStream() = default;

InflateStream::Status InflateStream::read(unsigned char* out, size_t room, size_t& produced) {
    produced = 0;
    if (status_ != Status::more) return status_;
    inflate_state& d = state_->decoder;
    // One byte of room beyond the bound tells a stream that is too long from
    // one that ends exactly at it.
    const uint64_t allowed = limit_ - total_ + 1;
    if (room > allowed) room = size_t(allowed);
    while (produced < room) {
        if (d.avail_in == 0 && left_in_ > 0) {
            const uint64_t slice = std::min(left_in_, kInputSlice);
            d.next_in = const_cast<unsigned char*>(next_in_);
            d.avail_in = uint32_t(slice);
            next_in_ += slice;
            left_in_ -= slice;
        }
        const size_t ask = std::min<size_t>(room - produced, UINT32_MAX);
        const uint32_t input_before = d.avail_in;
        d.next_out = out + produced;
        d.avail_out = uint32_t(ask);
        const int result = isal_inflate(&d);
        produced += ask - d.avail_out;
        const bool stalled = d.avail_out == ask && d.avail_in == input_before;
        if (result < 0) {
            status_ = Status::failed;
            break;
        }
        if (d.block_state == ISAL_BLOCK_FINISH) {
            status_ = Status::finished;
            break;
        }
        // Room left but no input: the final block never came. A call that
        // moves nothing would loop forever, so it counts as corrupt too.
        if ((d.avail_out != 0 && d.avail_in == 0 && left_in_ == 0) || stalled) {
            status_ = Status::failed;
            break;
        }
    }
    total_ += produced;
    if (total_ > limit_ || (status_ == Status::finished && total_ == 0)) status_ = Status::failed;
    if (status_ == Status::finished && d.crc != expected_crc_) {
        status_ = Status::failed;
        checksum_failed_ = true;
    }
    if (status_ == Status::failed) produced = 0;
    return status_;
}

}  // namespace sheetmill
