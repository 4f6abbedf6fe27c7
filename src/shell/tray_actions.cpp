/*
 * Supplies the tray image, the start at sign-in switch and the log folder action. The registry
 * value itself is the switch's only state: each toggle reads it, then removes or writes it.
 * Standard exceptions from the registry end here, as "off" or as a notice, so a menu action
 * doesn't have to handle them.
 */
#include "shell/tray_actions.h"

#include <exception>
#include <system_error>

#include "platform/environment.h"

namespace nalfor::shell {

platform::RgbaImage fallback_tray_image() {
  platform::RgbaImage image;
  image.width = 32;
  image.height = 32;
  image.pixels.reserve(32 * 32 * 4);
  // One RGBA pixel per round, 1024 in all, which fills the 4096 bytes reserved.
  for (int i = 0; i < 32 * 32; ++i) image.pixels.insert(image.pixels.end(), {139, 92, 246, 255});
  return image;
}

platform::RgbaImage load_tray_image(const std::filesystem::path& icons_dir) {
  for (std::string_view name : TRAY_IMAGES) {
    const auto file = icons_dir / platform::path_from_utf8(name);
    std::error_code error;
    // The error_code overload keeps an unreadable path from throwing; it is passed over like a
    // missing file.
    if (!std::filesystem::is_regular_file(file, error)) continue;
    // A file that exists but doesn't decode also leads on to the next name.
    if (auto image = platform::decode_image_file(file)) return std::move(*image);
  }
  return fallback_tray_image();
}

bool autostart_enabled(platform::UserRegistryKey& run_key) {
  try {
    const auto value = run_key.query(std::string(RUN_VALUE));
    if (!value) return false;
    if (value->number) return *value->number != 0;
    return !value->text.empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::string run_command(const std::filesystem::path& executable) {
  // The quotation marks keep a path with spaces together as one program name.
  std::string command(1, '"');
  command += platform::path_to_utf8(executable);
  command += '"';
  return command;
}

Notice toggle_autostart(platform::UserRegistryKey& run_key, const std::filesystem::path& executable) {
  try {
    // A failed read counts as off, so the toggle goes on to write the value; if that fails too,
    // the catch below reports it. An empty value is also off and gets overwritten.
    if (autostart_enabled(run_key)) {
      run_key.remove(std::string(RUN_VALUE));
      return {"Nalfor", "Will no longer start when you sign in.", platform::Urgency::normal, "autostart", 2.0};
    }
    run_key.set_string(std::string(RUN_VALUE), run_command(executable));
    return {"Nalfor", "Will start when you sign in.", platform::Urgency::normal, "autostart", 2.0};
  } catch (const std::exception& error) {
    return {"Nalfor", std::string("Could not change startup setting: ") + error.what(), platform::Urgency::critical,
            std::nullopt, 2.0};
  }
}

void open_log_folder(platform::ShellLauncher& shell, const std::filesystem::path& log_dir) {
  try {
    shell.open_folder(log_dir);
  } catch (...) {
    // Nothing to tell the user: the folder just doesn't open.
  }
}

}  // namespace nalfor::shell
