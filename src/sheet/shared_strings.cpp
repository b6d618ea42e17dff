#include "sheet/shared_strings.h"

#include <cstring>

namespace sheetmill {
namespace {

// First "</" prefix "si>" at or after `from`, or null. Item texts hold no '<',
// so only the '<' bytes need a closer look.
const unsigned char* find_item_end(const unsigned char* from, const unsigned char* limit, std::string_view prefix) {
    const size_t tail = 2 + prefix.size() + 3;
    for (const unsigned char* p = from; p < limit;) {
        p = static_cast<const unsigned char*>(std::memchr(p, '<', size_t(limit - p)));
        if (p == nullptr || size_t(limit - p) < tail) return nullptr;
        if (p[1] == '/' && name_at(p + 2, limit, prefix, "si>")) return p;
        ++p;
    }
    return nullptr;
}

}  // namespace

SharedStrings parse_shared_strings(const unsigned char* xml, size_t xml_size, std::string_view prefix) {
    SharedStrings table;
    if (xml == nullptr || xml_size == 0) return table;
    if (xml_size / 4 > 0) table.pool.reserve(xml_size / 4);

    const unsigned char* p = xml;
    const unsigned char* const end = xml + xml_size;
    const size_t plen = prefix.size();
    const size_t end_tag_length = 2 + plen + 3;
    // The item-end search gives up at a zero byte, which well-formed XML never
    // holds; `nul` tracks the first one at or after the scan position.
    const unsigned char* nul = xml;
    auto next_nul = [&](const unsigned char* from) {
        const void* z = std::memchr(from, 0, size_t(end - from));
        return z ? static_cast<const unsigned char*>(z) : end;
    };
    nul = next_nul(xml);

    while (p < end) {
        const unsigned char* q = static_cast<const unsigned char*>(std::memchr(p, '<', size_t(end - p)));
        if (q == nullptr || q + plen + 3 >= end) break;
        const unsigned char* name = q + 1;
        if (!(name_at(name, end, prefix, "si") && (name[plen + 2] == '>' || name[plen + 2] == ' '))) {
            p = q + 1;
            continue;
        }
        if (nul < q) nul = next_nul(q);
        const unsigned char* e = find_item_end(q, nul, prefix);
        if (e == nullptr) break;

        const size_t offset = table.pool.size();
        gather_item_text(q, e, prefix, [&](const unsigned char* text, size_t length) {
            table.pool.insert(table.pool.end(), text, text + length);
        });
        table.spans.push_back({uint32_t(offset), uint32_t(table.pool.size() - offset)});
        p = e + end_tag_length;
    }
    return table;
}

}  // namespace sheetmill
