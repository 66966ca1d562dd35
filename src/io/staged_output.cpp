#include "io/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "io/file_system.h"
#include "io/output_names.h"
#include "io/staging_dir.h"
#include "io/system_call.h"

namespace bindelta {

namespace {

// The process umask, read without changing it.
mode_t current_umask() {
  const int fd = retry_on_eintr([] { return file_system().openat(AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC, 0); });
  if (fd >= 0) {
    FileHandle file(fd);
    std::string status;
    char chunk[4096];
    for (;;) {
      auto n = read_some(fd, MutableByteSpan(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk));
      if (!n || *n == 0) break;
      status.append(chunk, *n);
    }
    std::size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      const char* p = status.c_str() + at + 7;
      char* end = nullptr;
      unsigned long mask = std::strtoul(p, &end, 8);
      if (end != p) return static_cast<mode_t>(mask & 0777);
    }
  }
  // Without /proc the mask can only be read by setting it. Setting the most
  // restrictive mask for that instant errs, for files other threads create
  // meanwhile, on the side of fewer permissions.
  mode_t mask = ::umask(0777);
  ::umask(mask);
  return mask;
}

mode_t output_mode(int mode) {
  if (mode == StagedOutput::kUsualMode) return 0666 & ~current_umask();
  return static_cast<mode_t>(mode) & 07777;
}

}  // namespace

StagedOutput::StagedOutput(std::unique_ptr<Spot> spot, OutputWriter writer)
    : spot_(std::move(spot)), writer_(std::move(writer)) {}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : spot_(std::move(other.spot_)),
      writer_(std::move(other.writer_)),
      placed_(std::exchange(other.placed_, true)) {}

StagedOutput::~StagedOutput() {
  if (placed_ || !spot_) return;
  // Closed before it is removed, so that nothing writes to it any more.
  { OutputWriter released = std::move(writer_); }
  remove_at(spot_->dir.get(), spot_->name_in_dir);
}

namespace {

using Spot = StagedOutput::Spot;

// `dir_text` joined with `name`, as path() shows it.
std::string joined(const std::string& dir_text, const std::string& name) {
  if (name.empty()) return {};
  std::string path = dir_text;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + name;
}

// The target's directory, or the temporary one.
const FileHandle& dir_of(const Spot& spot, bool in_target) { return in_target ? spot.target_dir : spot.temp_dir; }

// Makes the file `name_in_dir`, just made in the target's directory
// (`in_target`) or in the temporary one, the staged file of `spot`. On
// failure that file is removed and `spot` is as it was.
IoResult<> settle(Spot& spot, bool in_target, std::string name_in_dir) {
  auto dir = duplicate(dir_of(spot, in_target));
  if (!dir) {
    remove_at(dir_of(spot, in_target).get(), name_in_dir);
    return std::move(dir).error();
  }
  spot.dir = std::move(dir).value();
  spot.dir_text = in_target ? spot.target_dir_text : spot.temp_dir_text;
  spot.name_in_dir = std::move(name_in_dir);
  spot.path = joined(spot.dir_text, spot.name_in_dir);
  spot.in_target_dir = in_target;
  return ok();
}

}  // namespace

IoResult<StagedOutput> StagedOutput::create(const OutputTarget& target, std::string_view shm_dir,
                                            const PathBase& base) {
  auto spot = std::make_unique<Spot>();
  BD_ASSIGN(spot->target_dir, duplicate(target.dir_));
  spot->target_dir_text = target.dir_text();
  spot->name = target.name();
  spot->temp_dir_text = choose_temp_dir(shm_dir, base);
  if (auto dir = open_dir(base.at(), spot->temp_dir_text)) spot->temp_dir = std::move(dir).value();

  // Staged in the temporary directory when it is on the target's file
  // system (and mount), where a rename takes the file onto the target;
  // otherwise in the target's own directory, so that the output is written
  // once and renamed, rather than written to another file system (memory,
  // for /dev/shm) and copied from there.
  const bool target_first =
      !spot->temp_dir.valid() || !on_one_mount(spot->temp_dir.get(), spot->target_dir.get());
  bool in_target = target_first;
  auto made = open_in_dir(dir_of(*spot, in_target).get(), spot->name);
  if (!made && spot->temp_dir.valid()) {
    // The other directory takes it. When neither can, the error is the
    // target directory's, the one the move would meet there too.
    auto other = open_in_dir(dir_of(*spot, !in_target).get(), spot->name);
    if (other) {
      made = std::move(other);
      in_target = !in_target;
    } else if (!in_target) {
      made = std::move(other);
    }
  }
  if (!made) return std::move(made).error();
  NewFile file = std::move(made).value();
  BD_TRY(settle(*spot, in_target, std::move(file.name)));
  auto writer = OutputWriter::over(std::move(file.file));
  if (!writer) {
    remove_at(spot->dir.get(), spot->name_in_dir);
    return std::move(writer).error();
  }
  StagedOutput staged(std::move(spot), std::move(writer).value());
  // A full file system sends the file to the other directory: from the
  // temporary directory to the target's, and from the target's to the
  // temporary one when the target's was the first choice (the file is
  // then copied back at the move, as a file staged there from the start
  // would be).
  if (staged.spot_->temp_dir.valid() && (!in_target || target_first)) staged.watch_for_full();
  return staged;
}

IoResult<StagedOutput> StagedOutput::create_at(std::string path, WriteFunction write) {
  const std::size_t slash = path.rfind('/');
  auto spot = std::make_unique<Spot>();
  spot->dir_text = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  spot->name_in_dir = slash == std::string::npos ? path : path.substr(slash + 1);
  BD_ASSIGN(spot->dir, open_dir(AT_FDCWD, spot->dir_text));
  BD_ASSIGN(FileHandle file, open_exclusive(spot->dir.get(), spot->name_in_dir));
  auto writer = OutputWriter::over(std::move(file), std::move(write));
  if (!writer) {
    remove_at(spot->dir.get(), spot->name_in_dir);
    return std::move(writer).error();
  }
  spot->path = std::move(path);
  return StagedOutput(std::move(spot), std::move(writer).value());
}

void StagedOutput::watch_for_full() {
  Spot* spot = spot_.get();
  writer_.on_full([spot](int current) -> IoResult<FileHandle> {
    // What was written so far moves into a new file in the other
    // directory, and the writing goes on there.
    const bool to_target = !spot->in_target_dir;
    const int to = dir_of(*spot, to_target).get();
    BD_ASSIGN(NewFile file, open_in_dir(to, spot->name));
    auto copied = copy_file_to(current, file.file.get());
    if (!copied) {
      remove_at(to, file.name);
      return std::move(copied).error();
    }
    remove_at(spot->dir.get(), spot->name_in_dir);
    BD_TRY(settle(*spot, to_target, std::move(file.name)));
    return std::move(file.file);
  });
}

IoResult<> StagedOutput::move_into_place(const OutputTarget& target, Control* control, int mode) {
  return place(target, true, control, mode);
}

IoResult<> StagedOutput::move_into_place(std::string_view target, Control* control, int mode) {
  BD_ASSIGN(OutputTarget resolved, OutputTarget::resolve(target));
  return place(resolved, true, control, mode);
}

IoResult<> StagedOutput::place(const OutputTarget& target, bool may_copy, Control* control, int mode) {
  BD_TRY(writer_.flush());
  BD_TRY(target.check());
  const mode_t final_mode = output_mode(mode);

  // A file on another file system than the target's directory is copied
  // there. An unnamed one gets a name in the target's directory, which is
  // part of the move and fails as the move would (a failure of the link
  // reads as the rename's); EXDEV there means two mounts of one file
  // system, and a copy after all.
  bool across = false;
  if (may_copy && !spot_->in_target_dir) {
    struct stat file_st {}, dir_st {};
    across = file_system().fstat(writer_.fd(), &file_st) == 0 && file_system().fstat(target.dir_fd(), &dir_st) == 0 &&
             file_st.st_dev != dir_st.st_dev;
  }
  if (!across && spot_->name_in_dir.empty()) {
    auto linked = link_unnamed(writer_.fd(), target.dir_fd(), spot_->name);
    if (linked) {
      BD_ASSIGN(FileHandle dir, duplicate(target.dir_));
      spot_->dir = std::move(dir);
      spot_->dir_text = target.path().substr(0, target.path().size() - target.entry().size());
      spot_->name_in_dir = std::move(linked).value();
      spot_->path = joined(spot_->dir_text, spot_->name_in_dir);
      spot_->in_target_dir = true;
    } else if (linked.error().os_code() == EXDEV && may_copy) {
      across = true;
    } else if (linked.error().os_code() != 0) {
      return IoError::from_errno(linked.error().os_code(), "rename");
    } else {
      return std::move(linked).error();
    }
  }

  if (!across) {
    // The descriptor stays open past the rename, for the final mode. Until
    // then the file keeps its owner's bits only, so that nobody else can
    // open it while it is reachable by a name.
    BD_ASSIGN(FileHandle kept, duplicate(writer_.file_handle()));
    if (file_system().fchmod(kept.get(), final_mode & 0700) != 0) return IoError::last_os_error("fchmod");
    BD_TRY(writer_.close());
    BD_TRY(target.check());
    if (file_system().renameat(spot_->dir.get(), spot_->name_in_dir.c_str(), target.dir_fd(), target.entry().c_str()) == 0) {
      placed_ = true;
      if (file_system().fchmod(kept.get(), final_mode) != 0) return IoError::last_os_error("fchmod");
      return ok();
    }
    if (errno != EXDEV || !may_copy) return IoError::last_os_error("rename");
    // Two file systems after all: the kept descriptor reads it for the copy.
    return place_copy(target, kept.get(), control, mode);
  }
  return place_copy(target, writer_.fd(), control, mode);
}

IoResult<> StagedOutput::place_copy(const OutputTarget& target, int from, Control* control, int mode) {
  // A copy in the target's own directory, moved onto the target; this file
  // is removed once the copy is in place.
  auto spot = std::make_unique<Spot>();
  BD_ASSIGN(NewFile file, open_in_dir(target.dir_fd(), target.name()));
  BD_ASSIGN(spot->dir, duplicate(target.dir_));
  spot->name_in_dir = std::move(file.name);
  spot->name = target.name();
  spot->in_target_dir = true;
  auto writer = OutputWriter::over(std::move(file.file));
  if (!writer) {
    remove_at(spot->dir.get(), spot->name_in_dir);
    return std::move(writer).error();
  }
  StagedOutput copy(std::move(spot), std::move(writer).value());
  BD_TRY(copy_file_to(from, copy.writer().fd(), control));
  BD_TRY(copy.place(target, false, nullptr, mode));
  { OutputWriter released = std::move(writer_); }
  remove_at(spot_->dir.get(), spot_->name_in_dir);
  placed_ = true;
  return ok();
}

}  // namespace bindelta
