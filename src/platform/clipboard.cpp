#include "platform/clipboard.h"

#include "platform/sleeper.h"

namespace nalfor::platform {

std::unique_ptr<ClipboardSession> open_clipboard(Clipboard& clipboard, Sleeper& sleeper, int tries, double delay) {
  for (int i = 0; i < tries; ++i) {
    if (auto session = clipboard.try_open()) return session;
    sleeper.sleep(delay);
  }
  return nullptr;
}

}  // namespace nalfor::platform
