// Jobs run on worker threads, several at once, for a consumer that takes
// their results strictly in order (the package writer, which must write the
// entries in the plan's order whatever finishes first).
//
// Jobs start in order. A job starts when it lies at most `ahead` jobs past
// the one the consumer waits for, and when the memory of the jobs in flight
// (the estimates of those running, the bytes held by those done and not yet
// taken) stays within the budget with its estimate added; a job larger than
// the budget starts only when nothing else is in flight, and so runs alone.
// The consumer runs a job itself when it comes to one that no worker has
// started: with one thread there are no workers and every job runs in order
// on the consumer's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace builder {

class OrderedJobs {
 public:
  // Runs job k, onConsumer true on the consumer's own thread, and returns
  // the bytes that its result holds until the consumer has taken it. It
  // must not throw: it reports its errors in its result.
  using Job = std::function<uint64_t(size_t k, bool onConsumer)>;

  // count jobs whose memory estimates are cost[k], on threads threads in all
  // (the consumer's included: threads - 1 workers, which start() starts).
  OrderedJobs(std::vector<uint64_t> cost, unsigned threads, uint64_t budget, size_t ahead, Job job);
  void start();
  // Waits for the jobs that run to end, starts no other, and joins the
  // workers.
  ~OrderedJobs();
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  // Waits until job k is done, calling idle() (without the lock held) when
  // the job nudges and after every interval of waiting, or runs it here
  // when no worker has started it. The consumer calls it for k in
  // increasing order.
  void wait(size_t k, const std::function<void()>& idle, std::chrono::milliseconds interval);
  // Job k has news for the consumer (its progress): wakes the consumer if
  // it waits for that job.
  void nudge(size_t k);
  // The consumer has taken job k's result: its memory is free.
  void taken(size_t k);

 private:
  enum class State : uint8_t { WAITING, RUNNING, DONE, TAKEN };
  bool startable(size_t k) const;
  void run(size_t k, bool onConsumer, std::unique_lock<std::mutex>& lock);
  void work();

  std::vector<uint64_t> cost, held;
  std::vector<State> state;
  uint64_t budget;
  size_t ahead;
  Job job;
  unsigned threads;
  std::mutex m;
  std::condition_variable changed;  // a job may start, or the one waited for is done
  std::condition_variable news;     // for the consumer: done, or nudged
  uint64_t nudges = 0;
  size_t next = 0;      // the next job to start
  size_t consumer = 0;  // the job the consumer waits for or takes next
  uint64_t inFlight = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
};

}  // namespace builder
