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
#include "pipeline/stream.h"
#include "pipeline/pipeline.h"

using namespace sheetmill;

namespace {

void run(const fuzz::Exact& archive, unsigned workers) {
    std::string result = "kept";
    try {
        convert_archive(archive.begin(), archive.size, result, workers);
    } catch (const std::bad_alloc&) {
        return;
    } catch (const InputLimitExceeded&) {
        // A size bound of the input, named in its message.
        FUZZ_CHECK(result == "kept");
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
        run(fuzz::Exact(fuzz::stored_archive(members)), 3);
        return 0;
    }
    run(fuzz::Exact(data, size), size % 2 ? 1 : 3);
    return 0;
}
