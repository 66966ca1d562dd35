// The write buffer of a staged output, over a system write that accepts part
// of what it is offered, is interrupted or fails.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/output.h"
#include "support/output_files.h"
#include "support/scripted_write.h"

namespace bindelta {
namespace {

using namespace testing_support;

// Builds a writer whose writes all go to the given fake, so an empty file handle is enough. The
// fake must outlive the writer, which may still call it when destroyed; callers therefore declare
// the fake first. EXPECT is used since ASSERT cannot return from a function that yields a value.
OutputWriter fake_writer(FakeSystem& system) {
  auto writer = OutputWriter::over(FileHandle(), system.function());
  EXPECT_TRUE(writer);
  return std::move(writer).value();
}

struct BufferCase {
  const char* name;
  std::vector<std::size_t> spans;        // handed over one after another
  std::vector<std::size_t> system_calls;  // sizes the system sees, final flush included
};

TEST(OutputWriterBuffer, SpansReachTheSystemInOrderAndInTheRightCalls) {
  // The sizes turn on a buffer of 65536 bytes. With spans of 1000, 65 fit (65000) and the 66th
  // would overflow, so the buffer goes out first; three such rounds use 195 spans and leave 5000
  // for the final flush. Spans of 4096 fill it exactly after 16, hence two full calls and one span
  // left over.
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
      // The seed changes with each span: if equal-sized spans held the same bytes, swapping two of
      // them would leave the expected output unchanged.
      auto bytes = pattern_bytes(size, ++seed);
      expected += as_string(bytes);
      ASSERT_TRUE(writer.write_all(bytes));
    }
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
  // Each entry scripts one call, as an error or as a count accepted. 100000 is offered and 30000
  // taken, the 70000 left is interrupted and offered again, then 40000, then 10000. That last call
  // finds the script used up and is accepted whole.
  system.script = {{0, 30000}, {EINTR}, {0, 30000}, {0, 30000}};
  OutputWriter writer = fake_writer(system);
  ASSERT_TRUE(writer.write_all(bytes));
  EXPECT_EQ(system.calls, (std::vector<std::size_t>{100000, 70000, 70000, 40000, 10000}));
  EXPECT_EQ(system.written, as_string(bytes));
}

TEST(OutputWriterBuffer, FailedFlushKeepsTheUnwrittenRestAtTheFront) {
  FakeSystem system;
  // Of 1000 bytes 300 are taken, the other 700 are interrupted once and then refused, so 700 must
  // stay buffered.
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
  // The script is used up by now, so this flush succeeds; bytes lost or sent twice by the failed
  // one would show in the comparison below.
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(system.written, as_string(bytes) + as_string(more));
}

TEST(OutputWriterBuffer, InterruptedCallsAreRepeatedUnseen) {
  FakeSystem system;
  // The first three entries and the fourth fall within the big write: 65536 is offered three
  // times, 1000 is taken, then 64536 is offered twice. The flush adds the call of 10.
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

TEST(OutputWriterBuffer, SystemAcceptingNothing) {
  auto big = pattern_bytes(65536);
  {
    FakeSystem system;
    // No error, yet no progress: repeating such a call as if interrupted could loop forever, so it
    // has to end in an error.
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
    // The 10 bytes of the failed flush are still held, and 65536 more do not fit behind them.
    auto w = writer.write_all(big);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "failed to write the buffered data");
  }
}

TEST(OutputWriterBuffer, FullDevice) {
  const std::string kNoSpace = "No space left on device (os error 28)";
  // Uses the real system write on a Linux device that refuses every write with ENOSPC.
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
    // Unlike a failed flush, a failed close drops the bytes it could not write.
    EXPECT_EQ(writer.buffered(), 0u);
  }
  {
    OutputWriter writer = open_full();
    // More than the buffer holds, so the error comes from the write itself, without a flush.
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
    // The moved-to writer is destroyed first and flushes; the moved-from one follows and must not
    // write the bytes again.
    OutputWriter moved = std::move(writer).value();
  }
  EXPECT_EQ(read_whole(dir / "out"), as_string(bytes));
}

}  // namespace
}  // namespace bindelta
