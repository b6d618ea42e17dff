#include "cells/shared_strings.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "xml/char_data.h"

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

    // Every text byte lies after all the text bytes before it plus at least the
    // tags between them, so `w` never passes the bytes still to be moved. A
    // CDATA section whose content must be spelled longer (its '&' and '<' as
    // references) may not fit there: from then on the texts go to `spilled`.
    unsigned char* w = xml;
    std::string spilled;
    bool spilling = false;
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
            append_raw_text(spilled, text, length, cdata);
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

    while (p < end) {
        const unsigned char* q = find_byte(p, end, '<');
        if (q == nullptr || q + plen + 3 >= end) break;
        const unsigned char* name = q + 1;
        if (!(name_at(name, end, prefix, "si") && is_name_end(name[plen + 2]))) {
            p = q + 1;
            continue;
        }
        if (nul < q) nul = next_nul(q);
        if (name[plen + 2] != '>') {
            // <si/> and <si .../> are items with no text, numbered as any other.
            const unsigned char* gt = find_byte(name + plen + 2, nul, '>');
            if (gt == nullptr) break;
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
        if (name[plen + 2] == '>' && t < nul && size_t(nul - t) > plen + 2 && t[0] == '<' &&
            name_at(t + 1, nul, prefix, "t") && is_name_end(t[plen + 2])) {
            const unsigned char* gt = find_byte(t + plen + 2, nul, '>');
            const unsigned char* s = gt != nullptr && gt[-1] != '/' ? gt + 1 : nul;
            const unsigned char* lt = find_byte(s, nul, '<');
            if (lt != nullptr && end_tag_at(lt, nul, prefix, "t") &&
                end_tag_at(lt + end_tag_length(prefix, "t"), nul, prefix, "si")) {
                const unsigned char* close = lt + end_tag_length(prefix, "t");
                const size_t offset = pool_size();
                if (uint64_t(lt - s) > item_limit) {
                    table.item_too_long = true;
                    break;
                }
                keep(s, size_t(lt - s));
                if (pool_size() > pool_limit) {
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
        if (e == nullptr) break;

        const size_t offset = pool_size();
        gather_item_text(q, e, prefix, keep_run);
        if (overflow || pool_size() > pool_limit) {
            table.too_large = true;
            break;
        }
        if (pool_size() - offset > item_limit) {
            table.item_too_long = true;
            break;
        }
        table.spans.push_back({uint32_t(offset), uint32_t(pool_size() - offset)});
        p = e + end_tag_length(prefix, "si");
    }
    if (spilling) {
        member = ByteBuffer();
        table.pool.append(spilled.data(), spilled.size());
    } else {
        table.pool = TextPool(std::move(member), size_t(w - xml));
        table.pool.release_unused();
    }
    return table;
}

}  // namespace sheetmill
