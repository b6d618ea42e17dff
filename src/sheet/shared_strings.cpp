#include "sheet/shared_strings.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "sheet/char_data.h"

namespace sheetmill {
namespace {

// Below this a madvise call would free too little to matter.
constexpr size_t kMinReleased = size_t(1) << 20;

}  // namespace

void TextPool::release_unused() {
    if (capacity_ - size_ < kMinReleased) return;
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = uintptr_t(bytes_.get());
    // Only pages wholly inside the buffer: the allocator's records lie just
    // outside it. Pages dropped read back as zeros, so append() may still
    // write over them.
    const uintptr_t first = (start + size_ + page - 1) & ~(page - 1);
    const uintptr_t last = (start + capacity_) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}
void TextPool::append(const void* text, size_t length) {
    if (length > capacity_ - size_) {
        const size_t capacity = std::max(size_ + length, capacity_ * 2);
        std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
        if (size_ != 0) std::memcpy(grown.get(), bytes_.get(), size_);
        bytes_ = std::move(grown);
        capacity_ = capacity;
    }
    if (length != 0) std::memcpy(bytes_.get() + size_, text, length);
    size_ += length;
}

SharedStrings parse_shared_strings(const unsigned char* xml, size_t xml_size, std::string_view prefix,
                                   uint64_t pool_limit, uint64_t item_limit) {
    ByteBuffer copy;
    if (xml_size != 0) {
        copy.bytes.reset(new unsigned char[xml_size]);
        std::memcpy(copy.bytes.get(), xml, xml_size);
        copy.size = xml_size;
    }
    return parse_shared_strings(std::move(copy), prefix, pool_limit, item_limit);
}

namespace {

// The texts of a table parsed in place: moved down over the member's own
// bytes, or appended to a string once a CDATA section must be spelled longer.
class InPlaceTexts {
public:
    InPlaceTexts(unsigned char* xml, size_t xml_size, uint64_t pool_limit)
        : xml_(xml), w_(xml), xml_size_(xml_size), pool_limit_(pool_limit) {}

    size_t size() const { return spilling_ ? spilled_.size() : size_t(w_ - xml_); }
    bool overflowed() const { return overflow_; }

    // A single run, kept raw.
    void keep(const unsigned char* text, size_t length) {
        if (spilling_) {
            spilled_.append(reinterpret_cast<const char*>(text), length);
            return;
        }
        std::memmove(w_, text, length);
        w_ += length;
    }

    // Runs of an item with several are joined, so their line ends are
    // normalised here, one run at a time.
    void keep_run(const unsigned char* text, size_t length, bool cdata) {
        const bool spelled_longer =
            cdata && (std::memchr(text, '&', length) != nullptr || std::memchr(text, '<', length) != nullptr);
        if (spelled_longer && !spilling_) {
            // Reserved, not touched: pages cost only as the texts fill them,
            // and the pool never moves while it grows to its limit.
            spilled_.reserve(size_t(std::min<uint64_t>(pool_limit_, xml_size_) + 1));
            spilled_.assign(reinterpret_cast<const char*>(xml_), size_t(w_ - xml_));
            spilling_ = true;
        }
        if (spilling_) {
            // Checked before appending: a section of '&' grows fivefold.
            uint64_t needed = length;
            if (cdata) {
                for (size_t i = 0; i < length; ++i) needed += (text[i] == '&' || text[i] == '<') ? 4 : 0;
            }
            if (overflow_ || spilled_.size() + needed > pool_limit_) {
                overflow_ = true;
                return;
            }
            append_raw_text(spilled_, text, length, cdata);
        } else {
            w_ += move_normalised(w_, text, length);
        }
    }

    void hand_to(SharedStrings& table, ByteBuffer& member) {
        if (spilling_) {
            member = ByteBuffer();
            table.pool.append(spilled_.data(), spilled_.size());
        } else {
            table.pool = TextPool(std::move(member), size_t(w_ - xml_));
            table.pool.release_unused();
        }
    }

private:
    // Every text byte lies after all the text bytes before it plus at least
    // the tags between them, so `w_` never passes the bytes still to be
    // moved. A CDATA section whose content must be spelled longer (its '&'
    // and '<' as references) may not fit there: from then on the texts go to
    // `spilled_`.
    unsigned char* xml_;
    unsigned char* w_;
    size_t xml_size_;
    uint64_t pool_limit_;
    std::string spilled_;
    bool spilling_ = false;
    bool overflow_ = false;  // a spilled text would have passed pool_limit
};

}  // namespace

// The item pass over [p, end), as parse_shared_strings describes it. An open
// pass (kOpen) reads bytes that more will follow: it stops before the first
// item whose reading could change with them and returns where that item
// starts; the caller passes it again from there with more bytes. A search
// bounded by a zero byte is settled, since the pass reads nothing past it.
// Returns `end` when every byte was read; sets `ended` when the pass ended
// (malformed input or a limit) and reads nothing more.
template <bool kOpen, class Texts>
const unsigned char* read_items(const unsigned char* p, const unsigned char* const end, std::string_view prefix,
                                Texts& texts, SharedStrings& table, uint64_t pool_limit, uint64_t item_limit,
                                bool& ended) {
    const size_t plen = prefix.size();
    // The item-end search gives up at a zero byte, which well-formed XML never
    // holds; `nul` tracks the first one at or after the scan position.
    auto next_nul = [&](const unsigned char* from) {
        const void* z = std::memchr(from, 0, size_t(end - from));
        return z ? static_cast<const unsigned char*>(z) : end;
    };
    const unsigned char* nul = p < end ? next_nul(p) : end;

    while (p < end) {
        const unsigned char* q = find_byte(p, end, '<');
        if (q == nullptr) {
            if constexpr (kOpen) return end;
            break;
        }
        if (q + plen + 3 >= end) {
            if constexpr (kOpen) return q;
            break;
        }
        const unsigned char* name = q + 1;
        if (!(name_at(name, end, prefix, "si") && is_name_end(name[plen + 2]))) {
            p = q + 1;
            continue;
        }
        if (nul < q) nul = next_nul(q);
        const bool open = kOpen && nul == end;
        if (name[plen + 2] != '>') {
            // <si/> and <si .../> are items with no text, numbered as any other.
            const unsigned char* gt = find_byte(name + plen + 2, nul, '>');
            if (gt == nullptr) {
                if (open) return q;
                break;
            }
            if (gt[-1] == '/') {
                table.spans.push_back({uint32_t(texts.size()), 0});
                p = gt + 1;
                continue;
            }
        }

        // Most items are a single run, <si><t>text</t></si> or with attributes
        // on <t ...>: one search reads them, with the same result as the
        // general walk below.
        const unsigned char* t = name + plen + 3;
        if (open && name[plen + 2] == '>' && size_t(end - t) <= plen + 2) return q;
        if (name[plen + 2] == '>' && t < nul && size_t(nul - t) > plen + 2 && t[0] == '<' &&
            name_at(t + 1, nul, prefix, "t") && is_name_end(t[plen + 2])) {
            const unsigned char* gt = find_byte(t + plen + 2, nul, '>');
            if (gt == nullptr && open) return q;
            const unsigned char* s = gt != nullptr && gt[-1] != '/' ? gt + 1 : nul;
            const unsigned char* lt = s < nul ? find_byte(s, nul, '<') : nullptr;
            const size_t close_length = end_tag_length(prefix, "t") + end_tag_length(prefix, "si");
            if (open && gt != nullptr && gt[-1] != '/' && (lt == nullptr || size_t(end - lt) < close_length)) {
                return q;
            }
            if (lt != nullptr && end_tag_at(lt, nul, prefix, "t") &&
                end_tag_at(lt + end_tag_length(prefix, "t"), nul, prefix, "si")) {
                const unsigned char* close = lt + end_tag_length(prefix, "t");
                const size_t offset = texts.size();
                if (uint64_t(lt - s) > item_limit) {
                    table.item_too_long = true;
                    break;
                }
                texts.keep(s, size_t(lt - s));
                if (texts.overflowed() || texts.size() > pool_limit) {
                    table.too_large = true;
                    break;
                }
                table.spans.push_back({uint32_t(offset), uint32_t(lt - s)});
                p = close + end_tag_length(prefix, "si");
                continue;
            }
        }

        // Item texts hold no '<' outside CDATA sections, so the first "</si>"
        // outside them ends the item.
        const unsigned char* e = find_end_tag(q, nul, prefix, "si");
        if (e == nullptr) {
            if (open) return q;
            break;
        }

        const size_t offset = texts.size();
        gather_item_text(q, e, prefix, [&](const unsigned char* text, size_t length, bool cdata) {
            texts.keep_run(text, length, cdata);
        });
        if (texts.overflowed() || texts.size() > pool_limit) {
            table.too_large = true;
            break;
        }
        if (texts.size() - offset > item_limit) {
            table.item_too_long = true;
            break;
        }
        table.spans.push_back({uint32_t(offset), uint32_t(texts.size() - offset)});
        p = e + end_tag_length(prefix, "si");
    }
    if (p < end || !kOpen) ended = true;
    return end;
}

namespace {

// The texts of a table built as the member arrives: copied out of the
// decoded bytes into a pool reserved at the most they may take.
class AppendedTexts {
public:
    AppendedTexts(unsigned char* pool, size_t capacity) : pool_(pool), capacity_(capacity) {}

    size_t size() const { return size_; }
    bool overflowed() const { return overflow_; }
    // The most the texts took or were reckoned to take: the size an in-place
    // pass tests against its limit (see InPlaceTexts::keep_run).
    uint64_t reach() const { return std::max<uint64_t>(size_, claim_); }

    void keep(const unsigned char* text, size_t length) {
        if (length > capacity_ - size_) {
            overflow_ = true;
            return;
        }
        std::memcpy(pool_ + size_, text, length);
        size_ += length;
    }

    void keep_run(const unsigned char* text, size_t length, bool cdata) {
        if (overflow_) return;
        uint64_t needed = length;
        if (cdata) {
            for (size_t i = 0; i < length; ++i) needed += (text[i] == '&' || text[i] == '<') ? 4 : 0;
        }
        // From the first CDATA section spelled longer on, a pass in place
        // reckons each run at this size, four more bytes for every '<' (which
        // takes three), and stops where that would pass its limit.
        if (needed != length) spilling_ = true;
        if (spilling_) claim_ = std::max<uint64_t>(claim_, size_ + needed);
        if (needed > capacity_ - size_) {
            overflow_ = true;
            return;
        }
        if (needed == length) {
            size_ += move_normalised(pool_ + size_, text, length);
            return;
        }
        // A CDATA section holding '&' or '<', spelled as references, as
        // append_raw_text writes it.
        unsigned char* w = pool_ + size_;
        for (size_t i = 0; i < length; ++i) {
            const unsigned char c = text[i];
            if (c == '&') {
                std::memcpy(w, "&amp;", 5);
                w += 5;
            } else if (c == '<') {
                std::memcpy(w, "&lt;", 4);
                w += 4;
            } else if (c == '\r') {
                *w++ = '\n';
                if (i + 1 < length && text[i + 1] == '\n') ++i;
            } else {
                *w++ = c;
            }
        }
        size_ = size_t(w - pool_);
    }

private:
    unsigned char* pool_;
    size_t capacity_;
    size_t size_ = 0;
    uint64_t claim_ = 0;
    bool spilling_ = false;
    bool overflow_ = false;
};

}  // namespace

struct SharedStringsBuilder::State {
    // The bytes not yet read: the prolog until the root's prefix is known,
    // then the item not yet complete, then the room for the next bytes.
    std::unique_ptr<unsigned char[]> bytes;
    size_t kept = 0;
    size_t capacity = 0;
    std::unique_ptr<unsigned char[]> pool;
    size_t pool_capacity;
    AppendedTexts texts;
    SharedStrings table;
    uint64_t item_limit;
    uint64_t fed = 0;
    unsigned char prefix[kMaxPrefixLength];
    size_t prefix_length = 0;
    bool settled = false;
    bool ended = false;
    bool finished = false;
    size_t next_try = 0;  // bytes kept before the pass is tried again
    // The texts' reach when the pass stopped at a limit.
    uint64_t stopped_at = 0;

    State(size_t pool_capacity_in, uint64_t item_limit_in)
        : pool(new unsigned char[std::max<size_t>(pool_capacity_in, 1)]),
          pool_capacity(pool_capacity_in),
          texts(pool.get(), pool_capacity_in),
          item_limit(item_limit_in) {}
};

SharedStringsBuilder::SharedStringsBuilder(uint64_t most_text, uint64_t item_limit)
    : state_(new State(size_t(std::min<uint64_t>(most_text, UINT32_MAX)), item_limit)) {}

SharedStringsBuilder::~SharedStringsBuilder() = default;

unsigned char* SharedStringsBuilder::room(size_t size) {
    State& s = *state_;
    if (size > s.capacity - s.kept) {
        const size_t capacity = std::max(s.kept + size, s.capacity * 2);
        std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
        if (s.kept != 0) std::memcpy(grown.get(), s.bytes.get(), s.kept);
        s.bytes = std::move(grown);
        s.capacity = capacity;
    }
    return s.bytes.get() + s.kept;
}

void SharedStringsBuilder::commit(size_t size, bool final) {
    State& s = *state_;
    if (s.finished) return;
    s.kept += size;
    s.fed += size;
    s.finished = final;
    if (s.ended) {
        s.kept = 0;
        return;
    }
    // A pass that made no progress is tried again only once the bytes kept
    // have doubled: an item or prolog far longer than a piece is then read
    // a logarithmic number of times, not once per piece.
    if (s.kept == 0 || (!final && s.kept < s.next_try)) return;
    unsigned char* const data = s.bytes.get();
    if (!s.settled) {
        if (!final && !prefix_settled(data, s.kept)) {
            s.next_try = 2 * s.kept;
            return;
        }
        const std::string_view prefix = root_prefix(data, s.kept);
        s.prefix_length = std::min(prefix.size(), kMaxPrefixLength);
        if (s.prefix_length != 0) std::memcpy(s.prefix, prefix.data(), s.prefix_length);
        s.settled = true;
    }
    const std::string_view prefix(reinterpret_cast<const char*>(s.prefix), s.prefix_length);
    const unsigned char* rest =
        final ? read_items<false>(data, data + s.kept, prefix, s.texts, s.table, s.pool_capacity, s.item_limit, s.ended)
              : read_items<true>(data, data + s.kept, prefix, s.texts, s.table, s.pool_capacity, s.item_limit, s.ended);
    if (s.table.too_large || s.table.item_too_long) s.stopped_at = s.texts.reach();
    if (s.ended) {
        s.kept = 0;
        return;
    }
    const size_t before = s.kept;
    s.kept = size_t(data + s.kept - rest);
    s.next_try = s.kept == before ? 2 * before : 0;
    if (s.kept != 0 && rest != data) std::memmove(data, rest, s.kept);
}

uint64_t SharedStringsBuilder::fed() const { return state_->fed; }

SharedStrings SharedStringsBuilder::finish(uint64_t pool_limit) {
    State& s = *state_;
    if (!s.finished) commit(0, true);
    SharedStrings table = std::move(s.table);
    // The pass ran to the reserved size, which is at least the member's; a
    // pass over the member whole stops at the first item whose texts pass
    // `pool_limit`, and calls that too large whatever else stopped this one.
    const uint64_t reached = table.too_large || table.item_too_long ? s.stopped_at : s.texts.reach();
    if (reached > pool_limit) {
        table.too_large = true;
        table.item_too_long = false;
    }
    table.pool = TextPool(ByteBuffer{std::move(s.pool), s.pool_capacity}, s.texts.size());
    table.pool.release_unused();
    return table;
}

SharedStrings parse_shared_strings(ByteBuffer member, std::string_view prefix_in_member, uint64_t pool_limit,
                                   uint64_t item_limit) {
    SharedStrings table;
    if (member.empty()) return table;
    unsigned char* const xml = member.bytes.get();
    const size_t xml_size = member.size;
    // Texts are moved down over the member as it is read, which may overwrite
    // the root element that the prefix was taken from.
    unsigned char prefix_bytes[kMaxPrefixLength];
    const size_t plen = std::min(prefix_in_member.size(), kMaxPrefixLength);
    if (plen != 0) std::memcpy(prefix_bytes, prefix_in_member.data(), plen);
    const std::string_view prefix(reinterpret_cast<const char*>(prefix_bytes), plen);

    InPlaceTexts texts(xml, xml_size, pool_limit);
    bool ended = false;
    read_items<false>(xml, xml + xml_size, prefix, texts, table, pool_limit, item_limit, ended);
    texts.hand_to(table, member);
    return table;
}

}  // namespace sheetmill
