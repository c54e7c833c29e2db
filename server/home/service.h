// vinu-home started by a service manager: the installation runs as under
// Ctrl+C, but the manager learns that it is starting, when it is ready and
// when it is stopping, and the exit status tells it whether to restart.
// Under systemd (Type=notify) the reports go to the notification socket;
// a stop request is SIGTERM.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "home/stop_signal.h"

namespace vinu::home {

// The run a service performs: it returns when the installation has stopped,
// and calls ready once it serves.
using serviceStart = std::function<Result<void>(const stopSignal& stop, const std::function<void()>& ready)>;

struct serviceOptions {
  // How often a start still in progress is reported again.
  std::chrono::milliseconds startReport{2000};
  // How long a stop may take before the service gives up on it.
  std::chrono::milliseconds stopDeadline{10000};
  // Ends the process when a stop takes too long; tests replace it.
  std::function<void(int status)> abandon;
};

// Exit statuses: 0 after an orderly stop, 1 when the run failed on its own,
// 2 when a stop did not finish within the deadline.
inline constexpr int kServiceFailed = 1;
inline constexpr int kServiceStopTimedOut = 2;

// The service handler: status reports to the manager, stop requests (which
// fire the run's signal) and the exit status.
class serviceHandler {
 public:
  explicit serviceHandler(serviceOptions options = {}) : options_(std::move(options)) {}
  // A stop request from the manager; any thread, any time, repeats ignored.
  void RequestStop();
  // Runs start on a thread of its own and returns the exit status.
  int Run(const serviceStart& start);

 private:
  // Shared with the run's thread, which may outlive Run when a stop takes
  // too long.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool stopRequested = false;
    bool readyPosted = false;
    std::optional<Result<void>> result;
    stopSignal stop;
  };
  serviceOptions options_;
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

struct serviceOutcome {
  bool ranAsService = false;
  int status = 0;
};

// When a service manager started this process: runs the installation named
// by configPath as the service and says how it ended. Otherwise says that it
// is no service.
Result<serviceOutcome> maybeService(const std::string& configPath, std::string_view serviceName,
                                    const Clock& clock = SystemClock::Instance());

}  // namespace vinu::home
