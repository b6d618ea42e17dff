// append_csv_field and append_csv_text: the field written must read back, by
// a plain CSV field parser, as the run's text with ill-formed UTF-8 replaced,
// line ends normalised and references decoded by decoders written from
// csv_field.h. The first input byte picks the function and what
// `out` already holds; the rest is the run, in a buffer of its own exact size.
#include <string>

#include "../common.h"
#include "out/csv/csv_field.h"

using namespace sheetmill;

namespace {

constexpr std::string_view kBefore[] = {"", "1,", "\"a\"\"b\",", "x"};

// Where the reference decoders give nothing (forms the header leaves open),
// only the quoting is checked.
void check(bool text_variant, std::string_view before, std::string_view run) {
    const fuzz::Exact copy(run);
    std::string out(before);
    if (text_variant) {
        append_csv_text(out, copy.begin(), copy.size);
    } else {
        append_csv_field(out, copy.begin(), copy.size);
    }
    FUZZ_CHECK(out.compare(0, before.size(), before) == 0);
    const std::string_view field = std::string_view(out).substr(before.size());
    if (run.empty()) {
        FUZZ_CHECK(field.empty());
        return;
    }

    // The quoting rules hold whatever the run holds.
    const std::optional<std::string> read = fuzz::parse_csv_field(field);
    FUZZ_CHECK(read.has_value());

    std::optional<std::string> expected =
        fuzz::decode_references(fuzz::normalise_line_ends(fuzz::replace_ill_formed(run)));
    if (!expected) return;
    if (text_variant) expected = fuzz::decode_escapes(*expected);
    FUZZ_CHECK(*read == *expected);
    // Quotes only when needed; checked only here, for well-formed references,
    // because a malformed numeric reference may swallow a raw comma or line
    // feed and leave the quotes it caused, which is harmless.
    FUZZ_CHECK((field[0] == '"') == fuzz::needs_quotes(*read));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view run(reinterpret_cast<const char*>(data + 1), size - 1);
    check(data[0] & 1, kBefore[(data[0] >> 1) & 3], run);
    return 0;
}
