#include "sheet/shared_strings.h"

#include <cstring>

namespace sheetmill {
namespace {

// First "</" prefix "si>" at or after `from`, or null. Item texts hold no '<',
// so only the '<' bytes need a closer look.
const unsigned char* find_item_end(const unsigned char* from, const unsigned char* limit, std::string_view prefix) {
    const size_t tail = 2 + prefix.size() + 3;
    for (const unsigned char* p = from; p < limit;) {
        p = find_byte(p, limit, '<');
        if (p == nullptr || size_t(limit - p) < tail) return nullptr;
        if (p[1] == '/' && name_at(p + 2, limit, prefix, "si>")) return p;
        ++p;
    }
    return nullptr;
}

// The end tag "</" prefix name ">" at p, wholly before limit?
inline bool end_tag_at(const unsigned char* p, const unsigned char* limit, std::string_view prefix, std::string_view name) {
    const size_t length = 3 + prefix.size() + name.size();
    return size_t(limit - p) >= length && p[0] == '<' && p[1] == '/' && name_at(p + 2, limit, prefix, name) &&
           p[length - 1] == '>';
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
        const unsigned char* q = find_byte(p, end, '<');
        if (q == nullptr || q + plen + 3 >= end) break;
        const unsigned char* name = q + 1;
        if (!(name_at(name, end, prefix, "si") && (name[plen + 2] == '>' || name[plen + 2] == ' '))) {
            p = q + 1;
            continue;
        }
        if (nul < q) nul = next_nul(q);

        // Most items are a single run, <si><t>text</t></si> or with attributes
        // on <t ...>: one search reads them, with the same result as the
        // general walk below.
        const unsigned char* t = name + plen + 3;
        if (name[plen + 2] == '>' && t < nul && size_t(nul - t) > plen + 2 && t[0] == '<' &&
            name_at(t + 1, nul, prefix, "t") && (t[plen + 2] == '>' || t[plen + 2] == ' ')) {
            const unsigned char* gt = find_byte(t + plen + 2, nul, '>');
            const unsigned char* s = gt != nullptr ? gt + 1 : nul;
            const unsigned char* lt = find_byte(s, nul, '<');
            if (lt != nullptr && end_tag_at(lt, nul, prefix, "t") && end_tag_at(lt + plen + 4, nul, prefix, "si")) {
                const size_t offset = table.pool.size();
                table.pool.insert(table.pool.end(), s, lt);
                table.spans.push_back({uint32_t(offset), uint32_t(lt - s)});
                p = lt + plen + 4 + end_tag_length;
                continue;
            }
        }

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
