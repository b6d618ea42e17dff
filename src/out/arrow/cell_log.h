// The cells of a scan as typed records, for builders of typed columns: what
// a scan writes in place of CSV when ScanOptions::cells is set. Records are
// whole within every piece a scan hands on, so pieces are read one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace sheetmill {

// One byte leads each record. Layouts (integers and doubles in the host's
// byte order; the log never leaves the process):
//   row                      u32 number (0: the element had none)
//   number, date, datetime,  u32 column, f64 value, u32 length, the stored
//   time                     text (a plain decimal number)
//   boolean                  u32 column, u8 value
//   text, error, other       u32 column, u32 length, UTF-8 text as the CSV
//                            writes it, unquoted
// A number's kind is its style's DateKind; `text` is a string cell (shared,
// inline or a formula's string), `other` any other value as stored, `error`
// an error cell's text. Empty values make no record.
enum class LogTag : unsigned char { row, number, date, datetime, time, boolean, text, error, other };

inline void log_u32(std::string& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

// A record read back; `text` points into the piece.
struct LogCell {
    LogTag tag = LogTag::row;
    uint32_t column = 0;  // row: its number
    double number = 0;    // number kinds; boolean: 0 or 1
    std::string_view text = {};
};

// Reads the record at `at` in `piece` into `cell` and moves `at` past it;
// false (and `at` unchanged) when no whole record starts there.
inline bool read_log(std::string_view piece, size_t& at, LogCell& cell) {
    const size_t left = piece.size() - at;
    if (left < 5) return false;
    const char* p = piece.data() + at;
    cell.tag = static_cast<LogTag>(static_cast<unsigned char>(p[0]));
    std::memcpy(&cell.column, p + 1, 4);
    size_t size = 5;
    uint32_t length = 0;
    switch (cell.tag) {
        case LogTag::row: break;
        case LogTag::boolean:
            if (left < 6) return false;
            cell.number = p[5] != 0 ? 1 : 0;
            size = 6;
            break;
        case LogTag::number:
        case LogTag::date:
        case LogTag::datetime:
        case LogTag::time:
            if (left < 17) return false;
            std::memcpy(&cell.number, p + 5, 8);
            std::memcpy(&length, p + 13, 4);
            if (left - 17 < length) return false;
            cell.text = std::string_view(p + 17, length);
            size = 17 + size_t(length);
            break;
        case LogTag::text:
        case LogTag::error:
        case LogTag::other:
            if (left < 9) return false;
            std::memcpy(&length, p + 5, 4);
            if (left - 9 < length) return false;
            cell.text = std::string_view(p + 9, length);
            size = 9 + size_t(length);
            break;
        default: return false;
    }
    at += size;
    return true;
}

}  // namespace sheetmill
