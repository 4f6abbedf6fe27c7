/*
 * Counts open handles per mutex name in a session that several api objects can share, so a second
 * create of an open name reports that it existed. The session's mutex guards both maps, and a name
 * is dropped with its last handle.
 */
#include "platform/standin/single_instance_standin.h"

namespace nalfor::platform {

std::size_t MutexSessionStandin::open_handles(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(name);
  return it == names_.end() ? 0 : it->second;
}

NamedMutexApi::Opened NamedMutexApiStandin::create_mutex(std::string_view name) {
  std::lock_guard lock(session_->mutex_);
  if (session_->fail_next_create) {
    session_->fail_next_create = false;
    return {};
  }
  std::size_t& count = session_->names_[std::string(name)];
  const bool existed = count > 0;
  ++count;
  // Handles step by 4, so the first two are 4 and 8, and closing one doesn't bring its number
  // back.
  Handle handle = session_->next_handle_;
  session_->next_handle_ += 4;
  session_->handles_.emplace(handle, std::string(name));
  return {handle, existed};
}

void NamedMutexApiStandin::close_handle(Handle handle) {
  std::lock_guard lock(session_->mutex_);
  auto it = session_->handles_.find(handle);
  if (it == session_->handles_.end()) return;
  // The name is read from the handle's entry, so that entry has to be erased last.
  if (--session_->names_[it->second] == 0) session_->names_.erase(it->second);
  session_->handles_.erase(it);
}

}  // namespace nalfor::platform
