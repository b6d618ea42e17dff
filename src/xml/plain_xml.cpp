/*
 * Checks a whole UTF-8 document against a narrow subset of XML and, in one forward pass, reports
 * each element whose local name is wanted, with its namespace, its parent's local name and its
 * attributes resolved the way a namespace-aware parser resolves them. visit_plain_xml builds a
 * Reader whose run first rejects bad bytes and over-long runs of text, then reads the optional
 * declaration and the element tree. start_tag resolves names against a stack of namespace bindings
 * that end tags unwind, and fills one reused PlainElement for the caller's callback. A construct
 * outside the subset, a well-formedness fault or a limit ends the pass as refused, and a passed
 * deadline ends it as late.
 */
#include "xml/plain_xml.h"

#include <algorithm>
#include <utility>

namespace sheetmill {

namespace {

// Reserved URIs: a declaration binding either one is refused, and the "xml" prefix on an attribute
// resolves to the first without any declaration.
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// Only the four XML white-space bytes count; other Unicode spaces do not.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names are ASCII only: a byte of 0x80 or above neither starts nor continues a name, so a tag with
// such a name fails to parse and is refused.
bool name_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// The colon is left out here because qualified_name handles it, allowing at most one per name.
bool name_char(unsigned char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The XML Char production as code points: it excludes the surrogates D800 to DFFF and U+FFFE and
// U+FFFF.
bool xml_char(uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Every byte forms a character XML allows: UTF-8 in its shortest form, no
// surrogates, no control characters but tab and the line ends, no U+FFFE or
// U+FFFF.
bool valid_text(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            ++p;
            continue;
        }
        size_t length = 0;
        uint32_t code = 0;
        uint32_t least = 0;
        // Lead bytes C0 and C1 are left out because they can only give overlong forms of values
        // below 0x80, and F5 and above would pass U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, code = c & 0x1F, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, code = c & 0x0F, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, code = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is refused.
        if (size_t(end - p) < length) return false;
        for (size_t i = 1; i < length; ++i) {
            // Each continuation byte must have the form 10xxxxxx, and it adds six bits to the
            // code.
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // `least` refuses overlong forms (E0 80 80 decodes to 0, below 0x800), and xml_char
        // refuses surrogates and values past U+10FFFF: F4 90 80 80 gives 4<<18 | 0x10<<12 =
        // 0x110000.
        if (code < least || !xml_char(code)) return false;
        p += length;
    }
    return true;
}

// Takes a code point that xml_char has already accepted, so one to four bytes. For example 0xE9
// gives 0xC0|3 = C3, then 0x80|0x29 = A9.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

// One namespace declaration in force. bindings_ is used as a stack: bound() searches from the top,
// so a later entry shadows an earlier one with the same prefix.
struct Binding {
    std::string prefix;  // empty: the default namespace
    std::string uri;
    size_t depth;        // the element depth that declared it
};

// An element whose start tag has been read but not its end tag. qname is matched against the end
// tag, local becomes its children's parent name, and bindings is the stack size to restore when it
// closes.
struct Open {
    std::string_view qname;
    std::string_view local;
    size_t bindings;  // bindings in force before this element
};

// Elements between two readings of the clock.
constexpr uint64_t kClockEvery = 256;

// Past this many attributes in one tag, duplicates are found by sorting
// rather than by comparing each with those before it.
constexpr size_t kFewAttributes = 16;

// T needs == and <, and both uses here pass views that point into the document. The large case
// sorts a copy so that the caller's order is kept, which start_tag needs when it pairs names_ with
// attributes_.
template <class T>
bool has_duplicate(std::vector<T>& items) {
    if (items.size() <= kFewAttributes) {
        for (size_t i = 1; i < items.size(); ++i) {
            // Whether items[i] occurs among items[0..i): for {a, b, a}, i = 2 finds a.
            if (std::find(items.begin(), items.begin() + std::ptrdiff_t(i), items[i]) != items.begin() + std::ptrdiff_t(i)) {
                return true;
            }
        }
        return false;
    }
    std::vector<T> sorted(items);
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// Holds the cursor at_ into xml_ and all the parse state for one reading. It keeps references to
// the caller's wanted list, limits and callback, so it lives only within visit_plain_xml.
class Reader {
public:
    Reader(std::string_view xml, const std::vector<std::string>& wanted, const PlainLimits& limits,
           const std::function<bool(const PlainElement&)>& visit)
        : xml_(xml), wanted_(wanted), limits_(limits), visit_(visit) {}

    // The order matters. The deadline is checked before any work, and valid_text runs over the
    // whole input before parsing, so later steps may take every byte as valid UTF-8 and every
    // character as allowed.
    PlainOutcome run() {
        if (limits_.deadline != std::chrono::steady_clock::time_point::max() &&
            std::chrono::steady_clock::now() > limits_.deadline) {
            return PlainOutcome::late;
        }
        if (!valid_text(xml_) || !runs_within_limit()) return PlainOutcome::refused;
        // A byte order mark is accepted only as the first three bytes.
        if (xml_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
        // A declaration is recognised only at the very start, after any byte order mark. Any other
        // "<?" fails later as a tag name.
        if (xml_.substr(at_, 5) == "<?xml" && !declaration()) return PlainOutcome::refused;
        skip_space();
        // After the root's end tag only white space may follow; a trailing comment or processing
        // instruction is refused.
        const bool whole = element_tree() && (skip_space(), at_ == xml_.size());
        // late_ is checked first because a stop for the deadline also comes back through
        // element_tree as false.
        if (late_) return PlainOutcome::late;
        return whole ? PlainOutcome::read : PlainOutcome::refused;
    }

private:
    // Measures each gap between consecutive '<' bytes, and from the last one to the end, failing
    // when a gap reaches limits_.run; bytes before the first '<' are not counted. For
    // "<a>xyz</a>", the '<' at 0 and 6 give 6-0-1 = 5, refused when run is 5.
    bool runs_within_limit() const {
        size_t last = std::string_view::npos;
        for (size_t at = xml_.find('<'); at != std::string_view::npos; at = xml_.find('<', at + 1)) {
            if (last != std::string_view::npos && at - last - 1 >= limits_.run) return false;
            last = at;
        }
        return last == std::string_view::npos || xml_.size() - last - 1 < limits_.run;
    }

    bool more() const { return at_ < xml_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(xml_[at_]); }
    // Advances only on a match. substr clips at the end of the input, so a short tail simply fails
    // to match.
    bool take(std::string_view text) {
        if (xml_.substr(at_, text.size()) != text) return false;
        at_ += text.size();
        return true;
    }
    // Returns how many bytes it skipped so that callers can require white space between items.
    size_t skip_space() {
        const size_t from = at_;
        while (more() && is_space(peek())) ++at_;
        return at_ - from;
    }

    // <?xml version="1.0" encoding="UTF-8" standalone="yes"?>, each pseudo
    // attribute in that order, the last two optional.
    bool declaration() {
        // Steps over "<?xml", which run has already matched.
        at_ += 5;
        std::string_view value;
        // The version must follow white space and be exactly "1.0".
        if (skip_space() == 0 || !take("version") || !equals_quoted(&value) || value != "1.0") return false;
        size_t space = skip_space();
        if (space != 0 && take("encoding")) {
            // Only ASCII letters are upper-cased, so "utf-8" and "Utf-8" match while any five-byte
            // value other than UTF-8 is refused.
            if (!equals_quoted(&value) || value.size() != 5) return false;
            std::string folded(value);
            std::transform(folded.begin(), folded.end(), folded.begin(),
                           [](char c) { return char(c >= 'a' && c <= 'z' ? c - 32 : c); });
            if (folded != "UTF-8") return false;
            space = skip_space();
        }
        // standalone is looked for only after encoding, so a declaration with standalone first
        // leaves "encoding" unread and fails at take("?>").
        if (space != 0 && take("standalone")) {
            if (!equals_quoted(&value) || (value != "yes" && value != "no")) return false;
            skip_space();
        }
        return take("?>");
    }

    // The value is a view into xml_ and is not decoded; it serves only the declaration, whose
    // accepted values hold no references.
    bool equals_quoted(std::string_view* value) {
        skip_space();
        if (!take("=")) return false;
        skip_space();
        if (!more() || (peek() != '"' && peek() != '\'')) return false;
        const char quote = xml_[at_];
        const size_t end = xml_.find(quote, at_ + 1);
        if (end == std::string_view::npos) return false;
        *value = xml_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        return true;
    }

    // An NCName (':' NCName)? of ASCII name characters.
    bool qualified_name(std::string_view* name, size_t* colon) {
        const size_t from = at_;
        *colon = std::string_view::npos;
        if (!more() || !name_start(peek())) return false;
        ++at_;
        while (more()) {
            const unsigned char c = peek();
            if (c == ':') {
                if (*colon != std::string_view::npos) return false;
                *colon = at_ - from;
                ++at_;
                if (!more() || !name_start(peek())) return false;
            } else if (!name_char(c)) {
                break;
            }
            ++at_;
        }
        *name = xml_.substr(from, at_ - from);
        return true;
    }

    // A reference after its '&', decoded onto `out` when given.
    bool reference(std::string* out) {
        const size_t end = xml_.find(';', at_);
        // Accepted names are at most 9 bytes ("#x" plus 7 digits), so a ';' more than 10 bytes
        // away means a reference this reader refuses.
        if (end == std::string_view::npos || end - at_ > 10) return false;
        const std::string_view name = xml_.substr(at_, end - at_);
        at_ = end + 1;
        uint32_t code = 0;
        if (name == "lt") code = '<';
        else if (name == "gt") code = '>';
        else if (name == "amp") code = '&';
        else if (name == "quot") code = '"';
        else if (name == "apos") code = '\'';
        else if (name.size() >= 2 && name[0] == '#') {
            // Only a lower-case 'x' marks hex: in "&#X41;" the 'X' is not a decimal digit, so the
            // reference is refused.
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            // Seven digits keep the value below 2^32 (0xFFFFFFF or 9999999), so the accumulation
            // cannot overflow before xml_char checks it.
            if (digits.empty() || digits.size() > 7) return false;
            for (const char c : digits) {
                uint32_t digit = 0;
                if (c >= '0' && c <= '9') digit = uint32_t(c - '0');
                else if (hex && c >= 'a' && c <= 'f') digit = uint32_t(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F') digit = uint32_t(c - 'A' + 10);
                else return false;
                code = code * (hex ? 16 : 10) + digit;
            }
            if (!xml_char(code)) return false;
        } else {
            return false;
        }
        // text() passes null only to validate; attribute values pass their decoded string, so
        // "&#x41;" appends 'A'.
        if (out != nullptr) append_utf8(*out, code);
        return true;
    }

    // Character data up to the next '<': references checked, no "]]>".
    bool text() {
        // When no '<' follows, find's npos is clamped to the input's size, so the piece runs to
        // the end.
        const size_t end = std::min(xml_.find('<', at_), xml_.size());
        const std::string_view piece = xml_.substr(at_, end - at_);
        if (piece.find("]]>") != std::string_view::npos) return false;
        for (size_t amp = piece.find('&'); amp != std::string_view::npos; amp = piece.find('&', amp + 1)) {
            // The cursor is set just past each '&' because reference() reads from at_.
            at_ = (end - piece.size()) + amp + 1;
            if (!reference(nullptr)) return false;
            // Refuses a reference whose ';' lies beyond the next '<', where it would span markup.
            if (at_ > end) return false;
        }
        at_ = end;
        return true;
    }

    // An empty prefix looks up the default namespace, and null means undeclared. The pointer goes
    // into bindings_ and holds only until that vector is next resized.
    const std::string* bound(std::string_view prefix) const {
        for (size_t i = bindings_.size(); i-- > 0;) {
            if (bindings_[i].prefix == prefix) return &bindings_[i].uri;
        }
        return nullptr;
    }

    // Reads the root and everything inside it: text between tags, end tags that pop open_, and
    // start tags that push it. It returns true once the stack empties after the root closes; the
    // input ending first is refused.
    bool element_tree() {
        if (!more() || peek() != '<') return false;
        while (true) {
            if (!more()) return false;
            if (peek() != '<') {
                if (!text()) return false;
                continue;
            }
            if (xml_.substr(at_, 2) == "</") {
                at_ += 2;
                std::string_view name;
                size_t colon = 0;
                if (!qualified_name(&name, &colon)) return false;
                skip_space();
                // End tags are compared as written, so <x:a></a> is refused even when both names
                // resolve alike.
                if (!take(">") || open_.empty() || open_.back().qname != name) return false;
                // Drops the declarations made by the element that is closing.
                bindings_.resize(open_.back().bindings);
                open_.pop_back();
                if (open_.empty()) return true;
                continue;
            }
            // Steps over '<'. A "<!" or "<?" then fails in qualified_name, which is how comments,
            // CDATA, DOCTYPE and processing instructions are refused.
            ++at_;
            bool closed = false;
            if (!start_tag(&closed)) return false;
            // A self-closed root ends the document by itself.
            if (closed && open_.empty()) return true;
        }
    }

    // Most values hold no reference and are kept as views of the document;
    // only a value with one is decoded into a string of its own.
    struct RawAttribute {
        std::string_view qname;
        // The offset of the colon within qname, as qualified_name gives it.
        size_t colon = std::string_view::npos;
        std::string_view raw;
        std::string decoded;
        bool has_reference = false;
        std::string_view value() const { return has_reference ? std::string_view(decoded) : raw; }
    };

    // Where an attribute value ends: its closing quote, or a character that
    // needs a closer look.
    size_t value_stop(char quote) const {
        size_t at = at_;
        while (at < xml_.size()) {
            const char c = xml_[at];
            if (c == quote || c == '<' || c == '&' || c == '\t' || c == '\n' || c == '\r') return at;
            ++at;
        }
        return std::string_view::npos;
    }

    // Called just past '<'. It reads the name and attributes, checks duplicates and limits,
    // declares namespaces, resolves names, reports a wanted element, then pushes it unless it is
    // self-closed. *closed is set only on "/>"; the caller starts it false.
    bool start_tag(bool* closed) {
        std::string_view name;
        size_t colon = 0;
        if (!qualified_name(&name, &colon)) return false;
        attributes_.clear();
        while (true) {
            const size_t space = skip_space();
            if (!more()) return false;
            if (take("/>")) {
                *closed = true;
                break;
            }
            if (take(">")) break;
            // White space must come before each attribute, but not before ">" or "/>".
            if (space == 0) return false;
            RawAttribute attribute;
            if (!qualified_name(&attribute.qname, &attribute.colon)) return false;
            skip_space();
            if (!take("=")) return false;
            skip_space();
            if (!more() || (peek() != '"' && peek() != '\'')) return false;
            const char quote = xml_[at_++];
            const size_t start = at_;
            while (true) {
                const size_t stop = value_stop(quote);
                if (stop == std::string_view::npos) return false;
                // Once decoding has begun, the literal spans between references are copied too.
                // For a="x&amp;y", the first '&' seeds decoded with "x", the reference adds '&',
                // and the span before the quote adds "y", giving "x&y".
                if (attribute.has_reference) attribute.decoded.append(xml_.substr(at_, stop - at_));
                at_ = stop;
                const char c = xml_[at_];
                if (c == quote) break;
                if (c != '&') return false;
                if (!attribute.has_reference) {
                    attribute.has_reference = true;
                    attribute.decoded.assign(xml_.substr(start, at_ - start));
                }
                ++at_;
                if (!reference(&attribute.decoded)) return false;
            }
            // raw keeps the value as written, references undecoded.
            attribute.raw = xml_.substr(start, at_ - start);
            ++at_;
            attributes_.push_back(std::move(attribute));
        }
        qnames_.clear();
        for (const RawAttribute& attribute : attributes_) qnames_.push_back(attribute.qname);
        // Duplicates are first found by qualified name as written, before any namespace is
        // resolved.
        if (has_duplicate(qnames_)) return false;

        // Every element counts, wanted or not. open_.size() is this element's count of ancestors,
        // so depth 1 admits only a root with no children.
        if (++elements_ > limits_.elements || open_.size() >= limits_.depth) return false;
        // The clock is read once per kClockEvery elements, and late_ lets run tell a deadline stop
        // from a refusal.
        if (elements_ % kClockEvery == 0 && limits_.deadline != std::chrono::steady_clock::time_point::max() &&
            std::chrono::steady_clock::now() > limits_.deadline) {
            late_ = true;
            return false;
        }
        const size_t before = bindings_.size();
        const size_t depth = open_.size();
        for (const RawAttribute& attribute : attributes_) {
            std::string_view prefix;
            // "xmlns" declares the default namespace. An empty value is pushed as an empty URI,
            // which leaves later unprefixed elements with no namespace.
            if (attribute.qname == "xmlns") {
                prefix = {};
            } else if (attribute.colon == 5 && attribute.qname.substr(0, 5) == "xmlns") {
                prefix = attribute.qname.substr(6);
                // Undeclaring a prefix, or rebinding the reserved ones, is an
                // error to a namespace-aware parser.
                if (attribute.value().empty() || prefix == "xml" || prefix == "xmlns") return false;
            } else {
                continue;
            }
            const std::string_view uri = attribute.value();
            if (uri == kXmlNamespace || uri == kXmlnsNamespace) return false;
            // expat refuses a namespace name holding its separator, a space
            // as the package creates it.
            if (uri.find(' ') != std::string_view::npos) return false;
            // All declarations are pushed before the tag's own names are resolved, so a tag may
            // use a prefix it declares itself, as in <x:a xmlns:x="u">.
            bindings_.push_back({std::string(prefix), std::string(uri), depth});
        }

        std::string_view local = name;
        const std::string* element_uri = nullptr;
        if (colon != std::string_view::npos) {
            const std::string_view prefix = name.substr(0, colon);
            local = name.substr(colon + 1);
            // An element may not carry the xml or xmlns prefix, and an undeclared prefix is
            // refused.
            if (prefix == "xml" || prefix == "xmlns") return false;
            element_uri = bound(prefix);
            if (element_uri == nullptr) return false;
        } else {
            // An unprefixed element takes the innermost default namespace, or null when none is
            // declared.
            element_uri = bound({});
        }
        // Only the local name is compared, whatever the namespace.
        const bool keep = std::find(wanted_.begin(), wanted_.end(), local) != wanted_.end();
        // Each attribute's expanded name as (namespace, local name), the
        // namespace empty for none: a prefixed name always has one, so two
        // names are the same exactly when both halves are.
        names_.clear();
        for (const RawAttribute& attribute : attributes_) {
            if (attribute.qname == "xmlns" || (attribute.colon == 5 && attribute.qname.substr(0, 5) == "xmlns")) {
                continue;
            }
            // An unprefixed attribute has no namespace, not the default one.
            std::pair<std::string_view, std::string_view> expanded{{}, attribute.qname};
            if (attribute.colon != std::string_view::npos) {
                const std::string_view prefix = attribute.qname.substr(0, attribute.colon);
                std::string_view uri = kXmlNamespace;
                if (prefix != "xml") {
                    const std::string* bound_uri = bound(prefix);
                    if (bound_uri == nullptr) return false;
                    uri = *bound_uri;
                }
                if (uri.empty()) return false;
                expanded = {uri, attribute.qname.substr(attribute.colon + 1)};
            }
            names_.push_back(expanded);
        }
        // With xmlns:a="u" and xmlns:b="u", the attributes a:k and b:k both expand to ("u", "k")
        // and are refused, though their qualified names differ.
        if (has_duplicate(names_)) return false;
        if (keep) {
            // Filled in place: the strings keep their capacity from one
            // element to the next, so a part of millions of wanted elements
            // allocates for the first few only.
            PlainElement& element = element_;
            // Copied now, while the pointer from bound() is still valid; bindings_ changes only at
            // the end of this method.
            element.ns.assign(element_uri != nullptr ? std::string_view(*element_uri) : std::string_view());
            size_t next = 0;
            size_t kept = 0;
            for (const RawAttribute& attribute : attributes_) {
                if (attribute.qname == "xmlns" || (attribute.colon == 5 && attribute.qname.substr(0, 5) == "xmlns")) {
                    continue;
                }
                const auto& [uri, attribute_local] = names_[next++];
                if (kept == element.attributes.size()) element.attributes.emplace_back();
                PlainAttribute& slot = element.attributes[kept++];
                slot.name.clear();
                // The space-separated form is unambiguous only because URIs holding a space were
                // refused above.
                if (!uri.empty()) slot.name.append(uri).push_back(' ');
                slot.name.append(attribute_local);
                slot.value.assign(attribute.value());
            }
            element.attributes.resize(kept);
            element.local.assign(local);
            // open_ does not hold this element yet, so its top is the parent; the root gets an
            // empty parent.
            element.parent.assign(open_.empty() ? std::string_view() : open_.back().local);
            // A false return from the callback ends the reading; late_ stays false, so run reports
            // refused.
            if (!visit_(element)) return false;
        }
        // A self-closed element has no end tag to pop its declarations, so they are dropped here.
        if (*closed) {
            bindings_.resize(before);
        } else {
            open_.push_back({name, local, before});
        }
        return true;
    }

    std::string_view xml_;
    const std::vector<std::string>& wanted_;
    const PlainLimits& limits_;
    const std::function<bool(const PlainElement&)>& visit_;
    // Byte offset of the next unread byte of xml_.
    size_t at_ = 0;
    uint64_t elements_ = 0;
    bool late_ = false;
    PlainElement element_;
    // This and the three vectors below are cleared and refilled for each tag so that their
    // capacity carries over.
    std::vector<std::string_view> qnames_;
    std::vector<Binding> bindings_;
    std::vector<Open> open_;
    std::vector<RawAttribute> attributes_;
    std::vector<std::pair<std::string_view, std::string_view>> names_;
};

}  // namespace

PlainOutcome visit_plain_xml(std::string_view xml, const std::vector<std::string>& wanted, const PlainLimits& limits,
                             const std::function<bool(const PlainElement&)>& visit) {
    // One Reader per call, destroyed on return, so nothing carries over between calls.
    return Reader(xml, wanted, limits, visit).run();
}

bool read_plain_xml(std::string_view xml, const std::vector<std::string>& wanted, const PlainLimits& limits,
                    std::vector<PlainElement>* out) {
    // Copies each element because the reader overwrites its PlainElement at the next wanted start
    // tag.
    const std::function<bool(const PlainElement&)> append = [out](const PlainElement& element) {
        out->push_back(element);
        return true;
    };
    // Elements appended before a late refusal stay in out; only the return value says whether they
    // count.
    return visit_plain_xml(xml, wanted, limits, append) == PlainOutcome::read;
}

}  // namespace sheetmill
