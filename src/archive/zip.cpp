#include "archive/zip.h"

#include <cstring>
#include <new>
#include <libdeflate.h>

namespace sheetmill {
namespace {

constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kEndRecordWindow = 70000;
constexpr uint64_t kCentralHeaderSize = 46;
constexpr uint64_t kLocalHeaderSize = 30;

uint16_t read16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t read32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The one bounds idiom for values taken from the file: does [offset, offset +
// length) lie inside a buffer of `size` bytes? Written so that no sum can wrap.
bool fits(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

bool has_signature(const unsigned char* p, unsigned char third, unsigned char fourth) {
    return p[0] == 0x50 && p[1] == 0x4B && p[2] == third && p[3] == fourth;
}

}  // namespace

ArchiveEntry find_entry(const unsigned char* archive, uint64_t archive_size, const char* name) {
    ArchiveEntry entry;
    if (archive == nullptr || archive_size < kEndRecordSize) return entry;

    // The last signature in the window wins, comment length or not.
    const uint64_t highest = archive_size - kEndRecordSize;
    const uint64_t lowest = archive_size > kEndRecordWindow ? archive_size - kEndRecordWindow : 0;
    const unsigned char* end_record = nullptr;
    for (uint64_t pos = highest + 1; pos-- > lowest;) {
        if (has_signature(archive + pos, 0x05, 0x06)) {
            end_record = archive + pos;
            break;
        }
    }
    if (end_record == nullptr) return entry;

    const uint32_t count = read16(end_record + 10);
    uint64_t offset = read32(end_record + 16);
    const uint64_t name_length = std::strlen(name);

    for (uint32_t i = 0; i < count; ++i) {
        if (!fits(offset, kCentralHeaderSize, archive_size)) return entry;
        const unsigned char* record = archive + offset;
        if (!has_signature(record, 0x01, 0x02)) return entry;
        const uint64_t n = read16(record + 28);
        const uint64_t m = read16(record + 30);
        const uint64_t k = read16(record + 32);
        if (!fits(offset + kCentralHeaderSize, n, archive_size)) return entry;
        if (n == name_length && std::memcmp(record + kCentralHeaderSize, name, n) == 0) {
            const uint64_t local = read32(record + 42);
            if (!fits(local, kLocalHeaderSize, archive_size)) return entry;
            const uint64_t data_offset =
                local + kLocalHeaderSize + read16(archive + local + 26) + read16(archive + local + 28);
            if (data_offset > archive_size) return entry;
            entry.data = archive + data_offset;
            entry.available = archive_size - data_offset;
            entry.method = read16(record + 10);
            entry.compressed_size = read32(record + 20);
            entry.uncompressed_size = read32(record + 24);
            entry.found = true;
            return entry;
        }
        // Sizes are 16-bit each, so this cannot wrap; the next fits() checks it.
        offset += kCentralHeaderSize + n + m + k;
    }
    return entry;
}

uint64_t deflate_output_bound(uint64_t compressed_size) {
    // compressed_size comes from a 32-bit field, so the product stays far below 2^64.
    return compressed_size * 1032 + 1032;
}

ByteBuffer inflate_entry(const ArchiveEntry& entry) {
    ByteBuffer out;
    if (!entry.found || entry.data == nullptr) return out;

    if (entry.method == 0) {
        if (entry.uncompressed_size == 0 || entry.uncompressed_size > entry.available) return out;
        out.bytes.reset(new unsigned char[entry.uncompressed_size]);
        std::memcpy(out.bytes.get(), entry.data, entry.uncompressed_size);
        out.size = entry.uncompressed_size;
        return out;
    }

    if (entry.compressed_size > entry.available) return out;
    uint64_t room = entry.uncompressed_size;
    if (room > deflate_output_bound(entry.compressed_size)) room = deflate_output_bound(entry.compressed_size);
    if (room == 0) return out;

    out.bytes.reset(new unsigned char[room]);
    // A decompressor is a few kilobytes: failing to get one is memory
    // running out, not bad data.
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    if (decompressor == nullptr) throw std::bad_alloc();
    size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress(
        decompressor, entry.data, entry.compressed_size, out.bytes.get(), room, &produced);
    libdeflate_free_decompressor(decompressor);
    if (result != LIBDEFLATE_SUCCESS || produced == 0) {
        out.bytes.reset();
        return out;
    }
    out.size = produced;
    return out;
}

}  // namespace sheetmill
