/*
 * Builds named pairs of old and new data, from unrelated random bytes to edited, periodic and
 * spliced copies. Each generator seeds its own Rng with fixed numbers, so a pair comes out the
 * same on each run and does not depend on the pairs before it. Within a pair, the draws share one
 * stream: adding, dropping or reordering a draw changes the data that follows it. The static
 * helpers produce the raw shapes, and the public functions combine them with edits, shifts and
 * insertions.
 */
#include "support/digest_pairs.h"

#include <algorithm>

#include "support/random.h"
#include "support/test_words.h"

namespace bindelta::testing_support {

// Old data is empty at seeds 17, 34, 51, 68 and 85, new data at 19, 38, 57, 76 and 95. Both would
// need a multiple of 323, so no pair here is empty on both sides.
std::vector<DigestPair> random_pairs() {
  std::vector<DigestPair> pairs;
  const unsigned alphabets[] = {1, 2, 3, 4, 16, 256};
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    Rng rng(seed);
    const unsigned alphabet = alphabets[seed % 6];
    const std::size_t old_len = seed % 17 == 0 ? 0 : rng.below(3000);
    const std::size_t new_len = seed % 19 == 0 ? 0 : rng.below(3000);
    Bytes old_data = random_bytes(rng, old_len, alphabet);
    Bytes new_data = random_bytes(rng, new_len, alphabet);
    pairs.push_back({"random seed " + std::to_string(seed) + " alphabet " + std::to_string(alphabet),
                     std::move(old_data), std::move(new_data)});
  }
  return pairs;
}

std::vector<DigestPair> edited_pairs() {
  std::vector<DigestPair> pairs;
  const unsigned alphabets[] = {2, 4, 16, 64, 256};
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    Rng rng(1000 + seed);
    const unsigned alphabet = alphabets[seed % 5];
    Bytes old_data = random_bytes(rng, rng.below(20000), alphabet);
    // Every fourth seed gets a run of 5000 zeros a third of the way in. It goes in before the new
    // data is derived, so the edits start from data that has the run; seeds divisible by 12
    // combine it with the larger edit argument, 40.
    if (seed % 4 == 0) old_data.insert(old_data.begin() + static_cast<std::ptrdiff_t>(old_data.size() / 3), 5000, 0);
    Bytes new_data = edited(rng, old_data, alphabet, seed % 3 == 0 ? 40 : 8);
    pairs.push_back({"edited seed " + std::to_string(seed) + " alphabet " + std::to_string(alphabet),
                     std::move(old_data), std::move(new_data)});
  }
  return pairs;
}

namespace {

// The repeated unit depends only on the period and the seed, not on the length, so two calls that
// differ in len alone give data where the shorter is a prefix of the longer.
Bytes periodic(std::size_t period, std::size_t len, std::uint64_t seed) {
  Rng rng(seed);
  const Bytes unit = random_bytes(rng, period, 256);
  Bytes d(len);
  for (std::size_t i = 0; i < len; ++i) d[i] = unit[i % period];
  return d;
}

// Words from a skewed vocabulary, with spaces and line breaks.
Bytes text(Rng& rng, std::size_t len) {
  std::vector<Bytes> words;
  for (int w = 0; w < 300; ++w) {
    Bytes word = random_bytes(rng, 2 + rng.below(9), 26);
    for (auto& c : word) c = static_cast<std::uint8_t>('a' + c);
    words.push_back(word);
  }
  Bytes d;
  while (d.size() < len) {
    // The smaller of two draws favours low indices: with even draws word 0 is picked 599 times in
    // 90000 and word 299 once. Taking the minimum also makes the order in which the two arguments
    // are evaluated irrelevant.
    const std::size_t pick = std::min(rng.below(300), rng.below(300));
    d.insert(d.end(), words[pick].begin(), words[pick].end());
    d.push_back(rng.below(12) == 0 ? '\n' : ' ');
  }
  // The loop stops at or past len, so this only cuts, possibly in the middle of a word.
  d.resize(len);
  return d;
}

// Zero runs, small-alphabet stretches and random stretches, like an
// executable's sections.
Bytes mixed(Rng& rng, std::size_t len) {
  Bytes d;
  while (d.size() < len) {
    const std::size_t run = 1 + rng.below(4000);
    switch (rng.below(3)) {
      case 0: d.insert(d.end(), run, 0); break;
      case 1: {
        const Bytes part = random_bytes(rng, run, 4);
        d.insert(d.end(), part.begin(), part.end());
        break;
      }
      default: {
        const Bytes part = random_bytes(rng, run, 256);
        d.insert(d.end(), part.begin(), part.end());
      }
    }
  }
  d.resize(len);
  return d;
}

// Each step adds 1 to 255 modulo 256, so the byte it hits differs from what it was just before:
// 250 plus 10 becomes 4. Positions may repeat, and a second hit can restore the first value, so
// changes is an upper limit on the bytes that differ. Empty data comes back as it is.
Bytes with_changes(Bytes d, std::size_t changes, std::uint64_t seed) {
  Rng rng(seed);
  for (std::size_t c = 0; c < changes && !d.empty(); ++c) {
    const std::size_t at = rng.below(d.size());
    d[at] = static_cast<std::uint8_t>(d[at] + 1 + rng.below(255));
  }
  return d;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

std::vector<DigestPair> structured_pairs() {
  std::vector<DigestPair> pairs;
  const auto add = [&](std::string name, Bytes old_data, Bytes new_data) {
    pairs.push_back({std::move(name), std::move(old_data), std::move(new_data)});
  };
  const std::pair<std::size_t, std::size_t> equal_lengths[] = {
      {1, 1}, {1, 5}, {5, 1}, {100, 100}, {1000, 3000}, {3000, 1000}, {4096, 4096}};
  for (const auto& [n, m] : equal_lengths) {
    const std::string size = std::to_string(n) + "/" + std::to_string(m);
    add("equal bytes " + size, Bytes(n, 'a'), Bytes(m, 'a'));
    add("equal bytes, other value " + size, Bytes(n, 'a'), Bytes(m, 'b'));
  }
  const std::size_t zero_sizes[] = {1000, 10000, 65536, 262144};
  for (std::size_t size : zero_sizes) {
    for (std::size_t changes : {1, 16}) {
      add("zeros " + std::to_string(size) + " with " + std::to_string(changes) + " changes", Bytes(size, 0),
          with_changes(Bytes(size, 0), changes, size + changes));
    }
  }
  {
    Rng rng(7);
    const Bytes block = random_bytes(rng, 3000, 256);
    // With the block inserted this is 20000 zeros, 3000 random bytes and 20000 zeros. The lambda
    // takes its data by value, so the same vector can serve as old data in the second pair.
    Bytes new_data(40000, 0);
    new_data.insert(new_data.begin() + 20000, block.begin(), block.end());
    add("zeros with a random block inserted", Bytes(40000, 0), new_data);
    add("zeros against zeros around a random block", new_data, Bytes(45000, 0));
  }
  const std::size_t periods[] = {2, 3, 7, 64, 1000};
  for (std::size_t period : periods) {
    const std::string p = std::to_string(period);
    const Bytes old_data = periodic(period, 10000, period);
    add("period " + p + " changed", old_data, with_changes(old_data, 5, period));
    // Passing the same seed as for the old data gives the same unit, so the first 10000 bytes
    // match the old data exactly.
    add("period " + p + " longer", old_data, periodic(period, 13000, period));
    Bytes shifted(old_data.begin() + 1, old_data.end());
    add("period " + p + " shifted", old_data, shifted);
    Rng rng(period);
    add("period " + p + " edited", old_data, edited(rng, old_data, 256));
  }
  {
    const Bytes fib = fibonacci_word(5000);
    add("Fibonacci word against the next", fib, fibonacci_word(fib.size() + 1));
    add("Fibonacci word changed", fib, with_changes(fib, 3, 11));
    Rng rng(12);
    add("Fibonacci word edited", fib, edited(rng, fib, 2));
  }
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    Rng rng(100 + seed);
    const Bytes old_data = text(rng, 5000 + rng.below(30000));
    add("text edited " + std::to_string(seed), old_data, edited(rng, old_data, 256, 20));
  }
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    Rng rng(200 + seed);
    const Bytes old_data = mixed(rng, 20000 + rng.below(60000));
    add("mixed edited " + std::to_string(seed), old_data, edited(rng, old_data, 256, 30));
  }
  {
    Rng rng(300);
    const Bytes old_data = random_bytes(rng, 5000, 256);
    const Bytes reversed(old_data.rbegin(), old_data.rend());
    add("reversed", old_data, reversed);
    add("doubled", old_data, cat(old_data, old_data));
    add("halves swapped", old_data,
        cat(Bytes(old_data.begin() + 2500, old_data.end()), Bytes(old_data.begin(), old_data.begin() + 2500)));
    add("identical", old_data, old_data);
    add("old empty", Bytes{}, old_data);
    add("new empty", old_data, Bytes{});
    add("both empty", Bytes{}, Bytes{});
  }
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    Rng rng(400 + seed);
    const Bytes old_data = seed == 1 ? random_bytes(rng, 1 << 20, 256) : mixed(rng, 1 << 20);
    add("1 MiB edited " + std::to_string(seed), old_data, edited(rng, old_data, 256, 200));
  }
  // New runs of one value far longer than the whole old data, and runs
  // about as long as it, of values the old data has and has not.
  {
    add("600 zeros against 200000 zeros", Bytes(600, 0), Bytes(200000, 0));
    add("600 zeros against 200000 zeros with 8 changes", Bytes(600, 0), with_changes(Bytes(200000, 0), 8, 600));
    add("600 zeros with 3 changes against 200000 zeros", with_changes(Bytes(600, 0), 3, 601), Bytes(200000, 0));
  }
  return pairs;
}

std::vector<DigestPair> periodic_pairs() {
  std::vector<DigestPair> pairs;
  const auto add = [&](std::string name, Bytes old_data, Bytes new_data) {
    pairs.push_back({std::move(name), std::move(old_data), std::move(new_data)});
  };
  const auto slice = [](const Bytes& d, std::size_t from, std::size_t to) {
    return Bytes(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(to));
  };
  {
    // 01 00 repeated, and the same with two bytes inserted halfway.
    Bytes old_data(16384);
    // The vector starts zeroed, so setting the even positions is enough for 01 00.
    for (std::size_t i = 0; i < old_data.size(); i += 2) old_data[i] = 1;
    add("01 00 repeated with 2 bytes inserted", old_data,
        concat({slice(old_data, 0, 8192), Bytes{0xAA, 0xBB}, slice(old_data, 8192, 16384)}));
  }
  const std::size_t periods[] = {1, 2, 3, 4, 5, 7, 8, 11, 13, 16};
  for (std::size_t period : periods) {
    const std::string p = std::to_string(period);
    const Bytes old_data = periodic(period, 16384, 50 + period);
    Rng rng(60 + period);
    // For all these periods but 1 the cut at 7001 falls inside a unit: 7001 % 7 is 1 and 7001 % 16
    // is 9. Two inserted bytes then move the rest out of phase, except for periods 1 and 2, which
    // divide the shift.
    add("period " + p + " with 2 bytes inserted", old_data,
        concat({slice(old_data, 0, 7001), random_bytes(rng, 2, 256), slice(old_data, 7001, old_data.size())}));
    add("period " + p + " with 3 changes", old_data, with_changes(old_data, 3, 70 + period));
    add("period " + p + " against a longer one", old_data, periodic(period, 21000, 50 + period));
    add("period " + p + " shifted by one", old_data, slice(old_data, 1, old_data.size()));
  }
  {
    // Stretches of different periods, and stretches broken every few
    // hundred bytes, shorter than the ones the search steps over.
    const Bytes two = periodic(2, 6000, 81);
    const Bytes three = periodic(3, 6000, 82);
    add("period 2 then 3 against 3 then 2", concat({two, three}), concat({three, Bytes{7}, two}));
    // Both sides start from the same 20000 bytes but are changed with different seeds, so their
    // breaks fall in different places. 28 changes make one in about 714 bytes on average.
    add("period 5 broken every 700 bytes", with_changes(periodic(5, 20000, 83), 28, 84),
        with_changes(periodic(5, 20000, 83), 30, 85));
    add("period 12 broken every 300 bytes", with_changes(periodic(12, 12000, 86), 40, 87),
        periodic(12, 12000, 86));
  }
  return pairs;
}

namespace {

// New data of a few MiB made of pieces of the old data of every length, from
// a few bytes to many thousands, between short pieces of its own: the search
// then meets runs of consecutive positions of every length, the way a new
// build of an executable makes it, and on new data this long it searches
// with helper threads.
Bytes spliced(Rng& rng, const Bytes& old_data, std::size_t len) {
  Bytes d;
  // The last round can overshoot len by at most 65536 + 15 copied and 47 own bytes, 65598 in all,
  // so the reserve covers it without reallocation. The result is not cut back to len.
  d.reserve(len + 70000);
  while (d.size() < len) {
    // The exponent is drawn, not the length, so short pieces come up as often as long ones: 1 to
    // 65536, plus up to 15. That addition can take a piece past the end of small old data, hence
    // the limits below.
    const std::size_t piece = std::min<std::size_t>(old_data.size(), std::size_t{1} << rng.below(17)) +
                              rng.below(16);
    // The + 1 lets a piece end exactly at the end of the old data, and keeps the bound at 1 when
    // the piece covers everything, where the only start is 0.
    const std::size_t at = rng.below(old_data.size() - std::min(piece, old_data.size()) + 1);
    const auto from = old_data.begin() + static_cast<std::ptrdiff_t>(at);
    d.insert(d.end(), from, from + static_cast<std::ptrdiff_t>(std::min(piece, old_data.size() - at)));
    const Bytes own = random_bytes(rng, rng.below(48), 256);
    d.insert(d.end(), own.begin(), own.end());
  }
  return d;
}

}  // namespace

std::vector<DigestPair> threaded_pairs() {
  std::vector<DigestPair> pairs;
  {
    Rng rng(500);
    const Bytes old_data = mixed(rng, 3 << 20);
    pairs.push_back({"3 MiB spliced", old_data, spliced(rng, old_data, 3 << 20)});
  }
  {
    Rng rng(501);
    const Bytes old_data = random_bytes(rng, 2 << 20, 4);
    pairs.push_back({"2 MiB of 4 values spliced", old_data, spliced(rng, old_data, 2 << 20)});
  }
  {
    Bytes old_data(4 << 20, 0);
    Bytes new_data = old_data;
    Rng rng(502);
    // The right side of an assignment is evaluated first, so the value is drawn before the
    // position; splitting the statement the other way round would change the data. Values run from
    // 1 to 255, so each byte hit becomes nonzero, but positions can coincide.
    for (int i = 0; i < 16; ++i) new_data[rng.below(new_data.size())] = static_cast<std::uint8_t>(1 + rng.below(255));
    pairs.push_back({"4 MiB of zeros with 16 bytes changed", std::move(old_data), std::move(new_data)});
  }
  {
    // Old runs of two values, new runs of each of them and of a third that
    // are shorter, about as long as and far longer than the old data.
    const Bytes old_data = concat({Bytes(300, 0), Bytes(400, 0xFF)});
    Rng rng(503);
    // The old data is 700 bytes, so the runs of 707 to 709 are just longer than all of it, and
    // those of 50000 and up many times longer. The value 1 does not occur in the old data.
    const Bytes new_data = concat({Bytes(400000, 0), Bytes(100000, 0xFF), Bytes(50000, 1), Bytes(707, 0),
                                   Bytes(708, 0xFF), Bytes(709, 0), Bytes(600, 1), random_bytes(rng, 1000, 256),
                                   with_changes(Bytes(600000, 0), 12, 504), Bytes(300, 0xFF)});
    pairs.push_back({"700 bytes of two runs against 1.1 MiB of runs", old_data, new_data});
  }
  {
    // Copies longer than the stretch the helpers walk ahead, so that the
    // scan jumps past all of it, between new bytes that must be searched
    // one position after another, and a copy with scattered changes.
    Rng rng(505);
    const Bytes old_data = mixed(rng, 1 << 20);
    const auto part = [&](std::size_t from, std::size_t to) {
      return Bytes(old_data.begin() + static_cast<std::ptrdiff_t>(from), old_data.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // The three parts cover the old data once, in order, with about one change per 1000 bytes in
    // the middle one. Elements of a braced list are evaluated left to right, which fixes the order
    // of the two random draws; as plain function arguments they would have no set order.
    const Bytes new_data = concat({part(0, 300000), random_bytes(rng, 200000, 256),
                                   with_changes(part(300000, 700000), 400, 506), random_bytes(rng, 100000, 256),
                                   part(700000, 1 << 20)});
    pairs.push_back({"1 MiB in long copies between new bytes", old_data, new_data});
  }
  return pairs;
}

}  // namespace bindelta::testing_support
