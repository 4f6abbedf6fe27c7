// Times of text insertion with the real pauses: typing 1,000 characters of the
// Basic Multilingual Plane in keyboard mode (2,000 records in 32 calls), and the
// clipboard insertion with and without restoring the earlier text. The desktop
// is the in-process stand-in (a focused field and a clipboard), so the figures
// are the algorithm's own cost and pauses, not a real system's input latency.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "output/text_inserter.h"
#include "platform/standin/clipboard_standin.h"
#include "platform/standin/keyboard_output_standin.h"

namespace output = nalfor::output;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double best = 1e9, median = 0, worst = 0;
};

template <class Run>
Figures measure(int rounds, Run run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2], times.back()};
}

void print(const char* what, const Figures& f, int rounds) {
  std::printf("%-44s best %7.1f ms  median %7.1f ms  worst %7.1f ms  (%d runs)\n", what, f.best * 1e3, f.median * 1e3,
              f.worst * 1e3, rounds);
}

}  // namespace

int main() {
  nalfor::platform::ClipboardStandin clipboard;
  nalfor::platform::KeyboardOutputStandin keyboard(&clipboard);
  const auto sleeper = nalfor::platform::make_system_sleeper();
  output::Desktop desktop{clipboard, keyboard, *sleeper};

  std::string bmp;
  for (int i = 0; i < 1000; ++i) bmp += "\xD0\xB6";  // U+0436, 1,000 times

  const int rounds = 10;
  const Figures typed = measure(rounds, [&] {
    keyboard.clear_field();
    output::insert_text(desktop, bmp, output::InsertionMode::type);
  });
  const std::size_t calls = keyboard.calls().size() / rounds;
  std::printf("keyboard mode, 1,000 BMP characters: %zu SendInput calls per run, pauses alone %.1f ms\n", calls,
              calls * output::TYPE_PAUSE * 1e3);
  print("  type_text", typed, rounds);

  const std::string text = "Dictated text, about one sentence long, with \xC3\xBCmlauts.";
  const Figures restored = measure(rounds, [&] {
    clipboard.put_unicode_text(u"what the user had copied");
    output::insert_text(desktop, text, output::InsertionMode::paste, true);
  });
  const Figures kept = measure(rounds, [&] {
    clipboard.put_unicode_text(u"what the user had copied");
    output::insert_text(desktop, text, output::InsertionMode::paste, false);
  });
  std::printf("clipboard mode (pauses alone: %.0f ms with restore, %.0f ms without)\n",
              (output::PASTE_PAUSE + output::RESTORE_AFTER_READ) * 1e3, output::PASTE_PAUSE * 1e3);
  print("  insert_text, restore on", restored, rounds);
  print("  insert_text, restore off", kept, rounds);
  return 0;
}
