/*
 * Scans the backend's device table into a local list, then decides from that list alone. One path
 * picks an input device when the system default is unusable, the other builds menu labels from
 * device and host API names. Positions in the lists double as the backend's indices, so entries
 * must never be skipped while scanning. The overloads without a backend run the same code on the
 * system one.
 */
#include "audio/device_discovery.h"

#include <exception>

#include "base/log.h"

namespace nalfor::audio {
namespace {

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool has_mic_hint(const std::string& name) {
  const std::string lowered = lower(name);
  for (std::string_view hint : MIC_HINTS) {
    if (lowered.find(hint) != std::string::npos) return true;
  }
  return false;
}

void debug_line(const DebugSink& debug, const std::string& message) {
  if (debug) debug(message);
}

}  // namespace

std::optional<int> auto_pick_input_device(AudioBackend& backend, const DebugSink& debug) {
  std::vector<DeviceInfo> devices;
  std::optional<int> default_input;
  try {
    const int count = backend.device_count();
    // A negative count would turn into a huge size here, so it reserves nothing.
    devices.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    // One failing device query abandons the whole scan, which keeps list positions equal to device
    // indices.
    for (int i = 0; i < count; ++i) devices.push_back(backend.device_info(i));
    default_input = backend.default_input_device();
  } catch (const std::exception& e) {
    base::log_line(std::string("Nalfor: device scan failed: ") + e.what());
    return std::nullopt;
  }

  const int count = static_cast<int>(devices.size());
  // The default may be absent, out of range or without input channels; only a usable one ends the
  // search here.
  if (default_input && *default_input >= 0 && *default_input < count &&
      devices[static_cast<std::size_t>(*default_input)].max_input_channels > 0) {
    return std::nullopt;
  }

  std::optional<int> first_input;
  for (int i = 0; i < count; ++i) {
    const DeviceInfo& info = devices[static_cast<std::size_t>(i)];
    if (info.max_input_channels <= 0) continue;
    // Remembered as the fallback while the search for a hint goes on. With inputs \"Line\" at 0
    // and \"Headset\" at 1, the result is 1; without the second, it is 0.
    if (!first_input) first_input = i;
    const std::string name = info.name.value_or("");
    if (has_mic_hint(name)) {
      debug_line(debug, "auto-picked input #" + std::to_string(i) + ": " + name);
      return i;
    }
  }
  if (!first_input) return std::nullopt;
  debug_line(debug, "auto-picked first input #" + std::to_string(*first_input) + ": " +
                        devices[static_cast<std::size_t>(*first_input)].name.value_or(""));
  return first_input;
}

std::optional<int> auto_pick_input_device(const DebugSink& debug) {
  // Obtaining the system backend can fail as well, so that happens inside the try.
  try {
    return auto_pick_input_device(*system_audio_backend(), debug);
  } catch (const std::exception& e) {
    base::log_line(std::string("Nalfor: device scan failed: ") + e.what());
    return std::nullopt;
  }
}

std::vector<std::pair<int, std::string>> list_input_devices(AudioBackend& backend) {
  std::vector<DeviceInfo> devices;
  std::vector<std::optional<std::string>> host_apis;
  try {
    const int count = backend.device_count();
    for (int i = 0; i < count; ++i) devices.push_back(backend.device_info(i));
    const int apis = backend.host_api_count();
    for (int i = 0; i < apis; ++i) {
      try {
        host_apis.push_back(backend.host_api_name(i));
      } catch (const AudioError&) {
        // The empty entry also holds the place, so the APIs after it keep their indices.
        host_apis.push_back(std::nullopt);  // that API's devices get no bracketed part
      }
    }
  } catch (const std::exception& e) {
    base::log_line(std::string("Nalfor: failed to enumerate mics: ") + e.what());
    return {};
  }

  std::vector<std::pair<int, std::string>> out;
  for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
    const DeviceInfo& info = devices[static_cast<std::size_t>(i)];
    if (info.max_input_channels <= 0) continue;
    // An absent or empty name falls back to the index: device 3 on \"MME\" becomes \"Device 3
    // [MME]\".
    std::string label = info.name && !info.name->empty() ? *info.name : "Device " + std::to_string(i);
    if (info.host_api >= 0 && info.host_api < static_cast<int>(host_apis.size()) &&
        host_apis[static_cast<std::size_t>(info.host_api)]) {
      label += " [" + *host_apis[static_cast<std::size_t>(info.host_api)] + "]";
    }
    out.emplace_back(i, std::move(label));
  }
  return out;
}

std::vector<std::pair<int, std::string>> list_input_devices() {
  try {
    return list_input_devices(*system_audio_backend());
  } catch (const std::exception& e) {
    base::log_line(std::string("Nalfor: failed to enumerate mics: ") + e.what());
    return {};
  }
}

}  // namespace nalfor::audio
