// The scanner's first stage: runs of worksheet XML classified into bitmasks,
// 64 bytes to a block, one bit per byte, so that the scan walks set bits
// instead of searching bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sheetmill {

// How a scan finds its bytes. `scalar` is the reference: byte searches, no
// masks. The others classify blocks with the named instruction set and give
// the same output byte for byte.
enum class ScanPath : unsigned char { automatic, scalar, sse2, avx2, avx512 };

// The bytes of one block that the scan looks for: bit i stands for byte i.
struct BlockMasks {
    uint64_t lt;       // '<'
    uint64_t gt;       // '>'
    uint64_t special;  // bytes a CSV field may have to decode, quote or check: at most 0x2C ('"', '&', ',', controls), '_', or 0x80 and above
};

// Blocks classified per call. Longer stretches measured slower on the bench
// sheets (a kilobyte: about a tenth), as the scan then waits on reads far
// ahead of the bytes it is at.
constexpr size_t kStretchBlocks = 4;
constexpr size_t kStretchBytes = kStretchBlocks * 64;

struct MaskStretch {
    BlockMasks blocks[kStretchBlocks];
};

// Classifies [p, min(end, p + kStretchBytes)) into `stretch`, block 0 from p
// on; returns the bytes covered (0 when p >= end). Bits of a last, partial
// block past `end` are clear. Reads no byte outside [p, end). Pure: threads
// may call it at once with stretches of their own.
using Classifier = size_t (*)(const unsigned char* p, const unsigned char* end, MaskStretch& stretch);

// The classifier of a block path (sse2, avx2, avx512); null for scalar,
// automatic, or a path this build lacks. The caller checks that the CPU has
// it (path_supported).
Classifier classifier_of(ScanPath path);

// The CPU and the build can run `path` (scalar and automatic: always).
bool path_supported(ScanPath path);

// The widest block path the CPU supports (sse2 on any x86-64), else scalar.
ScanPath best_scan_path();

// What automatic runs when the environment names no path: the reference.
// The block paths give the same bytes but measured slower on every bench
// sheet (docs/design.md): the reference's 16-byte probes already find the
// next tag in a few instructions, as tags lie a few bytes apart, and a
// lookup in the masks costs no less.
constexpr ScanPath kDefaultScanPath = ScanPath::scalar;

// What automatic means in this process, settled on the first call: the path
// that the environment variable SHEETMILL_SCAN_PATH names (scalar, sse2, avx2
// or avx512) when the CPU supports it, else kDefaultScanPath. Threads may
// call it at once.
ScanPath chosen_scan_path();

// `path` with automatic replaced by chosen_scan_path(), and a block path the
// CPU lacks by the widest one it has.
ScanPath resolve_scan_path(ScanPath path);

std::string_view scan_path_name(ScanPath path);
std::optional<ScanPath> scan_path_named(std::string_view name);

}  // namespace sheetmill
