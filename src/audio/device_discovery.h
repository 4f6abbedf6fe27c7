#pragma once
// Which input device to record from when the user has chosen none, and the
// input devices with readable labels for the microphone menu. Both read the
// audio library's device list afresh and keep no state.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_backend.h"

namespace nalfor::audio {

// Lower-case fragments of device names that look like a microphone.
inline constexpr std::array<std::string_view, 7> MIC_HINTS = {"microphone", "mikrofon", "micro", "mic ",
                                                              "mic(",       "headset",  "input"};

// Receives debug messages (without the "Nalfor debug: " prefix).
using DebugSink = std::function<void(const std::string&)>;

// Absent: use the system's default input (it is usable, or nothing better was
// found). Otherwise the first input device whose name holds a hint, or else the
// first input device. Never throws; a failing scan is logged.
std::optional<int> auto_pick_input_device(AudioBackend& backend, const DebugSink& debug = {});
std::optional<int> auto_pick_input_device(const DebugSink& debug = {});

// (device index, "{name} [{host API}]") for every input device, in index order.
// Never throws; a failing enumeration is logged and gives an empty list.
std::vector<std::pair<int, std::string>> list_input_devices(AudioBackend& backend);
std::vector<std::pair<int, std::string>> list_input_devices();

}  // namespace nalfor::audio
