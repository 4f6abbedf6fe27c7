// Time from process start to the "started" log line of the development build,
// over repeated runs. Each run gets fresh directories and its own lock.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Each pass of the loop in main builds a private directory and environment, spawns the executable,
// and polls its log through log_has_started until the marker text appears. The elapsed time is
// stored first; only then is the child interrupted and reaped, so shutdown stays out of the
// figure. The timings are sorted at the end to print the minimum, median, p90 and maximum.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Rereads the whole log on each poll. A file that does not exist yet yields empty text, so it
// simply counts as not started.
static bool log_has_started(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().find(" started (pid ") != std::string::npos;
}

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  fs::path root = fs::temp_directory_path() / ("nalfor_bench_startup_" + std::to_string(::getpid()));
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    fs::path dir = root / std::to_string(i);
    fs::create_directories(dir);
    std::string data = "NALFOR_DATA_DIR=" + (dir / "data").string();
    std::string config = "NALFOR_CONFIG_DIR=" + (dir / "config").string();
    std::string runtime = "XDG_RUNTIME_DIR=" + dir.string();
    std::vector<std::string> env_text{data, config, runtime, "NALFOR_LOG_TO_FILE=1"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Inherited entries that could clash with the four set above are dropped: PATH=... is kept,
      // any NALFOR_ variable is not.
      if (entry.rfind("NALFOR_", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) env_text.emplace_back(entry);
    }
    std::vector<char*> env;
    // Taken only once env_text is complete, since growing it could move the strings and leave
    // these pointers dangling.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = NALFOR_EXE_PATH;
    char* args[] = {exe.data(), nullptr};
    fs::path log = dir / "data" / "logs" / "nalfor.log";

    pid_t pid = -1;
    Clock::time_point start = Clock::now();
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args, env.data()) != 0) return 1;
    while (!log_has_started(log)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  fs::remove_all(root);
  // The statistics index into sorted order: with 30 runs the median is element 15 and p90 element
  // 27.
  std::sort(ms.begin(), ms.end());
  std::printf("start-up to \"started\" log line (%s, %d runs, polled every 0.2 ms):\n", NALFOR_EXE_PATH, runs);
  std::printf("  min %.2f ms, median %.2f ms, p90 %.2f ms, max %.2f ms\n", ms.front(), ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.back());
  return 0;
}
