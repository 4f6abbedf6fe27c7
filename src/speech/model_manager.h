#pragma once
// Prepares the speech model in the background at start-up: presence check
// without the network, download with progress in the status line when the
// model is missing, then the load into the transcriber's cache.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/urgency.h"
#include "speech/model_download.h"
#include "speech/transcriber.h"
#include "storage/settings_record.h"

namespace nalfor::speech {

// Raised once by the preparation thread to end the progress loop.
class StopSignal {
 public:
  void raise();
  bool is_raised() const;
  // Waits up to seconds; true when the signal is raised.
  bool wait_for(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// The passage of time for the progress loop; tests put a fake in.
class ProgressClock {
 public:
  virtual ~ProgressClock() = default;
  virtual double now() = 0;                                 // monotonic seconds
  virtual bool wait(StopSignal& stop, double seconds) = 0;  // true: stop was raised
};
std::shared_ptr<ProgressClock> make_steady_progress_clock();

class ModelManager {
 public:
  // Reads one key of the settings record (nullopt when absent).
  using SettingsReader = std::function<std::optional<nlohmann::ordered_json>(std::string_view key)>;
  using StatusCallback = std::function<void(const std::string& text)>;
  using ToastCallback =
      std::function<void(const std::string& title, const std::string& message, platform::Urgency urgency)>;
  using ReadyCallback = std::function<void()>;

  // What the preparation works with; the defaults are the real ones.
  struct Services {
    std::filesystem::path models_dir;                   // empty: MODELS_DIR
    DownloadOptions download_options;                   // for the download and the load's fetching
    ModelFactory factory;                               // empty: the engine's loader
    std::shared_ptr<ProgressClock> clock;               // empty: the steady clock
    std::function<void(std::function<void()>)> launch;  // empty: a detached thread
  };

  static constexpr double PROGRESS_INTERVAL_S = 1.5;
  static constexpr double PROGRESS_LIMIT_S = 10800.0;
  static constexpr double PROGRESS_JOIN_S = 2.0;

  ModelManager(SettingsReader config, StatusCallback status_cb = {}, ToastCallback toast_cb = {},
               ReadyCallback ready_cb = {}, Services services = {});
  // The program's settings record, kept by reference: it must outlive this object.
  ModelManager(const storage::SettingsRecord& config, StatusCallback status_cb = {}, ToastCallback toast_cb = {},
               ReadyCallback ready_cb = {}, Services services = {});
  // The callbacks are never called once this returns; a preparation still
  // running carries on without them.
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // Starts the thread "nalfor-model" once; later calls do nothing.
  void start();
  // After a failed preparation, runs it again on a new thread, at most once
  // per RETRY_INTERVAL_S since the last start; true when it did. The user's
  // next dictation asks for it, so that a failure can heal without a restart.
  bool retry_if_failed();
  static constexpr double RETRY_INTERVAL_S = 60.0;
  bool needs_download() const;

  const std::string& model_name() const { return model_name_; }
  bool ready() const;
  std::optional<std::string> error() const;
  bool started() const;

  // The steps of the preparation, run on the calling thread (start() runs
  // prepare_on_this_thread on its own thread).
  void prepare_on_this_thread();
  void progress_loop(StopSignal& stop, int size_mb);
  void show_status(const std::string& text);
  static void log(const std::string& message);
  static double dir_size_mb(const std::filesystem::path& dir);
  // "Nalfor - Downloading speech model ..." for done MB of size_mb (0: unknown);
  // "Nalfor - Waiting for another program's download ..." while another
  // process (nalfor-transcribe, say) is fetching the same model.
  static std::string progress_text(double done_mb, int size_mb, bool other_process = false);

  // Shared with the background threads; defined in the .cpp.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string model_name_;
  std::mutex start_mutex_;
  bool launched_ = false;
  double started_at_ = 0.0;  // the clock's time of the last start; guarded by start_mutex_

  void launch();  // with start_mutex_ held
};

}  // namespace nalfor::speech
