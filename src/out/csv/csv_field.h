// One run of raw XML character data written as one CSV field.
#pragma once

#include <cstddef>
#include <string>

namespace sheetmill {

// Appends the run [text, text + length) to `out` as one CSV field: line ends
// are normalised (CR LF and a lone CR become LF, as an XML processor reads
// them), the five named references (&amp; &lt; &gt; &quot; &apos;) and
// numeric references (&#N; &#xH;) are decoded, then the field is quoted when it holds a comma,
// double quote, carriage return or line feed, with inner quotes doubled. An
// empty run appends nothing. The field is always UTF-8: each maximal
// ill-formed subpart of the run's bytes (as Unicode defines it, and Python's
// "replace" error handler reads it) is written U+FFFD, as is a numeric
// reference to a surrogate or above 0x10FFFF. Reads no byte outside the
// run; touches no shared state, so threads may call it at once on their own
// strings. Throws only std::bad_alloc, leaving `out` with part of the field.
void append_csv_field(std::string& out, const unsigned char* text, size_t length);

// As append_csv_field, for string texts (shared strings, inline strings and
// formula string results): Excel's escapes _xHHHH_ (exactly four hexadecimal
// digits) are also decoded into the UTF-16 code unit they name, written as
// UTF-8, two escapes forming a surrogate pair become one character and a lone
// surrogate is U+FFFD. The escapes are read in the text as its line ends
// are normalised and its references decode it, and before quoting, so an
// escaped or referenced CR stays a CR. A run with no '_' and no numeric
// reference costs the same as append_csv_field.
void append_csv_text(std::string& out, const unsigned char* text, size_t length);

// A field's spelling beyond the default: the byte between fields and whether
// every field is quoted. The delimiter is ASCII and not '"', CR or LF.
struct FieldDialect {
    unsigned char delimiter = ',';
    bool quote_all = false;
};

// As the two above, with the delimiter in the comma's place among the bytes
// that make a field need quotes, and every non-empty field quoted when
// `quote_all`. As Python's csv.writer quotes: the text is not otherwise
// changed, so line ends inside a field stay LF.
void append_csv_field(std::string& out, const unsigned char* text, size_t length, const FieldDialect& dialect);
void append_csv_text(std::string& out, const unsigned char* text, size_t length, const FieldDialect& dialect);

}  // namespace sheetmill
