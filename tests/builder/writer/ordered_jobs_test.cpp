// The jobs behind the package writer: each runs once, the consumer takes
// them in order, the jobs in flight keep to the memory budget (one larger
// than it runs alone) and to the distance ahead of the consumer, and the
// pool ends with nothing left running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "builder/writer/ordered_jobs.h"

namespace {

using builder::OrderedJobs;

TEST(OrderedJobs, KeepToTheBudgetAndTheDistanceAndAreTakenInOrder) {
  struct Case {
    const char* what;
    unsigned threads;
    uint64_t budget;
    size_t ahead;
    std::vector<uint64_t> cost;
  } cases[] = {
      {"small jobs, many threads", 8, 100, 4, std::vector<uint64_t>(40, 10)},
      {"a job larger than the budget runs alone", 6, 100, 16, {10, 10, 30, 500, 10, 10, 90, 20, 500, 500, 5}},
      {"the budget, not the threads, limits", 8, 45, 32, std::vector<uint64_t>(30, 20)},
      {"one step ahead", 4, 1000, 1, std::vector<uint64_t>(12, 1)},
      {"one thread", 1, 100, 8, {5, 500, 5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex m;
    uint64_t inFlight = 0, runningJobs = 0;
    size_t consumerAt = 0;
    std::vector<int> runs(c.cost.size(), 0);
    std::vector<bool> onConsumer(c.cost.size(), false);
    bool overBudget = false, notAlone = false, tooFarAhead = false;
    OrderedJobs jobs(c.cost, c.threads, c.budget, c.ahead, [&](size_t k, bool consumer) -> uint64_t {
      {
        std::lock_guard<std::mutex> lock(m);
        runs[k]++;
        onConsumer[k] = consumer;
        inFlight += c.cost[k];
        runningJobs++;
        overBudget |= runningJobs > 1 && inFlight > c.budget;
        notAlone |= c.cost[k] > c.budget && runningJobs > 1;
        tooFarAhead |= k >= consumerAt + c.ahead;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard<std::mutex> lock(m);
      inFlight -= c.cost[k];
      runningJobs--;
      return 0;
    });
    jobs.start();
    for (size_t k = 0; k < c.cost.size(); k++) {
      jobs.wait(k, {}, std::chrono::milliseconds(50));
      std::lock_guard<std::mutex> lock(m);
      EXPECT_EQ(runs[k], 1) << k;
      if (c.threads == 1) {
        EXPECT_TRUE(onConsumer[k]) << k;
      }
      consumerAt = k + 1;  // before the pool may start the jobs it lets in
      jobs.taken(k);
    }
    EXPECT_FALSE(overBudget);
    EXPECT_FALSE(notAlone);
    EXPECT_FALSE(tooFarAhead);
  }
}

// What a job's result holds counts against the budget until it is taken:
// the next job waits for the consumer.
TEST(OrderedJobs, HeldResultsCountUntilTaken) {
  std::atomic<int> started{0};
  OrderedJobs jobs({60, 60, 60}, 4, 100, 8, [&](size_t, bool) -> uint64_t {
    started++;
    return 60;
  });
  jobs.start();
  jobs.wait(0, {}, std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), 1);
  jobs.taken(0);
  jobs.wait(1, {}, std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), 2);
}

// A nudge wakes the consumer that waits for that job; the pool's end waits
// for the job that runs and starts no other.
TEST(OrderedJobs, NudgesWakeTheConsumerAndTheEndStartsNothing) {
  std::atomic<int> started{0}, idles{0};
  std::atomic<bool> release{false};
  {
    OrderedJobs* self = nullptr;
    OrderedJobs jobs(std::vector<uint64_t>(50, 1), 3, 100, 1, [&](size_t k, bool) -> uint64_t {
      started++;
      if (k == 0) {
        for (int n = 0; n < 3; n++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          self->nudge(0);
        }
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return 0;
    });
    self = &jobs;
    jobs.start();
    std::thread letGo([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release = true;
    });
    // A worker has job 0 (else the consumer would run it), and its nudges
    // wake the consumer well before the long interval.
    while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    jobs.wait(0, [&] { idles++; }, std::chrono::seconds(60));
    letGo.join();
    EXPECT_GE(idles.load(), 1);
    jobs.taken(0);
  }
  // One job ahead of the consumer at most: job 1 may have started, no more.
  EXPECT_LE(started.load(), 2);
}

}  // namespace
