/*
 * Prepares the speech model on a background thread: makes the models folder, downloads the model
 * if no local copy is found, loads it into the transcriber's cache, then reports ready or records
 * an error. start() and retry_if_failed() both go through launch(), which hands run() its own
 * reference to the shared State, so the work can outlive the manager. During a download a second
 * thread measures how much the models folder has grown and writes the status line until a
 * StopSignal ends it. State's helpers use the callbacks and the settings reader under owner_mutex
 * and skip them once the destructor has set closed.
 */
#include "speech/model_manager.h"

#include <cmath>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "base/log.h"
#include "platform/environment.h"
#include "platform/thread_name.h"
#include "speech/model_names.h"
#include "speech/model_sizes.h"
#include "storage/model_choice.h"
#include "storage/paths.h"
#include "storage/settings.h"

namespace nalfor::speech {
namespace fs = std::filesystem;

// --- StopSignal and the clock ---

void StopSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a waiter that has just tested the flag and is about to sleep can't
    // miss the notification.
    raised_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::is_raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

bool StopSignal::wait_for(double seconds) {
  std::unique_lock lock(mutex_);
  // The predicate handles spurious wake-ups and a signal raised before the wait began, which
  // returns true at once. On a timeout the flag's current value is returned, so false means not
  // raised yet.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return raised_; });
}

namespace {

class SteadyProgressClock final : public ProgressClock {
 public:
  double now() override {
    // The steady clock isn't moved by changes to the system time. Its zero point is arbitrary, so
    // only the difference between two readings means anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  bool wait(StopSignal& stop, double seconds) override { return stop.wait_for(seconds); }
};

}  // namespace

std::shared_ptr<ProgressClock> make_steady_progress_clock() { return std::make_shared<SteadyProgressClock>(); }

// --- shared state ---

// Everything the background threads use. They hold it by shared pointer, so it
// outlives the ModelManager; once the manager is gone (closed) the callbacks
// and the settings record, which belong to the owner, are no longer touched.
struct ModelManager::State {
  SettingsReader config;
  StatusCallback status_cb;
  ToastCallback toast_cb;
  ReadyCallback ready_cb;
  Services services;
  std::string model_name;
  fs::path models_dir;

  // Atomic because the preparation thread sets it while the owner's threads read it without a
  // lock.
  std::atomic<bool> ready{false};
  // Another process holds the model's download lock: the progress is its download's.
  std::atomic<bool> other_process_downloads{false};
  mutable std::mutex error_mutex;
  // Set when run() catches a failure and cleared by retry_if_failed() before the next launch;
  // guarded by error_mutex.
  std::optional<std::string> error;

  std::mutex owner_mutex;  // held while a callback or the settings record is in use
  // Set by the destructor under owner_mutex, so destruction waits for a callback in progress. The
  // mutex isn't recursive: a callback must not destroy the manager or call show_status().
  bool closed = false;

  std::optional<nlohmann::ordered_json> setting(std::string_view key) {
    std::lock_guard lock(owner_mutex);
    // A closed manager, an empty reader and an absent key look the same to the caller, which then
    // uses its default.
    if (closed || !config) return std::nullopt;
    return config(key);
  }
  void status(const std::string& text) {
    try {
      std::lock_guard lock(owner_mutex);
      if (!closed && status_cb) status_cb(text);
    } catch (...) {
      // a broken status line never stops the preparation
    }
  }
  void toast(const std::string& title, const std::string& message, platform::Urgency urgency) {
    std::lock_guard lock(owner_mutex);
    if (!closed && toast_cb) toast_cb(title, message, urgency);
  }
  void announce_ready() {
    std::lock_guard lock(owner_mutex);
    if (!closed && ready_cb) ready_cb();
  }
};

namespace {

// A setting the preparation can't use; its message is meant for the user.
class SettingProblem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The same reading of "threads" as each dictation's: a value that dictation
// would refuse fails the preparation too, instead of "Nalfor is ready" followed
// by failing dictations.
int threads_setting(const std::optional<nlohmann::ordered_json>& value) {
  constexpr int fallback = 4;
  if (!value) return fallback;
  try {
    return storage::threads_setting(*value);
  } catch (const std::exception&) {
    // dump() shows the value as JSON, so a text value appears in its quotes. failure_notice()
    // passes this message to the user unchanged.
    throw SettingProblem("The \"threads\" setting in settings.json must be a whole number such as 4, not " +
                         value->dump() + ".");
  }
}

std::optional<std::string> text_setting(const std::optional<nlohmann::ordered_json>& value) {
  // A value of another type, such as the number 5, is treated like a missing setting.
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

bool needs_download(const ModelManager::State& s) {
  try {
    // Only whether this throws matters: any exception counts as "not there", and the result itself
    // is dropped.
    find_local(s.model_name, s.models_dir);
    return false;
  } catch (...) {
    return true;
  }
}

void progress_loop(ModelManager::State& s, StopSignal& stop, int size_mb) {
  ProgressClock& clock = *s.services.clock;
  double start = clock.now();
  // Models already in the folder must not count as progress. With 500 MB there at the start and
  // 620 MB now, 120 MB are done.
  double baseline = ModelManager::dir_size_mb(s.models_dir);
  for (;;) {
    // Waiting comes first, so the first progress text appears after one interval, and a raised
    // signal ends the loop without writing another text.
    if (clock.wait(stop, ModelManager::PROGRESS_INTERVAL_S)) return;
    // The folder can shrink below the baseline when files are removed meanwhile; progress then
    // shows 0 instead of a negative number.
    double done = std::max(0.0, ModelManager::dir_size_mb(s.models_dir) - baseline);
    s.status(ModelManager::progress_text(done, size_mb, s.other_process_downloads));
    // After 10800 seconds, three hours, only the progress display ends; the download itself isn't
    // touched.
    if (clock.now() - start > ModelManager::PROGRESS_LIMIT_S) return;
  }
}

// A model whose files are as they were downloaded (or were just fetched
// again) and still won't load: another download can't help.
class ModelUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The critical notice's message: what went wrong, in words the user can act on.
std::string failure_notice(const std::exception& e, const ModelManager::State& s, int size_mb) {
  // The choice goes by the exception's dynamic type, so it must arrive by reference; a copy made
  // as std::exception would lose it.
  if (dynamic_cast<const SettingProblem*>(&e)) return e.what();
  if (dynamic_cast<const ModelUnusable*>(&e))
    return "The speech model " + s.model_name +
           " can't be loaded, though its files are as downloaded. The log file (nalfor.log) says why.";
  const auto* download = dynamic_cast<const DownloadError*>(&e);
  if (!download) return "Check your internet connection and restart Nalfor.";
  switch (download->failure()) {
    case DownloadFailure::NoConnection:
      // Leaves the switch for the connection notice at the end, which also serves any failure
      // value not listed here.
      break;
    case DownloadFailure::ServerRefused:
      return "The model server refused the download (HTTP " + std::to_string(download->status()) +
             "). Restart Nalfor to try again later.";
    case DownloadFailure::DiskFull:
      return size_mb > 0 ? "The disk is full. Free about " + std::to_string(size_mb) + " MB and restart Nalfor."
                         : "The disk is full. Free some space and restart Nalfor.";
    case DownloadFailure::FolderNotWritable:
      return "Nalfor can't write to its models folder " + platform::path_to_utf8(s.models_dir) +
             ". Check the folder's permissions and restart Nalfor.";
    case DownloadFailure::Damaged:
      return "The speech model arrived damaged. Restart Nalfor to download it again.";
  }
  return "Check your internet connection and restart Nalfor.";
}

// One complete preparation on the calling thread. A std::exception thrown in the main try block is
// turned into the stored error, a log line, a status text and a critical toast.
void run(const std::shared_ptr<ModelManager::State>& state) {
  ModelManager::State& s = *state;
  const std::string& name = s.model_name;
  std::error_code ec;
  // A folder that already exists leaves ec clear.
  fs::create_directories(s.models_dir, ec);
  if (ec) {
    ModelManager::log("could not create " + platform::path_to_utf8(s.models_dir) + ": " + ec.message());
    return;
  }
  int size = approx_size_mb(name);
  std::string sz = std::to_string(size);
  try {
    // Read before any download, so that an unusable value is reported without first fetching a
    // large model.
    const int threads = threads_setting(s.setting("threads"));
    // Fetches the model with progress; again: its present files are set aside first.
    auto fetch = [&](bool again) {
      ModelManager::log("model '" + name + "' not cached; downloading (~" + sz + " MB)");
      s.toast("Nalfor is downloading its speech model",
              name + " (~" + sz + " MB) - one-time setup. Recording works as soon as it finishes.",
              platform::Urgency::normal);
      // Shared with the progress thread, which may still be using it after this function has
      // returned.
      auto stop = std::make_shared<StopSignal>();
      std::promise<void> ended;
      // A future obtained from a promise doesn't block in its destructor, so a progress thread
      // that is late can't hold up the preparation beyond the timed wait below.
      std::future<void> progress_ended = ended.get_future();
      // Holds state and stop by value because finish_progress waits only a limited time for this
      // thread. The lambda is mutable because set_value() changes the promise moved into it.
      std::thread([state, stop, size, ended = std::move(ended)]() mutable {
        progress_loop(*state, *stop, size);
        ended.set_value();
      }).detach();
      auto finish_progress = [&] {
        // The signal must be raised before waiting, or the wait would run to its limit. Waiting
        // keeps a last progress text from landing on top of the next status; the limit keeps a
        // slow folder scan from delaying the load.
        stop->raise();
        progress_ended.wait_for(std::chrono::duration<double>(ModelManager::PROGRESS_JOIN_S));
      };
      DownloadOptions options = s.services.download_options;
      // The caller's own waiting callback is kept in told and called afterwards, so it is extended
      // and not replaced.
      options.waiting = [&s, name, told = options.waiting] {
        ModelManager::log("model '" + name + "' is being downloaded by another program; waiting for it");
        s.other_process_downloads = true;
        if (told) told();
      };
      try {
        if (again) {
          download_model_again(name, s.models_dir, options);
        } else {
          download_model(name, s.models_dir, options);
        }
        s.other_process_downloads = false;
      } catch (...) {
        // The flag and the progress thread are dealt with before the exception leaves. Otherwise
        // the loop would keep writing progress over the failure status.
        s.other_process_downloads = false;
        finish_progress();
        throw;
      }
      finish_progress();
      ModelManager::log("model '" + name + "' downloaded");
    };
    // Remembers that the files were fetched in this run: a load that fails after that is final,
    // and record_loaded_model() isn't needed.
    bool fetched = false;
    if (needs_download(s)) {
      fetch(false);
      fetched = true;
    }
    ModelFactory factory = s.services.factory;
    if (!factory) {
      DownloadOptions options = s.services.download_options;
      factory = [options](const ModelRequest& request) {
        // Any fetching at load time happens here, with this manager's download options, before
        // load_engine_model() makes its own ensure_model() call without them.
        ensure_model(request.name, request.download_root, options);
        return load_engine_model(request);
      };
    }
    auto load = [&] {
      s.status("Nalfor - Loading speech model (" + name + ")...");
      // The engine looks for the model below the models directory it is given.
      get_cached_model(
          name,
          [&](const ModelRequest& request) {
            ModelRequest here = request;
            // get_cached_model() fills in the default models folder, which is wrong when Services
            // names another one.
            here.download_root = s.models_dir;
            return factory(here);
          },
          threads);
    };
    try {
      load();
    } catch (const std::exception& e) {
      // A model that won't load is fetched again once, unless its files are
      // provably the ones downloaded: then a download can't mend it.
      if (fetched || check_model_contents(name, s.models_dir) == ModelContents::Intact) throw ModelUnusable(e.what());
      ModelManager::log("model '" + name + "' could not be loaded (" + e.what() + "); downloading it again");
      // A failure in here isn't wrapped in ModelUnusable, so the notice can still name the
      // download problem, such as a full disk.
      fetch(true);
      fetched = true;
      try {
        load();
      } catch (const std::exception& again) {
        throw ModelUnusable(again.what());
      }
    }
    // A model from before manifests were kept gets one now that it has loaded fine.
    if (!fetched) record_loaded_model(name, s.models_dir);
    // Set before the ready callback runs, so that a callback asking ready() gets true.
    s.ready = true;
    ModelManager::log("model ready: " + name);
    s.status("Nalfor - Idle");
    s.announce_ready();
  } catch (const std::exception& e) {
    {
      // The lock ends with this block, before the status and toast callbacks run, so that they may
      // call error() without blocking on it.
      std::lock_guard lock(s.error_mutex);
      s.error = e.what();
    }
    ModelManager::log(std::string("model preparation failed: ") + e.what());
    s.status("Nalfor - Speech model unavailable");
    s.toast("Nalfor could not prepare its speech model", failure_notice(e, s, size), platform::Urgency::critical);
  }
}

}  // namespace

// --- ModelManager ---

ModelManager::ModelManager(SettingsReader config, StatusCallback status_cb, ToastCallback toast_cb,
                           ReadyCallback ready_cb, Services services)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  s.status_cb = std::move(status_cb);
  s.toast_cb = std::move(toast_cb);
  s.ready_cb = std::move(ready_cb);
  s.services = std::move(services);
  // launch() and progress_loop() use the clock without a null check, so it must be set here.
  if (!s.services.clock) s.services.clock = make_steady_progress_clock();
  s.models_dir = s.services.models_dir.empty() ? storage::MODELS_DIR() : s.services.models_dir;
  // The reader is called directly, without owner_mutex, because no background thread exists yet.
  // The name is settled here for the manager's whole life; a later change of the setting has no
  // effect on it.
  std::optional<std::string> setting = s.config ? text_setting(s.config("model")) : std::nullopt;
  model_name_ = to_engine_model_name(storage::resolve_model(setting));
  s.model_name = model_name_;
}

ModelManager::ModelManager(const storage::SettingsRecord& config, StatusCallback status_cb, ToastCallback toast_cb,
                           ReadyCallback ready_cb, Services services)
    : ModelManager([&config](std::string_view key) { return config.find(key); }, std::move(status_cb),
                   std::move(toast_cb), std::move(ready_cb), std::move(services)) {}

ModelManager::~ModelManager() {
  std::lock_guard lock(state_->owner_mutex);
  state_->closed = true;
}

void ModelManager::start() {
  std::lock_guard lock(start_mutex_);
  if (launched_) return;
  launch();
}

bool ModelManager::retry_if_failed() {
  std::lock_guard lock(start_mutex_);
  if (!launched_ || state_->ready) return false;
  {
    std::lock_guard error_lock(state_->error_mutex);
    if (!state_->error) return false;  // still running
  }
  if (state_->services.clock->now() - started_at_ < RETRY_INTERVAL_S) return false;
  {
    std::lock_guard error_lock(state_->error_mutex);
    state_->error.reset();
  }
  log("preparing the model again");
  launch();
  return true;
}

void ModelManager::launch() {
  started_at_ = state_->services.clock->now();
  auto work = [state = state_] {
    platform::set_current_thread_name("nalfor-model");
    run(state);
  };
  launched_ = true;
  if (state_->services.launch) {
    state_->services.launch(std::move(work));
    return;
  }
  // A background thread: nothing waits for it, and it doesn't hold the process open.
  std::thread(std::move(work)).detach();
}

bool ModelManager::started() const {
  std::lock_guard lock(const_cast<std::mutex&>(start_mutex_));
  return launched_;
}

bool ModelManager::needs_download() const { return speech::needs_download(*state_); }

bool ModelManager::ready() const { return state_->ready; }

std::optional<std::string> ModelManager::error() const {
  std::lock_guard lock(state_->error_mutex);
  return state_->error;
}

void ModelManager::prepare_on_this_thread() { run(state_); }

void ModelManager::progress_loop(StopSignal& stop, int size_mb) { speech::progress_loop(*state_, stop, size_mb); }

void ModelManager::show_status(const std::string& text) { state_->status(text); }

void ModelManager::log(const std::string& message) { base::log_line("Nalfor model: " + message); }

double ModelManager::dir_size_mb(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) {
      auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
    it.increment(ec);
  }
  return double(total) / 1048576.0;
}

std::string ModelManager::progress_text(double done_mb, int size_mb, bool other_process) {
  // Whole numbers, ties to even.
  auto whole = [](double v) { return std::to_string(static_cast<long long>(std::nearbyint(v))); };
  const std::string head = other_process ? "Nalfor - Waiting for another program's download of the speech model "
                                         : "Nalfor - Downloading speech model ";
  if (size_mb > 0) {
    double share = done_mb / double(size_mb) * 100.0;
    long long percent = std::min<long long>(99, static_cast<long long>(std::floor(share)));
    return head + std::to_string(percent) + "% (" + whole(done_mb) + "/" + std::to_string(size_mb) + " MB)";
  }
  return head + "(" + whole(done_mb) + " MB)";
}

}  // namespace nalfor::speech
