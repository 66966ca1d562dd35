#include "io/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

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

// `dir_text` joined with `name`, as path() shows it.
std::string joined(const std::string& dir_text, const std::string& name) {
  if (name.empty()) return {};
  std::string path = dir_text;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + name;
}

}  // namespace

IoResult<StagedOutput> StagedOutput::create(const OutputTarget& target, std::string_view shm_dir,
                                            const PathBase& base) {
  BD_ASSIGN(FileHandle target_dir, duplicate(target.dir_));
  auto spot = std::make_unique<Spot>();
  spot->name = target.name();
  std::string temp_dir = choose_temp_dir(shm_dir, base);
  auto dir = open_dir(base.at(), temp_dir);
  std::optional<NewFile> file;
  if (dir) {
    auto made = open_in_dir(dir->get(), spot->name);
    if (made) {
      file = std::move(made).value();
      spot->dir = std::move(dir).value();
      spot->dir_text = std::move(temp_dir);
    }
  }
  if (!file) {
    // The temporary directory cannot take it: the target's own directory can.
    BD_ASSIGN(NewFile made, open_in_dir(target_dir.get(), spot->name));
    file = std::move(made);
    BD_ASSIGN(spot->dir, duplicate(target_dir));
    spot->dir_text = target.path().substr(0, target.path().size() - target.entry().size());
    spot->in_target_dir = true;
  }
  spot->name_in_dir = std::move(file->name);
  spot->path = joined(spot->dir_text, spot->name_in_dir);
  spot->target_dir = std::move(target_dir);
  auto writer = OutputWriter::over(std::move(file->file));
  if (!writer) {
    remove_at(spot->dir.get(), spot->name_in_dir);
    return std::move(writer).error();
  }
  StagedOutput staged(std::move(spot), std::move(writer).value());
  if (!staged.spot_->in_target_dir) staged.watch_for_full();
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
    // What was written so far moves into a new file in the target's
    // directory, and the writing goes on there.
    BD_ASSIGN(NewFile file, open_in_dir(spot->target_dir.get(), spot->name));
    auto copied = copy_file_to(current, file.file.get());
    if (!copied) {
      remove_at(spot->target_dir.get(), file.name);
      return std::move(copied).error();
    }
    remove_at(spot->dir.get(), spot->name_in_dir);
    BD_ASSIGN(FileHandle dir, duplicate(spot->target_dir));
    spot->dir = std::move(dir);
    spot->dir_text.clear();
    spot->name_in_dir = std::move(file.name);
    spot->path = spot->name_in_dir;
    spot->in_target_dir = true;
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
