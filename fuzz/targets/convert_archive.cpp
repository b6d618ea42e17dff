// The whole conversion of an in-memory archive, as the module runs it but
// without Python, and the package's one-call reading of the workbook's
// metadata. Inputs starting with "XML!" are turned into a stored archive
// first (worksheet and shared strings split at the first zero byte), so that
// mutations reach the XML scanners through the pipeline too; inputs starting
// with "PKG!" likewise give _rels/.rels, xl/workbook.xml and its
// relationships, for the metadata reader; all others are taken as archive
// bytes as they are.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common.h"
#include "pipeline/stream.h"
#include "pipeline/pipeline.h"
#include "workbook/workbook_outline.h"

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
    } catch (const UnreadEncoding& error) {
        // Found before any CSV: the member's start declares it.
        const std::string_view message = error.what();
        FUZZ_CHECK(message == "sheet1.xml declares an encoding that is not read" ||
                   message == "sharedStrings.xml declares an encoding that is not read");
        FUZZ_CHECK(error.member == "xl/worksheets/sheet1.xml" || error.member == "xl/sharedStrings.xml");
        FUZZ_CHECK(!error.encoding.empty() && error.encoding.size() <= 64);
        FUZZ_CHECK(result == "kept");
        return;
    } catch (const Failure& error) {
        // Every other failure of bad bytes has a kind that says so, and the
        // message that kind gives.
        const std::string_view message = error.what();
        FUZZ_CHECK((error.kind == FailureKind::not_found && message == "sheet1.xml not found") ||
                   ((error.kind == FailureKind::damaged || error.kind == FailureKind::checksum) &&
                    message == "decompress failed"));
        FUZZ_CHECK(result == "kept");
        return;
    }
    FUZZ_CHECK(result.compare(0, 4, "kept") == 0);
    FUZZ_CHECK(fuzz::quote_count(result) % 2 == 0);
}

bool normal_part(const std::string& part) {
    if (part.empty() || part.front() == '/' || part.back() == '/') return false;
    return part.find("//") == std::string::npos && part.find('\\') == std::string::npos &&
           part.find("/./") == std::string::npos && part.find("/../") == std::string::npos &&
           part.compare(0, 2, "./") != 0 && part.compare(0, 3, "../") != 0;
}

bool same_outline(const WorkbookOutline& a, const WorkbookOutline& b) {
    if (a.workbook_part != b.workbook_part || a.date1904 != b.date1904 || a.has_strings != b.has_strings ||
        a.strings != b.strings || a.has_styles != b.has_styles || a.styles != b.styles ||
        a.sheets.size() != b.sheets.size()) {
        return false;
    }
    for (size_t i = 0; i < a.sheets.size(); ++i) {
        const OutlineSheet& x = a.sheets[i];
        const OutlineSheet& y = b.sheets[i];
        if (x.name != y.name || x.visibility != y.visibility || x.rid != y.rid || x.related != y.related ||
            x.type != y.type || x.part != y.part) {
            return false;
        }
    }
    return true;
}

void outline(const fuzz::Exact& archive) {
    const OutlineLimits loose{uint64_t(64) << 20, {uint64_t(1) << 20, 2000000, 256}, 100000};
    WorkbookOutline read;
    const bool ok = read_workbook_outline(archive.begin(), archive.size, loose, &read);
    // The remembered reading, made or reused (the second call, at least,
    // finds it), is the reading itself.
    for (int round = 0; round < 2; ++round) {
        WorkbookOutline remembered;
        FUZZ_CHECK(read_workbook_outline_remembered(archive.begin(), archive.size, loose, &remembered) == ok);
        FUZZ_CHECK(!ok || same_outline(remembered, read));
    }
    if (!ok) return;
    FUZZ_CHECK(normal_part(read.workbook_part));
    FUZZ_CHECK(!read.has_strings || normal_part(read.strings));
    FUZZ_CHECK(!read.has_styles || normal_part(read.styles));
    FUZZ_CHECK(read.sheets.size() <= loose.sheets);
    for (const OutlineSheet& sheet : read.sheets) {
        FUZZ_CHECK(sheet.visibility == "visible" || sheet.visibility == "hidden" || sheet.visibility == "veryHidden");
        FUZZ_CHECK(!sheet.related || (!sheet.rid.empty() && normal_part(sheet.part)));
        FUZZ_CHECK(sheet.related || (sheet.type.empty() && sheet.part.empty()));
    }
    // The package's default conversion: the first worksheet as a rectangle.
    if (const OutlineSheet* chosen = first_worksheet(read)) {
        FUZZ_CHECK(chosen->related && chosen->type == "worksheet" && chosen->part != read.workbook_part);
        ConvertRequest request;
        request.archive = archive.begin();
        request.archive_size = archive.size;
        request.sheet_member = chosen->part;
        request.strings_member = read.has_strings ? read.strings : std::string();
        request.require_sheet_root = true;
        request.rectangle = true;
        std::string csv;
        try {
            convert_rectangle(request, [&](std::string_view piece) { csv.append(piece); }, [&] { csv.clear(); });
            FUZZ_CHECK(fuzz::quote_count(csv) % 2 == 0);
        } catch (const std::exception&) {
            // Every failure is the package's to word.
        }
    }
    // Tighter limits refuse or give the same reading; nothing is kept between calls.
    const OutlineLimits tight{archive.size, {64, 64, 8}, 2};
    WorkbookOutline again;
    if (read_workbook_outline(archive.begin(), archive.size, tight, &again)) {
        FUZZ_CHECK(again.workbook_part == read.workbook_part && again.sheets.size() == read.sheets.size());
        FUZZ_CHECK(again.strings == read.strings && again.styles == read.styles && again.date1904 == read.date1904);
        for (size_t i = 0; i < read.sheets.size(); ++i) {
            FUZZ_CHECK(again.sheets[i].name == read.sheets[i].name && again.sheets[i].part == read.sheets[i].part);
        }
    }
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
    if (input.substr(0, 4) == "PKG!") {
        std::vector<std::pair<std::string, std::string_view>> members;
        std::string_view rest = input.substr(4);
        for (const char* name : {"_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels"}) {
            const size_t cut = std::min(rest.find('\0'), rest.size());
            members.push_back({name, rest.substr(0, cut)});
            rest = rest.substr(std::min(cut + 1, rest.size()));
        }
        outline(fuzz::Exact(fuzz::stored_archive(members)));
        return 0;
    }
    outline(fuzz::Exact(data, size));
    run(fuzz::Exact(data, size), size % 2 ? 1 : 3);
    return 0;
}
