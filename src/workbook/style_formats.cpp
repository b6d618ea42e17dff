/*
 * Reads the numFmtId of each cellXfs/xf and the (numFmtId, formatCode) pairs of numFmts/numFmt
 * from a styles member, and keeps a small shared list of recent readings. read_style_formats looks
 * the member up and searches that list under a lock. On a miss it calls read_fresh to inflate and
 * parse the member. A successful fresh reading whose stored bytes are at most 64 KiB is appended,
 * and the oldest is dropped once eight are held. The lock is held only while searching or
 * appending, not while parsing, so two threads may parse the same part at once.
 */
#include "workbook/style_formats.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include "archive/zip.h"

namespace sheetmill {
namespace {

// Up to nine digits: what fits 32 bits with no question of overflow.
bool format_id(const PlainElement& element, uint32_t* id) {
    const std::string* text = nullptr;
    // When numFmtId appears more than once, the last one counts.
    for (const PlainAttribute& attribute : element.attributes) {
        if (attribute.name == "numFmtId") text = &attribute.value;
    }
    if (text == nullptr) {
        *id = 0;
        return true;
    }
    if (text->empty() || text->size() > 9) return false;
    uint32_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return false;
        // At most nine digits keeps value at or below 999,999,999, under 4,294,967,295; "164"
        // builds 1, then 16, then 164.
        value = value * 10 + uint32_t(c - '0');
    }
    *id = value;
    return true;
}

// A styles part as the archive stores it, with the limits it was read under.
struct Key {
    // method, crc32 and size come from the entry, and stored holds its bytes as the archive keeps
    // them; the last three fields are the limits the reading was made under, since other limits
    // could refuse the same part.
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint64_t size = 0;
    std::string stored;
    uint64_t part_bytes = 0;
    PlainLimits xml;
    uint64_t code_bytes = 0;

    // `entry`'s stored bytes, `length` of them, lie within the archive.
    bool matches(const ArchiveEntry& entry, uint64_t length, const Key& limits) const {
        // The caller checks that `length` bytes are available before this memcmp; comparing the
        // stored bytes themselves, not only CRC and size, means a hit has the same content.
        return entry.method == method && entry.crc32 == crc32 && entry.uncompressed_size == size &&
               length == stored.size() && std::memcmp(entry.data, stored.data(), stored.size()) == 0 &&
               limits.part_bytes == part_bytes && limits.xml.run == xml.run && limits.xml.elements == xml.elements &&
               limits.xml.depth == xml.depth && limits.code_bytes == code_bytes;
    }
};

// A styles part at Excel's cap of cell formats stores a few hundred KiB;
// a writer's usual one a few. Only these are kept, a few at a time.
constexpr size_t kRemembered = 8;
// 65,536 bytes of stored, possibly compressed, data; larger parts are read afresh on every call.
constexpr uint64_t kRememberedBytes = 64 << 10;

// Never destroyed: a thread still converting while the process exits may
// reach them after static destructors have run.
std::mutex& remembered_lock = *new std::mutex;
std::deque<std::pair<Key, StyleFormats>>& remembered = *new std::deque<std::pair<Key, StyleFormats>>;

bool read_fresh(const ArchiveEntry& entry, uint64_t part_bytes, const PlainLimits& xml, uint64_t code_bytes,
                StyleFormats* out) {
    // A zero size, or one over part_bytes, is refused before anything is inflated.
    if (!entry.found || entry.uncompressed_size == 0 || entry.uncompressed_size > part_bytes) return false;
    MemberFailure failure = MemberFailure::none;
    const ByteBuffer part = inflate_entry(entry, &failure);
    if (failure != MemberFailure::none || part.empty()) return false;
    std::vector<PlainElement> elements;
    const std::string_view text(reinterpret_cast<const char*>(part.data()), part.size);
    // Only numFmt and xf elements come back, each with its parent's local name.
    if (!read_plain_xml(text, {"numFmt", "xf"}, xml, &elements)) return false;
    for (const PlainElement& element : elements) {
        // A numFmt or xf under any other parent, such as xf under cellStyleXfs, is passed over.
        if (element.local == "numFmt" && element.parent == "numFmts") {
            uint32_t id = 0;
            if (!format_id(element, &id)) return false;
            std::string code;
            for (const PlainAttribute& attribute : element.attributes) {
                if (attribute.name == "formatCode") code = attribute.value;
            }
            // A missing formatCode leaves code empty, which passes this check.
            if (code.size() > code_bytes) return false;
            out->codes.emplace_back(id, std::move(code));
        } else if (element.local == "xf" && element.parent == "cellXfs") {
            uint32_t id = 0;
            if (!format_id(element, &id)) return false;
            out->cell_formats.push_back(id);
        }
    }
    return true;
}

}  // namespace

bool read_style_formats(const unsigned char* archive, uint64_t archive_size, const std::string& name,
                        uint64_t part_bytes, const PlainLimits& xml, uint64_t code_bytes, StyleFormats* out) {
    const ArchiveEntry entry = find_entry(archive, archive_size, name.c_str());
    // Method 0 means the data is stored as is, so its stored length is the uncompressed size;
    // otherwise it is the compressed stream's length.
    const uint64_t stored_length = entry.method == 0 ? entry.uncompressed_size : entry.compressed_size;
    Key key;
    key.part_bytes = part_bytes;
    key.xml = xml;
    key.code_bytes = code_bytes;
    // Only members whose stored bytes lie wholly within the archive and number at most
    // kRememberedBytes are looked up or kept; the limits are already in the key, so a reading
    // under other limits never matches.
    const bool keep = entry.found && stored_length <= entry.available && stored_length <= kRememberedBytes;
    if (keep) {
        const std::lock_guard<std::mutex> held(remembered_lock);
        for (const auto& [known, formats] : remembered) {
            if (known.matches(entry, stored_length, key)) {
                *out = formats;
                return true;
            }
        }
    }
    // On a miss, or when the member is not kept, the part is parsed with the lock released.
    if (!read_fresh(entry, part_bytes, xml, code_bytes, out)) return false;
    if (keep) {
        key.method = entry.method;
        key.crc32 = entry.crc32;
        key.size = entry.uncompressed_size;
        // The key is completed only after a successful reading, from the same entry the lookup
        // used.
        key.stored.assign(reinterpret_cast<const char*>(entry.data), size_t(stored_length));
        const std::lock_guard<std::mutex> held(remembered_lock);
        // With eight held, the oldest at the front is dropped before appending.
        if (remembered.size() == kRemembered) remembered.pop_front();
        remembered.emplace_back(std::move(key), *out);
    }
    return true;
}

}  // namespace sheetmill
