// Where an output goes, resolved once.
//
// The target's directory is opened when the target is resolved, and every
// later step (the checks, the staging beside it, the link, the rename)
// works through that descriptor, never through the name again.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "io/file.h"

namespace bindelta {

// The target's directory, held open, and the target's last component in it
// as it was written. Used by one thread at a time.
class OutputTarget {
 public:
  // Resolves `target` (a relative one against `base`). Fails with
  // "Invalid file path" when it names no file (see temp_output_path) or
  // ends in a "." component ("dir/."); with the NUL-byte error when it holds
  // a NUL; with the system error when its directory cannot be opened
  // (missing, not a directory, no search permission).
  static IoResult<OutputTarget> resolve(std::string_view target, const PathBase& base = {});

  OutputTarget(OutputTarget&&) noexcept = default;
  OutputTarget& operator=(OutputTarget&&) noexcept = default;

  // The target as the caller gave it.
  const std::string& path() const { return path_; }
  // The target's file name, for temporary names.
  const std::string& name() const { return name_; }
  int dir_fd() const { return dir_.get(); }
  const std::string& entry() const { return entry_; }
  // The target's directory as text ("" or ending in "/"), for showing
  // where a file beside the target is.
  std::string dir_text() const { return path_.substr(0, path_.size() - entry_.size()); }

  // Nothing when a rename may replace what is at the target now. "Path is
  // not a file: " and the target when it is (after links) a device, a FIFO
  // or a socket, or a link to a process's descriptor ("/dev/stdout",
  // "/dev/fd/1", "/proc/self/fd/1"): a rename would destroy them. The error
  // the rename would give when the target is a directory (EISDIR) or ends
  // in "/" (ENOTDIR).
  IoResult<> check() const;

 private:
  friend class StagedOutput;
  OutputTarget() = default;

  std::string path_;
  FileHandle dir_;     // O_PATH
  std::string entry_;  // the last component, trailing slashes kept
  std::string name_;
};

}  // namespace bindelta
