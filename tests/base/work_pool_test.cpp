/*
 * Hands batches of jobs to a Group and checks that each job runs once, that wait() reports the
 * same failure on every run, and that a destroyed group leaves nothing running behind it.
 */
#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavek::work {
namespace {

TEST(WorkGroup, EveryJobRunsOnceAndFillsItsOwnSlot) {
  std::vector<int> slots(500, 0);
  Group group;
  for (std::size_t i = 0; i < slots.size(); ++i) group.run([&slots, i] { slots[i] += static_cast<int>(i); });
  group.wait();
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], static_cast<int>(i));
}

TEST(WorkGroup, RethrowsTheExceptionOfTheFirstJobHandedInThatThrew) {
  for (int round = 0; round < 20; ++round) {
    Group group;
    for (int i = 0; i < 200; ++i)
      group.run([i] {
        // Jobs 17, 67, 117 and 167 throw, so job 17 must be reported even when another fails
        // earlier in time.
        if (i % 50 == 17) throw std::runtime_error("job " + std::to_string(i));
      });
    try {
      group.wait();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "job 17");
    }
  }
}

TEST(WorkGroup, EndingWithoutWaitingWaitsForRunningJobsAndDropsTheRest) {
  std::atomic<int> ran{0};
  {
    Group group;
    for (int i = 0; i < 1000; ++i) group.run([&ran] { ran.fetch_add(1); });
  }
  const int seen = ran.load();
  EXPECT_LE(seen, 1000);
  Group after;
  after.run([] {});
  after.wait();
  // A leftover job of the first group would push the counter past seen.
  EXPECT_EQ(ran.load(), seen);
}

}  // namespace
}  // namespace tavek::work
