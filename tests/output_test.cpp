/*
 * Checks the way of an output from the first byte written to the finished file. Bytes pass through
 * a writer with a buffer of 65536 bytes, which a scripted system write replaces where short,
 * interrupted or failing calls are needed. A staged output owns such a writer and a temporary
 * file, and moving it into place puts that file where the target's name is; releasing it unmoved
 * removes the file. Because the tests change TMPDIR and the umask, which belong to the whole
 * process, small guard objects put the old values back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "io/output.h"
#include "support/random.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The same size and seed give the same bytes again, so a test can compute the expected content a
// second time instead of keeping it. Different seeds keep swapped spans from going unnoticed.
std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint64_t seed = 1) {
  Rng rng(seed);
  return random_bytes(rng, size);
}

// A file that can't be opened gives an empty string, just like an empty file, so a comparison only
// proves that the file exists when the expected content is not empty.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_whole(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A directory of its own under the current directory (the ordinary disk when
// the tests run from the build tree), removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the X characters in the string it is given, so the string must be writable
    // and holds the real name afterwards.
    std::string templ = (fs::current_path() / "bindelta_output_XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~ScratchDir() {
    // With an error code remove_all reports failures there instead of throwing, and an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Returns a string, not a path, so that the result can be joined to other text and used directly
  // as a target.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Sets or unsets TMPDIR for one test and puts the old value back.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(std::optional<std::string> value) {
    // The value is copied before setenv runs, since the pointer from getenv may not outlive a
    // change. A variable that was unset stays nullopt and is unset again later, not left empty.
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

// umask sets the new mask and returns the one before, so the constructor does both in one call.
// The mask holds for the whole process, so it must be put back even when a test stops early.
class UmaskOverride {
 public:
  explicit UmaskOverride(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskOverride() { ::umask(old_); }

 private:
  mode_t old_;
};

// Entries of `dir` whose names begin with `prefix`.
std::vector<std::string> entries_with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  // Looks only at the directory itself, not below it, and throws if the directory does not exist.
  // The order of the names is whatever the file system gives.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Target file names of this process begin with this, so that temporary files
// a failing test leaves in /dev/shm can be told from anyone else's.
std::string name_marker() { return "bindelta-test-" + std::to_string(::getpid()) + "-"; }

// A target file name no other test or process uses.
std::string unique_name(std::string_view stem) {
  // The counter tells apart the names made in one process, and the process id in the marker those
  // of different processes.
  static int counter = 0;
  return name_marker() + std::string(stem) + "-" + std::to_string(++counter);
}

// ---------------------------------------------------------------------------
// The writer's buffer, over a scripted system write.

// Each call takes the next scripted step, then accepts everything once the
// script is used up. A step either fails with an errno or accepts at most a
// number of bytes.
struct FakeSystem {
  // The defaults describe a call that takes all it is offered. {0, 300} takes at most 300 bytes,
  // and {EINTR} fails without taking any.
  struct Step {
    int error = 0;
    std::size_t limit = SIZE_MAX;
  };
  std::deque<Step> script;
  std::vector<std::size_t> calls;  // the size offered to each call
  // Holds only the bytes that were accepted, in the order of the calls, so it is what a real file
  // would contain.
  std::string written;

  // The function keeps a pointer to this object, which must therefore outlive the writer. The
  // tests declare the system first, so the writer goes first and can still make its last flush on
  // release.
  WriteFunction function() {
    return [this](int, const void* data, std::size_t size) -> std::ptrdiff_t {
      // Recorded before the step is looked at, so calls that fail are counted as well.
      calls.push_back(size);
      Step step;
      if (!script.empty()) {
        step = script.front();
        script.pop_front();
      }
      // Mirrors the system's write: -1 is returned and the reason is left in errno.
      if (step.error != 0) {
        errno = step.error;
        return -1;
      }
      // With a limit of 0 the call succeeds but takes nothing.
      std::size_t n = std::min(size, step.limit);
      written.append(static_cast<const char*>(data), n);
      return static_cast<std::ptrdiff_t>(n);
    };
  }
};

OutputWriter fake_writer(FakeSystem& system) {
  // The empty handle has no descriptor behind it; the bytes go to the fake system alone.
  auto writer = OutputWriter::over(FileHandle(), system.function());
  EXPECT_TRUE(writer);
  return std::move(writer).value();
}

struct BufferCase {
  const char* name;
  std::vector<std::size_t> spans;        // handed over one after another
  std::vector<std::size_t> system_calls;  // sizes the system sees, final flush included
};

// A span that no longer fits sends out what is buffered first, and one as large as the buffer is
// not copied into it. Of 200 spans of 1000 bytes, 65 fit; the 66th would make 66000, so 65000 go
// out, three times over, and 5000 are left for the flush. With spans of 4096, 16 fill the buffer
// exactly, and it is written only when the 17th arrives.
TEST(OutputWriterBuffer, SpansReachTheSystemInOrderAndInTheRightCalls) {
  const std::vector<BufferCase> cases = {
      {"short span waits for the flush", {100, 200}, {300}},
      {"buffer-sized span goes straight through", {65536}, {65536}},
      {"buffer-sized span after a short one", {10, 65536}, {10, 65536}},
      {"one byte short of the buffer is buffered", {65535}, {65535}},
      {"filling the buffer exactly needs no call", {65535, 1}, {65536}},
      {"one byte more flushes the full buffer", {65535, 1, 1}, {65536, 1}},
      {"small writes crossing the boundary", std::vector<std::size_t>(200, 1000),
       {65000, 65000, 65000, 5000}},
      {"writes dividing the buffer", std::vector<std::size_t>(33, 4096), {65536, 65536, 4096}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    OutputWriter writer = fake_writer(system);
    std::string expected;
    unsigned seed = 0;
    for (std::size_t size : c.spans) {
      // A new seed for each span makes the contents differ, so spans written in the wrong order
      // would be noticed.
      auto bytes = pattern_bytes(size, ++seed);
      expected += as_string(bytes);
      ASSERT_TRUE(writer.write_all(bytes));
    }
    // The end of the data may still be in the buffer, so calls and content are complete only after
    // this.
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(writer.buffered(), 0u);
    EXPECT_EQ(system.calls, c.system_calls);
    EXPECT_EQ(system.written, expected);
  }
}

TEST(OutputWriterBuffer, LargeSpanAcceptedInPartAndInterrupted) {
  // Write-all keeps going, and repeats an interrupted call.
  auto bytes = pattern_bytes(100000);
  FakeSystem system;
  // Of 100000 bytes the first call takes 30000. The offer of 70000 is interrupted and made again,
  // taking 30000, then 30000 of 40000 go. The script is used up by then, so the last 10000 are
  // taken whole.
  system.script = {{0, 30000}, {EINTR}, {0, 30000}, {0, 30000}};
  OutputWriter writer = fake_writer(system);
  ASSERT_TRUE(writer.write_all(bytes));
  EXPECT_EQ(system.calls, (std::vector<std::size_t>{100000, 70000, 70000, 40000, 10000}));
  EXPECT_EQ(system.written, as_string(bytes));
}

TEST(OutputWriterBuffer, FailedFlushKeepsTheUnwrittenRestAtTheFront) {
  FakeSystem system;
  // The flush offers 1000 bytes and 300 are taken. The offer of 700 is interrupted, and its
  // repetition fails for lack of space, so 700 bytes stay in the buffer.
  system.script = {{0, 300}, {EINTR}, {ENOSPC}};
  OutputWriter writer = fake_writer(system);
  auto bytes = pattern_bytes(1000);
  ASSERT_TRUE(writer.write_all(bytes));
  auto failed = writer.flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ(writer.buffered(), 700u);
  // More data queues behind the rest; the output stays in order.
  auto more = pattern_bytes(50, 2);
  ASSERT_TRUE(writer.write_all(more));
  // The script is empty now, so the system takes everything: first the 700 bytes left over, then
  // the 50 new ones.
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(system.written, as_string(bytes) + as_string(more));
}

TEST(OutputWriterBuffer, InterruptedCallsAreRepeatedUnseen) {
  FakeSystem system;
  // The span of 65536 bytes is offered three times, and the third call takes 1000. The remaining
  // 64536 are interrupted once and then taken whole. The 10 small bytes wait for the flush and
  // make the sixth call.
  system.script = {{EINTR}, {EINTR}, {0, 1000}, {EINTR}};
  OutputWriter writer = fake_writer(system);
  const auto big = pattern_bytes(65536);
  ASSERT_TRUE(writer.write_all(big));
  const auto small = pattern_bytes(10, 2);
  ASSERT_TRUE(writer.write_all(small));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(system.calls, (std::vector<std::size_t>{65536, 65536, 65536, 64536, 64536, 10}));
  EXPECT_EQ(system.written, as_string(big) + as_string(small));
}

// A write that takes nothing and reports no error would be repeated for ever if it counted as
// progress, so it is made an error. The two texts tell whether the bytes came directly from the
// caller's span or from the buffer.
TEST(OutputWriterBuffer, SystemAcceptingNothing) {
  auto big = pattern_bytes(65536);
  {
    FakeSystem system;
    system.script = {{0, 0}};
    OutputWriter writer = fake_writer(system);
    // One byte more than the buffer holds, so it goes to the system directly.
    auto r = writer.write_all(pattern_bytes(65537));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(r.error().text(), "failed to write whole buffer");
  }
  {
    FakeSystem system;
    system.script = {{0, 0}};
    OutputWriter writer = fake_writer(system);
    ASSERT_TRUE(writer.write_all(pattern_bytes(10)));
    auto r = writer.flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(r.error().text(), "failed to write the buffered data");
    // A write that needs a flush first fails with the flush's error.
    system.script = {{0, 0}};
    // The 10 bytes from the failed flush are still buffered and have to go out ahead of the large
    // span. The error is therefore the flush's text and not that of a direct write.
    auto w = writer.write_all(big);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "failed to write the buffered data");
  }
}

// Writing to /dev/full fails with "no space left" on Linux, so these cases go through the real
// system call.
TEST(OutputWriterBuffer, FullDevice) {
  const std::string kNoSpace = "No space left on device (os error 28)";
  auto open_full = [] {
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto writer = OutputWriter::over(FileHandle(fd));
    EXPECT_TRUE(writer);
    return std::move(writer).value();
  };
  {
    OutputWriter writer = open_full();
    ASSERT_TRUE(writer.write_all(pattern_bytes(10)));  // only buffered
    auto r = writer.flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kNoSpace);
    // Nothing was accepted, so the whole content stays available for another attempt.
    EXPECT_EQ(writer.buffered(), 10u);
  }  // released with bytes still buffered: one more attempt, result ignored
  {
    // A close reports the flush that failed before it; the writer owns
    // nothing afterwards.
    OutputWriter writer = open_full();
    ASSERT_TRUE(writer.write_all(pattern_bytes(10)));
    auto r = writer.close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kNoSpace);
    EXPECT_EQ(writer.fd(), -1);
    // Unlike a failed flush, a failed close does not keep the bytes. There is no descriptor left
    // that they could go to.
    EXPECT_EQ(writer.buffered(), 0u);
  }
  {
    OutputWriter writer = open_full();
    // 70000 bytes are more than the buffer holds, so the error already shows in write_all without
    // a flush.
    auto r = writer.write_all(pattern_bytes(70000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kNoSpace);
  }
}

TEST(OutputWriterBuffer, ReleaseFlushesBufferedBytes) {
  ScratchDir dir;
  auto bytes = pattern_bytes(1234);
  {
    const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto writer = OutputWriter::over(FileHandle(fd));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_all(bytes));
    // Moving hands over the descriptor and the buffered bytes. Both writers are destroyed at the
    // end of this block, and the file must still hold the bytes exactly once.
    OutputWriter moved = std::move(writer).value();
  }
  EXPECT_EQ(read_whole(dir / "out"), as_string(bytes));
}

// ---------------------------------------------------------------------------
// Temporary paths

TEST(TempOutputPath, FileNameOfTheTarget) {
  ScratchDir shm;
  const std::string base = shm.path().string() + "/bsdiff_";
  struct Case {
    const char* target;
    const char* name;  // nullptr: "Invalid file path"
  };
  // Repeated slashes and "." parts do not count wherever they stand, so "a/./b/.", for instance,
  // is named after "b". If nothing but slashes and dots is left, as with ".//.", there is no name
  // to use.
  const Case cases[] = {
      {"out.patch", "out.patch"},    {"dir/sub/", "sub"},         {"dir/sub/.", "sub"},
      {"dir//sub//./", "sub"},       {"./x", "x"},                {"/abs/x", "x"},
      {"a/./b/.", "b"},              {"a/../b", "b"},             {"...", "..."},
      {".x", ".x"},                  {"", nullptr},               {"/", nullptr},
      {"///", nullptr},              {".", nullptr},              {"./", nullptr},
      {".//.", nullptr},             {"/.", nullptr},             {"..", nullptr},
      {"dir/..", nullptr},           {"dir/../", nullptr},        {"dir/../.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("target '") + c.target + "'");
    auto path = temp_output_path(c.target, shm.path().string());
    if (c.name == nullptr) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(path.error().text(), "Invalid file path");
      continue;
    }
    ASSERT_TRUE(path);
    std::string prefix = base + c.name;
    ASSERT_EQ(path->rfind(prefix, 0), 0u) << *path;
    std::string suffix = path->substr(prefix.size());
    // The part after the target's name must not be missing, or two outputs for the same name would
    // share one temporary path.
    EXPECT_FALSE(suffix.empty());
    EXPECT_EQ(suffix.find('/'), std::string::npos);
  }
  // Nothing was created.
  EXPECT_TRUE(fs::is_empty(shm.path()));
}

TEST(TempOutputPath, SuffixIsFreshEveryTime) {
  ScratchDir shm;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto path = temp_output_path("out", shm.path().string());
    ASSERT_TRUE(path);
    // insert reports false in second if the path was in the set before, which would mean a
    // repeated name.
    EXPECT_TRUE(seen.insert(*path).second) << *path;
  }
}

TEST(TempOutputPath, DirectoryChoice) {
  ScratchDir scratch;
  const std::string missing = scratch / "no-shm";
  fs::create_directory(scratch / "shm");
  fs::create_directory_symlink(scratch / "shm", scratch / "shm-link");
  // This link exists but leads to nothing. Looking at the link itself instead of following it
  // would wrongly choose it.
  fs::create_symlink(scratch / "nothing", scratch / "dangling");
  write_whole(scratch / "plain-file", "");

  struct Case {
    const char* name;
    std::string shm_dir;
    std::optional<std::string> tmpdir;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"shm directory wins over TMPDIR", scratch / "shm", "/elsewhere", scratch / "shm/bsdiff_f"},
      {"shm through a symbolic link", scratch / "shm-link", "/elsewhere",
       scratch / "shm-link/bsdiff_f"},
      {"shm as a regular file is chosen", scratch / "plain-file", "/elsewhere",
       scratch / "plain-file/bsdiff_f"},
      {"dangling shm link falls back", scratch / "dangling", "/elsewhere", "/elsewhere/bsdiff_f"},
      {"TMPDIR without slash", missing, "/x/y", "/x/y/bsdiff_f"},
      {"TMPDIR with slash", missing, "/x/y/", "/x/y/bsdiff_f"},
      {"TMPDIR empty gives a relative path", missing, "", "bsdiff_f"},
      {"no TMPDIR", missing, std::nullopt, "/tmp/bsdiff_f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so TMPDIR is back to its old value before the next case
    // sets its own.
    TmpdirOverride env(c.tmpdir);
    auto path = temp_output_path("dir/f", c.shm_dir);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->rfind(c.expected_prefix, 0), 0u) << *path;
    EXPECT_EQ(path->find("//"), std::string::npos) << *path;
  }

  // The regular file is used as a directory all the same, which fails.
  auto path = temp_output_path("f", scratch / "plain-file");
  ASSERT_TRUE(path);
  auto staged = StagedOutput::create_at(*path);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "Not a directory (os error 20)");
}

TEST(TempOutputPath, RealShmWhenPresent) {
  // The directory is not there on every system, and without it the default choice would be another
  // one.
  if (!query_metadata("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  auto path = temp_output_path("x/out.patch");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rfind("/dev/shm/bsdiff_out.patch", 0), 0u) << *path;
}

TEST(TempOutputPath, LongFileNamesAreShortenedToFit) {
  ScratchDir shm;
  auto temp_name = [&](const std::string& name) {
    auto path = temp_output_path("dir/" + name, shm.path().string());
    EXPECT_TRUE(path);
    return path->substr(shm.path().string().size() + 1);
  };
  // The suffix length of this build, from a name that surely fits.
  const std::size_t suffix_length = temp_name("a").size() - std::string("bsdiff_a").size();
  const std::size_t room = 255 - 7 - suffix_length;

  for (std::size_t length : {room - 1, room, room + 1, std::size_t{255}}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    std::string temp = temp_name(name);
    EXPECT_LE(temp.size(), 255u);
    // Cuts off "bsdiff_", 7 bytes, in front and the suffix at the end, which leaves the part of
    // the target's name that was kept.
    std::string kept = temp.substr(7, temp.size() - 7 - suffix_length);
    EXPECT_EQ(kept, name.substr(0, std::min(length, room)));
  }

  // A name of two-byte characters is not cut inside a character.
  std::string wide;
  while (wide.size() < 254) wide += "\xC3\xA9";
  // The number of bytes left for the name may be even or odd. An even cut splits no character when
  // skew is 0 but does when it is 1, and the reverse holds for an odd cut.
  for (std::size_t skew : {0, 1}) {
    std::string name = std::string(skew, 'a') + wide;
    std::string temp = temp_name(name);
    EXPECT_LE(temp.size(), 255u);
    EXPECT_GE(temp.size(), 254u);
    std::string kept = temp.substr(7, temp.size() - 7 - suffix_length);
    EXPECT_EQ(name.rfind(kept, 0), 0u);
    EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
  }
}

// ---------------------------------------------------------------------------
// Creating, moving and discarding

TEST(CreateOutput, NeverOpensWhatIsAlreadyThere) {
  // Creation has to be exclusive. Opening a dangling link in the ordinary way would create the
  // file it points to, so the test looks for "absent" at the end as well as for changed content.
  ScratchDir dir;
  write_whole(dir / "existing", "keep");
  write_whole(dir / "pointee", "keep");
  fs::create_symlink(dir / "pointee", dir / "link");
  fs::create_symlink(dir / "absent", dir / "dangling");
  for (const char* name : {"existing", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto staged = StagedOutput::create_at(dir / name);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "File exists (os error 17)");
  }
  EXPECT_EQ(read_whole(dir / "existing"), "keep");
  EXPECT_EQ(read_whole(dir / "pointee"), "keep");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(CreateOutput, TemporaryFileIsPrivateWhileWritten) {
  ScratchDir dir;
  // With a mask of 0 nothing is taken away from the requested mode, so 0600 can only come from the
  // creation itself.
  UmaskOverride mask(0);
  auto staged = StagedOutput::create_at(dir / "t");
  ASSERT_TRUE(staged);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What an operation does with its output, up to the move.
IoResult<StagedOutput> write_output(const std::string& temp_path, const std::vector<std::uint8_t>& data) {
  BD_ASSIGN(StagedOutput staged, StagedOutput::create_at(temp_path));
  Rng rng(7);
  ByteSpan rest(data);
  while (!rest.empty()) {
    // The sizes are drawn up to about 100000, on both sides of the 65536-byte buffer, so buffered
    // and direct writes can be mixed. The minimum keeps the last piece within the data.
    std::size_t n = std::min<std::size_t>(rest.size(), rng.below(100000));
    BD_TRY(staged.writer().write_all(rest.first(n)));
    rest = rest.subspan(n);
  }
  // The staged output, and with it the temporary file, now belongs to the caller. Dropping it
  // without a move removes the file.
  return staged;
}

// The scratch directory and /dev/shm must lie on different file systems, because a rename can't
// cross from one to another and the move then has to get the content over in some other way. Where
// they share a device the tests are skipped.
class MoveIntoPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat shm {}, disk {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &disk) != 0 ||
        shm.st_dev == disk.st_dev) {
      GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    }
  }

  void TearDown() override {
    // Runs after a skipped SetUp too, when /dev/shm may be missing, and listing a missing
    // directory would throw.
    if (!fs::is_directory("/dev/shm")) return;
    // The marker contains this process's id, so files of other programs and of test runs going on
    // at the same time are left alone.
    for (const std::string& name : entries_with_prefix("/dev/shm", "bsdiff_" + name_marker())) {
      std::error_code ec;
      fs::remove(fs::path("/dev/shm") / name, ec);
    }
  }

  // No temporary file of `name` in /dev/shm, the scratch dir or `extra`.
  void expect_no_temporaries(const std::string& name, const fs::path& extra = {}) {
    // /dev/shm is shared with other programs, so the target's name is part of the search there.
    // The scratch directory belongs to this test, and anything beginning with bsdiff_ in it is a
    // leftover.
    EXPECT_EQ(entries_with_prefix("/dev/shm", "bsdiff_" + name), std::vector<std::string>{});
    EXPECT_EQ(entries_with_prefix(dir_.path(), "bsdiff_"), std::vector<std::string>{});
    if (!extra.empty()) {
      EXPECT_EQ(entries_with_prefix(extra, "bsdiff_"), std::vector<std::string>{});
    }
  }

  ScratchDir dir_;
};

// Tries two ways to the target, across file systems and within one, with three states of the
// target before. The result must be the same each time: a new regular file under the target's
// name.
TEST_F(MoveIntoPlace, OutputArrivesWholeWithTheUsualMode) {
  enum class Before { Nothing, FileWithSecondLink, SymbolicLink };
  const std::vector<std::uint8_t> data = pattern_bytes(3 * 1024 * 1024 + 17);
  // Files usually get 0666 less the mask, which is 0640 here. The old file's 0755 must not be
  // carried over.
  UmaskOverride mask(027);

  for (bool across : {true, false}) {
    for (Before before : {Before::Nothing, Before::FileWithSecondLink, Before::SymbolicLink}) {
      SCOPED_TRACE(std::string(across ? "from /dev/shm" : "within the disk") + ", case " +
                   std::to_string(static_cast<int>(before)));
      const std::string name = unique_name("out");
      const std::string target = dir_ / name;
      const std::string other = dir_ / (name + ".other");
      if (before == Before::FileWithSecondLink) {
        write_whole(target, "old content");
        ::chmod(target.c_str(), 0755);
        // Both names share one file. If the move wrote into the old file instead of replacing the
        // name, the change would show under the other name too.
        fs::create_hard_link(target, other);
      } else if (before == Before::SymbolicLink) {
        write_whole(other, "old content");
        // Here the link itself is to be replaced, and the file it points to must keep its content.
        fs::create_symlink(other, target);
      }

      // Optional, so that TMPDIR is changed only for the case within one disk; the change lasts
      // until the end of the round.
      std::optional<TmpdirOverride> env;
      std::string shm_dir = "/dev/shm";
      if (!across) {
        env.emplace(dir_.path().string());
        // A directory that does not exist makes the choice fall to TMPDIR, which puts the
        // temporary file on the target's own disk.
        shm_dir = dir_ / "no-shm";
      }
      auto temp = temp_output_path(target, shm_dir);
      ASSERT_TRUE(temp);
      auto staged = write_output(*temp, data);
      ASSERT_TRUE(staged);
      auto moved = staged->move_into_place(target);
      ASSERT_TRUE(moved) << moved.error().text();

      struct stat st {};
      // lstat does not follow links, so a link still standing in the target's place would fail the
      // next check.
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      // A single link means that the target no longer shares its file with the other name.
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(read_whole(target), as_string(data));
      EXPECT_FALSE(fs::exists(*temp));
      if (before != Before::Nothing) {
        EXPECT_EQ(read_whole(other), "old content");
      }
      EXPECT_EQ(entries_with_prefix("/dev/shm", "bsdiff_" + name), std::vector<std::string>{});
      EXPECT_EQ(entries_with_prefix(dir_.path(), "bsdiff_"), std::vector<std::string>{});
    }
  }
}

TEST_F(MoveIntoPlace, CreateTempOutputAndLongTargetName) {
  // A target name at the system's limit still gets a temporary file.
  std::string full = unique_name("long");
  // Pads the name to exactly 255 bytes. "bsdiff_" and a suffix no longer fit around it, so a named
  // temporary file has to use a shortened form.
  full += std::string(255 - full.size(), 'L');
  const std::string target = dir_ / full;
  auto resolved = OutputTarget::resolve(target);
  ASSERT_TRUE(resolved) << resolved.error().text();
  auto staged = StagedOutput::create(*resolved);
  ASSERT_TRUE(staged) << staged.error().text();
  // Unnamed where /dev/shm allows it, else named there.
  if (!staged->path().empty()) {
    EXPECT_EQ(staged->path().rfind("/dev/shm/bsdiff_", 0), 0u);
  }
  ASSERT_TRUE(staged->writer().write_all(pattern_bytes(100)));
  ASSERT_TRUE(staged->move_into_place(target));
  EXPECT_EQ(read_whole(target), as_string(pattern_bytes(100)));
  // Only the first 200 characters are searched for, because a temporary file's name would hold a
  // shortened form of the target's.
  expect_no_temporaries(full.substr(0, 200));
}

TEST_F(MoveIntoPlace, FailedMoveLeavesTargetAsItWas) {
  // The directory gets a file inside, so the test can tell that a refused move neither emptied nor
  // replaced it.
  const std::string adir = dir_ / unique_name("adir");
  fs::create_directory(adir);
  write_whole(adir + "/inside", "x");
  struct Case {
    const char* name;
    std::string target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"directory missing", dir_ / ("missing/" + unique_name("out")),
       "No such file or directory (os error 2)"},
      {"target is a directory", adir, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto temp = temp_output_path(c.target);
    ASSERT_TRUE(temp);
    {
      auto staged = write_output(*temp, pattern_bytes(200000));
      ASSERT_TRUE(staged);
      auto moved = staged->move_into_place(c.target);
      // The failure leaves the temporary file to the staged output. It disappears when the block
      // ends, not at the moment of the error.
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().text(), c.error);
      EXPECT_TRUE(fs::exists(*temp)) << "kept until the staged output is released";
    }
    EXPECT_FALSE(fs::exists(*temp));
    // The move must not create the directories that are missing on the way to the target.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(read_whole(adir + "/inside"), "x");
    // The directory that was the target is searched as well, in case the attempt left a temporary
    // file inside it.
    expect_no_temporaries(fs::path(c.target).filename().string(), adir);
  }
}

TEST_F(MoveIntoPlace, FailedWriteLeavesTargetAsItWas) {
  const std::string name = unique_name("fail");
  const std::string target = dir_ / name;
  write_whole(target, "old content");
  auto temp = temp_output_path(target);
  ASSERT_TRUE(temp);
  {
    FakeSystem full;
    // Of 300000 bytes the first call takes 100000 and the second finds no space, so the write
    // breaks off partway through.
    full.script = {{0, 100000}, {ENOSPC}};
    auto staged = StagedOutput::create_at(*temp, full.function());
    ASSERT_TRUE(staged);
    auto r = staged->writer().write_all(pattern_bytes(300000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No space left on device (os error 28)");
  }  // released: the file is closed, then removed
  EXPECT_FALSE(fs::exists(*temp));
  // The target is touched only by the move, and the test never gets that far.
  EXPECT_EQ(read_whole(target), "old content");
  expect_no_temporaries(name);
}

}  // namespace
}  // namespace bindelta

namespace bindelta {
namespace {

// ---------------------------------------------------------------------------
// Resolving a target, and what may not be replaced

TEST(OutputTargetCheck, WhatCannotBeReplacedIsRefusedWithItsText) {
  ScratchDir dir;
  write_whole(dir / "file", "x");
  fs::create_directory(dir / "sub");
  // A FIFO has a name like any file but is not a regular one. Putting a file in its place would
  // cut off the programs that use it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Such a path leads to what the process already has open, as /dev/stdout does. Replacing the
  // name would not send the bytes there.
  const std::string own_fd = "/proc/self/fd/" + std::to_string(fd);
  fs::create_symlink(own_fd, dir / "stdout-like");
  fs::create_symlink("stdout-like", dir / "chained");
  fs::create_symlink(dir / "file", dir / "plain-link");
  fs::create_symlink(dir / "absent", dir / "dangling");

  struct Case {
    std::string target;
    std::string resolve_error;  // empty: resolves
    std::string check_error;    // empty: may be replaced
  };
  const std::string refused = "Path is not a file: ";
  // "missing/out" and "file/out" fail while resolving, because their directory can't be opened.
  // "new/" does resolve, and only the check finds that a trailing slash asks for a directory.
  const std::vector<Case> cases = {
      {"", "Invalid file path", ""},
      {"/", "Invalid file path", ""},
      {".", "Invalid file path", ""},
      {"./", "Invalid file path", ""},
      {dir / "sub/..", "Invalid file path", ""},
      {dir / "sub/.", "Invalid file path", ""},
      {dir / "sub/./", "Invalid file path", ""},
      {dir / "sub/.//", "Invalid file path", ""},
      {dir / "missing/out", "No such file or directory (os error 2)", ""},
      {dir / "file/out", "Not a directory (os error 20)", ""},
      {std::string("nul\0name", 8), "file name contained an unexpected NUL byte", ""},
      {dir / "new", "", ""},
      {dir / "file", "", ""},
      {dir / "plain-link", "", ""},
      {dir / "dangling", "", ""},
      {dir / "sub/../new", "", ""},
      {dir / "sub", "", "Is a directory (os error 21)"},
      {dir / "new/", "", "Not a directory (os error 20)"},
      {dir / "fifo", "", refused + (dir / "fifo")},
      {own_fd, "", refused + own_fd},
      {"/dev/fd/" + std::to_string(fd), "", refused + "/dev/fd/" + std::to_string(fd)},
      {dir / "stdout-like", "", refused + (dir / "stdout-like")},
      {dir / "chained", "", refused + (dir / "chained")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto target = OutputTarget::resolve(c.target);
    if (!c.resolve_error.empty()) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().text(), c.resolve_error);
      // Without a resolved target there is nothing to check.
      continue;
    }
    ASSERT_TRUE(target) << target.error().text();
    auto checked = target->check();
    if (c.check_error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.check_error);
    }
  }
  ::close(fd);
  // The links leading to the descriptor must have survived their refusal.
  EXPECT_EQ(fs::read_symlink(dir / "stdout-like"), own_fd);
}

TEST(OutputTargetCheck, TheTargetsDirectoryIsTheOneResolvedFirst) {
  ScratchDir dir;
  fs::create_directory(dir / "a");
  auto target = OutputTarget::resolve(dir / "a/out");
  ASSERT_TRUE(target);
  // The directory moves away and another takes its name: the output goes
  // where the target was resolved, nothing lands in the newcomer.
  fs::rename(dir / "a", dir / "moved");
  // The newcomer has the same path as the resolved directory. An output found in it would show
  // that the path had been looked up a second time.
  fs::create_directory(dir / "a");
  auto staged = StagedOutput::create(*target);
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_TRUE(staged->writer().write_all(pattern_bytes(1000)));
  ASSERT_TRUE(staged->move_into_place(*target));
  EXPECT_EQ(read_whole(dir / "moved/out"), as_string(pattern_bytes(1000)));
  EXPECT_TRUE(fs::is_empty(dir / "a"));
  EXPECT_EQ(entries_with_prefix(dir / "moved", "bsdiff_"), std::vector<std::string>{});
}

TEST(OutputTargetCheck, ModeIsGivenExactlyAndOnlyOnceInPlace) {
  ScratchDir dir;
  UmaskOverride mask(077);
  // The modes cover a special bit, an ordinary mode, no permission at all, and the value that
  // leaves the choice to the umask.
  for (int mode : {04755, 0644, 0, StagedOutput::kUsualMode}) {
    SCOPED_TRACE(mode);
    // The mode is written in decimal, so 04755 gives "out2541"; each round gets a target of its
    // own.
    const std::string path = dir / ("out" + std::to_string(mode));
    auto target = OutputTarget::resolve(path);
    ASSERT_TRUE(target);
    // Staged in the target's directory (no usable /dev/shm), named or not.
    TmpdirOverride env(dir.path().string());
    auto staged = StagedOutput::create(*target, dir / "no-shm");
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->writer().write_all(pattern_bytes(100)));
    // Only a staged file with a name can be looked up. The final mode must not show on it yet,
    // since the content is still being written.
    if (!staged->path().empty()) {
      struct stat st {};
      ASSERT_EQ(::stat(staged->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    ASSERT_TRUE(staged->move_into_place(*target, nullptr, mode));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode == StagedOutput::kUsualMode ? 0600u : static_cast<unsigned>(mode));
  }
  EXPECT_EQ(entries_with_prefix(dir.path(), "bsdiff_"), std::vector<std::string>{});
}

}  // namespace
}  // namespace bindelta
