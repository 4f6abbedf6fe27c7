/*
 * Captures microphone or test-file samples in memory and turns them into a WAV file. start() opens
 * a stream or launches a feed thread; blocks then arrive in consume(), through audio_callback()
 * for a stream or stream_fake_wav() for a feed. consume() stores a block under mutex_, then, with
 * the mutex released, runs the callbacks and updates the peak, energy and envelope figures. stop()
 * first clears recording_ so that later blocks are dropped, then shuts down the source, takes the
 * stored samples and writes the file. had_audio() judges the figures, which last until the next
 * start().
 */
#include "audio/recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "audio/resample.h"
#include "audio/wav.h"
#include "base/log.h"
#include "platform/environment.h"
#include "platform/unique_file.h"

namespace nalfor::audio {
namespace {

constexpr double FULL_SCALE = 32768.0;
constexpr double PEAK_WEIGHT = 6.0;
constexpr double RMS_WEIGHT = 14.0;
constexpr double RELEASE_OLD = 0.78;
constexpr double RELEASE_NEW = 0.22;
constexpr double AUDIBLE_PEAK = 0.0025;
constexpr double AUDIBLE_RMS = 0.001;
constexpr std::size_t TEST_BLOCK = 512;
constexpr auto TEST_PAUSE = std::chrono::microseconds(32000);  // 512 samples at 16 kHz
constexpr auto FEED_STOP_WAIT = std::chrono::milliseconds(2000);

// Frames per block: 0.032 s at `rate`, truncated (512 at 16000, 1411 at 44100).
unsigned long block_frames(int rate) { return static_cast<unsigned long>(static_cast<long long>(rate) * 32 / 1000); }

float square(std::int16_t s) {
  float f = static_cast<float>(s);
  return f * f;
}

// The sum of squares in single precision, added pairwise like numerical
// libraries do, which keeps the rounding error small for long blocks.
float sum_of_squares(const std::int16_t* a, std::size_t n) {
  if (n < 8) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += square(a[i]);
    return sum;
  }
  if (n <= 128) {
    float r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = square(a[j]);
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += square(a[i + j]);
    }
    float sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += square(a[i]);
    return sum;
  }
  // The left part is rounded down to a multiple of 8 so that it splits into whole groups: 200
  // samples become 96 and 104. With n above 128 neither part can be empty.
  std::size_t half = n / 2;
  half -= half % 8;
  return sum_of_squares(a, half) + sum_of_squares(a + half, n - half);
}

std::string describe_device(const std::optional<InputDevice>& device) {
  if (!device) return "(system default)";
  if (const int* index = std::get_if<int>(&*device)) return std::to_string(*index);
  return "'" + std::get<std::string>(*device) + "'";
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// The test-input feed's link to its recording. The thread is detached so that
// it never holds up the program's exit; stop() waits for `done` a bounded time.
struct Recorder::Feed {
  std::atomic<bool> cancelled{false};  // set under mutex_ together with recording_ = false
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // guarded by mutex

  bool finished() {
    std::lock_guard lock(mutex);
    return done;
  }
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  }
  bool wait(std::optional<std::chrono::milliseconds> longest) {
    std::unique_lock lock(mutex);
    if (!longest) {
      ended.wait(lock, [&] { return done; });
      return true;
    }
    return ended.wait_for(lock, *longest, [&] { return done; });
  }
};

Recorder::Recorder(LevelCallback level_callback_, std::optional<InputDevice> device_, Services services)
    : level_callback(std::move(level_callback_)), device(std::move(device_)), services_(std::move(services)) {
  if (!services_.backend) services_.backend = system_audio_backend();
  if (!services_.pause) services_.pause = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
}

Recorder::~Recorder() {
  std::shared_ptr<Feed> feed = std::move(fake_thread_);
  {
    // The lock ends before the stream is closed: consume() takes mutex_ on the audio thread, so a
    // close that waited for a running callback while holding it would deadlock.
    std::lock_guard lock(mutex_);
    recording_ = false;
    if (feed) feed->cancelled = true;
  }
  if (stream_) {
    try {
      stream_->close();
    } catch (...) {
    }
    stream_.reset();
  }
  // A feed uses this object: it must have ended before the memory goes.
  if (feed) lingering_feeds_.push_back(std::move(feed));
  for (const auto& lingering : lingering_feeds_) lingering->wait(std::nullopt);
}

namespace {

// "nalfor_" + eight characters of [a-z0-9_] + ".wav", as UniqueFile names them.
bool is_recording_name(const std::string& name) {
  constexpr std::string_view prefix = "nalfor_", suffix = ".wav";
  if (name.size() != prefix.size() + 8 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : std::string_view(name).substr(prefix.size(), 8)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

void Recorder::remove_leftovers(const std::filesystem::path& folder, std::chrono::hours age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - age;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from ec, so that one unreadable entry is skipped without ending the scan, while a
    // failure to open or advance the directory does end it.
    std::error_code entry_ec;
    if (!is_recording_name(platform::path_to_utf8(it->path().filename()))) continue;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    auto written = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || written > cutoff) continue;
    fs::remove(it->path(), entry_ec);
  }
}

bool Recorder::is_recording() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

bool Recorder::is_live() const {
  std::lock_guard lock(mutex_);
  // live_ keeps its value after stop(), so it counts only together with recording_.
  return recording_ && live_;
}

bool Recorder::had_audio() const {
  const std::uint64_t n = n_samples_.load();
  if (n == 0) return false;
  const double peak = max_abs_.load() / FULL_SCALE;
  const double rms = std::sqrt(sum_sq_.load() / static_cast<double>(n)) / FULL_SCALE;
  // Either test is enough: a single sample of 82 passes the peak test (82 / 32768 = 0.002502), and
  // a steady hum too low for that still passes with an RMS above about 32.8.
  return peak > AUDIBLE_PEAK || rms > AUDIBLE_RMS;
}

void Recorder::start(LiveCallback on_live) {
  {
    std::lock_guard lock(mutex_);
    if (recording_) return;
    frames_.clear();
    limit_reached_ = false;
    live_ = false;
    on_live_ = std::move(on_live);
    // Set before the source starts, because consume() discards blocks while this is false.
    recording_ = true;
  }
  peak_env_ = 0.0;
  max_abs_ = 0;
  sum_sq_ = 0.0;
  n_samples_ = 0;

  const auto test_input = platform::get_env("NALFOR_TEST_INPUT_WAV");
  if (test_input && !test_input->empty()) {
    native_rate_ = SAMPLE_RATE;
    auto feed = std::make_shared<Feed>();
    try {
      std::thread([this, path = *test_input, feed] { stream_fake_wav(path, feed); }).detach();
    } catch (...) {
      // Without this undo the next start() would return at once, as if a recording were running.
      std::lock_guard lock(mutex_);
      recording_ = false;
      on_live_ = nullptr;
      throw;
    }
    fake_thread_ = std::move(feed);
    return;
  }

  last_device_name = device_name();

  std::string last_error = "no sample rate to try";
  // The first rate that both opens and starts wins; if none does, the error text of the last
  // attempt is reported.
  for (int rate : candidate_rates()) {
    std::unique_ptr<InputStream> stream;
    try {
      stream = services_.backend->open_input_stream(
          device_index(), rate, CHANNELS, block_frames(rate),
          [this](const std::int16_t* block, std::size_t frames, int channels, const StreamTime& time,
                 StreamStatus status) { audio_callback(block, frames, channels, time, status); });
      // Before the first block can arrive, so that it is converted from the right rate.
      native_rate_ = rate;
      stream->start();
      stream_ = std::move(stream);
      return;
    } catch (const std::exception& e) {
      last_error = e.what();  // the stream, if opened, is closed on leaving the scope
    }
  }
  {
    std::lock_guard lock(mutex_);
    recording_ = false;
    on_live_ = nullptr;
  }
  throw RecorderError("Cannot open input device " + describe_device(device) + ": " + last_error);
}

// Blocks are refused from the first locked section on, so the sample count is final before the
// source is shut down. Called with nothing recorded, it still writes a file holding just the
// 44-byte header.
std::string Recorder::stop() {
  std::shared_ptr<Feed> feed = std::move(fake_thread_);
  {
    std::lock_guard lock(mutex_);
    recording_ = false;
    on_live_ = nullptr;
    if (feed) feed->cancelled = true;
  }
  if (stream_) {
    try {
      stream_->stop();
    } catch (...) {
    }
    try {
      stream_->close();
    } catch (...) {
    }
    stream_.reset();
  }
  std::erase_if(lingering_feeds_, [](const std::shared_ptr<Feed>& f) { return f->finished(); });
  if (feed && !feed->wait(FEED_STOP_WAIT)) {
    // Still inside a pause or a level callback: it stores nothing more, but it
    // still uses this object, so the destructor waits for it.
    lingering_feeds_.push_back(std::move(feed));
  }

  SampleBuffer samples;
  {
    // The swap is quick and empties frames_, so the slow file writing runs without the lock that
    // consume() needs.
    std::lock_guard lock(mutex_);
    samples.swap(frames_);
  }
  try {
    return write_wav(samples);
  } catch (...) {
    // The blocks stay until the next start.
    std::lock_guard lock(mutex_);
    // Put back only if no new recording has begun meanwhile; calling stop() again then retries the
    // write.
    if (!recording_ && frames_.empty()) frames_.swap(samples);
    throw;
  }
}

std::string Recorder::write_wav(const SampleBuffer& samples) {
  // Built before the file exists, so a recording too long for the format throws without leaving
  // anything on disk.
  const auto header = mono16_header(SAMPLE_RATE, samples.size());
  std::filesystem::path folder = services_.temp_folder.empty() ? platform::temp_dir() : services_.temp_folder;
  std::error_code ec;
  if (auto absolute = std::filesystem::absolute(folder, ec); !ec) folder = absolute;
  auto file = platform::UniqueFile::create(folder, "nalfor_", ".wav");
  try {
    file.write(header);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(SampleBuffer::CHUNK_SAMPLES * 2);
    samples.for_each_piece([&](std::span<const std::int16_t> piece) {
      bytes.clear();
      append_le16(piece, bytes);
      file.write(bytes);
    });
    file.close();
  } catch (...) {
    // Nobody will ever own a half-written file.
    std::filesystem::path path = file.path();
    // Closed first, because Windows normally refuses to remove an open file. Errors from closing
    // and removing are dropped so that the caller sees the original write error.
    try {
      file.close();
    } catch (...) {
    }
    std::filesystem::remove(path, ec);
    throw;
  }
  return platform::path_to_utf8(file.path());
}

std::optional<int> Recorder::device_index() {
  if (!device) return std::nullopt;
  if (const int* index = std::get_if<int>(&*device)) return *index;
  // A name: the input device of exactly that name, else the first whose name
  // contains it (ignoring case).
  const std::string& wanted = std::get<std::string>(*device);
  const int count = services_.backend->device_count();
  std::optional<int> partial;
  const std::string wanted_lower = lower(wanted);
  for (int i = 0; i < count; ++i) {
    DeviceInfo info = services_.backend->device_info(i);
    if (info.max_input_channels <= 0 || !info.name) continue;
    // An exact name wins even after a partial hit: with "USB Mic" at 0 and "mic" at 1, asking for
    // "mic" gives 1.
    if (*info.name == wanted) return i;
    if (!partial && !wanted_lower.empty() && lower(*info.name).find(wanted_lower) != std::string::npos) partial = i;
  }
  if (partial) return partial;
  throw AudioError("No input device matching '" + wanted + "'");
}

DeviceInfo Recorder::input_device_info() {
  std::optional<int> index = device_index();
  if (!index) index = services_.backend->default_input_device();
  if (!index) throw AudioError("No default input device");
  DeviceInfo info = services_.backend->device_info(*index);
  if (info.max_input_channels <= 0) throw AudioError("Device " + std::to_string(*index) + " has no input");
  return info;
}

std::optional<std::string> Recorder::device_name() {
  try {
    return input_device_info().name;
  } catch (...) {
    return std::nullopt;
  }
}

// Rates in the order start() tries them, without repeats. 16000 comes first as it needs no
// conversion; a device default of 44100 gives 16000, 44100, 48000.
std::vector<int> Recorder::candidate_rates() {
  std::vector<int> rates{SAMPLE_RATE};
  auto add = [&](int rate) {
    if (std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
  };
  try {
    const std::optional<double> reported = input_device_info().default_sample_rate;
    // nearbyint rounds half to even; a rate must give at least one frame per block.
    const double rate = reported ? std::nearbyint(*reported) : 0.0;
    // The bounds are checked before the cast, which is undefined for values outside int. 32 is the
    // lowest rate with a whole frame per block: 32 * 32 / 1000 = 1, while 31 gives 0.
    if (std::isfinite(rate) && rate >= 32.0 && rate <= 1'000'000.0) add(static_cast<int>(rate));
  } catch (...) {
    // No default rate to try.
  }
  add(48000);
  add(44100);
  return rates;
}

void Recorder::audio_callback(const std::int16_t* block, std::size_t frames, int channels, const StreamTime& /*time*/,
                              StreamStatus /*status*/) {
  if (block == nullptr) frames = 0;
  std::span<const std::int16_t> mono(block, frames);
  if (channels > 1) {
    first_channel_.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) first_channel_[f] = block[f * static_cast<std::size_t>(channels)];
    mono = first_channel_;
  }
  const int rate = native_rate_.load();
  // Blocks are converted one by one: 1411 frames at 44100 Hz and 1536 at 48000 Hz both become 512
  // samples.
  if (rate != SAMPLE_RATE && !mono.empty()) {
    resample_into(mono, rate, SAMPLE_RATE, converted_);
    mono = converted_;
  }
  consume(mono);
}

// Also affects a recording in progress: if as much as the new limit is already stored, the next
// block is dropped whole and on_limit runs.
void Recorder::set_limit(std::chrono::seconds max_duration, std::function<void()> on_limit) {
  std::lock_guard lock(mutex_);
  max_duration_ = max_duration;
  on_limit_ = std::move(on_limit);
}

void Recorder::consume(std::span<const std::int16_t> samples, const Feed* feed) {
  // Callbacks are taken out under the lock but run after it, so they may call methods such as
  // is_recording(), which lock mutex_ themselves.
  std::function<void()> limit_hit;
  LiveCallback went_live;
  {
    std::lock_guard lock(mutex_);
    // The feed's own flag matters after a new start(): recording_ is true again then, and a feed
    // left over from the previous recording would otherwise add its blocks to the new one.
    if (!recording_ || (feed != nullptr && feed->cancelled) || limit_reached_) return;
    const auto max_samples = static_cast<std::size_t>(std::max<std::int64_t>(0, max_duration_.count())) *
                             static_cast<std::size_t>(SAMPLE_RATE);
    // Reaching the limit exactly also counts. With a limit of 1 s (16000 samples) and 15872
    // stored, a block of 512 is cut to 128. The min() keeps the subtraction from wrapping when a
    // lowered limit is below what is stored.
    if (frames_.size() + samples.size() >= max_samples) {
      samples = samples.first(max_samples - std::min(max_samples, frames_.size()));
      limit_reached_ = true;
      limit_hit = on_limit_ ? on_limit_ : [] {};
    }
    frames_.append(samples);
    if (!live_ && !samples.empty()) {
      live_ = true;
      went_live = std::move(on_live_);
      on_live_ = nullptr;
    }
  }
  if (went_live) went_live();
  if (limit_hit) limit_hit();
  // The mean below divides by the sample count.
  if (samples.empty()) return;

  int peak = 0;
  // Taken as int because -32768 has no positive counterpart in 16 bits; its peak is 32768, exactly
  // full scale.
  for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  const float block_sum_sq = sum_of_squares(samples.data(), samples.size());
  // One delivering thread at a time: plain read-modify-write is enough.
  if (peak > max_abs_.load(std::memory_order_relaxed)) max_abs_.store(peak, std::memory_order_relaxed);
  sum_sq_.store(sum_sq_.load(std::memory_order_relaxed) + block_sum_sq, std::memory_order_relaxed);
  n_samples_.fetch_add(samples.size(), std::memory_order_relaxed);

  if (!level_callback) return;
  const float mean = block_sum_sq / static_cast<float>(samples.size());
  const double rms = static_cast<double>(std::sqrt(mean)) / FULL_SCALE;
  const double raw = std::max(peak / FULL_SCALE * PEAK_WEIGHT, rms * RMS_WEIGHT);
  double envelope = peak_env_.load(std::memory_order_relaxed);
  // Rises at once and falls gradually. The envelope is stored uncapped: from 3.0, silent blocks
  // give 2.34, 1.83, 1.42, 1.11 and 0.87, so the reported level stays at 1.0 for four more blocks.
  envelope = raw > envelope ? raw : envelope * RELEASE_OLD + raw * RELEASE_NEW;
  peak_env_.store(envelope, std::memory_order_relaxed);
  level_callback(std::min(1.0, envelope));
}

void Recorder::stream_fake_wav(const std::string& path, const std::shared_ptr<Feed>& feed) {
  // Declared first and so destroyed last, on each way out: once done is set the destructor may
  // free the Recorder, so nothing after it may touch this object.
  struct Finish {
    Feed& feed;
    ~Finish() { feed.finish(); }
  } finish{*feed};

  std::vector<std::int16_t> samples;
  try {
    samples = first_channel_at_16k(read_pcm16(platform::path_from_utf8(path)));
  } catch (const std::exception& e) {
    base::log_line("Nalfor: cannot read test wav " + path + ": " + e.what());
    return;
  }

  try {
    const std::vector<std::int16_t> silence(TEST_BLOCK, 0);
    std::size_t position = 0;
    while (!feed->cancelled && is_recording()) {
      std::span<const std::int16_t> piece(silence);
      if (position < samples.size()) {
        // 1200 samples are fed as 512, 512 and 176; after that the silence block is sent until the
        // recording ends, like a microphone in a quiet room.
        piece =
            std::span<const std::int16_t>(samples).subspan(position, std::min(TEST_BLOCK, samples.size() - position));
      }
      consume(piece, feed.get());
      position += TEST_BLOCK;
      services_.pause(TEST_PAUSE);
    }
  } catch (const std::exception& e) {
    base::log_line(std::string("Nalfor: test input stopped: ") + e.what());
  }
}

}  // namespace nalfor::audio
