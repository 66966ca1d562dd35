// Helper threads that walk the new data ahead of the diff's thread.
//
// The new data is cut into chunks of kChunk positions. Each helper of the
// diff's work team takes the next chunk ahead of the diff's thread that no
// one has taken, walks it as the diff's thread would (scan_loop.h), only
// starting afresh at the chunk's first position with no previous entry, and
// records the match of every position it searches. Where the two walks
// visit the same positions, as they soon do because the walk mostly follows
// the data, the diff's thread takes the recorded match instead of
// searching; anywhere else it searches itself. A match depends on the
// position alone, so the stream is the same whoever found it.
//
// The diff's thread never waits for a helper: where a helper has not got to
// yet, it withdraws the rest of the chunk from the helper and searches on
// its own, and a chunk it leaves while a helper still walks it stays that
// helper's until the helper sees it withdrawn (one search at most), its slot
// taken back after that. Chunks stay in a ring of kSlots slots from the
// diff's thread's own chunk on, so the records take a fixed amount of
// memory; `reading_from` says from where helpers may still read new data.
//
// Only the diff's thread calls the scan-ahead; the matcher and the team
// outlive it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/memory.h"
#include "common/work_team.h"
#include "diff/diff_threads.h"
#include "diff/scan_progress.h"
#include "diff/matcher.h"
#include "diff/position_search.h"
#include "diff/run_index.h"
#include "diff/scan_loop.h"

namespace bindelta {

template <class Index>
class ScanAhead {
 public:
  static constexpr std::int64_t kChunk = std::int64_t{1} << 13;
  static constexpr std::size_t kSlots = kMaxDiffThreads;

  // Starts the helpers of `team` on the chunks after the first, or none when
  // the records' memory cannot be had (`active` says which). `pager` is
  // told of the new data a helper is about to read.
  ScanAhead(const Matcher<Index>& matcher, const RunIndex& new_runs, const ScanData& data, WorkTeam& team,
            ScanProgress* pager)
      : matcher_(matcher), new_runs_(new_runs), data_(data), team_(team), pager_(pager) {
    for (Slot& slot : slots_) {
      slot.records = try_make_array<Record>(kChunk);
      if (!slot.records) return;
    }
    for (std::size_t k = 0; k < kSlots; ++k) {
      const auto chunk = static_cast<std::int64_t>(k);
      slots_[k].chunk = chunk;
      slots_[k].state.store(k > 0 && chunk * kChunk < data_.m ? kOpen : kMine, std::memory_order_release);
    }
    active_ = true;
    team_.start(team_.helper_count(), serve_);
  }

  // Withdraws every chunk, waits for the helpers to see it, and ends their
  // job.
  ~ScanAhead() {
    if (!active_) return;
    stop_.store(true, std::memory_order_relaxed);
    for (Slot& slot : slots_) slot.withdrawn.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    team_.finish();
  }

  ScanAhead(const ScanAhead&) = delete;
  ScanAhead& operator=(const ScanAhead&) = delete;

  bool active() const { return active_; }

  // The recorded match for `scan`, if a helper has one. The positions asked
  // for never go down.
  std::optional<Match> recorded(std::int64_t scan) {
    const std::int64_t chunk = scan / kChunk;
    if (chunk != chunk_) enter(chunk);
    if (!reading_) return std::nullopt;
    Slot& slot = slot_of(chunk_);
    const std::size_t count = slot.count.load(std::memory_order_acquire);
    const auto offset = static_cast<std::uint32_t>(scan - chunk_ * kChunk);
    while (cursor_ < count && slot.records[cursor_].offset < offset) ++cursor_;
    if (cursor_ < count) {
      const Record& record = slot.records[cursor_];
      if (record.offset == offset) return Match{record.pos, record.len};
      return std::nullopt;  // the helper's walk went past this position
    }
    // The helper has not got here yet, or stopped short: the rest of the
    // chunk is searched here.
    slot.withdrawn.store(true, std::memory_order_relaxed);
    if (slot.state.load(std::memory_order_acquire) != kWalking) reading_ = false;
    return std::nullopt;
  }

  // The first position from which helpers may still read new data: the
  // start of the diff's thread's chunk, or of an earlier one that a helper
  // has not yet let go of.
  std::int64_t reading_from() const {
    std::int64_t chunk = chunk_;
    for (const Slot& slot : slots_) {
      if (slot.state.load(std::memory_order_acquire) == kWalking) chunk = std::min(chunk, slot.chunk);
    }
    return chunk * kChunk;
  }

 private:
  struct Record {
    std::uint32_t offset;  // in the chunk
    Index pos;
    Index len;
  };

  // A slot's state: open for a helper to take, walked by a helper, walked
  // (the records final), or the diff's thread's own (no records).
  static constexpr std::uint32_t kOpen = 0;
  static constexpr std::uint32_t kWalking = 1;
  static constexpr std::uint32_t kWalked = 2;
  static constexpr std::uint32_t kMine = 3;

  struct Slot {
    std::atomic<std::uint32_t> state{kMine};
    // Set by the diff's thread before the slot is opened.
    std::int64_t chunk = 0;
    // Records [0, count) are final; a helper adds to them one at a time.
    std::atomic<std::size_t> count{0};
    // Tells the helper to stop where it is.
    std::atomic<bool> withdrawn{false};
    std::unique_ptr<Record[]> records;
  };

  Slot& slot_of(std::int64_t chunk) { return slots_[static_cast<std::size_t>(chunk) % kSlots]; }

  // Moves the diff's thread on to `chunk`: the slots of the chunks it has
  // left are taken back, once no helper walks them, and reopened for the
  // chunks that now come into the ring; the slot of `chunk` becomes its own
  // unless a helper has it.
  void enter(std::int64_t chunk) {
    chunk_ = chunk;
    chunk_index_.store(chunk, std::memory_order_release);
    const std::int64_t chunks = (data_.m + kChunk - 1) / kChunk;
    for (std::size_t i = 0; i < kSlots; ++i) {
      Slot& slot = slots_[i];
      if (slot.chunk >= chunk || !take_back(slot)) continue;
      const auto shift = static_cast<std::int64_t>((i + kSlots - static_cast<std::size_t>(chunk) % kSlots) % kSlots);
      slot.chunk = chunk + shift;
      slot.count.store(0, std::memory_order_relaxed);
      slot.withdrawn.store(false, std::memory_order_relaxed);
      // Release: a helper that takes the slot sees its chunk.
      if (shift != 0 && slot.chunk < chunks) slot.state.store(kOpen, std::memory_order_release);
    }
    Slot& own = slot_of(chunk);
    std::uint32_t expected = kOpen;
    if (own.chunk == chunk) own.state.compare_exchange_strong(expected, kMine, std::memory_order_acquire);
    // A slot still held for an earlier chunk has no records for this one.
    reading_ = own.chunk == chunk && expected != kOpen && expected != kMine;
    cursor_ = 0;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }

  // Withdraws `slot` from the helpers and takes it back, unless a helper is
  // still walking it (false: it is taken back at a later chunk).
  static bool take_back(Slot& slot) {
    slot.withdrawn.store(true, std::memory_order_relaxed);
    std::uint32_t expected = kOpen;
    if (!slot.state.compare_exchange_strong(expected, kMine, std::memory_order_acquire) && expected == kWalking) {
      return false;
    }
    slot.state.store(kMine, std::memory_order_relaxed);
    return true;
  }

  // What each helper runs, as its part of the team's job.
  struct Serve {
    ScanAhead* ahead;
    void operator()(std::size_t /*part*/) const { ahead->work(); }
  };

  void work() {
    PositionSearch<Index> search(matcher_, new_runs_, data_.n, data_.m);
    std::uint32_t seen = generation_.load(std::memory_order_acquire);
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      bool walked = false;
      const std::int64_t first = chunk_index_.load(std::memory_order_acquire) + 1;
      for (std::int64_t k = first; k < first + static_cast<std::int64_t>(kSlots) - 1; ++k) {
        Slot& slot = slot_of(k);
        std::uint32_t expected = kOpen;
        if (slot.state.load(std::memory_order_relaxed) != kOpen ||
            !slot.state.compare_exchange_strong(expected, kWalking, std::memory_order_acquire)) {
          continue;
        }
        walk(slot, search);
        slot.state.store(kWalked, std::memory_order_release);
        walked = true;
        break;
      }
      if (!walked) seen = wait_for_change(generation_, seen);
    }
  }

  // A helper's walker over one chunk: searches and records.
  struct Tracer {
    Slot& slot;
    PositionSearch<Index>& search;
    ScanProgress* pager;
    std::int64_t start;
    std::int64_t end;
    std::int64_t ready_to = 0;

    Match match_at(std::int64_t scan) {
      const Match match = search.at(scan);
      const std::size_t count = slot.count.load(std::memory_order_relaxed);
      slot.records[count] = {static_cast<std::uint32_t>(scan - start), static_cast<Index>(match.pos),
                             static_cast<Index>(match.len)};
      slot.count.store(count + 1, std::memory_order_release);
      return match;
    }
    void ensure(std::int64_t from, std::int64_t to) {
      if (pager == nullptr || to <= ready_to) return;
      ready_to = std::max(to, from + kNewDataReadAhead);
      pager->need(static_cast<std::size_t>(from), static_cast<std::size_t>(ready_to));
    }
    bool stop(std::int64_t scan) const { return scan >= end || slot.withdrawn.load(std::memory_order_relaxed); }
    bool stop_at_run(std::int64_t scan) const { return stop(scan); }
    bool stop_at_position(std::int64_t scan) const { return stop(scan); }
  };

  void walk(Slot& slot, PositionSearch<Index>& search) {
    const std::int64_t start = slot.chunk * kChunk;
    Tracer tracer{slot, search, pager_, start, std::min(data_.m, start + kChunk)};
    ScanCursor cursor;
    cursor.scan = start;
    while (next_entry(cursor, data_, tracer) == ScanStep::kEntry) cursor.last_offset = cursor.match_pos - cursor.scan;
  }

  const Matcher<Index>& matcher_;
  const RunIndex& new_runs_;
  ScanData data_;
  WorkTeam& team_;
  ScanProgress* pager_;
  const Serve serve_{this};
  bool active_ = false;
  std::array<Slot, kSlots> slots_;
  // The diff's thread's chunk, for the helpers.
  std::atomic<std::int64_t> chunk_index_{0};
  // Bumped, and notified, whenever slots open and at the end.
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<bool> stop_{false};
  // The diff's thread's own: its chunk, whether that chunk has records to
  // read, and how far into them it has read.
  std::int64_t chunk_ = 0;
  bool reading_ = false;
  std::size_t cursor_ = 0;
};

}  // namespace bindelta
