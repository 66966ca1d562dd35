/*
 * Splits a target path into directory and file name and builds temporary names and paths from the
 * name, picking a temporary directory where one is needed. Each name ends in a suffix drawn afresh
 * from the kernel's random source. Nothing is created or reserved here and no state is kept
 * between calls, so exclusive creation is left to the caller.
 */
#include "io/output_names.h"

#include <sys/random.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "io/system_call.h"

namespace bindelta {

namespace {

constexpr std::string_view kTempPrefix = "bsdiff_";
// "." and 12 characters of 6 random bits each: 72 bits nobody can predict.
constexpr std::size_t kSuffixChars = 12;

// Packs 9 random bytes into 12 characters. Each byte adds 8 bits and each character takes the
// oldest 6 still waiting, so three bytes give exactly four characters and no bits remain at the
// end.
IoResult<std::string> random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static_assert(sizeof kAlphabet - 1 == 64);
  std::uint8_t random[kSuffixChars * 6 / 8];
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = retry_on_eintr([&] { return ::getrandom(random + got, sizeof random - got, 0); });
    if (n < 0) return IoError::last_os_error("getrandom");
    got += static_cast<std::size_t>(n);
  }
  std::string suffix(1, '.');
  std::uint32_t bits = 0;
  int available = 0;
  for (std::uint8_t byte : random) {
    bits = (bits << 8) | byte;
    available += 8;
    while (available >= 6) {
      available -= 6;
      suffix.push_back(kAlphabet[(bits >> available) & 63]);
    }
  }
  return suffix;
}

// The longest prefix of `name` of at most `limit` bytes that does not cut a
// UTF-8 sequence in two (byte-wise when `name` is not UTF-8 there).
std::string_view shorten_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  // `cut` indexes the first byte dropped; while that is a continuation byte, the cut moves back to
  // the sequence's lead byte, at most 3 steps. With "aé" (3 bytes) and limit 2 it moves from 2 to
  // 1, leaving "a".
  std::size_t cut = limit;
  std::size_t floor = limit >= 3 ? limit - 3 : 0;
  while (cut > floor && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  if ((static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut = limit;
  return name.substr(0, cut);
}

// `dir` joined with a fresh temporary name for `name`.
IoResult<std::string> temp_path_in(std::string_view dir, std::string_view name) {
  BD_ASSIGN(std::string suffix, random_suffix());
  // With NAME_MAX at 255 this leaves 255 - 7 - 13 = 235 bytes for the name.
  std::size_t room = NAME_MAX - kTempPrefix.size() - suffix.size();
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(kTempPrefix);
  path.append(shorten_name(name, room));
  path.append(suffix);
  return path;
}

}  // namespace

std::optional<TargetName> split_target(std::string_view target) {
  std::size_t last_start = std::string_view::npos;
  std::size_t last_length = 0;
  bool first = true;
  std::size_t i = 0;
  while (i < target.size()) {
    if (target[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = target.find('/', i);
    if (end == std::string_view::npos) end = target.size();
    std::string_view component = target.substr(i, end - i);
    // A first "." is kept so that "./" ends up rejected below, while "a/." still yields "a". For
    // "a/./b/" the result is dir "a/./" and name "b".
    if (first || component != ".") {
      last_start = i;
      last_length = component.size();
    }
    first = false;
    i = end;
  }
  if (last_start == std::string_view::npos) return std::nullopt;
  std::string_view name = target.substr(last_start, last_length);
  if (name == "." || name == "..") return std::nullopt;
  return TargetName{target.substr(0, last_start), name};
}

IoError invalid_path() { return IoError(IoErrorKind::InvalidInput, "Invalid file path"); }

IoResult<std::string> temp_name(std::string_view name) { return temp_path_in("", name); }

std::string choose_temp_dir(std::string_view shm_dir, const PathBase& base) {
  if (query_metadata(shm_dir, base)) return std::string(shm_dir);
  // A TMPDIR that is set but empty is returned as it is, which makes the temporary path a bare
  // relative name.
  if (const char* tmpdir = std::getenv("TMPDIR")) return tmpdir;
  return "/tmp";
}

IoResult<std::string> temp_output_path(std::string_view target) {
  return temp_output_path(target, "/dev/shm");
}

IoResult<std::string> temp_output_path(std::string_view target, std::string_view shm_dir) {
  auto split = split_target(target);
  if (!split) return invalid_path();
  return temp_path_in(choose_temp_dir(shm_dir, PathBase()), split->name);
}

}  // namespace bindelta
