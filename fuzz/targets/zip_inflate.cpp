// ZIP member lookup and inflation on arbitrary archive bytes.
#include <algorithm>
#include <cstring>
#include <libdeflate.h>
#include <memory>

#include "../common.h"
#include "archive/zip.h"

using namespace sheetmill;

namespace {

// The members the pipeline asks for, the first member of most workbooks (so
// that a match at the directory's start is tried too), and the empty name,
// which only a record with a zero-length name can match.
constexpr const char* kNames[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "[Content_Types].xml", ""};

// The CRC-32 of what the entry's data decodes to, found as inflate_entry finds it.
uint32_t decoded_crc(const ArchiveEntry& entry) {
    if (entry.method == 0) return crc32_of(0, entry.data, entry.uncompressed_size);
    const uint64_t room = std::min(entry.uncompressed_size, deflate_output_bound(entry.compressed_size));
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[room]);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    size_t produced = 0;
    libdeflate_deflate_decompress(decompressor, entry.data, entry.compressed_size, buffer.get(), room, &produced);
    libdeflate_free_decompressor(decompressor);
    return crc32_of(0, buffer.get(), produced);
}

void check_entry(const fuzz::Exact& archive, const ArchiveEntry& entry) {
    if (!entry.found) {
        FUZZ_CHECK(entry.data == nullptr && entry.available == 0 && entry.method == 0 &&
                   entry.compressed_size == 0 && entry.uncompressed_size == 0);
        FUZZ_CHECK(inflate_entry(entry).empty());
        return;
    }
    FUZZ_CHECK(entry.data >= archive.begin() && entry.data <= archive.end());
    FUZZ_CHECK(entry.available == uint64_t(archive.end() - entry.data));

    MemberFailure failure = MemberFailure::none;
    ByteBuffer out = inflate_entry(entry, &failure);
    FUZZ_CHECK((out.size == 0) == (out.data() == nullptr));
    FUZZ_CHECK(out.empty() == (failure != MemberFailure::none));
    if (failure == MemberFailure::checksum) {
        // Arbitrary bytes rarely carry their own checksum: the same entry with
        // the checksum of what it decodes to reaches the code behind the check.
        ArchiveEntry fixed = entry;
        fixed.crc32 = decoded_crc(entry);
        out = inflate_entry(fixed, &failure);
        FUZZ_CHECK(failure == MemberFailure::none && !out.empty());
        FUZZ_CHECK(crc32_of(0, out.data(), out.size) == fixed.crc32);
    }
    if (out.empty()) return;
    if (entry.method == 0) {
        FUZZ_CHECK(out.size == entry.uncompressed_size);
        FUZZ_CHECK(std::memcmp(out.data(), entry.data, out.size) == 0);
    } else {
        FUZZ_CHECK(entry.compressed_size <= entry.available);
        FUZZ_CHECK(out.size <= entry.uncompressed_size);
        FUZZ_CHECK(out.size <= deflate_output_bound(entry.compressed_size));
    }
    // Nothing is kept between calls.
    ArchiveEntry same = entry;
    same.crc32 = crc32_of(0, out.data(), out.size);
    const ByteBuffer again = inflate_entry(same);
    FUZZ_CHECK(again.size == out.size && std::memcmp(again.data(), out.data(), out.size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Exact archive(data, size);
    for (const char* name : kNames) {
        const ArchiveEntry entry = find_entry(archive.begin(), archive.size, name);
        const ArchiveEntry second = find_entry(archive.begin(), archive.size, name);
        FUZZ_CHECK(entry.found == second.found && entry.data == second.data);
        check_entry(archive, entry);
    }
    // The same archive cut short, as a broken download leaves it: the end
    // record is then usually gone or points past the new end.
    if (size > 0) {
        const fuzz::Exact head(data, size - 1 - (size - 1) * (data[0] % 4) / 4);
        check_entry(head, find_entry(head.begin(), head.size, kNames[0]));
    }
    return 0;
}
