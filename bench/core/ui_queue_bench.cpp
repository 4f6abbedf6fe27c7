// NalforApp's UI queue: what it costs to queue and drain 100,000 calls, and how
// long a call handed over by another thread waits before the GUI thread runs
// it, with the loop woken by each call, beside the timer that drained the
// queue every 30 ms before (the same queue, polled).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/ui_queue.h"
#include "platform/standin/event_loop_standin.h"

using nalfor::core::NalforApp;
using nalfor::core::UiQueue;
using nalfor::platform::EventLoopStandin;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

NalforApp::Wiring scratch_wiring(std::unique_ptr<EventLoopStandin> root) {
  NalforApp::Wiring wiring;
  wiring.root = std::move(root);
  // The application reads and writes its settings at construction: keep them
  // out of the user's profile.
  const auto scratch = std::filesystem::temp_directory_path() / "nalfor_ui_queue_bench";
  wiring.settings_file = scratch / "settings.json";
  wiring.history_file = scratch / "history.json";
  return wiring;
}

void throughput() {
  constexpr int kCalls = 100'000;
  for (int threads : {1, 4}) {
    auto root = std::make_unique<EventLoopStandin>("Nalfor", EventLoopStandin::Time::manual);
    EventLoopStandin* loop = root.get();
    NalforApp app(scratch_wiring(std::move(root)));
    long long sum = 0;

    Clock::time_point start = Clock::now();
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = t; i < kCalls; i += threads) app.gui().ui_call([&sum](int n) { sum += n; }, i);
      });
    }
    for (auto& producer : producers) producer.join();
    const double queue_ms = ms_since(start);

    start = Clock::now();
    loop->run_due();
    const double drain_ms = ms_since(start);
    std::printf(
        "UI queue, %d calls from %d thread(s): queueing %.2f ms (%.0f ns/call), draining %.2f ms "
        "(%.0f ns/call)%s\n",
        kCalls, threads, queue_ms, queue_ms * 1e6 / kCalls, drain_ms, drain_ms * 1e6 / kCalls,
        sum == static_cast<long long>(kCalls) * (kCalls - 1) / 2 ? "" : " (CALLS LOST)");
  }
}

void print_latency(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("hand-over to the GUI thread, %s, %zu calls: min %.3f / median %.3f / max %.3f ms\n", what, us.size(),
              us.front() / 1000.0, us[us.size() / 2] / 1000.0, us.back() / 1000.0);
}

// A worker hands calls over one at a time, at uneven moments; each call notes
// how long it waited. post(fn) is the hand-over under test.
template <class Post>
std::vector<double> hand_over_waits(EventLoopStandin& loop, Post post) {
  constexpr int kCalls = 200;
  std::vector<double> waits;
  std::atomic<int> done{0};
  std::thread worker([&] {
    for (int i = 0; i < kCalls; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 9000));
      const Clock::time_point posted = Clock::now();
      post([&waits, &done, posted] {
        waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
        ++done;
      });
      while (done.load() <= i) std::this_thread::yield();
    }
    loop.interrupt();
  });
  loop.run();
  worker.join();
  return waits;
}

void latency() {
  {
    auto root = std::make_unique<EventLoopStandin>("Nalfor", EventLoopStandin::Time::real);
    EventLoopStandin* loop = root.get();
    NalforApp app(scratch_wiring(std::move(root)));
    print_latency("woken by each call", hand_over_waits(*loop, [&app](auto fn) { app.gui().ui_call(std::move(fn)); }));
  }
  {
    // The earlier design: the same queue, drained by a timer every 30 ms.
    EventLoopStandin loop("Nalfor", EventLoopStandin::Time::real);
    UiQueue queue;
    std::function<void()> drain = [&] {
      for (int i = 0; i < nalfor::core::GuiThread::DRAIN_MAX_CALLS; ++i) {
        std::optional<UiQueue::Call> call = queue.try_pop();
        if (!call) break;
        (*call)();
      }
      loop.after(std::chrono::milliseconds(30), drain);
    };
    loop.after(std::chrono::milliseconds(30), drain);
    print_latency("polled every 30 ms", hand_over_waits(loop, [&queue](auto fn) { queue.push(std::move(fn)); }));
  }
}

}  // namespace

int main() {
  throughput();
  latency();
  return 0;
}
