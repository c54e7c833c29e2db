#include "home/service.h"

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "home/certificate_runtime.h"
#include "home/check.h"
#include "home/platform.h"
#include "home/supervisor.h"

namespace vinu::home {
namespace {

std::string extendTimeout(std::chrono::milliseconds ms) {
  return "EXTEND_TIMEOUT_USEC=" + std::to_string(std::chrono::microseconds(ms).count());
}

}  // namespace

void serviceHandler::RequestStop() {
  std::lock_guard lock(state_->mu);
  state_->stopRequested = true;
  state_->cv.notify_all();
}

int serviceHandler::Run(const serviceStart& start) {
  using steady = std::chrono::steady_clock;
  state& st = *state_;

  // 1. Starting, with room for a slow first certificate or backend.
  platform::NotifyService("STATUS=starting\n" + extendTimeout(std::chrono::seconds(30)));

  // 2. The run, on a thread of its own; its ready call and its result come
  // back through the shared state.
  std::thread run([shared = state_, start] {
    auto r = start(shared->stop, [shared] {
      std::lock_guard lock(shared->mu);
      shared->readyPosted = true;
      shared->cv.notify_all();
    });
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  });

  bool running = false;
  bool stopping = false;
  std::optional<steady::time_point> deadline;
  auto nextReport = steady::now() + options_.startReport;
  auto due = [&] { return st.result || (st.readyPosted && !running) || (st.stopRequested && !stopping); };
  std::unique_lock lock(st.mu);
  for (;;) {
    if (deadline) {
      st.cv.wait_until(lock, *deadline, due);
    } else if (!running) {
      st.cv.wait_until(lock, nextReport, due);
    } else {
      st.cv.wait(lock, due);
    }
    // 6. The run ended.
    if (st.result) break;
    // 5. A stop request: acknowledged at once, then at most the deadline.
    if (st.stopRequested && !stopping) {
      stopping = true;
      lock.unlock();
      platform::NotifyService("STOPPING=1\n" + extendTimeout(options_.stopDeadline));
      st.stop.Fire(Error("service stop requested"));
      lock.lock();
      deadline = steady::now() + options_.stopDeadline;
      continue;
    }
    // 4. Ready, unless stopping has begun.
    if (st.readyPosted && !running) {
      running = true;
      if (!stopping) {
        lock.unlock();
        platform::NotifyService("READY=1\nSTATUS=serving");
        lock.lock();
      }
      continue;
    }
    const auto now = steady::now();
    // 7. The stop took too long: the process ends without waiting for the
    // run; its backends go with it.
    if (deadline && now >= *deadline) {
      lock.unlock();
      run.detach();
      if (options_.abandon) {
        options_.abandon(kServiceStopTimedOut);
      } else {
        std::cout.flush();
        std::_Exit(kServiceStopTimedOut);
      }
      return kServiceStopTimedOut;
    }
    // 3. Still starting.
    if (!running && !stopping && now >= nextReport) {
      lock.unlock();
      platform::NotifyService(extendTimeout(std::chrono::seconds(30)));
      lock.lock();
      nextReport = now + options_.startReport;
    }
  }
  const bool failed = !*st.result && !st.stop.Fired();
  lock.unlock();
  run.join();
  return failed ? kServiceFailed : 0;
}

Result<serviceOutcome> maybeService(const std::string& configPath, std::string_view serviceName, const Clock& clock) {
  auto asService = platform::RunningAsService();
  if (!asService) return Fail(asService.error());
  if (!*asService) return serviceOutcome{};
  (void)serviceName;  // the systemd unit names the instance; the Windows service manager needs it

  auto start = [&](const stopSignal& stop, const std::function<void()>& onReady) -> Result<void> {
    if (auto renewed = renewConfiguration(configPath, clock); !renewed) return renewed;
    auto inst = loadInstallation(configPath, clock);
    if (!inst) return Fail(inst.error());
    auto listeners = reserveAddresses(inst->config);
    if (!listeners) return Fail(listeners.error());
    return runWithReady(stop, *inst, *listeners, onReady, {.out = &std::cout, .clock = &clock});
  };
  serviceHandler handler;
  // Watching before the run's threads start, so that none of them takes
  // SIGTERM's default action.
  auto watcher = platform::stopRequests::Watch([&handler] { handler.RequestStop(); });
  if (!watcher) return Fail(watcher.error());
  const int status = handler.Run([&](const stopSignal& stop, const std::function<void()>& onReady) {
    auto ran = start(stop, onReady);
    // The journal keeps what a service writes; this line is the operator's
    // only clue why it stopped.
    if (!ran) std::cerr << ran.error().text() << std::endl;
    return ran;
  });
  return serviceOutcome{.ranAsService = true, .status = status};
}

}  // namespace vinu::home
