// The cost of queueing and draining 100,000 calls through NalforApp's UI queue
// (1,000 drain turns of 100), with the turns driven by hand so that only the
// work itself is timed.
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/app.h"
#include "platform/standin/event_loop_standin.h"

using nalfor::NalforApp;
using nalfor::platform::StandinEventLoop;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int main() {
  constexpr int kCalls = 100'000;
  for (int threads : {1, 4}) {
    auto root = std::make_unique<StandinEventLoop>("Nalfor", StandinEventLoop::Time::manual);
    StandinEventLoop* loop = root.get();
    NalforApp::Wiring wiring;
    wiring.root = std::move(root);
    // The application reads and writes its settings at construction: keep them
    // out of the user's profile.
    const auto scratch = std::filesystem::temp_directory_path() / "nalfor_ui_queue_bench";
    wiring.settings_file = scratch / "settings.json";
    wiring.history_file = scratch / "history.json";
    NalforApp app(std::move(wiring));
    long long sum = 0;

    Clock::time_point start = Clock::now();
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = t; i < kCalls; i += threads) app._ui_call([&sum](int n) { sum += n; }, i);
      });
    }
    for (auto& producer : producers) producer.join();
    double queue_ms = ms_since(start);

    start = Clock::now();
    int turns = 0;
    while (sum != static_cast<long long>(kCalls) * (kCalls - 1) / 2) {
      loop->advance(NalforApp::DRAIN_INTERVAL);
      ++turns;
    }
    double drain_ms = ms_since(start);
    std::printf("UI queue, %d calls from %d thread(s): queueing %.2f ms (%.0f ns/call), draining %.2f ms "
                "(%.0f ns/call) in %d turns\n",
                kCalls, threads, queue_ms, queue_ms * 1e6 / kCalls, drain_ms, drain_ms * 1e6 / kCalls, turns);
  }
  return 0;
}
