// Atomic output files.
//
// An operation never writes its result straight to the path it was given. It
// writes into a temporary file, created exclusively under an unpredictable
// name in the temporary directory ("/dev/shm" when it exists, else $TMPDIR,
// else "/tmp"), and renames that file onto the target once it is complete.
// The target therefore either keeps its earlier state or holds the whole
// output.
//
// `StagedOutput` is the one owner of such a file: its path, its descriptor
// and the 64 KiB buffer in front of it (an `OutputWriter`). Write through
// `writer()`, then `move_into_place`; a staged output that was not moved into
// place closes and removes its file when it is released.
//
// A staged file is readable and writable by its owner only until it has
// been renamed onto the target; only then, through the descriptor that is
// still open, does it get its final mode (0666 reduced by the process
// umask, or the mode the caller asked for). So no other user can read a
// staged byte in any placement, and a mode, set-user-ID bits included,
// lands on the file that was written, never on whatever another user put
// at the target's name meanwhile.
//
// A staged file is an unnamed file (O_TMPFILE) where the file system allows
// it, in the temporary directory as well as in the target's, and is linked
// under a temporary name in the target's directory only at the move: nobody
// can remove it from under a running operation, and a process killed before
// the move leaves nothing behind. Where the file system has no unnamed
// files it is created under a fresh temporary name.
//
// When the temporary directory cannot take the file (it cannot be created
// there, or a write finds the file system full), the output is staged in
// the target's own directory instead, with what was written so far moved
// along. When the temporary directory is on another file system than the
// target, the file is copied into a second one in the target's directory.
//
// The target's directory is opened once, when the target is resolved
// (`OutputTarget`), and every later step (the checks, the link, the
// rename) works through that descriptor, never through the name again.
//
// Both types are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "io/file.h"

namespace bindelta {

inline constexpr std::size_t kOutputBufferSize = 65536;

// The system write the writer uses: the count accepted, or -1 with errno set.
// Replaceable so that tests can make a chosen call fail, be interrupted or
// accept less.
using WriteFunction = std::function<std::ptrdiff_t(int fd, const void* data, std::size_t size)>;

// An open output file behind a 64 KiB buffer. Owns the descriptor and the
// buffer. Invariant: the buffered bytes follow, in the output, the bytes
// already handed to the system. Interrupted system writes are repeated.
//
// Releasing a writer makes one flush attempt when bytes are buffered,
// ignoring its result, then closes the descriptor without reporting an error
// (`close` reports both). A moved-from writer owns nothing.
class OutputWriter final : public ByteSink {
 public:
  // A writer over any open descriptor, with an empty buffer. `write`
  // defaults to the system's write(2). Fails only when the buffer cannot be
  // allocated (the descriptor is closed then).
  static IoResult<OutputWriter> over(FileHandle file, WriteFunction write = {});

  OutputWriter(OutputWriter&& other) noexcept;
  OutputWriter& operator=(OutputWriter&& other) noexcept;
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;
  ~OutputWriter() override;

  // Writes all of `data`: buffered when it fits, otherwise after a flush
  // either buffered or (64 KiB or more) handed to the system directly. A
  // system write that accepts nothing fails with "failed to write whole
  // buffer" (WriteZero).
  IoResult<> write_all(ByteSpan data) override;
  // Hands the buffered bytes to the system. A system write that accepts
  // nothing fails with "failed to write the buffered data" (WriteZero). On
  // failure the bytes already written leave the buffer and the rest stays at
  // its front. Nothing is synced to the storage device.
  IoResult<> flush();
  // Flushes, then closes the descriptor, reporting a failed close (a write
  // the system accepted may be lost behind it). The writer owns nothing
  // afterwards, whatever the outcome.
  IoResult<> close();

  std::size_t buffered() const { return len_; }
  int fd() const { return file_.get(); }
  const FileHandle& file_handle() const { return file_; }
  // The size of the file as the system has it (without what is buffered).
  IoResult<std::uint64_t> file_size() const;

  // What the writer does when a system write finds the file system full
  // (ENOSPC, EDQUOT): `relocate` moves the file's contents elsewhere and
  // returns the descriptor of the new file, open at its end, and the write
  // goes on there. It is tried once; its failure reports the full file
  // system.
  // `relocate` is given the descriptor of the file as it is.
  using Relocation = std::function<IoResult<FileHandle>(int fd)>;
  void on_full(Relocation relocate) { relocate_ = std::move(relocate); }

 private:
  OutputWriter(FileHandle file, std::unique_ptr<std::uint8_t[]> buffer, WriteFunction write);
  void release();
  // Hands all of `data` to the system through the one write loop, moving
  // to the relocated file once when the file system is full; the count
  // written goes to `written` as it grows.
  IoResult<> write_fully(ByteSpan data, const char* accepted_nothing, std::size_t& written);

  FileHandle file_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kOutputBufferSize bytes
  std::size_t len_ = 0;                     // bytes buffered, from the front
  WriteFunction write_;
  Relocation relocate_;
};

// Where an output goes, resolved once: the target's directory, held open,
// and the target's last component in it as it was written.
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

// The temporary path for `target`: the temporary directory, a "/" unless the
// directory is empty or already ends in one, then "bsdiff_", the target's
// file name and a fresh random suffix. The directory is chosen afresh at
// every call and is neither created nor examined further.
//
// Fails with "Invalid file path" (InvalidInput) when the target has no file
// name: it is empty, only slashes, "." or "./", or ends in "..". A file name
// too long for the whole temporary name to fit within NAME_MAX is shortened
// (at a character boundary) just enough to fit; nothing else is altered.
IoResult<std::string> temp_output_path(std::string_view target);
// The same with `shm_dir` tried in place of "/dev/shm" (for tests).
IoResult<std::string> temp_output_path(std::string_view target, std::string_view shm_dir);

class StagedOutput {
 public:
  // A fresh staged file for `target`: unnamed where the file system allows
  // it, otherwise under a temporary name (see temp_output_path), with a new
  // suffix when the name turns out to be taken (a bounded number of times);
  // in the target's own directory when the temporary directory cannot take
  // it. `shm_dir` is tried in place of "/dev/shm" (for tests); a relative
  // TMPDIR is resolved against `base`.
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
