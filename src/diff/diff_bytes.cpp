// diff_bytes: builds the index (suffix array, run indexes, probe tree) on one
// work team, then drives the search along the new data (DiffSearch::run) and
// writes each entry as it is decided (DiffSearch::write_entry). The pieces
// of the search live in their own files: run_index.h, probe_tree.h,
// matcher.h and search_pool.h.
#include "diff/diff_bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/patch_stream.h"
#include "common/work_team.h"
#include "diff/matcher.h"
#include "diff/probe_tree.h"
#include "diff/run_index.h"
#include "diff/search_pool.h"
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

// The number of i below len with a[i] == b[i], in blocks as above.
std::int64_t count_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  constexpr std::size_t kBlock = 32;
  std::int64_t count = 0;
  std::size_t i = 0;
  for (; i + kBlock <= len; i += kBlock) {
    std::uint8_t block = 0;
    for (std::size_t j = 0; j < kBlock; ++j) block = static_cast<std::uint8_t>(block + (a[i + j] == b[i + j]));
    count += block;
  }
  for (; i < len; ++i) count += a[i] == b[i];
  return count;
}

// The one buffer diff runs are built in; it only ever grows.
class DiffBuffer {
 public:
  // Room for `len` bytes, or OutOfMemory. The content is not kept.
  IoResult<> reserve(std::size_t len) {
    if (len <= capacity_) return ok();
    const std::size_t capacity = std::max(len, capacity_ * 2);
    try {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    } catch (const std::bad_alloc&) {
      return IoError(IoErrorKind::OutOfMemory, "not enough memory for a diff run of " +
                                                   std::to_string(len) + " bytes");
    }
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

// Everything one call of diff_bytes carries from entry to entry.
template <class Index>
class DiffSearch {
 public:
  DiffSearch(const Matcher<Index>& matcher, SearchPool<Index>* pool, ByteSpan old_data, ByteSpan new_data,
             const RunIndex& new_runs, ByteSink& sink, ScanProgress* progress, Control* control)
      : matcher_(matcher),
        pool_(pool),
        new_runs_(new_runs),
        new_data_(new_data),
        old_(old_data.data()),
        new_(new_data.data()),
        n_(static_cast<std::int64_t>(old_data.size())),
        m_(static_cast<std::int64_t>(new_data.size())),
        sink_(sink),
        progress_(progress),
        control_(control) {}

  IoResult<> run();

 private:
  IoResult<> write_entry();

  void passed(std::int64_t pos) {
    if (progress_ == nullptr) return;
    progress_->passed(static_cast<std::size_t>(pos));
    // What was known to be present below pos may be gone now.
    ready_from_ = ready_to_ = 0;
  }

  // Makes the new data in [from, to) present before it is read (see
  // ScanProgress::need), asking for a little more at a time.
  void ensure(std::int64_t from, std::int64_t to) {
    if (progress_ == nullptr || (from >= ready_from_ && to <= ready_to_) || from >= to) return;
    to = std::min(m_, std::max(to, from + kReadAhead));
    progress_->need(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    ready_from_ = from;
    ready_to_ = to;
  }
  static constexpr std::int64_t kReadAhead = std::int64_t{1} << 16;

  // Counts one searched position; every kPollPositions of them, tells the
  // control how far the scan has got and whether to give up.
  bool halt_after_position() {
    if (control_ == nullptr || --poll_countdown_ != 0) return false;
    return halt_here();
  }
  // The same at an entry, where the scan may have jumped far ahead.
  bool halt_at_entry() {
    if (control_ == nullptr) return false;
    if (scan_ < next_poll_) return control_->stopped();
    return halt_here();
  }
  bool halt_here() {
    poll_countdown_ = kPollPositions;
    next_poll_ = scan_ + kPollBytes;
    control_->advance(static_cast<std::uint64_t>(scan_));
    return control_->poll();
  }
  static constexpr unsigned kPollPositions = 4096;
  static constexpr std::int64_t kPollBytes = std::int64_t{1} << 18;

  // find_match for the new data from `scan` on. The searches for the
  // positions after it are run along with it when the last positions asked
  // for came one after another, as they do while a search run goes on: how
  // many doubles with every batch used up that way, up to what the matcher
  // takes at once, and falls back to one after a jump.
  Match match_at(std::int64_t scan) {
    if (scan >= cache_start_ && scan < cache_start_ + cache_count_) return cache_[scan - cache_start_];
    if (scan >= run_checked_) check_run(scan);
    if (scan >= uniform_from_ && scan < uniform_to_) {
      if (!uniform_known_) {
        uniform_match_ = searched_match_at(scan);
        uniform_known_ = true;
      }
      return uniform_match_;
    }
    return searched_match_at(scan);
  }

  // A search compares at most the old data's length of the query, and
  // never fewer than its first 8 bytes: inside a run of one byte value in
  // the new data that goes on for that much more past the query's start,
  // it reads only bytes of that value, so every position there finds the
  // same match, which is searched once for the run. Finds where the next
  // such stretch of positions lies, from the recorded runs at or after
  // `scan`.
  void check_run(std::int64_t scan) {
    const RunIndex::Run run = new_runs_.run_after(static_cast<std::size_t>(scan), static_cast<std::size_t>(m_));
    const auto start = std::max(scan, static_cast<std::int64_t>(run.start));
    const auto end = static_cast<std::int64_t>(run.end);
    // Positions from `start` up to `end - reach` qualify; the next lookup
    // is due past the run, or at its start when the run lies ahead.
    const std::int64_t reach = n_ + 8;
    run_checked_ = start > scan ? start : std::max(end, scan + 1);
    if (start > scan || end - start < reach) return;
    uniform_known_ = false;
    uniform_from_ = start;
    uniform_to_ = end - reach + 1;
  }

  // The search itself, batched as described above.
  Match searched_match_at(std::int64_t scan) {
    if (pool_ != nullptr) return pooled_match_at(scan);
    const bool consecutive = cache_count_ > 0 && scan == cache_start_ + cache_count_;
    batch_ = consecutive ? std::min(2 * batch_, Matcher<Index>::kMaxBatch) : 1;
    cache_count_ = static_cast<std::int64_t>(std::min<std::uint64_t>(batch_, static_cast<std::uint64_t>(m_ - scan)));
    cache_start_ = scan;
    matcher_.find_batch(scan, static_cast<std::size_t>(cache_count_), cache_);
    return cache_[0];
  }

  // match_at with helpers. After a jump the diff's thread searches the
  // position it needs while each helper takes one of the next few, since
  // most runs of consecutive positions are short; a run that reaches the
  // end of its window gets a wider one in larger shares, and so on up to
  // the widest.
  Match pooled_match_at(std::int64_t scan) {
    if (pool_open_) {
      if (pool_->covers(scan)) return pool_->at(scan);
      if (scan == pool_->window_end()) {
        open_pool_window(scan, std::min(stage_ + 1, kStages - 1));
        return pool_->at(scan);
      }
      pool_->cancel();
      pool_open_ = false;
    }
    if (scan + 1 < m_) open_pool_window(scan + 1, 0);
    cache_start_ = scan;
    cache_count_ = 1;
    matcher_.find_batch(scan, 1, cache_);
    return cache_[0];
  }

  // The windows a run of consecutive positions gets, one after another: the
  // positions' share size in each (at stage 0 one position per helper, at
  // the others as many shares as the pool has).
  static constexpr std::size_t kStages = 3;
  static constexpr std::size_t kStageShare[kStages] = {1, 4, SearchPool<Index>::kMaxShare};

  void open_pool_window(std::int64_t scan, std::size_t stage) {
    const std::size_t share = kStageShare[stage];
    const std::size_t count = stage == 0 ? pool_->helper_count() : share * SearchPool<Index>::kShares;
    pool_->open_window(scan, static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), m_ - scan)),
                       share);
    pool_open_ = true;
    stage_ = stage;
    cache_count_ = 0;
  }

  // Whether old[old_pos] exists and equals new[new_pos]. Used under the
  // previous entry's offset, where old_pos is never negative (the offset
  // was taken at a new position no later than new_pos) but may be past the
  // end of the old data.
  bool agrees(std::int64_t old_pos, std::int64_t new_pos) const {
    return old_pos < n_ && old_[old_pos] == new_[new_pos];
  }
  // The number of new positions q in [from, to) that agree under the
  // previous entry's offset.
  std::int64_t agreeing(std::int64_t from, std::int64_t to) {
    to = std::min(to, n_ - last_offset_);
    if (to <= from) return 0;
    ensure(from, to);
    return count_equal(old_ + from + last_offset_, new_ + from, static_cast<std::size_t>(to - from));
  }

  const Matcher<Index>& matcher_;
  SearchPool<Index>* pool_;
  const RunIndex& new_runs_;
  std::int64_t run_checked_ = 0;   // no run lookup is due below this
  std::int64_t uniform_from_ = 0;  // the positions sharing uniform_match_
  std::int64_t uniform_to_ = 0;
  bool uniform_known_ = false;
  Match uniform_match_;
  bool pool_open_ = false;  // the positions asked for last were the pool's
  std::size_t stage_ = 0;   // of the open window
  ByteSpan new_data_;
  const std::uint8_t* old_;
  const std::uint8_t* new_;
  std::int64_t n_;
  std::int64_t m_;
  ByteSink& sink_;
  ScanProgress* progress_;
  Control* control_;
  unsigned poll_countdown_ = kPollPositions;
  std::int64_t next_poll_ = 0;
  std::int64_t next_report_ = kProgressStep;  // where the scan next reports
  std::int64_t ready_from_ = 0;               // new data known to be present
  std::int64_t ready_to_ = 0;
  DiffBuffer diff_buffer_;
  Match cache_[Matcher<Index>::kMaxBatch];
  std::int64_t cache_start_ = 0;
  std::int64_t cache_count_ = 0;
  std::size_t batch_ = 1;

  std::int64_t scan_ = 0;
  std::int64_t match_pos_ = 0;
  std::int64_t match_len_ = 0;
  std::int64_t last_scan_ = 0;
  std::int64_t last_pos_ = 0;
  std::int64_t last_offset_ = 0;
};

template <class Index>
IoResult<> DiffSearch<Index>::run() {
  while (scan_ < m_) {
    // old_score counts the new bytes in [scan_, score_end) that already
    // agree with the old data under the previous entry's offset.
    std::int64_t old_score = 0;
    scan_ += match_len_;
    std::int64_t score_end = scan_;
    while (scan_ < m_) {
      if (scan_ >= next_report_) {
        passed(scan_);
        next_report_ = scan_ + kProgressStep;
      }
      const Match match = match_at(scan_);
      match_pos_ = match.pos;
      match_len_ = match.len;
      if (score_end < scan_ + match_len_) {
        old_score += agreeing(score_end, scan_ + match_len_);
        score_end = scan_ + match_len_;
      }
      // Stop at a match no longer than what the previous offset gives
      // anyway (it needs no new entry), or at one clearly better.
      if ((match_len_ == old_score && match_len_ != 0) || match_len_ > old_score + 8) break;
      if (agrees(scan_ + last_offset_, scan_)) --old_score;
      ++scan_;
      if (halt_after_position()) return aborted();
    }
    if (match_len_ != old_score || scan_ == m_) BD_TRY(write_entry());
    if (halt_at_entry()) return aborted();
  }
  return ok();
}

template <class Index>
IoResult<> DiffSearch<Index>::write_entry() {
  // How far the previous match extends forward: the length maximising
  // twice the agreeing bytes minus the length, the shortest on a tie.
  std::int64_t fwd_len = 0;
  {
    std::int64_t s = 0;
    std::int64_t best = 0;
    const std::int64_t end = std::min(scan_ - last_scan_, n_ - last_pos_);
    for (std::int64_t i = 0; i < end;) {
      ensure(last_scan_ + i, last_scan_ + std::min(end, i + kProgressStep));
      for (const std::int64_t stop = std::min(end, i + kProgressStep); i < stop;) {
        if (old_[last_pos_ + i] == new_[last_scan_ + i]) ++s;
        ++i;
        if (2 * s - i > 2 * best - fwd_len) {
          best = s;
          fwd_len = i;
        }
      }
      passed(last_scan_ + i);
      if (stopped(control_)) return aborted();
    }
  }

  // How far the new match extends backward, by the same measure.
  std::int64_t back_len = 0;
  if (scan_ < m_) {
    std::int64_t s = 0;
    std::int64_t best = 0;
    ensure(std::max(last_scan_, scan_ - match_pos_), scan_);
    for (std::int64_t i = 1; scan_ >= last_scan_ + i && match_pos_ >= i; ++i) {
      if (old_[match_pos_ - i] == new_[scan_ - i]) ++s;
      if (2 * s - i > 2 * best - back_len) {
        best = s;
        back_len = i;
      }
    }
  }

  // Where both extensions claim the same new bytes, cut at the point that
  // favours the forward one most. The running scores are 32-bit and wrap.
  if (last_scan_ + fwd_len > scan_ - back_len) {
    const std::int64_t overlap = (last_scan_ + fwd_len) - (scan_ - back_len);
    ensure(scan_ - back_len, scan_ - back_len + overlap);
    std::uint32_t s = 0;
    std::uint32_t best = 0;
    std::int64_t split_len = 0;
    for (std::int64_t i = 0; i < overlap; ++i) {
      const std::uint8_t byte = new_[scan_ - back_len + i];
      if (byte == old_[last_pos_ + fwd_len - overlap + i]) ++s;
      if (byte == old_[match_pos_ - back_len + i]) --s;
      if (static_cast<std::int32_t>(s) > static_cast<std::int32_t>(best)) {
        best = s;
        split_len = i + 1;
      }
    }
    fwd_len += split_len - overlap;
    back_len -= split_len;
  }

  const ControlEntry entry{
      fwd_len,
      (scan_ - back_len) - (last_scan_ + fwd_len),
      (match_pos_ - back_len) - (last_pos_ + fwd_len),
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
    subtract_bytes(diff_buffer_.data(), new_ + at, old_ + static_cast<std::size_t>(last_pos_) + done, piece);
    BD_TRY(sink_.write_all(ByteSpan(diff_buffer_.data(), piece)));
    done += piece;
    if (piece == kDiffRunWrite) passed(static_cast<std::int64_t>(at + piece));
    if (stopped(control_)) return aborted();
  } while (done < diff_len);
  ensure(last_scan_ + fwd_len, last_scan_ + fwd_len + entry.extra_len);
  BD_TRY(sink_.write_all(new_data_.subspan(static_cast<std::size_t>(last_scan_ + fwd_len), extra_len)));

  last_scan_ = scan_ - back_len;
  last_pos_ = match_pos_ - back_len;
  last_offset_ = match_pos_ - scan_;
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
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned threads = cores > 1 ? std::min(cores, kMaxDiffThreads) : 1;
  // One team serves the whole diff: it builds the index, then searches.
  // Helpers only pay off on new data long enough for long stretches.
  const bool threaded_search = new_data.size() >= kThreadedSearchMinimum;
  std::optional<WorkTeam> team;
  if (threads > 1 && (old_data.size() >= kIndexTeamMinimum || threaded_search)) team.emplace(threads);
  if (control != nullptr) control->begin(kIndexPhase, old_data.size());
  if (auto filled = fill_suffix_array(old_data, *index, team ? &*team : nullptr, control); !filled) {
    if (filled.error().kind() == IoErrorKind::Aborted) return std::move(filled).error();
    return index_out_of_memory(old_data.size());
  }
  RunIndex old_runs;
  RunIndex new_runs;
  BD_TRY(old_runs.build(old_data));
  BD_TRY(new_runs.build(new_data, progress));
  if (poll(control)) return aborted();
  return std::visit(
      [&](const auto& array) -> IoResult<> {
        using Index = std::remove_cvref_t<decltype(*array.data())>;
        ProbeTree<Index> tree;
        tree.build(array.span(), old_data, kProbeTreeLevels);
        const Matcher<Index> matcher(array.span(), old_data, &old_runs, new_data, &new_runs, &tree, progress);
        std::optional<SearchPool<Index>> pool;
        if (threaded_search && team && team->helper_count() > 0) pool.emplace(matcher, *team);
        if (control != nullptr) {
          control->complete();
          control->begin(kSearchPhase, new_data.size());
        }
        DiffSearch<Index> search(matcher, pool ? &*pool : nullptr, old_data, new_data, new_runs, sink, progress, control);
        BD_TRY(search.run());
        if (control != nullptr) control->complete();
        return ok();
      },
      *index);
}

}  // namespace bindelta
