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

// The clock is first read after some polls: most waits end sooner, and a
// reading costs 0.1 to 0.2 us under Wine, on the path of every job.
template <class Ready>
bool spin_until(Ready ready) {
  constexpr int POLLS_PER_READING = 64;
  std::chrono::steady_clock::time_point deadline;
  for (int i = 1;; ++i) {
    if (ready()) return true;
    NALFOR_CPU_RELAX();
    if (i % POLLS_PER_READING != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (i == POLLS_PER_READING) {
      deadline = now + SPIN;
    } else if (now > deadline) {
      return false;
    }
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
    stopping_.store(true);
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

namespace {
constexpr std::uint32_t job_number_of(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket >> 32); }
constexpr std::uint32_t task_of(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket); }
// The task half of a ticket while its job is being set up.
constexpr std::uint32_t CLOSED = 0xffffffffu;
}  // namespace

void ThreadPool::help_with(std::uint32_t number) {
  std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
  for (;;) {
    if (job_number_of(ticket) != number) return;
    if (task_of(ticket) == CLOSED) {  // its function and size come in a moment
      NALFOR_CPU_RELAX();
      ticket = ticket_.load(std::memory_order_acquire);
      continue;
    }
    // Read before the task is taken. Had they already changed for the next
    // job, that job's closing of the ticket came first and the exchange below
    // fails; once the task is taken, the job can't end (nor its function go)
    // before this thread has run it.
    const FunctionRef<void(int)>* fn = job_.load(std::memory_order_acquire);
    const int tasks = job_tasks_.load(std::memory_order_acquire);
    const std::uint32_t task = task_of(ticket);
    if (task >= static_cast<std::uint32_t>(tasks)) return;
    if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel, std::memory_order_acquire))
      continue;  // taken by another thread, or a new job: `ticket` is reloaded
    (*fn)(static_cast<int>(task));
    if (finished_tasks_.fetch_add(1) + 1 == tasks && caller_sleeping_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
    ticket = ticket_.load(std::memory_order_acquire);
  }
}

void ThreadPool::worker_loop() {
  std::uint32_t seen = 0;
  for (;;) {
    auto news = [&] { return job_number_of(ticket_.load()) != seen || stopping_.load(); };
    if (!spin_until(news)) {
      std::unique_lock<std::mutex> lock(mutex_);
      sleeping_workers_.fetch_add(1);
      wake_.wait(lock, news);
      sleeping_workers_.fetch_sub(1);
    }
    if (stopping_.load()) return;
    seen = job_number_of(ticket_.load(std::memory_order_acquire));
    help_with(seen);
  }
}

void ThreadPool::run(int tasks, FunctionRef<void(int)> fn) {
  if (tasks <= 0) return;
  if (threads_ == 1 || tasks == 1) {
    for (int t = 0; t < tasks; ++t) fn(t);
    return;
  }
  // The ticket is closed under the new number before the job changes, so that
  // a thread still holding the last job's ticket can't take a task with it.
  const std::uint32_t number = ++job_number_;
  ticket_.store(std::uint64_t{number} << 32 | CLOSED);
  job_.store(&fn, std::memory_order_release);
  job_tasks_.store(tasks, std::memory_order_release);
  finished_tasks_.store(0, std::memory_order_relaxed);
  // Open. Either a worker about to sleep sees the new number, or this thread
  // sees it asleep and wakes it (both sides are sequentially consistent).
  ticket_.store(std::uint64_t{number} << 32);
  if (sleeping_workers_.load() > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
  help_with(number);
  // The function stays valid until every task taken has finished.
  auto finished = [&] { return finished_tasks_.load() == tasks; };
  if (!spin_until(finished)) {
    std::unique_lock<std::mutex> lock(mutex_);
    caller_sleeping_.store(true);
    done_.wait(lock, finished);
    caller_sleeping_.store(false);
  }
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
