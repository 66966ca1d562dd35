/*
 * Runs apply_patch over small hand-built streams and checks the bytes it writes or the text of its
 * error. An entry is a 24-byte header (diff length, extra length, seek), then diff bytes that are
 * added to old bytes, then extra bytes that are copied as they stand; the seek then moves the old
 * position from where the diff run ended. Most tests go through run_apply, while the last ones
 * bring sources that fail or raise a stop partway.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "patch/apply_patch.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using namespace testing_support;

// The output is kept after a failure too, so that tests can check how much was written before the
// error.
struct Outcome {
  IoResult<> result;
  Bytes output;
  std::size_t capacity;  // of the output buffer
};

Outcome run_apply(const Bytes& old_data, const Bytes& stream, std::size_t chunk = SIZE_MAX) {
  MemorySource source(stream, chunk);
  ByteBuffer output;
  auto result = apply_patch(ByteSpan(old_data), source, output);
  return {std::move(result), Bytes(output.data(), output.data() + output.size()), output.capacity()};
}

const Bytes kOld = {0x41, 0x42, 0x43, 0x44};

// The first entry gives 41+0, 42+1 and the extra 5A, and leaves the old position at 2 - 1 = 1. The
// second gives 42, 43 and 44+1, so the output is 41 43 5A 42 43 45. Each entry takes 24 + 3 = 27
// bytes, a size that later tests count on.
Bytes worked_example() {
  Bytes s;
  put_entry(s, 2, 1, -1, {0x00, 0x01, 0x5A});
  put_entry(s, 3, 0, 0, {0x00, 0x00, 0x01});
  return s;
}

TEST(ApplyPatch, WorkedExampleUnderEveryReadPattern) {
  const Bytes expected = {0x41, 0x43, 0x5A, 0x42, 0x43, 0x45};
  // Reads of 1 and 5 bytes split the 24-byte headers and the runs, so the applier has to carry on
  // after short reads.
  for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{5}}) {
    Outcome a = run_apply(kOld, worked_example(), chunk);
    ASSERT_TRUE(a.result) << a.result.error().text();
    EXPECT_EQ(a.output, expected) << "reads of at most " << chunk << " bytes";
  }
}

TEST(ApplyPatch, NeverAsksForBytesOfTheNextHeader) {
  Bytes s = worked_example();
  s.push_back(0x99);  // a stray byte that starts a header which never completes
  // Reads stop at each entry's end, so the first 2*(24+3) bytes are consumed
  // exactly before the stray one is seen as a cut header.
  Outcome a = run_apply(kOld, s);
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error().text(), "unexpected end of file");
  EXPECT_EQ(a.output.size(), 6u);
}

struct StreamCase {
  const char* name;
  Bytes old_data;
  Bytes stream;
  const char* error;  // nullptr: succeeds
  Bytes output;
};

std::vector<StreamCase> stream_cases() {
  std::vector<StreamCase> cases;
  // The stream is taken by value, so each case keeps its own copy and s can be cleared and
  // refilled for the next.
  auto add = [&](const char* name, Bytes old_data, Bytes stream, const char* error, Bytes output = {}) {
    cases.push_back({name, std::move(old_data), std::move(stream), error, std::move(output)});
  };
  Bytes s;
  add("empty stream", kOld, {}, nullptr);
  s.clear(); put_entry(s, 0, 0, 0); put_entry(s, 0, 0, 0);
  add("all-zero entries", kOld, s, nullptr);
  s.clear(); put_entry(s, 0, 3, 0, {1, 2, 3});
  add("extra only, whatever the old data", {}, s, nullptr, {1, 2, 3});
  s.clear(); put_entry(s, 4, 0, 0, {0, 0, 0, 0});
  add("diff run ending at the last old byte", kOld, s, nullptr, kOld);
  s.clear(); put_entry(s, 5, 0, 0, {0, 0, 0, 0, 0});
  add("diff run one past the old data", kOld, s, "unexpected end of file");
  s.clear(); put_entry(s, 4, 2, 0, {0, 0, 0, 0, 7, 8});
  add("old position at the end, then extra bytes", kOld, s, nullptr, {0x41, 0x42, 0x43, 0x44, 7, 8});
  // A position past the old data is no error by itself: it fails only when another entry follows,
  // even one that reads no old bytes, as the next case and the last one show.
  s.clear(); put_entry(s, 0, 0, 10);
  add("seek beyond the end, nothing after", kOld, s, nullptr);
  s.clear(); put_entry(s, 0, 0, 10); put_entry(s, 0, 1, 0, {9});
  add("seek beyond the end, then an entry", kOld, s, "unexpected end of file");
  s.clear(); put_entry(s, 2, 0, -2, {0, 0}); put_entry(s, 1, 0, 0, {0});
  add("seek back to exactly 0", kOld, s, nullptr, {0x41, 0x42, 0x41});
  // The position would become 0 + 2 - 3 = -1, which fails at once, with no later entry needed.
  s.clear(); put_entry(s, 2, 0, -3, {0, 0});
  add("seek below 0", kOld, s, "invalid data");
  // Bit 63 is the sign and the rest the magnitude, so this is minus zero; read as two's complement
  // it would be a huge step back. The next entry still reads old byte 0.
  s.clear(); put_u64(s, 0); put_u64(s, 0); put_u64(s, std::uint64_t{1} << 63); put_entry(s, 1, 0, 0, {0});
  add("seek stored as bit 63 alone moves nothing", kOld, s, nullptr, {0x41});
  // The two lengths add up to 2^64, which would wrap to 0 in 64 bits and pass for an empty entry.
  s.clear(); put_u64(s, std::uint64_t{1} << 63); put_u64(s, std::uint64_t{1} << 63); put_u64(s, 0);
  add("length sum overflows", kOld, s, "invalid data");
  s.clear(); put_u64(s, std::uint64_t{1} << 63); put_u64(s, 0); put_u64(s, 0); s.push_back(1);
  add("diff_len with bit 63 set runs out of stream", kOld, s, "unexpected end of file");
  s.clear(); put_entry(s, 2, 1, 0, {0, 0xFF});
  add("entry cut inside its runs", kOld, s, "unexpected end of file");
  // Leaves 54 - 27 + 10 = 37 bytes: the whole first entry and 10 of the 24 header bytes of the
  // second.
  s = worked_example(); s.resize(s.size() - 27 + 10);
  add("header cut short", kOld, s, "unexpected end of file");
  // 0x02 + 0xFF is 0x101, of which the low byte 0x01 is kept.
  s.clear(); put_entry(s, 1, 0, 0, {0xFF});
  add("addition wraps", {0x02}, s, nullptr, {0x01});
  s.clear(); put_entry(s, 1, 0, 0, {0x00}); put_entry(s, 0, 0, 5); put_entry(s, 0, 0, 0);
  add("a seek past the end followed by an empty entry", kOld, s, "unexpected end of file");
  return cases;
}

TEST(ApplyPatch, StreamTable) {
  for (const StreamCase& c : stream_cases()) {
    Outcome a = run_apply(c.old_data, c.stream);
    if (c.error == nullptr) {
      ASSERT_TRUE(a.result) << c.name << ": " << a.result.error().text();
      EXPECT_EQ(a.output, c.output) << c.name;
    } else {
      ASSERT_FALSE(a.result) << c.name;
      EXPECT_EQ(a.result.error().text(), c.error) << c.name;
    }
  }
}

TEST(ApplyPatch, EveryTruncationOfAStreamFailsOrStopsAtAnEntryBoundary) {
  Bytes s = worked_example();
  for (std::size_t cut = 0; cut <= s.size(); ++cut) {
    Bytes part(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut));
    Outcome a = run_apply(kOld, part);
    // The stream is two entries of 27 bytes, so only cuts at 0, 27 and 54 leave whole entries; the
    // format has no end mark that would tell a missing entry.
    bool boundary = cut == 0 || cut == 27 || cut == 54;
    EXPECT_EQ(a.result.ok(), boundary) << cut;
    if (!boundary) {
      EXPECT_EQ(a.result.error().text(), "unexpected end of file") << cut;
    }
  }
}

TEST(ApplyPatch, SourceErrorsPassThroughUnchanged) {
  class Failing : public ByteSource {
   public:
    IoResult<std::size_t> read(MutableByteSpan) override { return IoError(IoErrorKind::Other, "incomplete frame"); }
  } failing;
  ByteBuffer output;
  auto result = apply_patch(ByteSpan(kOld), failing, output);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "incomplete frame");
}

TEST(ApplyPatch, HugeClaimedLengthsCostOnlyWhatIsDelivered) {
  Bytes s;
  put_entry(s, 0, std::uint64_t{1} << 40, 0, Bytes(1000, 7));
  Outcome a = run_apply(kOld, s);
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error().text(), "unexpected end of file");
  EXPECT_EQ(a.output.size(), 1000u);
  // The header claims 2^40 extra bytes but 1000 arrive. The bound on capacity shows that the
  // buffer grows with what is read, not with what is claimed.
  EXPECT_LE(a.capacity, 64u * 1024);
}

// A stop that comes while one long run is being read is heard within a
// poll's worth of bytes, whatever room the output buffer has: watched, the
// applier never asks the stream for more than that at once.
TEST(ApplyPatchControl, AStopDuringOneLongRunIsHeardSoon) {
  constexpr std::size_t kRun = std::size_t{64} << 20;
  Bytes stream;
  put_entry(stream, 0, kRun, 0, Bytes(kRun, 0x5A));

  // Stops the control at the first read from `stop_at` bytes on.
  class StoppingSource final : public ByteSource {
   public:
    StoppingSource(ByteSpan data, std::size_t stop_at, Control& control)
        : source_(data), stop_at_(stop_at), control_(control) {}
    IoResult<std::size_t> read(MutableByteSpan dst) override {
      // The stop is raised before the read is served, and that read still delivers its bytes, so
      // after_stop() counts them along with any later reads.
      if (source_.position() >= stop_at_ && !control_.stopped()) {
        control_.stop();
        stopped_at_ = source_.position();
      }
      return source_.read(dst);
    }
    std::size_t after_stop() const { return source_.position() - stopped_at_; }

   private:
    MemorySource source_;
    std::size_t stop_at_;
    Control& control_;
    std::size_t stopped_at_ = 0;
  };

  // One stop comes early and one after 40 MiB of the 64 MiB run, when the output already holds far
  // more; the bound on bytes read after the stop is the same for both.
  for (std::size_t stop_at : {std::size_t{1} << 20, std::size_t{40} << 20}) {
    SCOPED_TRACE("stopped at " + std::to_string(stop_at));
    Control control;
    StoppingSource source(stream, stop_at, control);
    ByteBuffer output;
    auto applied = apply_patch({}, source, output, UINT64_MAX, &control);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), IoErrorKind::Aborted);
    EXPECT_LE(source.after_stop(), kApplyPollBytes);
  }
}

}  // namespace
}  // namespace bindelta
