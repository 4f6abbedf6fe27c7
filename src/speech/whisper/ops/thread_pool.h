#pragma once
// The engine's one pool of threads. Every parallel loop of a model runs here,
// and matrix products split their work over it too, so that the thread setting
// is the number of busy cores and nothing else spawns threads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "speech/whisper/ops/bulk_memory.h"
#include "speech/whisper/ops/function_ref.h"

namespace nalfor::whisper {

class ThreadPool {
 public:
  // Runs `threads` threads (the caller's among them), kept between 1 and
  // max_threads(). Throws whisper::EngineError when the system can't start them.
  explicit ThreadPool(int threads);
  ~ThreadPool();

  // The most threads a pool runs: a few per hardware thread. More only adds
  // switching, and thousands can't even be started.
  static int max_threads();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return threads_; }

  // Calls fn(task) for task in [0, tasks), spread over the pool and the calling
  // thread; returns when all are done. Not re-entrant.
  void run(int tasks, FunctionRef<void(int)> fn);

  // Splits [0, n) into about size() ranges of at least `grain` and calls
  // fn(begin, end) for each.
  void parallel_for(std::int64_t n, std::int64_t grain, FunctionRef<void(std::int64_t, std::int64_t)> fn);

  // Working memory for slot (0 <= slot < size(); one per task of a run()),
  // at least `bytes` long, 64-byte aligned. It grows to the largest request
  // and is kept, so that steady-state work neither allocates nor faults in
  // fresh pages. Valid until the next call for the same slot.
  void* scratch(int slot, std::size_t bytes);

 private:
  void worker_loop();
  void stop_workers();
  // Takes tasks of job `number` and runs them until none is left.
  void help_with(std::uint32_t number);

  int threads_;
  std::vector<std::thread> workers_;

  // The job in hand, published without a lock: the caller closes the ticket
  // under the new job's number, stores the function and task count, then
  // opens the ticket. The ticket's high half numbers the job, its low half is
  // the next task to hand out, so that taking a task and checking that the
  // job is still the same is one compare-and-swap.
  std::atomic<std::uint64_t> ticket_{0};
  std::atomic<const FunctionRef<void(int)>*> job_{nullptr};
  std::atomic<int> job_tasks_{0};
  std::atomic<int> finished_tasks_{0};
  std::uint32_t job_number_ = 0;  // the caller's own count

  // Sleeping, for waits longer than a spin: the lock and the condition
  // variables are touched only when a thread does sleep.
  std::mutex mutex_;
  std::condition_variable wake_;  // workers wait here for the next job
  std::condition_variable done_;  // the caller waits here for the job's end
  std::atomic<int> sleeping_workers_{0};
  std::atomic<bool> caller_sleeping_{false};
  std::atomic<bool> stopping_{false};

  struct Scratch {
    BulkVector<std::byte> data;
    std::size_t bytes = 0;
  };
  std::vector<Scratch> scratch_;
};

// Makes v n zeroes, written by every thread of the pool: the first touch of
// fresh pages is most of what a large buffer costs, and the system serves
// faults on several threads at once.
template <class T>
void assign_zeroes(ThreadPool& pool, BulkVector<T>& v, std::size_t n) {
  v = BulkVector<T>();
  v.resize(n);  // left untouched: the allocator default-initialises
  pool.parallel_for(static_cast<std::int64_t>(n), std::int64_t{1} << 16,
                    [&](std::int64_t b, std::int64_t e) { std::fill(v.data() + b, v.data() + e, T{}); });
}

}  // namespace nalfor::whisper
