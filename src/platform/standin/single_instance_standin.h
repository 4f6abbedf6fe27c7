#pragma once
// Named mutexes of a simulated session: a name exists while any handle to it is
// open. Two api objects that share one session behave like two processes.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/single_instance.h"

namespace nalfor::platform {

class MutexSessionStandin {
 public:
  std::size_t open_handles(const std::string& name) const;
  bool fail_next_create = false;  // makes the next create_mutex return no handle

 private:
  friend class NamedMutexApiStandin;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> names_;
  std::map<NamedMutexApi::Handle, std::string> handles_;
  NamedMutexApi::Handle next_handle_ = 4;
};

class NamedMutexApiStandin final : public NamedMutexApi {
 public:
  explicit NamedMutexApiStandin(std::shared_ptr<MutexSessionStandin> session) : session_(std::move(session)) {}
  Opened create_mutex(std::string_view name) override;
  void close_handle(Handle handle) override;

 private:
  std::shared_ptr<MutexSessionStandin> session_;
};

}  // namespace nalfor::platform
