// What memory the process can really have, read from the system.
//
// Under overcommit an allocation far beyond the machine succeeds and the
// process is killed later, when it touches the pages; a limit known before
// the work starts lets an operation fail at once instead. The bounds read
// here, of which the least holds:
// - the cgroup's hard limit: version 2's "memory.max", version 1's
//   "memory.limit_in_bytes", of the process's own group and every group
//   above it (a child's limit never lifts its parent's);
// - the system's available memory, "MemAvailable" of /proc/meminfo (free
//   memory plus what the kernel can reclaim without swapping);
// - the address-space limit, RLIMIT_AS.
// A source that is missing or unreadable bounds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/memory.h"

namespace bindelta {

// Where the bounds are read. Tests give a scratch directory laid out like
// the real one (ROOT/proc/self/cgroup, ROOT/proc/meminfo,
// ROOT/sys/fs/cgroup/...) and an address-space limit of their own.
struct MemorySources {
  std::string root;  // empty: the system's own /proc and /sys
  std::optional<std::uint64_t> address_space;  // unset: getrlimit(RLIMIT_AS)
};

// The least of the system's bounds, named by its source; no bound (a null
// source) when none is known.
MemoryLimit system_memory_limit(const MemorySources& sources = {});

// `asked` when a caller set one (its source "memoryLimit"), else the
// system's bound.
MemoryLimit effective_memory_limit(std::optional<std::uint64_t> asked, const MemorySources& sources = {});

// About how much memory a compression stream at `level` takes (zstd's own
// estimate).
std::uint64_t compression_memory(int level);

}  // namespace bindelta
