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
        const size_t offset = uintptr_t(p) - uintptr_t(block_);
        if (offset < 64 && p < limit) [[likely]] {
            const uint64_t bits = masks_.*kind >> offset;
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
        const size_t offset = uintptr_t(p) - uintptr_t(block_);
        if (offset < 64) [[likely]] {
            const uint64_t lt = masks_.lt >> offset;
            if (lt != 0) {
                if (((masks_.special >> offset) & ((lt & -lt) - 1)) != 0) plain = false;
                return p + __builtin_ctzll(lt);
            }
        }
        return text_end_further(p, plain);
    }

private:
    // Makes the block that holds p (p < end) the one at hand: the next of
    // the stretch when the scan moves on to it, else a stretch classified
    // from p on.
    [[gnu::noinline]] void move_to(const unsigned char* p) {
        const size_t offset = uintptr_t(p) - uintptr_t(base_);
        if (offset >= covered_) {
            base_ = p;
            covered_ = classify_(p, end_, stretch_);
            block_ = p;
            masks_ = stretch_.blocks[0];
            return;
        }
        block_ = base_ + (offset & ~size_t(63));
        masks_ = stretch_.blocks[offset / 64];
    }

    [[gnu::noinline]] const unsigned char* find_further(const unsigned char* p, const unsigned char* limit,
                                                        uint64_t BlockMasks::*kind) {
        while (p < limit) {
            size_t offset = uintptr_t(p) - uintptr_t(block_);
            if (offset >= 64) {
                move_to(p);
                offset = uintptr_t(p) - uintptr_t(block_);
            }
            const uint64_t bits = masks_.*kind >> offset;
            if (bits != 0) {
                const unsigned char* found = p + __builtin_ctzll(bits);
                return found < limit ? found : nullptr;
            }
            p = block_ + 64;
        }
        return nullptr;
    }

    [[gnu::noinline]] const unsigned char* text_end_further(const unsigned char* p, bool& plain) {
        while (p < end_) {
            size_t offset = uintptr_t(p) - uintptr_t(block_);
            if (offset >= 64) {
                move_to(p);
                offset = uintptr_t(p) - uintptr_t(block_);
            }
            const uint64_t lt = masks_.lt >> offset;
            const uint64_t special = masks_.special >> offset;
            if (lt != 0) {
                if ((special & ((lt & -lt) - 1)) != 0) plain = false;
                return p + __builtin_ctzll(lt);
            }
            if (special != 0) plain = false;
            p = block_ + 64;
        }
        return nullptr;
    }

    Classifier classify_;
    const unsigned char* end_;
    // The block at hand: 64 bytes from block_ (fewer at the end, their
    // bits clear) and its masks; null before the first search.
    const unsigned char* block_ = nullptr;
    BlockMasks masks_{0, 0, 0};
    // The stretch classified last: covered_ bytes from base_.
    const unsigned char* base_ = nullptr;
    size_t covered_ = 0;
    MaskStretch stretch_;
};

}  // namespace sheetmill
