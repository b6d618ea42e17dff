#include "sheet/shared_strings.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sheet/char_data.h"
#include "sheet/xml_names.h"

namespace sheetmill {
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

void TextPool::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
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

// Where a pass over [xml, xml + size) stopped, and what it left.
struct ItemsPass {
    size_t consumed = 0;  // bytes read up to the end of the last item taken
    bool ended = false;   // the pass is over for good: nothing after it counts
    size_t pool = 0;      // text bytes kept, the partial text of an item cut short included
    // Items (by number in this pass) for which a spilled run claimed more
    // pool than its text took once its line ends were normalised, with the
    // most claimed: the limit is checked against the claim.
    std::vector<std::pair<size_t, uint64_t>> claims;
};

// The item loop of parse_shared_strings over bytes it may overwrite below the
// read position. With `final` false the bytes are a prefix of a longer
// member: wherever the answer could depend on bytes not there yet, the pass
// stops before that item (consumed is its start) instead of deciding, so that
// what it takes is what a pass over the whole member takes. Texts go to the
// front of `xml` or, once `spilling`, to `spilled`.
ItemsPass parse_items(unsigned char* const xml, const size_t xml_size, const std::string_view prefix_in_member,
                      const uint64_t pool_limit, const uint64_t item_limit, const bool final, SharedStrings& table,
                      std::string& spilled, bool& spilling) {
    ItemsPass pass;
    // Texts are moved down over the member as it is read, which may overwrite
    // the root element that the prefix was taken from.
    unsigned char prefix_bytes[kMaxPrefixLength];
    const size_t plen = std::min(prefix_in_member.size(), kMaxPrefixLength);
    if (plen != 0) std::memcpy(prefix_bytes, prefix_in_member.data(), plen);
    const std::string_view prefix(reinterpret_cast<const char*>(prefix_bytes), plen);

    // Every text byte lies after all the text bytes before it plus at least the
    // tags between them, so `w` never passes the bytes still to be moved. A
    // CDATA section whose content must be spelled longer (its '&' and '<' as
    // references) may not fit there: from then on the texts go to `spilled`.
    unsigned char* w = xml;
    bool overflow = false;  // a spilled text would have passed pool_limit
    auto pool_size = [&] { return spilling ? spilled.size() : size_t(w - xml); };
    auto keep = [&](const unsigned char* text, size_t length) {
        if (spilling) {
            spilled.append(reinterpret_cast<const char*>(text), length);
            return;
        }
        std::memmove(w, text, length);
        w += length;
    };
    // Runs of an item with several are joined, so their line ends are
    // normalised here, one run at a time.
    auto keep_run = [&](const unsigned char* text, size_t length, bool cdata) {
        const bool spelled_longer =
            cdata && (std::memchr(text, '&', length) != nullptr || std::memchr(text, '<', length) != nullptr);
        if (spelled_longer && !spilling) {
            // Reserved, not touched: pages cost only as the texts fill them,
            // and the pool never moves while it grows to its limit.
            spilled.reserve(size_t(std::min<uint64_t>(pool_limit, xml_size) + 1));
            spilled.assign(reinterpret_cast<const char*>(xml), size_t(w - xml));
            spilling = true;
        }
        if (spilling) {
            // Checked before appending: a section of '&' grows fivefold.
            uint64_t needed = length;
            if (cdata) {
                for (size_t i = 0; i < length; ++i) needed += (text[i] == '&' || text[i] == '<') ? 4 : 0;
            }
            if (overflow || spilled.size() + needed > pool_limit) {
                overflow = true;
                return;
            }
            const uint64_t claim = spilled.size() + needed;
            append_raw_text(spilled, text, length, cdata);
            if (claim > spilled.size()) {
                const size_t item = table.spans.size();
                if (pass.claims.empty() || pass.claims.back().first != item) pass.claims.emplace_back(item, claim);
                pass.claims.back().second = std::max(pass.claims.back().second, claim);
            }
        } else {
            w += move_normalised(w, text, length);
        }
    };

    const unsigned char* p = xml;
    const unsigned char* const end = xml + xml_size;
    // The item-end search gives up at a zero byte, which well-formed XML never
    // holds; `nul` tracks the first one at or after the scan position.
    const unsigned char* nul = xml;
    auto next_nul = [&](const unsigned char* from) {
        const void* z = std::memchr(from, 0, size_t(end - from));
        return z ? static_cast<const unsigned char*>(z) : end;
    };
    nul = next_nul(xml);
    // Stops before the item at `at` for want of bytes, or for good.
    auto stop = [&](const unsigned char* at, bool for_want) {
        pass.consumed = size_t(at - xml);
        pass.ended = !for_want;
    };

    pass.ended = true;
    while (p < end) {
        const unsigned char* q = find_byte(p, end, '<');
        if (q == nullptr) {
            // No '<' left: these bytes hold no item, whatever follows them.
            pass.consumed = xml_size;
            pass.ended = final;
            break;
        }
        if (q + plen + 3 >= end) {
            stop(q, !final);
            break;
        }
        const unsigned char* name = q + 1;
        if (!(name_at(name, end, prefix, "si") && is_name_end(name[plen + 2]))) {
            p = q + 1;
            continue;
        }
        if (nul < q) nul = next_nul(q);
        // Bytes up to `nul` are all there is to the item only when `nul` is a
        // zero byte or the member's end.
        const bool open = !final && nul == end;
        if (name[plen + 2] != '>') {
            // <si/> and <si .../> are items with no text, numbered as any other.
            const unsigned char* gt = find_byte(name + plen + 2, nul, '>');
            if (gt == nullptr) {
                stop(q, open);
                break;
            }
            if (gt[-1] == '/') {
                table.spans.push_back({uint32_t(pool_size()), 0});
                p = gt + 1;
                continue;
            }
        }

        // Most items are a single run, <si><t>text</t></si> or with attributes
        // on <t ...>: one search reads them, with the same result as the
        // general walk below.
        const unsigned char* t = name + plen + 3;
        if (name[plen + 2] == '>' && open && (t >= nul || size_t(nul - t) <= plen + 2)) {
            stop(q, true);
            break;
        }
        if (name[plen + 2] == '>' && t < nul && size_t(nul - t) > plen + 2 && t[0] == '<' &&
            name_at(t + 1, nul, prefix, "t") && is_name_end(t[plen + 2])) {
            const unsigned char* gt = find_byte(t + plen + 2, nul, '>');
            if (gt == nullptr && open) {
                stop(q, true);
                break;
            }
            // A self-closed <t/> leaves the search at `nul`, where it finds
            // nothing, whatever the bytes after.
            const unsigned char* s = gt != nullptr && gt[-1] != '/' ? gt + 1 : nullptr;
            const unsigned char* lt = s != nullptr ? find_byte(s, nul, '<') : nullptr;
            if (s != nullptr && open &&
                (lt == nullptr || size_t(nul - lt) < end_tag_length(prefix, "t") + end_tag_length(prefix, "si"))) {
                stop(q, true);
                break;
            }
            if (lt != nullptr && end_tag_at(lt, nul, prefix, "t") &&
                end_tag_at(lt + end_tag_length(prefix, "t"), nul, prefix, "si")) {
                const unsigned char* close = lt + end_tag_length(prefix, "t");
                const size_t offset = pool_size();
                if (uint64_t(lt - s) > item_limit) {
                    table.item_too_long = true;
                    stop(q, false);
                    break;
                }
                keep(s, size_t(lt - s));
                if (pool_size() > pool_limit) {
                    table.too_large = true;
                    stop(q, false);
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
            stop(q, open);
            break;
        }

        const size_t offset = pool_size();
        gather_item_text(q, e, prefix, keep_run);
        if (overflow || pool_size() > pool_limit) {
            table.too_large = true;
            stop(q, false);
            break;
        }
        if (pool_size() - offset > item_limit) {
            table.item_too_long = true;
            stop(q, false);
            break;
        }
        table.spans.push_back({uint32_t(offset), uint32_t(pool_size() - offset)});
        p = e + end_tag_length(prefix, "si");
    }
    if (p >= end && !table.too_large && !table.item_too_long) {
        pass.consumed = xml_size;
        pass.ended = final;
    }
    pass.pool = pool_size();
    return pass;
}

}  // namespace

SharedStrings parse_shared_strings(ByteBuffer member, std::string_view prefix_in_member, uint64_t pool_limit,
                                   uint64_t item_limit) {
    SharedStrings table;
    if (member.empty()) return table;
    std::string spilled;
    bool spilling = false;
    const ItemsPass pass = parse_items(member.bytes.get(), member.size, prefix_in_member, pool_limit, item_limit, true,
                                       table, spilled, spilling);
    if (spilling) {
        member = ByteBuffer();
        table.pool.append(spilled.data(), spilled.size());
    } else {
        table.pool = TextPool(std::move(member), pass.pool);
    }
    return table;
}

SharedStringsBuilder::SharedStringsBuilder(uint64_t pool_limit, uint64_t item_limit, size_t reserve)
    : pool_limit_(pool_limit), item_limit_(item_limit) {
    if (reserve != 0) table_.pool.reserve(reserve);
}

void SharedStringsBuilder::feed(const unsigned char* data, size_t size) {
    fed_ += size;
    if (stopped_ || size == 0) return;
    held_.append(reinterpret_cast<const char*>(data), size);
    const auto* held = reinterpret_cast<const unsigned char*>(held_.data());
    if (!prefix_known_) {
        if (!prefix_settled(held, held_.size())) return;
        prefix_ = std::string(root_prefix(held, held_.size()));
        prefix_known_ = true;
    }
    if (held_.size() >= retry_at_) parse(false);
}

void SharedStringsBuilder::parse(bool final) {
    if (!prefix_known_) {
        prefix_ = std::string(root_prefix(reinterpret_cast<const unsigned char*>(held_.data()), held_.size()));
        prefix_known_ = true;
    }
    // Offsets stay within 32 bits whatever the pool holds already.
    const uint64_t room = pool_limit_ > table_.pool.size() ? pool_limit_ - table_.pool.size() : 0;
    SharedStrings part;
    std::string spilled;
    bool spilling = false;
    auto* bytes = reinterpret_cast<unsigned char*>(held_.data());
    const ItemsPass pass = parse_items(bytes, held_.size(), prefix_, std::min<uint64_t>(room, UINT32_MAX),
                                       item_limit_, final, part, spilled, spilling);
    const size_t base = table_.pool.size();
    for (const auto& [item, claim] : pass.claims) claims_.emplace_back(table_.spans.size() + item, base + claim);
    size_t taken = 0;
    for (const StringSpan& span : part.spans) {
        table_.spans.push_back({uint32_t(base + span.offset), span.length});
        taken += span.length;
    }
    const unsigned char* texts = spilling ? reinterpret_cast<const unsigned char*>(spilled.data()) : bytes;
    table_.pool.append(texts, taken);
    if (part.too_large || part.item_too_long || pass.ended) {
        table_.too_large = part.too_large;
        table_.item_too_long = part.item_too_long;
        stop_pool_ = base + pass.pool;
        stopped_ = true;
        std::string().swap(held_);
        return;
    }
    held_.erase(0, pass.consumed);
    retry_at_ = held_.size() * 2 + 1;
}

SharedStrings SharedStringsBuilder::finish() {
    // A final pass always ends, and records where.
    if (!stopped_) parse(true);
    // The limit a pass over the whole member has: the texts, CDATA sections
    // spelled out, may not pass the member's own size. That pass stops at the
    // first item whose text passes it, keeping those before.
    // A run's claim counts, not only the text it left.
    const uint64_t limit = std::min<uint64_t>(pool_limit_, fed_);
    std::vector<StringSpan>& spans = table_.spans;
    size_t first_over = spans.size();
    for (size_t k = 0; k < spans.size(); ++k) {
        if (uint64_t(spans[k].offset) + spans[k].length > limit) {
            first_over = k;
            break;
        }
    }
    bool stop_over = stop_pool_ > limit;
    for (const auto& [item, claim] : claims_) {
        if (claim <= limit) continue;
        if (item < first_over) first_over = item;
        if (item >= spans.size()) stop_over = true;
        break;
    }
    if (first_over < spans.size()) {
        spans.resize(first_over);
        table_.too_large = true;
        table_.item_too_long = false;
    } else if (stop_over) {
        table_.too_large = true;
        table_.item_too_long = false;
    }
    return std::move(table_);
}

}  // namespace sheetmill
