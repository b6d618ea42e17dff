#include "sheet/xml_names.h"

namespace sheetmill {

std::string_view root_prefix(const unsigned char* xml, size_t size) {
    const unsigned char* p = xml;
    const unsigned char* end = xml + size;
    while (p < end) {
        p = static_cast<const unsigned char*>(std::memchr(p, '<', size_t(end - p)));
        if (p == nullptr || end - p < 2) return {};
        if (p[1] == '?' || p[1] == '!') {
            ++p;  // declaration, comment or DOCTYPE: the root comes later
            continue;
        }
        const unsigned char* name = p + 1;
        for (const unsigned char* q = name; q < end && size_t(q - name) < kMaxPrefixLength; ++q) {
            const unsigned char c = *q;
            if (c == ':') {
                return {reinterpret_cast<const char*>(name), size_t(q - name) + 1};
            }
            if (c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\n' || c == '\r') return {};
        }
        return {};
    }
    return {};
}

}  // namespace sheetmill
