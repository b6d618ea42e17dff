#include "workbook/workbook_outline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "archive/zip.h"
#include "xml/xml_names.h"

namespace sheetmill {

namespace {

constexpr std::string_view kRootRels = "_rels/.rels";
// Where Excel puts the workbook part; taken when _rels/.rels names none.
constexpr std::string_view kDefaultWorkbook = "xl/workbook.xml";

bool read_part(const unsigned char* archive, uint64_t archive_size, const std::string& name,
               const OutlineLimits& limits, ByteBuffer* out) {
    const ArchiveEntry entry = find_entry(archive, archive_size, name.c_str());
    // An empty part is no document; the long way says so.
    if (!entry.found || entry.uncompressed_size == 0 || entry.uncompressed_size > limits.part_bytes) return false;
    MemberFailure failure = MemberFailure::none;
    *out = inflate_entry(entry, &failure);
    return failure == MemberFailure::none && !out->empty();
}

const std::string* attribute(const PlainElement& element, std::string_view name) {
    for (const PlainAttribute& candidate : element.attributes) {
        if (candidate.name == name) return &candidate.value;
    }
    return nullptr;
}

bool relationship_kind(std::string_view type, std::string_view* kind) {
    for (std::string_view prefix : kRelationshipPrefixes) {
        if (type.substr(0, prefix.size()) == prefix) {
            *kind = type.substr(prefix.size());
            return true;
        }
    }
    return false;
}

// No empty, "." or ".." segment: already a normal part name.
bool normal_segments(std::string_view path) {
    size_t start = 0;
    while (true) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

// The part a target names from `source_part`, for targets that need no
// normalising; false for the rest ('\', empty, "." and ".." segments).
bool resolve(std::string_view source_part, std::string_view target, std::string* part) {
    if (target.find('\\') != std::string_view::npos) return false;
    if (!target.empty() && target[0] == '/') {
        target.remove_prefix(1);
        if (!normal_segments(target)) return false;
        *part = target;
        return true;
    }
    const size_t slash = source_part.rfind('/');
    std::string joined;
    if (slash != std::string_view::npos && slash > 0) {
        joined.assign(source_part.substr(0, slash));
        joined.push_back('/');
    } else if (slash == 0) {
        return false;
    }
    joined.append(target);
    if (!normal_segments(joined)) return false;
    *part = std::move(joined);
    return true;
}

// A member as the archive stores it: what its inflated bytes, and so a
// reading of them, depend on.
struct StoredPart {
    std::string name;
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint64_t size = 0;
    std::string bytes;

    // The bytes inflate_entry reads: the data itself when stored, else the
    // compressed stream.
    static uint64_t read_length(const ArchiveEntry& entry) {
        return entry.method == 0 ? entry.uncompressed_size : entry.compressed_size;
    }

    bool take(const unsigned char* archive, uint64_t archive_size, std::string member) {
        const ArchiveEntry entry = find_entry(archive, archive_size, member.c_str());
        if (!entry.found || read_length(entry) > entry.available) return false;
        name = std::move(member);
        method = entry.method;
        crc32 = entry.crc32;
        size = entry.uncompressed_size;
        bytes.assign(reinterpret_cast<const char*>(entry.data), read_length(entry));
        return true;
    }

    // `entry` is what the archive holds under `name`.
    bool matches(const ArchiveEntry& entry) const {
        if (!entry.found || entry.method != method || entry.crc32 != crc32 || entry.uncompressed_size != size) {
            return false;
        }
        const uint64_t length = read_length(entry);
        return length == bytes.size() && length <= entry.available &&
               std::memcmp(entry.data, bytes.data(), bytes.size()) == 0;
    }
};

// Members found once per call, however many remembered readings name them.
class Lookups {
public:
    Lookups(const unsigned char* archive, uint64_t archive_size) : archive_(archive), archive_size_(archive_size) {}

    ArchiveEntry find(const std::string& name) {
        for (const auto& [known, entry] : found_) {
            if (known == name) return entry;
        }
        const ArchiveEntry entry = find_entry(archive_, archive_size_, name.c_str());
        found_.emplace_back(name, entry);
        return entry;
    }

private:
    const unsigned char* archive_;
    uint64_t archive_size_;
    std::vector<std::pair<std::string, ArchiveEntry>> found_;
};

bool same_limits(const OutlineLimits& a, const OutlineLimits& b) {
    return a.part_bytes == b.part_bytes && a.xml.run == b.xml.run && a.xml.elements == b.xml.elements &&
           a.xml.depth == b.xml.depth && a.sheets == b.sheets;
}

// A relationship as its part states it, before anything is resolved: every
// internal one with an id and a target, in document order, repeated ids
// included.
struct StatedRelationship {
    std::string id;
    std::string type;
    std::string target;
};

// What the outline takes of a part: of a relationships part, its stated
// relationships; of a workbook part, the sheets it lists (name, state and
// relationship id only) and its date system.
struct PartReading {
    std::vector<StatedRelationship> relationships;
    std::vector<OutlineSheet> sheets;
    bool date1904 = false;
};

using Reading = std::shared_ptr<const PartReading>;

// What a reading holds in memory, near enough to budget by.
uint64_t held_bytes(const std::string& text) { return sizeof(std::string) + (text.size() > 15 ? text.capacity() + 1 : 0); }

uint64_t held_bytes(const PartReading& reading) {
    uint64_t total = sizeof(PartReading) + reading.relationships.capacity() * sizeof(StatedRelationship) +
                     reading.sheets.capacity() * sizeof(OutlineSheet);
    for (const StatedRelationship& r : reading.relationships) {
        total += held_bytes(r.id) + held_bytes(r.target) + held_bytes(r.type) - 3 * sizeof(std::string);
    }
    for (const OutlineSheet& sheet : reading.sheets) {
        total += held_bytes(sheet.name) + held_bytes(sheet.visibility) + held_bytes(sheet.rid) + held_bytes(sheet.type) +
                 held_bytes(sheet.part) - 5 * sizeof(std::string);
    }
    return total;
}

struct ParsedKey {
    StoredPart part;
    int wanted = 0;  // kRelationshipElements or kWorkbookElements
    OutlineLimits limits;
};

struct ParsedEntry {
    ParsedKey key;
    Reading reading;
    uint64_t bytes = 0;  // the key's stored bytes and the reading, as held_bytes counts them
};

constexpr int kRelationshipElements = 0;
constexpr int kWorkbookElements = 1;

// Parts are remembered one by one as well as whole outlines: workbooks from
// one writer that differ in one part (sheet names, say) share the others.
// What is kept is bounded by what it holds once parsed, not by what the
// archive stores: a few KB of DEFLATE can list a hundred thousand sheets. A
// reading larger than a quarter of the budget is not kept at all.
constexpr uint64_t kRememberedPartsBudget = uint64_t(2) << 20;
constexpr uint64_t kRememberedPartLargest = kRememberedPartsBudget / 4;

// Never destroyed: a thread still converting while the process exits may
// reach them after static destructors have run.
std::mutex& parts_lock = *new std::mutex;
std::deque<ParsedEntry>& parsed_parts = *new std::deque<ParsedEntry>;
uint64_t& parsed_parts_bytes = *new uint64_t(0);

// Reads a relationships part's stated relationships, or a workbook part's
// sheets and date system, into `out`; false for a document outside what the
// outline covers, with `*late` set when that was the deadline.
bool read_reading(std::string_view xml, int wanted, const OutlineLimits& limits, PartReading* out, bool* late) {
    static const std::vector<std::string> kWanted[] = {{"Relationship"}, {"workbookPr", "sheet"}};
    const auto relationship = [out](const PlainElement& element) {
        const std::string* mode = attribute(element, "TargetMode");
        const std::string* id = attribute(element, "Id");
        const std::string* target = attribute(element, "Target");
        if ((mode != nullptr && *mode == "External") || id == nullptr || target == nullptr || target->empty()) {
            return true;
        }
        const std::string* type = attribute(element, "Type");
        out->relationships.push_back({*id, type != nullptr ? *type : std::string(), *target});
        return true;
    };
    const auto listed = [out, &limits](const PlainElement& element) {
        if (element.local == "workbookPr") {
            // The main namespace, or none at all, as some writers leave it out.
            if (!element.ns.empty() && std::find(std::begin(kMainNamespaces), std::end(kMainNamespaces),
                                                 element.ns) == std::end(kMainNamespaces)) {
                return true;
            }
            const std::string* flag = attribute(element, "date1904");
            if (flag == nullptr || *flag == "0" || *flag == "false") {
                out->date1904 = false;
            } else if (*flag == "1" || *flag == "true") {
                out->date1904 = true;
            } else {
                return false;
            }
            return true;
        }
        if (element.parent != "sheets") return true;
        if (out->sheets.size() == limits.sheets) return false;
        const std::string* name = attribute(element, "name");
        if (name == nullptr) return false;
        const std::string* state = attribute(element, "state");
        const std::string_view visibility = state == nullptr ? std::string_view("visible") : std::string_view(*state);
        if (visibility != "visible" && visibility != "hidden" && visibility != "veryHidden") return false;
        // The relationship id is r:id; any attribute of local name id
        // stands in for it, an unprefixed one first.
        const std::string* rid = attribute(element, "id");
        for (size_t i = 0; rid == nullptr && i < element.attributes.size(); ++i) {
            const std::string& key = element.attributes[i].name;
            const size_t space = key.rfind(' ');
            if (space != std::string::npos && std::string_view(key).substr(space + 1) == "id") {
                rid = &element.attributes[i].value;
            }
        }
        OutlineSheet sheet;
        sheet.name = *name;
        sheet.visibility = visibility;
        if (rid != nullptr) sheet.rid = *rid;
        out->sheets.push_back(std::move(sheet));
        return true;
    };
    const std::function<bool(const PlainElement&)> visit =
        wanted == kRelationshipElements ? std::function<bool(const PlainElement&)>(relationship)
                                        : std::function<bool(const PlainElement&)>(listed);
    const PlainOutcome outcome = visit_plain_xml(xml, kWanted[wanted], limits.xml, visit);
    *late = outcome == PlainOutcome::late;
    return outcome == PlainOutcome::read;
}

// The reading of the part `name`, or when `remember`, one taken from a
// reading of the same stored bytes under the same limits. False for a part
// the outline does not cover, with out->late_part set to `name` when the
// reading passed the deadline.
bool parsed_part(const unsigned char* archive, uint64_t archive_size, const std::string& name, int wanted,
                 const OutlineLimits& limits, bool remember, WorkbookOutline* outline, Reading* out) {
    if (remember) {
        const ArchiveEntry entry = find_entry(archive, archive_size, name.c_str());
        const std::lock_guard<std::mutex> held(parts_lock);
        for (const ParsedEntry& known : parsed_parts) {
            if (known.key.wanted == wanted && known.key.part.name == name && same_limits(known.key.limits, limits) &&
                known.key.part.matches(entry)) {
                *out = known.reading;
                return true;
            }
        }
    }
    if (std::chrono::steady_clock::now() > limits.xml.deadline) {
        outline->late_part = name;
        return false;
    }
    ByteBuffer part;
    if (!read_part(archive, archive_size, name, limits, &part)) return false;
    auto reading = std::make_shared<PartReading>();
    const std::string_view xml(reinterpret_cast<const char*>(part.data()), part.size);
    bool late = false;
    if (!read_reading(xml, wanted, limits, reading.get(), &late)) {
        if (late) outline->late_part = name;
        return false;
    }
    *out = reading;
    if (!remember) return true;
    ParsedEntry entry;
    entry.key.wanted = wanted;
    entry.key.limits = limits;
    if (!entry.key.part.take(archive, archive_size, name)) return true;
    entry.bytes = entry.key.part.bytes.size() + held_bytes(*reading);
    if (entry.bytes > kRememberedPartLargest) return true;
    entry.reading = std::move(reading);
    const std::lock_guard<std::mutex> held(parts_lock);
    while (!parsed_parts.empty() && parsed_parts_bytes + entry.bytes > kRememberedPartsBudget) {
        parsed_parts_bytes -= parsed_parts.front().bytes;
        parsed_parts.pop_front();
    }
    parsed_parts_bytes += entry.bytes;
    parsed_parts.push_back(std::move(entry));
    return true;
}

struct Relationship {
    std::string_view id;
    std::string kind;
    std::string part;
};

// The internal relationships of a relationships part that `keep(id, kind)`
// takes, the first of each id, in document order.
template <class Keep>
bool relationships(const std::vector<StatedRelationship>& stated, std::string_view source_part, const Keep& keep,
                   std::vector<Relationship>* out) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(stated.size());
    for (const StatedRelationship& relationship : stated) {
        if (!seen.insert(relationship.id).second) continue;
        std::string_view kind;
        if (!relationship_kind(relationship.type, &kind) || !keep(relationship.id, kind)) continue;
        Relationship kept{relationship.id, std::string(kind), std::string()};
        if (!resolve(source_part, relationship.target, &kept.part)) return false;
        out->push_back(std::move(kept));
    }
    return true;
}
// The part a relationships part describes: xl/workbook.xml has
// xl/_rels/workbook.xml.rels.
std::string rels_part(std::string_view part) {
    const size_t slash = part.rfind('/');
    if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
    return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

bool ends_with_bin(std::string_view part) {
    if (part.size() < 4) return false;
    std::string tail(part.substr(part.size() - 4));
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
    });
    return tail == ".bin";
}

bool read_outline(const unsigned char* archive, uint64_t archive_size, const OutlineLimits& limits, bool remember,
                  WorkbookOutline* out) {
    Reading root_reading;
    if (!parsed_part(archive, archive_size, std::string(kRootRels), kRelationshipElements, limits, remember, out,
                     &root_reading)) {
        return false;
    }
    std::vector<Relationship> root;
    const auto office_document = [](std::string_view, std::string_view kind) { return kind == "officeDocument"; };
    if (!relationships(root_reading->relationships, "", office_document, &root)) return false;
    out->workbook_part = root.empty() ? std::string(kDefaultWorkbook) : root.front().part;
    if (ends_with_bin(out->workbook_part)) return false;

    Reading workbook_reading;
    Reading rels_reading;
    if (!parsed_part(archive, archive_size, out->workbook_part, kWorkbookElements, limits, remember, out,
                     &workbook_reading) ||
        !parsed_part(archive, archive_size, rels_part(out->workbook_part), kRelationshipElements, limits, remember,
                     out, &rels_reading)) {
        return false;
    }
    out->date1904 = workbook_reading->date1904;
    out->sheets = workbook_reading->sheets;

    std::unordered_set<std::string_view> wanted;
    wanted.reserve(out->sheets.size());
    for (const OutlineSheet& sheet : out->sheets) wanted.insert(sheet.rid);
    const auto sheet_or_shared = [&](std::string_view id, std::string_view kind) {
        return wanted.count(id) != 0 || kind == "sharedStrings" || kind == "styles";
    };
    std::vector<Relationship> found;
    if (!relationships(rels_reading->relationships, out->workbook_part, sheet_or_shared, &found)) return false;

    std::unordered_map<std::string_view, const Relationship*> by_id;
    by_id.reserve(found.size());
    for (const Relationship& relationship : found) by_id.emplace(relationship.id, &relationship);
    for (OutlineSheet& sheet : out->sheets) {
        if (sheet.rid.empty()) continue;
        const auto match = by_id.find(sheet.rid);
        if (match == by_id.end()) continue;
        sheet.related = true;
        sheet.type = match->second->kind;
        sheet.part = match->second->part;
    }
    for (const Relationship& relationship : found) {
        if (!out->has_strings && relationship.kind == "sharedStrings") {
            out->has_strings = true;
            out->strings = relationship.part;
        } else if (!out->has_styles && relationship.kind == "styles") {
            out->has_styles = true;
            out->styles = relationship.part;
        }
    }
    return true;
}

struct Remembered {
    OutlineLimits limits;
    StoredPart parts[3];  // _rels/.rels, the workbook part, its relationships
    WorkbookOutline outline;
    uint64_t bytes = 0;  // the parts' stored bytes and the outline, as held_bytes counts them
};

uint64_t held_bytes(const WorkbookOutline& outline) {
    uint64_t total = sizeof(WorkbookOutline) + held_bytes(outline.workbook_part) + held_bytes(outline.strings) +
                     held_bytes(outline.styles) + outline.sheets.capacity() * sizeof(OutlineSheet);
    for (const OutlineSheet& sheet : outline.sheets) {
        total += held_bytes(sheet.name) + held_bytes(sheet.visibility) + held_bytes(sheet.rid) + held_bytes(sheet.type) +
                 held_bytes(sheet.part) - 5 * sizeof(std::string);
    }
    return total;
}

// Bounds the memory kept, by what the outlines hold once read: a few
// writers' worth of small workbooks. An outline larger than a quarter of
// the budget is not kept.
constexpr uint64_t kRememberedBudget = uint64_t(1) << 20;
constexpr uint64_t kRememberedLargest = kRememberedBudget / 4;

// Never destroyed: a thread still converting while the process exits may
// reach them after static destructors have run.
std::mutex& remembered_lock = *new std::mutex;
std::deque<Remembered>& remembered = *new std::deque<Remembered>;
uint64_t& remembered_bytes = *new uint64_t(0);

}  // namespace

bool read_workbook_outline(const unsigned char* archive, uint64_t archive_size, const OutlineLimits& limits,
                           WorkbookOutline* out) {
    if (!first_duplicate_name(archive, archive_size).empty()) return false;
    return read_outline(archive, archive_size, limits, false, out);
}

namespace {

// Whether two part names may be one: equal but for ASCII case, or either
// outside ASCII.
bool may_be_same_part(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x >= 0x80 || y >= 0x80) return true;
        const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : int(c); };
        if (lower(x) != lower(y)) return false;
    }
    return true;
}

}  // namespace

const OutlineSheet* first_worksheet(const WorkbookOutline& outline) {
    for (const OutlineSheet& sheet : outline.sheets) {
        if (!sheet.related || sheet.type != "worksheet") continue;
        if (may_be_same_part(sheet.part, outline.workbook_part) ||
            (outline.has_strings && may_be_same_part(sheet.part, outline.strings)) ||
            (outline.has_styles && may_be_same_part(sheet.part, outline.styles))) {
            return nullptr;
        }
        return &sheet;
    }
    return nullptr;
}

bool read_workbook_outline_remembered(const unsigned char* archive, uint64_t archive_size,
                                      const OutlineLimits& limits, WorkbookOutline* out) {
    // Which member a name finds depends on the other members only through
    // names alike but for case or a backslash for a slash, which this refuses.
    if (!first_duplicate_name(archive, archive_size).empty()) return false;
    {
        Lookups lookups(archive, archive_size);
        const std::lock_guard<std::mutex> held(remembered_lock);
        for (const Remembered& entry : remembered) {
            if (same_limits(entry.limits, limits) && entry.parts[0].matches(lookups.find(entry.parts[0].name)) &&
                entry.parts[1].matches(lookups.find(entry.parts[1].name)) &&
                entry.parts[2].matches(lookups.find(entry.parts[2].name))) {
                *out = entry.outline;
                return true;
            }
        }
    }
    if (!read_outline(archive, archive_size, limits, true, out)) return false;
    Remembered entry;
    entry.limits = limits;
    if (!entry.parts[0].take(archive, archive_size, std::string(kRootRels)) ||
        !entry.parts[1].take(archive, archive_size, out->workbook_part) ||
        !entry.parts[2].take(archive, archive_size, rels_part(out->workbook_part))) {
        return true;
    }
    entry.bytes = entry.parts[0].bytes.size() + entry.parts[1].bytes.size() + entry.parts[2].bytes.size() +
                  held_bytes(*out);
    if (entry.bytes > kRememberedLargest) return true;
    entry.outline = *out;
    const std::lock_guard<std::mutex> held(remembered_lock);
    while (!remembered.empty() && remembered_bytes + entry.bytes > kRememberedBudget) {
        remembered_bytes -= remembered.front().bytes;
        remembered.pop_front();
    }
    remembered_bytes += entry.bytes;
    remembered.push_back(std::move(entry));
    return true;
}

}  // namespace sheetmill
