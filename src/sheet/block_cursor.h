// The scanner's second stage: searches answered from a stretch of classified
// blocks (sheet/block_masks.h), classified again only when a search leaves it.
#pragma once

#include <cstdint>

#include "sheet/block_masks.h"

namespace sheetmill {

// Finds bytes as find_byte does, with the same results, from the masks of
// the stretch that holds the search's start. One per scan; not shared.
// Searches usually move forward; one that starts before the stretch
// classifies again from there, so a scan that looks back within a tag (its
// attributes) costs at most a stretch per tag.
class BlockCursor {
public:
    BlockCursor(Classifier classify, const unsigned char* end) : classify_(classify), end_(end) {}

    // The first byte of `kind` in [p, limit), or null; limit <= the end.
    // Inline only for the usual case, the byte in the block at hand.
    [[gnu::always_inline]] const unsigned char* find(const unsigned char* p, const unsigned char* limit,
                                                     uint64_t BlockMasks::*kind) {
        const size_t offset = uintptr_t(p) - uintptr_t(base_);
        if (offset < covered_ && p < limit) [[likely]] {
            const uint64_t bits = stretch_.blocks[offset / 64].*kind >> (offset % 64);
            if (bits != 0) {
                const unsigned char* found = p + __builtin_ctzll(bits);
                return found < limit ? found : nullptr;
            }
        }
        return find_further(p, limit, kind);
    }

    // The first '<' in [p, end), or null, as find_byte; `plain` is cleared
    // when a special byte stands between p and it (or the end).
    [[gnu::always_inline]] const unsigned char* text_end(const unsigned char* p, bool& plain) {
        const size_t offset = uintptr_t(p) - uintptr_t(base_);
        if (offset < covered_) [[likely]] {
            const BlockMasks& block = stretch_.blocks[offset / 64];
            const unsigned shift = unsigned(offset % 64);
            const uint64_t lt = block.lt >> shift;
            if (lt != 0) {
                if (((block.special >> shift) & ((lt & -lt) - 1)) != 0) plain = false;
                return p + __builtin_ctzll(lt);
            }
        }
        return text_end_further(p, plain);
    }

private:
    [[gnu::noinline]] void refill(const unsigned char* p) {
        base_ = p;
        covered_ = classify_(p, end_, stretch_);
    }

    [[gnu::noinline]] const unsigned char* find_further(const unsigned char* p, const unsigned char* limit,
                                                        uint64_t BlockMasks::*kind) {
        while (p < limit) {
            size_t offset = uintptr_t(p) - uintptr_t(base_);
            if (offset >= covered_) {
                refill(p);
                offset = 0;
            }
            const uint64_t bits = stretch_.blocks[offset / 64].*kind >> (offset % 64);
            if (bits != 0) {
                const unsigned char* found = p + __builtin_ctzll(bits);
                return found < limit ? found : nullptr;
            }
            p += 64 - offset % 64;
        }
        return nullptr;
    }

    [[gnu::noinline]] const unsigned char* text_end_further(const unsigned char* p, bool& plain) {
        while (p < end_) {
            size_t offset = uintptr_t(p) - uintptr_t(base_);
            if (offset >= covered_) {
                refill(p);
                offset = 0;
            }
            const BlockMasks& block = stretch_.blocks[offset / 64];
            const unsigned shift = unsigned(offset % 64);
            const uint64_t lt = block.lt >> shift;
            const uint64_t special = block.special >> shift;
            if (lt != 0) {
                if ((special & ((lt & -lt) - 1)) != 0) plain = false;
                return p + __builtin_ctzll(lt);
            }
            if (special != 0) plain = false;
            p += 64 - shift;
        }
        return nullptr;
    }

    Classifier classify_;
    const unsigned char* end_;
    const unsigned char* base_ = nullptr;
    size_t covered_ = 0;  // bytes from base_ that stretch_ describes
    MaskStretch stretch_;
};

}  // namespace sheetmill
