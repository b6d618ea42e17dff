// The whole conversion of an in-memory archive, as the module runs it but
// without Python. Inputs starting with "XML!" are turned into a stored
// archive first (worksheet and shared strings split at the first zero byte),
// so that mutations reach the XML scanners through the pipeline too; all
// others are taken as archive bytes as they are.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common.h"
#include "pipeline/pipeline.h"

using namespace sheetmill;

namespace {

void put16(std::string& out, unsigned v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A stored archive of the given members, CRCs left zero (nothing checks them).
std::string stored_archive(const std::vector<std::pair<std::string, std::string_view>>& members) {
    std::string out, directory;
    for (const auto& [name, data] : members) {
        const uint32_t local = uint32_t(out.size());
        put32(out, 0x04034B50);  // local header signature
        put16(out, 20);          // version needed
        put16(out, 0);           // flags
        put16(out, 0);           // method: stored
        put32(out, 0);           // time and date
        put32(out, 0);           // CRC-32
        put32(out, uint32_t(data.size()));  // compressed size
        put32(out, uint32_t(data.size()));  // uncompressed size
        put16(out, unsigned(name.size()));  // name length
        put16(out, 0);                      // extra length
        out += name;
        out += data;

        put32(directory, 0x02014B50);  // central header signature
        put16(directory, 20);          // version made by
        put16(directory, 20);          // version needed
        put16(directory, 0);           // flags
        put16(directory, 0);           // method: stored
        put32(directory, 0);           // time and date
        put32(directory, 0);           // CRC-32
        put32(directory, uint32_t(data.size()));
        put32(directory, uint32_t(data.size()));
        put16(directory, unsigned(name.size()));  // name length
        put16(directory, 0);                      // extra length
        put16(directory, 0);                      // comment length
        put16(directory, 0);                      // disk number
        put16(directory, 0);                      // internal attributes
        put32(directory, 0);                      // external attributes
        put32(directory, local);                  // local header offset
        directory += name;
    }
    const uint32_t directory_offset = uint32_t(out.size());
    out += directory;
    put32(out, 0x06054B50);  // end record signature
    put16(out, 0);           // this disk
    put16(out, 0);           // directory disk
    put16(out, unsigned(members.size()));  // records here
    put16(out, unsigned(members.size()));  // records in all
    put32(out, uint32_t(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);  // comment length
    return out;
}

void run(const fuzz::Exact& archive, unsigned workers) {
    std::string result = "kept";
    try {
        convert_archive(archive.begin(), archive.size, result, workers);
    } catch (const std::bad_alloc&) {
        return;
    } catch (const std::runtime_error& error) {
        const std::string_view message = error.what();
        FUZZ_CHECK(message == "sheet1.xml not found" || message == "decompress failed");
        FUZZ_CHECK(result == "kept");
        return;
    }
    FUZZ_CHECK(result.compare(0, 4, "kept") == 0);
    FUZZ_CHECK(fuzz::quote_count(result) % 2 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.substr(0, 4) == "XML!") {
        const std::string_view xml = input.substr(4);
        const size_t cut = xml.find('\0');
        std::vector<std::pair<std::string, std::string_view>> members{
            {"xl/worksheets/sheet1.xml", xml.substr(0, cut)}};
        if (cut != std::string_view::npos) members.push_back({"xl/sharedStrings.xml", xml.substr(cut + 1)});
        run(fuzz::Exact(stored_archive(members)), 3);
        return 0;
    }
    run(fuzz::Exact(data, size), size % 2 ? 1 : 3);
    return 0;
}
