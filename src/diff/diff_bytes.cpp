// diff_bytes: builds the index (suffix array, run and period indexes, probe
// tree), the suffix array on a small work team, then walks the new data
// (DiffSearch::run) and writes each entry as it is decided
// (DiffSearch::write_entry). The pieces of the search live in their own
// files: run_index.h, period_index.h, probe_tree.h, matcher.h (one search),
// position_search.h (the searches of one thread), scan_loop.h (the walk)
// and scan_ahead.h (helpers walking ahead).
#include "diff/diff_bytes.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/memory.h"
#include "common/patch_stream.h"
#include "common/platform.h"
#include "common/work_team.h"
#include "diff/matcher.h"
#include "diff/period_index.h"
#include "diff/position_search.h"
#include "diff/probe_tree.h"
#include "diff/run_index.h"
#include "diff/scan_ahead.h"
#include "diff/scan_loop.h"
#include "diff/suffix_array.h"

namespace bindelta {
namespace {

// dst[i] = (a[i] - b[i]) mod 256. Whole blocks of a fixed width are written
// as inner loops of known length so that the compiler turns them into
// vector code even at its cheapest vectorisation setting.
void subtract_bytes(std::uint8_t* __restrict dst, const std::uint8_t* __restrict a,
                    const std::uint8_t* __restrict b, std::size_t len) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  for (; i + kBlock <= len; i += kBlock) {
    for (std::size_t j = 0; j < kBlock; ++j) {
      dst[i + j] = static_cast<std::uint8_t>(a[i + j] - b[i + j]);
    }
  }
  for (; i < len; ++i) dst[i] = static_cast<std::uint8_t>(a[i] - b[i]);
}

// Whether a[0 .. kEqualBlock) and b[0 .. kEqualBlock) are equal. The
// extension loops below step over such blocks, and the agreeing bytes that
// follow them, at once: inside them the score they maximise only grows, or
// stays as it is.
constexpr std::int64_t kEqualBlock = 32;
bool equal_block(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, kEqualBlock) == 0; }

// How many bytes longer comparisons take at a time (memcmp, with the widest
// registers there are).
constexpr std::int64_t kEqualChunk = 256;

// The number of leading bytes of a[0 .. len) and b[0 .. len) that agree.
std::int64_t agreeing_prefix(const std::uint8_t* a, const std::uint8_t* b, std::int64_t len) {
  std::int64_t i = 0;
  while (len - i >= kEqualChunk && std::memcmp(a + i, b + i, kEqualChunk) == 0) i += kEqualChunk;
  for (; len - i >= 8; i += 8) {
    const std::uint64_t diff = load_le64(a + i) ^ load_le64(b + i);
    if (diff != 0) return i + std::countr_zero(diff) / 8;
  }
  while (i < len && a[i] == b[i]) ++i;
  return i;
}

// The number of trailing bytes of a[-len .. 0) and b[-len .. 0) that
// agree.
std::int64_t agreeing_suffix(const std::uint8_t* a_end, const std::uint8_t* b_end, std::int64_t len) {
  std::int64_t i = 0;
  while (len - i >= kEqualChunk && std::memcmp(a_end - i - kEqualChunk, b_end - i - kEqualChunk, kEqualChunk) == 0) {
    i += kEqualChunk;
  }
  for (; len - i >= 8; i += 8) {
    const std::uint64_t diff = load_le64(a_end - i - 8) ^ load_le64(b_end - i - 8);
    if (diff != 0) return i + std::countl_zero(diff) / 8;
  }
  while (i < len && a_end[-i - 1] == b_end[-i - 1]) ++i;
  return i;
}

// The one buffer diff runs are built in; it only ever grows.
class DiffBuffer {
 public:
  // Room for `len` bytes, or OutOfMemory. The content is not kept.
  IoResult<> reserve(std::size_t len) {
    if (len <= capacity_) return ok();
    const std::size_t capacity = std::max(len, capacity_ * 2);
    auto grown = try_make_array<std::uint8_t>(capacity);
    if (!grown) {
      return IoError(IoErrorKind::OutOfMemory, "not enough memory for a diff run of " +
                                                   std::to_string(len) + " bytes");
    }
    data_ = std::move(grown);
    capacity_ = capacity;
    return ok();
  }
  std::uint8_t* data() { return data_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// How far the reading of the new data moves on between two reports of its
// progress.
constexpr std::int64_t kProgressStep = std::int64_t{1} << 20;

// Everything one call of diff_bytes carries from entry to entry: the walk
// (scan_loop.h) as the diff's thread takes it, and the entries it writes.
template <class Index>
class DiffSearch {
 public:
  DiffSearch(const Matcher<Index>& matcher, const RunIndex& new_runs, ScanAhead<Index>* ahead, const ScanData& data,
             ByteSink& sink, ScanProgress* progress, Control* control)
      : search_(matcher, new_runs, data.n, data.m),
        ahead_(ahead),
        data_(data),
        sink_(sink),
        progress_(progress),
        control_(control) {}

  IoResult<> run() {
    for (;;) {
      const ScanStep step = next_entry(cursor_, data_, *this);
      if (step == ScanStep::kHalt) return aborted();
      if (step == ScanStep::kEnd) return ok();
      BD_TRY(write_entry());
    }
  }

  // The walker's part (scan_loop.h).
  Match match_at(std::int64_t scan) {
    if (scan >= next_report_) {
      passed(scan);
      next_report_ = scan + kProgressStep;
    }
    if (ahead_ != nullptr) {
      if (const std::optional<Match> match = ahead_->recorded(scan)) return *match;
    }
    return search_.at(scan);
  }
  // Makes the new data in [from, to) present before it is read (see
  // ScanProgress::need), asking for a little more at a time.
  void ensure(std::int64_t from, std::int64_t to) {
    if (progress_ == nullptr || (from >= ready_from_ && to <= ready_to_) || from >= to) return;
    to = std::min(data_.m, std::max(to, from + kNewDataReadAhead));
    progress_->need(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    ready_from_ = from;
    ready_to_ = to;
  }
  // Counts one searched position; every kPollPositions of them, tells the
  // control how far the scan has got and whether to give up.
  bool stop_at_position(std::int64_t scan) {
    if (control_ == nullptr || --poll_countdown_ != 0) return false;
    return halt_here(scan);
  }
  // The same before a search run, where the scan may have jumped far ahead.
  bool stop_at_run(std::int64_t scan) {
    if (control_ == nullptr) return false;
    if (scan < next_poll_) return control_->stopped();
    return halt_here(scan);
  }

 private:
  IoResult<> write_entry();

  void passed(std::int64_t pos) {
    if (progress_ == nullptr) return;
    // Helpers may still read from the chunk the scan is in, or before.
    if (ahead_ != nullptr) pos = std::min(pos, ahead_->reading_from());
    progress_->passed(static_cast<std::size_t>(pos));
    // What was known to be present below pos may be gone now.
    ready_from_ = ready_to_ = 0;
  }

  bool halt_here(std::int64_t scan) {
    poll_countdown_ = kPollPositions;
    next_poll_ = scan + kPollBytes;
    control_->advance(static_cast<std::uint64_t>(scan));
    return control_->poll();
  }
  static constexpr unsigned kPollPositions = 4096;
  static constexpr std::int64_t kPollBytes = std::int64_t{1} << 18;

  PositionSearch<Index> search_;
  ScanAhead<Index>* ahead_;
  ScanData data_;
  ScanCursor cursor_;
  ByteSink& sink_;
  ScanProgress* progress_;
  Control* control_;
  unsigned poll_countdown_ = kPollPositions;
  std::int64_t next_poll_ = 0;
  std::int64_t next_report_ = kProgressStep;  // where the scan next reports
  std::int64_t ready_from_ = 0;               // new data known to be present
  std::int64_t ready_to_ = 0;
  DiffBuffer diff_buffer_;

  // Where the next entry begins, in the new and the old data.
  std::int64_t last_scan_ = 0;
  std::int64_t last_pos_ = 0;
};

template <class Index>
IoResult<> DiffSearch<Index>::write_entry() {
  const std::int64_t scan = cursor_.scan;
  const std::int64_t match_pos = cursor_.match_pos;
  // How far the previous match extends forward: the length maximising
  // twice the agreeing bytes minus the length, the shortest on a tie. A
  // block of agreeing bytes raises the score at each byte, so the block's
  // end is the best length in it if any is.
  std::int64_t fwd_len = 0;
  {
    std::int64_t s = 0;
    std::int64_t best = 0;
    const std::int64_t end = std::min(scan - last_scan_, data_.n - last_pos_);
    const std::uint8_t* old_at = data_.old_bytes + last_pos_;
    const std::uint8_t* new_at = data_.new_bytes + last_scan_;
    for (std::int64_t i = 0; i < end;) {
      ensure(last_scan_ + i, last_scan_ + std::min(end, i + kProgressStep));
      for (const std::int64_t stop = std::min(end, i + kProgressStep); i < stop;) {
        if (stop - i >= kEqualBlock && equal_block(old_at + i, new_at + i)) {
          const std::int64_t agree =
              kEqualBlock + agreeing_prefix(old_at + i + kEqualBlock, new_at + i + kEqualBlock, stop - i - kEqualBlock);
          s += agree;
          i += agree;
          if (2 * s - i > 2 * best - fwd_len) {
            best = s;
            fwd_len = i;
          }
          continue;
        }
        for (const std::int64_t piece = std::min(stop, i + kEqualBlock); i < piece;) {
          if (old_at[i] == new_at[i]) ++s;
          ++i;
          if (2 * s - i > 2 * best - fwd_len) {
            best = s;
            fwd_len = i;
          }
        }
      }
      passed(last_scan_ + i);
      if (stopped(control_)) return aborted();
    }
  }

  // How far the new match extends backward, by the same measure.
  std::int64_t back_len = 0;
  if (scan < data_.m) {
    std::int64_t s = 0;
    std::int64_t best = 0;
    ensure(std::max(last_scan_, scan - match_pos), scan);
    // i goes from 1 to `end`, over old[match_pos - i] and new[scan - i].
    const std::int64_t end = std::min(scan - last_scan_, match_pos);
    for (std::int64_t i = 1; i <= end;) {
      if (end - i + 1 >= kEqualBlock &&
          equal_block(data_.old_bytes + match_pos - i - (kEqualBlock - 1),
                      data_.new_bytes + scan - i - (kEqualBlock - 1))) {
        const std::int64_t agree =
            kEqualBlock + agreeing_suffix(data_.old_bytes + match_pos - i - (kEqualBlock - 1),
                                          data_.new_bytes + scan - i - (kEqualBlock - 1), end - i + 1 - kEqualBlock);
        s += agree;
        i += agree;
        if (2 * s - (i - 1) > 2 * best - back_len) {
          best = s;
          back_len = i - 1;
        }
        continue;
      }
      for (const std::int64_t piece = std::min(end + 1, i + kEqualBlock); i < piece; ++i) {
        if (data_.old_bytes[match_pos - i] == data_.new_bytes[scan - i]) ++s;
        if (2 * s - i > 2 * best - back_len) {
          best = s;
          back_len = i;
        }
      }
    }
  }

  // Where both extensions claim the same new bytes, cut at the point that
  // favours the forward one most. The running scores are 32-bit and wrap.
  if (last_scan_ + fwd_len > scan - back_len) {
    const std::int64_t overlap = (last_scan_ + fwd_len) - (scan - back_len);
    ensure(scan - back_len, scan - back_len + overlap);
    std::uint32_t s = 0;
    std::uint32_t best = 0;
    std::int64_t split_len = 0;
    // Where the new bytes agree with both old places, the score stays as
    // it is (and is never above the best): such blocks change nothing.
    const std::uint8_t* new_at = data_.new_bytes + scan - back_len;
    const std::uint8_t* fwd_at = data_.old_bytes + last_pos_ + fwd_len - overlap;
    const std::uint8_t* back_at = data_.old_bytes + match_pos - back_len;
    for (std::int64_t i = 0; i < overlap;) {
      if (overlap - i >= kEqualBlock && equal_block(new_at + i, fwd_at + i) && equal_block(new_at + i, back_at + i)) {
        const std::int64_t from = i + kEqualBlock;
        i = from + std::min(agreeing_prefix(new_at + from, fwd_at + from, overlap - from),
                            agreeing_prefix(new_at + from, back_at + from, overlap - from));
        continue;
      }
      for (const std::int64_t piece = std::min(overlap, i + kEqualBlock); i < piece; ++i) {
        const std::uint8_t byte = new_at[i];
        if (byte == fwd_at[i]) ++s;
        if (byte == back_at[i]) --s;
        if (static_cast<std::int32_t>(s) > static_cast<std::int32_t>(best)) {
          best = s;
          split_len = i + 1;
        }
      }
    }
    fwd_len += split_len - overlap;
    back_len -= split_len;
  }

  const ControlEntry entry{
      fwd_len,
      (scan - back_len) - (last_scan_ + fwd_len),
      (match_pos - back_len) - (last_pos_ + fwd_len),
  };
  const auto diff_len = static_cast<std::size_t>(entry.diff_len);
  const auto extra_len = static_cast<std::size_t>(entry.extra_len);

  BD_TRY(diff_buffer_.reserve(std::min(diff_len, kDiffRunWrite)));
  const ControlBlock control = encode_control(entry);
  BD_TRY(sink_.write_all(control));
  std::size_t done = 0;
  do {
    const std::size_t piece = std::min(diff_len - done, kDiffRunWrite);
    const auto at = static_cast<std::size_t>(last_scan_) + done;
    ensure(static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + piece));
    subtract_bytes(diff_buffer_.data(), data_.new_bytes + at, data_.old_bytes + static_cast<std::size_t>(last_pos_) + done,
                   piece);
    BD_TRY(sink_.write_all(ByteSpan(diff_buffer_.data(), piece)));
    done += piece;
    if (piece == kDiffRunWrite) passed(static_cast<std::int64_t>(at + piece));
    if (stopped(control_)) return aborted();
  } while (done < diff_len);
  ensure(last_scan_ + fwd_len, last_scan_ + fwd_len + entry.extra_len);
  BD_TRY(sink_.write_all(ByteSpan(data_.new_bytes + last_scan_ + fwd_len, extra_len)));

  last_scan_ = scan - back_len;
  last_pos_ = match_pos - back_len;
  cursor_.last_offset = match_pos - scan;
  return ok();
}

// What the builds after the suffix array (the run and period indexes) hear
// as they read: the index phase moves through [from, to) in step with the
// reading of `size` bytes, and the control is polled; the new data's
// reading goes on to `feed` (null for the old data, which is all there).
class IndexBuildProgress final : public ScanProgress {
 public:
  IndexBuildProgress(Control& control, std::uint64_t from, std::uint64_t to, std::size_t size, ScanProgress* feed)
      : control_(control), from_(from), to_(to), size_(size), feed_(feed) {}

  void passed(std::size_t pos) override {
    if (feed_ != nullptr) feed_->passed(pos);
    if (size_ > 0 && to_ > from_) control_.raise(point_of(from_, to_, pos, size_));
    halted_ = control_.poll();
  }
  void need(std::size_t from, std::size_t to) override {
    if (feed_ != nullptr) feed_->need(from, to);
  }
  bool halted() override { return halted_; }

 private:
  Control& control_;
  std::uint64_t from_;
  std::uint64_t to_;
  std::size_t size_;
  ScanProgress* feed_;
  bool halted_ = false;
};

// The run and period indexes of both inputs. With a control, each build
// moves the index phase through its part of [from, to) and stops once the
// control is stopped.
IoResult<> build_data_indexes(ByteSpan old_data, ByteSpan new_data, ScanProgress* progress, Control* control,
                              std::uint64_t from, std::uint64_t to, RunIndex& old_runs, RunIndex& new_runs,
                              PeriodIndex& old_periods, PeriodIndex& new_periods) {
  // Build k of the four, over `data`, its reading told to `feed`. A quarter
  // each: the four take about as long as one another.
  const auto at = [&](std::uint64_t k) { return k == 4 ? to : from + (to - from) / 4 * k; };
  const auto build = [&](auto& index, ByteSpan data, ScanProgress* feed, std::uint64_t k) -> IoResult<> {
    if (control == nullptr) return index.build(data, feed);
    IndexBuildProgress part(*control, at(k), at(k + 1), data.size(), feed);
    BD_TRY(index.build(data, &part));
    if (control->poll()) return aborted();
    return ok();
  };
  BD_TRY(build(old_runs, old_data, nullptr, 0));
  BD_TRY(build(new_runs, new_data, progress, 1));
  BD_TRY(build(old_periods, old_data, nullptr, 2));
  // Periodic new data only pays off against periodic old data.
  if (!old_periods.empty()) BD_TRY(build(new_periods, new_data, progress, 3));
  return ok();
}

}  // namespace

IoError index_out_of_memory(std::size_t old_size) {
  const std::size_t bytes = suffix_array_bytes(old_size);
  const std::string needed =
      bytes != 0 ? std::to_string(bytes) : "8 x (" + std::to_string(old_size) + " + 1)";
  return IoError(IoErrorKind::OutOfMemory,
                 "not enough memory to index the old file (" + needed + " bytes needed)");
}

IoResult<SuffixArray> reserve_suffix_array(std::size_t old_size) {
  // Below this bound every position also fits in the signed 64-bit
  // arithmetic used here.
  if (suffix_array_bytes(old_size) == 0) return index_out_of_memory(old_size);
  auto array = allocate_suffix_array(old_size);
  if (!array) return index_out_of_memory(old_size);
  return array;
}

// New data shorter than this is searched by the diff's thread alone.
constexpr std::size_t kThreadedSearchMinimum = std::size_t{1} << 20;

// 2^20 nodes of 16 bytes: the tree stays in the outer cache levels.
constexpr int kProbeTreeLevels = 20;

IoResult<> diff_bytes(ByteSpan old_data, ByteSpan new_data, ByteSink& sink, ScanProgress* progress,
                      SuffixArray* index, Control* control) {
  std::optional<SuffixArray> own_index;
  if (index == nullptr) {
    BD_ASSIGN(own_index, reserve_suffix_array(old_data.size()));
    index = &*own_index;
  }
  const unsigned threads = std::min(usable_cores(), kMaxDiffThreads);
  // A team builds the index, and a larger one searches: its helpers only
  // pay off on new data long enough for long stretches.
  const bool threaded_search = new_data.size() >= kThreadedSearchMinimum;
  std::optional<WorkTeam> team;
  if (threads > 1 && old_data.size() >= kIndexTeamMinimum) team.emplace(std::min(threads, kMaxIndexThreads));
  // The suffix array's part of the index phase, and the builds' after it.
  ProgressStretch sorting{0, old_data.size() - old_data.size() / kIndexTailDivisor};
  if (control != nullptr) {
    if (control->phase() != static_cast<int>(kIndexPhase)) control->begin(kIndexPhase, old_data.size());
    sorting.from = std::min(control->done(kIndexPhase), sorting.to);
  }
  if (auto filled = fill_suffix_array(old_data, *index, team ? &*team : nullptr, control, sorting); !filled) {
    if (filled.error().kind() == IoErrorKind::Aborted) return std::move(filled).error();
    return index_out_of_memory(old_data.size());
  }
  if (threaded_search && threads > 1 && (!team || team->size() < threads)) {
    team.reset();
    team.emplace(threads);
  }
  RunIndex old_runs;
  RunIndex new_runs;
  PeriodIndex old_periods;
  PeriodIndex new_periods;
  BD_TRY(build_data_indexes(old_data, new_data, progress, control, sorting.to, old_data.size(), old_runs, new_runs,
                            old_periods, new_periods));
  if (poll(control)) return aborted();
  return std::visit(
      [&](const auto& array) -> IoResult<> {
        using Index = std::remove_cvref_t<decltype(*array.data())>;
        ProbeTree<Index> tree;
        tree.build(array.span(), old_data, kProbeTreeLevels);
        const Matcher<Index> matcher(array.span(), old_data, &old_runs, new_data, &new_runs, &tree, &old_periods,
                                     &new_periods, progress);
        const ScanData data{old_data.data(), new_data.data(), static_cast<std::int64_t>(old_data.size()),
                            static_cast<std::int64_t>(new_data.size())};
        std::optional<ScanAhead<Index>> ahead;
        if (threaded_search && team && team->helper_count() > 0) ahead.emplace(matcher, new_runs, data, *team, progress);
        if (control != nullptr) {
          control->complete();
          control->begin(kSearchPhase, new_data.size());
        }
        DiffSearch<Index> search(matcher, new_runs, ahead && ahead->active() ? &*ahead : nullptr, data, sink, progress,
                                 control);
        BD_TRY(search.run());
        if (control != nullptr) control->complete();
        return ok();
      },
      *index);
}

}  // namespace bindelta
