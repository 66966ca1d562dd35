// What the tests of the staged output share (output_writer_test.cpp,
// output_names_test.cpp, staged_output_test.cpp, output_target_test.cpp):
// a scratch directory, whole-file reads and writes, TMPDIR and the umask set
// for one test, and target names of this process's own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/random.h"

namespace bindelta::testing_support {

inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint64_t seed = 1) {
  Rng rng(seed);
  return random_bytes(rng, size);
}

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_whole(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A directory of its own under the current directory (the ordinary disk when
// the tests run from the build tree), removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::current_path() / "bindelta_output_XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets or unsets TMPDIR for one test and puts the old value back.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(std::optional<std::string> value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) ::setenv("TMPDIR", value->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  ~TmpdirOverride() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

class UmaskOverride {
 public:
  explicit UmaskOverride(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskOverride() { ::umask(old_); }

 private:
  mode_t old_;
};

// Entries of `dir` whose names begin with `prefix`.
inline std::vector<std::string> entries_with_prefix(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Target file names of this process begin with this, so that temporary files
// a failing test leaves in /dev/shm can be told from anyone else's.
inline std::string name_marker() { return "bindelta-test-" + std::to_string(::getpid()) + "-"; }

// A target file name no other test or process uses.
inline std::string unique_name(std::string_view stem) {
  static int counter = 0;
  return name_marker() + std::string(stem) + "-" + std::to_string(++counter);
}

}  // namespace bindelta::testing_support
