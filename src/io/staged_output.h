// A staged output: the one owner of the file an output is written into
// before it is renamed onto its target (see io/output.h for where it is
// staged and why).
//
// Used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/control.h"
#include "common/error.h"
#include "io/file.h"
#include "io/output_target.h"
#include "io/output_writer.h"

namespace bindelta {

class StagedOutput {
 public:
  // A fresh staged file for `target`: unnamed where the file system allows
  // it, otherwise under a temporary name (see temp_output_path), with a new
  // suffix when the name turns out to be taken (a bounded number of times).
  // It is made in the temporary directory when that is on the target's file
  // system, and in the target's own directory when it is not (or cannot be
  // opened); when the first of the two cannot take the file, the other
  // does. When neither can, the error is the target directory's. `shm_dir`
  // is tried in place of "/dev/shm" (for tests); a relative TMPDIR is
  // resolved against `base`.
  static IoResult<StagedOutput> create(const OutputTarget& target, std::string_view shm_dir = "/dev/shm",
                                       const PathBase& base = {});
  // A new file at exactly `path`, created exclusively (never opening an
  // existing file nor following a symbolic link there), owner read and
  // write only. `write` replaces the writer's system write (for tests).
  static IoResult<StagedOutput> create_at(std::string path, WriteFunction write = {});

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  // Releases the writer (closing the file), then removes the file unless it
  // was moved into place. Failures are ignored.
  ~StagedOutput();

  // Where the file is; empty for an unnamed file.
  const std::string& path() const { return spot_->path; }
  OutputWriter& writer() { return writer_; }

  // The mode a placed output gets when none is asked for: 0666 reduced by
  // the process umask.
  static constexpr int kUsualMode = -1;

  // Flushes the file and renames it onto the target, replacing whatever is
  // there (a symbolic link is replaced, not followed) in one step; then
  // gives it `mode` (permission bits up to 07777, or kUsualMode) through
  // its descriptor. When the file is on another file system than the
  // target's directory it is first copied into a second staged file there;
  // that one never outlives the call. Right before the rename the target
  // is checked again (OutputTarget::check). On failure the error is
  // returned, the target is as it was, and the file is left for the
  // destructor to remove; the one exception is a failure of the final
  // chmod, which is reported with the output already in place (with its
  // owner's bits of `mode` only).
  //
  // `control`, when given, is polled between the pieces of a copy (a
  // stopped one fails with `aborted()`, the target untouched) and hears how
  // many bytes have been copied, as the current phase's done.
  IoResult<> move_into_place(const OutputTarget& target, Control* control = nullptr, int mode = kUsualMode);
  // The same for a target resolved now.
  IoResult<> move_into_place(std::string_view target, Control* control = nullptr, int mode = kUsualMode);

  // Where a staged file is, and what it needs to move elsewhere.
  struct Spot {
    FileHandle dir;          // the directory the file is in (O_PATH)
    std::string dir_text;    // that directory as text, for path()
    std::string name_in_dir; // empty: an unnamed file
    std::string path;        // dir_text joined with name_in_dir; empty when unnamed
    FileHandle target_dir;   // the target's directory (O_PATH), where it may move
    std::string target_dir_text;
    FileHandle temp_dir;     // the temporary directory (O_PATH); none when it cannot be opened
    std::string temp_dir_text;
    std::string name;        // the target's file name
    bool in_target_dir = false;
  };

 private:
  StagedOutput(std::unique_ptr<Spot> spot, OutputWriter writer);
  // move_into_place; `may_copy` is false for the copy itself.
  IoResult<> place(const OutputTarget& target, bool may_copy, Control* control, int mode);
  // The placing of a copy of the file `from` made in the target's directory.
  IoResult<> place_copy(const OutputTarget& target, int from, Control* control, int mode);
  void watch_for_full();

  std::unique_ptr<Spot> spot_;
  OutputWriter writer_;
  bool placed_ = false;  // nothing left at the path to remove
};

}  // namespace bindelta
