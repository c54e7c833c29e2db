// The one I/O runtime of a program: an event loop run by a fixed number of
// threads, on which every server, connection, client request and timer of the
// program runs. Logic schedules work on it with Post and the timers below and
// never needs the event loop's own types.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/http/duration.h"

namespace vinu::http {

namespace detail {
struct RuntimeCore;
struct TimerState;
}  // namespace detail

// A running one-shot or periodic timer. Destroying the handle or calling Cancel
// stops it; a callback already running is not interrupted.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void Cancel();
  bool Active() const;

 private:
  friend class Runtime;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TimerState> state_;
};

class Runtime {
 public:
  // threads == 0 means one thread per processor this process may run on.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // Stop and Join
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the threads. Work posted before Start runs once they start.
  void Start();
  // Asks the loop to stop; pending work is abandoned. Returns at once.
  void Stop();
  // Waits for the threads to end (after Stop). Must not be called from one.
  void Join();
  // True on one of this runtime's threads.
  bool OnRuntimeThread() const;
  unsigned Threads() const;

  // Runs fn on one of the runtime's threads. Callable from any thread.
  void Post(std::function<void()> fn);
  // Runs fn on a separate pool of kBlockingThreads threads, for work that waits
  // on the disk and must not hold up the event loop; several such jobs wait at
  // once, which lets the file system merge their syncs. Jobs not yet started
  // when the runtime stops are abandoned; Join waits for running ones.
  static constexpr unsigned kBlockingThreads = 8;
  void Blocking(std::function<void()> fn);
  // Runs fn once after delay.
  [[nodiscard]] Timer After(Duration delay, std::function<void()> fn);
  // Runs fn every period, first after one period. A call that overruns the
  // period delays the next one rather than running two at once.
  [[nodiscard]] Timer Every(Duration period, std::function<void()> fn);

  // For the runtime's own implementation files.
  detail::RuntimeCore& core() { return *core_; }

 private:
  std::unique_ptr<detail::RuntimeCore> core_;
};

}  // namespace vinu::http
