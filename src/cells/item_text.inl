// Template body of gather_item_text; included by shared_strings.h only.
#include <cstring>

#include "xml/char_data.h"
#include "xml/xml_names.h"

namespace sheetmill {

template <class Emit>
void gather_item_text(const unsigned char* r, const unsigned char* e, std::string_view prefix, Emit&& emit) {
    const size_t plen = prefix.size();
    while (r < e) {
        const unsigned char* t = find_byte(r, e, '<');
        if (t == nullptr) return;
        const unsigned char* name = t + 1;
        // Phonetic reading guides (<rPh>) annotate the text; they are not part of it.
        if (name_at(name, e, prefix, "rPh") && name + plen + 3 < e && is_row_delimiter(name[plen + 3])) {
            const unsigned char* gt = find_byte(name, e, '>');
            if (gt == nullptr) return;
            if (gt[-1] == '/') {
                r = gt + 1;
                continue;
            }
            // Its text holds no '<', so the next end tag "</rPh>" closes it.
            const unsigned char* q = gt + 1;
            for (;;) {
                q = find_byte(q, e, '<');
                if (q == nullptr) return;
                if (q + 1 < e && q[1] == '/' && name_at(q + 2, e, prefix, "rPh")) break;
                ++q;
            }
            r = q + 1;
            continue;
        }
        if (!(name_at(name, e, prefix, "t") && name + plen + 1 < e && is_name_end(name[plen + 1]))) {
            // A CDATA section outside a text element is no text of the item,
            // and may hold anything that looks like a tag.
            if (cdata_at(t, e)) {
                const unsigned char* close = cdata_end(t + kCdataOpen.size(), e);
                if (close == nullptr) return;
                r = close + 3;
                continue;
            }
            r = t + 1;
            continue;
        }
        // A start tag whose '>' is missing before the item's end ends the item's text.
        const unsigned char* gt = find_byte(t, e, '>');
        if (gt == nullptr) return;
        if (gt[-1] == '/') {
            // <t/>: a run with no text.
            r = gt + 1;
            continue;
        }
        const unsigned char* lt = gather_char_data(gt + 1, e, emit);
        if (lt == nullptr || lt == e) return;
        r = lt;
    }
}

}  // namespace sheetmill
