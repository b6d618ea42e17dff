#include "sheet/xml_names.h"

namespace sheetmill {

namespace {

// Position just after the first `terminator` at or after p, or null.
const unsigned char* past(const unsigned char* p, const unsigned char* end, std::string_view terminator) {
    for (; size_t(end - p) >= terminator.size(); ++p) {
        p = static_cast<const unsigned char*>(std::memchr(p, terminator[0], size_t(end - p)));
        if (p == nullptr || size_t(end - p) < terminator.size()) return nullptr;
        if (std::memcmp(p, terminator.data(), terminator.size()) == 0) return p + terminator.size();
    }
    return nullptr;
}

}  // namespace

std::string_view root_prefix(const unsigned char* xml, size_t size) {
    const unsigned char* p = xml;
    const unsigned char* end = xml + size;
    while (p < end) {
        p = static_cast<const unsigned char*>(std::memchr(p, '<', size_t(end - p)));
        if (p == nullptr || end - p < 2) return {};
        // The prolog's constructs are passed over whole: a comment or a
        // processing instruction may hold anything that looks like a tag.
        if (p[1] == '?') {
            p = past(p + 2, end, "?>");
        } else if (end - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
            p = past(p + 2, end, "-->");
        } else if (p[1] == '!') {
            p = past(p + 2, end, ">");
        } else {
            const unsigned char* name = p + 1;
            for (const unsigned char* q = name; q < end && size_t(q - name) < kMaxPrefixLength; ++q) {
                const unsigned char c = *q;
                if (c == ':') return {reinterpret_cast<const char*>(name), size_t(q - name) + 1};
                if (c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\n' || c == '\r') return {};
            }
            return {};
        }
        if (p == nullptr) return {};
    }
    return {};
}

}  // namespace sheetmill
