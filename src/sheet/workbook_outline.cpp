#include "sheet/workbook_outline.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "archive/zip.h"

namespace sheetmill {

namespace {

constexpr std::string_view kRootRels = "_rels/.rels";
// Where Excel puts the workbook part; taken when _rels/.rels names none.
constexpr std::string_view kDefaultWorkbook = "xl/workbook.xml";

// Relationship types end alike in the transitional and the strict (ISO)
// namespaces.
constexpr std::string_view kRelationshipPrefixes[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/",
    "http://purl.oclc.org/ooxml/officeDocument/relationships/",
};

// The spreadsheet namespaces, transitional and strict, and none at all.
constexpr std::string_view kMainNamespaces[] = {
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "http://purl.oclc.org/ooxml/spreadsheetml/main",
    "",
};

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

struct ParsedKey {
    StoredPart part;
    int wanted = 0;  // which of the element sets below
    OutlineLimits limits;
};

bool same_limits(const OutlineLimits& a, const OutlineLimits& b) {
    return a.part_bytes == b.part_bytes && a.xml.run == b.xml.run && a.xml.elements == b.xml.elements &&
           a.xml.depth == b.xml.depth && a.sheets == b.sheets;
}

using Elements = std::shared_ptr<const std::vector<PlainElement>>;

// Parts are remembered one by one as well as whole outlines: workbooks from
// one writer that differ in one part (sheet names, say) share the others.
constexpr size_t kRememberedParts = 48;
constexpr uint64_t kRememberedPartBytes = 16 << 10;

// Never destroyed: a thread still converting while the process exits may
// reach them after static destructors have run.
std::mutex& parts_lock = *new std::mutex;
std::deque<std::pair<ParsedKey, Elements>>& parsed_parts = *new std::deque<std::pair<ParsedKey, Elements>>;

// The wanted elements of the part `name`, read and parsed, or when
// `remember`, taken from a reading of the same stored bytes under the same
// limits.
bool parsed_part(const unsigned char* archive, uint64_t archive_size, const std::string& name, int wanted,
                 const OutlineLimits& limits, bool remember, Elements* out) {
    static const std::vector<std::string> kWanted[] = {{"Relationship"}, {"workbookPr", "sheet"}};
    if (remember) {
        const ArchiveEntry entry = find_entry(archive, archive_size, name.c_str());
        const std::lock_guard<std::mutex> held(parts_lock);
        for (const auto& [key, elements] : parsed_parts) {
            if (key.wanted == wanted && key.part.name == name && same_limits(key.limits, limits) &&
                key.part.matches(entry)) {
                *out = elements;
                return true;
            }
        }
    }
    ByteBuffer part;
    if (!read_part(archive, archive_size, name, limits, &part)) return false;
    auto elements = std::make_shared<std::vector<PlainElement>>();
    const std::string_view xml(reinterpret_cast<const char*>(part.data()), part.size);
    if (!read_plain_xml(xml, kWanted[wanted], limits.xml, elements.get())) return false;
    *out = elements;
    if (!remember) return true;
    ParsedKey key;
    key.wanted = wanted;
    key.limits = limits;
    if (!key.part.take(archive, archive_size, name) || key.part.bytes.size() > kRememberedPartBytes) return true;
    const std::lock_guard<std::mutex> held(parts_lock);
    if (parsed_parts.size() == kRememberedParts) parsed_parts.pop_front();
    parsed_parts.emplace_back(std::move(key), std::move(elements));
    return true;
}

constexpr int kRelationshipElements = 0;
constexpr int kWorkbookElements = 1;

struct Relationship {
    std::string id;
    std::string kind;
    std::string part;
};

// The internal relationships of a relationships part that `keep(id, kind)`
// takes, the first of each id, in document order.
template <class Keep>
bool relationships(const std::vector<PlainElement>& elements, std::string_view source_part, const Keep& keep,
                   std::vector<Relationship>* out) {
    for (const PlainElement& element : elements) {
        const std::string* mode = attribute(element, "TargetMode");
        const std::string* id = attribute(element, "Id");
        const std::string* target = attribute(element, "Target");
        if ((mode != nullptr && *mode == "External") || id == nullptr || target == nullptr || target->empty()) {
            continue;
        }
        const bool seen = std::any_of(out->begin(), out->end(), [&](const Relationship& r) { return r.id == *id; });
        if (seen) continue;
        const std::string* type = attribute(element, "Type");
        std::string_view kind;
        if (!relationship_kind(type != nullptr ? std::string_view(*type) : std::string_view(), &kind) ||
            !keep(*id, kind)) {
            continue;
        }
        Relationship kept{*id, std::string(kind), std::string()};
        if (!resolve(source_part, *target, &kept.part)) return false;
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

bool listed_sheets(const std::vector<PlainElement>& elements, const OutlineLimits& limits, WorkbookOutline* out) {
    for (const PlainElement& element : elements) {
        if (element.local == "workbookPr") {
            if (std::find(std::begin(kMainNamespaces), std::end(kMainNamespaces), element.ns) ==
                std::end(kMainNamespaces)) {
                continue;
            }
            const std::string* flag = attribute(element, "date1904");
            if (flag == nullptr || *flag == "0" || *flag == "false") {
                out->date1904 = false;
            } else if (*flag == "1" || *flag == "true") {
                out->date1904 = true;
            } else {
                return false;
            }
            continue;
        }
        if (element.parent != "sheets") continue;
        if (out->sheets.size() == limits.sheets) return false;
        const std::string* name = attribute(element, "name");
        if (name == nullptr) return false;
        const std::string* state = attribute(element, "state");
        const std::string visibility = state == nullptr ? "visible" : *state;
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
    }
    return true;
}

bool read_outline(const unsigned char* archive, uint64_t archive_size, const OutlineLimits& limits, bool remember,
                  WorkbookOutline* out) {
    Elements root_elements;
    if (!parsed_part(archive, archive_size, std::string(kRootRels), kRelationshipElements, limits, remember,
                     &root_elements)) {
        return false;
    }
    std::vector<Relationship> root;
    const auto office_document = [](const std::string&, std::string_view kind) { return kind == "officeDocument"; };
    if (!relationships(*root_elements, "", office_document, &root)) return false;
    out->workbook_part = root.empty() ? std::string(kDefaultWorkbook) : root.front().part;
    if (ends_with_bin(out->workbook_part)) return false;

    Elements workbook_elements;
    Elements rels_elements;
    if (!parsed_part(archive, archive_size, out->workbook_part, kWorkbookElements, limits, remember,
                     &workbook_elements) ||
        !parsed_part(archive, archive_size, rels_part(out->workbook_part), kRelationshipElements, limits,
                     remember, &rels_elements) ||
        !listed_sheets(*workbook_elements, limits, out)) {
        return false;
    }

    std::vector<std::string> wanted;
    for (const OutlineSheet& sheet : out->sheets) wanted.push_back(sheet.rid);
    std::sort(wanted.begin(), wanted.end());
    const auto sheet_or_shared = [&](const std::string& id, std::string_view kind) {
        return std::binary_search(wanted.begin(), wanted.end(), id) || kind == "sharedStrings" || kind == "styles";
    };
    std::vector<Relationship> found;
    if (!relationships(*rels_elements, out->workbook_part, sheet_or_shared, &found)) return false;

    for (OutlineSheet& sheet : out->sheets) {
        if (sheet.rid.empty()) continue;
        for (const Relationship& relationship : found) {
            if (relationship.id != sheet.rid) continue;
            sheet.related = true;
            sheet.type = relationship.kind;
            sheet.part = relationship.part;
            break;
        }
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
};

// Bounds the memory kept: a few writers' worth of small parts.
constexpr size_t kRememberedOutlines = 16;
constexpr uint64_t kRememberedBytes = 64 << 10;

// Never destroyed: a thread still converting while the process exits may
// reach them after static destructors have run.
std::mutex& remembered_lock = *new std::mutex;
std::deque<Remembered>& remembered = *new std::deque<Remembered>;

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
        !entry.parts[2].take(archive, archive_size, rels_part(out->workbook_part)) ||
        entry.parts[0].bytes.size() + entry.parts[1].bytes.size() + entry.parts[2].bytes.size() > kRememberedBytes) {
        return true;
    }
    entry.outline = *out;
    const std::lock_guard<std::mutex> held(remembered_lock);
    if (remembered.size() == kRememberedOutlines) remembered.pop_front();
    remembered.push_back(std::move(entry));
    return true;
}

}  // namespace sheetmill
