/*
 * Finds a part's encoding from its first kEncodingHead bytes: a byte order mark first, then "<"
 * laid out as UTF-16, then the name an XML declaration gives, with anything unreadable taken as
 * UTF-8. Transcoder then turns the bytes into UTF-8 piece by piece. Between pieces it keeps only a
 * split UTF-16 byte and a pending high surrogate, so the output does not depend on where the input
 * is cut. transcode_whole relies on that: one counting pass over 64 KiB pieces sizes the buffer,
 * and a second pass writes the whole part into it.
 */
#include "xml/encoding.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace sheetmill {
namespace {

// Folds only 'A' to 'Z' (adding 32 makes them lower case); bytes above 0x7F must match exactly,
// and strings of different lengths never match.
bool ascii_equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool named(std::string_view name, std::initializer_list<std::string_view> names) {
    for (const std::string_view candidate : names) {
        if (ascii_equal_folded(name, candidate)) return true;
    }
    return false;
}

// A longer name is treated as unreadable: declared_name returns empty and the part is read as
// UTF-8.
constexpr size_t kMaxEncodingName = 64;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A byte outside this set before the closing quote makes the whole declaration unreadable.
bool is_name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':';
}

// The value of the declaration's encoding pseudo-attribute within [p, end)
// (the declaration after "<?xml", up to its "?>"), or empty.
std::string_view declared_name(const unsigned char* p, const unsigned char* end) {
    constexpr std::string_view key = "encoding";
    // The bound keeps the memcmp of p + 1 through p + 8 inside end. A white-space byte must come
    // just before "encoding", so "myencoding" is not matched.
    for (; p + key.size() < end; ++p) {
        if (!is_space(*p) || std::memcmp(p + 1, key.data(), key.size()) != 0) continue;
        const unsigned char* q = p + 1 + key.size();
        while (q < end && is_space(*q)) ++q;
        // Without '=', the word may belong to another value, so the search goes on. A value that
        // is not quoted, by contrast, ends it with nothing found.
        if (q >= end || *q != '=') continue;
        ++q;
        while (q < end && is_space(*q)) ++q;
        if (q >= end || (*q != '"' && *q != '\'')) return {};
        const unsigned char quote = *q++;
        const unsigned char* name = q;
        while (q < end && *q != quote) {
            if (!is_name_byte(*q)) return {};
            ++q;
        }
        // An empty value, a missing closing quote, or more than 64 bytes all give empty.
        if (q >= end || q == name || size_t(q - name) > kMaxEncodingName) return {};
        return std::string_view(reinterpret_cast<const char*>(name), size_t(q - name));
    }
    return {};
}

// The end of an XML declaration starting at data ("<?xml"), searched within
// the head, or null.
const unsigned char* declaration_end(const unsigned char* data, size_t size) {
    // The search starts just past "<?xml" and returns the '?' of "?>", so declared_name's range
    // never includes the terminator; a declaration ending beyond the head counts as none.
    const size_t head = size < kEncodingHead ? size : kEncodingHead;
    for (size_t i = 5; i + 1 < head; ++i) {
        if (data[i] == '?' && data[i + 1] == '>') return data + i;
    }
    return nullptr;
}

bool is_declaration_start(const unsigned char* data, size_t size) {
    // The white space required after "<?xml" keeps a processing instruction such as
    // "<?xml-stylesheet" from being taken as the declaration.
    return size >= 6 && std::memcmp(data, "<?xml", 5) == 0 && is_space(data[5]);
}

// Windows-1252's characters for 0x80 to 0x9F; 0 where it assigns none.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

constexpr uint32_t kReplacement = 0xFFFD;

// Writes c as 1 to 4 UTF-8 bytes into room the caller guarantees. For example, 0x20AC gives E2 82
// AC: 0xE0|2, then 0x80|0x02, then 0x80|0x2C.
size_t put_code_point(uint32_t c, unsigned char* out) {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

DetectedEncoding detect_encoding(const unsigned char* data, size_t size) {
    DetectedEncoding found;
    if (size > kEncodingHead) size = kEncodingHead;
    // Checked before the UTF-16 marks, because the UTF-32 little-endian mark FF FE 00 00 also
    // starts with FF FE.
    if (size >= 4 && ((data[0] == 0 && data[1] == 0 && data[2] == 0xFE && data[3] == 0xFF) ||
                      (data[0] == 0xFF && data[1] == 0xFE && data[2] == 0 && data[3] == 0))) {
        found.encoding = Encoding::unsupported;
        found.declared = "UTF-32";
        return found;
    }
    if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
        found.encoding = Encoding::utf16be;
        found.skip = 2;
        return found;
    }
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        found.encoding = Encoding::utf16le;
        found.skip = 2;
        return found;
    }
    // "<" and then any ASCII character, in UTF-16 without a byte order mark.
    if (size >= 4 && data[0] == 0 && data[1] == '<' && data[2] == 0 && data[3] != 0 && data[3] < 0x80) {
        // There is no mark here, so skip stays 0 and the '<' is kept.
        found.encoding = Encoding::utf16be;
        return found;
    }
    if (size >= 4 && data[0] == '<' && data[1] == 0 && data[2] != 0 && data[2] < 0x80 && data[3] == 0) {
        found.encoding = Encoding::utf16le;
        return found;
    }
    // The encoding stays utf8 and any declaration after the mark is not read.
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        // A declaration after a UTF-8 mark can only say UTF-8.
        found.skip = 3;
        return found;
    }
    // With no declaration, or one not closed within the head, the default of UTF-8 stands.
    if (!is_declaration_start(data, size)) return found;
    const unsigned char* end = declaration_end(data, size);
    if (end == nullptr) return found;
    const std::string_view name = declared_name(data + 5, end);
    // UTF-16 shapes were already ruled out above, so a UTF-16 or UCS-2 name on these 8-bit bytes
    // is read as UTF-8.
    if (name.empty() || named(name, {"UTF-8", "UTF8", "UTF-16", "UTF-16LE", "UTF-16BE", "UCS-2", "ISO-10646-UCS-2",
                                     "unicode", "utf_8", "U8"})) {
        return found;
    }
    if (named(name, {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "ISO-8859_1", "ISO_8859_1", "latin1", "latin-1",
                     "latin_1", "L1", "cp819", "IBM819", "ISO-IR-100", "csISOLatin1", "8859"})) {
        found.encoding = Encoding::latin1;
    } else if (named(name, {"US-ASCII", "ASCII", "us_ascii", "ANSI_X3.4-1968", "ANSI_X3.4-1986", "ISO646-US",
                            "ISO_646.IRV:1991", "cp367", "IBM367", "us", "csASCII", "646"})) {
        found.encoding = Encoding::ascii;
    } else if (named(name, {"windows-1252", "cp1252", "x-cp1252", "windows_1252"})) {
        found.encoding = Encoding::cp1252;
    } else {
        found.encoding = Encoding::unsupported;
        // The name is kept so the caller can report which encoding was refused.
        found.declared = std::string(name);
    }
    return found;
}

// Pairs surrogates. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as 4
// bytes. A high surrogate followed by anything else writes U+FFFD and then handles that unit at
// out + n. A lone low surrogate also becomes U+FFFD.
size_t Transcoder::put_unit(uint32_t unit, unsigned char* out) {
    size_t n = 0;
    if (high_ != 0) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            const uint32_t c = 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00);
            high_ = 0;
            return put_code_point(c, out);
        }
        high_ = 0;
        n += put_code_point(kReplacement, out);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        high_ = unit;
        return n;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) unit = kReplacement;
    return n + put_code_point(unit, out + n);
}

size_t Transcoder::feed(const unsigned char* in, size_t size, unsigned char* out) {
    unsigned char* const start = out;
    switch (encoding_) {
        case Encoding::utf8:
        case Encoding::unsupported:
            if (size != 0) std::memcpy(out, in, size);
            return size;
        case Encoding::latin1:
            // Each Latin-1 byte is its own code point, so it takes 1 byte below 0x80 and 2 bytes
            // from 0x80 up.
            for (size_t i = 0; i < size; ++i) out += put_code_point(in[i], out);
            return size_t(out - start);
        case Encoding::ascii:
            for (size_t i = 0; i < size; ++i) out += put_code_point(in[i] < 0x80 ? in[i] : kReplacement, out);
            return size_t(out - start);
        case Encoding::cp1252:
            for (size_t i = 0; i < size; ++i) {
                const unsigned char c = in[i];
                uint32_t code = c;
                if (c >= 0x80 && c < 0xA0) code = kCp1252High[c - 0x80] != 0 ? kCp1252High[c - 0x80] : kReplacement;
                out += put_code_point(code, out);
            }
            return size_t(out - start);
        case Encoding::utf16le:
        case Encoding::utf16be: {
            const bool little = encoding_ == Encoding::utf16le;
            size_t i = 0;
            // The byte saved from the previous piece is joined with this piece's first byte into
            // one code unit, in the order the byte order requires.
            if (odd_byte_ >= 0 && size > 0) {
                const unsigned char first = static_cast<unsigned char>(odd_byte_);
                odd_byte_ = -1;
                out += put_unit(little ? uint32_t(first | (in[0] << 8)) : uint32_t((first << 8) | in[0]), out);
                i = 1;
            }
            for (; i + 1 < size; i += 2) {
                const uint32_t unit = little ? uint32_t(in[i] | (in[i + 1] << 8)) : uint32_t((in[i] << 8) | in[i + 1]);
                // ASCII is most of any sheet's markup.
                if (unit < 0x80 && high_ == 0) {
                    *out++ = static_cast<unsigned char>(unit);
                } else {
                    out += put_unit(unit, out);
                }
            }
            // A trailing unpaired byte waits for the next piece or for finish.
            if (i < size) odd_byte_ = in[i];
            return size_t(out - start);
        }
    }
    // Reached only for a value outside the enum; nothing is written.
    return 0;
}

size_t Transcoder::finish(unsigned char* out) {
    size_t n = 0;
    // Any waiting high surrogate is replaced first and then any split byte, so at most two U+FFFD
    // (6 bytes) are written.
    if (high_ != 0) {
        high_ = 0;
        n += put_code_point(kReplacement, out);
    }
    if (odd_byte_ >= 0) {
        odd_byte_ = -1;
        n += put_code_point(kReplacement, out + n);
    }
    return n;
}

ByteBuffer transcode_whole(ByteBuffer part, const DetectedEncoding& detected) {
    // Clamped so that a part shorter than its mark simply leaves empty output.
    const size_t skip = detected.skip < part.size ? detected.skip : part.size;
    if (detected.encoding == Encoding::utf8 || detected.encoding == Encoding::unsupported) {
        // With no mark, the buffer is handed back as it is. Otherwise the bytes after the mark are
        // copied, and an empty result still gets one byte so bytes is not null.
        if (skip == 0) return part;
        ByteBuffer moved;
        moved.size = part.size - skip;
        moved.bytes.reset(new unsigned char[moved.size == 0 ? 1 : moved.size]);
        if (moved.size != 0) std::memcpy(moved.bytes.get(), part.data() + skip, moved.size);
        return moved;
    }
    // A first pass measures, through a small scratch buffer, so that the
    // output is allocated once at its size.
    constexpr size_t kStep = size_t(1) << 16;
    // One scratch buffer is reused for every piece; the counting pass only sums the sizes, and its
    // output is thrown away.
    const std::unique_ptr<unsigned char[]> scratch(new unsigned char[Transcoder::max_output(kStep)]);
    size_t total = 0;
    {
        Transcoder counting(detected.encoding);
        for (size_t at = skip; at < part.size; at += kStep) {
            total += counting.feed(part.data() + at, std::min(kStep, part.size - at), scratch.get());
        }
        total += counting.finish(scratch.get());
    }
    ByteBuffer out;
    out.bytes.reset(new unsigned char[total == 0 ? 1 : total]);
    out.size = total;
    Transcoder writing(detected.encoding);
    // Feeding the whole part at once writes exactly the bytes counted above, because the output
    // does not depend on how the input is cut, so written plus finish fills total.
    const size_t written = writing.feed(part.data() + skip, part.size - skip, out.bytes.get());
    writing.finish(out.bytes.get() + written);
    return out;
}

}  // namespace sheetmill
