#include "archive/zip.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <unordered_set>
#include <libdeflate.h>

namespace sheetmill {
namespace {

constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kEndRecordWindow = 70000;
constexpr uint64_t kCentralHeaderSize = 46;
constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kZip64LocatorSize = 20;
constexpr uint64_t kZip64EndRecordSize = 56;
constexpr uint64_t kSaturated32 = 0xFFFFFFFF;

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

uint64_t read64(const unsigned char* p) { return uint64_t(read32(p)) | (uint64_t(read32(p + 4)) << 32); }

unsigned char fold(unsigned char c) {
    if (c == '\\') return '/';
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

bool same_part_name(const unsigned char* stored, const char* name, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (fold(stored[i]) != fold(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// Archives past 4 GiB or 65535 members keep their directory's place and size
// in a ZIP64 end record, found through a locator just before the classic end
// record. When both are present and fit, their values replace the classic
// ones, whose fields then hold only 0xFFFF or 0xFFFFFFFF.
void read_zip64_end(const unsigned char* archive, uint64_t archive_size, uint64_t end_offset, uint64_t& count,
                    uint64_t& offset) {
    if (end_offset < kZip64LocatorSize) return;
    const unsigned char* locator = archive + end_offset - kZip64LocatorSize;
    if (!has_signature(locator, 0x06, 0x07)) return;
    const uint64_t record_offset = read64(locator + 8);
    if (!fits(record_offset, kZip64EndRecordSize, archive_size)) return;
    const unsigned char* record = archive + record_offset;
    if (!has_signature(record, 0x06, 0x06)) return;
    count = read64(record + 32);
    offset = read64(record + 48);
}

// The entry that the central record at `offset` describes. Sizes and the
// local header's offset that do not fit their 32-bit fields hold 0xFFFFFFFF
// there and are found, in that order, in the record's ZIP64 extra field
// (header id 1): uncompressed size, compressed size, local header offset.
// A value that the field lacks, like a header that does not fit, gives not
// found.
ArchiveEntry entry_at(const unsigned char* archive, uint64_t archive_size, uint64_t offset) {
    ArchiveEntry entry;
    const unsigned char* record = archive + offset;
    uint64_t uncompressed = read32(record + 24);
    uint64_t compressed = read32(record + 20);
    uint64_t local = read32(record + 42);
    const uint64_t n = read16(record + 28);
    const uint64_t m = read16(record + 30);
    if (uncompressed == kSaturated32 || compressed == kSaturated32 || local == kSaturated32) {
        const uint64_t extra = offset + kCentralHeaderSize + n;
        if (!fits(extra, m, archive_size)) return entry;
        const unsigned char* p = archive + extra;
        const unsigned char* const end = p + m;
        const unsigned char* values = nullptr;
        uint64_t room = 0;
        while (end - p >= 4) {
            const uint64_t size = read16(p + 2);
            if (uint64_t(end - p - 4) < size) return entry;
            if (read16(p) == 0x0001) {
                values = p + 4;
                room = size;
                break;
            }
            p += 4 + size;
        }
        // Without the field, 0xFFFFFFFF is taken as the value itself, as
        // readers that predate ZIP64 take it.
        for (uint64_t* field : {&uncompressed, &compressed, &local}) {
            if (values == nullptr) break;
            if (*field != kSaturated32) continue;
            if (room < 8) return entry;
            *field = read64(values);
            values += 8;
            room -= 8;
        }
    }
    if (!fits(local, kLocalHeaderSize, archive_size)) return entry;
    const uint64_t data_offset = local + kLocalHeaderSize + read16(archive + local + 26) + read16(archive + local + 28);
    if (data_offset > archive_size) return entry;
    entry.data = archive + data_offset;
    entry.available = archive_size - data_offset;
    entry.method = read16(record + 10);
    entry.crc32 = read32(record + 16);
    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
    entry.found = true;
    return entry;
}


// Calls visit(offset of the record, stored name, its length) for each central
// directory record in order, until visit returns false or a record does not
// fit. Returns false when the archive has no end record.
template <class Visit>
bool walk_directory(const unsigned char* archive, uint64_t archive_size, Visit&& visit) {
    if (archive == nullptr || archive_size < kEndRecordSize) return false;

    // The last signature in the window wins, comment length or not.
    const uint64_t highest = archive_size - kEndRecordSize;
    const uint64_t lowest = archive_size > kEndRecordWindow ? archive_size - kEndRecordWindow : 0;
    uint64_t end_offset = 0;
    const unsigned char* end_record = nullptr;
    for (uint64_t pos = highest + 1; pos-- > lowest;) {
        if (has_signature(archive + pos, 0x05, 0x06)) {
            end_offset = pos;
            end_record = archive + pos;
            break;
        }
    }
    if (end_record == nullptr) return false;

    uint64_t count = read16(end_record + 10);
    uint64_t offset = read32(end_record + 16);
    read_zip64_end(archive, archive_size, end_offset, count, offset);
    for (uint64_t i = 0; i < count; ++i) {
        if (!fits(offset, kCentralHeaderSize, archive_size)) break;
        const unsigned char* record = archive + offset;
        if (!has_signature(record, 0x01, 0x02)) break;
        const uint64_t n = read16(record + 28);
        const uint64_t m = read16(record + 30);
        const uint64_t k = read16(record + 32);
        if (!fits(offset + kCentralHeaderSize, n, archive_size)) break;
        if (!visit(offset, record + kCentralHeaderSize, n)) break;
        // Sizes are 16-bit each, so this cannot wrap; the next fits() checks it.
        offset += kCentralHeaderSize + n + m + k;
    }
    return true;
}

}  // namespace

ArchiveEntry find_entry(const unsigned char* archive, uint64_t archive_size, const char* name) {
    const uint64_t name_length = std::strlen(name);
    // Part names compare as case-insensitive ASCII, and some writers use '\'
    // as the separator; a byte-for-byte match still wins wherever it stands.
    uint64_t exact = 0;
    bool exact_found = false;
    uint64_t folded = 0;
    bool folded_found = false;
    walk_directory(archive, archive_size, [&](uint64_t offset, const unsigned char* stored, uint64_t n) {
        if (n != name_length) return true;
        if (std::memcmp(stored, name, n) == 0) {
            exact = offset;
            exact_found = true;
            return false;
        }
        if (!folded_found && same_part_name(stored, name, n)) {
            folded = offset;
            folded_found = true;
        }
        return true;
    });
    if (exact_found) return entry_at(archive, archive_size, exact);
    return folded_found ? entry_at(archive, archive_size, folded) : ArchiveEntry();
}

std::string first_duplicate_name(const unsigned char* archive, uint64_t archive_size) {
    std::unordered_set<std::string> seen;
    std::string duplicate;
    walk_directory(archive, archive_size, [&](uint64_t, const unsigned char* stored, uint64_t n) {
        std::string key(reinterpret_cast<const char*>(stored), size_t(n));
        for (char& c : key) c = char(fold(static_cast<unsigned char>(c)));
        if (!seen.insert(std::move(key)).second) {
            duplicate.assign(reinterpret_cast<const char*>(stored), size_t(n));
            return false;
        }
        return true;
    });
    return duplicate;
}

uint64_t deflate_output_bound(uint64_t compressed_size) {
    // A ZIP64 size can be anything: saturate rather than wrap.
    constexpr uint64_t largest = (UINT64_MAX - 1032) / 1032;
    return compressed_size > largest ? UINT64_MAX : compressed_size * 1032 + 1032;
}

uint32_t crc32_of(uint32_t crc, const unsigned char* data, size_t size) {
    return size == 0 ? crc : uint32_t(libdeflate_crc32(crc, data, size));
}

ByteBuffer inflate_entry(const ArchiveEntry& entry, MemberFailure* failure) {
    ByteBuffer out;
    MemberFailure ignored;
    MemberFailure& why = failure != nullptr ? *failure : ignored;
    why = MemberFailure::corrupt;
    if (!entry.found || entry.data == nullptr) return out;

    if (entry.method == 0) {
        if (entry.uncompressed_size == 0 || entry.uncompressed_size > entry.available) return out;
        if (crc32_of(0, entry.data, entry.uncompressed_size) != entry.crc32) {
            why = MemberFailure::checksum;
            return out;
        }
        out.bytes.reset(new unsigned char[entry.uncompressed_size]);
        std::memcpy(out.bytes.get(), entry.data, entry.uncompressed_size);
        out.size = entry.uncompressed_size;
        why = MemberFailure::none;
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
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE) why = MemberFailure::room;
        out.bytes.reset();
        return out;
    }
    if (crc32_of(0, out.bytes.get(), produced) != entry.crc32) {
        out.bytes.reset();
        why = MemberFailure::checksum;
        return out;
    }
    out.size = produced;
    why = MemberFailure::none;
    return out;
}

}  // namespace sheetmill
