// ZIP member lookup and inflation over an archive held whole in memory.
//
// Nothing here throws for bad bytes, allocates during lookup, or keeps state
// between calls; every function may run on any thread at the same time as any
// other, as long as the archive buffer stays alive and unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sheetmill {

// Where a member lies inside the caller's archive buffer. A not-found entry has
// every field zero, null or false.
struct ArchiveEntry {
    const unsigned char* data = nullptr;  // first stored byte; borrowed from the archive
    uint64_t uncompressed_size = 0;       // from the central directory record or its ZIP64 field
    uint64_t compressed_size = 0;         // likewise
    uint16_t method = 0;                  // 0 stored, 8 DEFLATE; anything else goes to DEFLATE
    bool found = false;
    // Bytes from `data` to the end of the archive buffer: the most that an
    // inflation may read. Zero when not found.
    uint64_t available = 0;
};

// Owned, uninitialised-on-allocation byte buffer. Empty (size 0) means failure
// wherever a buffer is the result of an operation.
struct ByteBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;

    const unsigned char* data() const { return bytes.get(); }
    bool empty() const { return size == 0; }
};

// Finds the first central directory record whose stored name equals `name`
// byte for byte or, when none does, the first whose name equals it with ASCII
// letters compared without case and '\' read as '/' (how Office packages
// compare part names). The end record is the last signature within the final
// 70000 bytes of the buffer; a ZIP64 locator and end record before it, and a
// record's ZIP64 extra field, supply the values their classic fields cannot
// hold. Every offset and length read from the archive is checked against
// `archive_size`; a record, name, extra field or local header that does not
// fit, and a member whose local header lies outside the buffer, give not
// found.
ArchiveEntry find_entry(const unsigned char* archive, uint64_t archive_size, const char* name);

// Largest output a raw DEFLATE stream of `compressed_size` bytes can produce:
// the densest code spends one bit on a 258-byte match and one on its distance,
// so no input byte yields more than 1032 output bytes. Caps output buffers so
// that a size claimed by the directory cannot allocate beyond what the data
// could ever fill. Saturates at UINT64_MAX.
uint64_t deflate_output_bound(uint64_t compressed_size);

// Returns the member's uncompressed bytes. Stored members are copied
// (`uncompressed_size` bytes); any other method is decoded as raw DEFLATE from
// `compressed_size` bytes into room for min(`uncompressed_size`,
// deflate_output_bound). A stream that ends early is fine (the buffer holds what
// it produced); one that needs more room, corrupt data, a data range past the
// end of the archive, a zero size or a missing entry give an empty buffer.
// Throws std::bad_alloc only when the output buffer or the decompressor cannot
// be allocated.
ByteBuffer inflate_entry(const ArchiveEntry& entry);

}  // namespace sheetmill
