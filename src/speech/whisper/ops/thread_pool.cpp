#include "speech/whisper/ops/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "speech/whisper/whisper.h"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#define NALFOR_CPU_RELAX() _mm_pause()
#else
#define NALFOR_CPU_RELAX() ((void)0)
#endif

namespace nalfor::whisper {

namespace {

// Jobs of one decoding step follow each other within microseconds, while
// putting a thread to sleep and waking it costs tens of microseconds (far
// more under Wine): a waiting thread first polls for a short while.
constexpr auto SPIN = std::chrono::microseconds(100);

template <class Ready>
bool spin_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + SPIN;
  for (int i = 1;; ++i) {
    if (ready()) return true;
    NALFOR_CPU_RELAX();
    if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) return false;
  }
}

}  // namespace

int ThreadPool::max_threads() {
  constexpr unsigned per_hardware_thread = 4;
  unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min(hardware, 1024u) * per_hardware_thread);
}

ThreadPool::ThreadPool(int threads)
    : threads_(std::clamp(threads, 1, max_threads())), scratch_(static_cast<std::size_t>(threads_)) {
  workers_.reserve(static_cast<std::size_t>(threads_ - 1));
  try {
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (const std::exception& error) {
    // The threads already running must end before the members go.
    stop_workers();
    throw EngineError("cannot start " + std::to_string(threads_) + " threads: " + error.what());
  }
}

ThreadPool::~ThreadPool() { stop_workers(); }

void ThreadPool::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    stopping_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void ThreadPool::work_on(FunctionRef<void(int)> fn, int tasks) {
  for (;;) {
    int task = next_task_.fetch_add(1, std::memory_order_relaxed);
    if (task >= tasks) break;
    fn(task);
    finished_tasks_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void ThreadPool::worker_loop() {
  std::uint64_t seen = 0;
  const FunctionRef<void(int)>* job = nullptr;
  int tasks = 0;
  for (;;) {
    spin_until([&] {
      return generation_.load(std::memory_order_acquire) != seen || stopping_.load(std::memory_order_acquire);
    });
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      // The job as it stands now, read under the lock: a worker that wakes
      // after its job ended finds none (or the next one, and counts in it).
      job = job_;
      tasks = job_tasks_;
      ++active_workers_;
    }
    if (job) work_on(*job, tasks);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --active_workers_;
    }
    done_.notify_one();
  }
}

void ThreadPool::run(int tasks, FunctionRef<void(int)> fn) {
  if (tasks <= 0) return;
  if (threads_ == 1 || tasks == 1) {
    for (int t = 0; t < tasks; ++t) fn(t);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &fn;
    job_tasks_ = tasks;
    next_task_.store(0, std::memory_order_relaxed);
    finished_tasks_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  wake_.notify_all();
  work_on(fn, tasks);
  // Wait until every task ran and no worker still looks at this job.
  spin_until([&] {
    return finished_tasks_.load(std::memory_order_acquire) == tasks &&
           active_workers_.load(std::memory_order_acquire) == 0;
  });
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finished_tasks_.load(std::memory_order_acquire) == tasks && active_workers_ == 0; });
  job_ = nullptr;
  job_tasks_ = 0;
}

void ThreadPool::parallel_for(std::int64_t n, std::int64_t grain, FunctionRef<void(std::int64_t, std::int64_t)> fn) {
  if (n <= 0) return;
  grain = std::max<std::int64_t>(1, grain);
  std::int64_t chunks = std::min<std::int64_t>(threads_, (n + grain - 1) / grain);
  if (chunks <= 1) {
    fn(0, n);
    return;
  }
  std::int64_t step = (n + chunks - 1) / chunks;
  run(static_cast<int>(chunks), [&](int c) {
    std::int64_t b = c * step;
    std::int64_t e = std::min(n, b + step);
    if (b < e) fn(b, e);
  });
}

void* ThreadPool::scratch(int slot, std::size_t bytes) {
  constexpr std::size_t ALIGN = 64;
  Scratch& s = scratch_.at(static_cast<std::size_t>(slot));
  if (s.bytes < bytes) {
    s.data = BulkVector<std::byte>();            // the old block goes before the new one comes
    s.data.assign(bytes + ALIGN, std::byte{0});  // zeroed: its pages are touched now
    s.bytes = bytes;
  }
  auto p = reinterpret_cast<std::uintptr_t>(s.data.data());
  return reinterpret_cast<void*>((p + ALIGN - 1) & ~(ALIGN - 1));
}

}  // namespace nalfor::whisper
