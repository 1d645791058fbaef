#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tesmor {

// Runs job(i) for every i in [0, count) on up to `threads` threads (0: one
// per core), each taking the next index when it is done with one, largest
// work first if the caller orders it so. Each thread first calls
// make_worker() for its own job, so that what a thread must not share (a
// connection) lives in it. tick, when set, runs on the calling thread about
// five times a second while they work. The first failure stops the rest and
// is rethrown.
inline void parallel_for(size_t threads, size_t count,
                         const std::function<std::function<void(size_t)>()>& make_worker,
                         const std::function<void()>& tick = nullptr) {
  if (count == 0) return;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::max<size_t>(1, std::min(threads, count));
  std::atomic<size_t> next{0}, finished{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::exception_ptr first;
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      try {
        std::function<void(size_t)> job = make_worker();
        for (size_t i; !stop && (i = next++) < count;) job(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = std::current_exception();
        stop = true;
      }
      ++finished;
    });
  while (tick && finished < threads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tick();
  }
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace tesmor
