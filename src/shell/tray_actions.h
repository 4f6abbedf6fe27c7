#pragma once
// The tray's own actions that need no application state: its image, start at
// sign-in through the user's Run key, and opening the log folder.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rgba_image.h"
#include "platform/shell_launcher.h"
#include "platform/urgency.h"
#include "platform/user_registry_key.h"

namespace nalfor::shell {

inline constexpr std::string_view RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view RUN_VALUE = "Nalfor";
inline constexpr std::array<std::string_view, 3> TRAY_IMAGES{"nalfor-tray-32.png", "nalfor-tray-48.png", "nalfor.png"};

// A notification for the application to raise with its toast.
struct Notice {
  std::string title;
  std::string message;
  platform::Urgency urgency = platform::Urgency::normal;
  std::optional<std::string> dedupe_key;
  double cooldown_s = 2.0;
  bool operator==(const Notice&) const = default;
};

// The first tray image in icons_dir that decodes, else a violet 32 x 32 square.
platform::RgbaImage load_tray_image(const std::filesystem::path& icons_dir);
platform::RgbaImage fallback_tray_image();

// On when the value exists and is not empty (a number: not zero); any failure means off.
bool autostart_enabled(platform::UserRegistryKey& run_key);

// Switches start at sign-in: removes the value, or sets it to the quoted
// executable path. Returns the notification to raise; the caller then rebuilds
// the menu whatever happened.
Notice toggle_autostart(platform::UserRegistryKey& run_key, const std::filesystem::path& executable);

// The Run value's text: the full path in double quotation marks, no arguments.
std::string run_command(const std::filesystem::path& executable);

// Shows the folder in the file browser; failures are ignored.
void open_log_folder(platform::ShellLauncher& shell, const std::filesystem::path& log_dir);

}  // namespace nalfor::shell
