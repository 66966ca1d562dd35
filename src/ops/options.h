// What a caller may add to a diff, a patch or a verification. The defaults
// are the operations' plain behaviour: the same patch bytes, no limit, and
// nobody watching.
#pragma once

#include <cstdint>
#include <optional>

#include "common/control.h"
#include "io/file.h"
#include "io/memory_limit.h"

namespace bindelta {

inline constexpr int kMinDiffLevel = 1;
inline constexpr int kMaxDiffLevel = 22;

// The permission bits of an output when none are asked for: 0666 reduced
// by the process umask.
inline constexpr int kUsualOutputMode = -1;

inline constexpr int kFormat1 = 1;
inline constexpr int kFormat2 = 2;
// The level a second-format diff gets when none is asked for.
inline constexpr int kFormat2Level = 22;

struct DiffOptions {
  int level = 3;          // zstd compression level, 1 to 22
  bool checksum = false;  // the frame carries zstd's content checksum (format 1)
  bool header = false;    // a header frame with both sizes and digests opens the patch (format 1)
  int format = kFormat1;  // kFormat1 or kFormat2 (ops/format2.h)
  int mode = kUsualOutputMode;  // the patch file's permission bits, up to 07777
  Control* control = nullptr;
  PathBase base{};  // where relative paths start
  // The most memory the work may take; unset: what the system allows
  // (io/memory_limit.h, read from `memory_sources`).
  std::optional<std::uint64_t> memory_limit{};
  MemorySources memory_sources{};
};

// Also the options of a verification (which has no output and no mode).
struct PatchOptions {
  std::uint64_t max_output_size = UINT64_MAX;
  int mode = kUsualOutputMode;  // the new file's permission bits, up to 07777
  Control* control = nullptr;
  PathBase base{};  // where relative paths start
  std::optional<std::uint64_t> memory_limit{};  // as for a diff
  MemorySources memory_sources{};
};

// The phases a Control of each operation goes through, in order.
enum DiffPhase : unsigned { kDiffIndex = 0, kDiffSearch = 1, kDiffWrite = 2 };
// A diff's ways (Control::variant): the full index, whose phases are named
// "index", "search", "write", and the bounded search of an old file whose
// index does not fit (diff/block_search.h), "blocks", "match", "write".
enum DiffVariant : unsigned { kDiffFullIndex = 0, kDiffBlockSearch = 1 };
enum PatchPhase : unsigned { kPatchApply = 0, kPatchWrite = 1 };
enum VerifyPhase : unsigned { kVerifyApply = 0 };

}  // namespace bindelta
