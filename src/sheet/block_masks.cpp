/*
 * Classifies a stretch of bytes in 64-byte blocks of three bit masks, one bit per byte: '<', '>',
 * and special bytes (at or below 0x2C, '_', or with the top bit set). The SSE2, AVX2 and AVX-512
 * paths compute the same masks; SHEETMILL_CLASSIFY_WITH builds each path's classify function
 * around its block code, and classifier_of hands that function out for a ScanPath. path_supported
 * asks the CPU, best_scan_path takes the widest path it has, and chosen_scan_path reads an
 * environment variable once for resolve_scan_path's automatic case.
 */
#include "sheet/block_masks.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
// Block paths exist only on x86-64; elsewhere classifier_of gives null and path_supported accepts
// only scalar and automatic.
#define SHEETMILL_BLOCK_PATHS 1
#endif

namespace sheetmill {
namespace {

#if defined(SHEETMILL_BLOCK_PATHS)

// Each path's block function is compiled for its own instruction set with a
// target attribute, not a file-wide flag, so that no inline function that
// other files share can come out of this file with instructions the CPU lacks.

[[gnu::always_inline]] inline uint64_t bits16(__m128i bytes) { return uint64_t(unsigned(_mm_movemask_epi8(bytes))); }

// Sixteen bytes at a time, each movemask shifted into its quarter of the 64-bit masks, so bit i
// stands for byte p[i].
[[gnu::always_inline]] inline void block_sse2(const unsigned char* p, BlockMasks& out) {
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i highest = _mm_set1_epi8(0x2C);
    const __m128i underscore = _mm_set1_epi8('_');
    BlockMasks masks{0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const int shift = 16 * i;
        masks.lt |= bits16(_mm_cmpeq_epi8(v, lt)) << shift;
        masks.gt |= bits16(_mm_cmpeq_epi8(v, gt)) << shift;
        // min(v, 0x2C) equals v exactly where v is at or below 0x2C unsigned; ORing in v itself
        // sets the top bit, which movemask reads, for every byte from 0x80 up.
        masks.special |= bits16(_mm_or_si128(
                             _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, highest), v), _mm_cmpeq_epi8(v, underscore)), v))
                         << shift;
    }
    out = masks;
}

[[gnu::target("avx2"), gnu::always_inline]] inline uint64_t bits32(__m256i bytes) {
    return uint64_t(uint32_t(_mm256_movemask_epi8(bytes)));
}

// The two 32-byte halves give the same masks, the upper half shifted into bits 32 to 63.
[[gnu::target("avx2"), gnu::always_inline]] inline void block_avx2(const unsigned char* p, BlockMasks& out) {
    const __m256i lt = _mm256_set1_epi8('<');
    const __m256i gt = _mm256_set1_epi8('>');
    const __m256i highest = _mm256_set1_epi8(0x2C);
    const __m256i underscore = _mm256_set1_epi8('_');
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    out = BlockMasks{
        bits32(_mm256_cmpeq_epi8(low, lt)) | bits32(_mm256_cmpeq_epi8(high, lt)) << 32,
        bits32(_mm256_cmpeq_epi8(low, gt)) | bits32(_mm256_cmpeq_epi8(high, gt)) << 32,
        bits32(_mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(low, highest), low), _mm256_cmpeq_epi8(low, underscore)),
            low)) |
            bits32(_mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(high, highest), high),
                                                   _mm256_cmpeq_epi8(high, underscore)),
                                   high))
                << 32,
    };
}

// AVX-512BW compares yield the 64-bit masks directly: cmple_epu8 does what the min test does, and
// movepi8_mask reads the top bits.
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline void block_avx512(const unsigned char* p,
                                                                                 BlockMasks& out) {
    const __m512i v = _mm512_loadu_si512(p);
    out = BlockMasks{
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('<')),
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('>')),
        _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x2C)) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('_')) |
            _mm512_movepi8_mask(v),
    };
}

// Whole blocks are classified where they stand; a last, partial one from a
// zeroed copy, its bits past the end cleared, so no byte past `end` is read.
// A macro, not a template, so that each path's block code is inlined into a
// function compiled for that path's instruction set.
#define SHEETMILL_CLASSIFY_WITH(block)                                        \
    if (p >= end) return 0;                                                   \
    const size_t available = size_t(end - p);                                 \
    const size_t covered = available < kStretchBytes ? available : kStretchBytes; \
    const size_t whole = covered / 64;                                        \
    for (size_t i = 0; i < whole; ++i) block(p + 64 * i, stretch.blocks[i]);  \
    const size_t rest = covered % 64;                                         \
    if (rest != 0) {                                                          \
        alignas(64) unsigned char copy[64] = {};                              \
        std::memcpy(copy, p + 64 * whole, rest);                              \
        BlockMasks& last = stretch.blocks[whole];                             \
        block(copy, last);                                                    \
        const uint64_t valid = (uint64_t(1) << rest) - 1;                     \
        last.lt &= valid;                                                     \
        last.gt &= valid;                                                     \
        last.special &= valid;                                                \
    }                                                                         \
    return covered

// A stretch covers at most kStretchBytes. With 100 bytes left: one whole block, then a zeroed copy
// of 36 bytes whose masks keep only bits 0 to 35. The clearing is needed because the zero padding
// is at or below 0x2C and would read as special.
size_t classify_sse2(const unsigned char* p, const unsigned char* end, MaskStretch& stretch) {
    SHEETMILL_CLASSIFY_WITH(block_sse2);
}

// The target attribute lets block_avx2, inlined here, use AVX2 in this function alone.
[[gnu::target("avx2")]] size_t classify_avx2(const unsigned char* p, const unsigned char* end, MaskStretch& stretch) {
    SHEETMILL_CLASSIFY_WITH(block_avx2);
}

[[gnu::target("avx512f,avx512bw")]] size_t classify_avx512(const unsigned char* p, const unsigned char* end,
                                                            MaskStretch& stretch) {
    SHEETMILL_CLASSIFY_WITH(block_avx512);
}

#undef SHEETMILL_CLASSIFY_WITH

#endif

}  // namespace

// Null for scalar and automatic, and for every path off x86-64, so the caller gets no block
// classifier then; whether the CPU has the path is not checked here.
Classifier classifier_of(ScanPath path) {
#if defined(SHEETMILL_BLOCK_PATHS)
    switch (path) {
        case ScanPath::sse2: return classify_sse2;
        case ScanPath::avx2: return classify_avx2;
        case ScanPath::avx512: return classify_avx512;
        case ScanPath::automatic:
        case ScanPath::scalar: break;
    }
#else
    (void)path;
#endif
    return nullptr;
}

bool path_supported(ScanPath path) {
    switch (path) {
        case ScanPath::automatic:
        case ScanPath::scalar: return true;
#if defined(SHEETMILL_BLOCK_PATHS)
        case ScanPath::sse2: return true;  // part of x86-64 itself
        case ScanPath::avx2: return __builtin_cpu_supports("avx2");
        case ScanPath::avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
        default: return false;
#endif
    }
    // Reached only with an enum value outside the named ones.
    return false;
}

ScanPath best_scan_path() {
    // Widest first, so AVX-512 wins wherever the CPU has both of its features.
    for (ScanPath path : {ScanPath::avx512, ScanPath::avx2, ScanPath::sse2}) {
        if (path_supported(path)) return path;
    }
    return ScanPath::scalar;
}

ScanPath chosen_scan_path() {
    // A function-local static, so the environment is read once, at the first call; later changes
    // to SHEETMILL_SCAN_PATH have no effect. An unset, unknown, automatic or unsupported name
    // gives kDefaultScanPath.
    static const ScanPath chosen = [] {
        const char* named = std::getenv("SHEETMILL_SCAN_PATH");
        const std::optional<ScanPath> path = named != nullptr ? scan_path_named(named) : std::nullopt;
        return path && *path != ScanPath::automatic && path_supported(*path) ? *path : kDefaultScanPath;
    }();
    return chosen;
}

ScanPath resolve_scan_path(ScanPath path) {
    if (path == ScanPath::automatic) return chosen_scan_path();
    // An explicit path the CPU lacks is replaced by the best it has: avx512 on a CPU with AVX2 but
    // no AVX-512 gives avx2.
    return path_supported(path) ? path : best_scan_path();
}

std::string_view scan_path_name(ScanPath path) {
    switch (path) {
        case ScanPath::automatic: return "automatic";
        case ScanPath::scalar: return "scalar";
        case ScanPath::sse2: return "sse2";
        case ScanPath::avx2: return "avx2";
        case ScanPath::avx512: return "avx512";
    }
    // Fallback for a value outside the enum's names.
    return "automatic";
}

// An exact, case-sensitive match against scan_path_name's strings; any other text gives nullopt.
std::optional<ScanPath> scan_path_named(std::string_view name) {
    for (ScanPath path : {ScanPath::automatic, ScanPath::scalar, ScanPath::sse2, ScanPath::avx2, ScanPath::avx512}) {
        if (scan_path_name(path) == name) return path;
    }
    return std::nullopt;
}

}  // namespace sheetmill
