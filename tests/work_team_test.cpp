// The team that builds the suffix array and then runs the search pool: every
// part of every job runs exactly once, and a job's results are all in place
// when the caller goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "common/work_team.h"

namespace bindelta {
namespace {

TEST(WorkTeam, RunsEveryPartOnce) {
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    WorkTeam team(threads);
    EXPECT_GE(team.size(), 1u);
    EXPECT_LE(team.size(), threads);
    std::vector<std::atomic<int>> calls(WorkTeam::kMaxParts);
    for (std::size_t parts : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1000},
                              WorkTeam::kMaxParts}) {
      for (int round = 0; round < 20; ++round) {
        for (auto& c : calls) c.store(0, std::memory_order_relaxed);
        team.run(parts, [&](std::size_t k) { calls[k].fetch_add(1, std::memory_order_relaxed); });
        for (std::size_t k = 0; k < calls.size(); ++k) {
          ASSERT_EQ(calls[k].load(std::memory_order_relaxed), k < parts ? 1 : 0) << "part " << k << " of " << parts;
        }
      }
    }
  }
}

// Plain writes by the parts are seen by the caller after finish, while the
// caller did its own work between start and finish; the next job's parts
// see what the caller wrote before starting it.
TEST(WorkTeam, StartThenFinish) {
  WorkTeam team(4);
  std::vector<std::uint64_t> input(4096);
  std::vector<std::uint64_t> output(4096);
  std::uint64_t own = 0;
  for (std::uint64_t round = 1; round <= 500; ++round) {
    std::iota(input.begin(), input.end(), round);
    const auto job = [&](std::size_t k) {
      for (std::size_t i = k * 64; i < (k + 1) * 64; ++i) output[i] = input[i] * 3;
    };
    team.start(input.size() / 64, job);
    for (int i = 0; i < 1000; ++i) own += round ^ static_cast<std::uint64_t>(i);
    team.finish();
    for (std::size_t i = 0; i < output.size(); ++i) ASSERT_EQ(output[i], (round + i) * 3) << "round " << round;
  }
  EXPECT_NE(own, 0u);
}

}  // namespace
}  // namespace bindelta
