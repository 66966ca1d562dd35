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
// Temporary files are readable and writable by their owner only for their
// whole life; only the file that is renamed onto the target gets 0666
// reduced by the process umask, just before the rename, so the target ends
// with the usual mode and no staged byte is ever readable by others.
//
// When the temporary directory cannot take the file (it cannot be created
// there, or a write finds the file system full), the output is staged in
// the target's own directory instead, with what was written so far moved
// along. A file staged in the target's directory, and the copy made there
// when the temporary directory is on another file system, is an unnamed
// file (O_TMPFILE) where the file system allows it, linked under a
// temporary name only at the move: a process killed before then leaves
// nothing in the target's directory.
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
  // The size of the file as the system has it (without what is buffered).
  IoResult<std::uint64_t> file_size() const;

  // What the writer does when a system write finds the file system full
  // (ENOSPC, EDQUOT): `relocate` moves the file's contents elsewhere and
  // returns the descriptor of the new file, open at its end, and the write
  // goes on there. It is tried once; its failure reports the full file
  // system.
  using Relocation = std::function<IoResult<FileHandle>()>;
  void on_full(Relocation relocate) { relocate_ = std::move(relocate); }

 private:
  OutputWriter(FileHandle file, std::unique_ptr<std::uint8_t[]> buffer, WriteFunction write);
  void release();
  // The one write loop: hands all of `data` to the system, repeating
  // interrupted calls; the count written goes to `written` as it grows.
  IoResult<> write_fully(ByteSpan data, const char* accepted_nothing, std::size_t& written);

  FileHandle file_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kOutputBufferSize bytes
  std::size_t len_ = 0;                     // bytes buffered, from the front
  WriteFunction write_;
  Relocation relocate_;
};

// Nothing when an output may be written to `target`; "Path is not a file: "
// and the target when it is (after links) a device, a FIFO or a socket,
// which a rename would destroy. With `directory_too`, also the system error
// when the target's directory is missing or not a directory. A target
// holding a NUL byte passes; the later steps report it.
IoResult<> check_output_path(std::string_view target, bool directory_too = false);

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
  // A fresh temporary file for `target` (see temp_output_path), with a new
  // suffix when the name turns out to be taken (a bounded number of times);
  // in the target's own directory when the temporary directory cannot take
  // it. `shm_dir` is tried in place of "/dev/shm" (for tests).
  static IoResult<StagedOutput> create(std::string_view target);
  static IoResult<StagedOutput> create(std::string_view target, std::string_view shm_dir);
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

  // Flushes the file, gives it the mode 0666 reduced by the umask and
  // renames it onto `target`, replacing whatever is there (a symbolic link
  // is replaced, not followed) in one step. When the two are on different
  // file systems the file is copied into a second staged output in the
  // target's directory, which is then moved onto the target; that second
  // file never outlives the call. Right before the rename the target is
  // checked again (check_output_path). On success nothing remains at
  // `path()`; on failure the error is returned, the target is as it was,
  // and the file is left for the destructor to remove.
  //
  // `control`, when given, is polled between the pieces of a copy (a
  // stopped one fails with `aborted()`, the target untouched) and hears how
  // many bytes have been copied, as the current phase's done.
  IoResult<> move_into_place(std::string_view target, Control* control = nullptr);

  // Where a staged file is, and what it needs to move elsewhere.
  struct Spot {
    std::string path;        // empty: an unnamed file
    std::string target_dir;  // the target's directory, "" for the current one
    std::string name;        // the target's file name
    bool in_target_dir = false;
  };

 private:
  StagedOutput(std::unique_ptr<Spot> spot, OutputWriter writer);
  // move_into_place; `may_copy` is false for the copy itself.
  IoResult<> place(std::string_view target, bool may_copy, Control* control);
  void watch_for_full();

  std::unique_ptr<Spot> spot_;
  OutputWriter writer_;
  bool placed_ = false;  // nothing left at the path to remove
};

}  // namespace bindelta
