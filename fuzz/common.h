// Shared by the fuzz targets: exact-size copies of the input, a byte reader
// for targets that build structured input, the failure macro, and reference
// decoders written from the comments in the headers (not from the sources).
#pragma once

#include "archive/zip.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

// libFuzzer's own buffer may have slack after it; a copy of exactly `size`
// bytes makes ASan report the first byte read past the end.
struct Exact {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;

    Exact(const void* data, size_t n) : bytes(new unsigned char[n]), size(n) {
        if (n != 0) std::memcpy(bytes.get(), data, n);
    }
    explicit Exact(std::string_view s) : Exact(s.data(), s.size()) {}
    const unsigned char* begin() const { return bytes.get(); }
    const unsigned char* end() const { return bytes.get() + size; }
};

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "\nCHECK FAILED at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition); \
    } while (0)

// Reads small decisions from the front of the input; past the end every read
// gives zero, so any input drives a complete generation.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    unsigned below(unsigned n) { return n == 0 ? 0 : byte() % n; }
    bool flag() { return byte() & 1; }
    bool done() const { return p_ >= end_; }
    size_t left() const { return size_t(end_ - p_); }
    const uint8_t* position() const { return p_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

inline void put_utf8(std::string& out, uint32_t v) {
    if (v <= 0x7F) {
        out.push_back(char(v));
    } else if (v <= 0x7FF) {
        out.push_back(char(0xC0 | (v >> 6)));
        out.push_back(char(0x80 | (v & 0x3F)));
    } else if (v <= 0xFFFF) {
        out.push_back(char(0xE0 | (v >> 12)));
        out.push_back(char(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(char(0x80 | (v & 0x3F)));
    } else if (v <= 0x10FFFF) {
        out.push_back(char(0xF0 | (v >> 18)));
        out.push_back(char(0x80 | ((v >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(char(0x80 | (v & 0x3F)));
    } else {
        out.append("\xEF\xBF\xBD");
    }
}

inline void put16(std::string& out, unsigned v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

inline void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A member of an archive built by archive_of: its name, its bytes as they
// stand in the archive, its uncompressed size and method, and the CRC-32 of
// its uncompressed bytes (a wrong one makes every reader refuse it).
struct ArchiveMember {
    std::string name;
    std::string data;
    uint32_t size;
    unsigned method;  // 0 stored, 8 DEFLATE
    uint32_t crc;
};

// The members laid out as a ZIP archive.
inline std::string archive_of(const std::vector<ArchiveMember>& members) {
    std::string out, directory;
    for (const ArchiveMember& m : members) {
        const uint32_t local = uint32_t(out.size());
        put32(out, 0x04034B50);  // local header signature
        put16(out, 20);          // version needed
        put16(out, 0);           // flags
        put16(out, m.method);    // method
        put32(out, 0);           // time and date
        put32(out, m.crc);       // CRC-32
        put32(out, uint32_t(m.data.size()));  // compressed size
        put32(out, m.size);                   // uncompressed size
        put16(out, unsigned(m.name.size()));  // name length
        put16(out, 0);                        // extra length
        out += m.name;
        out += m.data;

        put32(directory, 0x02014B50);  // central header signature
        put16(directory, 20);          // version made by
        put16(directory, 20);          // version needed
        put16(directory, 0);           // flags
        put16(directory, m.method);    // method
        put32(directory, 0);           // time and date
        put32(directory, m.crc);       // CRC-32
        put32(directory, uint32_t(m.data.size()));  // compressed size
        put32(directory, m.size);                   // uncompressed size
        put16(directory, unsigned(m.name.size()));  // name length
        put16(directory, 0);                        // extra length
        put16(directory, 0);                        // comment length
        put16(directory, 0);                        // disk number
        put16(directory, 0);                        // internal attributes
        put32(directory, 0);                        // external attributes
        put32(directory, local);                    // local header offset
        directory += m.name;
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

// A stored archive of the given members.
inline std::string stored_archive(const std::vector<std::pair<std::string, std::string_view>>& members) {
    std::vector<ArchiveMember> laid;
    for (const auto& [name, data] : members) {
        laid.push_back({name, std::string(data), uint32_t(data.size()), 0,
                        sheetmill::crc32_of(0, reinterpret_cast<const unsigned char*>(data.data()), data.size())});
    }
    return archive_of(laid);
}

// The bytes with every maximal ill-formed subpart replaced by U+FFFD, from
// the table of well-formed sequences in the Unicode standard (3.9, table
// 3-7): the subpart is the longest run of bytes that begins some row of it
// without completing one, or a single byte that begins none.
inline std::string replace_ill_formed(std::string_view in) {
    struct Range {
        unsigned char low, high;
    };
    static const std::vector<std::vector<Range>> kRows = {
        {{0x00, 0x7F}},
        {{0xC2, 0xDF}, {0x80, 0xBF}},
        {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}},
        {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}},
        {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}},
        {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}},
        {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
        {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
        {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}},
    };
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        size_t matched = 0;
        bool whole = false;
        for (const std::vector<Range>& row : kRows) {
            size_t k = 0;
            while (k < row.size() && i + k < in.size() && static_cast<unsigned char>(in[i + k]) >= row[k].low &&
                   static_cast<unsigned char>(in[i + k]) <= row[k].high) {
                ++k;
            }
            if (k > matched) matched = k;
            if (k == row.size()) whole = true;
        }
        if (whole) {
            out.append(in.substr(i, matched));
            i += matched;
        } else {
            out.append("\xEF\xBF\xBD");
            i += matched == 0 ? 1 : matched;
        }
    }
    return out;
}

// CR LF and lone CR read as LF, as an XML processor reads line ends.
inline std::string normalise_line_ends(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\r') {
            out.push_back(in[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    }
    return out;
}

// The XML references of a run decoded as csv_field.h documents them (a
// numeric reference above U+10FFFF is U+FFFD), or nothing when the run holds a
// numeric reference whose form the header leaves open: no digits, a byte that
// is no digit of its base, no ';', or a surrogate.
inline std::optional<std::string> decode_references(std::string_view in) {
    static constexpr struct {
        std::string_view entity;
        char byte;
    } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '&') {
            out.push_back(in[i++]);
            continue;
        }
        bool named = false;
        for (const auto& n : kNamed) {
            if (in.substr(i, n.entity.size()) == n.entity) {
                out.push_back(n.byte);
                i += n.entity.size();
                named = true;
                break;
            }
        }
        if (named) continue;
        if (i + 1 < in.size() && in[i + 1] == '#') {
            size_t j = i + 2;
            unsigned base = 10;
            if (j < in.size() && (in[j] == 'x' || in[j] == 'X')) {
                base = 16;
                ++j;
            }
            const size_t digits_start = j;
            uint64_t value = 0;
            while (j < in.size() && in[j] != ';') {
                const char c = in[j];
                int digit = -1;
                if (c >= '0' && c <= '9') digit = c - '0';
                else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
                else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
                if (digit < 0) return std::nullopt;
                // Saturates: any value past U+10FFFF writes the same.
                value = std::min<uint64_t>(value * base + unsigned(digit), 0x110000);
                ++j;
            }
            if (j == digits_start || j >= in.size()) return std::nullopt;
            if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
            put_utf8(out, uint32_t(value));
            i = j + 1;
            continue;
        }
        // A lone '&' that starts no reference stays as it is.
        out.push_back('&');
        ++i;
    }
    return out;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Excel's _xHHHH_ escapes of already reference-decoded text, as csv_field.h
// and the README document them: exactly four hexadecimal digits name a UTF-16
// code unit, a high and a low surrogate escape in a row make one character, a
// lone surrogate is U+FFFD.
inline std::string decode_escapes(std::string_view in) {
    auto unit_at = [&](size_t i) -> int32_t {
        if (i + 7 > in.size() || in[i] != '_' || in[i + 1] != 'x' || in[i + 6] != '_') return -1;
        int32_t unit = 0;
        for (size_t k = 2; k < 6; ++k) {
            const int h = hex_digit(in[i + k]);
            if (h < 0) return -1;
            unit = unit * 16 + h;
        }
        return unit;
    };
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        const int32_t unit = unit_at(i);
        if (unit < 0) {
            out.push_back(in[i++]);
            continue;
        }
        i += 7;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int32_t low = unit_at(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put_utf8(out, 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00));
                i += 7;
                continue;
            }
        }
        put_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : uint32_t(unit));
    }
    return out;
}

// True when `in` holds an escape _xHHHH_.
inline bool has_escape(std::string_view in) {
    for (size_t i = in.find("_x"); i != std::string_view::npos; i = in.find("_x", i + 1)) {
        if (i + 7 <= in.size() && in[i + 6] == '_' && hex_digit(in[i + 2]) >= 0 && hex_digit(in[i + 3]) >= 0 &&
            hex_digit(in[i + 4]) >= 0 && hex_digit(in[i + 5]) >= 0) {
            return true;
        }
    }
    return false;
}

inline bool needs_quotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

// One CSV field as the header promises to write it.
inline std::string csv_field(std::string_view text) {
    if (!needs_quotes(text)) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    out.push_back('"');
    return out;
}

// Reads back one whole field written by the converter. A quoted field starts
// and ends with a quote, with every inner quote doubled; an unquoted one holds
// no comma, quote, CR or LF. Returns nothing when `field` is neither.
inline std::optional<std::string> parse_csv_field(std::string_view field) {
    if (field.empty() || field[0] != '"') {
        if (needs_quotes(field)) return std::nullopt;
        return std::string(field);
    }
    if (field.size() < 2 || field.back() != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        if (field[i] == '"') {
            if (i + 2 >= field.size() || field[i + 1] != '"') return std::nullopt;
            ++i;
        }
        out.push_back(field[i]);
    }
    return out;
}

// Quote characters in the whole output: every field the converter writes
// holds an even number of them, so the total is even whatever the input.
inline size_t quote_count(std::string_view s) {
    size_t n = 0;
    for (const char c : s) n += c == '"';
    return n;
}

// `utf8` written as UTF-16 (little or big endian) after a byte order mark,
// or nothing when it is not valid UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF included). Written from the Unicode standard's
// tables, not from the transcoder.
inline std::optional<std::string> utf16_of(std::string_view utf8, bool big) {
    std::string out;
    auto unit = [&](uint32_t u) {
        const char hi = char(u >> 8), lo = char(u & 0xFF);
        out += big ? hi : lo;
        out += big ? lo : hi;
    };
    unit(0xFEFF);
    size_t i = 0;
    while (i < utf8.size()) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t v;
        size_t n;
        if (c < 0x80) {
            v = c, n = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            v = c & 0x1F, n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            v = c & 0x0F, n = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            v = c & 0x07, n = 4;
        } else {
            return std::nullopt;
        }
        if (i + n > utf8.size()) return std::nullopt;
        for (size_t k = 1; k < n; ++k) {
            const unsigned char t = static_cast<unsigned char>(utf8[i + k]);
            if ((t & 0xC0) != 0x80) return std::nullopt;
            v = (v << 6) | (t & 0x3F);
        }
        if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) {
            return std::nullopt;
        }
        if (v >= 0x10000) {
            unit(0xD800 + ((v - 0x10000) >> 10));
            unit(0xDC00 + ((v - 0x10000) & 0x3FF));
        } else {
            unit(v);
        }
        i += n;
    }
    return out;
}

// Whether `text` is valid UTF-8.
inline bool valid_utf8(std::string_view text) { return utf16_of(text, false).has_value(); }

// Whether [begin, end) holds a cell start tag under `prefix`: cells before a
// sheet's first row start belong to no row element and, like an unclosed
// row, join the next row's line or not depending on where chunks are cut.
inline bool holds_cell_start(const unsigned char* begin, const unsigned char* end, std::string_view prefix) {
    const std::string cell = "<" + std::string(prefix) + "c";
    const std::string_view text(reinterpret_cast<const char*>(begin), size_t(end - begin));
    for (size_t at = text.find(cell); at != std::string_view::npos; at = text.find(cell, at + 1)) {
        const size_t next = at + cell.size();
        if (next >= text.size()) return true;
        const char c = text[next];
        if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    }
    return false;
}

}  // namespace fuzz
