// The cancel and progress channel as the engines use it: a stopped control
// ends the index build, the search, the compression and the application
// with `aborted()`, whatever thread stops it and whenever; an unstopped one
// changes nothing in the output and sees every phase end complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/byte_buffer.h"
#include "common/control.h"
#include "common/work_team.h"
#include "diff/diff_bytes.h"
#include "diff/period_index.h"
#include "diff/run_index.h"
#include "diff/suffix_array.h"
#include "patch/apply_patch.h"
#include "support/random.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using testing_support::Bytes;
using testing_support::MemorySource;
using testing_support::Rng;
using testing_support::VectorSink;

// Hears every word from the operation and records the figures then.
class Recorder final : public ProgressListener {
 public:
  void moved() override { ++words; }
  std::atomic<int> words{0};
};

// A pair that takes the diff a while: a few MiB of random bytes, edited.
struct Pair {
  Bytes old_data;
  Bytes new_data;
};
const Pair& big_pair() {
  static const Pair pair = [] {
    Rng rng(0xC0417);
    Pair p;
    p.old_data = testing_support::random_bytes(rng, std::size_t{12} << 20);
    p.new_data = testing_support::edited(rng, p.old_data, 256, 64);
    return p;
  }();
  return pair;
}

TEST(Control, PhasesAndFiguresAsTheWatcherSeesThem) {
  Control control;
  EXPECT_EQ(control.phase(), -1);
  control.begin(0, 100);
  control.advance(40);
  control.raise(30);  // never back
  EXPECT_EQ(control.done(0), 40u);
  control.estimate(50);
  control.advance(60);
  control.complete();  // done and total meet at the larger
  EXPECT_EQ(control.done(0), 60u);
  EXPECT_EQ(control.total(0), 60u);
  control.begin(1, 7);
  EXPECT_EQ(control.phase(), 1);
  EXPECT_EQ(control.done(1), 0u);
  EXPECT_FALSE(control.poll());
  Control unphased;
  unphased.advance(5);  // before any phase: goes nowhere
  EXPECT_EQ(unphased.phase(), -1);
  control.stop();
  EXPECT_TRUE(control.poll());
  EXPECT_TRUE(stopped(&control));
  EXPECT_FALSE(stopped(nullptr));
}

TEST(Control, AnUnstoppedControlLeavesTheStreamAsItIsAndEndsEachPhaseComplete) {
  const Pair& pair = big_pair();
  VectorSink plain;
  ASSERT_TRUE(diff_bytes(pair.old_data, pair.new_data, plain));
  Recorder recorder;
  Control control(&recorder);
  VectorSink watched;
  ASSERT_TRUE(diff_bytes(pair.old_data, pair.new_data, watched, nullptr, nullptr, &control));
  EXPECT_EQ(watched.stream(), plain.stream());
  EXPECT_EQ(control.phase(), static_cast<int>(kSearchPhase));
  EXPECT_EQ(control.done(kIndexPhase), pair.old_data.size());
  EXPECT_EQ(control.total(kIndexPhase), pair.old_data.size());
  EXPECT_EQ(control.done(kSearchPhase), pair.new_data.size());
  EXPECT_GE(recorder.words.load(), 1);
}

// Stops the control from another thread once the operation has reached
// `phase` and moved `after` units into it.
void stop_later(Control& control, int phase, std::uint64_t after, std::atomic<bool>& done) {
  while (!done.load() &&
         (control.phase() < phase || (control.phase() == phase && control.done(static_cast<unsigned>(phase)) < after))) {
    std::this_thread::yield();
  }
  control.stop();
}

TEST(Control, AStoppedDiffEndsWithAbortedWhereverItIs) {
  const Pair& pair = big_pair();
  struct Moment {
    const char* name;
    int phase;
    std::uint64_t after;
  };
  for (const Moment& moment : {Moment{"before the start", -1, 0}, Moment{"in the index build", 0, 1},
                               Moment{"in the search", 1, 1}}) {
    SCOPED_TRACE(moment.name);
    Control control;
    if (moment.phase < 0) control.stop();
    std::atomic<bool> finished{false};
    std::thread stopper;
    if (moment.phase >= 0) stopper = std::thread(stop_later, std::ref(control), moment.phase, moment.after, std::ref(finished));
    VectorSink sink;
    const auto begin = std::chrono::steady_clock::now();
    auto result = diff_bytes(pair.old_data, pair.new_data, sink, nullptr, nullptr, &control);
    finished = true;
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), IoErrorKind::Aborted);
    EXPECT_EQ(result.error().text(), "The operation was aborted");
    // Far less than the whole diff takes; the figure is not a benchmark.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  }
}

TEST(Control, AStoppedIndexBuildGivesAbortedNotOutOfMemory) {
  const Pair& pair = big_pair();
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    WorkTeam team(threads);
    Control control;
    control.begin(0, pair.old_data.size());
    std::atomic<bool> finished{false};
    std::thread stopper(stop_later, std::ref(control), 0, pair.old_data.size() / 3, std::ref(finished));
    auto built = build_suffix_array(pair.old_data, &team, &control);
    finished = true;
    stopper.join();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), IoErrorKind::Aborted);
    // The team is idle and takes the next job.
    std::atomic<int> parts{0};
    team.run(8, [&](std::size_t) { ++parts; });
    EXPECT_EQ(parts.load(), 8);
  }
}

// Hears every poll of an index build (a Control with no interval): records
// the figure of the index phase at each, and stops the control at the
// first poll whose figure reaches `stop_at`.
class PollStopper final : public ProgressListener {
 public:
  explicit PollStopper(std::uint64_t stop_at_figure) : stop_at(stop_at_figure) {}
  void moved() override {
    const std::uint64_t done = control.done(0);
    if (figures.empty() || figures.back() != done) figures.push_back(done);
    if (done >= stop_at) control.stop();
  }
  std::uint64_t stop_at;
  Control control{this, std::chrono::steady_clock::duration::zero()};
  std::vector<std::uint64_t> figures;
};

// An old file whose index has more than 2^24 LMS positions, so that the
// steps that go over them in rounds take more than one: 64 MiB of random
// bytes (a third of the positions are LMS).
const Bytes& big_old() {
  static const Bytes bytes = [] {
    Rng rng(0x5E6F);
    return testing_support::random_bytes(rng, std::size_t{64} << 20);
  }();
  return bytes;
}

// A stop seen at a poll of the index build ends it, and it writes nothing
// outside its array on the way: no step that gave up half-way leaves the
// next one to follow entries it never set. The build is stopped once at each
// figure the polls of an unstopped build showed in the stretch where the
// sort's steps go over more entries than one round takes, with the rest of
// a buffer twice the array's size after the array, which must stay as it
// was. (A stop between the doubling's first rounds used to write far past
// the array: the crash of a diff stopped by process.exit.)
TEST(Control, AnIndexBuildStoppedAtEachOfItsPollsWritesOnlyItsArray) {
  const Bytes& old_data = big_old();
  const std::size_t entries = old_data.size() + 1;
  constexpr std::int32_t kUntouched = 0x5A5A5A5A;
  std::vector<std::int32_t> buffer(2 * entries, kUntouched);
  const std::span<std::int32_t> array(buffer.data(), entries);
  WorkTeam team(4);
  std::vector<std::uint64_t> figures;
  {
    PollStopper whole(UINT64_MAX);
    whole.control.begin(0, old_data.size());
    ASSERT_TRUE(induced_suffix_sort<std::int32_t>(old_data, array, &team, &whole.control));
    figures = whole.figures;
  }
  ASSERT_TRUE(std::all_of(buffer.begin() + entries, buffer.end(), [](std::int32_t v) { return v == kUntouched; }));
  // The polls while the LMS suffixes are put in order from the names of
  // their substrings, by doubling, in rounds of 2^24 entries.
  const auto from = std::lower_bound(figures.begin(), figures.end(), old_data.size() * 43 / 100);
  const auto to = std::lower_bound(figures.begin(), figures.end(), old_data.size() / 2);
  ASSERT_GE(to - from, 4);
  for (auto at = from; at != to; ++at) {
    const std::uint64_t figure = *at;
    SCOPED_TRACE(figure);
    PollStopper stopper(figure);
    stopper.control.begin(0, old_data.size());
    EXPECT_FALSE(induced_suffix_sort<std::int32_t>(old_data, array, &team, &stopper.control));
    const auto changed = std::find_if(buffer.begin() + entries, buffer.end(), [](std::int32_t v) { return v != kUntouched; });
    EXPECT_EQ(changed, buffer.end()) << "written " << (changed - buffer.begin() - entries) << " entries past the array";
    std::fill(changed, buffer.end(), kUntouched);
  }
}

// The run and period indexes built after the suffix array hear the diff's
// stop through their progress and give up at once, as a stopped diff does
// between them.
TEST(Control, TheDataIndexesStopWhenTheirProgressSaysSo) {
  const Pair& pair = big_pair();
  struct Halting final : ScanProgress {
    void passed(std::size_t) override { ++heard; }
    bool halted() override { return heard > 0; }
    int heard = 0;
  };
  {
    Halting progress;
    RunIndex runs;
    auto built = runs.build(pair.old_data, &progress);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), IoErrorKind::Aborted);
    EXPECT_EQ(progress.heard, 1);
  }
  {
    Halting progress;
    PeriodIndex periods;
    auto built = periods.build(pair.old_data, &progress);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), IoErrorKind::Aborted);
    EXPECT_EQ(progress.heard, 1);
  }
  // Stopped once the suffix array is done: within the builds after it.
  for (std::uint64_t share : {std::uint64_t{1}, std::uint64_t{4}}) {
    const std::uint64_t n = pair.old_data.size();
    PollStopper stopper(n - n / kIndexTailDivisor + n / kIndexTailDivisor / 8 * share);
    VectorSink sink;
    auto result = diff_bytes(pair.old_data, pair.new_data, sink, nullptr, nullptr, &stopper.control);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), IoErrorKind::Aborted);
    EXPECT_EQ(stopper.control.phase(), static_cast<int>(kIndexPhase));
    EXPECT_LT(stopper.control.done(kIndexPhase), n);
  }
}

TEST(Control, AStoppedApplicationEndsWithAbortedAndWithoutIt) {
  const Pair& pair = big_pair();
  VectorSink sink;
  ASSERT_TRUE(diff_bytes(pair.old_data, pair.new_data, sink));
  const Bytes stream = sink.stream();
  {
    Control control;
    control.begin(0, pair.new_data.size());
    MemorySource source(stream, 4096);
    ByteBuffer out;
    ASSERT_TRUE(apply_patch(pair.old_data, source, out, UINT64_MAX, &control));
    // Told as it goes, every kApplyPollBytes; the caller completes the phase.
    EXPECT_GT(control.done(0) + kApplyPollBytes, pair.new_data.size());
    EXPECT_LE(control.done(0), pair.new_data.size());
    EXPECT_TRUE(std::equal(out.bytes().begin(), out.bytes().end(), pair.new_data.begin(), pair.new_data.end()));
  }
  // Stopped half-way through the output.
  for (bool compare : {false, true}) {
    SCOPED_TRACE(compare ? "patch_matches" : "apply_patch");
    Control control;
    control.begin(0, pair.new_data.size());
    std::atomic<bool> finished{false};
    std::thread stopper(stop_later, std::ref(control), 0, pair.new_data.size() / 2, std::ref(finished));
    MemorySource source(stream, 4096);
    ByteBuffer out;
    std::optional<IoError> error;
    if (compare) {
      auto same = patch_matches(pair.old_data, source, pair.new_data, UINT64_MAX, &control);
      if (!same) error = same.error();
    } else {
      auto applied = apply_patch(pair.old_data, source, out, UINT64_MAX, &control);
      if (!applied) error = applied.error();
    }
    finished = true;
    stopper.join();
    // The application may win the race on a fast machine; a stop it saw
    // gives Aborted and nothing else.
    if (error) {
      EXPECT_EQ(error->kind(), IoErrorKind::Aborted);
      EXPECT_LT(control.done(0), pair.new_data.size());
    }
  }
  {
    Control control;
    control.stop();
    MemorySource source(stream);
    ByteBuffer out;
    auto result = apply_patch(pair.old_data, source, out, UINT64_MAX, &control);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), IoErrorKind::Aborted);
    EXPECT_EQ(out.size(), 0u);
  }
}

}  // namespace
}  // namespace bindelta
