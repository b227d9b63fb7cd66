// Jobs on worker threads within a memory budget, taken in order.
#include "builder/writer/ordered_jobs.h"

#include <utility>

namespace builder {

OrderedJobs::OrderedJobs(std::vector<uint64_t> costs, unsigned count, uint64_t memory, size_t window, Job run)
    : cost(std::move(costs)), held(cost.size(), 0), state(cost.size(), State::WAITING), budget(memory),
      ahead(window < 1 ? 1 : window), job(std::move(run)), threads(count) {}

void OrderedJobs::start() {
  size_t count = threads > 1 ? threads - 1 : 0;
  if (count > cost.size()) count = cost.size();
  workers.reserve(count);
  for (size_t t = 0; t < count; t++) workers.emplace_back([this] { work(); });
}

OrderedJobs::~OrderedJobs() {
  {
    std::lock_guard<std::mutex> lock(m);
    stopping = true;
  }
  changed.notify_all();
  for (std::thread& t : workers) t.join();
}

bool OrderedJobs::startable(size_t k) const {
  return k < consumer + ahead && (inFlight == 0 || inFlight + cost[k] <= budget);
}

// Runs job k with the lock released; its estimate counts while it runs, and
// what its result holds from then on until it is taken.
void OrderedJobs::run(size_t k, bool onConsumer, std::unique_lock<std::mutex>& lock) {
  next = k + 1;
  state[k] = State::RUNNING;
  inFlight += cost[k];
  lock.unlock();
  uint64_t keeps = job(k, onConsumer);
  lock.lock();
  inFlight -= cost[k];
  inFlight += keeps;
  held[k] = keeps;
  state[k] = State::DONE;
  changed.notify_all();
  news.notify_all();
}

void OrderedJobs::work() {
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    changed.wait(lock, [&] { return stopping || next >= cost.size() || startable(next); });
    if (stopping || next >= cost.size()) return;
    run(next, false, lock);
  }
}

void OrderedJobs::wait(size_t k, const std::function<void()>& idle, std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> lock(m);
  if (consumer != k) {
    consumer = k;
    changed.notify_all();  // the window of jobs that may start moved on
  }
  for (;;) {
    if (state[k] == State::DONE) return;
    // Jobs start in order and every earlier one is taken: nothing else is
    // in flight, and this one may start whatever its size.
    if (state[k] == State::WAITING && next == k) {
      run(k, true, lock);
      return;
    }
    const uint64_t seen = nudges;
    news.wait_for(lock, interval, [&] { return state[k] == State::DONE || nudges != seen; });
    if (state[k] == State::DONE) return;
    lock.unlock();
    if (idle) idle();
    lock.lock();
  }
}

void OrderedJobs::nudge(size_t k) {
  {
    std::lock_guard<std::mutex> lock(m);
    if (consumer != k) return;
    nudges++;
  }
  news.notify_all();
}

void OrderedJobs::taken(size_t k) {
  {
    std::lock_guard<std::mutex> lock(m);
    state[k] = State::TAKEN;
    inFlight -= held[k];
    held[k] = 0;
    if (consumer <= k) consumer = k + 1;
  }
  changed.notify_all();
}

}  // namespace builder
