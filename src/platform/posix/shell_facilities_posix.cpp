// Without a desktop shell the tray, the registry key, the shell launcher and
// the dialogs are the in-process stand-ins.
#include <memory>
#include <utility>

#include "platform/dialogs.h"
#include "platform/shell_launcher.h"
#include "platform/standin/dialogs_standin.h"
#include "platform/standin/shell_launcher_standin.h"
#include "platform/standin/tray_icon_standin.h"
#include "platform/standin/user_registry_key_standin.h"
#include "platform/tray_icon.h"
#include "platform/user_registry_key.h"

namespace nalfor::platform {

// The image and the menu callback arrive by value and are moved on, which spares a second copy of
// the pixels.
std::unique_ptr<TrayIcon> make_system_tray_icon(const std::string& name, RgbaImage image, const std::string& title,
                                                MenuCallback menu) {
  return std::make_unique<TrayIconStandin>(name, std::move(image), title, std::move(menu));
}

std::unique_ptr<UserRegistryKey> make_system_user_registry_key(const std::string&) {
  return std::make_unique<UserRegistryKeyStandin>();
}

std::unique_ptr<ShellLauncher> make_system_shell_launcher() { return std::make_unique<ShellLauncherStandin>(); }

// The pointer is shared, but each call makes new dialogs, unlike the hotkey service. Callers that
// must see the same object have to pass the pointer along.
std::shared_ptr<Dialogs> make_system_dialogs() { return std::make_shared<DialogsStandin>(); }

}  // namespace nalfor::platform
