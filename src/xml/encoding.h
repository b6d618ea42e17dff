// The character encoding of an XML part, found as XML 1.0 (appendix F)
// finds it, and the transcoding of the encodings read natively into UTF-8,
// fed in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip.h"

namespace sheetmill {

enum class Encoding {
    utf8,        // also every part whose start shows no other encoding
    utf16le,
    utf16be,
    latin1,      // ISO-8859-1
    ascii,       // bytes above 0x7F are U+FFFD
    cp1252,      // windows-1252; its five unassigned bytes are U+FFFD
    unsupported  // a declared or byte-order-marked encoding not read here
};

// What the start of a part tells.
struct DetectedEncoding {
    Encoding encoding = Encoding::utf8;
    size_t skip = 0;       // bytes of a byte order mark to drop
    std::string declared;  // unsupported: the name declared (or "UTF-32")
};

// The most bytes of a part's start that detect_encoding reads: an XML
// declaration with room for white space around its pseudo-attributes.
constexpr size_t kEncodingHead = 1024;

// The encoding of a part that starts with [data, data + size), of which at
// most kEncodingHead bytes are read. A byte order mark (UTF-8, UTF-16 either
// way, UTF-32) wins; else a start of "<" in UTF-16 either way (with or
// without a declaration) is UTF-16; else the encoding a declaration names.
// Names are matched without regard to ASCII case; a name of UTF-16 or UCS-2
// on bytes that are plainly 8-bit, an unreadable declaration, or none at
// all, is UTF-8. The declared name of an unsupported encoding is at most 64
// bytes of [A-Za-z0-9._:-]. Never throws but std::bad_alloc.
DetectedEncoding detect_encoding(const unsigned char* data, size_t size);

// Transcodes one part into UTF-8, fed in pieces of any size (one byte
// included). Between pieces it keeps only an incomplete UTF-16 code unit
// (one byte) and a high surrogate waiting for its low half: the output for a
// part is the same however the part is cut. Unpaired surrogates and an odd
// trailing byte become U+FFFD (EF BF BD). Holds no buffer; one thread at a
// time.
class Transcoder {
public:
    explicit Transcoder(Encoding encoding) : encoding_(encoding) {}

    // The most UTF-8 bytes that feed() of `size` bytes and then finish() may
    // write at once, state included.
    static size_t max_output(size_t size) { return 3 * size + 6; }

    // Writes the UTF-8 of [in, in + size) to `out`, which has room for
    // max_output(size) bytes; returns the bytes written. Encoding::utf8 and
    // unsupported copy the bytes as they are.
    size_t feed(const unsigned char* in, size_t size, unsigned char* out);

    // At the part's end: writes what an incomplete unit or a waiting high
    // surrogate leaves (U+FFFD each); returns the bytes written (at most 6).
    size_t finish(unsigned char* out);

private:
    size_t put_unit(uint32_t unit, unsigned char* out);

    Encoding encoding_;
    int odd_byte_ = -1;         // the first byte of a split code unit
    uint32_t high_ = 0;         // a high surrogate awaiting its low half, or 0
};

// A whole part transcoded at once into a buffer of its own: `part` itself
// when its encoding is UTF-8 or unsupported (a UTF-8 byte order mark moved
// out), else its UTF-8 in a buffer of exactly its size (measured by a first
// pass), `part` released once it is made. Throws std::bad_alloc only.
ByteBuffer transcode_whole(ByteBuffer part, const DetectedEncoding& detected);

}  // namespace sheetmill
