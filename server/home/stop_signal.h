// A one-shot stop request shared between the supervisor's tasks: the console
// interrupt, a service stop or a backend's exit fires it, and every task that
// waits on it wakes with the first reason given. A derived signal fires with
// its parent as well, so a run can stop itself without touching the caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"

namespace vinu::home {

class stopSignal {
 public:
  stopSignal();
  explicit stopSignal(const stopSignal& parent);
  ~stopSignal();
  stopSignal& operator=(const stopSignal&) = delete;

  // The first call decides the reason; later calls do nothing.
  void Fire(const Error& reason) const;
  bool Fired() const;
  // The reason given to Fire; meaningful once fired.
  Error Reason() const;

  // True when fired within the limit.
  bool WaitFor(std::chrono::milliseconds limit) const;
  void Wait() const;

  // Calls fn once, on the thread that fires (at once when already fired). The
  // callback must not block; it lives as long as the signal.
  void OnFire(std::function<void()> fn) const;

 private:
  struct state;
  std::shared_ptr<state> state_;
  std::shared_ptr<state> parent_;
  std::uint64_t parentRegistration_ = 0;
};

}  // namespace vinu::home
