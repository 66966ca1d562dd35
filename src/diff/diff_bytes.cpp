#include "diff/diff_bytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "diff/patch_stream.h"
#include "diff/suffix_array.h"
#include "diff/work_team.h"

namespace bindelta {
namespace {

static_assert(std::endian::native == std::endian::little, "comparisons read bytes as little-endian words");

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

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

IoError index_out_of_memory(std::size_t old_size) {
  const std::size_t bytes = suffix_array_bytes(old_size);
  const std::string needed =
      bytes != 0 ? std::to_string(bytes) : "8 x (" + std::to_string(old_size) + " + 1)";
  return IoError(IoErrorKind::OutOfMemory,
                 "not enough memory to index the old file (" + needed + " bytes needed)");
}

// The long runs of one byte value in some data, so that a comparison that
// reaches one can step over it rather than compare it byte by byte: where
// the old data and the query both sit in a run of the same value, they agree
// up to the end of the shorter run.
class RunIndex {
 public:
  // Runs shorter than this are not recorded.
  static constexpr std::size_t kMinRun = 512;
  // How often building reports its progress.
  static constexpr std::size_t kReportStep = std::size_t{1} << 20;

  // Records the runs of `data`; `progress`, when given, hears how far the
  // reading has got.
  IoResult<> build(ByteSpan data, ScanProgress* progress = nullptr) {
    const std::uint8_t* d = data.data();
    const std::size_t n = data.size();
    std::size_t next_report = kReportStep;
    // Every run of kMinRun bytes covers a whole aligned block, so only blocks
    // made of one value need a closer look.
    constexpr std::size_t kBlock = 32;
    static_assert(kMinRun >= 2 * kBlock);
    try {
      for (std::size_t block = 0; block + kBlock <= n;) {
        const std::uint64_t pattern = std::uint64_t{d[block]} * 0x0101010101010101;
        bool uniform = true;
        for (std::size_t w = 0; w < kBlock; w += 8) uniform &= load_word(d + block + w) == pattern;
        if (block >= next_report && progress != nullptr) {
          progress->passed(block);
          next_report = block + kReportStep;
        }
        if (!uniform) {
          block += kBlock;
          continue;
        }
        std::size_t start = block;
        while (start > 0 && d[start - 1] == d[block]) --start;
        std::size_t end = block + kBlock;
        while (end + 8 <= n && load_word(d + end) == pattern) end += 8;
        while (end < n && d[end] == d[block]) ++end;
        if (end - start >= kMinRun) {
          starts_.push_back(start);
          ends_.push_back(end);
        }
        block = (end + kBlock - 1) / kBlock * kBlock;
      }
    } catch (const std::bad_alloc&) {
      return IoError(IoErrorKind::OutOfMemory);
    }
    return ok();
  }

  // How many bytes from `pos` on are equal to data[pos], when pos lies in a
  // recorded run; 0 otherwise.
  std::size_t run_from(std::size_t pos) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), pos);
    if (after == starts_.begin()) return 0;
    const std::size_t run = static_cast<std::size_t>(after - starts_.begin()) - 1;
    return pos < ends_[run] ? ends_[run] - pos : 0;
  }

  bool empty() const { return starts_.empty(); }

 private:
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> ends_;
};

// The first 8 bytes of data[pos ..], zero-padded past `end`, as a number
// that orders like the bytes do.
std::uint64_t prefix_key(const std::uint8_t* data, std::int64_t pos, std::int64_t end) {
  if (end - pos >= 8) return __builtin_bswap64(load_word(data + pos));
  std::uint64_t key = 0;
  for (std::int64_t i = 0; i < 8; ++i) key = (key << 8) | (pos + i < end ? data[pos + i] : 0);
  return key;
}

// The top levels of the binary search, which every query walks through: the
// entry each window of those levels probes and the first 8 bytes of its
// suffix, laid out level by level (node 1 the whole array, the children of
// node i at 2i, for "greater or equal", and 2i + 1, for "smaller") so that
// the four grandchildren of a node share one cache line. Most probes there
// are decided by the 8 bytes alone, without touching the suffix array or
// the old data.
template <class Index>
class ProbeTree {
 public:
  struct Node {
    std::int64_t pos;
    std::uint64_t key;
  };

  // Fills the tree for `levels` levels, fewer when the windows would get
  // narrower than 3 entries or the tree would take more than a quarter of a
  // byte per byte of old data. An allocation failure leaves it empty, which
  // only makes the search touch more memory.
  void build(std::span<const Index> suffix_array, ByteSpan old_data, int levels) {
    const auto n = static_cast<std::int64_t>(old_data.size());
    while (levels > 0 && (((n + 1) >> levels) < 3 || (std::int64_t{1} << levels) > n / 64)) --levels;
    if (levels <= 0) return;
    const std::size_t size = std::size_t{1} << levels;
    block_ = LargeBlock::allocate(size * sizeof(Node));
    if (!block_) return;
    nodes_ = static_cast<Node*>(block_.data());
    size_ = size;
    fill(1, 0, n + 1, suffix_array, old_data);
  }

  std::size_t size() const { return size_; }
  const Node& operator[](std::size_t node) const { return nodes_[node]; }
  const Node* grandchildren(std::size_t node) const { return &nodes_[std::min(4 * node, size_ - 1)]; }

 private:
  void fill(std::size_t node, std::int64_t b, std::int64_t len, std::span<const Index> sa, ByteSpan old_data) {
    if (node >= size_ || len < 3) return;
    const std::int64_t mid = (len - 1) / 2;
    const std::int64_t pos = sa[static_cast<std::size_t>(b + mid)];
    nodes_[node] = {pos, prefix_key(old_data.data(), pos, static_cast<std::int64_t>(old_data.size()))};
    fill(2 * node, b, mid + 1, sa, old_data);
    fill(2 * node + 1, b + mid, len - mid, sa, old_data);
  }

  LargeBlock block_;
  Node* nodes_ = nullptr;
  std::size_t size_ = 0;
};

// The search of the suffix array for one query at a time. The query is the
// new data from some position to its end; `query_runs` indexes the runs of
// the new data (positions relative to its start), and either index may be
// null.
template <class Index>
class Matcher {
 public:
  Matcher(std::span<const Index> suffix_array, ByteSpan old_data, const RunIndex* old_runs,
          ByteSpan new_data, const RunIndex* new_runs, const ProbeTree<Index>* tree)
      : sa_(suffix_array.data()),
        old_(old_data.data()),
        n_(static_cast<std::int64_t>(old_data.size())),
        new_(new_data.data()),
        m_(static_cast<std::int64_t>(new_data.size())),
        old_runs_(old_runs != nullptr && !old_runs->empty() ? old_runs : nullptr),
        new_runs_(new_runs != nullptr && !new_runs->empty() ? new_runs : nullptr),
        tree_(tree),
        tree_size_(tree != nullptr ? tree->size() : 0) {}

  // The most queries find_batch runs side by side.
  static constexpr std::size_t kMaxBatch = 16;

  // The binary search over the whole array, entry 0 (the empty suffix)
  // included, for the new data from `scan` on. A probe at entry p compares
  // old[p ..] with the query over k = min(n - p, query length) bytes, as
  // memcmp would: smaller moves the window up (keeping the probed entry),
  // greater or equal (one a prefix of the other included) moves it down
  // (keeping it too). Of the one or two entries left, the longer match
  // wins, a tie going to the later entry.
  Match find(std::int64_t scan) const {
    Match match;
    find_batch(scan, 1, &match);
    return match;
  }

  // The searches for the `count` (at most kMaxBatch) queries from `scan` on
  // into out[0 .. count), run side by side: every round takes each search
  // one probe further, so the memory the probes need is fetched for all of
  // them before any of them waits for it.
  //
  // Each probe skips the bytes it is known to share with the query: both
  // ends of the window share their common prefix with the query, and so
  // does every suffix sorted between them, so a probe starts comparing at
  // the shorter of the two ends' common prefixes.
  void find_batch(std::int64_t scan, std::size_t count, Match* out) const {
    struct Search {
      std::int64_t b;
      std::int64_t len;
      // Exact for entry b: it starts as the empty suffix, and every later b
      // was probed. For entry b + len - 1 a lower bound until a probe sets
      // it.
      std::int64_t lcp_lo;
      std::int64_t lcp_hi;
      bool hi_known;
      std::size_t node;        // the window's node in the tree, if below tree_size_
      std::uint64_t key;       // the query's first 8 bytes
      std::int64_t probe;      // the suffix probed this round, below the tree
      bool fetched;            // the window's entries have been fetched
    };
    Search searches[kMaxBatch];
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t query = scan + static_cast<std::int64_t>(i);
      searches[i] = {0, n_ + 1, 0, 0, false, 1, prefix_key(new_, query, m_), 0, false};
    }
    for (;;) {
      bool running = false;
      for (std::size_t i = 0; i < count; ++i) {
        Search& s = searches[i];
        if (s.len < 3) continue;
        running = true;
        if (s.node < tree_size_) {
          __builtin_prefetch(tree_->grandchildren(s.node));
        } else {
          const std::int64_t mid = (s.len - 1) / 2;
          const std::int64_t skip = std::min(s.lcp_lo, s.lcp_hi);
          s.probe = sa_[s.b + mid];
          __builtin_prefetch(old_ + s.probe + skip);
          if (s.len <= kFetchedWindow) {
            if (!s.fetched) {
              fetch_entries(s.b, s.len);
              s.fetched = true;
            }
            // The window's entries are at hand: fetch the suffix the next
            // probe compares, whichever way this one goes.
            fetch_probe(s.b + mid, s.len - mid, skip);
            fetch_probe(s.b, mid + 1, skip);
          }
        }
      }
      if (!running) break;
      for (std::size_t i = 0; i < count; ++i) {
        Search& s = searches[i];
        if (s.len < 3) continue;
        const std::int64_t query = scan + static_cast<std::int64_t>(i);
        const std::int64_t mid = (s.len - 1) / 2;
        const std::int64_t skip = std::min(s.lcp_lo, s.lcp_hi);
        // The decisions below are as likely one way as the other, so they
        // are computed rather than branched on where that is easy. A probe
        // never reads past its k bytes: p is below n (entry 0, the empty
        // suffix, is never probed) and so is the query's start below m.
        bool less;
        std::int64_t common;
        if (s.node < tree_size_) {
          const auto& node = (*tree_)[s.node];
          const std::int64_t k = std::min(n_ - node.pos, m_ - query);
          const std::uint64_t diff = node.key ^ s.key;
          // The first min(k, 8) bytes decide unless they are all equal and
          // more bytes are compared.
          const std::int64_t first_diff = diff == 0 ? 8 : std::countl_zero(diff) / 8;
          if (first_diff < 8 || k <= 8) [[likely]] {
            common = std::min(first_diff, k);
            less = (first_diff < k) & (node.key < s.key);
          } else {
            common = lcp(node.pos, query, std::max<std::int64_t>(skip, 8), k);
            // Only a byte inside both k-byte ranges is read: with k == 0
            // (an empty query) there is none.
            less = common < k && old_[node.pos + common] < new_[query + common];
          }
          s.node = 2 * s.node + (less ? 1 : 0);
        } else {
          const std::int64_t p = s.probe;
          const std::int64_t k = std::min(n_ - p, m_ - query);
          common = lcp(p, query, skip, k);
          less = common < k && old_[p + common] < new_[query + common];
        }
        s.b += less ? mid : 0;
        s.len = less ? s.len - mid : mid + 1;
        s.lcp_lo = less ? common : s.lcp_lo;
        s.lcp_hi = less ? s.lcp_hi : common;
        s.hi_known |= !less;
        if (s.len >= 3 && s.node >= tree_size_) __builtin_prefetch(&sa_[s.b + (s.len - 1) / 2]);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Search& s = searches[i];
      const std::int64_t query = scan + static_cast<std::int64_t>(i);
      const std::int64_t first = sa_[s.b];
      const std::int64_t x = s.lcp_lo;
      if (s.len == 1) {
        out[i] = {first, x};
        continue;
      }
      const std::int64_t last = sa_[s.b + s.len - 1];
      const std::int64_t y =
          s.hi_known ? s.lcp_hi : lcp(last, query, s.lcp_hi, std::min(n_ - last, m_ - query));
      out[i] = x > y ? Match{first, x} : Match{last, y};
    }
  }

 private:
  // Windows of at most this many entries take few cache lines: once a
  // search's window is this narrow, all its entries are fetched at once.
  static constexpr std::int64_t kFetchedWindow = 256 / sizeof(Index);

  void fetch_entries(std::int64_t b, std::int64_t len) const {
    const auto first = reinterpret_cast<std::uintptr_t>(sa_ + b) / 64 * 64;
    const auto last = reinterpret_cast<std::uintptr_t>(sa_ + b + len - 1);
    for (std::uintptr_t line = first; line <= last; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line));
  }

  // Fetches where the probe of the window [b, b + len) starts comparing.
  void fetch_probe(std::int64_t b, std::int64_t len, std::int64_t skip) const {
    if (len >= 3) __builtin_prefetch(old_ + sa_[b + (len - 1) / 2] + skip);
  }

  // The length of the common prefix of old[p ..] and new[s ..] over at most
  // `limit` bytes, given that the first `known` bytes agree. Once a word of
  // one repeated byte has matched, the runs the two sides sit in are looked
  // up and stepped over; a lookup that finds no recorded run is not
  // repeated for the next kMinRun bytes.
  std::int64_t lcp(std::int64_t p, std::int64_t s, std::int64_t known, std::int64_t limit) const {
    const std::uint8_t* a = old_ + p;
    const std::uint8_t* q = new_ + s;
    std::int64_t j = known;
    std::int64_t next_run_check = j + kFirstRunCheck;
    while (limit - j >= 8) {
      const std::uint64_t word = load_word(a + j);
      const std::uint64_t diff = word ^ load_word(q + j);
      if (diff != 0) return j + std::countr_zero(diff) / 8;
      j += 8;
      if (j >= next_run_check && word == (word & 0xFF) * 0x0101010101010101 && old_runs_ != nullptr &&
          new_runs_ != nullptr) {
        next_run_check = j + static_cast<std::int64_t>(RunIndex::kMinRun);
        if (j < limit && a[j] == q[j]) {
          const auto skip = static_cast<std::int64_t>(
              std::min(old_runs_->run_from(static_cast<std::size_t>(p + j)),
                       new_runs_->run_from(static_cast<std::size_t>(s + j))));
          j = std::min(limit, j + skip);
        }
      }
    }
    while (j < limit && a[j] == q[j]) ++j;
    return j;
  }

  // How many bytes a comparison goes before it first looks for runs.
  static constexpr std::int64_t kFirstRunCheck = 64;

  const Index* sa_;
  const std::uint8_t* old_;
  std::int64_t n_;
  const std::uint8_t* new_;
  std::int64_t m_;
  const RunIndex* old_runs_;
  const RunIndex* new_runs_;
  const ProbeTree<Index>* tree_;
  std::size_t tree_size_;
};

// At most this many threads work on a diff, the diff's own included: they
// build the suffix array together, then search.
constexpr unsigned kMaxDiffThreads = 4;

// A few helper threads that search ahead of the diff's thread while it walks
// through a stretch of consecutive positions, as it does where old and new
// data have little in common. The diff's thread opens a window of positions
// after the one it needs, cut into shares; any thread may claim a free share
// and search its positions, and the diff's thread takes its results in
// order, searching itself whatever no helper has claimed, so it never waits
// for a helper that is asleep. The results are the same whichever thread
// finds them. There are two windows, used in turn, so that opening a new one
// need not wait for helpers still busy with shares of the last one, whose
// results are no longer wanted. Between windows the helpers spin for a
// while, then sleep.
template <class Index>
class SearchPool {
 public:
  // The most positions in one share, and the most shares in a window.
  static constexpr std::size_t kMaxShare = Matcher<Index>::kMaxBatch;
  static constexpr std::size_t kShares = 2 * kMaxDiffThreads;

  // Starts up to threads - 1 helpers; fewer, or none, when the system
  // refuses more.
  SearchPool(const Matcher<Index>& matcher, unsigned threads) : matcher_(matcher) {
    for (Window& window : windows_) {
      for (auto& state : window.states) state.store(kDone, std::memory_order_relaxed);
    }
    for (unsigned id = 1; id < threads; ++id) {
      try {
        helpers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  ~SearchPool() {
    for (Window& window : windows_) close(window);
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }

  SearchPool(const SearchPool&) = delete;
  SearchPool& operator=(const SearchPool&) = delete;

  bool has_helpers() const { return !helpers_.empty(); }
  std::size_t helper_count() const { return helpers_.size(); }

  // Whether `scan` lies in the open window.
  bool covers(std::int64_t scan) const {
    const Window& window = current();
    return scan >= window.start && scan < window.start + window.count;
  }
  std::int64_t window_end() const { return current().start + current().count; }

  // Opens a window of `count` positions from `scan` on, in shares of
  // `share` (at most kMaxShare) positions and at most kShares of them. The
  // unclaimed shares of the window open so far are withdrawn.
  void open_window(std::int64_t scan, std::size_t count, std::size_t share) {
    cancel();
    const unsigned next = 1 - current_.load(std::memory_order_relaxed);
    Window& window = windows_[next];
    close(window);
    window.start = scan;
    window.count = static_cast<std::int64_t>(count);
    window.share = share;
    const std::size_t shares = (count + share - 1) / share;
    // Release: a helper that claims one of these shares sees the window.
    for (std::size_t k = 0; k < kShares; ++k) {
      window.states[k].store(k < shares ? kFree : kDone, std::memory_order_release);
    }
    current_.store(next, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }

  // Withdraws the unclaimed shares of the open window.
  void cancel() {
    for (auto& state : current().states) {
      std::uint32_t expected = kFree;
      state.compare_exchange_strong(expected, kDone, std::memory_order_relaxed);
    }
  }

  // The result for `scan`, which the open window covers.
  Match at(std::int64_t scan) {
    Window& window = current();
    const auto index = static_cast<std::size_t>(scan - window.start);
    const std::size_t k = index / window.share;
    std::uint32_t expected = kFree;
    if (window.states[k].compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) {
      run_share(window, k);
    } else {
      for (unsigned spins = 0; window.states[k].load(std::memory_order_acquire) != kDone; ++spins) {
        if (spins < kWaitSpins) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
    return window.results[index];
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kTaken = 1;
  static constexpr std::uint32_t kDone = 2;

  struct Window {
    std::array<std::atomic<std::uint32_t>, kShares> states;
    // Written by the diff's thread before it frees the shares.
    std::int64_t start = 0;
    std::int64_t count = 0;
    std::size_t share = 1;
    std::array<Match, kMaxShare * kShares> results;
  };

  Window& current() { return windows_[current_.load(std::memory_order_relaxed)]; }
  const Window& current() const { return windows_[current_.load(std::memory_order_relaxed)]; }

  // Withdraws the unclaimed shares of `window` and waits for the claimed
  // ones, so that nothing writes into its results any more.
  static void close(Window& window) {
    for (auto& state : window.states) {
      std::uint32_t expected = kFree;
      if (!state.compare_exchange_strong(expected, kDone, std::memory_order_relaxed)) {
        while (state.load(std::memory_order_acquire) != kDone) __builtin_ia32_pause();
      }
    }
  }

  void run_share(Window& window, std::size_t k) {
    const std::size_t first = k * window.share;
    const std::size_t count = std::min(window.share, static_cast<std::size_t>(window.count) - first);
    matcher_.find_batch(window.start + static_cast<std::int64_t>(first), count, window.results.data() + first);
    window.states[k].store(kDone, std::memory_order_release);
  }

  void work() {
    std::uint32_t seen = 0;
    for (;;) {
      seen = wait_for_change(generation_, seen);
      if (stop_.load(std::memory_order_relaxed)) return;
      // Shares are claimed from the back, the diff's thread taking them
      // from the front. A share claimed in a window that has been replaced
      // meanwhile is still searched in full; the diff's thread does not use
      // it, and does not reuse that window before it is done.
      Window& window = current();
      for (std::size_t k = kShares; k-- > 0;) {
        std::uint32_t expected = kFree;
        if (window.states[k].compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) {
          run_share(window, k);
        }
      }
    }
  }

  const Matcher<Index>& matcher_;
  std::vector<std::thread> helpers_;
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<bool> stop_{false};
  std::array<Window, 2> windows_;
  // Which of the two windows is open; only the diff's thread changes it. A
  // helper that read it just before a change may still finish a share of
  // the window before, whose results are then not used.
  std::atomic<unsigned> current_{0};
};

// How far the reading of the new data moves on between two reports of its
// progress.
constexpr std::int64_t kProgressStep = std::int64_t{1} << 20;

// Everything one call of diff_bytes carries from entry to entry.
template <class Index>
class DiffSearch {
 public:
  DiffSearch(const Matcher<Index>& matcher, SearchPool<Index>* pool, ByteSpan old_data, ByteSpan new_data,
             ByteSink& sink, ScanProgress* progress)
      : matcher_(matcher),
        pool_(pool != nullptr && pool->has_helpers() ? pool : nullptr),
        new_data_(new_data),
        old_(old_data.data()),
        new_(new_data.data()),
        n_(static_cast<std::int64_t>(old_data.size())),
        m_(static_cast<std::int64_t>(new_data.size())),
        sink_(sink),
        progress_(progress) {}

  IoResult<> run();

 private:
  IoResult<> write_entry();

  void passed(std::int64_t pos) {
    if (progress_ != nullptr) progress_->passed(static_cast<std::size_t>(pos));
  }

  // find_match for the new data from `scan` on. The searches for the
  // positions after it are run along with it when the last positions asked
  // for came one after another, as they do while a search run goes on: how
  // many doubles with every batch used up that way, up to what the matcher
  // takes at once, and falls back to one after a jump.
  Match match_at(std::int64_t scan) {
    if (scan >= cache_start_ && scan < cache_start_ + cache_count_) return cache_[scan - cache_start_];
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
  std::int64_t agreeing(std::int64_t from, std::int64_t to) const {
    to = std::min(to, n_ - last_offset_);
    if (to <= from) return 0;
    return count_equal(old_ + from + last_offset_, new_ + from, static_cast<std::size_t>(to - from));
  }

  const Matcher<Index>& matcher_;
  SearchPool<Index>* pool_;
  bool pool_open_ = false;  // the positions asked for last were the pool's
  std::size_t stage_ = 0;   // of the open window
  ByteSpan new_data_;
  const std::uint8_t* old_;
  const std::uint8_t* new_;
  std::int64_t n_;
  std::int64_t m_;
  ByteSink& sink_;
  ScanProgress* progress_;
  std::int64_t next_report_ = kProgressStep;  // where the scan next reports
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
    }
    if (match_len_ != old_score || scan_ == m_) BD_TRY(write_entry());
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
      for (const std::int64_t stop = std::min(end, i + kProgressStep); i < stop;) {
        if (old_[last_pos_ + i] == new_[last_scan_ + i]) ++s;
        ++i;
        if (2 * s - i > 2 * best - fwd_len) {
          best = s;
          fwd_len = i;
        }
      }
      passed(last_scan_ + i);
    }
  }

  // How far the new match extends backward, by the same measure.
  std::int64_t back_len = 0;
  if (scan_ < m_) {
    std::int64_t s = 0;
    std::int64_t best = 0;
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
    subtract_bytes(diff_buffer_.data(), new_ + at, old_ + static_cast<std::size_t>(last_pos_) + done, piece);
    BD_TRY(sink_.write_all(ByteSpan(diff_buffer_.data(), piece)));
    done += piece;
    if (piece == kDiffRunWrite) passed(static_cast<std::int64_t>(at + piece));
  } while (done < diff_len);
  BD_TRY(sink_.write_all(new_data_.subspan(static_cast<std::size_t>(last_scan_ + fwd_len), extra_len)));

  last_scan_ = scan_ - back_len;
  last_pos_ = match_pos_ - back_len;
  last_offset_ = match_pos_ - scan_;
  return ok();
}

template <class Index>
Match find_match_in(std::span<const Index> suffix_array, ByteSpan old_data, ByteSpan query) {
  const Matcher<Index> matcher(suffix_array, old_data, nullptr, query, nullptr, nullptr);
  return matcher.find(0);
}

}  // namespace

std::int64_t common_prefix_len(ByteSpan a, ByteSpan b) {
  const std::size_t len = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::uint64_t diff = load_word(a.data() + i) ^ load_word(b.data() + i);
    if (diff != 0) return static_cast<std::int64_t>(i + std::countr_zero(diff) / 8);
  }
  while (i < len && a[i] == b[i]) ++i;
  return static_cast<std::int64_t>(i);
}

Match find_match(std::span<const std::int64_t> suffix_array, ByteSpan old_data, ByteSpan query) {
  return find_match_in(suffix_array, old_data, query);
}

Match find_match(std::span<const std::int32_t> suffix_array, ByteSpan old_data, ByteSpan query) {
  return find_match_in(suffix_array, old_data, query);
}

// New data shorter than this is searched by the diff's thread alone.
constexpr std::size_t kThreadedSearchMinimum = std::size_t{1} << 20;

// 2^20 nodes of 16 bytes: the tree stays in the outer cache levels.
constexpr int kProbeTreeLevels = 20;

IoResult<> diff_bytes(ByteSpan old_data, ByteSpan new_data, ByteSink& sink, ScanProgress* progress) {
  // Below this bound every position also fits in the signed 64-bit
  // arithmetic used here.
  if (suffix_array_bytes(old_data.size()) == 0) return index_out_of_memory(old_data.size());
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned threads = cores > 1 ? std::min(cores, kMaxDiffThreads) : 1;
  auto built = build_suffix_array(old_data, threads);
  if (!built) return index_out_of_memory(old_data.size());
  RunIndex old_runs;
  RunIndex new_runs;
  BD_TRY(old_runs.build(old_data));
  BD_TRY(new_runs.build(new_data, progress));
  return std::visit(
      [&](const auto& array) -> IoResult<> {
        using Index = std::remove_cvref_t<decltype(*array.data())>;
        ProbeTree<Index> tree;
        tree.build(array.span(), old_data, kProbeTreeLevels);
        const Matcher<Index> matcher(array.span(), old_data, &old_runs, new_data, &new_runs, &tree);
        // Helpers only pay off on new data long enough for long stretches.
        std::optional<SearchPool<Index>> pool;
        if (new_data.size() >= kThreadedSearchMinimum && threads > 1) pool.emplace(matcher, threads);
        DiffSearch<Index> search(matcher, pool ? &*pool : nullptr, old_data, new_data, sink, progress);
        return search.run();
      },
      *built);
}

}  // namespace bindelta
