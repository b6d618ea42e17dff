// ZIP member lookup and inflation on arbitrary archive bytes.
#include <cstring>

#include "../common.h"
#include "archive/zip.h"

using namespace sheetmill;

namespace {

// The members the pipeline asks for, the first member of most workbooks (so
// that a match at the directory's start is tried too), and the empty name,
// which only a record with a zero-length name can match.
constexpr const char* kNames[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "[Content_Types].xml", ""};

void check_entry(const fuzz::Exact& archive, const ArchiveEntry& entry) {
    if (!entry.found) {
        FUZZ_CHECK(entry.data == nullptr && entry.available == 0 && entry.method == 0 &&
                   entry.compressed_size == 0 && entry.uncompressed_size == 0);
        FUZZ_CHECK(inflate_entry(entry).empty());
        return;
    }
    FUZZ_CHECK(entry.data >= archive.begin() && entry.data <= archive.end());
    FUZZ_CHECK(entry.available == uint64_t(archive.end() - entry.data));
    // Both sizes come from 32-bit fields.
    FUZZ_CHECK(entry.compressed_size <= 0xFFFFFFFFu && entry.uncompressed_size <= 0xFFFFFFFFu);

    const ByteBuffer out = inflate_entry(entry);
    FUZZ_CHECK((out.size == 0) == (out.data() == nullptr));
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
    const ByteBuffer again = inflate_entry(entry);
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
