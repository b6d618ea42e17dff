#include "out/csv/csv_field.h"

#include <cstdint>
#include <cstring>

#include "xml/char_data.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace sheetmill {
namespace {

// Bits 0x0A, 0x0D, 0x22 and 0x2C: the bytes that make a field need quotes.
constexpr uint64_t kQuoteMask = 0x100400002400ULL;

bool is_quote_byte(unsigned char c) { return c <= 0x2C && ((kQuoteMask >> c) & 1) != 0; }

// With a dialect (D), the delimiter takes the comma's place among the bytes
// that make a field need quotes; without, `delimiter` is not read and the
// code is the comma's own.
template <bool D>
bool needs_quotes(unsigned char c, unsigned char delimiter) {
    if constexpr (D) {
        return c == delimiter || c == '"' || c == '\r' || c == '\n';
    } else {
        (void)delimiter;
        return is_quote_byte(c);
    }
}

struct Prescan {
    bool quote = false;       // a comma, double quote, CR or LF
    bool decode = false;      // an '&'
    bool underscore = false;  // a '_', which may start an _xHHHH_ escape
    bool high = false;        // a byte of 0x80 or above, to be checked as UTF-8
};

template <bool D>
void classify(unsigned char c, Prescan& flags, unsigned char delimiter) {
    if constexpr (D) {
        if (needs_quotes<true>(c, delimiter)) flags.quote = true;
        if (c == '_') flags.underscore = true;
        if (c == '&') flags.decode = true;
        if (c >= 0x80) flags.high = true;
        return;
    }
    if (c > 0x2C) {
        if (c == '_') flags.underscore = true;
        if (c >= 0x80) flags.high = true;
    } else if ((kQuoteMask >> c) & 1) {
        flags.quote = true;
    } else if (c == '&') {
        flags.decode = true;
    }
}

// One read-only pass. Blocks of 16 bytes are compared with the six bytes
// that matter at once and the results gathered over the whole run, so text
// (blanks and all) costs a few vector instructions per block and no branch.
template <bool D>
Prescan prescan(const unsigned char* text, size_t length, unsigned char delimiter) {
    Prescan flags;
    size_t i = 0;
#if defined(__SSE2__)
    if (length >= 16) {
        const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), dq = _mm_set1_epi8('"');
        const __m128i comma = _mm_set1_epi8(char(D ? delimiter : ',')), amp = _mm_set1_epi8('&'), under = _mm_set1_epi8('_');
        __m128i quote = _mm_setzero_si128(), decode = _mm_setzero_si128(), underscore = _mm_setzero_si128();
        __m128i high = _mm_setzero_si128();
        for (; i + 16 <= length; i += 16) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            quote = _mm_or_si128(quote, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, lf), _mm_cmpeq_epi8(b, cr)),
                                                     _mm_or_si128(_mm_cmpeq_epi8(b, dq), _mm_cmpeq_epi8(b, comma))));
            decode = _mm_or_si128(decode, _mm_cmpeq_epi8(b, amp));
            underscore = _mm_or_si128(underscore, _mm_cmpeq_epi8(b, under));
            high = _mm_or_si128(high, b);
        }
        flags.quote = _mm_movemask_epi8(quote) != 0;
        flags.decode = _mm_movemask_epi8(decode) != 0;
        flags.underscore = _mm_movemask_epi8(underscore) != 0;
        flags.high = _mm_movemask_epi8(high) != 0;
    }
#endif
    // The tail (all of a short number) is first tested without branches; most
    // runs have nothing to classify.
    bool any = false;
    for (size_t k = i; k < length; ++k) {
        // Read as signed, bytes of 0x80 and above are below zero: one
        // comparison finds them and those up to 0x2C.
        any |= (int8_t(text[k]) <= 0x2C) | (text[k] == '_');
        if constexpr (D) any |= text[k] == delimiter;
    }
    if (any) {
        for (; i < length; ++i) classify<D>(text[i], flags, delimiter);
    }
    return flags;
}

void append_utf8(std::string& out, uint32_t v) {
    if (v <= 0x7F) {
        out.push_back(char(v));
    } else if (v <= 0x7FF) {
        const char bytes[2] = {char(0xC0 | (v >> 6)), char(0x80 | (v & 0x3F))};
        out.append(bytes, 2);
    } else if (v >= 0xD800 && v <= 0xDFFF) {
        out.append("\xEF\xBF\xBD", 3);  // a surrogate alone is no character: U+FFFD
    } else if (v <= 0xFFFF) {
        const char bytes[3] = {char(0xE0 | (v >> 12)), char(0x80 | ((v >> 6) & 0x3F)), char(0x80 | (v & 0x3F))};
        out.append(bytes, 3);
    } else if (v <= 0x10FFFF) {
        const char bytes[4] = {char(0xF0 | (v >> 18)), char(0x80 | ((v >> 12) & 0x3F)),
                               char(0x80 | ((v >> 6) & 0x3F)), char(0x80 | (v & 0x3F))};
        out.append(bytes, 4);
    } else {
        out.append("\xEF\xBF\xBD", 3);  // no such character: U+FFFD
    }
}

// The length of the well-formed UTF-8 sequence that starts at p (p[0] at
// least 0x80, n bytes available), or 0 when it is ill-formed; `subpart` then
// holds the length of its maximal ill-formed subpart (the lead byte and the
// continuation bytes that could still have completed it), which one U+FFFD
// replaces, as Unicode recommends and Python's "replace" does.
size_t utf8_sequence(const unsigned char* p, size_t n, size_t& subpart) {
    const unsigned char c = p[0];
    size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range: no overlong form, surrogate or value past U+10FFFF
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        subpart = 1;
        return 0;
    }
    size_t k = 1;
    if (k < n && p[k] >= low && p[k] <= high) {
        ++k;
        while (k < need && k < n && (p[k] & 0xC0) == 0x80) ++k;
    }
    if (k == need) return need;
    subpart = k;
    return 0;
}

// Position of the first byte of 0x80 or above in [p, end), or end.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const unsigned mask = unsigned(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        if (mask != 0) return p + __builtin_ctz(mask);
    }
#endif
    while (p < end && *p < 0x80) ++p;
    return p;
}

// UTF-8 as a shift-based automaton: each byte's table entry holds, for
// every state, the next state's bit offset (state number times 6) in the
// six bits at the current state's offset, so one step is a load, a shift and
// a mask, with no branch. The states: 0 accept, 1 reject (which it never
// leaves), 2 to 4 one to three continuation bytes due, 5 to 8 the second byte
// after E0, ED, F0 and F4, whose range is narrower (no overlong form, no
// surrogate, nothing past U+10FFFF).
constexpr uint64_t kAccept = 0, kReject = 6, kDue1 = 12, kDue2 = 18, kDue3 = 24, kAfterE0 = 30, kAfterED = 36,
                   kAfterF0 = 42, kAfterF4 = 48;

constexpr uint64_t utf8_transitions(unsigned b) {
    uint64_t next[9] = {kReject, kReject, kReject, kReject, kReject, kReject, kReject, kReject, kReject};
    if (b <= 0x7F) next[0] = kAccept;
    if (b >= 0xC2 && b <= 0xDF) next[0] = kDue1;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) next[0] = kDue2;
    if (b == 0xE0) next[0] = kAfterE0;
    if (b == 0xED) next[0] = kAfterED;
    if (b == 0xF0) next[0] = kAfterF0;
    if (b >= 0xF1 && b <= 0xF3) next[0] = kDue3;
    if (b == 0xF4) next[0] = kAfterF4;
    if (b >= 0x80 && b <= 0xBF) {
        next[2] = kAccept;
        next[3] = kDue1;
        next[4] = kDue2;
        if (b >= 0xA0) next[5] = kDue1;
        if (b <= 0x9F) next[6] = kDue1;
        if (b >= 0x90) next[7] = kDue2;
        if (b <= 0x8F) next[8] = kDue2;
    }
    uint64_t row = 0;
    for (unsigned state = 0; state < 9; ++state) row |= next[state] << (state * 6);
    return row;
}

struct Utf8Table {
    uint64_t rows[256];
    constexpr Utf8Table() : rows() {
        for (unsigned b = 0; b < 256; ++b) rows[b] = utf8_transitions(b);
    }
};
constexpr Utf8Table kUtf8;

#if defined(__SSE2__)
// Sixteen bytes at a time, with SSSE3's byte shuffles as table lookups: the
// classification of Keiser and Lemire ("Validating UTF-8 In Less Than One
// Instruction Per Byte", 2021). Each byte is judged with the one before it
// by three 16-entry tables (the high and low half of the first byte, the high
// half of the second), whose entries are bit sets of the errors the pair may
// show; an error is a bit set in all three. Third and fourth bytes, which the
// pairs cannot tell from second ones, are checked by the leads two and three
// bytes back.
namespace lookup {
constexpr char kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3, kSurrogate = 1 << 4,
               kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6, kTwoConts = char(1 << 7);
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
}  // namespace lookup

[[gnu::target("ssse3")]] inline __m128i high_nibbles(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }

[[gnu::target("ssse3")]] inline __m128i utf8_block_errors(__m128i input, __m128i previous) {
    using namespace lookup;
    const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
    const __m128i byte_1_high = _mm_shuffle_epi8(
        _mm_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
                      kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
                      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
        high_nibbles(prev1));
    constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
    const __m128i byte_1_low = _mm_shuffle_epi8(
        _mm_setr_epi8(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
                      kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
        _mm_and_si128(prev1, _mm_set1_epi8(0x0F)));
    constexpr char kAfter1000 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
    constexpr char kAfter1001 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
    constexpr char kAfter101 = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
    const __m128i byte_2_high = _mm_shuffle_epi8(
        _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kAfter1000,
                      kAfter1001, kAfter101, kAfter101, kTooShort, kTooShort, kTooShort, kTooShort),
        high_nibbles(input));
    const __m128i special = _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);
    // Leads of three and four bytes two and three places back: their third
    // and fourth bytes must be continuations, and only those may follow one.
    const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 14), _mm_set1_epi8(char(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 13), _mm_set1_epi8(char(0xF0 - 0x80)));
    const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(char(0x80)));
    return _mm_xor_si128(must_continue, special);
}

// A block's last three bytes leave a sequence open: a lead whose bytes run
// past the block.
[[gnu::target("ssse3")]] inline __m128i utf8_open_at_end(__m128i input) {
    const __m128i most = _mm_setr_epi8(char(255), char(255), char(255), char(255), char(255), char(255), char(255), char(255),
                                       char(255), char(255), char(255), char(255), char(255), char(0xF0 - 1),
                                       char(0xE0 - 1), char(0xC0 - 1));
    return _mm_subs_epu8(input, most);
}

[[gnu::target("ssse3")]] bool is_utf8_ssse3(const unsigned char* text, size_t n) {
    __m128i error = _mm_setzero_si128();
    __m128i previous = _mm_setzero_si128();
    __m128i open = _mm_setzero_si128();
    alignas(16) unsigned char last[16] = {};
    for (size_t i = 0; i < n; i += 16) {
        __m128i input;
        if (n - i >= 16) {
            input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        } else {
            // The zeros after the text end, as ASCII, any sequence left open.
            std::memcpy(last, text + i, n - i);
            input = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
        }
        if (_mm_movemask_epi8(input) == 0) {
            // ASCII: only a sequence left open before it is an error.
            error = _mm_or_si128(error, open);
            open = _mm_setzero_si128();
        } else {
            error = _mm_or_si128(error, utf8_block_errors(input, previous));
            open = utf8_open_at_end(input);
        }
        previous = input;
    }
    error = _mm_or_si128(error, open);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

bool is_utf8(const unsigned char* text, size_t n) {
#if defined(__SSE2__)
    if (n >= 16 && __builtin_cpu_supports("ssse3")) return is_utf8_ssse3(text, n);
#endif
    const unsigned char* p = text;
    const unsigned char* const end = text + n;
    uint64_t state = kAccept;
    while (size_t(end - p) >= 16) {
#if defined(__SSE2__)
        // Runs of ASCII between characters pass 16 bytes at a time.
        if (state == kAccept && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0) {
            p += 16;
            continue;
        }
#endif
        for (int k = 0; k < 16; ++k) state = (kUtf8.rows[p[k]] >> state) & 63;
        p += 16;
    }
    for (; p < end; ++p) state = (kUtf8.rows[*p] >> state) & 63;
    return state == kAccept;
}

// Appends [text, +n) to `dst` with every maximal ill-formed subpart replaced
// by U+FFFD.
void append_utf8_repaired(std::string& dst, const unsigned char* text, size_t n) {
    const unsigned char* p = text;
    const unsigned char* const end = text + n;
    while (p < end) {
        const unsigned char* high = skip_ascii(p, end);
        dst.append(reinterpret_cast<const char*>(p), size_t(high - p));
        p = high;
        if (p == end) break;
        size_t subpart = 0;
        const size_t length = utf8_sequence(p, size_t(end - p), subpart);
        if (length != 0) {
            dst.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            dst.append("\xEF\xBF\xBD", 3);
            p += subpart;
        }
    }
}

// Appends [text, +n) with every double quote doubled.
void append_doubling(std::string& out, const unsigned char* text, size_t n) {
    const unsigned char* p = text;
    const unsigned char* end = text + n;
    while (p < end) {
        const unsigned char* q = static_cast<const unsigned char*>(std::memchr(p, '"', size_t(end - p)));
        if (q == nullptr) {
            out.append(reinterpret_cast<const char*>(p), size_t(end - p));
            break;
        }
        out.append(reinterpret_cast<const char*>(p), size_t(q - p) + 1);
        out.push_back('"');
        p = q + 1;
    }
}

void append_quoted(std::string& out, const unsigned char* text, size_t n) {
    out.push_back('"');
    append_doubling(out, text, n);
    out.push_back('"');
}

bool starts_with(const unsigned char* p, size_t room, const char* word, size_t word_length) {
    return room >= word_length && std::memcmp(p, word, word_length) == 0;
}

// Decodes the five named references and numeric references of [text, +n) onto
// the end of `dst`, doubling every double quote when `doubled` (the field is
// being written inside quotes). Returns true when a decoded byte needs quoting.
template <bool D>
bool decode_references(const unsigned char* text, size_t n, std::string& dst, bool doubled, unsigned char delimiter) {
    bool quote = false;
    size_t i = 0;
    while (i < n) {
        const unsigned char* amp = static_cast<const unsigned char*>(std::memchr(text + i, '&', n - i));
        const size_t stop = amp ? size_t(amp - text) : n;
        if (doubled) {
            append_doubling(dst, text + i, stop - i);
        } else {
            dst.append(reinterpret_cast<const char*>(text + i), stop - i);
        }
        i = stop;
        if (i >= n) break;

        const unsigned char* p = text + i;
        const size_t room = n - i;
        if (starts_with(p, room, "&amp;", 5)) {
            dst.push_back('&');
            if constexpr (D) quote |= delimiter == '&';
            i += 5;
        } else if (starts_with(p, room, "&lt;", 4)) {
            dst.push_back('<');
            if constexpr (D) quote |= delimiter == '<';
            i += 4;
        } else if (starts_with(p, room, "&gt;", 4)) {
            dst.push_back('>');
            if constexpr (D) quote |= delimiter == '>';
            i += 4;
        } else if (starts_with(p, room, "&quot;", 6)) {
            dst.append(doubled ? 2 : 1, '"');
            quote = true;
            i += 6;
        } else if (starts_with(p, room, "&apos;", 6)) {
            dst.push_back('\'');
            if constexpr (D) quote |= delimiter == '\'';
            i += 6;
        } else if (room > 2 && p[1] == '#') {
            size_t j = i + 2;
            uint32_t base = 10;
            if ((text[j] & 0xDF) == 0x58) {
                base = 16;
                ++j;
            }
            // Digits are not validated: every byte up to ';' or the end counts.
            // Once the value is past U+10FFFF it stays there, so that no
            // reference, however long, wraps around to a real character.
            uint32_t value = 0;
            while (j < n && text[j] != ';') {
                const unsigned char b = text[j];
                const int32_t digit = int32_t(int8_t(b)) <= 0x39 ? int32_t(int8_t(b)) - 0x30 : int32_t(b | 0x20) - 0x57;
                if (value <= 0x10FFFF) value = value * base + uint32_t(digit);
                ++j;
            }
            i = j < n ? j + 1 : n;
            append_utf8(dst, value);
            if (value == '"' && doubled) dst.push_back('"');
            if (value <= 0x7F && needs_quotes<D>(uint8_t(value), delimiter)) quote = true;
        } else {
            dst.push_back('&');
            if constexpr (D) quote |= delimiter == '&';
            i += 1;
        }
    }
    return quote;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads an escape _xHHHH_ at p (n bytes available); returns the code unit or -1.
int32_t escape_at(const unsigned char* p, size_t n) {
    if (n < 7 || p[0] != '_' || p[1] != 'x' || p[6] != '_') return -1;
    int32_t unit = 0;
    for (int k = 2; k < 6; ++k) {
        const int h = hex_value(p[k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

bool has_escape(const unsigned char* text, size_t n) {
    const unsigned char* p = text;
    const unsigned char* end = text + n;
    while (p < end) {
        p = static_cast<const unsigned char*>(std::memchr(p, '_', size_t(end - p)));
        if (p == nullptr) return false;
        if (escape_at(p, size_t(end - p)) >= 0) return true;
        ++p;
    }
    return false;
}

// Decodes the _xHHHH_ escapes of [text, +n) onto the end of `dst`.
void decode_escapes(const unsigned char* text, size_t n, std::string& dst) {
    size_t i = 0;
    while (i < n) {
        const int32_t unit = text[i] == '_' ? escape_at(text + i, n - i) : -1;
        if (unit < 0) {
            dst.push_back(char(text[i]));
            ++i;
            continue;
        }
        i += 7;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int32_t low = i < n ? escape_at(text + i, n - i) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(dst, 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00));
                i += 7;
                continue;
            }
        }
        // A lone surrogate names no character.
        append_utf8(dst, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFFFFFFu : uint32_t(unit));
    }
}

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

namespace {

template <bool D>
void write_field(std::string& out, const unsigned char* text, size_t length, Prescan flags, unsigned char delimiter,
                 bool quote_all) {
    if constexpr (D) {
        if (flags.decode) {
            // A reference's own bytes ('#', digits, letters, ';') may be the
            // delimiter, so the decoded text decides.
            const size_t start = out.size();
            decode_references<D>(text, length, out, false, delimiter);
            const unsigned char* decoded = bytes_of(out) + start;
            if (!quote_all && !prescan<D>(decoded, out.size() - start, delimiter).quote) return;
            const std::string copy(out, start);
            out.resize(start);
            append_quoted(out, bytes_of(copy), copy.size());
            return;
        }
        flags.quote |= quote_all;
    } else {
        (void)quote_all;
    }
    if (!flags.decode) {
        if (flags.quote) {
            append_quoted(out, text, length);
        } else {
            out.append(reinterpret_cast<const char*>(text), length);
        }
        return;
    }
    // Decoded straight into `out`, inside quotes when the raw text already
    // needs them; only a quoting byte that decoding itself produces (from
    // &quot; or a numeric reference) makes the field be written again.
    if (flags.quote) {
        out.push_back('"');
        decode_references<D>(text, length, out, true, delimiter);
        out.push_back('"');
        return;
    }
    const size_t start = out.size();
    if (!decode_references<D>(text, length, out, false, delimiter)) return;
    const std::string decoded(out, start);
    out.resize(start);
    append_quoted(out, bytes_of(decoded), decoded.size());
}

// A CR makes a field need quotes, so only fields flagged for quoting are
// searched for one; those holding one are written from a normalised copy.
bool has_raw_cr(const unsigned char* text, size_t length, Prescan flags) {
    return flags.quote && std::memchr(text, '\r', length) != nullptr;
}

template <bool D>
inline void field_checked(std::string& out, const unsigned char* text, size_t length, Prescan flags,
                          unsigned char delimiter, bool quote_all);
template <bool D>
inline void string_field_checked(std::string& out, const unsigned char* text, size_t length, Prescan flags,
                                 unsigned char delimiter, bool quote_all);

// Text that is not UTF-8 is written repaired; the replacement characters'
// bytes are all high, so the flags hold for the repaired text as well.
template <bool D, bool String>
[[gnu::noinline]] void field_repaired(std::string& out, const unsigned char* text, size_t length, Prescan flags,
                                      unsigned char delimiter, bool quote_all) {
    std::string repaired;
    repaired.reserve(length + 16);
    append_utf8_repaired(repaired, text, length);
    if constexpr (String) {
        string_field_checked<D>(out, bytes_of(repaired), repaired.size(), flags, delimiter, quote_all);
    } else {
        field_checked<D>(out, bytes_of(repaired), repaired.size(), flags, delimiter, quote_all);
    }
}

template <bool D>
void field(std::string& out, const unsigned char* text, size_t length, unsigned char delimiter, bool quote_all) {
    if (length == 0) return;
    const Prescan flags = prescan<D>(text, length, delimiter);
    if (flags.high && !is_utf8(text, length)) [[unlikely]] {
        field_repaired<D, false>(out, text, length, flags, delimiter, quote_all);
        return;
    }
    field_checked<D>(out, text, length, flags, delimiter, quote_all);
}

template <bool D>
[[gnu::always_inline]] inline void field_checked(std::string& out, const unsigned char* text, size_t length,
                                                 Prescan flags, unsigned char delimiter, bool quote_all) {
    if (has_raw_cr(text, length, flags)) [[unlikely]] {
        std::string normalised;
        append_normalised(normalised, text, length);
        const Prescan again = prescan<D>(bytes_of(normalised), normalised.size(), delimiter);
        write_field<D>(out, bytes_of(normalised), normalised.size(), again, delimiter, quote_all);
        return;
    }
    write_field<D>(out, text, length, flags, delimiter, quote_all);
}

template <bool D>
void string_field(std::string& out, const unsigned char* text, size_t length, unsigned char delimiter,
                  bool quote_all) {
    if (length == 0) return;
    const Prescan flags = prescan<D>(text, length, delimiter);
    if (flags.high && !is_utf8(text, length)) [[unlikely]] {
        field_repaired<D, true>(out, text, length, flags, delimiter, quote_all);
        return;
    }
    string_field_checked<D>(out, text, length, flags, delimiter, quote_all);
}

template <bool D>
[[gnu::always_inline]] inline void string_field_checked(std::string& out, const unsigned char* text, size_t length,
                                                        Prescan flags, unsigned char delimiter, bool quote_all) {
    std::string normalised;
    if (has_raw_cr(text, length, flags)) [[unlikely]] {
        append_normalised(normalised, text, length);
        text = bytes_of(normalised);
        length = normalised.size();
        flags = prescan<D>(text, length, delimiter);
    }
    // An escape needs an underscore, raw or from a numeric reference; the
    // escapes are read in the text as decoded, after its references.
    const bool numeric_reference = flags.decode && std::memchr(text, '#', length) != nullptr;
    if (!flags.underscore && !numeric_reference) {
        write_field<D>(out, text, length, flags, delimiter, quote_all);
        return;
    }
    std::string referenced;
    if (flags.decode) {
        referenced.reserve(length + 8);
        decode_references<D>(text, length, referenced, false, delimiter);
    } else {
        referenced.assign(reinterpret_cast<const char*>(text), length);
    }
    std::string decoded;
    if (referenced.size() >= 7 && has_escape(bytes_of(referenced), referenced.size())) {
        decoded.reserve(referenced.size());
        decode_escapes(bytes_of(referenced), referenced.size(), decoded);
    } else {
        decoded.swap(referenced);
    }
    if ((D && quote_all) || prescan<D>(bytes_of(decoded), decoded.size(), delimiter).quote) {
        append_quoted(out, bytes_of(decoded), decoded.size());
    } else {
        out.append(decoded);
    }
}

}  // namespace

void append_csv_field(std::string& out, const unsigned char* text, size_t length) {
    field<false>(out, text, length, ',', false);
}

void append_csv_text(std::string& out, const unsigned char* text, size_t length) {
    string_field<false>(out, text, length, ',', false);
}

void append_csv_field(std::string& out, const unsigned char* text, size_t length, const FieldDialect& dialect) {
    field<true>(out, text, length, dialect.delimiter, dialect.quote_all);
}

void append_csv_text(std::string& out, const unsigned char* text, size_t length, const FieldDialect& dialect) {
    string_field<true>(out, text, length, dialect.delimiter, dialect.quote_all);
}

}  // namespace sheetmill
