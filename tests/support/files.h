// Looking at what the operations left in a directory.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace bindelta::testing_support {

// Entries of `dir` whose names begin with `prefix`; none when `dir` cannot
// be read.
inline std::vector<std::string> entries(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

}  // namespace bindelta::testing_support
