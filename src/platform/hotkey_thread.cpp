#include "platform/hotkey_thread.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"

namespace nalfor::platform {
namespace {

// What the registration thread and its asker share. The thread may outlive the
// asker (a late or stuck answer), so it holds this and the body, nothing else.
struct Handshake {
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  bool abandoned = false;  // the asker stopped waiting
  bool ended = false;
  std::optional<HotkeyRefused> refusal;
};

void registration_thread(const std::shared_ptr<Handshake>& shake, const std::shared_ptr<HotkeyThreadBody>& body) {
  set_current_thread_name(HOTKEY_THREAD_NAME);
  std::optional<HotkeyRefused> refusal = body->register_chord();
  bool late = false;
  {
    std::lock_guard lock(shake->mutex);
    if (refusal) {
      shake->refusal = std::move(refusal);
      shake->answered = shake->ended = true;
      shake->changed.notify_all();
      return;
    }
    late = shake->abandoned;
    shake->answered = true;
    shake->changed.notify_all();
  }
  if (!late) {
    try {
      body->run();
    } catch (...) {
      // The action's owner has reported it; the chord goes back below.
    }
  }
  body->unregister();
  std::lock_guard lock(shake->mutex);
  shake->ended = true;
  shake->changed.notify_all();
}

class ThreadRegistration final : public HotkeyRegistration {
 public:
  ThreadRegistration(std::shared_ptr<Handshake> shake, std::shared_ptr<HotkeyThreadBody> body, std::thread thread)
      : shake_(std::move(shake)), body_(std::move(body)), thread_(std::move(thread)) {}
  ~ThreadRegistration() override { end(std::chrono::seconds(2)); }

  void end(std::chrono::milliseconds wait) override {
    if (!thread_.joinable()) return;
    body_->end();
    bool ended = false;
    {
      std::unique_lock lock(shake_->mutex);
      ended = shake_->changed.wait_for(lock, wait, [this] { return shake_->ended; });
    }
    if (ended)
      thread_.join();
    else
      thread_.detach();
  }

 private:
  std::shared_ptr<Handshake> shake_;
  std::shared_ptr<HotkeyThreadBody> body_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HotkeyRegistration> start_hotkey_thread(std::shared_ptr<HotkeyThreadBody> body,
                                                        std::chrono::milliseconds verdict_timeout) {
  auto shake = std::make_shared<Handshake>();
  std::thread thread(registration_thread, shake, body);
  std::unique_lock lock(shake->mutex);
  if (!shake->changed.wait_for(lock, verdict_timeout, [&] { return shake->answered; })) {
    shake->abandoned = true;
    lock.unlock();
    thread.detach();  // it gives the chord back itself when it answers
    throw HotkeyRefused(RefusalReason::no_answer, std::nullopt, "no answer to the registration in time");
  }
  if (shake->refusal) {
    HotkeyRefused refusal = *shake->refusal;
    lock.unlock();
    thread.join();  // it has ended already
    throw refusal;
  }
  lock.unlock();
  return std::make_unique<ThreadRegistration>(std::move(shake), std::move(body), std::move(thread));
}

}  // namespace nalfor::platform
