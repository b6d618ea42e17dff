// Character data as an XML parser delivers it, for the byte scanners that
// keep text raw: line ends normalised and CDATA sections read.
//
// The scanners keep text as raw XML (references undecoded) until it is
// written as a CSV field. A CDATA section's content is not raw XML, so it is
// turned into raw text meaning the same ('&' and '<' spelled as references);
// after that, every text is handled alike.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace sheetmill {

constexpr std::string_view kCdataOpen = "<![CDATA[";

// A CDATA section starts at p, wholly before end?
inline bool cdata_at(const unsigned char* p, const unsigned char* end) {
    return size_t(end - p) >= kCdataOpen.size() && p[1] == '!' && std::memcmp(p, kCdataOpen.data(), kCdataOpen.size()) == 0;
}

// End of the CDATA section whose content starts at `content`: the position of
// its "]]>", or null when it has none before end.
inline const unsigned char* cdata_end(const unsigned char* content, const unsigned char* end) {
    for (const unsigned char* p = content; size_t(end - p) >= 3; ++p) {
        p = static_cast<const unsigned char*>(std::memchr(p, ']', size_t(end - p)));
        if (p == nullptr || size_t(end - p) < 3) return nullptr;
        if (p[1] == ']' && p[2] == '>') return p;
    }
    return nullptr;
}

// Position just after the first `terminator` at or after p (before end), or
// null: the end of a comment, processing instruction or CDATA section.
inline const unsigned char* past_terminator(const unsigned char* p, const unsigned char* end,
                                            std::string_view terminator) {
    for (; size_t(end - p) >= terminator.size(); ++p) {
        p = static_cast<const unsigned char*>(std::memchr(p, terminator[0], size_t(end - p)));
        if (p == nullptr || size_t(end - p) < terminator.size()) return nullptr;
        if (std::memcmp(p, terminator.data(), terminator.size()) == 0) return p + terminator.size();
    }
    return nullptr;
}

// At p, a '<' before end followed by '!' or '?': past the comment,
// processing instruction or CDATA section it starts (which hold no rows or
// cells, whatever they spell), `p + 1` past any other declaration; null when
// the construct does not end before end, or nothing follows the '<'.
inline const unsigned char* past_construct(const unsigned char* p, const unsigned char* end) {
    if (size_t(end - p) < 2) return nullptr;
    if (p[1] == '?') return past_terminator(p + 2, end, "?>");
    if (size_t(end - p) >= 4 && p[2] == '-' && p[3] == '-') return past_terminator(p + 4, end, "-->");
    if (cdata_at(p, end)) {
        const unsigned char* close = cdata_end(p + kCdataOpen.size(), end);
        return close == nullptr ? nullptr : close + 3;
    }
    return p + 1;
}

// Appends [text, +n) to `dst` with every CR LF pair and every lone CR turned
// into LF, as an XML processor reads line ends.
inline void append_normalised(std::string& dst, const unsigned char* text, size_t n) {
    const unsigned char* p = text;
    const unsigned char* const end = text + n;
    while (p < end) {
        const unsigned char* cr = static_cast<const unsigned char*>(std::memchr(p, '\r', size_t(end - p)));
        if (cr == nullptr) {
            dst.append(reinterpret_cast<const char*>(p), size_t(end - p));
            return;
        }
        dst.append(reinterpret_cast<const char*>(p), size_t(cr - p));
        dst.push_back('\n');
        p = cr + 1;
        if (p < end && *p == '\n') ++p;
    }
}

// The same into dst, which may be text itself or lie before it (the result is
// never longer). Returns the bytes written.
inline size_t move_normalised(unsigned char* dst, const unsigned char* text, size_t n) {
    unsigned char* w = dst;
    const unsigned char* p = text;
    const unsigned char* const end = text + n;
    while (p < end) {
        const unsigned char* cr = static_cast<const unsigned char*>(std::memchr(p, '\r', size_t(end - p)));
        const size_t run = size_t((cr != nullptr ? cr : end) - p);
        std::memmove(w, p, run);
        w += run;
        if (cr == nullptr) break;
        *w++ = '\n';
        p = cr + 1;
        if (p < end && *p == '\n') ++p;
    }
    return size_t(w - dst);
}

// Appends one piece of character data to `dst` as raw text: a text run (its
// line ends normalised) or, when `cdata`, a CDATA section's content (line
// ends normalised, '&' and '<' written as references).
inline void append_raw_text(std::string& dst, const unsigned char* text, size_t n, bool cdata) {
    if (!cdata) {
        append_normalised(dst, text, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = text[i];
        if (c == '&') {
            dst.append("&amp;", 5);
        } else if (c == '<') {
            dst.append("&lt;", 4);
        } else if (c == '\r') {
            dst.push_back('\n');
            if (i + 1 < n && text[i + 1] == '\n') ++i;
        } else {
            dst.push_back(char(c));
        }
    }
}

// Hands the character data starting at `text` to `emit(const unsigned char*,
// size_t, bool cdata)`, piece by piece: text runs and the content of CDATA
// sections, raw and in order, up to the first '<' that starts no CDATA
// section. Returns that '<', `end` when there is none (the rest was emitted
// as a text run), or null when a CDATA section has no end (nothing of it is
// emitted). Never reads outside [text, end).
template <class Emit>
const unsigned char* gather_char_data(const unsigned char* text, const unsigned char* end, Emit&& emit) {
    const unsigned char* p = text;
    for (;;) {
        const void* found = p < end ? std::memchr(p, '<', size_t(end - p)) : nullptr;
        const unsigned char* lt = found != nullptr ? static_cast<const unsigned char*>(found) : end;
        if (lt > p) emit(p, size_t(lt - p), false);
        if (lt == end || !cdata_at(lt, end)) return lt;
        const unsigned char* content = lt + kCdataOpen.size();
        const unsigned char* close = cdata_end(content, end);
        if (close == nullptr) return nullptr;
        if (close > content) emit(content, size_t(close - content), true);
        p = close + 3;
    }
}

}  // namespace sheetmill
