#include "io/memory_limit.h"

#include <sys/resource.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCStreamSize
#include <zstd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace bindelta {

namespace {

// The file's text, or nothing when it cannot be read. Every file read here
// is a small text of the kernel's.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A decimal number at the start of `text` (after blanks), or nothing.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

struct Bound {
  std::uint64_t bytes = UINT64_MAX;
  const char* source = nullptr;

  // UINT64_MAX is no bound at all.
  void take(std::optional<std::uint64_t> bytes_, const char* source_) {
    if (bytes_ && *bytes_ != UINT64_MAX && (source == nullptr || *bytes_ < bytes)) {
      bytes = *bytes_;
      source = source_;
    }
  }
};

// The groups of /proc/self/cgroup: for version 2 the line "0::PATH", for
// version 1 the line whose controllers include "memory".
struct Groups {
  std::optional<std::string> unified;
  std::optional<std::string> memory;
};

Groups groups_of(std::string_view text) {
  Groups groups;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      groups.unified = path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") groups.memory = path;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return groups;
}

// The least of the limits in `file` of the group at `group` under `mount`
// and of every group above it. "max" (version 2's no limit) and a missing
// file bound nothing; version 1's no limit is a huge number, which bounds
// nothing in effect.
std::optional<std::uint64_t> group_limit(const std::string& mount, std::string group, const char* file) {
  std::optional<std::uint64_t> least;
  // A path that leaves the mount (a group outside this namespace shows as
  // "/..") says nothing about the groups seen here.
  if (group.find("/..") != std::string::npos) group = "/";
  for (;;) {
    while (group.size() > 1 && group.back() == '/') group.pop_back();
    const std::string dir = mount + (group == "/" ? "" : group);
    if (const auto text = read_text(dir + "/" + file)) {
      if (const auto value = leading_number(*text); value && (!least || *value < *least)) least = value;
    }
    if (group.empty() || group == "/") break;
    const std::size_t slash = group.rfind('/');
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return least;
}

// MemAvailable of /proc/meminfo, in bytes.
std::optional<std::uint64_t> available_memory(const std::string& root) {
  const auto text = read_text(root + "/proc/meminfo");
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "MemAvailable:";
  const std::size_t at = text->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  const auto kib = leading_number(std::string_view(*text).substr(at + kKey.size()));
  if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
  return *kib * 1024;
}

std::optional<std::uint64_t> address_space_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

MemoryLimit system_memory_limit(const MemorySources& sources) {
  Bound bound;
  const std::string& root = sources.root;
  if (const auto text = read_text(root + "/proc/self/cgroup")) {
    const Groups groups = groups_of(*text);
    // Version 2 is mounted at /sys/fs/cgroup, or beside version 1 at
    // /sys/fs/cgroup/unified.
    if (groups.unified) {
      for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        bound.take(group_limit(root + mount, *groups.unified, "memory.max"), "memory.max");
      }
    }
    if (groups.memory) {
      bound.take(group_limit(root + "/sys/fs/cgroup/memory", *groups.memory, "memory.limit_in_bytes"),
                 "memory.limit_in_bytes");
    }
  }
  bound.take(available_memory(root), "MemAvailable");
  bound.take(sources.address_space ? sources.address_space : address_space_limit(), "RLIMIT_AS");
  return MemoryLimit{bound.bytes, bound.source};
}

MemoryLimit effective_memory_limit(std::optional<std::uint64_t> asked, const MemorySources& sources) {
  if (asked) return MemoryLimit{*asked, "memoryLimit"};
  return system_memory_limit(sources);
}

std::uint64_t compression_memory(int level) { return ZSTD_estimateCStreamSize(level); }

}  // namespace bindelta
