// ZIP member lookup and inflation over an archive held whole in memory.
//
// Nothing here throws for bad bytes, allocates during lookup, or keeps state
// between calls; every function may run on any thread at the same time as any
// other, as long as the archive buffer stays alive and unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sheetmill {

// Where a member lies inside the caller's archive buffer. A not-found entry has
// every field zero, null or false.
struct ArchiveEntry {
    const unsigned char* data = nullptr;  // first stored byte; borrowed from the archive
    uint64_t uncompressed_size = 0;       // from the central directory record or its ZIP64 field
    uint64_t compressed_size = 0;         // likewise
    uint16_t method = 0;                  // 0 stored, 8 DEFLATE; anything else goes to DEFLATE
    // CRC-32 of the uncompressed bytes, from the central directory record:
    // written there after the data even when the local header defers it to a
    // data descriptor (general purpose flag bit 3).
    uint32_t crc32 = 0;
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

// Whether two central directory records name the same part, as find_entry
// compares names (ASCII case folded, '\' read as '/'). Returns the stored
// name of the first record whose name an earlier record already has, or an
// empty string. Records are walked as find_entry walks them.
std::string first_duplicate_name(const unsigned char* archive, uint64_t archive_size);

// Largest output a raw DEFLATE stream of `compressed_size` bytes can produce:
// the densest code spends one bit on a 258-byte match and one on its distance,
// so no input byte yields more than 1032 output bytes. Caps output buffers so
// that a size claimed by the directory cannot allocate beyond what the data
// could ever fill. Saturates at UINT64_MAX.
uint64_t deflate_output_bound(uint64_t compressed_size);

// Why a member's bytes could not be had.
enum class MemberFailure {
    none,
    corrupt,   // undecodable, truncated, out of the archive's bounds, or empty
    room,      // decodes to more than the room it was given
    checksum,  // decoded, but the CRC-32 differs from the directory's
};

// Returns the member's uncompressed bytes. Stored members are copied
// (`uncompressed_size` bytes); any other method is decoded as raw DEFLATE from
// `compressed_size` bytes into room for min(`uncompressed_size`,
// deflate_output_bound). A stream that ends early is fine (the buffer holds what
// it produced) as long as what it produced has the directory's CRC-32. A
// checksum that differs, a stream that needs more room, corrupt data, a data
// range past the end of the archive, a zero size or a missing entry give an
// empty buffer, and `failure` (when given) says which. Throws std::bad_alloc
// only when the output buffer or the decompressor cannot be allocated.
ByteBuffer inflate_entry(const ArchiveEntry& entry, MemberFailure* failure = nullptr);

// The CRC-32 (ZIP's, as zlib computes it) of [data, data + size), continuing
// from `crc` (0 to start).
uint32_t crc32_of(uint32_t crc, const unsigned char* data, size_t size);

}  // namespace sheetmill
